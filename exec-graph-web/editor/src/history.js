// Undo and redo over whole graphs (they share what an edit did not change, so a step costs the
// changed nodes only). `saved` is the graph last written to the store: the page shows the
// document as unsaved while the present graph is another one.

const limit = 300;

export function startHistory(graph) {
  return { past: [], present: graph, future: [], saved: graph };
}

export function record(h, graph) {
  if (graph === h.present) return h;
  const past = h.past.length >= limit ? h.past.slice(1) : h.past.slice();
  past.push(h.present);
  return { ...h, past, present: graph, future: [] };
}

export function undo(h) {
  if (!h.past.length) return h;
  return { ...h, past: h.past.slice(0, -1), present: h.past[h.past.length - 1], future: [h.present, ...h.future] };
}

export function redo(h) {
  if (!h.future.length) return h;
  return { ...h, past: [...h.past, h.present], present: h.future[0], future: h.future.slice(1) };
}

export const markSaved = (h, graph) => ({ ...h, saved: graph });
export const isDirty = (h) => h.present !== h.saved;
