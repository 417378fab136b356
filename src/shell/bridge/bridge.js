// The page's one way into the launcher, defined before any page script runs. Replies and events
// cross as JSON text; events wait here until the page has subscribed to them.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.kestrum;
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

  const api = {
    invoke(command, args = {}) {
      let text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(String(e && e.message || e));
      }
      return channel.postMessage({ kind: 'invoke', cmd: String(command), args: text }).then(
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
  Object.defineProperty(api, '__dispatch', {
    value: (batch) => { for (const [event, payload] of batch) deliver(event, payload); },
  });
  Object.defineProperty(window, 'kestrum', { value: Object.freeze(api), writable: false, configurable: false });
  channel.postMessage({ kind: 'ready' }).catch(() => {});
})();
