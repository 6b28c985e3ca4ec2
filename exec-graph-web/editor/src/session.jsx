// The followed session: its state, the step it halted at, its actions as buttons, pause, step,
// resume and stop, and its log and telemetry.
import { useEffect, useRef, useState } from "react";
import { selectOnly } from "./editing.js";
import { attempt, backToEditing, sessionCall, useApp } from "./store.js";

function stateText(s) {
  if (!s) return "starting";
  if (s.state === "exec_start") return "halted before a step";
  if (s.state === "exec_finish") return "halted after a step";
  if (s.state === "exec_error") return "halted at an error";
  return s.state;
}

function Lines({ items, render }) {
  const box = useRef(null);
  const atEnd = useRef(true);
  useEffect(() => {
    const el = box.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [items]);
  return (
    <ol className="lines" ref={box} onScroll={(e) => {
      const el = e.currentTarget;
      atEnd.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
    }}>
      {items.map(render)}
    </ol>
  );
}

const time = (ms) => new Date(ms).toLocaleTimeString([], { hour12: false });
const source = (trace) => (trace && trace.length ? trace.map(([node]) => node).join(" › ") : "");

function Step({ state }) {
  if (!state || !state.inputs) return null;
  const pairs = (o) => Object.entries(o || {}).map(([k, v]) => <span key={k} className="pair"><b>{k}</b> = {v}</span>);
  return (
    <div className="step">
      <span>node <b>{state.node.join(" › ")}</b>{state.exec_pin ? ` at ${state.exec_pin}` : ""}</span>
      {Object.keys(state.inputs).length > 0 && <span>inputs: {pairs(state.inputs)}</span>}
      {state.outputs && Object.keys(state.outputs).length > 0 && <span>outputs: {pairs(state.outputs)}</span>}
      {state.error && <pre className="error">{state.error}</pre>}
    </div>
  );
}

export function SessionPanel() {
  const s = useApp((x) => x.session);
  // A run that ended by itself still shows its last state, running; the agent lists it as stopped.
  const stopped = useApp((x) => !!x.session && !!x.sessions.get(x.session.id) && x.sessions.get(x.session.id).paused);
  const [tab, setTab] = useState("log");
  if (!s) return null;
  const st = s.state && s.state.state === "running" && stopped ? "finished" : s.state && s.state.state;
  const live = !s.ended;
  const steering = live && st !== "finished";
  const halted = st === "paused" || (st && st.startsWith("exec_"));
  const call = (m) => attempt(() => sessionCall(m))();
  return (
    <section className="session" aria-label="Session">
      <div className="session-bar">
        <strong className="session-name">{s.name || "session"}</strong>
        <span className={`badge state-${st || "starting"}`} data-state={st || ""}>{s.ended ? "ended" : st === "finished" ? "finished" : stateText(s.state)}</span>
        <button disabled={!steering || halted} onClick={() => call("session.debug.pause")}>Pause</button>
        <button disabled={!steering || !halted} onClick={() => call("session.debug.step")}>Step</button>
        <button disabled={!steering || !halted} onClick={() => call("session.debug.resume")}>Resume</button>
        <button className="danger" disabled={!live} onClick={() => call("session.destroy")}>Stop</button>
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
        <button className={tab === "log" ? "on" : ""} onClick={() => setTab("log")}>Log ({s.log.length})</button>
        <button className={tab === "telemetry" ? "on" : ""} onClick={() => setTab("telemetry")}>Telemetry ({s.telemetry.length})</button>
      </div>
      {tab === "log" ? (
        <Lines items={s.log} render={(l, i) => (
          <li key={i} className={l.level === "error" ? "error" : ""} onClick={() => l.source.length && selectOnly([l.source[0][0]])}>
            <span className="time">{time(l.ts_real_ms)}</span>
            <span className="src">{source(l.source)}</span>
            <span className="msg">{l.message}</span>
          </li>
        )} />
      ) : (
        <Lines items={s.telemetry} render={(t, i) => (
          <li key={i}>
            <span className="time">{(t.ts_elapsed_us / 1e6).toFixed(3)} s</span>
            <span className="src">{source(t.source)}</span>
            <span className="msg">{t.data.map((v) => (v === null ? "NaN" : v)).join(", ")}</span>
          </li>
        )} />
      )}
    </section>
  );
}
