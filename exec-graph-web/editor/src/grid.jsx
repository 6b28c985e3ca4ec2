// The canvas's dot grid. The dots repeat every `gap` flow pixels, so a pan moves them by the pan
// modulo one gap: the grid is one picture a little larger than the pane, in a box of the pane's
// size that a pan only scrolls (the browser moves a scrolled layer without painting it again, or
// laying out the page's layers again as it does for a changed transform); its dots are drawn
// again only when the zoom changes. The scroll follows the view straight from the canvas
// library's store and the pan in progress (pan.js), without a React render.
import { useEffect, useRef } from "react";
import { useStoreApi } from "@xyflow/react";
import { followPanShift, panShift } from "./pan.js";

export function DotGrid({ gap, size, color, maxZoom }) {
  const store = useStoreApi();
  const layer = useRef(null);
  const pattern = useRef(null);
  const dot = useRef(null);
  // The picture reaches this far past each side of the pane: a whole gap at the largest zoom.
  const margin = Math.ceil(gap * maxZoom);

  useEffect(() => {
    // the elements of this mount: the store may call once more after they have left the page
    const [box, tile, circle] = [layer.current, pattern.current, dot.current];
    let zoom = 0;
    let shown = null;
    let shifted = null;
    const follow = (s) => {
      if (s.transform === shown && panShift() === shifted) return;
      shown = s.transform;
      shifted = panShift();
      const [tx, ty] = [shown[0] + shifted[0], shown[1] + shifted[1]];
      const z = shown[2];
      const step = gap * z;
      if (z !== zoom) {
        zoom = z;
        const r = (size * z) / 2;
        tile.setAttribute("width", step);
        tile.setAttribute("height", step);
        circle.setAttribute("cx", r);
        circle.setAttribute("cy", r);
        circle.setAttribute("r", r);
      }
      // a dot at every flow point (k gap, l gap), the picture's own origin scrolled to
      // (dx - margin, dy - margin) of the box's
      const dx = (((tx + margin) % step) + step) % step, dy = (((ty + margin) % step) + step) % step;
      box.scrollTo(margin - dx, margin - dy);
    };
    follow(store.getState());
    const stop = store.subscribe(follow);
    const stopShift = followPanShift(() => follow(store.getState()));
    return () => {
      stop();
      stopShift();
    };
  }, [store, gap, size, margin]);

  return (
    <div ref={layer} className="dot-grid" aria-hidden="true">
      <svg style={{ width: `calc(100% + ${2 * margin}px)`, height: `calc(100% + ${2 * margin}px)` }}>
        <pattern ref={pattern} id="dot-grid" patternUnits="userSpaceOnUse" x="0" y="0" width={gap} height={gap}>
          <circle ref={dot} fill={color} />
        </pattern>
        <rect x="0" y="0" width="100%" height="100%" fill="url(#dot-grid)" />
      </svg>
    </div>
  );
}
