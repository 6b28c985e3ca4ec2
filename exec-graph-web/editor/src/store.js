// The page's state and what changes it: the agent's lists (graphs, sessions, macros, ROS 2),
// the open document with its undo history, and the followed session's stream. Components read
// it through selectors, so a log line redraws the log and not the canvas.
import { create } from "zustand";
import { Catalogue, pinAt } from "./catalogue.js";
import { isDirty, markSaved, record, redo, startHistory, undo } from "./history.js";
import { layoutGraph, needsLayout } from "./layout.js";
import { parse, stringify } from "./json.js";
import { readable } from "./readable.js";
import { emptyGraph, fromDocument, toDocument } from "./model.js";
import { invalidValue } from "./controls.jsx";

export const graphNamePattern = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
const maxLines = 1000; // log and telemetry lines kept per session view (the count goes on)

export const useApp = create(() => ({
  status: "connecting", // connecting | online | offline
  catalogue: null,
  graphs: [], // names, sorted
  sessions: new Map(), // id -> {name, paused, finished, failed}
  macros: null, // names once listed
  ros: { state: "idle", error: "", nodes: new Map(), topics: new Map(), services: new Map() },
  // The document on the canvas: a stored graph (editable), a macro or a session's graph (read only).
  // A stored graph's doc also holds `base`, the stored document (as text) that its saved state is,
  // and `gone` once the stored file was deleted elsewhere.
  doc: null, // {kind: "graph"|"macro"|"session", name, h: history, readOnly, base, gone}
  // the followed session: {id, name, state, actions, log, telemetry, counts, times, ended, finished,
  // failed, errorNode: the node of its last error line}
  session: null,
  notice: null, // {text, kind: "error"|"info", at}
  selection: [], // ids of the selected nodes
  ask: null, // a question waiting for the person: {text, choices: [[value, label]], answer}
  macroGraphs: new Map(), // macro name -> its graph, once loaded to name the nodes inside it
}));

let rt = null;
export const setRealtime = (client) => (rt = client);
export const realtime = () => rt;

const set = useApp.setState;
const get = useApp.getState;

// `about` names what the notice is about ("value", "link", "gone:NAME"): such a notice goes once
// that is mended (`withdraw`), or when another document is opened, since it was about the one
// open when it was given.
export function notify(text, kind = "info", about = null) {
  const doc = get().doc;
  set({ notice: { text, kind, at: Date.now(), about, doc: about && doc ? docKey(doc) : null } });
}

export function withdraw(about) {
  if (get().notice && get().notice.about === about) set({ notice: null });
}

const docKey = (doc) => `${doc.kind}:${doc.name}`;
useApp.subscribe((s, old) => {
  if (s.doc !== old.doc && s.notice && s.notice.doc && (!s.doc || docKey(s.doc) !== s.notice.doc)) set({ notice: null });
});


// Runs an action; a failure becomes a notice instead of an unhandled rejection.
export function attempt(f) {
  return (...args) =>
    Promise.resolve()
      .then(() => f(...args))
      .catch((e) => notify(readable(e.message), "error", e.about || null));
}

// An error that a later success mends (see `notify`).
const mendable = (message, about) => Object.assign(new Error(message), { about });

// Asks the person to choose; resolves with the chosen value (null when dismissed).
export function ask(text, choices) {
  return new Promise((resolve) => set({ ask: { text, choices, answer: (v) => (set({ ask: null }), resolve(v)) } }));
}

const offlineText = "offline: the agent cannot be reached. The page reconnects by itself; your changes are kept in this browser until saved.";

function online() {
  if (get().status !== "online") throw new Error(offlineText);
}

// ---- other tabs of this browser ----
// The event channel tells of graphs created and deleted; saves and renames only the tab that
// made them knows, and tells the others here.

const tabs = typeof BroadcastChannel === "function" ? new BroadcastChannel("vantorel-editor") : null;
const tell = (message) => tabs && tabs.postMessage(message);
// Old name -> new name: the renames made in this browser, kept in its storage (the last 100), so
// that a tab opened after a rename still finds a session's graph under its new name.
const renameKey = "vantorel-renames";
const renames = {
  all() {
    try {
      return new Map(JSON.parse(localStorage.getItem(renameKey) || "[]"));
    } catch {
      return new Map();
    }
  },
  has(name) {
    return this.all().has(name);
  },
  get(name) {
    return this.all().get(name);
  },
  set(from, to) {
    const all = this.all();
    all.delete(from);
    all.set(from, to);
    try {
      localStorage.setItem(renameKey, JSON.stringify([...all].slice(-100)));
    } catch {
      // not kept: this tab still followed the rename
    }
  },
};

// Renames told in the last seconds: their old file's deletion is no deletion to show.
const justRenamed = new Map(); // old name -> when
const renamedNow = (name) => Date.now() - (justRenamed.get(name) || 0) < 30000;

function followRename(name) {
  const seen = new Set();
  while (renames.has(name) && !seen.has(name)) {
    seen.add(name);
    name = renames.get(name);
  }
  return name;
}

if (tabs)
  tabs.onmessage = (m) => {
    const msg = m.data || {};
    const s = get();
    const doc = s.doc && s.doc.kind === "graph" ? s.doc : null;
    // A save of a deleted graph stores it again, which no event tells.
    if (msg.type === "saved" && !s.graphs.includes(msg.name)) set({ graphs: sortNames([...s.graphs, msg.name]) });
    if (msg.type === "saved" && doc && doc.name === msg.name) {
      if (isDirty(doc.h)) notify(`"${msg.name}" was saved in another tab; saving here asks which version to keep.`);
      else reloadOpen(`"${msg.name}" was saved in another tab: it is shown as saved there.`).catch((e) => notify(readable(e.message), "error"));
    }
    if (msg.type === "renamed") {
      renames.set(msg.from, msg.to);
      justRenamed.set(msg.from, Date.now());
      set({ graphs: sortNames([...s.graphs.filter((g) => g !== msg.from && g !== msg.to), msg.to]) });
      if (doc && doc.name === msg.from) {
        set({ doc: { ...doc, name: msg.to } });
        if (location.hash) location.hash = "graph=" + encodeURIComponent(msg.to);
        forgetDraft(msg.from);
        keepDraft();
        notify(`"${msg.from}" was renamed to "${msg.to}" in another tab.`);
      }
    }
  };

export const sortNames = (names) => [...new Set(names)].sort();

// ---- unsaved changes kept in the browser ----
// Until it is saved, an edited graph is kept in localStorage under its name with the stored
// document it was based on: an outage or a reload loses nothing.

const draftKey = (name) => "vantorel-draft:" + name;

export function keepDraft() {
  const doc = get().doc;
  if (!doc || doc.kind !== "graph") return;
  try {
    if (isDirty(doc.h)) localStorage.setItem(draftKey(doc.name), stringify({ base: doc.base, graph: toDocument(doc.h.present) }));
    else localStorage.removeItem(draftKey(doc.name));
  } catch {
    // storage full or refused: the page itself still holds the changes
  }
}

function forgetDraft(name) {
  try {
    localStorage.removeItem(draftKey(name));
  } catch {
    // nothing kept
  }
}

function takeDraft(name) {
  try {
    const text = localStorage.getItem(draftKey(name));
    return text ? parse(text) : null;
  } catch {
    return null;
  }
}

let draftTimer = null;
// A reload or a closed tab right after an edit keeps it too.
if (typeof window !== "undefined") window.addEventListener("pagehide", () => keepDraft());
useApp.subscribe((s, old) => {
  if (s.doc === old.doc || !s.doc || s.doc.kind !== "graph") return;
  clearTimeout(draftTimer);
  draftTimer = setTimeout(keepDraft, 200);
});

// ---- the agent's lists ----

export async function loadCatalogue() {
  set({ catalogue: new Catalogue(await rt.rpc("nodes.list")) });
}

// The names this page is saving now: their "graph_saved" events are its own.
const savingHere = new Map(); // name -> count

// Another page (another browser or person) saved the graph shown here: a graph without unsaved
// changes shows the stored version; one with changes says so, and its save asks.
function savedElsewhere(name) {
  const doc = get().doc;
  if (savingHere.get(name) || !doc || doc.kind !== "graph" || doc.name !== name) return;
  if (isDirty(doc.h)) {
    loadStored(name).then((stored) => {
      const now = get().doc;
      if (stored && now === doc && stored.text !== doc.base)
        notify(`"${name}" was saved elsewhere (another tab or person); saving here asks which version to keep.`, "error");
    }, () => {});
  } else reloadOpen(`"${name}" was saved elsewhere (another tab or person): it shows the stored version.`).catch((err) => notify(readable(err.message), "error"));
}

export function onWebEvent(e) {
  const s = get();
  if (e.type === "graph_created" && !s.graphs.includes(e.name)) set({ graphs: sortNames([...s.graphs, e.name]) });
  if (e.type === "graph_saved") {
    if (!s.graphs.includes(e.name)) set({ graphs: sortNames([...s.graphs, e.name]) });
    savedElsewhere(e.name);
  }
  if (e.type === "graph_destroyed") {
    set({ graphs: s.graphs.filter((g) => g !== e.name) });
    const doc = s.doc;
    // A rename here or in another tab of this browser was told before its old file went.
    if (doc && doc.kind === "graph" && doc.name === e.name && !renamedNow(e.name)) {
      set({ doc: { ...doc, gone: true } });
      notify(`The graph "${e.name}" was deleted elsewhere. It stays open here: Save stores it again, or close it.`, "error", `gone:${e.name}`);
    }
    // A rename elsewhere saved the new name first, which no event tells: list again.
    refreshGraphs().catch(() => {});
  }
  if (e.type === "session_created" || e.type === "session_state") {
    const sessions = new Map(s.sessions);
    const old = sessions.get(e.id);
    sessions.set(e.id, { name: e.name ?? (old ? old.name : ""), paused: e.paused, finished: !!e.finished, failed: !!e.failed });
    set({ sessions });
    if (e.finished && s.session && s.session.id === e.id) finishSession(!!e.failed);
  }
  if (e.type === "session_destroyed") {
    const sessions = new Map(s.sessions);
    sessions.delete(e.id);
    set({ sessions });
    if (s.session && s.session.id === e.id) closeSession().catch((err) => notify(err.message, "error"));
  }
}

export async function refreshGraphs() {
  const names = await rt.rpc("graphs.list");
  set({ graphs: sortNames(names || []) });
  const doc = get().doc;
  if (doc && doc.kind === "graph" && !get().graphs.includes(doc.name) && !doc.gone) set({ doc: { ...doc, gone: true } });
}

// Back from an outage: the lists again (the event channel sends its sessions anew), and the
// open graph checked against its stored document.
export async function afterReconnect() {
  await refreshGraphs();
  const doc = get().doc;
  if (doc && doc.kind === "graph" && !doc.gone && !isDirty(doc.h))
    await reloadOpen(`"${doc.name}" was changed elsewhere while the page was offline: it shows the stored version.`).catch(() => {});
  notify("Connected to the agent again.");
}

export function onEventsAgain() {
  set({ sessions: new Map() });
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
function show(kind, name, graph, readOnly, base) {
  let h = startHistory(kind === "macro" ? laidOut(graph) : graph);
  if (kind !== "macro" && needsLayout(graph)) h = record(h, laidOut(graph));
  set({ doc: { kind, name, h, readOnly, base, gone: false }, selection: [] });
}

function leaveOk() {
  if (!dirty()) return true;
  const name = get().doc.name;
  if (!confirm(`"${name}" has unsaved changes. Discard them?`)) return false;
  forgetDraft(name);
  return true;
}

// The stored document of a graph and its text (what a later save compares with), or null.
async function loadStored(name) {
  const document = await rt.rpc("graph.load", { name });
  return document ? { document, text: stringify(document) } : null;
}

export async function openGraph(name) {
  if (get().doc && get().doc.kind === "graph" && get().doc.name === name) return;
  if (!leaveOk()) return;
  const stored = await loadStored(name);
  if (!stored) throw new Error(`the graph "${name}" no longer exists`);
  show("graph", name, fromDocument(stored.document), false, stored.text);
  location.hash = "graph=" + encodeURIComponent(name);
  // Changes not saved before a reload or an outage come back as unsaved edits.
  const draft = takeDraft(name);
  if (draft && draft.graph) {
    const doc = get().doc;
    set({ doc: { ...doc, base: draft.base ?? doc.base, h: record(doc.h, fromDocument(draft.graph)) } });
    notify(`The unsaved changes to "${name}" kept in this browser are shown again; Save stores them.`);
  }
}

// Shows the stored version of the open graph, as saved (the person's edits, if any, go).
async function reloadOpen(message) {
  const doc = get().doc;
  const stored = await loadStored(doc.name);
  if (!stored) return;
  const now = get().doc;
  if (now !== doc) return;
  if (stored.text === doc.base && !isDirty(doc.h)) return;
  const graph = fromDocument(stored.document);
  set({ doc: { ...doc, base: stored.text, gone: false, h: markSaved(record(doc.h, graph), graph) } });
  forgetDraft(doc.name);
  if (message) notify(message);
}

export async function openMacro(name) {
  if (!leaveOk()) return;
  const document = await rt.rpc("macro.load", { name });
  if (!document) throw new Error(`the macro "${name}" is not registered`);
  show("macro", name, fromDocument(document), true);
}

export function closeDocument() {
  if (!leaveOk()) return;
  if (get().doc && get().doc.kind === "graph") forgetDraft(get().doc.name);
  set({ doc: null, selection: [] });
  history.replaceState(null, "", location.pathname);
}

export async function createGraph(document = { vantorelVersion: "0.6.0", operations: [] }) {
  online();
  if (!leaveOk()) return;
  const reply = await rt.rpc("graph.create", document);
  const name = reply.saved_as;
  if (!get().graphs.includes(name)) set({ graphs: sortNames([...get().graphs, name]) });
  set({ doc: null });
  await openGraph(name);
}

// A constant input the agent would refuse (an integer out of its type's range, say), or null.
function invalidInput(graph) {
  for (const n of graph.nodes)
    for (const s of n.inputs) {
      const why = invalidValue(s.valueType, s.value);
      if (why) return `the input "${s.label}" of the node "${n.id}" is invalid (${why})`;
    }
  return null;
}

// Saves the open graph. The stored document must still be the one this page last loaded or
// saved; when another tab or person changed or deleted it meanwhile, the person chooses: keep
// this version, take the stored one, or save this one as a new graph. False when not saved.
export async function saveGraph() {
  online();
  const doc = get().doc;
  if (!doc || doc.kind !== "graph") return false;
  const graph = doc.h.present;
  const invalid = invalidInput(graph);
  if (invalid) throw new Error(`Not saved: ${invalid}.`);
  const stored = await loadStored(doc.name);
  if (!stored || stored.text !== doc.base) {
    const choice = await ask(
      stored
        ? `"${doc.name}" was changed elsewhere (another tab or person) since this page loaded or saved it.`
        : `"${doc.name}" was deleted elsewhere since this page loaded it.`,
      [["mine", stored ? "Keep mine (replace theirs)" : "Store mine again"], ...(stored ? [["theirs", "Take theirs (drop mine)"]] : []),
        ["copy", "Save mine as a copy"], [null, "Cancel"]]);
    if (choice === null) return false;
    if (choice === "theirs") {
      await reloadOpen(`"${doc.name}" now shows the stored version.`);
      return false;
    }
    if (choice === "copy") {
      const reply = await rt.rpc("graph.create", toDocument(graph));
      const name = reply.saved_as;
      set({ graphs: sortNames([...get().graphs, name]) });
      forgetDraft(doc.name);
      set({ doc: null });
      await openGraph(name);
      notify(`Your version is saved as "${name}"; "${doc.name}" is left as it was stored.`);
      return true;
    }
  }
  savingHere.set(doc.name, (savingHere.get(doc.name) || 0) + 1);
  let after;
  try {
    await rt.rpc("graph.save", { name: doc.name, graph: toDocument(graph) });
    // What the agent stored (it writes its own form of the document) is the new base.
    after = await loadStored(doc.name);
  } finally {
    savingHere.set(doc.name, savingHere.get(doc.name) - 1);
  }
  const now = get().doc;
  if (now && now.kind === "graph" && now.name === doc.name)
    set({ doc: { ...now, base: after ? after.text : now.base, gone: false, h: markSaved(now.h, graph) } });
  if (!get().graphs.includes(doc.name)) set({ graphs: sortNames([...get().graphs, doc.name]) });
  forgetDraft(doc.name);
  keepDraft();
  withdraw(`gone:${doc.name}`);
  tell({ type: "saved", name: doc.name });
  return true;
}

// Saves the document under a new name and removes the old file.
export async function renameGraph(to) {
  const doc = get().doc;
  if (!doc || doc.kind !== "graph" || to === doc.name) return;
  online();
  if (!graphNamePattern.test(to)) throw new Error("a graph name starts with a letter or digit and holds letters, digits, '-', '_' and '.' (at most 128)");
  if (get().graphs.includes(to)) throw new Error(`a graph named "${to}" already exists`);
  const graph = doc.h.present;
  const invalid = invalidInput(graph);
  if (invalid) throw new Error(`Not renamed: ${invalid}.`);
  savingHere.set(to, (savingHere.get(to) || 0) + 1);
  try {
    await rt.rpc("graph.save", { name: to, graph: toDocument(graph) });
  } finally {
    savingHere.set(to, savingHere.get(to) - 1);
  }
  // Told before the old file goes, so that no tab takes the rename for a deletion.
  renames.set(doc.name, to);
  justRenamed.set(doc.name, Date.now());
  tell({ type: "renamed", from: doc.name, to });
  await rt.rpc("graph.destroy", { name: doc.name }).catch((e) => {
    if (!/not found/.test(e.message)) throw e;
  });
  const after = await loadStored(to);
  forgetDraft(doc.name);
  set({ graphs: sortNames([...get().graphs.filter((g) => g !== doc.name && g !== to), to]),
    doc: { ...get().doc, name: to, gone: false, base: after ? after.text : get().doc.base, h: markSaved(get().doc.h, graph) } });
  keepDraft();
  location.hash = "graph=" + encodeURIComponent(to);
}

export async function deleteGraph(name) {
  online();
  if (!confirm(`Delete the graph "${name}"? This cannot be undone.`)) return;
  await rt.rpc("graph.destroy", { name });
  forgetDraft(name);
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
  const text = stringify(toDocument(doc.h.present), 2);
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  a.download = `${doc.name.replace(/[^A-Za-z0-9_.-]/g, "_")}.json`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// The graph name a file of that name suggests ("My mission (2).json": "My-mission-2"), or "".
export function nameFromFile(fileName) {
  const base = fileName.replace(/\.json$/i, "").replace(/[^A-Za-z0-9_.-]+/g, "-").replace(/^[^A-Za-z0-9]+/, "").replace(/-+$/, "");
  return base.slice(0, 120);
}

// Stores an imported document as a new graph (the agent reads any format version) named after
// its file ("-2", "-3"... when that name is taken; the agent's next free name when the file's name
// has no letter or digit), and opens it.
export async function importGraph(text, fileName = "") {
  let document;
  try {
    document = parse(text);
  } catch (e) {
    throw new Error(`not JSON: ${e.message}`);
  }
  const base = nameFromFile(fileName);
  if (!base) return createGraph(document);
  online();
  if (!leaveOk()) return;
  await refreshGraphs();
  const taken = new Set(get().graphs);
  let name = base;
  for (let i = 2; taken.has(name); i++) name = `${base}-${i}`;
  await rt.rpc("graph.save", { name, graph: document });
  if (!get().graphs.includes(name)) set({ graphs: sortNames([...get().graphs, name]) });
  set({ doc: null });
  await openGraph(name);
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
    for (const l of p.log) if (l.level === "error" && l.source && l.source.length) next.errorNode = l.source[0][0];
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
  next.states = s.states + p.states;
  if (p.actions) next.actions = p.actions;
  if (s.finished) Object.assign(next, idle);
  set({ session: next });
  if (p.state) followStep(p.state);
}

// What a session that runs no more shows: no rates, no times.
const idle = { counts: new Map(), maxCount: 0, times: new Map() };

// The followed session's run has finished, or failed (it stays listed until closed): its last
// rates go, and the list, the badge and the canvas say the same; a failed run's canvas marks the
// node of its last error.
function finishSession(failed) {
  const s = get().session;
  if (s && (!s.finished || s.failed !== failed)) set({ session: { ...s, finished: true, failed, ...idle } });
}

// A halted step: the canvas goes to the person's node (the macro node for a step inside a
// macro), and the macro's graph is fetched to name the node inside it.
function followStep(state) {
  if (!state.node || !state.node.length) return;
  centreOnNode(state.node[0]);
  const doc = get().doc;
  const node = doc && doc.h.present.nodes.find((n) => n.id === state.node[0]);
  if (state.node.length > 1 && node && !get().macroGraphs.has(node.type) && rt)
    rt.rpc("macro.load", { name: node.type }).then((d) => {
      if (d) set({ macroGraphs: new Map(get().macroGraphs).set(node.type, fromDocument(d)) });
    }, () => {});
}

let centre = null;
export const setCentreOnNode = (f) => (centre = f);
const centreOnNode = (id) => centre && centre(id);

// The nodes of a halted step's node path, outermost first: each found in the graph of the one
// before (the person's graph, then the macros' graphs), null where the macro is not known yet.
function stepNodes(path, s) {
  const out = [];
  let graph = s.doc ? s.doc.h.present : null;
  for (const id of path) {
    const node = graph ? graph.nodes.find((n) => n.id === id) || null : null;
    out.push(node);
    graph = node ? s.macroGraphs.get(node.type) || null : null;
  }
  return out;
}

// The names a halted step's node path shows: the person's node by its id, each node inside a
// macro by its type's label (with its id when the macro is not known yet).
export function stepNames(path, s = get()) {
  return stepNodes(path, s).map((node, i) => {
    if (i === 0) return path[0];
    if (!node) return "a node inside the macro";
    const def = s.catalogue && s.catalogue.definition(node.type);
    return def && def.label ? def.label : node.type;
  });
}

// The labels of the pins of a halted step's node, as the node shows them: pin id -> label ("\n"
// joined pairs, so that a store selector compares them as one text).
export function stepPinLabels(path, s = get()) {
  const node = path.length ? stepNodes(path, s)[path.length - 1] : null;
  if (!node) return "";
  // a macro's own document may leave its pins' labels to the node type
  const def = s.catalogue && s.catalogue.definition(node.type);
  const label = (p, i, input) => p.label || (def && (pinAt(input ? def.inputs : def.outputs, i) || {}).label) || p.id;
  return [...node.inputs.map((p, i) => `${p.id}\n${label(p, i, true)}`), ...node.outputs.map((p, i) => `${p.id}\n${label(p, i, false)}`)].join("\n");
}

function onSessionItem(id, item) {
  if (item.type === "initial_graph") {
    const s = get().session;
    const graph = fromDocument(item.graph);
    if (s && s.id === id) set({ session: { ...s, name: item.name, runs: sameForm(graph) } });
    show("session", item.name, graph, true);
    return;
  }
  if (!pending) {
    pending = { id, log: [], telemetry: [], heatmap: null, heatmaps: 0, state: null, states: 0, actions: null };
    // Drawn with the next frame; a tab in the background gets none, so a timer flushes there.
    requestAnimationFrame(flush);
    setTimeout(flush, 250);
  }
  if (item.type === "log") pending.log.push(item);
  else if (item.type === "telemetry") pending.telemetry.push(item);
  else if (item.type === "heatmap") {
    pending.heatmap = item;
    pending.heatmaps++;
  } else if (item.type === "state") {
    pending.state = item;
    pending.states++;
  } else if (item.type === "actions") pending.actions = item.actions;
}

export async function followSession(id) {
  if (streamed === "session_" + id) return;
  if (!leaveOk()) return;
  await stopFollowing();
  const info = get().sessions.get(id);
  set({ session: { id, name: info ? info.name : "", state: null, actions: [], log: [], telemetry: [], lines: 0, telemetryLines: 0, counts: new Map(), maxCount: 0, times: new Map(), updates: 0, states: 0, ended: false, finished: !!(info && info.finished), failed: !!(info && info.failed), errorNode: null } });
  streamed = "session_" + id;
  await rt.subscribe(streamed, (item) => onSessionItem(id, item), () => {
    const s = get().session;
    if (s && s.id === id) set({ session: { ...s, ended: true, ...idle } });
  }, () => {
    // Subscribed again after an outage: the history comes again, so the lines start afresh.
    pending = null;
    const s = get().session;
    if (s && s.id === id) set({ session: { ...s, log: [], telemetry: [], lines: 0, telemetryLines: 0, errorNode: null } });
  });
}

export async function stopFollowing() {
  if (!streamed) return;
  const channel = streamed;
  streamed = null;
  pending = null;
  await rt.unsubscribe(channel);
}

// A graph in one written form, whatever wrote its document (the agent's session stream, its
// store): two documents of the same graph give the same text.
const sameForm = (graph) => stringify(toDocument(graph));

// Leaves the session view for the stored graph it runs (the session goes on): under its new name
// when it was renamed here or in another tab of this browser. When the graph is stored under
// neither, the session stays in view and the person is told why. A stored graph other than the
// one the session runs (changed since, or another graph that took the name) opens only when the
// person says so.
export async function backToEditing() {
  const s = get().session;
  if (!s) return;
  const name = followRename(s.name);
  if (get().status === "online") await refreshGraphs().catch(() => {});
  const stored = get().graphs.includes(name) ? await loadStored(name) : null;
  if (!stored) {
    notify(`The graph "${s.name}" that this session runs is no longer stored under that name (renamed or deleted elsewhere): open it from the list of graphs.`, "error");
    return;
  }
  if (s.runs && sameForm(fromDocument(stored.document)) !== s.runs) {
    const choice = await ask(`The graph stored as "${name}" is not the one this session runs: it was changed, or another graph took its name, since the session started.`,
      [["open", `Open the stored "${name}"`], [null, "Stay on the session"]]);
    if (choice === null || !get().session || get().session.id !== s.id) return;
  }
  const doc = get().doc;
  if (doc && doc.kind === "graph" && doc.name !== name && !leaveOk()) return;
  await stopFollowing();
  set({ session: null, ...(doc && doc.kind === "graph" && doc.name === name ? {} : { doc: null }) });
  if (name !== s.name) notify(`"${s.name}" was renamed to "${name}".`);
  await openGraph(name);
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
  online();
  const doc = get().doc;
  if (!doc || doc.kind !== "graph") return;
  if (doc.gone && !isDirty(doc.h)) throw mendable(`"${doc.name}" was deleted elsewhere: Save stores it again before it can run.`, `gone:${doc.name}`);
  if (isDirty(doc.h)) {
    if (!(await saveGraph())) return;
  } else {
    // The session runs the stored file: it must be the graph on screen.
    const stored = await loadStored(doc.name);
    if (!stored) throw mendable(`"${doc.name}" was deleted elsewhere: Save stores it again before it can run.`, `gone:${doc.name}`);
    if (stored.text !== doc.base) {
      const choice = await ask(`"${doc.name}" was changed elsewhere (another tab or person) since this page loaded or saved it: Run would run the stored version, not the one shown.`,
        [["theirs", "Show and run the stored version"], ["mine", "Save mine and run it"], [null, "Cancel"]]);
      if (choice === null) return;
      if (choice === "theirs") await reloadOpen(`"${doc.name}" now shows the stored version, which runs.`);
      else {
        // Taken as seen: the save replaces the stored version with the one shown.
        set({ doc: { ...get().doc, base: stored.text } });
        if (!(await saveGraph())) return;
      }
    }
  }
  const reply = await rt.rpc("session.create", { name: doc.name, start_paused: startPaused });
  const sessions = new Map(get().sessions);
  if (!sessions.has(reply.id)) sessions.set(reply.id, { name: doc.name, paused: startPaused });
  set({ sessions });
  await followSession(reply.id);
}

export async function sessionCall(method, extra = {}) {
  online();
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
