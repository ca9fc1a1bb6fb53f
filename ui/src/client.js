// The one command client. Inside the desktop app every call goes over the window's message
// handler with the run's invoke key; core operations go through the app's `api` command. In a
// browser served by `qb serve`, core operations are POST /api/{name} with the page's token.

function bridge() {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qb;
  return handler && typeof window.__QB_INVOKE_KEY__ === 'string' ? handler : null;
}

export function inDesktopApp() {
  return bridge() !== null;
}

// A desktop command by name; only the desktop app has them.
export async function invoke(cmd, args = {}) {
  const handler = bridge();
  if (!handler) throw new Error(`${cmd} needs the desktop app`);
  return handler.postMessage({ key: window.__QB_INVOKE_KEY__, cmd, args });
}

function token() {
  const meta = document.querySelector('meta[name="qb-token"]');
  return meta ? meta.getAttribute('content') || '' : '';
}

// A core operation (goals, tasks, plans, patterns, test runs) by its API name.
export async function api(name, args = {}) {
  if (inDesktopApp()) return invoke('api', { name, args });
  const response = await fetch(`/api/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-qb-token': token() },
    body: JSON.stringify(args ?? {}),
  });
  let reply = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (reply && reply.ok === true) return reply.value;
  if (reply && typeof reply.error === 'string') throw new Error(reply.error);
  throw new Error(`the server answered HTTP ${response.status}`);
}

// Tells the app which panel was opened; never in the way of the page.
export function panelViewed(panel) {
  if (!inDesktopApp()) return;
  invoke('telemetry_panel', { panel }).catch(() => {});
}

// App events ("session", "microbrowser", ...) from the desktop app. Events are queued as they
// arrive and handed over once per animation frame, in arrival order, so a burst of terminal
// output is drawn once a frame. Returns a function that stops the subscription.
const eventQueue = [];
const eventHandlers = new Map();
let frameAsked = false;

function deliverEvents() {
  frameAsked = false;
  const batch = eventQueue.splice(0);
  for (const { event, payload } of batch)
    for (const handler of eventHandlers.get(event) || []) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
}

window.addEventListener('qb:event', (e) => {
  const detail = e.detail || {};
  if (typeof detail.event !== 'string' || !eventHandlers.has(detail.event)) return;
  eventQueue.push({ event: detail.event, payload: detail.payload });
  if (!frameAsked) {
    frameAsked = true;
    requestAnimationFrame(deliverEvents);
  }
});

export function onAppEvent(event, handler) {
  if (!eventHandlers.has(event)) eventHandlers.set(event, new Set());
  eventHandlers.get(event).add(handler);
  return () => eventHandlers.get(event).delete(handler);
}
