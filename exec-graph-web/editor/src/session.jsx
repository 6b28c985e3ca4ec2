// The followed session: its state, the step it halted at, its actions as buttons, pause, step,
// resume and stop, and its log and telemetry.
import { useEffect, useRef, useState } from "react";
import { selectOnly } from "./editing.js";
import { attempt, backToEditing, sessionCall, stepNames, stepPinLabels, useApp } from "./store.js";

function stateText(s) {
  if (!s) return "starting";
  if (s.state === "exec_start") return "halted before a step";
  if (s.state === "exec_finish") return "halted after a step";
  if (s.state === "exec_error") return "halted at an error";
  return s.state;
}

// The last lines of a stream (a session may log a thousand lines a second). Only the rows in
// sight exist, a pool of elements whose text is set from the lines they stand for: a new line
// costs no layout of the others. The view follows the newest line unless scrolled back; a click
// shows a line whole (and selects its node).
const rowHeight = 18;

function Lines({ items, total, fill, onPick }) {
  const box = useRef(null);
  const state = useRef({ follow: true, pool: [], spacer: null });
  const draw = () => {
    const el = box.current;
    if (!el) return;
    const st = state.current;
    if (!st.spacer) {
      st.spacer = element("div", "spacer");
      el.append(st.spacer);
    }
    st.spacer.style.height = `${items.length * rowHeight}px`;
    if (st.follow) el.scrollTop = items.length * rowHeight;
    const first = Math.max(0, Math.floor(el.scrollTop / rowHeight));
    const count = Math.min(items.length - first, Math.ceil(el.clientHeight / rowHeight) + 1);
    while (st.pool.length < count) {
      const row = element("li");
      row.onclick = () => row.item && onPick(row.item);
      st.pool.push(row);
      el.append(row);
    }
    st.pool.forEach((row, i) => {
      const item = i < count ? items[first + i] : null;
      row.style.display = item ? "" : "none";
      if (!item || row.item === item) return;
      row.item = item;
      row.style.top = `${(first + i) * rowHeight}px`;
      fill(row, item);
    });
  };
  useEffect(draw, [items, total]);
  return (
    <ol className="lines" ref={box} onScroll={(e) => {
      const el = e.currentTarget;
      state.current.follow = el.scrollTop + el.clientHeight >= el.scrollHeight - rowHeight;
      draw();
    }} />
  );
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// hh:mm:ss, local time (formatting through Intl costs a thousand lines a second too much).
const two = (n) => (n < 10 ? "0" : "") + n;
const time = (ms) => {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};
const source = (trace) => (trace && trace.length ? trace.map(([node]) => node).join(" › ") : "");

function setRow(row, cells, className) {
  if (!row.firstChild) row.append(element("span", "time"), element("span", "src"), element("span", "msg"));
  row.className = className;
  cells.forEach((text, i) => (row.children[i].textContent = text));
}

const fillLog = (row, l) =>
  setRow(row, [time(l.ts_real_ms), source(l.source), l.message.split("\n")[0]], l.level === "error" ? "error" : "");
const fillTelemetry = (row, t) =>
  setRow(row, [`${(t.ts_elapsed_us / 1e6).toFixed(3)} s`, source(t.source), t.data.map((v) => (v === null ? "NaN" : v)).join(", ")], "");

function StepNames({ path }) {
  const names = useApp((s) => stepNames(path, s).join(" › "));
  return names;
}

function Step({ state }) {
  const labelText = useApp((s) => (state && state.inputs ? stepPinLabels(state.node, s) : ""));
  if (!state || !state.inputs) return null;
  // the pins by the labels the node shows (an id where the node is not known)
  const parts = labelText ? labelText.split("\n") : [];
  const labels = new Map();
  for (let i = 0; i + 1 < parts.length; i += 2) labels.set(parts[i], parts[i + 1]);
  const label = (pin) => labels.get(pin) || pin;
  const pairs = (o) => Object.entries(o || {}).map(([k, v]) => <span key={k} className="pair" data-pin={k}><b>{label(k)}</b> = {v}</span>);
  return (
    <div className="step">
      <span>node <b data-step-node={state.node[0] || ""}><StepNames path={state.node} /></b>{state.exec_pin ? ` at ${label(state.exec_pin)}` : ""}</span>
      {Object.keys(state.inputs).length > 0 && <span>inputs: {pairs(state.inputs)}</span>}
      {state.outputs && Object.keys(state.outputs).length > 0 && <span>outputs: {pairs(state.outputs)}</span>}
      {state.error && <pre className="error">{state.error}</pre>}
    </div>
  );
}

export function SessionPanel() {
  const s = useApp((x) => x.session);
  // A run that ended by itself still shows its last state (running, say); the agent tells it
  // finished, or failed.
  const end = useApp((x) => {
    if (!x.session) return "";
    const listed = x.sessions.get(x.session.id) || {};
    if (x.session.failed || listed.failed) return "failed";
    return x.session.finished || listed.finished ? "finished" : "";
  });
  const [tab, setTab] = useState("log");
  const [picked, setPicked] = useState(null);
  const pick = (item) => {
    setPicked(item);
    if (item.source && item.source.length) selectOnly([item.source[0][0]]);
  };
  if (!s) return null;
  const st = end || (s.state && s.state.state);
  const live = !s.ended;
  const steering = live && !end;
  const halted = st === "paused" || (st && st.startsWith("exec_"));
  const call = (m) => attempt(() => sessionCall(m))();
  return (
    <section className="session" aria-label="Session">
      <div className="session-bar">
        <strong className="session-name">{s.name || "session"}</strong>
        <span className={`badge state-${st || "starting"}`} data-state={st || ""} data-states={s.states}
          title={end === "failed" ? "the run ended after an error that nothing caught (the log shows it; the node is marked)" : undefined}>
          {s.ended ? "ended" : end || stateText(s.state)}</span>
        <button disabled={!steering || halted} data-do="pause" onClick={() => call("session.debug.pause")}>Pause</button>
        <button disabled={!steering || !halted} data-do="step" onClick={() => call("session.debug.step")}>Step</button>
        <button disabled={!steering || !halted} data-do="resume" onClick={() => call("session.debug.resume")}>Resume</button>
        {end ? (
          <button className="secondary" disabled={!live} data-do="close" title="the run has ended: removes the session from the list"
            onClick={() => call("session.destroy")}>Close</button>
        ) : (
          <button className="danger" disabled={!live} data-do="stop" onClick={() => call("session.destroy")}>Stop</button>
        )}
        {s.actions.length > 0 && <span className="sep" />}
        {s.actions.map((a) => (
          <button key={a} className="secondary action" onClick={() => attempt(() => sessionCall("session.action", { action: a }))()}>{a}</button>
        ))}
        <span className="grow" />
        <span className="small hint" data-heat={s.updates} title="statistics received: each second, how often each flow pin fired and how long each node took">
          {s.updates ? `heatmap: ${s.updates} updates` : ""}</span>
        <button className="secondary" onClick={() => attempt(backToEditing)()}>Edit graph</button>
      </div>
      <Step state={s.state} />
      <div className="tabs small">
        <button className={tab === "log" ? "on" : ""} data-lines={s.lines} onClick={() => setTab("log")}
          title={s.lines > s.log.length ? `the last ${s.log.length} lines are shown` : ""}>Log ({s.lines})</button>
        <button className={tab === "telemetry" ? "on" : ""} onClick={() => setTab("telemetry")}>Telemetry</button>
      </div>
      <div className="streams">
        {tab === "log" ? (
          <Lines key="log" items={s.log} total={s.lines} fill={fillLog} onPick={pick} />
        ) : (
          <div className="telemetry-note" data-telemetry="none">
            <p>A session run from this page carries no telemetry: the values its nodes send as telemetry and its execution
              reports do not reach the editor. What it does show: the log (tab Log), the state and the halted step above, and, on the
              canvas, how often each flow pin fired and how long each node took in the last second.</p>
          </div>
        )}
        {picked && (
          <div className="picked">
            <button className="icon" aria-label="Close" onClick={() => setPicked(null)}>✕</button>
            <span className="time">{picked.ts_real_ms ? time(picked.ts_real_ms) : ""}</span> <b>{source(picked.source)}</b>
            <pre>{picked.message ?? picked.data.map((v) => (v === null ? "NaN" : v)).join(", ")}</pre>
          </div>
        )}
      </div>
    </section>
  );
}
