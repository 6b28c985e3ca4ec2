// The canvas: the graph's nodes with their typed pins (flow pins apart from data pins, coloured
// by type), their constant inputs, and the flow and data links; pan, zoom, select, move,
// connect. While a session is followed, each flow link shows how often its pin fired and each
// node its average time, and the node being stepped is outlined.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  BaseEdge, ControlButton, Controls, EdgeLabelRenderer, Handle, MiniMap, Position, ReactFlow, applyNodeChanges,
  getBezierPath, getViewportForBounds, useReactFlow, useStore, useStoreApi,
} from "@xyflow/react";
import { pinAt } from "./catalogue.js";
import { ValueControl } from "./controls.jsx";
import { FarLayer, nodeAtPoint, nodesWithin, shapesOf } from "./far-layer.jsx";
import { DotGrid } from "./grid.jsx";
import { tryConnect } from "./connect.js";
import { selectOnly, setFrameView, takeWantedSelection } from "./editing.js";
import { Overview } from "./overview.jsx";
import { estimateSize, viewPadding } from "./layout.js";
import { edgeKey, moveNodes, setInput } from "./model.js";
import { setPanShift } from "./pan.js";
import { current, edit, notify, useApp, withdraw } from "./store.js";

const heatKey = (node, pin) => `${node}\u0000${pin}`;

function formatTime(us) {
  if (us >= 1e6) return `${(us / 1e6).toFixed(2)} s`;
  if (us >= 1e3) return `${(us / 1e3).toFixed(1)} ms`;
  return `${us} µs`;
}

// The node being executed when a debugged session stops at a step: the first part of its path
// (the macro instance for a node inside a macro).
function steppedNode(state) {
  return state && state.node && state.node.length ? { id: state.node[0], kind: state.state } : null;
}

// The node of a failed run's last error, marked as a step halted at an error is.
function failedNode(s) {
  const failed = s.session.failed || !!(s.sessions.get(s.session.id) || {}).failed;
  return failed && s.session.errorNode ? { id: s.session.errorNode, kind: "exec_error failed" } : null;
}

function Pin({ socket, input, color, flow, hidden }) {
  if (hidden) return null;
  const style = flow ? undefined : { background: color, borderColor: color };
  return (
    <Handle
      type={input ? "target" : "source"}
      position={input ? Position.Left : Position.Right}
      id={socket.id}
      className={flow ? "pin pin-flow" : "pin pin-data"}
      style={style}
      title={`${socket.label}: ${socket.valueType}`}
    />
  );
}

const NodeView = memo(function NodeView({ id, data, selected }) {
  const { node, linked, readOnly } = data;
  const cat = useApp.getState().catalogue; // loaded once, before the canvas
  // What a session and a refused link add to the node, as one text: one store listener a node.
  const overlay = useApp((s) => {
    const time = s.session ? s.session.times.get(id) : undefined;
    const st = s.session && (failedNode(s) || steppedNode(s.session.state));
    const refusedPin = s.notice && s.notice.node === id && s.notice.kind === "error" ? s.notice.pin : "";
    return `${time ?? ""}\u0000${st && st.id === id ? st.kind : ""}\u0000${refusedPin ?? ""}`;
  });
  const [timeText, stepped, refused] = overlay.split("\u0000");
  const time = timeText === "" ? undefined : Number(timeText);
  const def = cat.definition(node.type);
  const theme = cat.theme(def ? def.theme : "gray");
  const rows = (sockets, input) =>
    sockets.map((s, i) => ({ s, i, input, pin: def ? pinAt(input ? def.inputs : def.outputs, i) : null }));
  const ins = rows(node.inputs, true);
  const outs = rows(node.outputs, false);
  const flowIn = ins.filter((r) => r.s.valueType === "flow");
  const flowOut = outs.filter((r) => r.s.valueType === "flow");
  const dataIn = ins.filter((r) => r.s.valueType !== "flow");
  const dataOut = outs.filter((r) => r.s.valueType !== "flow");

  const head = (
    <div className="vnode-head" style={{ background: theme.background, color: theme.text }}
      title={def ? `${node.type}${def.helpText ? " — " + def.helpText : ""}${def.deprecated ? "\n" + def.deprecated : ""}` : `${node.type}: not in the node catalogue`}>
      <span className="vnode-title">{def ? def.label : node.type}</span>
      {time !== undefined && <span className="vnode-time" title="average time per execution">{formatTime(time)}</span>}
    </div>
  );
  const boxClass = `vnode ${selected ? "selected" : ""} ${stepped ? "stepped " + stepped : ""} ${def ? "" : "unknown"} ${def && def.deprecated ? "deprecated" : ""}`;
  const cell = (r) => {
    if (!r) return <div className="cell" />;
    const { s, input, pin } = r;
    const flow = s.valueType === "flow";
    const isConst = !!(pin && pin.isConst);
    const unbound = s.valueType.includes("wildcard");
    const open = input && !flow && !unbound && !linked.has(s.id);
    const help = unbound
      ? "no type yet: link it, or choose its type in the panel on the right"
      : [pin && pin.helpText, s.valueType].filter(Boolean).join(" · ");
    return (
      <div className={`cell ${input ? "in" : "out"} ${refused === s.id ? "refused" : ""}`} data-pin={s.id}>
        <Pin socket={s} input={input} flow={flow} color={cat.typeColor(s.valueType)} hidden={isConst} />
        <span className={`pin-label ${unbound ? "unbound" : ""}`} title={help}>{s.label}{unbound && <span className="any">?</span>}</span>
        {open && (
          <ValueControl cat={cat} valueType={s.valueType} value={s.value} label={s.label} disabled={readOnly}
            onChange={(v) => edit((g) => setInput(g, id, s.id, v))} />
        )}
        {/* an input of no type yet takes no value: the pin says what gives it one */}
        {input && unbound && !linked.has(s.id) && !readOnly && <span className="pin-note" title={help}>link or choose a type</span>}
      </div>
    );
  };
  const pairs = (left, right) =>
    Array.from({ length: Math.max(left.length, right.length) }, (_, i) => (
      <div className="row" key={i}>{cell(left[i])}{cell(right[i])}</div>
    ));

  return (
    <div className={boxClass} style={{ "--node-border": theme.border }} data-node={id}>
      {head}
      <div className="vnode-id" title={id}>{id}</div>
      {(flowIn.length > 0 || flowOut.length > 0) && <div className="flow-rows">{pairs(flowIn, flowOut)}</div>}
      {(dataIn.length > 0 || dataOut.length > 0) && <div className="data-rows">{pairs(dataIn, dataOut)}</div>}
    </div>
  );
});

// A link's rate, kept readable however far the view is zoomed out.
function HeatLabel({ count, x, y }) {
  const scale = useStore((s) => Math.min(4, Math.max(1, 1 / s.transform[2])));
  return (
    <EdgeLabelRenderer>
      <div className="heat-label" title="times this pin fired in the last second"
        style={{ transform: `translate(-50%, -50%) translate(${x}px, ${y}px) scale(${scale})` }}>{count}/s</div>
    </EdgeLabelRenderer>
  );
}

// Links: flow links thick and dark, data links in their type's colour. With a session, a flow
// link shows how often its pin fired in the agent's last statistics period (a second), coloured
// from blue (rarely) to red (the most of all links).
const LinkView = memo(function LinkView(props) {
  const { id, source, sourceHandleId, sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition, data, selected } = props;
  // One store listener a link: its count and the largest, as one text.
  const heatText = useApp((s) => {
    const c = data.flow && s.session ? s.session.counts.get(heatKey(source, sourceHandleId)) : undefined;
    return c === undefined ? "" : `${c} ${s.session.maxCount}`;
  });
  const [count, max] = heatText ? heatText.split(" ").map(Number) : [undefined, 0];
  const [path, labelX, labelY] = getBezierPath({ sourceX, sourceY, targetX, targetY, sourcePosition, targetPosition });
  let stroke = data.color;
  let width = data.flow ? 3 : 2;
  if (count !== undefined) {
    const heat = max > 0 ? Math.log1p(count) / Math.log1p(max) : 0;
    stroke = `hsl(${Math.round(220 - 220 * heat)}, 85%, 50%)`;
    width = 3 + 4 * heat;
  }
  return (
    <>
      <BaseEdge id={id} path={path} style={{ stroke, strokeWidth: selected ? width + 2 : width }} className={data.flow ? "link-flow" : "link-data"} />
      {count !== undefined && <HeatLabel count={count} x={labelX} y={labelY} />}
    </>
  );
});

// A graph of more than `bigGraph` nodes is drawn on the far layer (far-layer.jsx) while the zoom is
// below `farZoom`: there its nodes are too small to edit, and five hundred nodes of elements
// cost the browser more to move each frame than one picture costs to draw again.
const bigGraph = 150;
const farZoom = 0.5;

// The bounds of the graph's nodes: the sizes the canvas measured where it drew them (`shown`, its
// node objects), estimated sizes elsewhere (a big graph's nodes are not all drawn).
function graphBounds(graph, shown) {
  const measured = new Map();
  for (const n of shown) if (n.measured && n.measured.width) measured.set(n.id, n.measured);
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const n of graph.nodes) {
    const { width, height } = measured.get(n.id) || estimateSize(n);
    x0 = Math.min(x0, n.position[0]);
    y0 = Math.min(y0, n.position[1]);
    x1 = Math.max(x1, n.position[0] + width);
    y1 = Math.max(y1, n.position[1] + height);
  }
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

// The view that shows the whole graph in the free part of a pane of `width` x `height` (clear of
// the zoom buttons and the overview), never larger than life, however far out that is.
function framing(graph, shown, width, height) {
  if (!graph.nodes.length || !width || !height) return { x: 0, y: 0, zoom: 1 };
  return getViewportForBounds(graphBounds(graph, shown), width, height, 1e-4, 1, viewPadding);
}

const nodeTypes = { vnode: NodeView };
const edgeTypes = { link: LinkView };
const multiSelectionKeys = ["Meta", "Control"];
const noEdges = [];
const maxZoom = 2.5;
const proOptions = { hideAttribution: true };

// While a box is drawn with Shift, the page's text is not selected along with the nodes: Shift and
// a press would extend the page's text selection to the canvas, and dragging on would grow it.
// Where the last press with Shift was: where a box drawn with it starts.
const typedInto = (el) => el.closest("input, textarea, select, [contenteditable]");
let shiftPressedAt = null;
function shiftPress(e) {
  if (!e.shiftKey || typedInto(e.target)) return;
  shiftPressedAt = { x: e.clientX, y: e.clientY };
  e.preventDefault();
  const selection = window.getSelection();
  if (selection) selection.removeAllRanges();
}


// Keeps the canvas's node objects for model nodes that did not change, so that only changed
// nodes render again.
function useFlowNodes(graph, readOnly) {
  const cache = useRef(new Map());
  const [nodes, setNodes] = useState([]);
  useEffect(() => {
    const linked = new Map();
    for (const e of graph.edges) {
      if (!linked.has(e.target)) linked.set(e.target, []);
      linked.get(e.target).push(e.targetHandle);
    }
    const want = takeWantedSelection();
    setNodes((prev) => {
      const before = new Map(prev.map((n) => [n.id, n]));
      const next = new Map();
      const out = graph.nodes.map((node) => {
        const links = (linked.get(node.id) || []).sort().join("\u0000");
        const old = cache.current.get(node.id);
        const shown = before.get(node.id);
        const selected = want ? want.has(node.id) : !!(shown && shown.selected);
        if (old && shown && old.node === node && old.links === links && old.readOnly === readOnly) {
          next.set(node.id, old);
          return shown.selected === selected ? shown : { ...shown, selected };
        }
        const data = old && old.node === node && old.links === links && old.readOnly === readOnly
          ? old.data
          : { node, linked: new Set(linked.get(node.id) || []), readOnly };
        next.set(node.id, { node, links, readOnly, data });
        return {
          id: node.id, type: "vnode", data, selected,
          position: { x: node.position[0], y: node.position[1] },
          ...(shown && shown.measured ? { measured: shown.measured } : {}),
        };
      });
      cache.current = next;
      return out;
    });
  }, [graph.nodes, graph.edges, readOnly]);
  return [nodes, setNodes];
}

// What the canvas library gets. A small graph: every node and link. A big graph near: the nodes
// and links of the band round the view (`band`, flow coordinates), with the nodes at the far ends
// of the links that cross it, and the selected nodes and links wherever they are; the band is
// larger than the view, so that a pan within it changes nothing but the pane's scroll (no render,
// no node drawn or dropped, nothing measured: the browser moves one layer), and the library looks
// at a few hundred nodes at each change of its view, not at the whole graph. Far out: only the
// selected nodes, undrawn (it keeps their selection), and no links at all (the far layer draws
// them). The canvas keeps every node (`nodes`: selection, measured sizes) whatever it hands over.
const noNodes = [];
function useHanded(nodes, edges, far, big, band) {
  return useMemo(() => {
    if (far) {
      const selected = nodes.filter((n) => n.selected);
      return { nodes: selected.length ? selected.map((n) => (n.hidden ? n : { ...n, hidden: true })) : noNodes, edges: noEdges };
    }
    if (!big) return { nodes, edges };
    if (!band) return { nodes: noNodes, edges: noEdges }; // till the pane has its size
    const boxes = new Map();
    const taken = new Set();
    const x1 = band.x + band.width, y1 = band.y + band.height;
    for (const n of nodes) {
      const { width, height } = n.measured && n.measured.width ? n.measured : estimateSize(n.data.node);
      const b = [n.position.x, n.position.y, n.position.x + width, n.position.y + height];
      boxes.set(n.id, b);
      if (n.selected || (b[2] > band.x && b[0] < x1 && b[3] > band.y && b[1] < y1)) taken.add(n.id);
    }
    const shown = [];
    for (const e of edges) {
      const a = boxes.get(e.source), b = boxes.get(e.target);
      if (!a || !b) continue;
      // a link stays within the boxes of its two nodes, but for the bend at each end
      const crosses = Math.max(a[2], b[2]) + 60 > band.x && Math.min(a[0], b[0]) - 60 < x1 &&
        Math.max(a[3], b[3]) > band.y && Math.min(a[1], b[1]) < y1;
      if (!crosses && !e.selected) continue;
      shown.push(e);
      taken.add(e.source);
      taken.add(e.target);
    }
    return { nodes: nodes.filter((n) => taken.has(n.id)), edges: shown };
  }, [nodes, edges, far, big, band]);
}

// The band a big graph's canvas draws near (useHanded): the view with half its size again on each
// side, taken anew once the view leaves it or has become much smaller than it (a zoom in).
function bandFor(s, band) {
  const [tx, ty, zoom] = s.transform;
  if (!s.width || !s.height) return band;
  const view = { x: -tx / zoom, y: -ty / zoom, width: s.width / zoom, height: s.height / zoom };
  if (band && view.x >= band.x && view.y >= band.y && view.x + view.width <= band.x + band.width &&
    view.y + view.height <= band.y + band.height && band.width <= 2.5 * view.width) return band;
  return { x: view.x - view.width / 2, y: view.y - view.height / 2, width: 2 * view.width, height: 2 * view.height };
}
// `on`: a big graph near. The band is taken from the library's view as the canvas renders, and
// the canvas renders again when the view (or the pane's size) asks for a new one.
function useBand(on) {
  const store = useStoreApi();
  const band = useRef(null);
  const [, redraw] = useState(0);
  band.current = on ? bandFor(store.getState(), band.current) : null;
  useEffect(() => {
    if (!on) return undefined;
    let seen = null;
    return store.subscribe((s) => {
      if (s.transform === seen) return;
      seen = s.transform;
      if (bandFor(s, band.current) !== band.current) redraw((n) => n + 1);
    });
  }, [on, store]);
  return band.current;
}

// The canvas library's links (none on the far layer, which draws its own).
function useFlowEdges(graph, cat, far) {
  return useMemo(() => {
    if (far) return noEdges;
    const types = new Map();
    for (const n of graph.nodes) for (const o of n.outputs) types.set(heatKey(n.id, o.id), o.valueType);
    return graph.edges.map((e) => {
      const type = types.get(heatKey(e.source, e.sourceHandle)) || "";
      return { id: edgeKey(e), source: e.source, target: e.target, sourceHandle: e.sourceHandle, targetHandle: e.targetHandle,
        type: "link", data: { flow: type === "flow", color: type === "flow" ? "#4a5568" : cat.typeColor(type) } };
    });
  }, [graph.nodes, graph.edges, cat, far]);
}

export function Canvas({ onSelection, onReady }) {
  const doc = useApp((s) => s.doc);
  const cat = useApp((s) => s.catalogue);
  const graph = doc.h.present;
  const readOnly = doc.readOnly;
  const [nodes, setNodes] = useFlowNodes(graph, readOnly);
  const [selectedEdges, setSelectedEdges] = useState([]);
  const flow = useReactFlow();
  const big = graph.nodes.length > bigGraph;
  const [startView] = useState(() => {
    const pane = document.querySelector(".canvas");
    const r = pane ? pane.getBoundingClientRect() : { width: 800, height: 600 };
    return framing(graph, [], r.width, r.height);
  });
  // The canvas library's store keeps the last graph's view until it has taken this one's, after
  // the first render: till then the zoom is the opening view's.
  const [viewTaken, setViewTaken] = useState(false);
  useEffect(() => setViewTaken(true), []);
  const farNow = useStore((s) => big && s.transform[2] < farZoom);
  const far = viewTaken ? farNow : big && startView.zoom < farZoom;
  const edges = useFlowEdges(graph, cat, far);
  // Every node of the canvas, drawn or not (the framing, the edits: editing.js).
  const allNodes = useRef(nodes);
  allNodes.current = nodes;
  const paneWidth = useStore((s) => s.width);
  const paneHeight = useStore((s) => s.height);
  // However big the graph, the view can go far enough out to show it whole.
  const minZoom = useMemo(() => Math.min(0.05, framing(graph, [], paneWidth, paneHeight).zoom),
    [graph.nodes, paneWidth, paneHeight]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (onReady) onReady(flow, setNodes, () => allNodes.current);
  }, [flow, onReady, setNodes]);
  // The whole graph in the free part of the pane, from the sizes measured where there are some.
  // A small graph's nodes are all drawn and measured: the canvas library frames them itself.
  const frame = useCallback((duration) => {
    if (!graph.nodes.length) return;
    if (!big) flow.fitView({ padding: viewPadding, maxZoom: 1, minZoom, ...(duration ? { duration } : {}) });
    else flow.setViewport(framing(graph, allNodes.current, paneWidth, paneHeight), duration ? { duration } : undefined);
  }, [flow, graph, big, minZoom, paneWidth, paneHeight]);
  useEffect(() => {
    setFrameView(frame);
  }, [frame]);
  useEffect(() => () => setFrameView(null), []);
  // A newly opened document is shown whole (not larger than life), clear of the overview and the
  // zoom buttons, once the pane has its size (the canvas library holds a small graph's framing
  // until its nodes are measured), and again when the pane changes size (the session's panel
  // opens below it) until the person moves the view. Nodes added later leave the view as it is.
  const framedFor = useRef(null); // the pane size of the last framing; null: none yet
  const moved = useRef(false); // by the person, since the framing
  useEffect(() => {
    if (!paneWidth || !paneHeight || moved.current) return;
    const size = `${paneWidth}x${paneHeight}`;
    if (framedFor.current === size) return;
    framedFor.current = size;
    frame(0);
  }, [paneWidth, paneHeight, frame]);
  const viewMoved = useCallback(() => (moved.current = true), []);
  // While the view moves, the canvas's contents are a layer of their own that the browser shifts
  // without painting it again, and take no pointer (nothing under the pointer is looked for at
  // each move). A move the page makes without a transition starts and ends at once.
  const flowElement = useRef(null);
  // A pan by a press (pressPan): "link", through the library's view; "scroll", by scrolling the
  // pane under a shield (no layer of its own for the contents: the pane is one).
  const panning = useRef(null);
  const moving = useCallback((on) => {
    if (flowElement.current) flowElement.current.classList.toggle("moving", panning.current === "link" || (on && !panning.current));
  }, []);
  const onMoveStart = useCallback((e) => {
    moving(true);
    if (e) viewMoved(); // no event: the page moved it
  }, [moving, viewMoved]);
  const onMoveEnd = useCallback(() => moving(false), [moving]);

  const onNodesChange = useCallback((changes) => {
    const kept = readOnly ? changes.filter((c) => c.type !== "position" && c.type !== "remove") : changes.filter((c) => c.type !== "remove");
    setNodes((nds) => applyNodeChanges(kept, nds));
  }, [readOnly, setNodes]);

  const onNodeDragStop = useCallback((_, __, moved) => {
    edit((g) => moveNodes(g, new Map(moved.map((n) => [n.id, [Math.round(n.position.x), Math.round(n.position.y)]]))));
  }, []);

  const onConnect = useCallback((c) => {
    const g = current();
    const r = tryConnect(g, useApp.getState().catalogue, c);
    if (r.error) {
      notify(`Link refused: ${r.error}`, "error", "link");
      useApp.setState((s) => ({ notice: { ...s.notice, node: r.node, pin: r.pin } }));
      return;
    }
    withdraw("link");
    edit(() => r.graph);
    if (r.replaced) notify("The new link replaced the one that was there.");
  }, []);

  const onSelectionChange = useCallback(({ nodes: ns, edges: es }) => {
    setSelectedEdges(es.map((e) => e.id));
    onSelection(ns.map((n) => n.id), es.map((e) => e.id));
  }, [onSelection]);

  const onEdgesChange = useCallback((changes) => {
    const sel = changes.filter((c) => c.type === "select");
    if (sel.length) setSelectedEdges((prev) => {
      const s = new Set(prev);
      for (const c of sel) c.selected ? s.add(c.id) : s.delete(c.id);
      return [...s];
    });
  }, []);

  const shownEdges = useMemo(() => {
    if (!selectedEdges.length) return edges;
    const sel = new Set(selectedEdges);
    return edges.map((e) => (sel.has(e.id) ? { ...e, selected: true } : e));
  }, [edges, selectedEdges]);

  const band = useBand(big && !far);
  const handed = useHanded(nodes, shownEdges, far, big, band);
  const lastShapes = useRef(null);
  const farShapes = useMemo(() => (far ? (lastShapes.current = shapesOf(graph, cat, nodes, lastShapes.current)) : null), [far, graph, cat, nodes]);
  // On the far layer a click on a node selects it (the node panel shows it), and so does a box
  // drawn with Shift round nodes (the canvas library selects only the nodes it draws).
  const onPaneClick = useCallback((e) => {
    if (!farShapes) return;
    const p = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
    const id = nodeAtPoint(farShapes, p.x, p.y);
    if (id) selectOnly([id]);
  }, [farShapes, flow]);
  // A press that then moves pans the view: on a link (no node or pin under it) always, as one on
  // the empty canvas does (the canvas library keeps presses on links from panning, and at 100 % the
  // links in view may cover most of a big graph's canvas); and on a big graph near, on the empty
  // canvas too (the library's own pan is off there). A press that does not move still selects
  // the link, or is a click on the canvas.
  // A big graph near pans by scrolling the pane: the library's transform stays as it was until the
  // pan ends, or has gone as far as the band of drawn nodes reaches (useBand: half the pane each
  // way), so that a move changes one scroll offset, which the browser applies to the layer it has;
  // a new transform has it sort every element of the view into layers again, at each frame.
  const scrollPan = big && !far;
  const pressPan = useCallback((e) => {
    if (!e.isPrimary || e.shiftKey || !(e.button === 0 || (scrollPan && e.button === 1))) return;
    const onLink = !!e.target.closest(".react-flow__edge");
    const onPane = scrollPan && !!e.target.closest(".react-flow__pane") &&
      !e.target.closest(".react-flow__node, .react-flow__handle, .react-flow__edgeupdater, .react-flow__nodesselection, .nopan");
    if (!onLink && !onPane) return;
    // a node or a pin under the link keeps the press
    if (onLink && document.elementsFromPoint(e.clientX, e.clientY).some((el) => el.closest(".react-flow__node, .react-flow__handle, .react-flow__edgeupdater"))) return;
    const pane = flowElement.current && flowElement.current.querySelector(".react-flow__pane");
    const viewport = pane && pane.querySelector(".react-flow__viewport");
    if (!pane || !viewport) return;
    let start = { x: e.clientX, y: e.clientY, view: flow.getViewport() };
    let moved = false;
    let last = [0, 0]; // the pan's last move from `start`: where a cancel or a zoom leaves it
    let room = null; // what the pane can scroll over: its own size and the margins
    let shield = null;
    const [mx, my] = [pane.clientWidth / 2, pane.clientHeight / 2];
    let shift = [0, 0];
    let frame = 0;
    const scroll = () => {
      frame = 0;
      if (!room) return;
      pane.scrollTo(mx - shift[0], my - shift[1]);
      setPanShift(shift[0], shift[1]);
    };
    // The library's view where the pan has brought it, and the pane as it was.
    const settle = (dx, dy) => {
      cancelAnimationFrame(frame);
      frame = 0;
      flow.setViewport({ x: start.view.x + dx, y: start.view.y + dy, zoom: start.view.zoom });
      if (!room) return;
      room.remove();
      room = null;
      viewport.style.left = viewport.style.top = "";
      pane.scrollTo(0, 0);
      setPanShift(0, 0);
    };
    const move = (m) => {
      const dx = m.clientX - start.x, dy = m.clientY - start.y;
      if (!moved && Math.hypot(dx, dy) < 3) return;
      if (!moved) {
        panning.current = scrollPan ? "scroll" : "link";
        moving(true);
        if (scrollPan) {
          shield = document.createElement("div");
          shield.className = "pan-shield";
          document.body.appendChild(shield);
        }
      }
      moved = true;
      last = [dx, dy];
      viewMoved();
      if (!scrollPan) {
        flow.setViewport({ x: start.view.x + dx, y: start.view.y + dy, zoom: start.view.zoom });
        return;
      }
      if (room && (Math.abs(dx) > mx || Math.abs(dy) > my)) {
        // as far as the band reaches: the library takes the view, and the band follows it
        settle(dx, dy);
        start = { x: m.clientX, y: m.clientY, view: flow.getViewport() };
        last = [0, 0];
        return;
      }
      if (!room) {
        // the view's contents a margin from the pane's corner, scrolled back to where they were
        room = document.createElement("div");
        room.className = "pan-room";
        room.style.width = `${pane.clientWidth + 2 * mx}px`;
        room.style.height = `${pane.clientHeight + 2 * my}px`;
        pane.appendChild(room);
        viewport.style.left = `${mx}px`;
        viewport.style.top = `${my}px`;
      }
      // once a frame, however many moves it has: a scroll has the browser lay the page out first
      shift = [dx, dy];
      if (!frame) frame = requestAnimationFrame(scroll);
    };
    const up = (u) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
      window.removeEventListener("wheel", up, true);
      if (moved) {
        // a release where it happens; a cancel or a wheel (whose position is not the pan's) where the pan was
        const [dx, dy] = u.type === "pointerup" ? [u.clientX - start.x, u.clientY - start.y] : last;
        settle(dx, dy);
      }
      if (shield) shield.remove();
      panning.current = null;
      moving(false);
      if (!moved || u.type !== "pointerup") return;
      // the release after a pan is no click on the link or the canvas
      const swallow = (c) => c.stopPropagation();
      window.addEventListener("click", swallow, { capture: true, once: true });
      setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    window.addEventListener("wheel", up, true); // a zoom ends the pan where it is
  }, [flow, viewMoved, moving, scrollPan]);
  // Nothing else scrolls the pane (a focused input near its edge would): the library's view is
  // the whole of where the canvas is.
  useEffect(() => {
    const pane = scrollPan && flowElement.current && flowElement.current.querySelector(".react-flow__pane");
    if (!pane) return undefined;
    const back = () => {
      if (!panning.current && (pane.scrollLeft || pane.scrollTop)) pane.scrollTo(0, 0);
    };
    pane.addEventListener("scroll", back);
    return () => pane.removeEventListener("scroll", back);
  }, [scrollPan]);
  const onSelectionStart = useCallback(() => document.body.classList.add("no-text-selection"), []);
  const onSelectionEnd = useCallback((e) => {
    document.body.classList.remove("no-text-selection");
    const start = shiftPressedAt;
    shiftPressedAt = null;
    if (!farShapes || !start) return;
    const ids = nodesWithin(farShapes, flow.screenToFlowPosition(start), flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
    if (ids.length) selectOnly(ids);
  }, [farShapes, flow]);
  const minimapColor = useCallback((n) => cat.theme((cat.definition(n.data.node.type) || {}).theme || "gray").background, [cat]);
  const minimapStroke = useCallback((n) => cat.theme((cat.definition(n.data.node.type) || {}).theme || "gray").border, [cat]);

  return (
    <ReactFlow
      className={far ? "far" : scrollPan ? "scroll-pan" : ""}
      data-nodes={graph.nodes.length}
      data-links={graph.edges.length}
      ref={flowElement}
      nodes={handed.nodes}
      edges={handed.edges}
      nodeTypes={nodeTypes}
      edgeTypes={edgeTypes}
      onNodesChange={onNodesChange}
      onEdgesChange={onEdgesChange}
      onNodeDragStop={onNodeDragStop}
      onConnect={readOnly ? undefined : onConnect}
      onSelectionChange={onSelectionChange}
      onPaneClick={onPaneClick}
      onMouseDownCapture={shiftPress}
      onPointerDownCapture={pressPan}
      panOnDrag={!scrollPan}
      onMoveStart={onMoveStart}
      onMoveEnd={onMoveEnd}
      onSelectionStart={onSelectionStart}
      onSelectionEnd={onSelectionEnd}
      nodesDraggable={!readOnly}
      nodesConnectable={!readOnly}
      deleteKeyCode={null}
      selectionKeyCode="Shift"
      multiSelectionKeyCode={multiSelectionKeys}
      autoPanOnConnect={false}
      minZoom={minZoom}
      maxZoom={maxZoom}
      proOptions={proOptions}
      defaultViewport={startView}
    >
      {!far && <DotGrid gap={24} size={1.2} color="#cbd2dc" maxZoom={maxZoom} />}
      {farShapes && <FarLayer shapes={farShapes} />}
      <Controls showInteractive={false} showFitView={false}>
        <ControlButton className="react-flow__controls-fitview" onClick={() => frame(200)} title="show the whole graph" aria-label="show the whole graph">
          <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M1 5V1h4M11 1h4v4M15 11v4h-4M5 15H1v-4" fill="none" stroke="currentColor" strokeWidth="2" /></svg>
        </ControlButton>
      </Controls>
      {/* An overview at any size: the canvas library's minimap for a small graph, one picture for a big one. */}
      {big ? <Overview graph={graph} cat={cat} onMove={viewMoved} />
        : <MiniMap pannable zoomable nodeColor={minimapColor} nodeStrokeColor={minimapStroke} nodeStrokeWidth={3} />}
    </ReactFlow>
  );
}
