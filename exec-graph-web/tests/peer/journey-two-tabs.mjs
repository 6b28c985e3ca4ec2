// Two tabs on one graph: what one saves the other shows or, when it has changes of its own, asks
// which version to keep (keep mine, take theirs, save mine as a copy); a person in another
// browser is told by the agent's events, and asked the same when saving over a newer version.
//   node journey-two-tabs.mjs URL SCREENSHOT LOOP_JSON
import * as ed from "./editor.mjs";

const [url, screenshot, loopJson] = process.argv.slice(2);
const haltAt = (page) => page.$eval(ed.nodeBox("halt"), (e) => e.style.transform);
const moveHalt = async (page, dy) => {
  const box = await (await page.$(`${ed.nodeBox("halt")} .vnode-head`)).boundingBox();
  await ed.dragNode(page, "halt", box.x + 40, box.y + dy);
  await ed.untilSaveStateText(page, "● unsaved");
};

await ed.journey(url, screenshot, async (a, browser) => {
  const out = {};
  const name = await ed.importFile(a, loopJson);
  out.name = name;
  const b = await ed.openEditor(browser, url);
  await ed.use(b);
  await ed.openGraph(b, name);

  // A saves; B, unchanged, shows A's version as saved.
  await ed.use(a);
  await ed.setValue(a, "loop", "in-2", "6");
  await ed.save(a);
  await ed.untilValue(b, "loop", "in-2", "6");
  out.bFollows = [await ed.valueText(b, "loop", "in-2"), await ed.saveState(b)];

  // B has changes of its own when A saves: B's save asks; B takes theirs.
  await ed.use(b);
  await moveHalt(b, 90);
  await ed.use(a);
  await ed.setValue(a, "loop", "in-1", "2");
  await ed.save(a);
  await ed.use(b);
  await ed.pressSave(b);
  out.asked = await ed.question(b);
  await ed.answer(b, "theirs");
  // The stored version comes in a round trip after the answer; it shows as saved once it is in.
  await ed.untilSaveStateText(b, "saved");
  out.theirs = [await ed.valueText(b, "loop", "in-1"), await ed.saveState(b), (await haltAt(b)) === (await haltAt(a))];

  // Again; now B saves its version as a copy, and the stored graph keeps A's.
  await moveHalt(b, 90);
  const bHalt = await haltAt(b);
  await ed.use(a);
  await ed.setValue(a, "loop", "in-1", "3");
  await ed.save(a);
  await ed.use(b);
  await ed.pressSave(b);
  await ed.question(b);
  await ed.answer(b, "copy");
  // The copy opens once it is stored; meanwhile the toolbar may show no graph open.
  await b.waitForFunction((n) => ![n, "no graph open", undefined].includes(document.querySelector(".toolbar .doc-name")?.textContent),
    { timeout: 10000 }, name);
  out.copy = await ed.docName(b);
  out.copyKept = [await ed.valueText(b, "loop", "in-1"), (await haltAt(b)) === bHalt, await ed.saveState(b)];
  out.aAfterCopy = [await ed.valueText(a, "loop", "in-1"), await ed.saveState(a)];

  // A person in another browser has changes when A saves: told at once, asked on saving, they
  // keep theirs while A has changes of its own; A is told in turn, and asked when it saves.
  const c = await ed.newVisitor(browser);
  await c.goto(url, { waitUntil: "load" });
  await ed.signedIn(c);
  await ed.use(c);
  await ed.openGraph(c, name);
  await moveHalt(c, 120);
  await ed.use(a);
  await ed.setValue(a, "loop", "in-2", "7");
  await ed.save(a);
  await ed.setValue(a, "loop", "in-1", "4");
  await ed.use(c);
  out.otherTold = await ed.untilNotice(c, "saved elsewhere");
  await ed.pressSave(c);
  out.otherAsked = await ed.question(c);
  await ed.answer(c, "mine");
  await ed.untilSaveStateText(c, "saved");
  await ed.use(a);
  out.aTold = await ed.untilNotice(a, "saved elsewhere");
  await ed.pressSave(a);
  out.aAsked = (await ed.question(a)).text;
  await ed.answer(a, "cancel");
  out.aCancelled = await ed.saveState(a);
  out.otherErrors = [...b.errors, ...c.errors];
  await ed.use(b);
  await ed.shot(b, screenshot);
  return out;
});
