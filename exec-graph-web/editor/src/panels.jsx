// The side panels: stored graphs and running sessions, macros, and the ROS 2 graph.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  attempt, createGraph, deleteGraph, followRos, followSession, importGraph, loadMacros, openGraph, openMacro, useApp,
} from "./store.js";

function ImportButton() {
  const file = useRef(null);
  return (
    <>
      <button className="secondary" onClick={() => file.current.click()} title="Store a graph document (JSON, any format version) as a new graph, named after its file">Import…</button>
      <input ref={file} type="file" accept=".json,application/json" hidden data-role="import-file"
        onChange={attempt(async (e) => {
          const f = e.target.files[0];
          e.target.value = "";
          if (f) await importGraph(await f.text(), f.name);
        })} />
    </>
  );
}

// Names in the order a person counts: "graph-2" before "graph-10", case aside.
const sessionStateText = (s) => (s.failed ? "failed" : s.finished ? "finished" : s.paused ? "paused" : "running");

export const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }).compare;

export function GraphsPanel() {
  const stored = useApp((s) => s.graphs);
  const graphs = useMemo(() => [...stored].sort(byName), [stored]);
  const sessions = useApp((s) => s.sessions);
  const open = useApp((s) => (s.doc && s.doc.kind === "graph" ? s.doc.name : null));
  const followed = useApp((s) => (s.session ? s.session.id : null));
  return (
    <div className="panel lists">
      <div className="row">
        <button onClick={attempt(() => createGraph())}>New graph</button>
        <ImportButton />
      </div>
      <h3>Graphs</h3>
      <ul className="list" data-list="graphs">
        {graphs.map((name) => (
          <li key={name} className={name === open ? "selected" : ""} data-graph={name}>
            <button className="link" onClick={attempt(() => openGraph(name))}>{name}</button>
            <button className="icon" title={`Delete ${name}`} aria-label={`Delete ${name}`} onClick={attempt(() => deleteGraph(name))}>✕</button>
          </li>
        ))}
        {!graphs.length && <li className="hint">No graphs stored yet. Create one with "New graph".</li>}
      </ul>
      <h3>Sessions</h3>
      <ul className="list" data-list="sessions">
        {[...sessions].map(([id, s]) => (
          <li key={id} className={id === followed ? "selected" : ""} data-session={id}>
            <button className="link" onClick={attempt(() => followSession(id))} title={id}>{s.name || id.slice(0, 8)}</button>
            <span className={`hint small ${s.failed ? "error" : ""}`} data-state={sessionStateText(s)}>{sessionStateText(s)}</span>
          </li>
        ))}
        {!sessions.size && <li className="hint">No sessions. "Run" starts the open graph.</li>}
      </ul>
    </div>
  );
}

export function MacrosPanel() {
  const macros = useApp((s) => s.macros);
  const open = useApp((s) => (s.doc && s.doc.kind === "macro" ? s.doc.name : null));
  useEffect(() => {
    if (!macros) attempt(loadMacros)();
  }, [macros]);
  return (
    <div className="panel">
      <p className="hint small">Macros are graphs that nodes of the same type stand for. Open one to see inside it (read only).</p>
      <ul className="list" data-list="macros">
        {(macros || []).map((name) => (
          <li key={name} className={name === open ? "selected" : ""} data-macro={name}>
            <button className="link" onClick={attempt(() => openMacro(name))}>{name}</button>
          </li>
        ))}
        {macros && !macros.length && <li className="hint">No macros are registered.</li>}
      </ul>
    </div>
  );
}

function Table({ title, rows, columns }) {
  return (
    <>
      <h3>{title} ({rows.length})</h3>
      {rows.length ? (
        <table className="ros">
          <tbody>{rows.map((r) => <tr key={r[0]}>{columns.map((c, i) => <td key={i}>{c(r)}</td>)}</tr>)}</tbody>
        </table>
      ) : <p className="hint small">none</p>}
    </>
  );
}

export function RosPanel() {
  const ros = useApp((s) => s.ros);
  const [filter, setFilter] = useState("");
  useEffect(() => {
    attempt(followRos)();
  }, []);
  if (ros.state === "unavailable")
    return (
      <div className="panel">
        <p className="hint" data-ros="unavailable">ROS 2 discovery is not available ({ros.error}). The agent needs its ROS graph monitor program beside it, and the ROS 2 plugin (<code>--load ros2</code>) for the ROS 2 nodes.</p>
        <button className="secondary" onClick={() => {
          useApp.setState({ ros: { ...ros, state: "idle" } });
          attempt(followRos)();
        }}>Try again</button>
      </div>
    );
  const f = filter.toLowerCase();
  const keep = ([name]) => !f || name.toLowerCase().includes(f);
  const types = (p) => (p && p.types ? p.types.join(", ") : "");
  return (
    <div className="panel" data-ros={ros.state}>
      <input type="search" placeholder="Filter by name…" value={filter} onChange={(e) => setFilter(e.target.value)} />
      <Table title="Topics" rows={[...ros.topics].filter(keep)} columns={[
        ([name]) => <code>{name}</code>, ([, p]) => <span className="small">{types(p)}</span>,
        ([, p]) => <span className="hint small" title="publishers / subscribers">{p.publishers.length}/{p.subscribers.length}</span>,
      ]} />
      <Table title="Services" rows={[...ros.services].filter(keep)} columns={[([name]) => <code>{name}</code>, ([, p]) => <span className="small">{types(p)}</span>]} />
      <Table title="Nodes" rows={[...ros.nodes].filter(keep)} columns={[([name]) => <code>{name}</code>]} />
      {ros.state === "ended" && <p className="hint small">The monitor stopped reporting; reopen this tab to follow it again.</p>}
    </div>
  );
}
