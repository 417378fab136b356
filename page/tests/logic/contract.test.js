// The page's side of the names on the wire (page/contract.json, which the launcher's tests read
// too): the commands and arguments it sends, the event it listens to, and what it reads of each
// record the launcher sends. The page fills a missing member from its defaults, so a renamed one
// would otherwise show as a quiet zero or an empty text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { PROGRESS_EVENT, createPage } from '../../lib/controller.js';
import { DEFAULT_UI_CONFIG, INITIAL_PROGRESS, applyProgressEvent, captionRows, viewModel } from '../../lib/model.js';
import { statusView } from '../../lib/status.js';

const contract = JSON.parse(readFileSync(new URL('../../contract.json', import.meta.url), 'utf8'));

/** The names of a contract record, all of them or only those marked `which`. */
function names(record, which) {
  for (const [name, word] of Object.entries(record)) {
    assert.ok(word === 'required' || word === 'optional', `${name}: "${word}" is neither required nor optional`);
  }
  return Object.keys(record).filter((name) => which === undefined || record[name] === which).sort();
}

/** The record, with every member the page looks up written into `seen`. */
function watched(record, seen) {
  return new Proxy(record, {
    get(target, key, receiver) {
      if (typeof key === 'string') seen.add(key);
      return Reflect.get(target, key, receiver);
    },
  });
}

function assertReadsOnly(seen, record, what) {
  const unknown = [...seen].filter((name) => !Object.hasOwn(record, name));
  assert.deepEqual(unknown, [], `the page reads ${what} members the launcher never sends`);
}

const NEWS_ITEM = { date: '16.10', titleRo: 'Bine ati venit', titleEn: 'Welcome', url: 'https://example.com/news' };
const STATUS = { state: 'online', messageRo: 'Deschis', messageEn: 'Open', news: [NEWS_ITEM] };

/** The page's part of the launcher: every command it invokes and the events it subscribes to. */
function recordingBridge(replies) {
  const calls = [];
  const subscribed = [];
  const handlers = [];
  return {
    calls,
    subscribed,
    emit(payload) { for (const handler of handlers) handler(payload); },
    subscribe(event, handler) {
      subscribed.push(event);
      handlers.push(handler);
      return () => {};
    },
    invoke(command, args = {}) {
      calls.push([command, args]);
      return Promise.resolve(Object.hasOwn(replies, command) ? replies[command] : null);
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('every command the page invokes, with the arguments the launcher reads', async () => {
  const bridge = recordingBridge({ get_ui_config: { ...DEFAULT_UI_CONFIG, autoLaunchSeconds: 0 }, get_status: STATUS });
  const page = createPage({ bridge, query: new URLSearchParams(), render: viewModel });
  await page.load();
  await flush();
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'ready', canPlay: true });
  // Every button, in an order where each one does something.
  page.openSettings();
  page.openHomepage();
  page.openDiscord();
  page.openNews(0);
  page.minimize();
  page.drag();
  page.close();
  await page.verifyAll();
  bridge.emit({ ...INITIAL_PROGRESS, phase: 'ready', canPlay: true });
  await page.pressStart(false);
  await flush();
  page.dispose();

  const sent = {};
  for (const [command, args] of bridge.calls) {
    assert.ok(Object.hasOwn(contract.commands, command), `the launcher has no command ${command}`);
    const known = contract.commands[command];
    for (const name of Object.keys(args)) {
      assert.ok(Object.hasOwn(known, name), `${command} takes no argument ${name}`);
    }
    for (const name of names(known, 'required')) {
      assert.ok(Object.hasOwn(args, name), `${command} is sent without its ${name}`);
    }
    sent[command] = [...new Set([...(sent[command] || []), ...Object.keys(args)])].sort();
  }
  // Each command and each of its arguments is used by the page under the contract's name.
  const expected = Object.fromEntries(Object.entries(contract.commands).map(([command, args]) => [command, names(args)]));
  assert.deepEqual(sent, expected);
  assert.deepEqual(bridge.subscribed, [contract.progressEvent.name]);
  // Each value the launcher knows is one the page sends, and the page sends no other.
  const sentValues = (command, name) => [...new Set(bridge.calls.filter(([c]) => c === command).map(([, a]) => a[name]))].sort();
  assert.deepEqual(sentValues('open_link', 'link'), [...contract.values.linkTargets].sort());
  assert.deepEqual(sentValues('window_action', 'action'), [...contract.values.windowActions].sort());
});

test('the progress event: its name, a fresh record of exactly the members always sent, nothing else read', () => {
  const { members } = contract.progressEvent;
  assert.equal(PROGRESS_EVENT, contract.progressEvent.name);
  assert.deepEqual(Object.keys(INITIAL_PROGRESS).sort(), names(members, 'required'));

  const seen = new Set();
  const phases = [INITIAL_PROGRESS.phase, ...contract.values.phases];
  for (const phase of phases) {
    const progress = { ...INITIAL_PROGRESS, phase, canPlay: phase === 'ready', filesTotal: 3, message: 'told' };
    viewModel({ progress: watched(progress, seen), ui: DEFAULT_UI_CONFIG, status: null, countdown: 0,
      launched: false, queryLang: null });
    applyProgressEvent(watched(progress, seen), watched({ phase: 'error', message: 'told' }, seen));
  }
  assertReadsOnly(seen, members, 'progress');
  for (const name of names(members, 'optional')) assert.ok(seen.has(name), `the page never reads ${name}`);
});

test('the UI configuration: the defaults hold exactly its members, and the page reads no other', () => {
  assert.deepEqual(Object.keys(DEFAULT_UI_CONFIG).sort(), names(contract.uiConfig));
  const seen = new Set();
  for (const queryLang of [null, 'en']) {
    viewModel({ progress: INITIAL_PROGRESS, ui: watched({ ...DEFAULT_UI_CONFIG }, seen), status: null, countdown: 0,
      launched: false, queryLang });
  }
  assertReadsOnly(seen, contract.uiConfig, 'UI configuration');
});

test('the status and its news items: the page reads exactly their members', () => {
  const seen = new Set();
  const seenInItems = new Set();
  for (const lang of ['ro', 'en']) {
    statusView(watched({ ...STATUS, news: [watched({ ...NEWS_ITEM }, seenInItems)] }, seen), lang);
  }
  assert.deepEqual([...seen].sort(), names(contract.status.members));
  assert.deepEqual([...seenInItems].sort(), names(contract.status.newsItem));
});

test('every phase the launcher sends has its own caption, none falls to the one for a phase unknown', () => {
  const unknown = captionRows({ ...INITIAL_PROGRESS, phase: 'no such phase', filesTotal: 3 }, 'en');
  for (const phase of contract.values.phases) {
    const rows = captionRows({ ...INITIAL_PROGRESS, phase, filesTotal: 3 }, 'en');
    assert.notDeepEqual({ ...rows, tooltip: '' }, { ...unknown, tooltip: '' }, `${phase} reads as a phase unknown`);
  }
});

test('the server states the launcher passes on each get their own pill; any other reads as offline', () => {
  const pill = (state) => statusView({ ...STATUS, state }, 'en').pill;
  for (const state of contract.values.statusStates) assert.equal(pill(state).state, state);
  assert.equal(pill('closed').state, 'offline');
});
