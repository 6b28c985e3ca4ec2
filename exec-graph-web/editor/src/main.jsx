// Start: sign in, connect the real-time client, follow the agent's events, load the catalogue,
// then show the editor (and the graph named in the address, after a reload).
import "@xyflow/react/dist/style.css";
import "./index.css";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app.jsx";
import { OfflineError, Realtime } from "./realtime.js";
import { forgetToken, keepToken, requestToken, savedToken } from "./signin.js";
import { afterReconnect, attempt, loadCatalogue, notify, onEventsAgain, onWebEvent, openGraph, setRealtime, useApp } from "./store.js";

const root = createRoot(document.getElementById("root"));

function SignIn({ onToken }) {
  const [otp, setOtp] = useState("");
  const [error, setError] = useState("");
  return (
    <div className="signin">
      <img src="/assets/vantorel-logo.png" alt="" width="48" height="48" />
      <h2>Sign in</h2>
      <p>This browser is not on the agent's machine. Enter the one-time password that the agent wrote to its log ("Your one-time password").</p>
      <form onSubmit={async (e) => {
        e.preventDefault();
        const answer = await requestToken(otp.trim());
        if (answer.status === 200) onToken(answer.text);
        else setError(answer.text || `refused (${answer.status})`);
      }}>
        <input id="otp" autoFocus autoComplete="one-time-code" placeholder="123-456-789" value={otp} onChange={(e) => setOtp(e.target.value)} required />
        <button type="submit">Sign in</button>
      </form>
      <p className="error">{error}</p>
    </div>
  );
}

function Message({ text }) {
  return <div className="signin"><p>{text}</p></div>;
}

async function token() {
  const saved = savedToken();
  if (saved) return saved;
  const r = await requestToken();
  if (r.status === 200) return r.text;
  if (r.status !== 401) throw new Error(r.text || `the agent refused a token (${r.status})`);
  return new Promise((resolve) => root.render(<SignIn onToken={resolve} />));
}

async function connect(fresh) {
  const t = await token();
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const rt = new Realtime(`${scheme}//${location.host}/connection/websocket`, t);
  try {
    await rt.open();
  } catch (e) {
    if (!(e instanceof OfflineError) && savedToken() && !fresh) {
      forgetToken(); // refused: an old token; ask afresh
      return connect(true);
    }
    throw e;
  }
  keepToken(t);
  return rt;
}

// Nothing answered: the agent is down or out of reach (a failed fetch is a TypeError).
const unreachable = (e) => e instanceof OfflineError || e instanceof TypeError;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Connects, and while the agent cannot be reached says so and tries again (1 s doubling to 8 s).
async function connectWhenReachable() {
  for (let wait = 1000; ; wait = Math.min(2 * wait, 8000)) {
    try {
      return await connect(false);
    } catch (e) {
      if (!unreachable(e)) throw e;
      root.render(<Message text="The agent cannot be reached (it may be restarting, or the network is down). The page connects by itself as soon as it answers…" />);
      await sleep(wait);
    }
  }
}

async function start() {
  // The page's files kept in this browser open it again on a reload while the agent is down.
  if ("serviceWorker" in navigator) navigator.serviceWorker.register("/sw.js").catch(() => {});
  root.render(<Message text="Connecting to the agent…" />);
  const rt = await connectWhenReachable();
  setRealtime(rt);
  // The client reconnects by itself; the page says where it stands and catches up afterwards.
  rt.onstatus = (status) => {
    const was = useApp.getState().status;
    useApp.setState({ status });
    if (status === "offline" && was === "online")
      notify("The connection to the agent is lost. The page reconnects by itself; unsaved changes are kept in this browser.", "error");
  };
  rt.onreconnect = attempt(afterReconnect);
  await loadCatalogue();
  useApp.setState({ status: "online" });
  root.render(<App />);
  await rt.subscribe("event_channel", onWebEvent, undefined, onEventsAgain);
  const m = /^#graph=(.+)$/.exec(location.hash);
  if (m) await attempt(() => openGraph(decodeURIComponent(m[1])))();
}

start().catch((e) => root.render(<Message text={`The editor could not start: ${e.message}`} />));
