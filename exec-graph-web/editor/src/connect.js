// Links and pin types: the agent's rules, applied before the page changes the graph, so that the
// page never writes a graph that the agent would refuse and shows the agent's reason instead.
//
// The agent joins two sockets when both are flow, or both are data of the same type name
// ("float" and "f64" are one). A node type leaves some pin types to each node: a wildcard pin
// takes the type of its first concrete socket (all sockets of the same wildcard index share
// that scalar type; a trait the node asks of it must hold), a user-defined pin any type. The
// page picks those types from the link being drawn, or from the type the user chooses.
import { pinAt, pinFreedom, socketForPin, variadicPin, wildcardIndex } from "./catalogue.js";
import { edgeKey, edgesAt, nodeById, removeEdges, replaceNode } from "./model.js";
import { normaliseType, parseType, withContainer } from "./types.js";

const sideOf = (node, input) => (input ? node.inputs : node.outputs);
const pinsOf = (def, input) => (def ? (input ? def.inputs : def.outputs) : null);
// The container a pin insists on; a pin of container "any" takes the other end's.
const fixedContainer = (pin) => (pin.container === "any" ? null : pin.container);

export function socketPin(cat, node, input, index) {
  return pinAt(pinsOf(cat.definition(node.type), input), index);
}

// The sockets of the node that stand for wildcard `w`.
function wildcardSockets(cat, node, w) {
  const out = [];
  for (const input of [true, false])
    sideOf(node, input).forEach((_, index) => {
      const pin = socketPin(cat, node, input, index);
      if (pinFreedom(pin) === "wildcard" && wildcardIndex(pin) === w) out.push({ input, index, pin });
    });
  return out;
}

// Whether the socket may take a new type: its pin leaves the type to the node and no link holds
// it (for a wildcard, no link on any socket of its index). Links in `ignore` do not count.
export function freeSocket(graph, cat, node, input, index, ignore = new Set()) {
  const pin = socketPin(cat, node, input, index);
  const kind = pinFreedom(pin);
  if (!kind) return null;
  const linked = (inp, i) => edgesAt(graph, node.id, sideOf(node, inp)[i].id, inp).some((e) => !ignore.has(edgeKey(e)));
  if (kind === "wildcard" ? wildcardSockets(cat, node, wildcardIndex(pin)).some((s) => linked(s.input, s.index)) : linked(input, index))
    return null;
  return { kind, pin };
}

function setType(node, input, index, valueType) {
  const sockets = sideOf(node, input);
  if (sockets[index].valueType === valueType) return node;
  const copy = sockets.slice();
  const { value: _dropped, ...rest } = copy[index]; // a constant of the old type no longer fits
  copy[index] = { ...rest, valueType };
  return input ? { ...node, inputs: copy } : { ...node, outputs: copy };
}

// The node with the socket set to type `text`, within what its pin allows; {node} or {error}.
export function retype(cat, node, input, index, text) {
  const pin = socketPin(cat, node, input, index);
  const kind = pinFreedom(pin);
  const t = parseType(text);
  if (!kind) return { error: "the node type fixes this pin's type" };
  if (!t) return { error: `invalid data type: ${text}` };
  if (t.kind === "flow") {
    if (kind !== "user_or_flow") return { error: "cannot connect flow pin to data pin" };
    return { node: setType(node, input, index, "flow") };
  }
  if (t.kind === "wildcard") return { node };
  if (kind !== "wildcard") return { node: setType(node, input, index, withContainer(t.name, fixedContainer(pin) || t.container)) };
  const w = wildcardIndex(pin);
  for (const [i, trait] of cat.definition(node.type).traits || [])
    if (i === w && !cat.hasTrait(t.name, trait))
      return { error: `invalid signature for ${node.type}: type \`${t.name}\` does not implement \`${trait}\`` };
  let out = node;
  for (const s of wildcardSockets(cat, node, w)) {
    const mine = s.input === input && s.index === index;
    const current = parseType(sideOf(node, s.input)[s.index].valueType);
    const container = fixedContainer(s.pin) || (mine ? t.container : current && current.container) || "single";
    out = setType(out, s.input, s.index, withContainer(t.name, container));
  }
  return { node: out };
}

const refuse = (error, node, pin) => ({ error, node, pin });

// Whether the free socket, given the other end's type, would become exactly that type.
function fits(cat, node, input, index, text) {
  const t = parseType(text);
  if (!t || t.kind !== "concrete") return !!t;
  const pin = socketPin(cat, node, input, index);
  return normaliseType(withContainer(t.name, fixedContainer(pin) || t.container)) === normaliseType(text);
}

// Joins the output `edge.sourceHandle` of `edge.source` to the input `edge.targetHandle` of
// `edge.target`. A new link into a data input, or out of a flow output, replaces the link there.
// Returns {graph, replaced} or {error, node, pin}: the agent's words and where they apply.
export function tryConnect(graph, cat, edge) {
  const src = nodeById(graph, edge.source);
  if (!src) return refuse("source node not found", edge.source);
  const si = src.outputs.findIndex((s) => s.id === edge.sourceHandle);
  if (si < 0) return refuse("source pin not found", edge.source, edge.sourceHandle);
  const dst = nodeById(graph, edge.target);
  if (!dst) return refuse("target node not found", edge.target);
  const ti = dst.inputs.findIndex((s) => s.id === edge.targetHandle);
  if (ti < 0) return refuse("target pin not found", edge.target, edge.targetHandle);

  let S = src.outputs[si].valueType;
  let T = dst.inputs[ti].valueType;
  const replaced = new Set([
    ...(T === "flow" ? [] : edgesAt(graph, dst.id, edge.targetHandle, true)),
    ...(S === "flow" ? edgesAt(graph, src.id, edge.sourceHandle, false) : []),
  ].map(edgeKey));

  // Let a free end follow the other, the target first.
  const given = [S, T];
  let g = graph;
  if (normaliseType(S) !== normaliseType(T)) {
    const takes = (free, other) => {
      const t = parseType(other);
      return free && t && (t.kind === "concrete" || (t.kind === "flow" && free.kind === "user_or_flow"));
    };
    // A free user-defined input's type is only a placeholder: it does not decide a free output's.
    const fT = freeSocket(graph, cat, dst, true, ti, replaced);
    let adapt = null;
    if (takes(fT, S)) adapt = [dst.id, true, ti, S];
    else if ((!fT || fT.kind === "wildcard") && takes(freeSocket(graph, cat, src, false, si, replaced), T)) adapt = [src.id, false, si, T];
    // Only where the pin's container lets the types meet: the agent checks the types of a link
    // before the traits of a node.
    if (adapt && fits(cat, nodeById(g, adapt[0]), adapt[1], adapt[2], adapt[3])) {
      const r = retype(cat, nodeById(g, adapt[0]), adapt[1], adapt[2], adapt[3]);
      if (r.error) return refuse(r.error, adapt[0], sideOf(nodeById(g, adapt[0]), adapt[1])[adapt[2]].id);
      g = replaceNode(g, r.node);
      S = nodeById(g, src.id).outputs[si].valueType;
      T = nodeById(g, dst.id).inputs[ti].valueType;
    }
  }
  if ((S === "flow") !== (T === "flow")) return refuse("cannot connect flow pin to data pin", src.id, edge.sourceHandle);
  // Two wildcards that nothing binds: the agent cannot tell the output's type.
  const ps = parseType(S);
  if (ps && ps.kind === "wildcard" && normaliseType(S) === normaliseType(T))
    return refuse("unresolved wildcard output type: choose the type of one of the two pins first", src.id, edge.sourceHandle);
  if (normaliseType(S) !== normaliseType(T)) {
    // Named as the pins stand: the page writes no type that does not make the link fit.
    const reason = `cannot connect pins with different data types (${normaliseType(given[0])} != ${normaliseType(given[1])})`;
    const open = freeSocket(graph, cat, src, false, si, replaced) && freeSocket(graph, cat, dst, true, ti, replaced);
    return refuse(open ? `${reason}: choose the type of one of the two pins first` : reason, dst.id, edge.targetHandle);
  }
  g = removeEdges(g, replaced);
  const link = { source: edge.source, sourceHandle: edge.sourceHandle, target: edge.target, targetHandle: edge.targetHandle };
  return { graph: { ...g, edges: [...g.edges, link] }, replaced: replaced.size };
}

// Sets a free socket's type (the user's choice); {graph} or {error}.
export function setSocketType(graph, cat, nodeId, input, index, text) {
  const node = nodeById(graph, nodeId);
  if (!node) return { error: "node not found" };
  if (!freeSocket(graph, cat, node, input, index)) return { error: "the links of this pin fix its type" };
  const r = retype(cat, node, input, index, text);
  return r.error ? r : { graph: replaceNode(graph, r.node) };
}

// Whether the node's side ends in sockets of a repeatable pin that one more (or one less) fits.
export function variadicInfo(graph, cat, node, input) {
  const pins = pinsOf(cat.definition(node.type), input);
  const pin = variadicPin(pins);
  if (!pin) return null;
  const first = pins.indexOf(pin);
  const sockets = sideOf(node, input);
  const last = sockets.length - 1;
  const removable = last >= first && edgesAt(graph, node.id, sockets[last].id, input).length === 0;
  return { pin, count: Math.max(0, sockets.length - first), removable };
}

// One more socket of the node's repeatable pin, of the type its wildcard is bound to.
export function addSocket(graph, cat, nodeId, input) {
  const node = nodeById(graph, nodeId);
  const info = node && variadicInfo(graph, cat, node, input);
  if (!info) return graph;
  const sockets = sideOf(node, input);
  const socket = socketForPin(info.pin, sockets.length, input);
  const prefix = input ? "in-" : "out-";
  for (let n = sockets.length; sockets.some((s) => s.id === socket.id); n++) socket.id = `${prefix}${n + 1}`;
  if (pinFreedom(info.pin) === "wildcard") {
    const bound = wildcardSockets(cat, node, wildcardIndex(info.pin))
      .map((s) => parseType(sideOf(node, s.input)[s.index].valueType))
      .find((t) => t && t.kind === "concrete");
    if (bound) socket.valueType = withContainer(bound.name, fixedContainer(info.pin) || "single");
  }
  const copy = [...sockets, socket];
  return replaceNode(graph, input ? { ...node, inputs: copy } : { ...node, outputs: copy });
}

// The node without the last socket of its repeatable pin, when nothing is linked to it.
export function removeSocket(graph, cat, nodeId, input) {
  const node = nodeById(graph, nodeId);
  const info = node && variadicInfo(graph, cat, node, input);
  if (!info || !info.removable) return graph;
  const copy = sideOf(node, input).slice(0, -1);
  return replaceNode(graph, input ? { ...node, inputs: copy } : { ...node, outputs: copy });
}
