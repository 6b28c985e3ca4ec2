// The editor page as a person meets it, for the journeys: where its parts are and how they are
// worked. Every selector of the page that a journey uses is in `hooks`; the functions below use
// nothing else. A new page is met by changing this module alone.
import puppeteer from "puppeteer-core";

export const hooks = {
  online: "#status.online", // shown once the page is signed in and connected
  signIn: "#login", // the one-time-password form, shown to a browser on another machine
  password: "#otp", // its field (submitted with Enter)
  signInError: "#login-error", // why a password was refused
  app: "#app", // the application: graphs, sessions, catalogue
  catalogueItems: "#catalogue li",
  graphItems: "#graphs li[data-graph]", // one per stored graph, data-graph = its name
  graphItem: (name) => `#graphs li[data-graph="${name}"]`,
  sessionItems: "#sessions li[data-session]", // one per session, data-session = its id
  sessionItem: (id) => `#sessions li[data-session="${id}"]`,
  selectedSession: "#sessions li.selected[data-session]",
  newGraph: "#new-graph",
  graphView: "#graph-view", // an open graph
  graphName: "#graph-name",
  graphNodes: "#nodes tbody tr",
  graphLinks: "#links tbody tr",
  startPaused: "#start-paused",
  run: "#run-graph",
  sessionView: "#session-view", // an open session
  sessionState: "#session-state", // "running", "paused", …
  logLines: "#log li",
  pause: "#pause",
  resume: "#resume",
  stop: "#stop",
};

// `renderers`: at most this many renderer processes, shared by the pages (none: one per site).
export async function launch({ renderers } = {}) {
  const args = ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"];
  if (renderers) args.push(`--renderer-process-limit=${renderers}`);
  return puppeteer.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });
}

// A page of its own (a fresh browser context: no stored token), with its script errors collected.
export async function newVisitor(browser) {
  const context = await browser.createBrowserContext();
  return tab(context);
}

// Another tab of the same browser context.
export async function tab(context) {
  const page = await context.newPage();
  page.setDefaultNavigationTimeout(90000);  // many pages load at once on a busy machine
  await page.setViewport({ width: 1280, height: 800 });
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  return page;
}

// Whether a part is on screen: laid out with a size and not made invisible.
export async function visible(page, selector) {
  return page.$$eval(selector, (found) =>
    found.some((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== "hidden";
    }));
}

// Waits here poll every 100 ms rather than on animation frames, which a tab in the background
// does not get.
async function untilVisible(page, selector, shown, timeout) {
  const end = Date.now() + timeout;
  while ((await visible(page, selector)) !== shown) {
    if (Date.now() > end) throw new Error(`${selector} still ${shown ? "hidden" : "shown"} after ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function signedIn(page, timeout = 20000) {
  await page.waitForSelector(hooks.online, { timeout, polling: 100 });
}

export async function askedForPassword(page, timeout = 20000) {
  await untilVisible(page, hooks.signIn, true, timeout);
}

// Types the password and submits it; the page then signs in, or shows why it refused.
export async function enterPassword(page, password) {
  await page.$eval(hooks.password, (e) => (e.value = ""));
  await page.type(hooks.password, password);
  await page.keyboard.press("Enter");
}

export async function signInError(page, timeout = 10000) {
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.trim() !== "", { timeout, polling: 100 }, hooks.signInError);
  return page.$eval(hooks.signInError, (e) => e.textContent.trim());
}

export async function appVisible(page) {
  return visible(page, hooks.app);
}

export async function catalogueShown(page, timeout = 20000) {
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length > 10, { timeout, polling: 100 }, hooks.catalogueItems);
  return true;
}

export async function graphNames(page) {
  return page.$$eval(hooks.graphItems, (items) => items.map((i) => i.dataset.graph));
}

export async function sessionIds(page) {
  return page.$$eval(hooks.sessionItems, (items) => items.map((i) => i.dataset.session));
}

export async function untilGraphsListed(page, names, timeout = 15000) {
  await page.waitForFunction(
    (sel, want) => want.every((n) => [...document.querySelectorAll(sel)].some((i) => i.dataset.graph === n)),
    { timeout, polling: 100 }, hooks.graphItems, names);
}

export async function untilSessions(page, count, timeout = 15000) {
  await page.waitForFunction((sel, n) => document.querySelectorAll(sel).length === n, { timeout, polling: 100 }, hooks.sessionItems, count);
}

// "New graph": the page makes a starter graph and opens it; its name.
export async function createGraph(page) {
  const before = await graphNames(page);
  await page.click(hooks.newGraph);
  await page.waitForFunction(
    (sel, known) => [...document.querySelectorAll(sel)].some((i) => !known.includes(i.dataset.graph)),
    { timeout: 15000, polling: 100 }, hooks.graphItems, before);
  await untilVisible(page, hooks.graphView, true, 15000);
  return page.$eval(hooks.graphName, (e) => e.textContent.trim());
}

export async function openGraph(page, name) {
  await page.click(hooks.graphItem(name));
  await page.waitForFunction((sel, n) => document.querySelector(sel).textContent.trim() === n, { timeout: 15000, polling: 100 },
    hooks.graphName, name);
  await untilVisible(page, hooks.graphView, true, 15000);
  return {
    nodes: await page.$$eval(hooks.graphNodes, (rows) => rows.length),
    links: await page.$$eval(hooks.graphLinks, (rows) => rows.length),
  };
}

// "Run" on the open graph: the page opens the new session; its id.
export async function runGraph(page, { paused = false } = {}) {
  const checked = await page.$eval(hooks.startPaused, (e) => e.checked);
  if (checked !== paused) await page.click(hooks.startPaused);
  await page.click(hooks.run);
  await untilVisible(page, hooks.sessionView, true, 15000);
  await page.waitForSelector(hooks.selectedSession, { timeout: 15000, polling: 100 });
  return page.$eval(hooks.selectedSession, (e) => e.dataset.session);
}

export async function openSession(page, id) {
  await page.click(hooks.sessionItem(id));
  await untilVisible(page, hooks.sessionView, true, 15000);
}

export async function logCount(page) {
  return page.$$eval(hooks.logLines, (lines) => lines.length);
}

export async function untilLogLines(page, count, timeout = 20000) {
  await page.waitForFunction((sel, n) => document.querySelectorAll(sel).length >= n, { timeout, polling: 100 }, hooks.logLines, count);
  return logCount(page);
}

export async function sessionState(page) {
  return page.$eval(hooks.sessionState, (e) => e.textContent.trim());
}

async function untilState(page, check, timeout) {
  await page.waitForFunction((sel, want) => {
    const text = document.querySelector(sel).textContent.trim();
    return want === "not running" ? text !== "" && text !== "running" : text === want;
  }, { timeout, polling: 100 }, hooks.sessionState, check);
  return sessionState(page);
}

export async function pause(page, timeout = 15000) {
  await page.click(hooks.pause);
  return untilState(page, "not running", timeout);
}

export async function resume(page, timeout = 15000) {
  await page.click(hooks.resume);
  return untilState(page, "running", timeout);
}

// "Stop": the session ends; its view and its entry in the list go.
export async function stop(page, id, timeout = 15000) {
  await page.click(hooks.stop);
  await sessionGone(page, id, timeout);
}

export async function sessionGone(page, id, timeout = 15000) {
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout, polling: 100 }, hooks.sessionItem(id));
}

export async function sessionViewShown(page) {
  return visible(page, hooks.sessionView);
}
