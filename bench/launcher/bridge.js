// The launcher's bridge for the page shown in chromium, over HTTP to the benchmark's own server:
// every command is a POST to /command/NAME, answered as the launcher answers it, and a started
// patch is answered with one "ready" event, so that the page settles in the same state as in the
// launcher. A classic script, so that it runs before the page's modules.
(() => {
  const handlers = new Set();
  const ready = {
    phase: 'ready', completed: 100, fileProgress: 100, currentFile: '', action: '', status: '',
    filesProcessed: 304, filesTotal: 304, canPlay: true,
  };
  async function invoke(command, args = {}) {
    const response = await fetch(`/command/${command}`, { method: 'POST', body: JSON.stringify(args) });
    const reply = await response.json();
    if (command === 'start_patch') setTimeout(() => handlers.forEach((handler) => handler(ready)), 0);
    return reply;
  }
  function subscribe(event, handler) {
    if (event !== 'patch-progress') return () => {};
    handlers.add(handler);
    return () => handlers.delete(handler);
  }
  Object.defineProperty(window, 'kestrum', { value: Object.freeze({ invoke, subscribe }) });
})();
