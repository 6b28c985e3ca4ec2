// Journeys through the editor page in headless Chromium against a running agent, the way people
// use it. Usage: node journeys.mjs <journey> '<options as JSON>'. Prints one JSON object per line:
// what the person saw at each step, then {"done":true}, or {"failure":…} where a step failed.
import { readFileSync, statSync } from "node:fs";
import * as editor from "./editor.mjs";
import { flood } from "./flood.mjs";

const [journey, optionsText] = process.argv.slice(2);
const options = JSON.parse(optionsText || "{}");
const saw = (o) => console.log(JSON.stringify(o));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms, what) {
  const end = performance.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The agent's log: where it ends now, and the password it wrote for `ip` after `mark`.
const logMark = () => statSync(options.log).size;
async function passwordFor(ip, mark) {
  const line = new RegExp(`Your one-time password: --------> (\\d{3}-\\d{3}-\\d{3}) <-------- \\(ip: ${ip.replaceAll(".", "\\.")}\\)`, "g");
  return until(() => {
    const found = [...readFileSync(options.log).subarray(mark).toString().matchAll(line)];
    return found.length ? found[found.length - 1][1] : null;
  }, 20000, `the password for ${ip} in the log`);
}

// The same nine digits, one of them changed.
const wrong = (password) => password.replace(/^\d/, (d) => String((Number(d) + 1) % 10));

async function signInWithPassword(page, ip) {
  const mark = logMark();
  await page.goto(options.url ?? `http://${ip}:${options.port}/`, { waitUntil: "load" });
  await editor.askedForPassword(page);
  const password = await passwordFor(ip, mark);
  return password;
}

// A person's first visit from the agent's machine: signed in at once, an empty store, a new
// graph built (a timer that logs the clock) and run as a session with its log, paused and stopped.
async function firstVisit(browser) {
  const page = await editor.newVisitor(browser);
  await page.goto(options.url, { waitUntil: "load" });
  await editor.signedIn(page);
  saw({ online: true, catalogue: await editor.catalogueShown(page), graphs: await editor.graphNames(page), sessions: await editor.sessionIds(page) });
  const name = await editor.newGraph(page);
  await editor.buildTicker(page);
  const shape = await editor.openGraph(page, name);
  saw({ created: name, ...shape, listed: await editor.graphNames(page) });
  const id = await editor.run(page);
  saw({ running: await editor.untilLogLines(page, 2) >= 2, sessions: (await editor.sessionIds(page)).length });
  saw({ paused: await editor.pause(page) });
  if (options.screenshot) await editor.shot(page, options.screenshot);
  await editor.stop(page, id);
  saw({ stopped: true, sessionView: await editor.sessionViewShown(page), sessions: await editor.sessionIds(page) });
  saw({ errors: page.errors });
}

// Coming back: graphs stored, a session running, the page reloaded and open in a second tab.
async function returning(browser) {
  const first = await editor.newVisitor(browser);
  await first.goto(options.url, { waitUntil: "load" });
  await editor.signedIn(first);
  await editor.untilGraphsListed(first, options.stored);
  saw({ tab: 1, graphs: (await editor.graphNames(first)).sort() });
  await editor.openGraph(first, options.stored[0]);
  const id = await editor.run(first);
  await editor.untilLogLines(first, 2);
  saw({ tab: 1, running: true });

  await first.reload({ waitUntil: "load" });
  await editor.signedIn(first);
  await editor.untilGraphsListed(first, options.stored);
  await editor.untilSessions(first, 1);
  saw({ tab: 1, reloaded: true, graphs: (await editor.graphNames(first)).sort(), sessions: await editor.sessionIds(first), same: (await editor.sessionIds(first))[0] === id });
  await editor.openSession(first, id);
  saw({ tab: 1, history: (await editor.untilLogLines(first, 1)) >= 1 });

  const second = await editor.newTab(first.browserContext());
  await second.goto(options.url, { waitUntil: "load" });
  await editor.signedIn(second);
  await editor.untilGraphsListed(second, options.stored);
  await editor.untilSessions(second, 1);
  saw({ tab: 2, graphs: (await editor.graphNames(second)).sort(), sessions: await editor.sessionIds(second) });
  await editor.openSession(second, id);
  const shown = await editor.untilLogLines(second, 1);
  // Both tabs follow the session as it goes on.
  const firstCount = await editor.logCount(first);
  const following = (await editor.untilLogLines(second, shown + 2)) > shown;
  await first.bringToFront();
  saw({ tab: 2, following, tab1Following: (await editor.untilLogLines(first, firstCount + 2)) > firstCount });

  await second.bringToFront();
  await editor.stop(second, id);
  await editor.sessionGone(first, id);
  saw({ stopped: true, tab1SessionView: await editor.sessionViewShown(first), tab2SessionView: await editor.sessionViewShown(second) });
  saw({ errors: [...first.errors, ...second.errors] });
}

// From another machine: the page asks for the password the agent logged; a wrong one is refused
// with the reason; the right one signs in, and the browser stays signed in when it comes back.
async function remoteSignIn(browser) {
  const page = await editor.newVisitor(browser);
  const password = await signInWithPassword(page, options.ip);
  saw({ asked: true, appShown: await editor.appVisible(page), grouped: /^\d{3}-\d{3}-\d{3}$/.test(password) });
  await editor.enterPassword(page, wrong(password));
  saw({ wrongPassword: await editor.signInError(page) });
  await editor.enterPassword(page, password);
  await editor.signedIn(page);
  saw({ online: true, appShown: await editor.appVisible(page), askedShown: await editor.visible(page, editor.hooks.signIn) });
  await editor.untilGraphsListed(page, options.stored);
  saw({ graphs: (await editor.graphNames(page)).sort() });
  await editor.openGraph(page, options.stored[0]);
  const id = await editor.run(page);
  saw({ running: (await editor.untilLogLines(page, 2)) >= 2 });
  await page.reload({ waitUntil: "load" });
  await editor.signedIn(page);
  // the session list comes after the sign-in is shown
  await editor.untilSessions(page, 1);
  saw({ cameBack: true, askedShown: await editor.visible(page, editor.hooks.signIn), sessions: await editor.sessionIds(page), same: (await editor.sessionIds(page)).includes(id) });
  saw({ errors: page.errors });
}

// Many people on other machines sign in at the same moment, each with the password the agent
// logged for them.
async function manySignIns(browser) {
  const started = performance.now();
  const took = {};
  const step = (name) => (took[name] = Math.round(performance.now() - started));
  const people = await Promise.all(options.ips.map(async (ip) => ({ ip, page: await editor.newVisitor(browser) })));
  const mark = logMark();
  await Promise.all(people.map(({ ip, page }) => page.goto(`http://${ip}:${options.port}/`, { waitUntil: "load" })));
  step("loaded");
  await Promise.all(people.map(({ page }) => editor.askedForPassword(page, 60000)));
  step("asked");
  saw({ asked: people.length });
  const passwords = await Promise.all(people.map(({ ip }) => passwordFor(ip, mark)));
  saw({ passwords: new Set(passwords).size });
  await Promise.all(people.map(({ page }, i) => editor.enterPassword(page, passwords[i])));
  step("entered");
  const signed = await Promise.all(people.map(async ({ page }) => {
    await editor.signedIn(page, 90000);
    await editor.untilGraphsListed(page, options.stored, 60000);
    return (await editor.graphNames(page)).sort().join(",");
  }));
  step("signedIn");
  saw({ signedIn: signed.length, sameGraphs: signed.every((g) => g === options.stored.slice().sort().join(",")) });
  saw({ errors: people.flatMap(({ page }) => page.errors) });
  saw({ milliseconds: took });
}

// A signed-in editor works on while one address floods the agent, and a new person signs in.
async function underFlood(browser) {
  const page = await editor.newVisitor(browser);
  await page.goto(options.url, { waitUntil: "load" });
  await editor.signedIn(page);
  await editor.untilGraphsListed(page, options.stored);
  await editor.openGraph(page, options.stored[0]);
  const id = await editor.run(page);
  await editor.untilLogLines(page, 2);
  saw({ editorRunning: true });

  const stats = flood(options.from, options.port, options.sockets);
  await until(() => stats.refused >= 10, 30000, "the agent to refuse the flooding address");
  saw({ floodRefused: true });

  const lines = await editor.logCount(page);
  saw({ editorLogGoesOn: (await editor.untilLogLines(page, lines + 3)) > lines });
  saw({ editorPaused: await editor.pause(page), editorResumed: await editor.resume(page) });
  const created = await editor.newGraph(page);
  saw({ editorCreated: created });

  const newcomer = await editor.newVisitor(browser);
  await newcomer.goto(options.url, { waitUntil: "load" });
  await editor.signedIn(newcomer);
  await editor.untilGraphsListed(newcomer, [...options.stored, created]);
  await editor.untilSessions(newcomer, 1);
  await editor.openSession(newcomer, id);
  saw({ newcomerSignedIn: true, newcomerFollows: (await editor.untilLogLines(newcomer, 1)) >= 1 });

  // Junk closed its WebSocket; a dripped request never kept a socket past the deadline.
  await until(() => stats.junkClosed > 0 && stats.httpCut > 0, 40000, "the junk and the deadline to close their sockets");
  stats.stop();
  saw({ junkWebSocketsClosed: stats.junkClosed > 0, drippedRequestsCut: stats.httpCut > 0 });
  saw({ errors: [...page.errors, ...newcomer.errors] });
}

const journeys = { "first-visit": firstVisit, returning, "remote-sign-in": remoteSignIn, "many-sign-ins": manySignIns, "under-flood": underFlood };
// Twenty people in one browser share a few renderer processes: one each costs more than the agent.
const browser = await editor.launch({ renderers: journey === "many-sign-ins" ? 4 : undefined });
let code = 0;
try {
  if (!journeys[journey]) throw new Error(`no journey ${journey}`);
  await journeys[journey](browser);
  saw({ done: true });
} catch (e) {
  saw({ failure: e.message });
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
