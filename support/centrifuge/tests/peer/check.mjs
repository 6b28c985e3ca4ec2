// Drives the published real-time client against a server given by URL (argv[2]) and prints
// what happens, one event per line: connected, subscribed, published, rpc, pub, done.
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';

const url = process.argv[2];
const fail = (what) => { console.log(`error ${what}`); process.exit(1); };
setTimeout(() => fail('timeout'), 20000);

const client = new Centrifuge(url, { websocket: WebSocket, token: 'tok-js', name: 'peer', minReconnectDelay: 100 });
client.on('error', (ctx) => console.log(`client-error ${JSON.stringify(ctx.error)}`));
client.on('connected', (ctx) => console.log(`connected ${ctx.client}`));

const sub = client.newSubscription('news');
const publication = new Promise((resolve) => sub.on('publication', (ctx) => resolve(ctx.data)));
sub.on('subscribed', () => console.log('subscribed news'));
sub.on('error', (ctx) => fail(`subscription ${JSON.stringify(ctx.error)}`));
sub.subscribe();
client.connect();

try {
  await client.ready(5000);
  await sub.ready(5000);
  await sub.publish({ hello: 'world', n: [1, 2.5] });
  console.log('published');
  const answer = await client.rpc('sum', { a: 1, b: 2 });
  console.log(`rpc ${JSON.stringify(answer.data)}`);
  console.log(`pub ${JSON.stringify(await publication)}`);
} catch (e) {
  fail(JSON.stringify(e));
}
client.disconnect();
console.log('done');
process.exit(0);
