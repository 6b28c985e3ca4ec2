// Drives the editor page in headless Chromium (Debian's) as a person does: the mouse on the
// palette, the pins and the toolbar, the keyboard in the search box and the inputs. What the
// journeys know of the page's markup is here, nowhere else.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "vantorel-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--disable-dev-shm-usage", `--user-data-dir=${profile}`,
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// A page of the editor at `url`, signed in (loopback) and connected. Requests to any other host
// than the agent's are recorded in `page.foreign` (the editor must reach none).
export async function openEditor(browser, url, { width = 1440, height = 900 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.errors = [];
  page.foreign = [];
  const origin = new URL(url).origin;
  page.on("pageerror", (e) => page.errors.push(e.message));
  page.on("request", (r) => {
    const u = r.url();
    if (!u.startsWith(origin) && !u.startsWith("data:") && !u.startsWith("blob:") && !u.startsWith("ws://" + new URL(url).host)) page.foreign.push(u);
  });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector('[data-status="online"]', { timeout: 20000 });
  return page;
}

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

export async function tab(page, id) {
  await page.click(`nav.tabs button[data-tab="${id}"]`);
}

export async function newGraph(page) {
  const before = await page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.length);
  await tab(page, "graphs");
  await page.click("::-p-text(New graph)");
  await page.waitForFunction((n) => document.querySelectorAll('[data-list="graphs"] li[data-graph]').length > n, { timeout: 10000 }, before);
  await page.waitForSelector(".react-flow", { timeout: 10000 });
  return page.$eval(".toolbar .doc-name", (e) => e.textContent);
}

// Imports a document file through the page's Import button (a file chooser); returns the name
// the agent stored it under once the page shows it.
export async function importFile(page, path) {
  await tab(page, "graphs");
  const [chooser] = await Promise.all([page.waitForFileChooser({ timeout: 5000 }), page.click("::-p-text(Import…)")]);
  await chooser.accept([path]);
  await page.waitForSelector(".react-flow .react-flow__node", { timeout: 15000 });
  return page.$eval(".toolbar .doc-name", (e) => e.textContent);
}

export async function openGraph(page, name) {
  await tab(page, "graphs");
  await page.waitForSelector(graphItem(name), { timeout: 10000 });
  await page.click(graphItem(name));
  await page.waitForFunction((n) => document.querySelector(".toolbar .doc-name")?.textContent === n, { timeout: 10000 }, name);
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

export const linkCount = (page) => page.$$eval(".react-flow__edge", (l) => l.length);

export async function linkAndWait(page, from, fromPin, to, toPin) {
  const n = await linkCount(page);
  await link(page, from, fromPin, to, toPin);
  await page.waitForFunction((k) => document.querySelectorAll(".react-flow__edge").length > k, { timeout: 5000 }, n);
}

// Clicks the canvas where no node is (top left corner): clears the selection.
export async function clickEmpty(page) {
  const b = await (await page.$(".react-flow__pane")).boundingBox();
  await page.mouse.click(b.x + 8, b.y + 8);
}

export async function selectNode(page, id) {
  const head = await page.$(`${nodeBox(id)} .vnode-head`);
  await head.click();
  await page.waitForSelector(`.inspector[data-inspect="${id}"]`, { timeout: 5000 });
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

// Chooses the type of a pin in the inspector (the node must be selected).
export async function chooseType(page, pin, type, input = true) {
  const row = `.inspector h4:nth-of-type(${input ? 1 : 2}) + table tr[data-pin="${pin}"] select[aria-label$=" type"]`;
  await page.waitForSelector(row, { timeout: 5000 });
  await page.select(row, type);
}

// Removes the last socket of the selected node's repeatable input pin.
export async function removeRepeatedInput(page) {
  await page.click(".inspector .row button:nth-child(2)");
}

// Renames the open graph by its name in the toolbar.
export async function rename(page, name) {
  await page.click(".toolbar button.doc-name");
  await clearAndType(page, ".toolbar .doc-name-edit", name);
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelector(".toolbar .doc-name")?.textContent === n, { timeout: 10000 }, name);
}

export const saveState = (page) => page.$eval(".toolbar .save-state", (e) => e.dataset.saved);

export async function save(page) {
  await page.keyboard.down("Control");
  await page.keyboard.press("s");
  await page.keyboard.up("Control");
  await page.waitForSelector('.toolbar .save-state[data-saved="yes"]', { timeout: 10000 });
}

export async function run(page, { paused = false } = {}) {
  if (paused) await page.click(".toolbar .run input[type=checkbox]");
  await page.click(".toolbar button.go");
  await page.waitForSelector(".session .session-bar", { timeout: 15000 });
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
export async function shot(page, path) {
  if (!path) return;
  await page.screenshot({ path });
  page.shotTaken = true;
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
      if (result.failure || !page.shotTaken) await shot(page, shotPath).catch(() => {});
      result.errors = page.errors;
      result.foreign = page.foreign;
    }
    await browser.close();
  }
  console.log(JSON.stringify(result));
}
