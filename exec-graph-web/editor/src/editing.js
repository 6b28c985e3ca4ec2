// Edits that the toolbar, the keyboard and the palette share: add a node, delete, copy and paste
// the selection, lay the graph out.
import { newNodeId, socketsForPins } from "./catalogue.js";
import { estimateSize, layoutGraph, viewPadding } from "./layout.js";
import { addNodes, edgeKey, moveNodes, removeEdges, removeNodes } from "./model.js";
import { current, edit, notify, useApp } from "./store.js";

let flow = null; // the canvas's view (pan, zoom, coordinates)
let setShownNodes = null; // the canvas's own node list (selection, positions while dragging)
let shownNodes = () => []; // that list: every node, drawn or not (a big graph's are not all drawn)
export const setFlow = (f, setNodes, getNodes) => {
  flow = f;
  setShownNodes = setNodes;
  shownNodes = getNodes || (() => []);
};
export const canvasView = () => flow;
// The canvas's node object of `id` (its position, its size where it was drawn), drawn or not.
export const canvasNode = (id) => shownNodes().find((n) => n.id === id);
// Shows the whole graph (the canvas's own framing, which counts the nodes it has not drawn).
let frameView = null;
export function setFrameView(f) {
  frameView = f;
}

// Where a node of `size` added without a place goes: the free spot of the visible canvas nearest
// to `near` (flow coordinates of its top left corner; the middle of the view when not given),
// clear of the other nodes (measured where the canvas drew them, estimated elsewhere) and of the
// overview and the zoom buttons. A view with no free spot takes `near` as it is.
function freePlace(size, near) {
  const pane = document.querySelector(".react-flow");
  if (!flow || !pane) return near || { x: 0, y: 0 };
  const r = pane.getBoundingClientRect();
  const zoom = flow.getZoom();
  const toFlow = (x, y) => flow.screenToFlowPosition({ x, y });
  const gap = 24 / zoom; // kept free round each node, in flow units
  const view0 = toFlow(r.left, r.top), view1 = toFlow(r.right, r.bottom);
  const mid = toFlow(r.left + r.width / 2, r.top + r.height / 2);
  const start = near || { x: mid.x - size.width / 2, y: mid.y - size.height / 2 };
  // [x0, y0, x1, y1] in flow coordinates; only what is in view can be in the way of a spot in view
  const taken = [];
  for (const n of shownNodes()) {
    const s = n.measured && n.measured.width ? n.measured : estimateSize(n.data.node);
    const b = [n.position.x - gap, n.position.y - gap, n.position.x + s.width + gap, n.position.y + s.height + gap];
    if (b[2] > view0.x && b[0] < view1.x && b[3] > view0.y && b[1] < view1.y) taken.push(b);
  }
  for (const el of pane.querySelectorAll(".react-flow__minimap, .overview, .react-flow__controls")) {
    const e = el.getBoundingClientRect();
    const a = toFlow(e.left, e.top), b = toFlow(e.right, e.bottom);
    taken.push([a.x - gap, a.y - gap, b.x + gap, b.y + gap]);
  }
  const free = (x, y) => x >= view0.x + gap && y >= view0.y + gap && x + size.width <= view1.x - gap && y + size.height <= view1.y - gap &&
    taken.every((b) => x + size.width <= b[0] || x >= b[2] || y + size.height <= b[1] || y >= b[3]);
  // Square rings of spots round the start, a step apart; in each ring the nearest free spot wins.
  const step = 16 / zoom;
  const rings = Math.ceil(Math.max(view1.x - view0.x, view1.y - view0.y) / step);
  for (let k = 0; k <= rings; k++) {
    let best = null, bestDistance = Infinity;
    const consider = (i, j) => {
      const d = i * i + j * j;
      if (d < bestDistance && free(start.x + i * step, start.y + j * step)) [best, bestDistance] = [{ x: start.x + i * step, y: start.y + j * step }, d];
    };
    for (let i = -k; i <= k; i++) {
      consider(i, -k);
      if (k) consider(i, k);
    }
    for (let j = -k + 1; j < k; j++) {
      consider(-k, j);
      consider(k, j);
    }
    if (best) return best;
  }
  return start;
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
  const g = current();
  const node = nodeOfType(catalogue, type, new Set(g.nodes.map((n) => n.id)), { x: 0, y: 0 });
  const position = under ? freePlace(estimateSize(node), { x: under.right + 40, y: under.top })
    : screen && flow ? flow.screenToFlowPosition(screen) : freePlace(estimateSize(node));
  node.position = [Math.round(position.x), Math.round(position.y)];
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

const selectedNodes = () => shownNodes().filter((n) => n.selected).map((n) => n.id);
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
  for (const n of shownNodes())
    sizes.set(n.id, n.measured && n.measured.width ? { width: n.measured.width, height: n.measured.height } : estimateSize(n.data.node));
  edit((graph) => moveNodes(graph, layoutGraph(graph, sizes)));
  // Clear of the overview; a big graph's nodes that are not drawn count too.
  setTimeout(() => frameView && frameView(200), 50);
}

export { edgeKey };
