// Drives the published zenoh-ts client against our router's remote-API endpoint. The C++ side of the test
// (remote_api_integration_test.cpp) keeps a client session on the router's TCP endpoint that publishes on
// "demo/ts/from-cpp", subscribes to "demo/cpp/**", answers "demo/cpp/q" and queries "demo/ts/q".
//   deno run -A --no-prompt check.mjs PORT
import { Config, Sample, Session } from "@eclipse-zenoh/zenoh-ts";

const port = (globalThis.Deno ? Deno.args[0] : process.argv[2]) ?? "10000";
const say = (line) => console.log(`CHECK ${line}`);
const within = (ms, what, promise) =>
  Promise.race([promise, new Promise((_, fail) => setTimeout(() => fail(new Error(`timed out: ${what}`)), ms))]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The client gives up on an answer of the endpoint after half a second unless told otherwise: a
// loaded machine can take longer, and a late answer fails the request with nothing else wrong.
const session = await Session.open(new Config(`ws/127.0.0.1:${port}`, 10000));
say("OPEN");

// 1. our C++ session publishes; this subscriber must see it
let gotSample;
const sampleSeen = new Promise((ok) => (gotSample = ok));
const sub = await session.declareSubscriber("demo/ts/**", {
  handler: (s) => {
    say(`SAMPLE ${s.keyexpr()} ${s.payload().toString()} ${s.encoding().toString()}`);
    gotSample();
  },
});
await within(10000, "sample from the C++ session", sampleSeen);

// 2. puts that the C++ subscriber must see
for (let i = 0; i < 5; i++) {
  await session.put("demo/cpp/from-js", "hi-cpp", { encoding: "application/json" });
  await sleep(50);
}
say("PUT DONE");

// 3. a queryable the C++ session queries
let answered = 0;
let gotQuery;
const querySeen = new Promise((ok) => (gotQuery = ok));
const queryable = await session.declareQueryable("demo/ts/q", {
  handler: async (q) => {
    await q.reply("demo/ts/q", "yo");
    await q.finalize();
    answered++;
    gotQuery();
  },
});

// 4. a get answered by the C++ queryable
for await (const reply of await session.get("demo/cpp/q?from=js")) {
  const r = reply.result();
  if (r instanceof Sample) say(`REPLY ${r.keyexpr()} ${r.payload().toString()}`);
  else say(`REPLY-ERR ${r.payload().toString()}`);
}
say("GET DONE");

await within(10000, "query from the C++ session", querySeen);
say(`QUERIES ANSWERED ${answered > 0}`);
await queryable.undeclare();
await sub.undeclare();
await session.close();
say("CLOSED");
if (globalThis.Deno) Deno.exit(0);
process.exit(0);
