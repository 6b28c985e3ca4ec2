// Edits that the toolbar, the keyboard and the palette share: add a node, delete, copy and paste
// the selection, lay the graph out.
import { newNodeId, socketsForPins } from "./catalogue.js";
import { estimateSize, layoutGraph, viewPadding } from "./layout.js";
import { addNodes, edgeKey, moveNodes, removeEdges, removeNodes } from "./model.js";
import { current, edit, notify, useApp } from "./store.js";

let flow = null; // the canvas's view (pan, zoom, coordinates)
let setShownNodes = null; // the canvas's own node list (selection, positions while dragging)
export const setFlow = (f, setNodes) => {
  flow = f;
  setShownNodes = setNodes;
};
export const canvasView = () => flow;
// Shows the whole graph (the canvas's own framing, which counts the nodes it has not drawn).
let frameView = null;
export function setFrameView(f) {
  frameView = f;
}

let lastDrop = { at: null, count: 0 };

// Where a node added without a place goes: the middle of the visible canvas, a step further on
// for each node added there in a row.
function freePlace() {
  const pane = document.querySelector(".react-flow");
  if (!flow || !pane) return { x: 0, y: 0 };
  const r = pane.getBoundingClientRect();
  const centre = flow.screenToFlowPosition({ x: r.left + r.width / 2 - 110, y: r.top + r.height / 2 - 60 });
  const key = `${Math.round(centre.x)},${Math.round(centre.y)}`;
  lastDrop = lastDrop.at === key ? { at: key, count: lastDrop.count + 1 } : { at: key, count: 0 };
  return { x: centre.x + 36 * lastDrop.count, y: centre.y + 36 * lastDrop.count };
}

export function nodeOfType(cat, type, taken, position) {
  const def = cat.definition(type);
  return {
    id: newNodeId(type, taken),
    type,
    position: [Math.round(position.x), Math.round(position.y)],
    inputs: socketsForPins(def.inputs, true),
    outputs: socketsForPins(def.outputs, false),
  };
}

// The node drawn at `screen` (a point on the page), if any: {id, right, top} in flow coordinates.
function nodeAt(screen) {
  const el = document.elementFromPoint(screen.x, screen.y);
  const box = el && el.closest(".react-flow__node");
  if (!box || !flow) return null;
  const r = box.getBoundingClientRect();
  const corner = flow.screenToFlowPosition({ x: r.right, y: r.top });
  return { id: box.dataset.id, right: corner.x, top: corner.y };
}

// Adds a node of `type` at `screen` (a point on the page) or in a free place; selects it. Dropped
// onto a node, it goes beside that node rather than under it.
export function addNode(type, screen) {
  const { catalogue, doc } = useApp.getState();
  if (!doc || doc.readOnly || !catalogue.definition(type)) return null;
  const under = screen ? nodeAt(screen) : null;
  const position = under ? { x: under.right + 40, y: under.top } : screen && flow ? flow.screenToFlowPosition(screen) : freePlace();
  const g = current();
  const node = nodeOfType(catalogue, type, new Set(g.nodes.map((n) => n.id)), position);
  edit((graph) => addNodes(graph, [node]));
  selectOnly([node.id]);
  if (under) notify(`Added ${catalogue.definition(type).label} beside ${under.id}.`);
  return node.id;
}

let wanted = null; // the selection to show once the canvas has the nodes of the last edit

// Selects exactly these nodes, now or, for nodes just added, when the canvas shows them.
export function selectOnly(ids) {
  wanted = new Set(ids);
  if (!setShownNodes) return;
  const want = wanted;
  setShownNodes((nds) => {
    if (ids.every((id) => nds.some((n) => n.id === id)) && wanted === want) wanted = null;
    return nds.map((n) => (n.selected === want.has(n.id) ? n : { ...n, selected: want.has(n.id) }));
  });
}

export function takeWantedSelection() {
  const w = wanted;
  wanted = null;
  return w;
}

const selectedNodes = () => (flow ? flow.getNodes().filter((n) => n.selected).map((n) => n.id) : []);
const selectedEdges = () => (flow ? flow.getEdges().filter((e) => e.selected).map((e) => e.id) : []);

// Deletes the selected nodes with their links, and the selected links.
export function deleteSelection() {
  const nodes = selectedNodes();
  const edges = selectedEdges();
  if (!nodes.length && !edges.length) return;
  edit((g) => removeNodes(removeEdges(g, edges), nodes));
}

let clipboard = null; // {nodes, edges}: the copied part of a graph

export function copySelection() {
  const ids = new Set(selectedNodes());
  if (!ids.size) return false;
  const g = current();
  clipboard = {
    nodes: g.nodes.filter((n) => ids.has(n.id)),
    edges: g.edges.filter((e) => ids.has(e.source) && ids.has(e.target)),
  };
  notify(`Copied ${ids.size} node${ids.size > 1 ? "s" : ""}.`);
  return true;
}

// Pastes the copied nodes (new ids, a little below and to the right) with the links among them.
export function paste() {
  const doc = useApp.getState().doc;
  if (!clipboard || !doc || doc.readOnly) return;
  const g = current();
  const taken = new Set(g.nodes.map((n) => n.id));
  const ids = new Map();
  const nodes = clipboard.nodes.map((n) => {
    const id = newNodeId(n.id.replace(/_[0-9]+$/, ""), taken);
    taken.add(id);
    ids.set(n.id, id);
    return { ...n, id, position: [n.position[0] + 40, n.position[1] + 40] };
  });
  const edges = clipboard.edges.map((e) => ({ ...e, source: ids.get(e.source), target: ids.get(e.target) }));
  edit((graph) => addNodes(graph, nodes, edges));
  // The next paste lands further on.
  clipboard = { nodes: nodes, edges };
  selectOnly(nodes.map((n) => n.id));
}

// Lays the whole graph out with the sizes the canvas measured.
export function layoutAll() {
  const g = current();
  if (!g || !g.nodes.length) return;
  const sizes = new Map();
  for (const n of flow ? flow.getNodes() : [])
    sizes.set(n.id, n.measured && n.measured.width ? { width: n.measured.width, height: n.measured.height } : estimateSize(n.data.node));
  edit((graph) => moveNodes(graph, layoutGraph(graph, sizes)));
  // Clear of the overview; a big graph's nodes that are not drawn count too.
  setTimeout(() => frameView && frameView(200), 50);
}

export { edgeKey };
