// Links the agent would refuse are refused in the page with the agent's reason: an integer into
// a float input, flow into data, a type without the trait the node needs. For each, the agent is
// then given the same link in the stored document (`vantorel-agent run`), and tells why it
// refuses it.
//   node journey-refused-links.mjs URL SCREENSHOT AGENT WORKDIR
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url, screenshot, agent, workdir] = process.argv.slice(2);

// What `vantorel-agent run` says of a document: its first error line.
function agentSays(document, file) {
  const path = join(workdir, file);
  writeFileSync(path, JSON.stringify(document));
  let text;
  try {
    text = execFileSync("timeout", ["60", agent, "run", path], { cwd: workdir, env: { ...process.env, NO_COLOR: "1" }, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    text = `${e.stdout || ""}${e.stderr || ""}`;
  }
  // "Error: FILE: reason" or a log line "… ERROR vantorel_agent: reason"; the reason alone.
  const line = text.split("\n").find((l) => l.includes("Error: ") || l.includes(" ERROR "));
  if (!line) return text;
  const reason = line.includes("Error: ") ? line.slice(line.indexOf("Error: ") + 7) : line.slice(line.indexOf(": ", line.indexOf(" ERROR ")) + 2);
  return reason.startsWith(`${path}: `) ? reason.slice(path.length + 2) : reason;
}

await ed.journey(url, screenshot, async (page) => {
  await page.setViewport({ width: 1600, height: 900 });
  const out = { cases: [] };
  out.name = await ed.newGraph(page);
  const place = (...args) => ed.place(page, ...args);
  const loop = await place("for loop", "flow/for_loop", 340, 140);
  const add = await place("+ (float)", "math/float/add", 660, 140);
  const make = await place("make vec3", "struct/vec3/make", 340, 420);
  const less = await place("less than", "compare/less", 960, 300);

  const refused = [
    { from: [loop, "out-1"], to: [add, "in-0"] },
    { from: [loop, "out-0"], to: [add, "in-1"] },
    { from: [make, "out-0"], to: [less, "in-0"] },
  ];
  for (const r of refused) {
    await ed.link(page, ...r.from, ...r.to);
    await page.waitForSelector(".notice.error", { timeout: 5000 });
    r.page = await ed.notice(page);
    r.links = await ed.linkCount(page);
    r.marked = await page.$eval(`${ed.nodeBox(r.to[0])} .cell.refused, ${ed.nodeBox(r.from[0])} .cell.refused`, (e) => e.dataset.pin).catch(() => null);
    if (r === refused[0]) await ed.shot(page, screenshot);
    await page.click(".notice button");
  }
  // The float sum fits "<": its A and B become floats.
  await ed.linkAndWait(page, add, "out-0", less, "in-0");
  out.lessTypes = await page.$$eval(`${ed.nodeBox(less)} .cell.in .pin-label`, (l) => l.map((e) => e.className.includes("unbound")));
  await ed.save(page);

  // The same links, forced into the stored document, before the agent.
  const saved = JSON.parse(readFileSync(join(workdir, "data", `${out.name}.json`), "utf8"));
  const edge = (r) => ({ ConnectionAdd: { source: r.from[0], sourceHandle: r.from[1], target: r.to[0], targetHandle: r.to[1] } });
  refused.forEach((r, i) => {
    const doc = structuredClone(saved);
    doc.operations = doc.operations.filter((op) => !op.ConnectionAdd);
    if (r.to[0] === less) {
      // As the page would have typed "<" for a vec3 had it let the link in.
      const node = doc.operations.find((op) => op.NodeAdd && op.NodeAdd.id === less).NodeAdd;
      for (const s of node.inputs) s.valueType = "vec3";
    }
    doc.operations.push(edge(r));
    out.cases.push({ page: r.page, links: r.links, marked: r.marked, agent: agentSays(doc, `forced-${i}.json`) });
  });
  return out;
});
