// The node catalogue of "nodes.list": node and data type descriptions, the theme palette and
// the category tree, with what the editor derives from them: a new node's sockets, the pin
// behind each socket, colours.
import { parseType, withContainer } from "./types.js";

const flowColor = "#e2e8f0";
const unknownColor = "#a0aec0";

// The agent's "white" theme (flow control) is white on white: on the page's white nodes, in the
// minimap and as a palette swatch it would not show. The page draws it light grey with a dark
// edge instead.
const whiteTheme = { background: "#e2e8f0", border: "#4a5568", text: "#1a202c" };

// Integer and floating-point types share the agent's green themes (two greens hard to tell
// apart on a pin): the page gives the integers a colour of their own.
const integerTypes = new Set(["i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128"]);
const integerColor = "#dd6b20";

export class Catalogue {
  constructor(raw) {
    this.colors = raw.colors || {};
    this.categories = raw.categories || [];
    this.nodeList = raw.nodes || [];
    this.typeList = raw.types || [];
    this.nodes = new Map(this.nodeList.map((n) => [n.type, n]));
    this.types = new Map(this.typeList.map((t) => [t.type, t]));
  }

  definition(type) {
    return this.nodes.get(type);
  }

  theme(name) {
    if (name === "white") return whiteTheme;
    return this.colors[name] || this.colors.gray || { background: "#718096", border: "#a0aec0", text: "#ffffff" };
  }

  // The colour of a pin or link of the given type: its scalar type's theme (the integers' own),
  // grey for types the catalogue does not know, light for flow.
  typeColor(valueType) {
    const t = parseType(valueType);
    if (!t) return unknownColor;
    if (t.kind === "flow") return flowColor;
    if (t.kind === "wildcard") return unknownColor;
    if (integerTypes.has(t.name)) return integerColor;
    const def = this.types.get(t.name);
    return def ? this.theme(def.theme).background : unknownColor;
  }

  // Every data type name a pin can be set to.
  typeNames() {
    return this.typeList.filter((t) => !t.special).map((t) => t.type);
  }

  // Whether the scalar type has the trait (unknown types have none).
  hasTrait(scalar, trait) {
    const def = this.types.get(scalar);
    return !!def && (def.traits || []).includes(trait);
  }
}

// The socket type of a pin: flow, its data type, "wildcard/{i}", or "string" for the pins whose
// type each node chooses; wrapped in the pin's container ("any" leaves it bare).
export function pinSocketType(pin) {
  let base;
  if (pin.type === "flow") base = "flow";
  else if (pin.type === "user_defined" || pin.type === "user_defined_or_flow") base = "string";
  else if (pin.type && "data" in pin.type) base = pin.type.data;
  else if (pin.type && "wildcard" in pin.type) base = `wildcard/${pin.type.wildcard}`;
  else base = "string";
  if (base === "flow") return base;
  return pin.container === "option" || pin.container === "array" ? withContainer(base, pin.container) : base;
}

export function socketForPin(pin, index, input) {
  const socket = { id: `${input ? "in" : "out"}-${index}`, label: pin.label, valueType: pinSocketType(pin) };
  if (pin.default !== undefined && pin.default !== null) socket.value = structuredClone(pin.default);
  return socket;
}

// The sockets of a new node: one per pin, `defaultCount` (or none) per repeatable pin, numbered
// across the whole side.
export function socketsForPins(pins, input) {
  const out = [];
  for (const pin of pins || []) {
    const n = pin.count === "zero_or_more" ? pin.defaultCount || 0 : 1;
    for (let i = 0; i < n; i++) out.push(socketForPin(pin, out.length, input));
  }
  return out;
}

// The pin behind the socket at `index` of one side: pins of count one take one socket each in
// order; the repeatable pin (always last) takes the rest. Null past the pins.
export function pinAt(pins, index) {
  if (!pins) return null;
  const variadic = pins.findIndex((p) => p.count === "zero_or_more");
  if (variadic < 0 || index < variadic) return pins[index] || null;
  return pins[variadic];
}

export const variadicPin = (pins) => (pins || []).find((p) => p.count === "zero_or_more") || null;

// How a socket's type may change on this node: "wildcard" (bound with the other sockets of its
// index), "user" (chosen per socket), "user_or_flow" (the same, or flow), or null (fixed by the
// node type).
export function pinFreedom(pin) {
  if (!pin) return null;
  if (pin.type === "user_defined") return "user";
  if (pin.type === "user_defined_or_flow") return "user_or_flow";
  if (pin.type && typeof pin.type === "object" && "wildcard" in pin.type) return "wildcard";
  return null;
}

export const wildcardIndex = (pin) => (pin && pin.type && typeof pin.type === "object" ? pin.type.wildcard : undefined);

// A readable id for a new node of `type`, unique among `taken`: "for_loop", "for_loop_2", ...
export function newNodeId(type, taken) {
  const parts = type.split("/").filter((p) => !/^[0-9]+$/.test(p));
  const base = (parts[parts.length - 1] || "node").replace(/[^A-Za-z0-9_-]/g, "_");
  if (!taken.has(base)) return base;
  for (let i = 2; ; i++) if (!taken.has(`${base}_${i}`)) return `${base}_${i}`;
}
