// The agent's web editor: signs in, then speaks the real-time protocol (JSON commands, one per
// line) over one WebSocket to list, create, open and delete graphs and to run and follow sessions.
"use strict";

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const c of children) e.append(c);
  return e;
};

function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => (t.hidden = true), 4000);
}

// ---- sign-in ----

function browserSid() {
  let sid = sessionStorage.getItem("sid");
  if (!sid) {
    sid = crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);
    sessionStorage.setItem("sid", sid);
  }
  return sid;
}

async function requestToken(otp) {
  const q = new URLSearchParams({ sid: browserSid() });
  if (otp) q.set("otp", otp);
  const r = await fetch("/api/token?" + q.toString());
  return { status: r.status, text: await r.text() };
}

async function signIn() {
  const saved = localStorage.getItem("token");
  if (saved) return saved;
  const r = await requestToken();
  if (r.status === 200) return r.text;
  if (r.status !== 401) throw new Error(r.text);
  $("login").hidden = false;
  return new Promise((resolve) => {
    $("login-form").onsubmit = async (ev) => {
      ev.preventDefault();
      const answer = await requestToken($("otp").value.trim());
      if (answer.status === 200) {
        $("login").hidden = true;
        resolve(answer.text);
      } else {
        $("login-error").textContent = answer.text;
      }
    };
  });
}

// ---- the real-time client ----

class Realtime {
  constructor(url, token) {
    this.url = url;
    this.token = token;
    this.nextId = 1;
    this.pending = new Map();
    this.channels = new Map();
  }
  open() {
    return new Promise((resolve, reject) => {
      const ws = (this.ws = new WebSocket(this.url));
      ws.onopen = () => this.command({ connect: { token: this.token, name: "vantorel-editor" } }).then(resolve, reject);
      ws.onmessage = (m) => String(m.data).split("\n").filter((l) => l.trim()).forEach((l) => this.receive(JSON.parse(l)));
      ws.onclose = (e) => {
        for (const p of this.pending.values()) p.reject(new Error(e.reason || "connection closed"));
        this.pending.clear();
        reject(new Error(e.reason || "connection closed"));
        this.onclose && this.onclose(e);
      };
    });
  }
  command(body) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify(Object.assign({ id }, body)));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
  receive(msg) {
    if (!msg.id && !msg.push) return this.ws.send("{}"); // the server's ping
    if (msg.push) {
      const handler = this.channels.get(msg.push.channel);
      if (handler && msg.push.pub) handler(msg.push.pub.data);
      if (msg.push.unsubscribe) this.channels.delete(msg.push.channel);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.error) p.reject(new Error(msg.error.message));
    else p.resolve(msg);
  }
  async rpc(method, data) {
    const reply = await this.command({ rpc: { method, data } });
    return reply.rpc ? reply.rpc.data : undefined;
  }
  async subscribe(channel, handler) {
    this.channels.set(channel, handler);
    try {
      await this.command({ subscribe: { channel } });
    } catch (e) {
      this.channels.delete(channel);
      throw e;
    }
  }
  async unsubscribe(channel) {
    if (!this.channels.delete(channel)) return;
    await this.command({ unsubscribe: { channel } });
  }
}

// ---- state ----

let rt;
const graphs = new Set();
const sessions = new Map(); // id -> {name, paused}
let openGraph = null;
let openSession = null;

// A graph to start from: a timer that logs the time twice a second.
const starterGraph = {
  vantorelVersion: "0.6.0",
  operations: [
    { NodeAdd: { id: "timer", type: "event/on_timer", position: [0, 0],
      inputs: [{ id: "in-0", label: "Hz", valueType: "f64", value: 2.0 }],
      outputs: [{ id: "out-0", label: "out", valueType: "flow" }] } },
    { NodeAdd: { id: "clock", type: "robotics/sensors/clock", position: [0, 200], inputs: [],
      outputs: [{ id: "out-0", label: "Time", valueType: "f64" }] } },
    { NodeAdd: { id: "show", type: "debug/log", position: [200, 0],
      inputs: [{ id: "in-0", label: "in", valueType: "flow" }, { id: "in-1", label: "time", valueType: "f64" }],
      outputs: [{ id: "out-0", label: "out", valueType: "flow" }] } },
    { ConnectionAdd: { source: "timer", sourceHandle: "out-0", target: "show", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "clock", sourceHandle: "out-0", target: "show", targetHandle: "in-1" } },
  ],
};

// ---- lists ----

function renderGraphs() {
  const list = $("graphs");
  list.replaceChildren(...[...graphs].sort().map((name) => {
    const li = el("li", { className: name === openGraph ? "selected" : "" }, el("span", { textContent: name }));
    li.dataset.graph = name;
    li.onclick = () => showGraph(name);
    return li;
  }));
  if (!graphs.size) list.append(el("li", { className: "meta", textContent: "No graphs yet" }));
}

function renderSessions() {
  const list = $("sessions");
  list.replaceChildren(...[...sessions].map(([id, s]) => {
    const li = el("li", { className: id === openSession ? "selected" : "" },
      el("span", { textContent: s.name }), el("span", { className: "meta", textContent: s.paused ? "paused" : "running" }));
    li.dataset.session = id;
    li.onclick = () => showSession(id);
    return li;
  }));
  if (!sessions.size) list.append(el("li", { className: "meta", textContent: "No sessions" }));
}

function onWebEvent(e) {
  if (e.type === "graph_created") graphs.add(e.name);
  if (e.type === "graph_destroyed") graphs.delete(e.name);
  if (e.type === "session_created") sessions.set(e.id, { name: e.name, paused: e.paused });
  if (e.type === "session_state" && sessions.has(e.id)) sessions.get(e.id).paused = e.paused;
  if (e.type === "session_destroyed") {
    sessions.delete(e.id);
    if (openSession === e.id) {
      show("empty"); // its view and buttons go with it
      closeSession();
    }
  }
  renderGraphs();
  renderSessions();
}

async function loadCatalogue() {
  const catalogue = await rt.rpc("nodes.list");
  const render = () => {
    const filter = $("catalogue-filter").value.toLowerCase();
    const nodes = catalogue.nodes.filter((n) => !filter || n.type.toLowerCase().includes(filter) || (n.label || "").toLowerCase().includes(filter));
    $("catalogue").replaceChildren(...nodes.slice(0, 400).map((n) =>
      el("li", { title: n.helpText || "" }, el("span", { textContent: n.label || n.type }), el("span", { className: "meta", textContent: n.type }))));
  };
  $("catalogue-filter").oninput = render;
  render();
}

// ---- graphs ----

function show(view) {
  for (const id of ["empty", "graph-view", "session-view"]) $(id).hidden = id !== view;
}

async function showGraph(name) {
  await closeSession();
  const doc = await rt.rpc("graph.load", { name });
  if (!doc) return toast(`graph ${name} is gone`);
  openGraph = name;
  $("graph-name").textContent = name;
  const nodes = [], links = [];
  for (const op of doc.operations || []) {
    if (op.NodeAdd) nodes.push(op.NodeAdd);
    if (op.ConnectionAdd) links.push(op.ConnectionAdd);
  }
  const pin = (node, handle) => {
    const n = nodes.find((x) => x.id === node);
    const p = n && [...(n.inputs || []), ...(n.outputs || [])].find((x) => x.id === handle);
    return `${node}.${p ? p.label : handle}`;
  };
  $("nodes").tBodies[0].replaceChildren(...nodes.map((n) => el("tr", {},
    el("td", { textContent: n.id }), el("td", { textContent: n.type }),
    el("td", { textContent: (n.inputs || []).filter((i) => "value" in i).map((i) => `${i.label}=${JSON.stringify(i.value)}`).join(", ") }))));
  $("links").tBodies[0].replaceChildren(...links.map((l) => el("tr", {},
    el("td", { textContent: pin(l.source, l.sourceHandle) }), el("td", { textContent: pin(l.target, l.targetHandle) }))));
  show("graph-view");
  renderGraphs();
}

async function createGraph(doc) {
  const reply = await rt.rpc("graph.create", doc);
  graphs.add(reply.saved_as);
  await showGraph(reply.saved_as);
}

// ---- sessions ----

async function closeSession() {
  if (!openSession) return;
  const channel = "session_" + openSession;
  openSession = null;
  await rt.unsubscribe(channel).catch(() => {});
}

function stateText(s) {
  if (s.state === "running" || s.state === "paused") return s.state;
  return `${s.state.replace("exec_", "")} ${s.node.join("::")}`;
}

function appendLine(list, text, className) {
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(el("li", { className }, text));
  while (list.children.length > 500) list.firstChild.remove();
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function onSessionItem(item) {
  switch (item.type) {
    case "initial_graph":
      $("session-title").textContent = `${item.name} — session`;
      break;
    case "state": {
      const badge = $("session-state");
      badge.textContent = stateText(item);
      badge.className = "badge " + (item.state === "running" ? "running" : "paused");
      $("session-step").textContent = item.inputs ? "inputs: " + JSON.stringify(item.inputs) + (item.error ? "  error: " + item.error : "") : "";
      break;
    }
    case "actions":
      $("actions").replaceChildren(...item.actions.map((a) => {
        const b = el("button", { className: "secondary", textContent: a });
        b.onclick = () => rt.rpc("session.action", { id: openSession, action: a }).catch((e) => toast(e.message));
        return b;
      }));
      break;
    case "log": {
      const time = new Date(item.ts_real_ms).toLocaleTimeString();
      appendLine($("log"), el("span", { className: "time", textContent: time }), item.level === "error" ? "error" : "");
      $("log").lastChild.append(item.message);
      break;
    }
    case "telemetry":
      appendLine($("telemetry"), `${(item.ts_elapsed_us / 1e6).toFixed(3)} s  ${JSON.stringify(item.data)}`);
      break;
  }
}

async function showSession(id) {
  await closeSession();
  openGraph = null;
  openSession = id;
  $("log").replaceChildren();
  $("telemetry").replaceChildren();
  $("actions").replaceChildren();
  $("session-state").textContent = "";
  $("session-step").textContent = "";
  show("session-view");
  renderGraphs();
  renderSessions();
  await rt.subscribe("session_" + id, onSessionItem).catch((e) => toast(e.message));
}

async function sessionCall(method) {
  if (!openSession) return;
  try {
    await rt.rpc(method, { id: openSession });
  } catch (e) {
    toast(e.message);
  }
}

// ---- start ----

function bindButtons() {
  const guard = (f) => () => f().catch((e) => toast(e.message));
  $("new-graph").onclick = guard(() => createGraph(starterGraph));
  $("import-graph").onclick = () => {
    $("import-error").textContent = "";
    $("import-dialog").showModal();
  };
  $("import-ok").onclick = (ev) => {
    ev.preventDefault();
    let doc;
    try {
      doc = JSON.parse($("import-text").value);
    } catch (e) {
      $("import-error").textContent = e.message;
      return;
    }
    createGraph(doc).then(() => $("import-dialog").close(), (e) => ($("import-error").textContent = e.message));
  };
  $("delete-graph").onclick = guard(async () => {
    if (!openGraph || !confirm(`Delete graph ${openGraph}?`)) return;
    await rt.rpc("graph.destroy", { name: openGraph });
    graphs.delete(openGraph);
    openGraph = null;
    show("empty");
    renderGraphs();
  });
  $("run-graph").onclick = guard(async () => {
    const reply = await rt.rpc("session.create", { name: openGraph, start_paused: $("start-paused").checked });
    if (!sessions.has(reply.id)) sessions.set(reply.id, { name: openGraph, paused: $("start-paused").checked });
    await showSession(reply.id);
  });
  $("pause").onclick = () => sessionCall("session.debug.pause");
  $("resume").onclick = () => sessionCall("session.debug.resume");
  $("step").onclick = () => sessionCall("session.debug.step");
  $("stop").onclick = () => sessionCall("session.destroy");
}

async function start() {
  bindButtons();
  const token = await signIn();
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  rt = new Realtime(`${scheme}//${location.host}/connection/websocket`, token);
  try {
    await rt.open();
  } catch (e) {
    localStorage.removeItem("token"); // refused: sign in afresh
    throw e;
  }
  localStorage.setItem("token", token);
  $("status").textContent = "online";
  $("status").classList.add("online");
  rt.onclose = () => {
    $("status").textContent = "offline";
    $("status").classList.remove("online");
    toast("connection to the agent lost; reload to reconnect");
  };
  $("app").hidden = false;
  show("empty");
  renderGraphs();
  renderSessions();
  await rt.subscribe("event_channel", onWebEvent);
  await loadCatalogue();
}

start().catch((e) => toast(e.message));
