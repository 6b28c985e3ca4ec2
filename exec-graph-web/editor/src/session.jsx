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

// The last lines of a stream, appended to the page as they come (a session can log a thousand
// lines a second: only the new lines are made, and the oldest go beyond the store's limit).
// `total` counts every line so far; `items` holds the last of them, `make` turns one into an
// element.
function Lines({ items, total, make }) {
  const box = useRef(null);
  const shown = useRef(0);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
    if (total < shown.current) {
      el.replaceChildren(); // another session
      shown.current = 0;
    }
    const add = Math.min(total - shown.current, items.length);
    const frag = document.createDocumentFragment();
    for (const item of items.slice(items.length - add)) frag.append(make(item));
    el.append(frag);
    shown.current = total;
    while (el.childElementCount > items.length) el.firstElementChild.remove();
    if (atEnd) el.scrollTop = el.scrollHeight;
  }, [items, total, make]);
  return <ol className="lines" ref={box} />;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

const time = (ms) => new Date(ms).toLocaleTimeString([], { hour12: false });
const source = (trace) => (trace && trace.length ? trace.map(([node]) => node).join(" › ") : "");

function logLine(l) {
  const li = element("li", l.level === "error" ? "error" : "");
  const src = element("span", "src", source(l.source));
  // A click on the source selects its node on the canvas.
  if (l.source.length) src.onclick = () => selectOnly([l.source[0][0]]);
  li.append(element("span", "time", time(l.ts_real_ms)), src, element("span", "msg", l.message));
  return li;
}

function telemetryLine(t) {
  const li = element("li");
  li.append(element("span", "time", `${(t.ts_elapsed_us / 1e6).toFixed(3)} s`), element("span", "src", source(t.source)),
    element("span", "msg", t.data.map((v) => (v === null ? "NaN" : v)).join(", ")));
  return li;
}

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
        <button className={tab === "log" ? "on" : ""} data-lines={s.lines} onClick={() => setTab("log")}
          title={s.lines > s.log.length ? `the last ${s.log.length} lines are shown` : ""}>Log ({s.lines})</button>
        <button className={tab === "telemetry" ? "on" : ""} onClick={() => setTab("telemetry")}>Telemetry ({s.telemetryLines})</button>
      </div>
      {tab === "log" ? (
        <Lines key="log" items={s.log} total={s.lines} make={logLine} />
      ) : (
        <Lines key="telemetry" items={s.telemetry} total={s.telemetryLines} make={telemetryLine} />
      )}
    </section>
  );
}
