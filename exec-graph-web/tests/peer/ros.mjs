// The ROS 2 discovery channels through the published real-time client. One JSON object per line.
//
//   ros.mjs <url> <token> absent        subscribes to both channels of a service whose monitor
//                                       cannot run and tells how each subscription ends
//   ros.mjs <url> <token> <peer>        follows both channels while a DDS participant (the
//                                       monitor tests' peer program) acts as a ROS 2 program:
//                                       it appears, a late subscriber gets the snapshot, one
//                                       topic goes, then the program ends
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";

const [url, token, peerPath] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));

function connect() {
  const client = new Centrifuge(url, { token, websocket: WebSocket, minReconnectDelay: 60000 });
  client.connect();
  return client;
}

function follow(client, channel) {
  const s = { items: [], errors: [], unsubscribed: [] };
  s.sub = client.newSubscription(channel);
  s.sub.on("publication", (ctx) => s.items.push(ctx.data));
  s.sub.on("error", (ctx) => s.errors.push({ code: ctx.error.code, message: ctx.error.message }));
  s.sub.on("unsubscribed", (ctx) => s.unsubscribed.push({ code: ctx.code, reason: ctx.reason }));
  s.sub.subscribe();
  return s;
}

async function until(check, ms = 15000) {
  const end = performance.now() + ms;
  while (!check() && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
  return check();
}

const client = connect();
await client.ready(5000);

if (peerPath === "absent") {
  const subs = ["ros2_types", "ros2_discovery"].map((channel) => [channel, follow(client, channel)]);
  // A subscribe that comes before the monitor has stopped is answered, then closed; the client
  // subscribes again and is refused (an error it does not retry ends the subscription).
  await until(() => subs.every(([, s]) => s.unsubscribed.length > 0), 10000);
  for (const [channel, s] of subs) out({ channel, unsubscribed: s.unsubscribed, items: s.items.length });
  client.disconnect();
  process.exit(0);
}

const types = follow(client, "ros2_types");
const discovery = follow(client, "ros2_discovery");
await types.sub.ready(5000);
await discovery.sub.ready(5000);

const peer = spawn(peerPath, [], { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: peer.stdout })[Symbol.asyncIterator]();
async function command(line) {
  peer.stdin.write(line + "\n");
  const answer = await answers.next();
  if (answer.value !== "ok") out({ command: line, answer: answer.value ?? "peer ended" });
}
const string = "std_msgs::msg::dds_::String_";
await command("node /demo talker");
await command(`pub 0 rt/chatter ${string}`);
await command(`sub 0 rt/scan ${string}`);
await command("sub 0 rq/add_two_intsRequest example_interfaces::srv::dds_::AddTwoInts_Request_");
await command("pub 0 rr/add_two_intsReply example_interfaces::srv::dds_::AddTwoInts_Response_");
await command("announce");

const seen = (s, type, name) => s.items.some((i) => i.type === type && i.name === name);
const known = () =>
  seen(types, "topic", "/chatter") && seen(types, "topic", "/scan") && seen(types, "service", "/add_two_ints") &&
  seen(discovery, "node_added", "talker");
out({ appeared: await until(known) });

// A second client subscribing now gets the graph as its first items: the topics (in the
// monitor's order), then the service.
const late = connect();
await late.ready(5000);
const lateTypes = follow(late, "ros2_types");
await until(() => lateTypes.items.length >= 3, 5000);
const snapshot = lateTypes.items.slice(0, 3).map((i) => JSON.stringify(i));
out({ snapshot: [...snapshot.slice(0, 2).sort(), ...snapshot.slice(2)] });
late.disconnect();

// One topic goes: a change on ros2_discovery. ros2_types carries only additions (checked below:
// a node whose endpoints change may announce its topics again before the removal comes).
await command("drop 1");
await command("announce");
out({ scanRemoved: await until(() => seen(discovery, "topic_removed", "/scan")) });

// The program ends: its node, topic and service go.
peer.stdin.end();
out({
  ended: await until(
    () =>
      seen(discovery, "node_removed", "talker") && seen(discovery, "topic_removed", "/chatter") &&
      seen(discovery, "service_removed", "/add_two_ints"),
  ),
});
// ros2_types holds exactly the additions of ros2_discovery, in the same order, and nothing else.
const additions = () =>
  discovery.items
    .filter((i) => i.type === "topic_added" || i.type === "service_added")
    .map((i) => i.type.replace("_added", "") + ":" + i.name);
const typeItems = () => types.items.map((i) => i.type + ":" + i.name);
out({ typesAreTheAdditions: await until(() => JSON.stringify(typeItems()) === JSON.stringify(additions()), 3000) });
const chatter = discovery.items.find((i) => i.type === "topic_added" && i.name === "/chatter");
out({ topicAdded: Object.keys(chatter), properties: Object.keys(chatter.properties), types: chatter.properties.types });
out({ discovery: discovery.items.map((i) => i.type + ":" + i.name) });
out({ types: [...new Set(types.items.map((i) => JSON.stringify(i)))].sort() });
out({ errors: [...types.errors, ...discovery.errors], unsubscribed: [...types.unsubscribed, ...discovery.unsubscribed] });
client.disconnect();
process.exit(0);
