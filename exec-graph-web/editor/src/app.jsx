// The page: a toolbar over the canvas, the panels on the left (graphs and sessions, the node
// palette, macros, ROS 2), the selected node on the right and the followed session below.
import { useCallback, useEffect, useRef, useState } from "react";
import { ReactFlowProvider } from "@xyflow/react";
import { Canvas } from "./canvas.jsx";
import { addNode, canvasNode, canvasView, copySelection, deleteSelection, layoutAll, paste, setFlow } from "./editing.js";
import { isDirty } from "./history.js";
import { viewPadding } from "./layout.js";
import { NodePanel } from "./node-panel.jsx";
import { dragType, Palette } from "./palette.jsx";
import { GraphsPanel, MacrosPanel, RosPanel } from "./panels.jsx";
import { SessionPanel } from "./session.jsx";
import {
  attempt, backToEditing, closeDocument, exportGraph, redoEdit, renameGraph, runGraph, saveGraph, setCentreOnNode, undoEdit, useApp,
} from "./store.js";

// A halted step shows its node: where it is in view clear of the overview and the zoom buttons
// the view stays; otherwise the node comes to the middle of the canvas left of the overview's
// column (the room the framing keeps free), at the zoom it has.
setCentreOnNode((id) => {
  const flow = canvasView();
  const node = flow && canvasNode(id);
  const pane = document.querySelector(".react-flow");
  if (!node || !pane) return;
  const zoom = flow.getZoom();
  const w = node.measured ? node.measured.width : 200;
  const h = node.measured ? node.measured.height : 100;
  const p = pane.getBoundingClientRect();
  const at = flow.flowToScreenPosition({ x: node.position.x, y: node.position.y });
  const box = { left: at.x, top: at.y, right: at.x + w * zoom, bottom: at.y + h * zoom };
  const covered = [...pane.querySelectorAll(".react-flow__minimap, .overview, .react-flow__controls")].some((e) => {
    const c = e.getBoundingClientRect();
    return box.left < c.right && c.left < box.right && box.top < c.bottom && c.top < box.bottom;
  });
  if (!covered && box.left >= p.left && box.top >= p.top && box.right <= p.right && box.bottom <= p.bottom) return;
  const column = parseFloat(viewPadding.right);
  const target = { x: (p.left + p.right - column) / 2, y: (p.top + p.bottom) / 2 };
  const middle = { x: (p.left + p.right) / 2, y: (p.top + p.bottom) / 2 };
  flow.setCenter(node.position.x + w / 2 + (middle.x - target.x) / zoom, node.position.y + h / 2 + (middle.y - target.y) / zoom,
    { zoom, duration: 200 });
});

function Name() {
  const doc = useApp((s) => s.doc);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  if (!doc) return <span className="doc-name hint">no graph open</span>;
  const prefix = doc.kind === "macro" ? "macro " : doc.kind === "session" ? "session of " : "";
  if (doc.kind !== "graph" || !editing)
    return (
      <button className="doc-name" title={doc.kind === "graph" ? `${doc.name} (click to rename)` : doc.name} disabled={doc.kind !== "graph"}
        onClick={() => {
          setDraft(doc.name);
          setEditing(true);
        }}>
        <span className="hint">{prefix}</span>{doc.name}
      </button>
    );
  const commit = () => {
    setEditing(false);
    attempt(() => renameGraph(draft.trim()))();
  };
  return (
    <input className="doc-name-edit" autoFocus value={draft} aria-label="Graph name" onChange={(e) => setDraft(e.target.value)}
      onBlur={commit} onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        if (e.key === "Escape") setEditing(false);
      }} />
  );
}

function Toolbar() {
  const doc = useApp((s) => s.doc);
  const status = useApp((s) => s.status);
  const [paused, setPaused] = useState(false);
  const graph = doc && doc.kind === "graph";
  const dirty = graph && isDirty(doc.h);
  const offline = status !== "online";
  const saveText = doc && doc.gone ? (dirty ? "● unsaved, deleted elsewhere" : "deleted elsewhere") : dirty ? "● unsaved" : "saved";
  return (
    <header className="toolbar">
      <img src="/assets/vantorel-logo.png" alt="" width="26" height="26" />
      <span className="brand">Vantorel</span>
      <Name />
      {graph && <span className={`save-state ${dirty || doc.gone ? "dirty" : ""}`} data-saved={dirty || doc.gone ? "no" : "yes"}
        data-gone={doc.gone ? "yes" : undefined}>{saveText}</span>}
      <span className="grow" />
      {doc && !doc.readOnly && (
        <>
          <button className="secondary" onClick={undoEdit} disabled={!doc.h.past.length} title="Undo (Ctrl+Z)">Undo</button>
          <button className="secondary" onClick={redoEdit} disabled={!doc.h.future.length} title="Redo (Ctrl+Shift+Z)">Redo</button>
          <button className="secondary" onClick={layoutAll} title="Arrange the nodes along their links">Layout</button>
        </>
      )}
      {doc && <button className="secondary" onClick={exportGraph} title="Download the graph document (JSON)">Export</button>}
      {graph && <button onClick={attempt(saveGraph)} disabled={!dirty && !doc.gone} data-offline={offline ? "yes" : undefined}
        title={offline ? "Offline: the agent cannot be reached" : "Save (Ctrl+S)"}>{offline ? "Save (offline)" : "Save"}</button>}
      {graph && (
        <span className="run">
          <label className="small"><input type="checkbox" checked={paused} onChange={(e) => setPaused(e.target.checked)} /> start paused</label>
          <button className="go" onClick={attempt(() => runGraph(paused))} data-offline={offline ? "yes" : undefined}
            title={offline ? "Offline: the agent cannot be reached" : "Save and run as a session"}>{offline ? "▶ Run (offline)" : "▶ Run"}</button>
        </span>
      )}
      {doc && doc.kind === "session" && <button className="secondary" onClick={attempt(backToEditing)}>Edit graph</button>}
      {doc && doc.kind === "macro" && <button className="secondary" onClick={closeDocument}>Close</button>}
      <span className={`status ${status}`} data-status={status}>{status}</span>
    </header>
  );
}

const tabs = [
  ["graphs", "Graphs", GraphsPanel],
  ["nodes", "Nodes", Palette],
  ["macros", "Macros", MacrosPanel],
  ["ros", "ROS 2", RosPanel],
];

function Sidebar() {
  const [tab, setTab] = useState("graphs");
  const Panel = tabs.find((t) => t[0] === tab)[2];
  return (
    <aside className="sidebar">
      <nav className="tabs">
        {tabs.map(([id, label]) => (
          <button key={id} className={tab === id ? "on" : ""} data-tab={id} onClick={() => setTab(id)}>{label}</button>
        ))}
      </nav>
      <Panel />
    </aside>
  );
}

// A question the page waits on (which version to keep, say): buttons, one per choice.
function Ask() {
  const q = useApp((s) => s.ask);
  if (!q) return null;
  return (
    <div className="ask-backdrop">
      <div className="ask" role="dialog" aria-modal="true" aria-label="Choose">
        <p>{q.text}</p>
        <div className="row">
          {q.choices.map(([value, label]) => (
            <button key={label} className={value === null ? "secondary" : ""} data-choice={value ?? "cancel"} onClick={() => q.answer(value)}>{label}</button>
          ))}
        </div>
      </div>
    </div>
  );
}

function Notice() {
  const notice = useApp((s) => s.notice);
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => useApp.setState((s) => (s.notice === notice ? { notice: null } : {})), notice.kind === "error" ? 8000 : 3000);
    return () => clearTimeout(t);
  }, [notice]);
  if (!notice) return null;
  return (
    <div className={`notice ${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"}>
      <span>{notice.text}</span>
      <button className="icon" aria-label="Dismiss" onClick={() => useApp.setState({ notice: null })}>✕</button>
    </div>
  );
}

const typing = (e) => {
  const t = e.target;
  return t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
};

// A value box showing the value it holds (nothing typed since it took it): undo and redo there
// are the graph's, as everywhere on the page, rather than the box's own.
const holdsItsValue = (t) => t.tagName === "INPUT" && t.dataset.committed !== undefined && t.value === t.dataset.committed;

// Shortcuts of the canvas; not while a text box has the keyboard (but undo and redo in a box that
// holds its value).
function useShortcuts() {
  useEffect(() => {
    const onKey = (e) => {
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (mod && key === "s") {
        e.preventDefault();
        // A value being typed counts: the box takes it when it loses the keyboard.
        if (typing(e)) e.target.blur();
        attempt(saveGraph)();
        return;
      }
      if (typing(e) && !(mod && (key === "z" || key === "y") && holdsItsValue(e.target))) return;
      if (mod && key === "z") (e.shiftKey ? redoEdit : undoEdit)();
      else if (mod && key === "y") redoEdit();
      else if (mod && key === "c") copySelection();
      else if (mod && key === "v") paste();
      else if (key === "delete" || key === "backspace") deleteSelection();
      else return;
      e.preventDefault();
    };
    const beforeUnload = (e) => {
      const doc = useApp.getState().doc;
      if (doc && doc.kind === "graph" && isDirty(doc.h)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("beforeunload", beforeUnload);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("beforeunload", beforeUnload);
    };
  }, []);
}

function Workspace() {
  const doc = useApp((s) => s.doc);
  const [selection, setSelection] = useState([]);
  const onSelection = useCallback((nodes) => setSelection((old) => (old.join("\u0000") === nodes.join("\u0000") ? old : nodes)), []);
  const onReady = useCallback((flow, setNodes, getNodes) => setFlow(flow, setNodes, getNodes), []);
  const area = useRef(null);
  if (!doc)
    return (
      <main className="workspace empty">
        <div className="welcome">
          <h2>Build a graph</h2>
          <p>Open a stored graph from the list on the left, or create one with <b>New graph</b>.</p>
          <p>Then add nodes from the <b>Nodes</b> tab, drag from a pin to a pin to link them, set the inputs, <b>Save</b> and <b>▶ Run</b>.</p>
        </div>
        <SessionPanel />
      </main>
    );
  return (
    <main className="workspace">
      <div className="canvas-row">
        <div className="canvas" ref={area}
          onDragOver={(e) => {
            if (e.dataTransfer.types.includes(dragType)) e.preventDefault();
          }}
          onDrop={(e) => {
            const type = e.dataTransfer.getData(dragType);
            if (!type) return;
            e.preventDefault();
            addNode(type, { x: e.clientX, y: e.clientY });
          }}>
          <Canvas key={`${doc.kind}:${doc.name}`} onSelection={onSelection} onReady={onReady} />
          {!doc.h.present.nodes.length && !doc.readOnly && (
            <div className="empty-hint">This graph is empty. Add nodes from the <b>Nodes</b> tab on the left (search, then Enter, or drag one here); a graph starts at an event such as <b>On Start</b>.</div>
          )}
          {doc.readOnly && <div className="readonly-badge">{doc.kind === "macro" ? "macro · read only" : "session view · read only"}</div>}
        </div>
        <NodePanel selection={selection} />
      </div>
      <SessionPanel />
    </main>
  );
}

export function App() {
  useShortcuts();
  return (
    <ReactFlowProvider>
      <div className="app">
        <Toolbar />
        <div className="body">
          <Sidebar />
          <Workspace />
        </div>
        <Notice />
        <Ask />
      </div>
    </ReactFlowProvider>
  );
}
