// The browser behind the WebView2 stand-in: the Windows launcher under wine runs its view in the
// stand-in, which relays every call to 127.0.0.1:$KESTRUM_WV2_DOUBLE_PORT (one JSON array a line)
// and takes tab-separated commands back. Here each connection gets a page of Linux's headless
// chromium, and the two are joined both ways:
//   AddScriptToExecuteOnDocumentCreated  a chrome.webview stand-in, then the launcher's script, in
//                                        every new document
//   Navigate / Reload                    the page goes there / reloads
//   put_Bounds                           the page's viewport; Controller::Close closes the page
//   PostWebMessageAsJson                 a `message` event on chrome.webview, in the document the
//                                        launcher meant
//   every request of the page            `navigation-starting` first for the page's own documents
//                                        (cancelled: aborted), then `resource`: the launcher's bytes
//                                        and headers answer it, and nothing else is fetched
//   chrome.webview.postMessage           `message` with the document's address as its source
//   load / crash / popup                 `navigation-completed` / `process-failed` / `new-window`

import { createWriteStream } from 'node:fs';
import net from 'node:net';

// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED and COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED.
const OPERATION_CANCELED = 14;
const RENDER_PROCESS_EXITED = 1;
// A request's kind as COREWEBVIEW2_WEB_RESOURCE_CONTEXT numbers it.
const RESOURCE_CONTEXT = {
  document: 1, stylesheet: 2, image: 3, media: 4, font: 5, script: 6, xhr: 7, fetch: 8, texttrack: 9,
  eventsource: 10, websocket: 11, manifest: 12,
};
const OTHER_CONTEXT = 17;

// WebView2's chrome.webview as far as a page sees it: postMessage (serialised as JSON) and the
// `message` events of an EventTarget. The relay's two bindings stay out of the page's sight.
const WEBVIEW = `(() => {
  const post = window.__kestrumRelayPost;
  const hello = window.__kestrumRelayHello;
  delete window.__kestrumRelayPost;
  delete window.__kestrumRelayHello;
  if (typeof post !== 'function') return;
  class WebView extends EventTarget {
    postMessage(message) { post(JSON.stringify(message)); }
  }
  const webview = new WebView();
  Object.defineProperty(window, '__kestrumRelayDeliver', {
    value: (text) => webview.dispatchEvent(new MessageEvent('message', { data: JSON.parse(text) })),
  });
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  hello();
})();`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Listens on a free loopback port; every connection of a stand-in becomes a Session. */
export async function startRelay({ browser, recordDir = null }) {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const arrived = [];
  const waiting = [];
  let count = 0;
  server.on('connection', (socket) => {
    const record = recordDir ? createWriteStream(`${recordDir}/relay-${++count}.jsonl`) : null;
    const session = new Session(socket, browser, record);
    const next = waiting.shift();
    if (next) next(session); else arrived.push(session);
  });
  return {
    port: server.address().port,
    /** The next launcher's session, once its stand-in has connected and its page is open. */
    async session(ms = 30000) {
      const session = arrived.shift() || await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no stand-in connected within ${ms} ms`)), ms);
        waiting.push((s) => { clearTimeout(timer); resolve(s); });
      });
      await session.opened;
      return session;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

class Session {
  constructor(socket, browser, record) {
    this.socket = socket;
    this.record = record;
    this.calls = [];           // the launcher's calls: ['call', 'Iface::Method', args...]
    this.problems = [];        // page errors, console errors, what the relay could not do
    this.document = 0;         // the navigations the launcher let start; the newest is the page's
    this.shown = 0;            // the one whose document has its chrome.webview now
    this.crashed = false;      // the page's renderer is gone
    this.viewport = null;      // as put_Bounds set it
    this.answers = new Map();  // kind -> [{seq, resolve}]: each command's answer, in order
    this.seq = 0;
    this.outbox = [];
    this.pumping = false;
    this.ended = new Promise((resolve) => socket.on('close', resolve));
    this.opened = this.open(browser);
    // The calls that arrive meanwhile wait for the page.
    this.chain = this.opened.catch((e) => this.problems.push(`cannot open the page: ${e.message}`));
    socket.setEncoding('utf8');
    socket.setNoDelay(true);
    let pending = '';
    // Calls and answers are read in the order the stand-in wrote them, before the page is open.
    socket.on('data', (chunk) => {
      pending += chunk;
      for (let nl; (nl = pending.indexOf('\n')) >= 0;) {
        const line = pending.slice(0, nl).replace(/\r$/, '');
        pending = pending.slice(nl + 1);
        if (line) this.receive(line);
      }
    });
    socket.on('error', (e) => this.problems.push(`link: ${e.message}`));
    this.ended.then(() => {
      for (const list of this.answers.values()) for (const w of list.splice(0)) w.resolve(null);
      this.record?.end();
      this.context?.close().catch(() => {});
    });
  }

  async open(browser) {
    this.context = await browser.newContext({ viewport: { width: 960, height: 520 } });
    await this.context.exposeBinding('__kestrumRelayPost', ({ frame }, text) => {
      // Only the top document reaches WebMessageReceived; frames have an event of their own.
      if (frame === this.page.mainFrame()) this.send('message', frame.url(), text);
    });
    await this.context.exposeBinding('__kestrumRelayHello', ({ frame }) => {
      if (frame !== this.page.mainFrame()) return;
      this.shown = this.document;
      this.pump();
    });
    await this.context.route('**/*', (route) => this.request(route).catch((e) => {
      this.problems.push(`request ${route.request().url()}: ${e.message}`);
      return route.abort('failed').catch(() => {});
    }));
    await this.newPage();
  }

  // The view's page; made again when its renderer crashed, since a crashed page takes nothing more.
  async newPage() {
    const page = await this.context.newPage();
    if (this.viewport) await page.setViewportSize(this.viewport);
    const current = (fn) => (...a) => { if (page === this.page) fn(...a); };
    page.on('pageerror', current((e) => this.problems.push(`page error: ${e.message}`)));
    page.on('console', current((m) => { if (m.type() === 'error') this.problems.push(`console: ${m.text()}`); }));
    page.on('load', current(() => this.send('navigation-completed', '1', '0')));
    page.on('crash', current(() => {
      this.crashed = true;
      this.send('process-failed', String(RENDER_PROCESS_EXITED));
    }));
    page.on('popup', current(async (popup) => {
      const answer = await this.ask('new-window', popup.url());
      // Handled means that the launcher opened nothing: no window stays.
      if (!answer || answer[2]) await popup.close().catch(() => {});
    }));
    this.page = page;
  }

  receive(line) {
    this.record?.write(line + '\n');
    let r;
    try {
      r = JSON.parse(line);
    } catch {
      this.problems.push(`not JSON from the stand-in: ${line.slice(0, 200)}`);
      return;
    }
    if (r[0] === 'call') {
      this.calls.push(r);
      if (r[1] === 'ICoreWebView2::PostWebMessageAsJson') {
        // Meant for the document of the newest navigation the launcher has let start.
        this.outbox.push({ document: this.document, text: r[2] });
        this.pump();
      } else {
        this.chain = this.chain.then(() => this.follow(r)).catch((e) => this.problems.push(`${r[1]}: ${e.message}`));
      }
      return;
    }
    if (r[0] === 'error') {
      // The stand-in could not run a command: the oldest one waiting is answered with nothing.
      this.problems.push(`stand-in: ${r[1]}`);
      let oldest = null;
      for (const list of this.answers.values()) if (list[0] && (!oldest || list[0].seq < oldest[0].seq)) oldest = list;
      oldest?.shift().resolve(null);
      return;
    }
    if (r[0] === 'navigation-starting' && !r[2]) this.document += 1;
    const w = this.answers.get(r[0])?.shift();
    if (w) w.resolve(r);
  }

  send(...fields) {
    if (!this.socket.destroyed) this.socket.write(fields.join('\t') + '\n');
  }

  /** Sends a command and resolves with its answer (null once the launcher is gone). */
  ask(kind, ...fields) {
    if (this.socket.destroyed) return Promise.resolve(null);
    return new Promise((resolve) => {
      if (!this.answers.has(kind)) this.answers.set(kind, []);
      this.answers.get(kind).push({ seq: ++this.seq, resolve });
      this.send(kind, ...fields);
    });
  }

  // One at a time and in order: the page follows the launcher's calls as a view would.
  async follow([, method, ...args]) {
    const page = this.page;
    switch (method) {
      case 'ICoreWebView2::AddScriptToExecuteOnDocumentCreated':
        await this.context.addInitScript({ content: `${WEBVIEW}\n${args[0]}` });
        break;
      case 'ICoreWebView2::Navigate':
        // Until the new document exists; a cancelled navigation ends here too.
        await page.goto(args[0], { waitUntil: 'commit' }).catch(() => {});
        break;
      case 'ICoreWebView2::Reload':
        if (this.crashed) {
          // The runtime starts a new renderer for the same address.
          this.crashed = false;
          const url = page.url();
          await page.close().catch(() => {});
          await this.newPage();
          await this.page.goto(url, { waitUntil: 'commit' }).catch(() => {});
        } else {
          await page.reload({ waitUntil: 'commit' }).catch(() => {});
        }
        break;
      case 'ICoreWebView2Controller::put_Bounds': {
        const [left, top, right, bottom] = args.map(Number);
        if (right > left && bottom > top) {
          this.viewport = { width: right - left, height: bottom - top };
          await page.setViewportSize(this.viewport);
        }
        break;
      }
      case 'ICoreWebView2Controller::Close':
        await this.context.close();
        break;
      default:
        break;
    }
  }

  async request(route) {
    const request = route.request();
    const url = request.url();
    if (request.isNavigationRequest() && request.frame() === this.page.mainFrame()) {
      const answer = await this.ask('navigation-starting', url);
      if (!answer || answer[2]) {
        this.send('navigation-completed', '0', String(OPERATION_CANCELED));
        return route.abort('aborted');
      }
    }
    const answer = await this.ask('resource', url, String(RESOURCE_CONTEXT[request.resourceType()] ?? OTHER_CONTEXT));
    const res = answer && answer[1];
    // Outside the launcher's filter nothing is fetched: this machine has no network to ask.
    if (!res || !res.filtered || res.status === undefined) return route.abort('blockedbyclient');
    const headers = {};
    for (const line of res.headers.split('\r\n')) {
      const at = line.indexOf(':');
      if (at > 0) headers[line.slice(0, at).trim()] = line.slice(at + 1).trim();
    }
    return route.fulfill({ status: res.status, headers, body: Buffer.from(res.body, 'base64') });
  }

  // The launcher's messages, in order, each into the document it was posted for: one posted while
  // that document is still on its way waits for it; one for a document the page has left is
  // dropped, as the runtime drops it.
  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    try {
      while (this.outbox.length > 0) {
        const { document, text } = this.outbox[0];
        if (document > this.shown) return;  // the hello of its document pumps again
        if (!await this.deliver(document, text)) this.problems.push(`a message the page never took: ${text.slice(0, 99)}`);
        this.outbox.shift();
      }
    } finally {
      this.pumping = false;
    }
  }

  // Into the page while DOCUMENT is its document; retried while the page is busy replacing it.
  async deliver(document, text) {
    for (let attempt = 0; attempt < 50; attempt += 1) {
      if (document < this.shown) return true;
      if (await this.page.evaluate((t) => window.__kestrumRelayDeliver?.(t) !== undefined, text).catch(() => false)) {
        return true;
      }
      await sleep(100);
    }
    return this.page.isClosed();
  }
}
