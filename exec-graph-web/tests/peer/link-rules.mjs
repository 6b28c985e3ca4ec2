// The page's link rules against the agent's, on links drawn between the pins of two new nodes
// of the catalogue: the page's decision (editor/src/connect.js, imported as the page runs it)
// and the agent's verdict on the document the page writes (session.create loads and builds it).
//   - a link the page accepts: the agent raises no error about that link;
//   - a link the page refuses: the document with that link forced in (the open pins typed as the
//     page would have typed them) fails in the agent with the page's reason (two open wildcards:
//     the agent refuses the graph at whichever open pin it meets first).
// Prints one JSON object: counts per reason and every disagreement.
//   node link-rules.mjs WS_URL TOKEN DATA_DIR [PAIRS]
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";
import { Catalogue, pinAt, socketsForPins } from "../../editor/src/catalogue.js";
import { tryConnect } from "../../editor/src/connect.js";
import { toDocument } from "../../editor/src/model.js";

const [url, token, dataDir, pairsText] = process.argv.slice(2);
const client = new Centrifuge(url, { token, websocket: WebSocket, minReconnectDelay: 60000 });
client.connect();
await client.ready(5000);
const rpc = async (method, data) => (await client.rpc(method, data)).data;
const cat = new Catalogue(await rpc("nodes.list", null));
mkdirSync(dataDir, { recursive: true });

// A fixed sequence of draws, so that every run checks the same links.
let seed = 12345;
const draw = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

const node = (type, id) => {
  const def = cat.definition(type);
  return { id, type, position: [0, 0], inputs: socketsForPins(def.inputs, true), outputs: socketsForPins(def.outputs, false) };
};
// Pins a person can link: not fixed on the node (const), on types the catalogue can build.
const linkable = (type, input) =>
  node(type, "x")[input ? "inputs" : "outputs"]
    .map((s, i) => ({ s, i, pin: pinAt(cat.definition(type)[input ? "inputs" : "outputs"], i) }))
    .filter((p) => p.pin && !p.pin.isConst && p.pin.type !== "user_defined_or_flow");
const types = cat.nodeList.map((n) => n.type).filter((t) => !t.startsWith("robotics/network/") && !t.startsWith("flow/task"));
const withOutputs = types.filter((t) => linkable(t, false).length);
const withInputs = types.filter((t) => linkable(t, true).length);

// The agent's verdict on a document: null when it builds, else format_graph_errors' text.
let files = 0;
async function agentVerdict(document) {
  const name = `rules-${files++}`;
  writeFileSync(join(dataDir, `${name}.json`), JSON.stringify(document));
  try {
    const { id } = await rpc("session.create", { name, start_paused: true });
    await rpc("session.destroy", { id }).catch(() => {});
    return null;
  } catch (e) {
    return e.message;
  }
}

// A catalogue that grants every trait: what the page would have typed had it not checked them.
const lenient = Object.create(cat, { hasTrait: { value: () => true } });

const out = { checked: 0, accepted: 0, refused: {}, disagreements: [] };
const wanted = Number(pairsText || 240);
for (let k = 0; k < wanted; k++) {
  const a = node(withOutputs[draw(withOutputs.length)], "a");
  const b = node(withInputs[draw(withInputs.length)], "b");
  const outs = linkable(a.type, false);
  const ins = linkable(b.type, true);
  const o = outs[draw(outs.length)];
  const i = ins[draw(ins.length)];
  const edge = { source: "a", sourceHandle: o.s.id, target: "b", targetHandle: i.s.id };
  const graph = { nodes: [a, b], edges: [], comments: [], metadata: undefined, graphType: "generic" };
  const page = tryConnect(graph, cat, edge);
  const what = `${a.type} ${o.s.id} (${o.s.valueType}) -> ${b.type} ${i.s.id} (${i.s.valueType})`;
  out.checked++;
  if (!page.error) {
    out.accepted++;
    const agent = await agentVerdict(toDocument(page.graph));
    // Errors of other pins (an open wildcard elsewhere, an input without a value) are not the link's.
    const about = agent && (/cannot connect|does not implement|wrong type for/.test(agent) ||
      agent.includes(`a out@${o.s.id}`) || agent.includes(`b in@${i.s.id}`));
    if (about) out.disagreements.push({ link: what, page: "accepted", agent });
    continue;
  }
  const reason = page.error.replace(/: choose the type of one of the two pins first$/, "");
  const kind = reason.replace(/ \(.*\)$/, "").replace(/^invalid signature for .*: type .* does not implement .*$/, "trait");
  out.refused[kind] = (out.refused[kind] || 0) + 1;
  // The document with the link forced in: a trait refusal types the pins first, as the page would.
  const forced = kind === "trait" ? tryConnect(graph, lenient, edge).graph : { ...graph, edges: [edge] };
  const agent = await agentVerdict(toDocument(forced));
  // Two open wildcards: the agent refuses such a graph, naming the first open pin it meets.
  const agrees = kind === "unresolved wildcard output type" ? !!agent : !!agent && agent.includes(reason);
  if (!agrees) out.disagreements.push({ link: what, page: page.error, agent });
}
console.log(JSON.stringify(out));
client.disconnect();
process.exit(0);
