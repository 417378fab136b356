import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

import { createPage } from '../../lib/controller.js';
import { INITIAL_PROGRESS } from '../../lib/model.js';

const UI = { serverName: 'Kestrum', launcherName: 'Kestrum Launcher', autoLaunchSeconds: 30, closeAfterLaunch: true,
  previewMode: false, language: 'en', launcherVersion: '1.0.0' };
const READY = { ...INITIAL_PROGRESS, phase: 'ready', completed: 100, fileProgress: 100, action: 'Download completed',
  filesProcessed: 5, filesTotal: 5, canPlay: true };

/** A launcher that records every command; `replies[command]` is a value, an Error to reject with, or a function. */
function fakeBridge(replies = {}) {
  const calls = [];
  const handlers = new Map();
  return {
    calls,
    names: () => calls.map((c) => c[0]),
    emit(payload) { for (const h of handlers.get('patch-progress') || []) h(payload); },
    subscribers: () => (handlers.get('patch-progress') || []).length,
    subscribe(event, handler) {
      calls.push(['subscribe', event]);
      handlers.set(event, [...(handlers.get(event) || []), handler]);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
    invoke(command, args = {}) {
      calls.push([command, args]);
      let reply = Object.prototype.hasOwnProperty.call(replies, command) ? replies[command] : (command === 'get_ui_config' ? UI : null);
      if (typeof reply === 'function') reply = reply(args);
      if (reply instanceof Error || (reply && reply.reject !== undefined)) return Promise.reject(reply.reject ?? reply);
      return Promise.resolve(reply);
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Mocked timers fire only what was due when a tick began, so time moves one second at a time.
function seconds(t, n) {
  for (let i = 0; i < n; i++) t.mock.timers.tick(1000);
}

async function loadedPage(bridge, query = '') {
  const renders = [];
  const page = createPage({ bridge, query: new URLSearchParams(query), render: (s) => renders.push(structuredClone(s)) });
  await page.load();
  await flush();
  return { page, renders };
}

test('load sequence: subscribe, configuration, status (not awaited), then one start_patch', async () => {
  let answerStatus;
  const bridge = fakeBridge({ get_status: () => new Promise((resolve) => { answerStatus = resolve; }) });
  const { page } = await loadedPage(bridge);
  assert.deepEqual(bridge.calls, [['subscribe', 'patch-progress'], ['get_ui_config', {}], ['get_status', {}],
    ['start_patch', { forceVerify: false }]]);
  assert.equal(page.state.ui.launcherName, 'Kestrum Launcher');
  assert.equal(page.state.status, null);
  answerStatus({ state: 'online', messageRo: 'a', messageEn: 'b', news: [] });
  await flush();
  assert.equal(page.state.status.state, 'online');
  page.dispose();
  assert.equal(bridge.subscribers(), 0);
});

test('load sequence failures: the page shows the error; a status failure changes nothing', async () => {
  const cases = [
    [{ get_ui_config: new Error('the patcher configuration embedded in the executable is invalid') },
      'the patcher configuration embedded in the executable is invalid', ['subscribe', 'get_ui_config']],
    [{ get_ui_config: { reject: 'plain text refusal' } }, 'plain text refusal', ['subscribe', 'get_ui_config']],
    [{ start_patch: new Error('missing field `forceVerify`') }, 'missing field `forceVerify`',
      ['subscribe', 'get_ui_config', 'get_status', 'start_patch']],
  ];
  for (const [replies, message, names] of cases) {
    const bridge = fakeBridge(replies);
    const { page } = await loadedPage(bridge);
    assert.deepEqual(bridge.names(), names);
    assert.deepEqual(page.state.progress, { ...INITIAL_PROGRESS, phase: 'error', message });
    page.dispose();
  }

  const broken = fakeBridge();
  broken.subscribe = () => { throw new Error('no event channel'); };
  const { page: noEvents } = await loadedPage(broken);
  assert.equal(noEvents.state.progress.message, 'no event channel');
  assert.deepEqual(broken.names(), []);

  const statusFails = fakeBridge({ get_status: new Error('whatever') });
  const { page } = await loadedPage(statusFails);
  assert.equal(page.state.status, null);
  assert.equal(page.state.progress.phase, 'starting');
  statusFails.emit({ ...INITIAL_PROGRESS, phase: 'checking', filesTotal: 3 });
  assert.equal(page.state.progress.phase, 'checking');
  page.dispose();
});

test('countdown: 30 seconds down to 1, then exactly one launch and the close', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const bridge = fakeBridge();
  const { page, renders } = await loadedPage(bridge);
  bridge.emit(READY);
  assert.equal(page.state.countdown, 30);
  const seen = [];
  for (let i = 0; i < 29; i++) {
    seen.push(page.state.countdown);
    t.mock.timers.tick(1000);
  }
  assert.deepEqual(seen, Array.from({ length: 29 }, (_, i) => 30 - i));
  assert.equal(page.state.countdown, 1);
  assert.deepEqual(bridge.names().filter((n) => n === 'launch_game'), []);
  t.mock.timers.tick(1000);
  await flush();
  assert.deepEqual(bridge.calls.slice(-2), [['launch_game', { instances: 1 }], ['request_close', { force: true }]]);
  seconds(t, 60);
  await flush();
  assert.equal(bridge.names().filter((n) => n === 'launch_game').length, 1);
  assert.ok(renders.some((r) => r.countdown === 1));
  assert.equal(page.state.countdown, 0);
  page.dispose();
});

test('countdown: none with autoLaunchSeconds 0; a second ready event does not restart it', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const off = fakeBridge({ get_ui_config: { ...UI, autoLaunchSeconds: 0 } });
  const { page } = await loadedPage(off);
  off.emit(READY);
  seconds(t, 120);
  await flush();
  assert.equal(page.state.countdown, 0);
  assert.ok(!off.names().includes('launch_game'));
  page.dispose();

  const on = fakeBridge();
  const { page: again } = await loadedPage(on);
  on.emit(READY);
  seconds(t, 5);
  on.emit(READY);
  assert.equal(again.state.countdown, 25);
  again.dispose();
});

test('countdown stops when the client stops being playable', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const bridge = fakeBridge();
  const { page } = await loadedPage(bridge);
  bridge.emit(READY);
  seconds(t, 3);
  await page.verifyAll();
  assert.equal(page.state.countdown, 0);
  seconds(t, 60);
  await flush();
  assert.ok(!bridge.names().includes('launch_game'));
  assert.deepEqual(bridge.calls.at(-1), ['start_patch', { forceVerify: true }]);
  page.dispose();
});

test('a double press launches once; Control asks for two clients; no close when not configured', async () => {
  let finish;
  const bridge = fakeBridge({ get_ui_config: { ...UI, closeAfterLaunch: false },
    launch_game: () => new Promise((resolve) => { finish = resolve; }) });
  const { page } = await loadedPage(bridge);
  bridge.emit(READY);
  page.pressStart(true);
  page.pressStart(true);
  page.pressStart(false);
  finish(null);
  await flush();
  assert.deepEqual(bridge.calls.filter((c) => c[0] === 'launch_game'), [['launch_game', { instances: 2 }]]);
  assert.ok(!bridge.names().includes('request_close'));
  assert.equal(page.state.launched, true);
  page.dispose();
});

test('nothing launches before the client can play', async () => {
  const bridge = fakeBridge();
  const { page } = await loadedPage(bridge);
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'downloading', filesTotal: 3 });
  await page.pressStart(false);
  bridge.emit({ ...READY, canPlay: false });
  await page.pressStart(false);
  assert.ok(!bridge.names().includes('launch_game'));
  page.dispose();
});

test('a failing launch or close returns to the error state, and allows another try', async () => {
  for (const replies of [{ launch_game: new Error('The client is not ready yet.') },
    { request_close: { reject: 'The client is not ready yet.' } }]) {
    const bridge = fakeBridge({ ...replies, get_ui_config: { ...UI, autoLaunchSeconds: 0 } });
    const { page } = await loadedPage(bridge);
    bridge.emit(READY);
    await page.pressStart(false);
    assert.equal(page.state.progress.phase, 'error');
    assert.equal(page.state.progress.canPlay, false);
    assert.equal(page.state.progress.message, 'The client is not ready yet.');
    assert.equal(page.state.progress.filesTotal, 5);
    assert.equal(page.state.launched, false);
    assert.equal(page.state.launching, false);
    // In error the start button retries.
    await page.pressStart(false);
    assert.deepEqual(bridge.calls.at(-1), ['start_patch', { forceVerify: false }]);
    bridge.emit(READY);
    await page.pressStart(false);
    assert.equal(bridge.names().filter((n) => n === 'launch_game').length, 2);
    page.dispose();
  }
});

test('retry and verify all: checking at once, message and canPlay cleared, counters kept', async () => {
  const bridge = fakeBridge();
  const { page } = await loadedPage(bridge);
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'downloading', completed: 30, filesProcessed: 2, filesTotal: 8 });
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'error', message: 'request failed' });
  const retry = page.pressStart(false);
  assert.deepEqual(page.state.progress, { ...INITIAL_PROGRESS, phase: 'checking', completed: 30, filesProcessed: 2,
    filesTotal: 8, action: '', status: '' });
  await retry;
  assert.deepEqual(bridge.calls.at(-1), ['start_patch', { forceVerify: false }]);

  bridge.emit(READY);
  await page.verifyAll();
  assert.deepEqual(bridge.calls.at(-1), ['start_patch', { forceVerify: true }]);
  // Busy now: the link is hidden, and a stray call starts nothing.
  const count = bridge.calls.length;
  await page.verifyAll();
  assert.equal(bridge.calls.length, count);
  page.dispose();
});

test('a refused start_patch from a button shows the error instead of waiting forever', async () => {
  let refuse = false;
  const bridge = fakeBridge({ start_patch: () => (refuse ? { reject: 'shell refused' } : null) });
  const { page } = await loadedPage(bridge);
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'error', message: 'timeout' });
  refuse = true;
  await page.pressStart(false);
  assert.equal(page.state.progress.phase, 'error');
  assert.equal(page.state.progress.message, 'shell refused');
  page.dispose();
});

test('close asks only while busy; the other buttons send their commands', async () => {
  const bridge = fakeBridge({ open_link: new Error('Windows could not open the requested URL') });
  const { page } = await loadedPage(bridge, 'lang=ro');
  page.close();
  assert.deepEqual(bridge.calls.at(-1), ['request_close', { force: false,
    question: 'Sigur vrei sa inchizi launcherul? Actualizarea se va relua data viitoare.' }]);
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'error', message: 'x' });
  page.close();
  assert.equal(bridge.calls.at(-1)[1].force, true);
  bridge.emit(READY);
  page.close();
  assert.equal(bridge.calls.at(-1)[1].force, true);

  page.state.status = { state: 'online', messageRo: '', messageEn: '', news: [{ url: 'https://a/' }, { url: '' }] };
  page.openNews(1);
  page.openNews(0);
  page.openHomepage();
  page.openDiscord();
  page.openSettings();
  page.minimize();
  page.drag();
  await flush();
  assert.deepEqual(bridge.calls.slice(-6), [
    ['open_link', { link: 'news', index: 0 }], ['open_link', { link: 'homepage' }], ['open_link', { link: 'discord' }],
    ['launch_config', {}], ['window_action', { action: 'minimize' }], ['window_action', { action: 'drag' }]]);
  assert.equal(page.state.progress.phase, 'ready', 'a refused link leaves the page as it was');

  bridge.emit({ ...INITIAL_PROGRESS, phase: 'checking' });
  const count = bridge.calls.length;
  page.openSettings();
  assert.equal(bridge.calls.length, count, 'settings only when the client can play');
  page.dispose();
});

test('news: only a shown item whose link the launcher opens is sent', async () => {
  const bridge = fakeBridge();
  const { page } = await loadedPage(bridge);
  page.state.status = { state: 'online', news: [{ url: 'http://example.com/' }, { url: 'https://example.com/a b' },
    { url: 'https://example.com/ok' }, { url: 'https://example.com/past-the-column' }] };
  const before = bridge.calls.length;
  for (const index of [0, 1, 3, 20_000, -1, 1.5, '2', undefined, 2]) page.openNews(index);
  await flush();
  assert.deepEqual(bridge.calls.slice(before), [['open_link', { link: 'news', index: 2 }]]);
  page.dispose();
});

test('outside the launcher: preview data, no command, and the countdown ends with nothing launched', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const renders = [];
  const page = createPage({ bridge: null, query: new URLSearchParams('state=ready&status=0'), render: (s) => renders.push(s.countdown) });
  await page.load();
  assert.equal(page.state.progress.phase, 'ready');
  assert.equal(page.state.status, null);
  assert.equal(page.state.countdown, 30);
  page.pressStart(false);
  page.close();
  seconds(t, 30);
  assert.equal(page.state.countdown, 0);
  assert.equal(page.state.launched, false);
  seconds(t, 60);
  assert.equal(page.state.countdown, 0);
  page.dispose();
});
