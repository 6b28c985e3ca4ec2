// The palette's search: the nodes whose type, label, description or category hold every word
// typed, the best matches first. A match is better the more of the name it is: the label or a
// whole word of it (or the type's last part) before the start of a word, before a part of the
// name, before the description alone. Among equal matches the nodes a graph is built from come
// first: events, flow control, the log, variables, integer and float arithmetic, before the
// nodes for particular values (arrays, vectors, rotors...); deprecated nodes last.

// Categories in the order their nodes come among equal matches; the others after them.
const basics = [
  "Graph/Events", "Utilities/Flow Control", "Utilities/Development", "Graph/Variables", "Math/Integer", "Math/Float",
  "Math/Boolean", "Utilities/Operators", "Utilities/String", "Math/Conversions", "Utilities/Select", "Utilities/Option",
  "Utilities/Array", "Utilities/Struct",
];
const basic = (category) => {
  const i = basics.findIndex((b) => category === b || category.startsWith(b + "/"));
  return i < 0 ? basics.length : i;
};

const words = (text) => text.toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
// The type's last part that is a name ("debug/log/2": "log").
const typeName = (type) => type.toLowerCase().split("/").filter((p) => !/^[0-9]+$/.test(p)).pop() || "";

function quality(def, query) {
  const label = def.label.toLowerCase();
  const labelWords = words(def.label);
  if (label === query || labelWords.includes(query) || typeName(def.type) === query) return 0;
  if (labelWords.some((w) => w.startsWith(query)) || typeName(def.type).startsWith(query)) return 1;
  if (label.includes(query) || def.type.toLowerCase().includes(query)) return 2;
  return 3;
}

function matches(def, parts) {
  const text = `${def.type} ${def.label} ${def.helpText || ""} ${def.category}`.toLowerCase();
  return parts.every((w) => text.includes(w));
}

// At most `limit` nodes of `nodes` (catalogue definitions) for the typed `text`, best first.
export function searchNodes(nodes, text, limit = 200) {
  const query = text.trim().toLowerCase();
  if (!query) return [];
  const parts = query.split(/\s+/);
  const scored = nodes.filter((n) => matches(n, parts)).map((n) => {
    // each word's match counts, so that "for loop" ranks For Loop by both words
    const q = parts.reduce((sum, w) => sum + quality(n, w), quality(n, query) === 0 ? -1 : 0);
    return { n, q, basic: basic(n.category), deprecated: n.deprecated ? 1 : 0 };
  });
  scored.sort((a, b) => a.deprecated - b.deprecated || a.q - b.q || a.basic - b.basic || a.n.label.localeCompare(b.n.label));
  return scored.slice(0, limit).map((s) => s.n);
}
