// The editor page's service worker: it keeps the page's files, so that a reload while the agent
// cannot be reached (it restarts, the network is down) still opens the page, which says so and
// connects by itself once the agent answers. The network comes first: a reachable agent always
// serves its current files, and each answer replaces the kept copy.
const store = "vantorel-editor";
const files = ["/", "/assets/index.js", "/assets/index.css", "/assets/favicon.ico", "/assets/vantorel-logo.png"];

self.addEventListener("install", (e) => {
  e.waitUntil(caches.open(store).then((c) => c.addAll(files)).then(() => self.skipWaiting()));
});
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));

self.addEventListener("fetch", (e) => {
  const request = e.request;
  const url = new URL(request.url);
  if (request.method !== "GET" || url.origin !== location.origin || !files.includes(url.pathname)) return;
  e.respondWith(
    fetch(request).then((response) => {
      if (response.ok) {
        const copy = response.clone();
        e.waitUntil(caches.open(store).then((c) => c.put(url.pathname, copy)));
      }
      return response;
    }, () => caches.match(url.pathname).then((kept) => kept || Response.error())),
  );
});
