// The page's one way into the launcher, `window.kestrum`, defined before any page script runs.
// Replies and events cross as JSON text; events wait here until the page has subscribed to them.
// How a message travels is the shell's: each shell adds its transport after this file, and the
// transport calls installBridge once. The shell runs both inside one function, so nothing but
// `window.kestrum` reaches the page.
//
// A transport is made from the function that takes events ([[name, payload], ...]) and has
// send(message): a promise of the reply's text, rejected with the launcher's error.
function installBridge(makeTransport) {
  const handlers = new Map();  // event name -> Set of handlers
  const held = new Map();      // event name -> payloads that arrived before any handler

  const deliver = (event, payload) => {
    const set = handlers.get(event);
    if (!set || set.size === 0) {
      if (!held.has(event)) held.set(event, []);
      held.get(event).push(payload);
      return;
    }
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const dispatch = (batch) => { for (const [event, payload] of batch) deliver(String(event), payload); };
  const transport = makeTransport(dispatch);

  const api = {
    invoke(command, args = {}) {
      let text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(String(e && e.message || e));
      }
      return transport.send({ kind: 'invoke', cmd: String(command), args: text }).then(
        (reply) => JSON.parse(reply),
        (error) => { throw (error && typeof error.message === 'string') ? error.message : String(error); });
    },
    subscribe(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const name = String(event);
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      const waiting = held.get(name);
      if (waiting) {
        held.delete(name);
        queueMicrotask(() => { for (const payload of waiting) deliver(name, payload); });
      }
      return () => { handlers.get(name)?.delete(handler); };
    },
  };
  // The WebKit shell delivers events by calling this from its own side.
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  Object.defineProperty(window, 'kestrum', { value: Object.freeze(api), writable: false, configurable: false });
  transport.send({ kind: 'ready' }).catch(() => {});
}
