// The graph as the editor holds it, read from and written to format 0.6 documents.
//
// A graph is an immutable value: {nodes, edges, comments, metadata, graphType}. Every edit
// returns a new graph and shares what it did not change, so that undo keeps whole graphs and a
// canvas redraws only the nodes whose objects changed.
//   node:   {id, type, position: [x, y], inputs: [socket], outputs: [socket]}
//   socket: {id, label, description?, valueType, value?}
//   edge:   {source, sourceHandle, target, targetHandle}
// Node order is the agent's: replay puts a node added after a removal into the removed node's
// place, and saving writes the nodes in this order.

export const emptyGraph = Object.freeze({ nodes: [], edges: [], comments: [], metadata: undefined, graphType: "generic" });

export const edgeKey = (e) => JSON.stringify([e.source, e.sourceHandle, e.target, e.targetHandle]);

export const nodeById = (graph, id) => graph.nodes.find((n) => n.id === id);

function fail(message, node, pin) {
  const e = new Error(message);
  e.node = node;
  e.pin = pin;
  throw e;
}

function readPosition(p, id) {
  if (!Array.isArray(p) || p.length !== 2 || !p.every((v) => typeof v === "number")) fail("invalid position", id);
  return [p[0], p[1]];
}

function readSocket(s) {
  const out = { id: String(s.id), label: String(s.label), valueType: String(s.valueType) };
  if (s.description != null) out.description = s.description;
  if (s.value !== undefined && s.value !== null) out.value = s.value;
  return out;
}

// Replays a 0.6 document's operations. Throws an Error with the agent's message (and the node)
// for an operation that the agent would refuse; documents from the store never hold one.
export function fromDocument(doc) {
  if (!doc || typeof doc !== "object" || !Array.isArray(doc.operations)) fail("not a graph document: no operations");
  const slots = [];
  const vacated = [];
  const index = new Map(); // id -> slot
  let edges = [];
  const comments = new Map();
  let graphType = "generic";
  const get = (id) => (index.has(id) ? slots[index.get(id)] : fail("node not found", id));
  const linked = (id) => edges.some((e) => e.source === id || e.target === id);
  for (const op of doc.operations) {
    const [kind] = Object.keys(op || {});
    const p = op[kind];
    switch (kind) {
      case "SetGraphType":
        graphType = typeof p === "string" ? p : Object.keys(p)[0];
        break;
      case "NodeAdd": {
        if (index.has(p.id)) fail(`node with id \`${p.id}\` already exists`, p.id);
        const node = { id: p.id, type: p.type, position: readPosition(p.position, p.id),
          inputs: (p.inputs || []).map(readSocket), outputs: (p.outputs || []).map(readSocket) };
        const slot = vacated.length ? vacated.pop() : slots.length;
        slots[slot] = node;
        index.set(p.id, slot);
        break;
      }
      case "NodeMove": {
        const n = get(p.id);
        slots[index.get(p.id)] = { ...n, position: readPosition(p.position, p.id) };
        break;
      }
      case "NodeSetInput": {
        const n = get(p.id);
        const i = n.inputs.findIndex((s) => s.id === p.socket);
        if (i < 0) fail("input not found", p.id, p.socket);
        slots[index.get(p.id)] = setSocketValue(n, i, p.value);
        break;
      }
      case "NodeReplace": {
        const n = get(p.id);
        const node = { ...n, type: p.type, inputs: p.inputs.map(readSocket), outputs: p.outputs.map(readSocket) };
        slots[index.get(p.id)] = node;
        // Links whose sockets are gone go with them.
        edges = edges.filter((e) => (e.source !== p.id || node.outputs.some((s) => s.id === e.sourceHandle)) &&
          (e.target !== p.id || node.inputs.some((s) => s.id === e.targetHandle)));
        break;
      }
      case "NodeRemove": {
        get(p);
        if (linked(p)) fail("cannot remove node with connections", p);
        const slot = index.get(p);
        slots[slot] = null;
        vacated.push(slot);
        index.delete(p);
        break;
      }
      case "ConnectionAdd":
        edges.push({ source: p.source, sourceHandle: p.sourceHandle, target: p.target, targetHandle: p.targetHandle });
        break;
      case "ConnectionRemove": {
        const key = edgeKey(p);
        const at = edges.findIndex((e) => edgeKey(e) === key);
        if (at < 0) fail("connection not found", p.source, p.sourceHandle);
        edges = edges.filter((_, i) => i !== at);
        break;
      }
      case "CommentAdd":
        comments.set(p.id, { id: p.id, text: p.text, nodes: [...p.nodes], color: p.color });
        break;
      case "CommentEdit": {
        const c = comments.get(p.id);
        if (c) comments.set(p.id, { ...c, ...(p.text != null ? { text: p.text } : {}), ...(p.color != null ? { color: p.color } : {}) });
        break;
      }
      case "CommentRemove":
        comments.delete(p);
        break;
      default:
        break; // type and node definitions change nothing in the graph
    }
  }
  return { nodes: slots.filter(Boolean), edges, comments: [...comments.values()], metadata: doc.metadata, graphType };
}

function writeSocket(s) {
  const out = { id: s.id, label: s.label };
  if (s.description != null) out.description = s.description;
  out.valueType = s.valueType;
  if (s.value !== undefined) out.value = s.value;
  return out;
}

// The document that replays into this graph: the nodes in order, then their links and comments.
export function toDocument(graph) {
  const operations = [];
  if (graph.graphType && graph.graphType !== "generic") operations.push({ SetGraphType: graph.graphType });
  for (const n of graph.nodes)
    operations.push({ NodeAdd: { id: n.id, type: n.type, position: [n.position[0], n.position[1]],
      inputs: n.inputs.map(writeSocket), outputs: n.outputs.map(writeSocket) } });
  for (const e of graph.edges)
    operations.push({ ConnectionAdd: { source: e.source, sourceHandle: e.sourceHandle, target: e.target, targetHandle: e.targetHandle } });
  for (const c of graph.comments) operations.push({ CommentAdd: { id: c.id, text: c.text, nodes: c.nodes, color: c.color } });
  const doc = { vantorelVersion: "0.6.0" };
  if (graph.metadata && Object.keys(graph.metadata).length) doc.metadata = graph.metadata;
  doc.operations = operations;
  return doc;
}

// ---- edits: each returns a new graph ----

function setSocketValue(node, i, value) {
  const inputs = node.inputs.slice();
  const s = { ...inputs[i] };
  if (value === undefined || value === null) delete s.value;
  else s.value = value;
  inputs[i] = s;
  return { ...node, inputs };
}

function mapNode(graph, id, f) {
  return { ...graph, nodes: graph.nodes.map((n) => (n.id === id ? f(n) : n)) };
}

export function addNodes(graph, nodes, edges = []) {
  return { ...graph, nodes: [...graph.nodes, ...nodes], edges: [...graph.edges, ...edges] };
}

// `moves`: Map of node id to [x, y]; nodes that do not move keep their objects.
export function moveNodes(graph, moves) {
  return {
    ...graph,
    nodes: graph.nodes.map((n) => {
      const p = moves.get(n.id);
      return p && (p[0] !== n.position[0] || p[1] !== n.position[1]) ? { ...n, position: [p[0], p[1]] } : n;
    }),
  };
}

export function setInput(graph, id, socketId, value) {
  return mapNode(graph, id, (n) => {
    const i = n.inputs.findIndex((s) => s.id === socketId);
    return i < 0 ? n : setSocketValue(n, i, value);
  });
}

export function replaceNode(graph, node) {
  return mapNode(graph, node.id, () => node);
}

// Removes the nodes and every link that touches them.
export function removeNodes(graph, ids) {
  const gone = new Set(ids);
  return {
    ...graph,
    nodes: graph.nodes.filter((n) => !gone.has(n.id)),
    edges: graph.edges.filter((e) => !gone.has(e.source) && !gone.has(e.target)),
  };
}

export function removeEdges(graph, keys) {
  const gone = new Set(keys);
  return { ...graph, edges: graph.edges.filter((e) => !gone.has(edgeKey(e))) };
}

export function edgesAt(graph, nodeId, socketId, input) {
  return graph.edges.filter((e) => (input ? e.target === nodeId && e.targetHandle === socketId : e.source === nodeId && e.sourceHandle === socketId));
}
