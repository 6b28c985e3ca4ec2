// The overview of a graph too big for the canvas library's minimap: every node as a small box in
// its theme's colour on one <canvas>, drawn again only when the graph changes, and the part in
// view as a frame, moved with the view straight from the canvas library's store and the pan in
// progress (pan.js). A press or a drag there brings that point to the middle of the view.
import { useEffect, useMemo, useRef } from "react";
import { Panel, useReactFlow, useStoreApi } from "@xyflow/react";
import { estimateSize } from "./layout.js";
import { followPanShift, panShift } from "./pan.js";

const width = 200;
const height = 150;

export function Overview({ graph, cat, onMove }) {
  const store = useStoreApi();
  const flow = useReactFlow();
  const ref = useRef(null);
  // The boxes and the scale that puts them all in the overview.
  const picture = useMemo(() => {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    const boxes = graph.nodes.map((n) => {
      const size = estimateSize(n);
      const def = cat.definition(n.type);
      x0 = Math.min(x0, n.position[0]); y0 = Math.min(y0, n.position[1]);
      x1 = Math.max(x1, n.position[0] + size.width); y1 = Math.max(y1, n.position[1] + size.height);
      return [n.position[0], n.position[1], size.width, size.height, cat.theme(def ? def.theme : "gray").background];
    });
    if (!boxes.length) return null;
    const scale = Math.min((width - 8) / (x1 - x0), (height - 8) / (y1 - y0));
    // centred in the overview
    const ox = (width - (x1 - x0) * scale) / 2 - x0 * scale, oy = (height - (y1 - y0) * scale) / 2 - y0 * scale;
    return { boxes, scale, ox, oy };
  }, [graph.nodes, cat]);

  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || !picture) return;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    const nodes = document.createElement("canvas");
    nodes.width = canvas.width;
    nodes.height = canvas.height;
    const n = nodes.getContext("2d");
    n.scale(ratio, ratio);
    const { boxes, scale, ox, oy } = picture;
    for (const [x, y, w, h, color] of boxes) {
      n.fillStyle = color;
      n.fillRect(ox + x * scale, oy + y * scale, Math.max(1, w * scale), Math.max(1, h * scale));
    }
    const ctx = canvas.getContext("2d");
    let frame = 0;
    let shown = null;
    let shifted = null;
    const draw = () => {
      frame = 0;
      const s = store.getState();
      shown = s.transform;
      shifted = panShift();
      const [tx, ty, zoom] = [shown[0] + shifted[0], shown[1] + shifted[1], shown[2]];
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.drawImage(nodes, 0, 0);
      ctx.scale(ratio, ratio);
      ctx.strokeStyle = "#2b6cb0";
      ctx.lineWidth = 1.5;
      ctx.strokeRect(ox + (-tx / zoom) * scale, oy + (-ty / zoom) * scale, (s.width / zoom) * scale, (s.height / zoom) * scale);
    };
    draw();
    const stop = store.subscribe((s) => {
      if (s.transform !== shown && !frame) frame = requestAnimationFrame(draw);
    });
    const stopShift = followPanShift(() => {
      if (panShift() !== shifted && !frame) frame = requestAnimationFrame(draw);
    });
    return () => {
      stop();
      stopShift();
      cancelAnimationFrame(frame);
    };
  }, [picture, store]);

  if (!picture) return null;
  const moveTo = (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    const { scale, ox, oy } = picture;
    flow.setCenter((e.clientX - r.left - ox) / scale, (e.clientY - r.top - oy) / scale, { zoom: flow.getZoom() });
    if (onMove) onMove();
  };
  return (
    <Panel position="bottom-right">
      <canvas ref={ref} className="overview nodrag nopan nowheel" data-role="overview" style={{ width, height }}
        title="the whole graph: press or drag to move the view there"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          moveTo(e);
        }}
        onPointerMove={(e) => e.buttons & 1 && moveTo(e)} />
    </Panel>
  );
}
