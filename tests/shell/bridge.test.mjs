// The bridge script as each shell adds it to the page: the shared part with one transport, put
// together the way shell::bridge_script does, run in a fresh context with a stand-in for the
// browser's side (WebKit's message handler, WebView2's chrome.webview). The same behaviours are
// asked of both transports: ready first, commands with their arguments as JSON text, replies and
// errors matched to their call, events held until the page subscribes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = (name) => readFileSync(new URL(`../../src/shell/bridge/${name}`, import.meta.url), 'utf8');
const script = (transport) => `(() => {\n'use strict';\n${source('bridge.js')}\n${source(transport)}\n})();\n`;

// Each harness runs the script and plays the launcher: `sent` holds what the page sent, in order;
// answer(i, ok, value) answers the i-th message; events(batch) sends events the launcher's way.
const harnesses = {
  webkit() {
    const sent = [];
    const pending = [];
    const window = {
      webkit: {
        messageHandlers: {
          kestrum: {
            postMessage(message) {
              sent.push(structuredClone(message));
              return new Promise((resolve, reject) => pending.push({ resolve, reject }));
            },
          },
        },
      },
    };
    const context = vm.createContext({ window, console, queueMicrotask, structuredClone });
    vm.runInContext(script('webkit.js'), context);
    return {
      window,
      sent,
      answer(i, ok, value) {
        // WebKit rejects with an Error carrying the native side's message.
        if (ok) pending[i].resolve(value); else pending[i].reject(new Error(value));
      },
      events(batch) { window.kestrum.__dispatch(batch); },
    };
  },
  webview2() {
    const sent = [];
    const listeners = [];
    const window = {
      chrome: {
        webview: {
          postMessage(message) { sent.push(structuredClone(message)); },
          addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
        },
      },
    };
    const context = vm.createContext({ window, console, queueMicrotask, structuredClone });
    vm.runInContext(script('webview2.js'), context);
    const post = (data) => { for (const fn of listeners) fn({ data }); };
    return {
      window,
      sent,
      answer(i, ok, value) { post({ id: sent[i].id, ok, value }); },
      events(batch) { post({ events: batch }); },
      post,
    };
  },
};

const tick = () => new Promise((resolve) => setImmediate(resolve));
const withoutId = ({ id, ...rest }) => rest;
// Values made in the script's own context, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

for (const [name, make] of Object.entries(harnesses)) {
  test(`${name}: the page says it is ready before anything else, and gets only window.kestrum`, () => {
    const h = make();
    assert.deepEqual(h.sent.map(withoutId), [{ kind: 'ready' }]);
    const { kestrum } = h.window;
    assert.ok(Object.isFrozen(kestrum));
    assert.throws(() => { h.window.kestrum = {}; });
    assert.deepEqual(Object.keys(h.window).sort(), Object.keys(make().window).sort());
    assert.equal(typeof h.window.installBridge, 'undefined');
  });

  test(`${name}: commands carry their arguments as JSON text; replies and errors reach their call`, async () => {
    const h = make();
    const first = h.window.kestrum.invoke('get_ui_config');
    const second = h.window.kestrum.invoke('start_patch', { forceVerify: true });
    const third = h.window.kestrum.invoke('open_link', null);
    assert.deepEqual(h.sent.slice(1).map(withoutId), [
      { kind: 'invoke', cmd: 'get_ui_config', args: '{}' },
      { kind: 'invoke', cmd: 'start_patch', args: '{"forceVerify":true}' },
      { kind: 'invoke', cmd: 'open_link', args: '{}' },
    ]);
    const refused = assert.rejects(third, (e) => e === 'unknown link target');
    // Answered out of order: each reply still finds its own call.
    h.answer(3, false, 'unknown link target');
    h.answer(1, true, '{"language":"en"}');
    h.answer(2, true, 'null');
    assert.deepEqual(plain(await first), { language: 'en' });
    assert.equal(await second, null);
    await refused;
  });

  test(`${name}: arguments that cannot be sent are refused on the page's side`, async () => {
    const h = make();
    const loop = {};
    loop.self = loop;
    await assert.rejects(h.window.kestrum.invoke('x', loop), (e) => typeof e === 'string' && e.length > 0);
    assert.equal(h.sent.length, 1);
  });

  test(`${name}: events wait for a subscriber, in order, and go to every subscriber after`, async () => {
    const h = make();
    h.events([['patch-progress', { n: 1 }], ['patch-progress', { n: 2 }], ['other', 'x']]);
    const seen = [];
    const stop = h.window.kestrum.subscribe('patch-progress', (p) => seen.push(['a', p.n]));
    assert.deepEqual(seen, [], 'held events come after subscribe returns');
    await tick();
    assert.deepEqual(seen, [['a', 1], ['a', 2]]);
    h.window.kestrum.subscribe('patch-progress', () => { throw new Error('a broken handler'); });
    h.window.kestrum.subscribe('patch-progress', (p) => seen.push(['b', p.n]));
    const errors = console.error;
    console.error = () => {};
    try {
      h.events([['patch-progress', { n: 3 }]]);
    } finally {
      console.error = errors;
    }
    stop();
    h.events([['patch-progress', { n: 4 }]]);
    assert.deepEqual(seen, [['a', 1], ['a', 2], ['a', 3], ['b', 3], ['b', 4]]);
    assert.throws(() => h.window.kestrum.subscribe('patch-progress', 'not a function'), (e) => e.name === 'TypeError');
  });
}

test('webview2: each call has an id of its own, and stray or malformed messages change nothing', async () => {
  const h = harnesses.webview2();
  const call = h.window.kestrum.invoke('get_status');
  const ids = h.sent.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length);
  for (const data of [null, 'text', 42, { id: 999, ok: true, value: '1' }, { events: 'not a list' }]) h.post(data);
  h.answer(1, true, '{"state":"online"}');
  // A second reply to the same id is no longer waited for.
  h.answer(1, true, '{"state":"offline"}');
  assert.deepEqual(plain(await call), { state: 'online' });
});

test('webview2: a message the browser will not take fails its call', async () => {
  const h = harnesses.webview2();
  h.window.chrome.webview.postMessage = () => { throw new Error('the view is gone'); };
  await assert.rejects(h.window.kestrum.invoke('get_status'), (e) => e === 'the view is gone');
});
