// The agent's other views: a macro opened from the Macros tab (read only, its nodes and links on
// the canvas), and the ROS 2 tab, which lists the topics, services and nodes of a program on
// DDS (the monitor tests' peer acting as a ROS 2 program) while it runs, and drops them when it
// ends.
//   node journey-views.mjs URL SCREENSHOT PEER
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as ed from "./editor.mjs";

const [url, screenshot, peerPath] = process.argv.slice(2);
const names = (page, title) =>
  page.$$eval(".panel h3", (hs, t) => {
    const h = hs.find((x) => x.textContent.startsWith(t));
    const table = h && h.nextElementSibling;
    return table && table.tagName === "TABLE" ? [...table.querySelectorAll("tr td:first-child")].map((td) => td.textContent) : [];
  }, title);

await ed.journey(url, screenshot, async (page) => {
  const out = {};
  await ed.tab(page, "macros");
  await page.waitForSelector('[data-list="macros"] li[data-macro="flow/for_loop"] button', { timeout: 10000 });
  out.macros = await page.$$eval('[data-list="macros"] li[data-macro]', (l) => l.map((e) => e.dataset.macro));
  await page.click('[data-list="macros"] li[data-macro="flow/for_loop"] button');
  await page.waitForSelector(".react-flow__node", { timeout: 10000 });
  out.macroTitle = await page.$eval(".toolbar .doc-name", (e) => e.textContent);
  out.macroNodes = await page.$$eval(".react-flow__node", (l) => l.length);
  out.macroLinks = await ed.linkCount(page);
  out.readOnly = await page.$eval(".readonly-badge", (e) => e.textContent);
  out.paletteLocked = await ed.tab(page, "nodes").then(() => page.$eval(".palette .hint", (e) => e.textContent).catch(() => ""));

  const peer = spawn(peerPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const answers = createInterface({ input: peer.stdout })[Symbol.asyncIterator]();
  const command = async (line) => {
    peer.stdin.write(line + "\n");
    const a = await answers.next();
    if (a.value !== "ok") throw new Error(`the DDS peer answered ${a.value} to ${line}`);
  };
  await ed.tab(page, "ros");
  // "waiting" until the agent's monitor first answers, which a busy machine can take seconds for
  await page.waitForSelector('.panel[data-ros="live"], [data-ros="unavailable"]', { timeout: 45000 });
  out.ros = await page.$eval("[data-ros]", (e) => e.dataset.ros);
  await command("node /demo talker");
  await command("pub 0 rt/chatter std_msgs::msg::dds_::String_");
  await command("sub 0 rq/add_two_intsRequest example_interfaces::srv::dds_::AddTwoInts_Request_");
  await command("pub 0 rr/add_two_intsReply example_interfaces::srv::dds_::AddTwoInts_Response_");
  await command("announce");
  await page.waitForFunction(() => document.body.textContent.includes("/chatter") && document.body.textContent.includes("/add_two_ints"), { timeout: 45000 });
  out.topics = await names(page, "Topics");
  out.services = await names(page, "Services");
  await page.waitForFunction(() => document.body.textContent.includes("/demo/talker"), { timeout: 45000 });
  out.nodes = await names(page, "Nodes");
  await ed.shot(page, screenshot);
  peer.stdin.end();
  await page.waitForFunction(() => !document.body.textContent.includes("/chatter"), { timeout: 45000 });
  out.topicsAfterEnd = await names(page, "Topics");
  return out;
});
