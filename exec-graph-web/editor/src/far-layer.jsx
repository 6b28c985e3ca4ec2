// The far layer: a big graph seen from far away, drawn on one <canvas> over the pane instead of
// as hundreds of elements. Each node is its box with its header in its theme's colour (and its
// title when it is large enough to read), each link a curve from pin to pin in its colour (a
// followed session's flow links in their heat); selected nodes and the stepped one are outlined.
// The picture follows the view in the frame after it moves, straight from the canvas library's
// store, without a React render.
import { useEffect, useRef } from "react";
import { useStoreApi } from "@xyflow/react";
import { useApp } from "./store.js";

// Where the full node puts its parts (canvas.jsx, index.css): the header and id line, then one
// row a pin pair, flow rows first.
const headHeight = 24;
const rowsTop = 40;
const rowHeight = 22;
const defaultWidth = 200;
// The largest side of a picture of the whole graph, in canvas pixels.
const maxPicture = 8192;

// The shapes of the graph in flow coordinates: nodes as boxes, links as pairs of points grouped
// by how they are stroked (the type of their source pin). `measured`: id -> {width, height} the
// canvas measured.
export function farShapes(graph, cat, measured, selected) {
  const pins = new Map(); // `${node}\u0000${pin}\u0000${in|out}` -> [x, y, type]
  const boxes = [];
  for (const n of graph.nodes) {
    const def = cat.definition(n.type);
    const theme = cat.theme(def ? def.theme : "gray");
    const flowIn = n.inputs.filter((s) => s.valueType === "flow");
    const flowOut = n.outputs.filter((s) => s.valueType === "flow");
    const flowRows = Math.max(flowIn.length, flowOut.length);
    const dataRows = Math.max(n.inputs.length - flowIn.length, n.outputs.length - flowOut.length);
    const size = measured.get(n.id);
    const width = size && size.width ? size.width : defaultWidth;
    const height = size && size.height ? size.height : rowsTop + (flowRows + dataRows) * rowHeight + 8;
    const [x, y] = n.position;
    const place = (sockets, side, right) => {
      let flowRow = 0, dataRow = 0;
      for (const s of sockets) {
        const row = s.valueType === "flow" ? flowRow++ : flowRows + dataRow++;
        pins.set(`${n.id}\u0000${s.id}\u0000${side}`, [right ? x + width : x, y + rowsTop + row * rowHeight + rowHeight / 2, s.valueType]);
      }
    };
    place(n.inputs, "in", false);
    place(n.outputs, "out", true);
    boxes.push({ id: n.id, x, y, width, height, head: theme.background, border: theme.border, text: theme.text,
      title: def ? def.label : n.type, selected: selected.has(n.id) });
  }
  const groups = new Map(); // `${color}\u0000${width}` -> {color, width, links: [[x1, y1, x2, y2, source, pin]]}
  let links = 0;
  for (const e of graph.edges) {
    const a = pins.get(`${e.source}\u0000${e.sourceHandle}\u0000out`);
    const b = pins.get(`${e.target}\u0000${e.targetHandle}\u0000in`);
    if (!a || !b) continue;
    const type = a[2];
    const flow = type === "flow";
    const color = flow ? "#4a5568" : cat.typeColor(type || "");
    const width = flow ? 3 : 2;
    const key = `${color}\u0000${width}`;
    if (!groups.has(key)) groups.set(key, { color, width, flow, links: [] });
    groups.get(key).links.push([a[0], a[1], b[0], b[1], e.source, e.sourceHandle]);
    links++;
  }
  // What the picture must hold: every box, and each curve's control points (a curve stays
  // within them).
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  const take = (x, y) => {
    x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  };
  for (const b of boxes) {
    take(b.x - 4, b.y - 4);
    take(b.x + b.width + 4, b.y + b.height + 4);
  }
  for (const g of groups.values())
    for (const [ax, ay, bx, by] of g.links) {
      const d = bend(ax, bx);
      take(ax + d, ay);
      take(bx - d, by);
    }
  const bounds = boxes.length ? { x0: x0 - 8, y0: y0 - 8, x1: x1 + 8, y1: y1 + 8 } : { x0: 0, y0: 0, x1: 1, y1: 1 };
  return { boxes, groups: [...groups.values()], links, bounds };
}

// How far a link's curve leaves its pins sideways.
const bend = (x1, x2) => Math.max(Math.abs(x2 - x1) * 0.5, 25);

// A link's curve, as the canvas draws its links: out of the right side, into the left.
function curve(ctx, x1, y1, x2, y2) {
  const d = bend(x1, x2);
  ctx.moveTo(x1, y1);
  ctx.bezierCurveTo(x1 + d, y1, x2 - d, y2, x2, y2);
}

const heatColor = (count, max) => {
  const heat = max > 0 ? Math.log1p(count) / Math.log1p(max) : 0;
  return [`hsl(${Math.round(220 - 220 * heat)}, 85%, 50%)`, 3 + 4 * heat];
};

// Draws the shapes within `area` (flow coordinates: {x0, y0, x1, y1}) at `zoom` onto the whole
// of `canvas`, whose pixels are `ratio` to a screen pixel; returns how many nodes and links it drew.
export function drawFar(canvas, shapes, area, zoom, ratio, heat, stepped) {
  const ctx = canvas.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.setTransform(ratio * zoom, 0, 0, ratio * zoom, -ratio * zoom * area.x0, -ratio * zoom * area.y0);
  const { x0, y0, x1, y1 } = area;
  const px = 1 / zoom; // one screen pixel
  let links = 0;
  const hot = [];
  for (const g of shapes.groups) {
    ctx.beginPath();
    for (const l of g.links) {
      if (Math.max(l[0], l[2]) + 60 < x0 || Math.min(l[0], l[2]) - 60 > x1 || Math.max(l[1], l[3]) < y0 || Math.min(l[1], l[3]) > y1) continue;
      links++;
      if (g.flow && heat && heat.counts.has(`${l[4]}\u0000${l[5]}`)) {
        hot.push(l);
        continue;
      }
      curve(ctx, l[0], l[1], l[2], l[3]);
    }
    ctx.strokeStyle = g.color;
    ctx.lineWidth = Math.max(g.width, px);
    ctx.stroke();
  }
  for (const l of hot) {
    const [color, width] = heatColor(heat.counts.get(`${l[4]}\u0000${l[5]}`), heat.max);
    ctx.beginPath();
    curve(ctx, l[0], l[1], l[2], l[3]);
    ctx.strokeStyle = color;
    ctx.lineWidth = Math.max(width, px);
    ctx.stroke();
  }
  let nodes = 0;
  const titles = zoom >= 0.3;
  if (titles) {
    ctx.font = "600 12px system-ui, sans-serif";
    ctx.textBaseline = "middle";
  }
  ctx.lineWidth = px;
  for (const b of shapes.boxes) {
    if (b.x + b.width < x0 || b.x > x1 || b.y + b.height < y0 || b.y > y1) continue;
    nodes++;
    ctx.fillStyle = "#ffffff";
    ctx.fillRect(b.x, b.y, b.width, b.height);
    ctx.fillStyle = b.head;
    ctx.fillRect(b.x, b.y, b.width, headHeight);
    ctx.strokeStyle = b.border;
    ctx.strokeRect(b.x, b.y, b.width, b.height);
    if (titles) {
      ctx.fillStyle = b.text;
      ctx.fillText(b.title, b.x + 8, b.y + headHeight / 2, b.width - 16);
    }
    const ring = stepped === b.id ? "#ecc94b" : b.selected ? "#2f66d0" : null;
    if (ring) {
      ctx.strokeStyle = ring;
      ctx.lineWidth = 3 * px;
      ctx.strokeRect(b.x - 2 * px, b.y - 2 * px, b.width + 4 * px, b.height + 4 * px);
      ctx.lineWidth = px;
    }
  }
  return { nodes, links };
}

// The shapes of the canvas's graph: `nodes` are the canvas's node objects (their measured sizes
// and selection), `graph` the document's. `last`, the shapes this gave before, is given back
// when nothing they show changed (the canvas's node objects change more often than that: a
// graph opens with none, then gets them all), so that the layer draws them once.
export function shapesOf(graph, cat, nodes, last) {
  const measured = new Map();
  const selected = new Set();
  for (const n of nodes) {
    if (n.measured && n.measured.width) measured.set(n.id, n.measured);
    if (n.selected) selected.add(n.id);
  }
  if (last && last.graph === graph && last.cat === cat && sameSizes(last.measured, measured) && sameIds(last.selected, selected)) return last;
  return { ...farShapes(graph, cat, measured, selected), graph, cat, measured, selected };
}

const sameIds = (a, b) => a.size === b.size && [...a].every((id) => b.has(id));
function sameSizes(a, b) {
  if (a.size !== b.size) return false;
  for (const [id, s] of a) {
    const t = b.get(id);
    if (!t || t.width !== s.width || t.height !== s.height) return false;
  }
  return true;
}

// The node whose box holds the point (flow coordinates), the topmost (last drawn) first.
export function nodeAtPoint(shapes, x, y) {
  for (let i = shapes.boxes.length - 1; i >= 0; i--) {
    const b = shapes.boxes[i];
    if (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) return b.id;
  }
  return null;
}

// The nodes whose boxes lie wholly within the rectangle between two points (flow coordinates).
export function nodesWithin(shapes, a, b) {
  const x0 = Math.min(a.x, b.x), x1 = Math.max(a.x, b.x), y0 = Math.min(a.y, b.y), y1 = Math.max(a.y, b.y);
  return shapes.boxes.filter((n) => n.x >= x0 && n.x + n.width <= x1 && n.y >= y0 && n.y + n.height <= y1).map((n) => n.id);
}

// The layer, a child of <ReactFlow>, drawing `shapes`.
export function FarLayer({ shapes }) {
  const counts = useApp((s) => (s.session ? s.session.counts : null));
  const max = useApp((s) => (s.session ? s.session.maxCount : 0));
  const stepped = useApp((s) => {
    const st = s.session && s.session.state;
    return st && st.node && st.node.length ? st.node[0] : "";
  });
  const store = useStoreApi();
  const ref = useRef(null);

  useEffect(() => {
    const canvas = ref.current;
    const heat = counts ? { counts, max } : null;
    const ratio = window.devicePixelRatio || 1;
    const { bounds } = shapes;
    let frame = 0;
    let shown = null; // the viewport last drawn
    let pictureZoom = 0; // the zoom of the picture on the canvas, 0 when it shows the view alone
    const count = (drawn) => {
      canvas.dataset.drawnNodes = String(drawn.nodes);
      canvas.dataset.drawnLinks = String(drawn.links);
    };
    // The whole graph is drawn once for a zoom, and the view's moves then only move the canvas
    // (the browser shifts the picture without drawing it again). A picture too large for one
    // canvas gives way to drawing what is in view at each move.
    const draw = () => {
      frame = 0;
      shown = store.getState().transform;
      const [tx, ty, zoom] = shown;
      const w = Math.ceil((bounds.x1 - bounds.x0) * zoom), h = Math.ceil((bounds.y1 - bounds.y0) * zoom);
      if (Math.max(w, h) * ratio <= maxPicture) {
        if (zoom !== pictureZoom) {
          pictureZoom = zoom;
          canvas.width = Math.round(w * ratio);
          canvas.height = Math.round(h * ratio);
          canvas.style.width = `${w}px`;
          canvas.style.height = `${h}px`;
          count(drawFar(canvas, shapes, bounds, zoom, ratio, heat, stepped));
        }
        canvas.style.transform = `translate(${tx + bounds.x0 * zoom}px, ${ty + bounds.y0 * zoom}px)`;
        return;
      }
      pictureZoom = 0;
      const pane = canvas.parentElement.getBoundingClientRect();
      if (canvas.width !== Math.round(pane.width * ratio) || canvas.height !== Math.round(pane.height * ratio)) {
        canvas.width = Math.round(pane.width * ratio);
        canvas.height = Math.round(pane.height * ratio);
        canvas.style.width = `${pane.width}px`;
        canvas.style.height = `${pane.height}px`;
      }
      canvas.style.transform = "";
      const area = { x0: -tx / zoom, y0: -ty / zoom, x1: (pane.width - tx) / zoom, y1: (pane.height - ty) / zoom };
      count(drawFar(canvas, shapes, area, zoom, ratio, heat, stepped));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(draw);
    };
    draw();
    const stop = store.subscribe((s) => {
      if (s.transform !== shown) later();
    });
    const resized = new ResizeObserver(later);
    resized.observe(canvas.parentElement);
    return () => {
      stop();
      resized.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [shapes, store, counts, max, stepped]);

  return <canvas ref={ref} className="far-layer" aria-hidden="true" />;
}
