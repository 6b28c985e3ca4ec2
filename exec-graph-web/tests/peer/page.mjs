// A first visit to the editor page (headless Chromium, Debian's): it signs in (loopback), makes
// a new graph of a timer that logs the clock, runs it as a session and sees its log, pauses it
// and stops it. Prints one JSON object; keeps a screenshot at the given path.
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
await ed.journey(url, screenshot, async (page) => {
  const result = { online: true };
  await ed.tab(page, "nodes");
  result.catalogue = (await page.$$eval(".palette .category", (l) => l.length)) > 3;
  result.graph = await ed.newGraph(page);
  const timer = await ed.addFromPalette(page, "on timer", "event/on_timer");
  await ed.dragNode(page, timer, 360, 200);
  await ed.setValue(page, timer, "in-0", "4");
  const clock = await ed.addFromPalette(page, "time elapsed", "robotics/sensors/clock");
  await ed.dragNode(page, clock, 360, 420);
  const log = await ed.addFromPalette(page, "debug log", "debug/log/2");
  await ed.dragNode(page, log, 680, 260);
  await ed.linkAndWait(page, timer, "out-0", log, "in-0");
  await ed.linkAndWait(page, clock, "out-0", log, "in-1");
  result.nodes = await page.$$eval(".react-flow__node", (l) => l.length);
  result.links = await ed.linkCount(page);
  await ed.tab(page, "graphs");
  result.listed = await page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.map((e) => e.dataset.graph));
  await ed.run(page);
  await page.waitForFunction(() => document.querySelectorAll(".session .lines li").length >= 2, { timeout: 15000 });
  result.state = await page.$eval(".session .badge", (e) => e.dataset.state);
  result.sessions = await page.$$eval(ed.sessionItems, (l) => l.length);
  await page.click("::-p-text(Pause)");
  await page.waitForSelector('.session .badge[data-state="paused"]', { timeout: 10000 });
  result.paused = "paused";
  await ed.shot(page, screenshot);
  await page.click("::-p-text(Stop)");
  await page.waitForFunction((s) => !document.querySelector(s), { timeout: 10000 }, ed.sessionItems);
  result.stopped = true;
  return result;
});
