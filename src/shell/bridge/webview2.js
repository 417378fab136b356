// WebView2's transport: web messages both ways. A call carries an id; the launcher answers
// {id, ok, value} to it, and sends events as {events: [[name, payload], ...]}.
installBridge((dispatch) => {
  const webview = window.chrome.webview;
  const waiting = new Map();
  let next = 0;
  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || typeof message !== 'object') return;
    if (Array.isArray(message.events)) {
      dispatch(message.events);
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    if (message.ok === true) call.resolve(String(message.value)); else call.reject(new Error(String(message.value)));
  });
  return {
    send: (message) => new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, { resolve, reject });
      try {
        webview.postMessage({ ...message, id });
      } catch (e) {
        waiting.delete(id);
        reject(e);
      }
    }),
  };
});
