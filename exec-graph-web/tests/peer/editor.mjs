// Drives the editor page in headless Chromium (Debian's) as a person does: the mouse on the
// palette, the pins and the toolbar, the keyboard in the search box and the inputs. What the
// journeys know of the page's markup is here, nowhere else.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import puppeteer from "puppeteer-core";

// A new directory under the system's temporary directory ("<prefix>-XXXXXX"), removed when this
// process exits, also when a journey fails.
export function scratchDirectory(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `${prefix}-`));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// `renderers`: at most this many renderer processes, shared by the pages (none: one per site).
export async function launch({ renderers } = {}) {
  const profile = scratchDirectory("vantorel-chromium");
  const args = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", `--user-data-dir=${profile}`,
  ];
  if (renderers) args.push(`--renderer-process-limit=${renderers}`);
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// A tab of `context` (a browser, or one of its contexts), its script errors collected in
// `page.errors`.
export async function newTab(context, { width = 1440, height = 900 } = {}) {
  const page = await context.newPage();
  page.setDefaultNavigationTimeout(90000); // many pages load at once on a busy machine
  await page.setViewport({ width, height });
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  // A person answers the page's confirmations (delete, discard, leave) with OK.
  page.dialogs = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    d.accept().catch(() => {});
  });
  return page;
}

// A person of their own: a fresh browser context (no stored token) and a tab in it.
export async function newVisitor(browser) {
  return newTab(await browser.createBrowserContext());
}

// A page of the editor at `url`, signed in (loopback) and connected. Requests to any other host
// than the agent's are recorded in `page.foreign` (the editor must reach none).
export async function openEditor(browser, url, size) {
  const page = await newTab(browser, size);
  page.foreign = [];
  const origin = new URL(url).origin;
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith("data:") && !u.startsWith("blob:") && !u.startsWith("ws://" + new URL(url).host)) page.foreign.push(u);
  });
  await page.goto(url, { waitUntil: "load" });
  await signedIn(page);
  return page;
}

// The person turns to this tab: it comes to the front (a tab behind gets no animation frames,
// which clicks wait for).
export async function use(page) {
  await page.bringToFront();
  return page;
}

// ---- signing in ----

// Whether a part is on screen: laid out with a size and not made invisible.
export async function visible(page, selector) {
  return page.$$eval(selector, (found) =>
    found.some((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && getComputedStyle(e).visibility !== "hidden";
    }));
}

// Waits poll every 100 ms rather than on animation frames, which a tab in the background does
// not get.
const poll = (timeout) => ({ timeout, polling: 100 });

async function untilVisible(page, selector, shown, timeout) {
  const end = performance.now() + timeout;
  while ((await visible(page, selector)) !== shown) {
    if (performance.now() > end) throw new Error(`${selector} still ${shown ? "hidden" : "shown"} after ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const hooks = {
  online: '[data-status="online"]', // shown once the page is signed in and connected
  signIn: ".signin form", // the one-time-password form, shown to a browser on another machine
  password: "#otp",
  signInError: ".signin .error", // why a password was refused
  app: ".app", // the application: toolbar, panels, canvas
};

export async function signedIn(page, timeout = 20000) {
  await page.waitForSelector(hooks.online, poll(timeout));
}

export async function askedForPassword(page, timeout = 20000) {
  await untilVisible(page, hooks.signIn, true, timeout);
}

// Types the password and submits it with Enter; the page then signs in, or shows why not.
export async function enterPassword(page, password) {
  await clearAndType(page, hooks.password, password);
  await page.keyboard.press("Enter");
}

export async function signInError(page, timeout = 10000) {
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim(), poll(timeout), hooks.signInError);
  return page.$eval(hooks.signInError, (e) => e.textContent.trim());
}

export const appVisible = (page) => visible(page, hooks.app);

export const graphItem = (name) => `[data-list="graphs"] li[data-graph="${name}"] button.link`;
export const sessionItems = '[data-list="sessions"] li[data-session]';
export const nodeBox = (id) => `.react-flow__node[data-id="${id}"]`;

// Clicks into a text box, selects what it holds and types over it.
export async function clearAndType(page, selector, text) {
  await page.click(selector);
  await page.keyboard.down("Control");
  await page.keyboard.press("a");
  await page.keyboard.up("Control");
  await page.keyboard.press("Backspace");
  await page.keyboard.type(text);
}

// The side panel's tab `id` (graphs, nodes, macros, ros).
export async function tab(page, id) {
  const button = `nav.tabs button[data-tab="${id}"]`;
  if (!(await page.$(`${button}.on`))) await page.click(button);
}

// The stored graphs and the sessions are listed on the graphs tab.
const lists = (page) => tab(page, "graphs");

// An entry of those lists once the page has it: a page just opened, or told of a change by its
// server, fills them in after the tab shows.
const listed = async (page, selector, timeout = 15000) => {
  await lists(page);
  await page.waitForSelector(selector, poll(timeout));
  return selector;
};

// The node catalogue, shown on the nodes tab by category.
export async function catalogueShown(page, timeout = 20000) {
  await tab(page, "nodes");
  await page.waitForFunction(() => document.querySelectorAll(".palette .category").length > 3, poll(timeout));
  return true;
}

export async function graphNames(page) {
  await lists(page);
  return page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.map((e) => e.dataset.graph));
}

export async function sessionIds(page) {
  await lists(page);
  return page.$$eval(sessionItems, (l) => l.map((e) => e.dataset.session));
}

export async function untilGraphsListed(page, names, timeout = 15000) {
  await lists(page);
  await page.waitForFunction((want) => want.every((n) => document.querySelector(`[data-list="graphs"] li[data-graph="${n}"]`)),
    poll(timeout), names);
}

export async function untilSessions(page, count, timeout = 15000) {
  await lists(page);
  await page.waitForFunction((sel, n) => document.querySelectorAll(sel).length === n, poll(timeout), sessionItems, count);
}

// "New graph": the page stores an empty graph and opens it; its name.
export async function newGraph(page) {
  await lists(page);
  const before = await page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.length);
  await page.click("::-p-text(New graph)");
  await page.waitForFunction((n) => document.querySelectorAll('[data-list="graphs"] li[data-graph]').length > n, poll(15000), before);
  await page.waitForSelector(".react-flow", poll(15000));
  return page.$eval(".toolbar .doc-name", (e) => e.textContent);
}

// The nodes and links the open document holds, once the canvas draws them all.
export async function drawn(page, timeout = 15000) {
  await page.waitForFunction(() => {
    const flow = document.querySelector(".react-flow[data-nodes]");
    return flow && document.querySelectorAll(".react-flow__node").length === Number(flow.dataset.nodes) &&
      document.querySelectorAll(".react-flow__edge").length === Number(flow.dataset.links);
  }, poll(timeout));
  return page.$eval(".react-flow[data-nodes]", (e) => ({ nodes: Number(e.dataset.nodes), links: Number(e.dataset.links) }));
}

// Imports a document file through the page's Import button (a file chooser); returns the name
// the agent stored it under once the page shows it.
export async function importFile(page, path) {
  await tab(page, "graphs");
  // The graph open before stays on screen until the import has opened: wait for the new graph's
  // name (the file's, "-2"... when taken; any other when the file's name has no letter or digit).
  const before = await page.$eval(".toolbar .doc-name", (e) => e.textContent).catch(() => null);
  const base = basename(path).replace(/\.json$/i, "").replace(/[^A-Za-z0-9_.-]+/g, "-").replace(/^[^A-Za-z0-9]+/, "").replace(/-+$/, "").slice(0, 120);
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.click("::-p-text(Import…)")]);
  await chooser.accept([path]);
  const named = (name) => !!name && (!base || name === base || (name.startsWith(base + "-") && /^\d+$/.test(name.slice(base.length + 1))));
  // The import takes a name no stored graph has, so a page that shows a stored graph sees the
  // name change (examples/*/main.json all import as "main", "main-2"...). Only a page that shows
  // a graph of the name the import may take and not stored cannot tell them apart by name.
  const stored = await page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.map((e) => e.dataset.graph));
  if (!named(before) || stored.includes(before))
    await page.waitForFunction((before, base) => {
      const name = document.querySelector(".toolbar .doc-name")?.textContent;
      if (!name || name === before) return false;
      return !base || name === base || (name.startsWith(base + "-") && /^\d+$/.test(name.slice(base.length + 1)));
    }, { timeout: 45000, polling: 50 }, before, base);
  await page.waitForSelector(".react-flow .react-flow__node, .react-flow .far-layer[data-drawn-nodes]", { timeout: 45000 }); // a big graph on a busy machine
  return page.$eval(".toolbar .doc-name", (e) => e.textContent);
}

// Opens a stored graph from the list; its nodes and links as drawn.
export async function openGraph(page, name) {
  await lists(page);
  await page.waitForSelector(graphItem(name), poll(10000));
  await page.click(graphItem(name));
  await page.waitForFunction((n) => document.querySelector(".toolbar .doc-name")?.textContent === n, poll(10000), name);
  return drawn(page);
}

// Types `words` into the palette's search and presses Enter: the first match is added in the
// middle of the canvas. Returns the new node's id (the selected node).
export async function addFromPalette(page, words, expectType) {
  await tab(page, "nodes");
  const search = 'input[aria-label="Search nodes"]';
  await clearAndType(page, search, words);
  await page.waitForSelector(".palette .entry.active", { timeout: 5000 });
  const type = await page.$eval(".palette .entry.active", (e) => e.dataset.type);
  if (expectType && type !== expectType) throw new Error(`the palette offers ${type} first for "${words}", not ${expectType}`);
  const count = await page.$$eval(".react-flow__node", (l) => l.length);
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length > n, { timeout: 5000 }, count);
  await page.waitForSelector(".react-flow__node.selected", { timeout: 5000 });
  return page.$eval(".react-flow__node.selected", (e) => e.dataset.id);
}

// Searches the palette for `words` and clicks the entry of `type`: the node is added without a
// place. Returns the new node's id (the selected node).
export async function clickPaletteEntry(page, words, type) {
  await tab(page, "nodes");
  await clearAndType(page, 'input[aria-label="Search nodes"]', words);
  const entry = `.palette .entry[data-type="${type}"]`;
  await page.waitForSelector(entry, { timeout: 5000 });
  const count = await page.$$eval(".react-flow__node", (l) => l.length);
  await page.click(entry);
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length > n, { timeout: 5000 }, count);
  await page.waitForSelector(".react-flow__node.selected", { timeout: 5000 });
  return page.$eval(".react-flow__node.selected", (e) => e.dataset.id);
}

// Adds a node from the palette and drags it to (x, y) on the screen; returns its id.
export async function place(page, words, type, x, y) {
  const id = await addFromPalette(page, words, type);
  await dragNode(page, id, x, y);
  return id;
}

// Drags a node by its header to (x, y) on the screen.
export async function dragNode(page, id, x, y) {
  const head = await page.$(`${nodeBox(id)} .vnode-head`);
  const b = await head.boundingBox();
  await page.mouse.move(b.x + 20, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 8 });
  await page.mouse.up();
}

async function centre(page, selector) {
  const el = await page.waitForSelector(selector, { timeout: 5000 });
  const b = await el.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

export const pinHandle = (node, pin, input) =>
  `${nodeBox(node)} .react-flow__handle.${input ? "target" : "source"}[data-handleid="${pin}"]`;

// Draws a link with the mouse from an output pin to an input pin.
export async function link(page, from, fromPin, to, toPin) {
  const a = await centre(page, pinHandle(from, fromPin, false));
  const b = await centre(page, pinHandle(to, toPin, true));
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 6 });
  await page.mouse.move(b.x, b.y, { steps: 6 });
  await page.mouse.up();
}

// The ids of the nodes on the canvas whose type the catalogue marks deprecated.
export const deprecatedNodes = (page) => page.$$eval(".react-flow__node .vnode.deprecated", (l) => l.map((e) => e.dataset.node));

export const linkCount = (page) => page.$$eval(".react-flow__edge", (l) => l.length);

export async function linkAndWait(page, from, fromPin, to, toPin) {
  const n = await linkCount(page);
  await link(page, from, fromPin, to, toPin);
  await page.waitForFunction((k) => document.querySelectorAll(".react-flow__edge").length > k, { timeout: 5000 }, n);
}

// Builds, on the open (empty) graph, a timer that logs the clock four times a second, and saves it.
export async function buildTicker(page) {
  const timer = await place(page, "on timer", "event/on_timer", 360, 200);
  await setValue(page, timer, "in-0", "4");
  const clock = await place(page, "time elapsed", "robotics/sensors/clock", 360, 420);
  const log = await place(page, "debug log", "debug/log/2", 680, 260);
  await linkAndWait(page, timer, "out-0", log, "in-0");
  await linkAndWait(page, clock, "out-0", log, "in-1");
  await save(page);
}

// Clicks the canvas where no node is (top left corner): clears the selection.
export async function clickEmpty(page) {
  const b = await (await page.$(".react-flow__pane")).boundingBox();
  await page.mouse.click(b.x + 8, b.y + 8);
}

export async function selectNode(page, id) {
  const head = await page.$(`${nodeBox(id)} .vnode-head`);
  await head.click();
  await page.waitForSelector(`.node-panel[data-panel-node="${id}"]`, { timeout: 5000 });
}

// Sets a constant input on the node on the canvas: types the text and presses Enter (a check
// box is clicked when the text is "true" or "false" and differs).
export async function setValue(page, node, pin, text) {
  const sel = `${nodeBox(node)} .cell.in[data-pin="${pin}"] input`;
  const input = await page.waitForSelector(sel, { timeout: 5000 });
  const kind = await input.evaluate((e) => e.type);
  if (kind === "checkbox") {
    const checked = await input.evaluate((e) => e.checked);
    if (String(checked) !== text) await input.click();
    return;
  }
  await clearAndType(page, sel, text);
  await page.keyboard.press("Enter");
}

// Chooses the type of a pin in the node panel (the node must be selected).
export async function chooseType(page, pin, type, input = true) {
  const row = `.node-panel h4:nth-of-type(${input ? 1 : 2}) + table tr[data-pin="${pin}"] select[aria-label$=" type"]`;
  await page.waitForSelector(row, { timeout: 5000 });
  await page.select(row, type);
}

// Removes the last socket of the selected node's repeatable input pin.
export async function removeRepeatedInput(page) {
  await page.click(".node-panel .row button:nth-child(2)");
}

// Renames the open graph by its name in the toolbar (once the graph has opened: a graph being
// loaded has no name to click yet).
export async function rename(page, name) {
  await page.waitForSelector(".toolbar button.doc-name:not(:disabled)", { timeout: 10000 });
  await page.click(".toolbar button.doc-name");
  await clearAndType(page, ".toolbar .doc-name-edit", name);
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelector(".toolbar .doc-name")?.textContent === n, { timeout: 10000 }, name);
}

// The toolbar shows the save state once a graph has opened, which can be a moment after its name.
async function saveStateOf(page, read) {
  await page.waitForSelector(".toolbar .save-state", { timeout: 10000 });
  return page.$eval(".toolbar .save-state", read);
}

export const saveState = (page) => saveStateOf(page, (e) => e.dataset.saved);

// What the toolbar says of the open graph: "saved", "● unsaved", "deleted elsewhere", …
export const saveStateText = (page) => saveStateOf(page, (e) => e.textContent);

export async function untilSaveStateText(page, text, timeout = 15000) {
  await page.waitForFunction((t) => document.querySelector(".toolbar .save-state")?.textContent === t, poll(timeout), text);
}

export const docName = (page) => page.$eval(".toolbar .doc-name", (e) => e.textContent);

// The connection as the toolbar shows it: "online", "offline", "connecting".
export const status = (page) => page.$eval(".toolbar [data-status]", (e) => e.dataset.status);

export async function untilStatus(page, want, timeout = 30000) {
  await page.waitForSelector(`.toolbar [data-status="${want}"]`, poll(timeout));
}

// The texts of the toolbar's Save and Run buttons.
export const saveRunTexts = (page) =>
  page.$$eval(".toolbar button", (l) => l.map((b) => b.textContent).filter((t) => t.startsWith("Save") || t.includes("Run")));

// Clicks Save in the toolbar (a question may follow: see `question`).
export async function pressSave(page) {
  await page.click("::-p-text(Save)");
}

export async function pressRun(page) {
  await page.click(".toolbar button.go");
}

// The page's question (which version of a graph to keep), once shown; its choices' values.
export async function question(page, timeout = 10000) {
  await page.waitForSelector(".ask", poll(timeout));
  return page.$eval(".ask", (e) => ({ text: e.querySelector("p").textContent, choices: [...e.querySelectorAll("button")].map((b) => b.dataset.choice) }));
}

// Answers it: "mine", "theirs", "copy" or "cancel".
export async function answer(page, choice) {
  await page.click(`.ask button[data-choice="${choice}"]`);
  await page.waitForFunction(() => !document.querySelector(".ask"), poll(10000));
}

// A constant input's text on the canvas, and why it is marked invalid ("" when it is not).
export const valueText = (page, node, pin) => page.$eval(`${nodeBox(node)} .cell.in[data-pin="${pin}"] input`, (e) => e.value);
export const valueError = (page, node, pin) =>
  page.$eval(`${nodeBox(node)} .cell.in[data-pin="${pin}"] input`, (e) => e.dataset.error || "");

export async function untilValue(page, node, pin, text, timeout = 15000) {
  await page.waitForFunction((sel, t) => document.querySelector(sel)?.value === t, poll(timeout),
    `${nodeBox(node)} .cell.in[data-pin="${pin}"] input`, text);
}

// Waits for a notice that holds `part`; its text.
export async function untilNotice(page, part, timeout = 15000) {
  await page.waitForFunction((p) => document.querySelector(".notice span")?.textContent.includes(p), poll(timeout), part);
  return notice(page);
}

// Deletes a stored graph from the list (the confirmation answered with OK).
export async function deleteGraph(page, name) {
  await page.click(await listed(page, `[data-list="graphs"] li[data-graph="${name}"] button.icon`));
  await page.waitForFunction((n) => !document.querySelector(`[data-list="graphs"] li[data-graph="${n}"]`), poll(10000), name);
}

// "Edit graph" in the session bar.
export async function editGraph(page) {
  await page.click(".session-bar button:last-of-type");
}

// What the sessions list says of a session: "running", "paused", "finished".
export const listedState = (page, id) =>
  listed(page, `${sessionItems}[data-session="${id}"] [data-state]`).then((entry) => page.$eval(entry, (e) => e.dataset.state));

export async function untilState(page, want, timeout = 20000) {
  return untilStateOf(page, want, timeout);
}

// The rates shown on the canvas's links ("2/s"), those that have a text.
export const rates = (page) => page.$$eval(".heat-label", (l) => l.map((e) => e.textContent).filter((t) => t));

export async function untilRates(page, timeout = 15000) {
  await page.waitForFunction(() => [...document.querySelectorAll(".heat-label")].some((e) => e.textContent), poll(timeout));
  return rates(page);
}

// The halted step's node as the session bar names it, and the node it stands for.
export const stepShown = (page) =>
  page.$eval(".session .step [data-step-node]", (e) => ({ text: e.textContent, node: e.dataset.stepNode })).catch(() => null);

// One step of a halted session: the page has the state the step ended in (another halt, or the
// end of the run) and the view, which may move to the step's node, stands still.
export async function step(page, timeout = 30000) {
  const before = await page.$eval(".session .badge", (e) => Number(e.dataset.states));
  await page.click('.session-bar button[data-do="step"]');
  await page.waitForFunction((n) => {
    const badge = document.querySelector(".session .badge");
    const st = badge ? badge.dataset.state : "";
    return badge && Number(badge.dataset.states) > n && (st === "paused" || st.startsWith("exec_") || st === "finished" || st === "failed");
  }, { timeout, polling: 50 }, before);
  await untilViewSettles(page, null, timeout);
}

// Where a node is on the screen (its box), or null when it is out of sight of the canvas.
export async function nodeOnScreen(page, id) {
  return page.evaluate((sel) => {
    const n = document.querySelector(sel);
    const pane = document.querySelector(".react-flow");
    if (!n || !pane) return null;
    const a = n.getBoundingClientRect();
    const b = pane.getBoundingClientRect();
    return a.right > b.left && a.left < b.right && a.bottom > b.top && a.top < b.bottom ? { x: a.x, y: a.y } : null;
  }, nodeBox(id));
}

export async function save(page) {
  await page.keyboard.down("Control");
  await page.keyboard.press("s");
  await page.keyboard.up("Control");
  await page.waitForSelector('.toolbar .save-state[data-saved="yes"]', { timeout: 10000 });
}

// "Run" on the open graph (started paused or not): the page follows the new session; its id.
export async function run(page, { paused = false } = {}) {
  const box = ".toolbar .run input[type=checkbox]";
  if ((await page.$eval(box, (e) => e.checked)) !== paused) await page.click(box);
  await page.click(".toolbar button.go");
  await page.waitForSelector(".session .session-bar", poll(15000));
  await lists(page);
  const item = await page.waitForSelector(`${sessionItems}.selected`, poll(15000));
  return item.evaluate((e) => e.dataset.session);
}

// Follows a session from the list.
export async function openSession(page, id) {
  await page.click(await listed(page, `${sessionItems}[data-session="${id}"] button.link`));
  await untilVisible(page, ".session .session-bar", true, 15000);
}

export const sessionViewShown = (page) => visible(page, ".session");

// How many lines the followed session has logged (the log shows the newest of them).
export const logCount = (page) => page.$eval(".session [data-lines]", (e) => Number(e.dataset.lines));

export async function untilLogLines(page, count, timeout = 20000) {
  await page.waitForFunction((n) => Number(document.querySelector(".session [data-lines]")?.dataset.lines) >= n, poll(timeout), count);
  return logCount(page);
}

// The followed session's state: "running", "paused", a halt at a step ("exec_start", …).
export const sessionState = (page) => page.$eval(".session .badge", (e) => e.dataset.state);

async function untilStateOf(page, want, timeout) {
  await page.waitForFunction((w) => {
    const state = document.querySelector(".session .badge")?.dataset.state;
    return w === "not running" ? !!state && state !== "running" : state === w;
  }, poll(timeout), want);
  return sessionState(page);
}

export async function pause(page, timeout = 15000) {
  await page.click('.session-bar button[data-do="pause"]');
  return untilStateOf(page, "not running", timeout);
}

export async function resume(page, timeout = 15000) {
  await page.click('.session-bar button[data-do="resume"]');
  return untilStateOf(page, "running", timeout);
}

// "Stop": the session ends; its view and its entry in the list go.
export async function stop(page, id, timeout = 15000) {
  await page.click('.session-bar button[data-do="stop"]');
  await sessionGone(page, id, timeout);
}

export async function sessionGone(page, id, timeout = 15000) {
  await lists(page);
  await page.waitForFunction((sel) => !document.querySelector(sel), poll(timeout), `${sessionItems}[data-session="${id}"]`);
}

// The log lines in sight, oldest first.
export const logLines = (page) =>
  page.$$eval(".session .lines li", (l) => l.filter((e) => e.style.display !== "none").sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((e) => e.querySelector(".msg").textContent));

// Waits for a log line that is `text` (or, with `part`, that holds it).
export async function waitForLog(page, text, timeout = 20000, part = false) {
  await page.waitForFunction((t, p) => [...document.querySelectorAll(".session .lines li")].filter((e) => e.style.display !== "none")
    .map((e) => e.querySelector(".msg").textContent).some((m) => (p ? m.includes(t) : m === t)),
    { timeout }, text, part);
}

export const notice = (page) => page.$eval(".notice span", (e) => e.textContent).catch(() => "");

// Keeps a picture of the page; the journey's last picture is the one kept.
let shotTaken = false; // by the journey's body, of any of its tabs
export async function shot(page, path) {
  if (!path) return;
  await page.screenshot({ path });
  shotTaken = true;
}

// Runs `body(page)` against a fresh browser; prints one JSON object (the body's result, with
// `failure` set when a step failed, and the page's errors) and keeps a screenshot at `shotPath`:
// the one the body took, or the page as the journey ended.
export async function journey(url, shotPath, body) {
  const browser = await launch();
  const result = {};
  let page = null;
  try {
    page = await openEditor(browser, url);
    Object.assign(result, await body(page, browser));
  } catch (e) {
    result.failure = e.message;
  } finally {
    if (page) {
      // A tab behind gets no frames, which a screenshot waits for: the first tab comes to the front.
      if (result.failure || !shotTaken) await page.bringToFront().then(() => shot(page, shotPath)).catch(() => {});
      result.errors = page.errors;
      result.foreign = page.foreign;
    }
    await browser.close();
  }
  console.log(JSON.stringify(result));
}

// ---- what may be in a person's way ----

// The box of each part on screen: {x, y, width, height} (page coordinates), or null.
export const boxOf = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
}).catch(() => null);

export const minimap = ".react-flow__minimap";
export const zoomButtons = ".react-flow__controls";
export const paneBox = (page) => boxOf(page, ".react-flow__pane");
export const sessionsList = '[data-list="sessions"]';

// The boxes of the nodes on the canvas by id.
export const nodeBoxes = (page) => page.$$eval(".react-flow__node", (l) => Object.fromEntries(l.map((e) => {
  const r = e.getBoundingClientRect();
  return [e.dataset.id, { x: r.left, y: r.top, width: r.width, height: r.height }];
})));

// The fill and stroke colours of the minimap's nodes.
export const minimapColours = (page) => page.$$eval(".react-flow__minimap-node", (l) => l.map((e) => {
  const s = getComputedStyle(e);
  return [s.fill, s.stroke];
}));

// The background and border colours of the palette entry of a node type, after a search.
export async function swatchColours(page, words, type) {
  await tab(page, "nodes");
  await clearAndType(page, 'input[aria-label="Search nodes"]', words);
  const sel = `.palette .entry[data-type="${type}"] .swatch`;
  await page.waitForSelector(sel, { timeout: 5000 });
  return page.$eval(sel, (e) => {
    const s = getComputedStyle(e);
    return [s.backgroundColor, s.borderTopColor];
  });
}

// The colour of a data pin on the canvas.
export const pinColour = (page, node, pin, input) => page.$eval(pinHandle(node, pin, input), (e) => getComputedStyle(e).backgroundColor);

export const viewportTransform = (page) => page.$eval(".react-flow__viewport", (e) => e.style.transform);

// Waits until the view has left `from` (a transform; null: wherever it is) and stays put for five
// frames (an animated move has ended); returns the new transform.
export async function untilViewSettles(page, from, timeout = 30000) {
  await page.waitForFunction((before) => {
    const now = document.querySelector(".react-flow__viewport").style.transform;
    const w = (window.__viewWatch ||= { last: null, same: 0 });
    w.same = now === w.last ? w.same + 1 : 0;
    w.last = now;
    return (before === null || now !== before) && w.same >= 5;
  }, { timeout, polling: "raf" }, from);
  await page.evaluate(() => delete window.__viewWatch);
  return viewportTransform(page);
}

// Waits until every node of the open graph is drawn with its size (the canvas shows a node once it
// has measured it, and frames a small graph then) and the view stands still; returns its transform.
export async function untilFramed(page, timeout = 30000) {
  await page.waitForFunction(() => {
    const flow = document.querySelector(".react-flow[data-nodes]");
    const nodes = document.querySelectorAll(".react-flow__node");
    return !!flow && nodes.length === Number(flow.dataset.nodes) && [...nodes].every((n) => n.style.visibility !== "hidden");
  }, { timeout, polling: "raf" });
  return untilViewSettles(page, null, timeout);
}

// The text the page has selected.
export const selectedText = (page) => page.evaluate(() => String(window.getSelection()));

// Shift+drag on the canvas from (x0, y0) to (x1, y1): a box selection.
export async function boxSelect(page, x0, y0, x1, y1) {
  await page.keyboard.down("Shift");
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps: 12 });
  await page.mouse.up();
  await page.keyboard.up("Shift");
}

// Drags the view by (dx, dy) from the canvas's empty top left corner.
export async function dragView(page, dx, dy) {
  const b = await paneBox(page);
  await page.mouse.move(b.x + 8, b.y + 8);
  await page.mouse.down();
  await page.mouse.move(b.x + 8 + dx, b.y + 8 + dy, { steps: 8 });
  await page.mouse.up();
}

// Clicks into a text of the page (the caret goes there).
export async function clickText(page, selector) {
  const b = await boxOf(page, selector);
  await page.mouse.click(b.x + 10, b.y + b.height / 2);
}

export const selectedNodes = (page) => page.$$eval(".react-flow__node.selected", (l) => l.map((e) => e.dataset.id));

// Drops a palette entry of `type` at the middle of the node `id`, as the browser delivers a drag
// from the palette (the entry's data in the drag).
export async function dropOnNode(page, type, id) {
  await page.evaluate((sel, t) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const target = document.elementFromPoint(x, y);
    const data = new DataTransfer();
    data.setData("application/x-vantorel-node", t);
    for (const kind of ["dragenter", "dragover", "drop"])
      target.dispatchEvent(new DragEvent(kind, { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: data }));
  }, nodeBox(id), type);
}

// Opens a macro from the Macros tab (read only).
export async function openMacro(page, name) {
  await tab(page, "macros");
  const item = `[data-list="macros"] li[data-macro="${name}"] button`;
  await page.waitForSelector(item, poll(10000));
  await page.click(item);
  await page.waitForFunction((n) => document.querySelector(".toolbar .doc-name")?.textContent === "macro " + n, poll(10000), name);
  return drawn(page);
}

// A big graph seen from far: how many nodes and links its far layer drew (null when it has none).
export const farDrawn = (page) => page.$eval(".far-layer[data-drawn-nodes]", (e) => ({ nodes: Number(e.dataset.drawnNodes), links: Number(e.dataset.drawnLinks) })).catch(() => null);

// Where the point (x, y) of the graph is on the page.
export const graphPointOnScreen = (page, x, y) => page.evaluate((px, py) => {
  const flow = document.querySelector(".react-flow").getBoundingClientRect();
  const m = /translate\(([-\d.]+)px, ([-\d.]+)px\) scale\(([-\d.]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform);
  const [tx, ty, zoom] = m.slice(1).map(Number);
  return { x: flow.left + tx + px * zoom, y: flow.top + ty + py * zoom };
}, x, y);

// Clicks the canvas where the point (x, y) of the graph is shown.
export async function clickAtGraphPoint(page, x, y) {
  const at = await graphPointOnScreen(page, x, y);
  await page.mouse.click(at.x, at.y);
}

// The count the node panel gives when several nodes are selected (0 otherwise).
export const panelSelectionCount = (page) =>
  page.$eval(".node-panel", (e) => Number(/^(\d+) nodes selected/.exec(e.textContent)?.[1] || 0)).catch(() => 0);

// The node the node panel shows, once it shows one.
export async function panelNode(page, timeout = 5000) {
  await page.waitForSelector(".node-panel[data-panel-node]", { timeout });
  return page.$eval(".node-panel[data-panel-node]", (e) => e.dataset.panelNode);
}

// What the node panel says when no node is selected.
export const nodePanelText = (page) => page.$eval(".node-panel", (e) => e.textContent);
