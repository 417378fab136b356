// WebKitGTK's transport: a script message handler whose postMessage returns a promise of the
// reply. Events arrive through window.kestrum.__dispatch, which the shell calls.
installBridge(() => {
  const channel = window.webkit.messageHandlers.kestrum;
  return { send: (message) => channel.postMessage(message) };
});
