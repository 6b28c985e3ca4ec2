// Automatic layout (dagre): ranks from left to right along the links, flow and data alike.
import { Graph, layout } from "@dagrejs/dagre";

// Room kept free around a graph shown whole: the zoom buttons at the bottom left, the minimap
// (200 x 150 and its margin) at the bottom right.
export const viewPadding = { top: "24px", left: "64px", bottom: "40px", right: "232px" };

// Node sizes before the canvas has measured them: a header and one row per pin pair. The size of
// a node's pins is kept with its (unchanging) list of inputs: a big graph's framing, band and
// overview ask for every node's, several times as it opens.
const sizes = new WeakMap(); // inputs -> {outputs, size}
export function estimateSize(node) {
  const known = sizes.get(node.inputs);
  if (known && known.outputs === node.outputs) return known.size;
  // As the canvas draws a node: its header and id (47 px with the first section's padding), then
  // its flow pins in pairs, then its data pins in pairs (22 px a row, 5 px between the sections).
  const flow = (sockets) => sockets.filter((s) => s.valueType === "flow").length;
  const flowRows = Math.max(flow(node.inputs), flow(node.outputs));
  const dataRows = Math.max(node.inputs.length - flow(node.inputs), node.outputs.length - flow(node.outputs));
  const size = { width: 220, height: 47 + 22 * (flowRows + dataRows) + (flowRows && dataRows ? 5 : 0) };
  sizes.set(node.inputs, { outputs: node.outputs, size });
  return size;
}

// `sizes`: Map of node id to {width, height} where known. Returns a Map of node id to [x, y]
// (top-left corners, as the document keeps them).
export function layoutGraph(graph, sizes = new Map()) {
  const g = new Graph({ multigraph: true });
  g.setGraph({ rankdir: "LR", nodesep: 28, ranksep: 90, edgesep: 12, marginx: 0, marginy: 0 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const n of graph.nodes) g.setNode(n.id, { ...(sizes.get(n.id) || estimateSize(n)) });
  // Flow links weigh more: the order of execution reads from left to right.
  const flowOutputs = new Set();
  for (const n of graph.nodes) for (const o of n.outputs) if (o.valueType === "flow") flowOutputs.add(JSON.stringify([n.id, o.id]));
  graph.edges.forEach((e, i) => {
    const weight = flowOutputs.has(JSON.stringify([e.source, e.sourceHandle])) ? 4 : 1;
    if (e.source !== e.target) g.setEdge(e.source, e.target, { weight }, String(i));
  });
  layout(g);
  const out = new Map();
  for (const n of graph.nodes) {
    const p = g.node(n.id);
    out.set(n.id, [Math.round(p.x - p.width / 2), Math.round(p.y - p.height / 2)]);
  }
  return out;
}

// Whether the document carries no usable positions: every node (of two or more) on one spot.
export function needsLayout(graph) {
  if (graph.nodes.length < 2) return false;
  const [x, y] = graph.nodes[0].position;
  return graph.nodes.every((n) => n.position[0] === x && n.position[1] === y);
}
