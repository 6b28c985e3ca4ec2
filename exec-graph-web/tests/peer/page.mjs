// Headless Chromium (Debian's) on the editor page: it signs in (loopback), creates a graph, runs it
// as a session and shows its log. Prints one JSON object; keeps a screenshot at the given path.
import puppeteer from "puppeteer-core";

const [url, screenshot] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const result = {};
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("#status.online", { timeout: 15000 });
  result.online = true;
  await page.waitForFunction(() => document.querySelectorAll("#catalogue li").length > 10, { timeout: 15000 });
  result.catalogue = true;
  await page.click("#new-graph");
  await page.waitForFunction(() => !document.getElementById("graph-view").hidden, { timeout: 10000 });
  result.graph = await page.$eval("#graph-name", (e) => e.textContent);
  result.nodes = await page.$$eval("#nodes tbody tr", (rows) => rows.length);
  result.links = await page.$$eval("#links tbody tr", (rows) => rows.length);
  result.listed = await page.$$eval("#graphs li", (items) => items.map((i) => i.dataset.graph).filter(Boolean));
  await page.click("#run-graph");
  await page.waitForFunction(() => document.querySelectorAll("#log li").length >= 2, { timeout: 15000 });
  result.state = await page.$eval("#session-state", (e) => e.textContent);
  result.sessions = await page.$$eval("#sessions li", (items) => items.filter((i) => i.dataset.session).length);
  await page.click("#pause");
  await page.waitForFunction(() => document.getElementById("session-state").textContent !== "running", { timeout: 10000 });
  result.paused = await page.$eval("#session-state", (e) => e.textContent);
  await page.screenshot({ path: screenshot });
  await page.click("#stop");
  await page.waitForFunction(() => !document.querySelector("#sessions li[data-session]"), { timeout: 10000 });
  result.stopped = true;
  result.errors = errors;
} catch (e) {
  result.failure = e.message;
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
