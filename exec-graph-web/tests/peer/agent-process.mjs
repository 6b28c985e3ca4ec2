// A `vantorel-agent --web` that a journey starts, stops (by its process id) and starts again on
// the same port, in DIR, the output of its Nth start in DIR/agent-N.out.
import { spawn } from "node:child_process";
import { openSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback port that is free now and below the system's range of ephemeral ports: for an agent
// stopped and started again on its port, so that while it is down neither another program's
// listener on "port 0" nor an outgoing connection is given that port.
export async function portBelowEphemeralRange() {
  let low = 32768;
  try {
    low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {}
  if (low <= 10000) throw new Error("no port range below the ephemeral ports");
  const span = low - 10000;
  const start = Math.floor(Math.random() * span);
  for (let i = 0; i < span; i++) {
    const port = 10000 + ((start + i) % span);
    const free = await new Promise((resolve) => {
      const probe = createServer();
      probe.once("error", () => resolve(false));
      probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port below the ephemeral ports");
}

export class AgentProcess {
  constructor(program, dir) {
    this.program = program;
    this.dir = dir;
    this.child = null;
    this.url = null;
    this.port = 0;
    this.starts = 0;
  }

  // Starts it (on `port`, or one of the system's choosing); resolves once it serves.
  async start(port = 0) {
    const log = join(this.dir, `agent-${++this.starts}.out`);
    const child = spawn(this.program, ["--web", "--web-port", String(port)], {
      cwd: this.dir, env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", openSync(log, "w"), openSync(log, "a")],
    });
    this.child = child;
    const end = performance.now() + 60000;
    for (;;) {
      const m = /\|\s+(http:\/\/127\.0\.0\.1:(\d+))\s+\|/.exec(readFileSync(log, "utf8"));
      if (m) {
        [this.url, this.port] = [m[1] + "/", Number(m[2])];
        return this;
      }
      if (child.exitCode !== null || performance.now() > end) throw new Error(`the agent did not start: ${readFileSync(log, "utf8").slice(-2000)}`);
      await sleep(100);
    }
  }

  // Stops it with `signal` and waits (bounded) until it has exited.
  async stop(signal = "SIGTERM") {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill(signal); // this script's own child, by its process id
    await Promise.race([gone, sleep(10000)]);
  }
}
