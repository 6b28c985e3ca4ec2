// The page's state and what changes it: the agent's lists (graphs, sessions, macros, ROS 2),
// the open document with its undo history, and the followed session's stream. Components read
// it through selectors, so a log line redraws the log and not the canvas.
import { create } from "zustand";
import { Catalogue } from "./catalogue.js";
import { isDirty, markSaved, record, redo, startHistory, undo } from "./history.js";
import { layoutGraph, needsLayout } from "./layout.js";
import { emptyGraph, fromDocument, toDocument } from "./model.js";

export const graphNamePattern = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
const maxLines = 1000; // log and telemetry lines kept per session view (the count goes on)

export const useApp = create(() => ({
  status: "connecting", // connecting | online | offline
  catalogue: null,
  graphs: [], // names, sorted
  sessions: new Map(), // id -> {name, paused}
  macros: null, // names once listed
  ros: { state: "idle", error: "", nodes: new Map(), topics: new Map(), services: new Map() },
  // The document on the canvas: a stored graph (editable), a macro or a session's graph (read only).
  doc: null, // {kind: "graph"|"macro"|"session", name, h: history, readOnly}
  session: null, // the followed session: {id, name, state, actions, log, telemetry, counts, times, ended}
  notice: null, // {text, kind: "error"|"info", at}
  selection: [], // ids of the selected nodes
}));

let rt = null;
export const setRealtime = (client) => (rt = client);
export const realtime = () => rt;

const set = useApp.setState;
const get = useApp.getState;

export function notify(text, kind = "info") {
  set({ notice: { text, kind, at: Date.now() } });
}

// Runs an action; a failure becomes a notice instead of an unhandled rejection.
export function attempt(f) {
  return (...args) =>
    Promise.resolve()
      .then(() => f(...args))
      .catch((e) => notify(e.message, "error"));
}

// ---- the agent's lists ----

export async function loadCatalogue() {
  set({ catalogue: new Catalogue(await rt.rpc("nodes.list")) });
}

export function onWebEvent(e) {
  const s = get();
  if (e.type === "graph_created" && !s.graphs.includes(e.name)) set({ graphs: [...s.graphs, e.name].sort() });
  if (e.type === "graph_destroyed") set({ graphs: s.graphs.filter((g) => g !== e.name) });
  if (e.type === "session_created" || e.type === "session_state") {
    const sessions = new Map(s.sessions);
    const old = sessions.get(e.id);
    sessions.set(e.id, { name: e.name ?? (old ? old.name : ""), paused: e.paused });
    set({ sessions });
  }
  if (e.type === "session_destroyed") {
    const sessions = new Map(s.sessions);
    sessions.delete(e.id);
    set({ sessions });
    if (s.session && s.session.id === e.id) closeSession().catch((err) => notify(err.message, "error"));
  }
}

export async function loadMacros() {
  const names = await rt.rpc("macro.list");
  set({ macros: [...(names || [])].sort() });
}

// ---- the open document ----

export const current = () => get().doc && get().doc.h.present;
export const dirty = () => !!get().doc && get().doc.kind === "graph" && isDirty(get().doc.h);

export function edit(f) {
  const doc = get().doc;
  if (!doc || doc.readOnly) return;
  const next = f(doc.h.present);
  if (next && next !== doc.h.present) set({ doc: { ...doc, h: record(doc.h, next) } });
}

export function undoEdit() {
  const doc = get().doc;
  if (doc && !doc.readOnly) set({ doc: { ...doc, h: undo(doc.h) } });
}

export function redoEdit() {
  const doc = get().doc;
  if (doc && !doc.readOnly) set({ doc: { ...doc, h: redo(doc.h) } });
}

const laidOut = (graph) => {
  const moved = layoutGraph(graph);
  return { ...graph, nodes: graph.nodes.map((n) => ({ ...n, position: moved.get(n.id) })) };
};

// A document without positions is laid out: a stored graph as its first, undoable edit (unsaved
// until the user saves it); a macro always, since it is only looked at.
function show(kind, name, graph, readOnly) {
  let h = startHistory(kind === "macro" ? laidOut(graph) : graph);
  if (kind !== "macro" && needsLayout(graph)) h = record(h, laidOut(graph));
  set({ doc: { kind, name, h, readOnly }, selection: [] });
}

function leaveOk() {
  return !dirty() || confirm(`"${get().doc.name}" has unsaved changes. Discard them?`);
}

export async function openGraph(name) {
  if (get().doc && get().doc.kind === "graph" && get().doc.name === name) return;
  if (!leaveOk()) return;
  const document = await rt.rpc("graph.load", { name });
  if (!document) throw new Error(`the graph "${name}" no longer exists`);
  show("graph", name, fromDocument(document), false);
  location.hash = "graph=" + encodeURIComponent(name);
}

export async function openMacro(name) {
  if (!leaveOk()) return;
  const document = await rt.rpc("macro.load", { name });
  if (!document) throw new Error(`the macro "${name}" is not registered`);
  show("macro", name, fromDocument(document), true);
}

export function closeDocument() {
  if (!leaveOk()) return;
  set({ doc: null, selection: [] });
  history.replaceState(null, "", location.pathname);
}

export async function createGraph(document = { vantorelVersion: "0.6.0", operations: [] }) {
  if (!leaveOk()) return;
  const reply = await rt.rpc("graph.create", document);
  const name = reply.saved_as;
  if (!get().graphs.includes(name)) set({ graphs: [...get().graphs, name].sort() });
  set({ doc: null });
  await openGraph(name);
}

export async function saveGraph() {
  const doc = get().doc;
  if (!doc || doc.kind !== "graph") return false;
  const graph = doc.h.present;
  await rt.rpc("graph.save", { name: doc.name, graph: toDocument(graph) });
  const now = get().doc;
  if (now && now.kind === "graph" && now.name === doc.name) set({ doc: { ...now, h: markSaved(now.h, graph) } });
  return true;
}

// Saves the document under a new name and removes the old file.
export async function renameGraph(to) {
  const doc = get().doc;
  if (!doc || doc.kind !== "graph" || to === doc.name) return;
  if (!graphNamePattern.test(to)) throw new Error("a graph name starts with a letter or digit and holds letters, digits, '-', '_' and '.' (at most 128)");
  if (get().graphs.includes(to)) throw new Error(`a graph named "${to}" already exists`);
  const graph = doc.h.present;
  await rt.rpc("graph.save", { name: to, graph: toDocument(graph) });
  await rt.rpc("graph.destroy", { name: doc.name });
  set({ graphs: [...get().graphs.filter((g) => g !== doc.name && g !== to), to].sort(), doc: { ...get().doc, name: to, h: markSaved(get().doc.h, graph) } });
  location.hash = "graph=" + encodeURIComponent(to);
}

export async function deleteGraph(name) {
  if (!confirm(`Delete the graph "${name}"? This cannot be undone.`)) return;
  await rt.rpc("graph.destroy", { name });
  set({ graphs: get().graphs.filter((g) => g !== name) });
  const doc = get().doc;
  if (doc && doc.kind === "graph" && doc.name === name) {
    set({ doc: null });
    history.replaceState(null, "", location.pathname);
  }
}

export function exportGraph() {
  const doc = get().doc;
  if (!doc) return;
  const text = JSON.stringify(toDocument(doc.h.present), null, 2);
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  a.download = `${doc.name.replace(/[^A-Za-z0-9_.-]/g, "_")}.json`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// Stores an imported document as a new graph (the agent reads any format version) and opens it.
export async function importGraph(text) {
  let document;
  try {
    document = JSON.parse(text);
  } catch (e) {
    throw new Error(`not JSON: ${e.message}`);
  }
  await createGraph(document);
}

// ---- sessions ----

let streamed = null; // the channel followed now
let pending = null; // items not drawn yet: flushed once per frame

function flush() {
  const p = pending;
  pending = null;
  const s = get().session;
  if (!s || !p || p.id !== s.id) return;
  const next = { ...s };
  if (p.log.length) {
    next.log = [...s.log, ...p.log].slice(-maxLines);
    next.lines = s.lines + p.log.length;
  }
  if (p.telemetry.length) {
    next.telemetry = [...s.telemetry, ...p.telemetry].slice(-maxLines);
    next.telemetryLines = s.telemetryLines + p.telemetry.length;
  }
  if (p.heatmap) {
    // The agent counts per period of one second: the counts are rates, replaced each period.
    next.counts = new Map(p.heatmap.heatmap.map(([node, pin, count]) => [`${node}\u0000${pin}`, count]));
    next.maxCount = p.heatmap.heatmap.reduce((m, [, , count]) => Math.max(m, count), 0);
    next.times = new Map(p.heatmap.node_avg_time_us);
    next.updates = s.updates + p.heatmaps;
  }
  if (p.state) next.state = p.state;
  if (p.actions) next.actions = p.actions;
  set({ session: next });
}

function onSessionItem(id, item) {
  if (item.type === "initial_graph") {
    const s = get().session;
    if (s && s.id === id) set({ session: { ...s, name: item.name } });
    show("session", item.name, fromDocument(item.graph), true);
    return;
  }
  if (!pending) {
    pending = { id, log: [], telemetry: [], heatmap: null, heatmaps: 0, state: null, actions: null };
    // Drawn with the next frame; a tab in the background gets none, so a timer flushes there.
    requestAnimationFrame(flush);
    setTimeout(flush, 250);
  }
  if (item.type === "log") pending.log.push(item);
  else if (item.type === "telemetry") pending.telemetry.push(item);
  else if (item.type === "heatmap") {
    pending.heatmap = item;
    pending.heatmaps++;
  } else if (item.type === "state") pending.state = item;
  else if (item.type === "actions") pending.actions = item.actions;
}

export async function followSession(id) {
  if (streamed === "session_" + id) return;
  if (!leaveOk()) return;
  await stopFollowing();
  const info = get().sessions.get(id);
  set({ session: { id, name: info ? info.name : "", state: null, actions: [], log: [], telemetry: [], lines: 0, telemetryLines: 0, counts: new Map(), maxCount: 0, times: new Map(), updates: 0, ended: false } });
  streamed = "session_" + id;
  await rt.subscribe(streamed, (item) => onSessionItem(id, item), () => {
    const s = get().session;
    if (s && s.id === id) set({ session: { ...s, ended: true } });
  });
}

export async function stopFollowing() {
  if (!streamed) return;
  const channel = streamed;
  streamed = null;
  pending = null;
  await rt.unsubscribe(channel);
}

// Leaves the session view for the stored graph it runs (the session goes on).
export async function backToEditing() {
  const s = get().session;
  await stopFollowing();
  set({ session: null, doc: null });
  if (s && get().graphs.includes(s.name)) await openGraph(s.name);
}

// The followed session was destroyed (here or elsewhere): its view and its buttons go at once,
// with its entry in the list; the canvas goes back to the stored graph if it showed the session's.
async function closeSession() {
  const s = get().session;
  if (!s) return;
  const onSessionGraph = get().doc && get().doc.kind === "session";
  set(onSessionGraph ? { session: null, doc: null } : { session: null });
  notify(`The session${s.name ? ` of "${s.name}"` : ""} was stopped.`);
  await stopFollowing().catch(() => {}); // the channel may be gone with the session
  if (onSessionGraph && !get().doc && get().graphs.includes(s.name)) await openGraph(s.name);
}

// Saves the open graph when it has changes (the session runs the stored file), starts it, follows it.
export async function runGraph(startPaused) {
  const doc = get().doc;
  if (!doc || doc.kind !== "graph") return;
  if (isDirty(doc.h)) await saveGraph();
  const reply = await rt.rpc("session.create", { name: doc.name, start_paused: startPaused });
  const sessions = new Map(get().sessions);
  if (!sessions.has(reply.id)) sessions.set(reply.id, { name: doc.name, paused: startPaused });
  set({ sessions });
  await followSession(reply.id);
}

export async function sessionCall(method, extra = {}) {
  const s = get().session;
  if (!s) return;
  await rt.rpc(method, { id: s.id, ...extra });
}

// ---- ROS 2 ----

function onRosEvent(e) {
  const ros = get().ros;
  const next = { ...ros, state: "live" };
  const put = (key, f) => (next[key] = f(new Map(ros[key])));
  const nodeName = (x) => `${x.namespace === "/" ? "" : x.namespace}/${x.name}`;
  switch (e.type) {
    case "node_added": put("nodes", (m) => m.set(nodeName(e), e.properties)); break;
    case "node_removed": put("nodes", (m) => (m.delete(nodeName(e)), m)); break;
    case "topic_added": put("topics", (m) => m.set(e.name, e.properties)); break;
    case "topic_removed": put("topics", (m) => (m.delete(e.name), m)); break;
    case "service_added": put("services", (m) => m.set(e.name, e.properties)); break;
    case "service_removed": put("services", (m) => (m.delete(e.name), m)); break;
    default: return;
  }
  set({ ros: next });
}

export async function followRos() {
  const ros = get().ros;
  if (ros.state === "live" || ros.state === "waiting") return;
  set({ ros: { state: "waiting", error: "", nodes: new Map(), topics: new Map(), services: new Map() } });
  try {
    await rt.subscribe("ros2_discovery", onRosEvent, () => set({ ros: { ...get().ros, state: "ended" } }));
    if (get().ros.state === "waiting") set({ ros: { ...get().ros, state: "live" } });
  } catch (e) {
    set({ ros: { ...get().ros, state: "unavailable", error: e.message } });
  }
}

export { emptyGraph };
