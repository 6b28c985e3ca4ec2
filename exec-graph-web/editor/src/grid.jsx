// The canvas's dot grid. The dots repeat every `gap` flow pixels, so a pan moves them by the pan
// modulo one gap: the grid is one picture a little larger than the pane, on a layer of its own,
// that a pan only shifts (the browser moves the layer without painting it again); its dots are
// drawn again only when the zoom changes. The shift follows the view straight from the canvas
// library's store, without a React render.
import { useEffect, useRef } from "react";
import { useStoreApi } from "@xyflow/react";

export function DotGrid({ gap, size, color, maxZoom }) {
  const store = useStoreApi();
  const layer = useRef(null);
  const pattern = useRef(null);
  const dot = useRef(null);
  // The picture reaches this far past each side of the pane: a whole gap at the largest zoom.
  const margin = Math.ceil(gap * maxZoom);

  useEffect(() => {
    // the elements of this mount: the store may call once more after they have left the page
    const [picture, tile, circle] = [layer.current, pattern.current, dot.current];
    let zoom = 0;
    let shown = null;
    const follow = (s) => {
      if (s.transform === shown) return;
      shown = s.transform;
      const [tx, ty, z] = shown;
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
      // a dot at every flow point (k gap, l gap), the picture's own origin at (-margin, -margin)
      const dx = (((tx + margin) % step) + step) % step, dy = (((ty + margin) % step) + step) % step;
      picture.style.transform = `translate(${dx - margin}px, ${dy - margin}px)`;
    };
    follow(store.getState());
    return store.subscribe(follow);
  }, [store, gap, size, margin]);

  // The layer is a <div>: a transform on an <svg> itself paints it again.
  return (
    <div ref={layer} className="dot-grid" aria-hidden="true"
      style={{ width: `calc(100% + ${2 * margin}px)`, height: `calc(100% + ${2 * margin}px)` }}>
      <svg width="100%" height="100%">
        <pattern ref={pattern} id="dot-grid" patternUnits="userSpaceOnUse" x="0" y="0" width={gap} height={gap}>
          <circle ref={dot} fill={color} />
        </pattern>
        <rect x="0" y="0" width="100%" height="100%" fill="url(#dot-grid)" />
      </svg>
    </div>
  );
}
