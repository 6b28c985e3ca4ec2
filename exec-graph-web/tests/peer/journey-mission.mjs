// A person imports examples/mission, lays it out, runs it (the agent flies its emulated PX4
// vehicle, `--load px4:mock`) and watches the heatmap on the links change while the log tells
// the flight; then stops it.
//   node journey-mission.mjs URL SCREENSHOT MISSION_JSON
import * as ed from "./editor.mjs";

const [url, screenshot, mission] = process.argv.slice(2);
await ed.journey(url, screenshot, async (page) => {
  const out = {};
  out.name = await ed.importFile(page, mission);
  out.nodes = await page.$$eval(".react-flow__node", (l) => l.length);
  out.links = await ed.linkCount(page);
  await page.click("::-p-text(Layout)");
  await page.waitForSelector('.toolbar .save-state[data-saved="no"]', { timeout: 5000 });
  // Laid out: no two nodes overlap.
  out.overlaps = await page.$$eval(".react-flow__node", (l) => {
    const boxes = l.map((e) => e.getBoundingClientRect());
    let n = 0;
    for (let i = 0; i < boxes.length; i++)
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) n++;
      }
    return n;
  });
  await ed.run(page);
  await ed.waitForLog(page, "vehicle ready: arming and taking off", 60000, true);
  // The heatmap: each second the agent's counts of the last second on the flow links.
  const heat = () => page.$$eval(".heat-label", (l) => l.map((e) => e.textContent).sort().join(" "));
  const updates = () => page.$eval(".session [data-heat]", (e) => Number(e.dataset.heat));
  await page.waitForSelector(".heat-label", { timeout: 30000 });
  out.firstHeat = await heat();
  const seen = await updates();
  await page.waitForFunction((n) => Number(document.querySelector(".session [data-heat]").dataset.heat) >= n + 3, { timeout: 30000 }, seen);
  out.heatUpdates = (await updates()) - seen;
  // As the flight goes on, other links fire or at other rates: however long the machine takes
  // over its first phase (a timeout leaves the two readings for the test to show).
  await page
    .waitForFunction(
      (first) => [...document.querySelectorAll(".heat-label")].map((e) => e.textContent).sort().join(" ") !== first,
      { timeout: 60000 },
      out.firstHeat,
    )
    .catch(() => {});
  out.laterHeat = await heat();
  await ed.waitForLog(page, "airborne: flying 40 m east and 5 m up", 60000, true);
  out.state = await page.$eval(".session .badge", (e) => e.dataset.state);
  await ed.shot(page, screenshot);
  await page.click("::-p-text(Stop)");
  await page.waitForFunction(() => !document.querySelector('[data-list="sessions"] li[data-session]'), { timeout: 15000 });
  out.stopped = true;
  return out;
});
