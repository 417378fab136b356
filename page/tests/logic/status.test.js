import { test } from 'node:test';
import assert from 'node:assert/strict';

import { DEFAULT_UI_CONFIG, INITIAL_PROGRESS, viewModel } from '../../lib/model.js';
import { LIMITS, isOpenableLink, serverText, statusView } from '../../lib/status.js';

const x = (n) => 'x'.repeat(n);
const codePoints = (s) => [...s].length;

test('server texts: controls dropped, breaks made spaces, cut with an ellipsis on a whole character', () => {
  const cases = [
    // [text, bound, shown]
    ['17.10', LIMITS.date, '17.10'],
    [x(40), 40, x(40)],
    [x(41), 40, `${x(39)}\u2026`],
    // A cut by code units would leave half of the emoji before the ellipsis.
    [`${x(38)}\u{1F600}zzzzz`, 40, `${x(38)}\u{1F600}\u2026`],
    ['\u{1F600}'.repeat(50), 40, `${'\u{1F600}'.repeat(39)}\u2026`],
    [`${x(38)} ${x(10)}`, 40, `${x(38)}\u2026`],
    ['Patch notes \u202Etxt.exe', 200, 'Patch notes txt.exe'],
    ['\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069ok', 200, 'ok'],
    ['a\u0000b\u0007c\u001Bd\u007Fe\u0080f\u009Bg', 200, 'abcdefg'],
    ['\r\n  line one\nline two\tend\r\n', 200, 'line one line two end'],
    ['a\u2028b\u0085c', 200, 'a b c'],
    // Dropped characters do not count towards the bound.
    [`${'\u202E'.repeat(500)}short`, 10, 'short'],
    ['half \uD800 pair \uDC00', 200, 'half \uFFFD pair \uFFFD'],
    // Marks and letters of right-to-left scripts are text like any other.
    ['\u05E9\u05DC\u05D5\u05DD \u200F!', 200, '\u05E9\u05DC\u05D5\u05DD \u200F!'],
    ['\u202E\u0000\n', 200, ''],
    [x(28_000_000), LIMITS.title, `${x(199)}\u2026`],
    [17, 40, ''],
    [null, 40, ''],
    [{ toString: () => 'object' }, 40, ''],
  ];
  for (const [text, max, shown] of cases) {
    const label = typeof text === 'string' ? JSON.stringify(text.slice(0, 60)) : String(text);
    const got = serverText(text, max);
    assert.equal(got, shown, label);
    assert.ok(codePoints(got) <= max, label);
  }
});

test('news links: only an https address written out in full, with a host and nothing hidden in it', () => {
  const open = ['https://example.com/', 'https://example.com:8443/news/1?a=b#c', 'https://\u4F8B\u3048.jp/n',
    'https://192.0.2.7/x'];
  const refused = [
    'http://example.com/', 'ftp://example.com/', 'javascript:alert(1)', 'data:text/html,x', 'file:///etc/passwd',
    // The launcher checks the literal prefix; these parse as https in a browser all the same.
    'HTTPS://example.com/', 'https:example.com', 'https:/example.com',
    'https://', 'https:///', 'https://:443/', 'https://[::1',
    'https://exa mple.com/', 'https://example.com/a b', ' https://example.com/', 'https://example.com/\n',
    'https://example.com/\t', 'https://example.com/\u00A0', 'https://example.com/\u2028', 'https://example.com/\u0000',
    'https://example.com/\u0085', 'https://example.com/\u202Egpj.exe', 'https://example.com/\u2066',
    '', null, undefined, 42, { href: 'https://example.com/' },
  ];
  for (const url of open) assert.equal(isOpenableLink(url), true, url);
  for (const url of refused) assert.equal(isOpenableLink(url), false, JSON.stringify(url));
});

test('status column: shown only with something to say; news without an address disabled', () => {
  assert.equal(statusView(null, 'ro'), null);
  assert.equal(statusView({ state: '', messageRo: '', messageEn: '', news: [] }, 'ro'), null);
  const view = statusView({ state: 'maintenance', messageRo: 'Mentenanta', messageEn: 'Maintenance until 18:00',
    news: [{ date: '1.2', titleRo: 'Ro', titleEn: 'En', url: 'https://x/' }, { date: '2.2', titleRo: 'b', titleEn: 'B', url: '' }] }, 'en');
  assert.deepEqual(view, { pill: { state: 'maintenance', text: 'MAINTENANCE' }, message: 'Maintenance until 18:00',
    news: [{ index: 0, date: '1.2', title: 'En', enabled: true }, { index: 1, date: '2.2', title: 'B', enabled: false }] });
  assert.deepEqual(statusView({ state: 'offline', messageRo: '', messageEn: '', news: [] }, 'ro').pill,
    { state: 'offline', text: 'SERVER OFFLINE' });
  assert.equal(statusView({ state: '', messageRo: 'doar un mesaj', messageEn: '', news: [] }, 'ro').pill, null);
});

test('a hostile status: the pill says a known word, every text is cleaned and cut, bad links are disabled', () => {
  const view = statusView({
    state: 'online',
    messageEn: `Online until \u202E00:81 ${x(300)}`,
    news: [
      { date: x(100), titleEn: `Patch notes \u202Etxt.exe ${x(500)}`, url: 'https://example.com/n' },
      { date: '17.10\u0000', titleEn: 'Link\nbreak', url: 'javascript:alert(1)' },
      { date: 17, titleEn: ['not', 'text'], url: 'https://example.com/\n' },
      null,
    ],
  }, 'en');
  assert.equal(view.message, `Online until 00:81 ${x(140)}\u2026`);
  assert.deepEqual(view.news, [
    { index: 0, date: `${x(39)}\u2026`, title: `Patch notes txt.exe ${x(179)}\u2026`, enabled: true },
    { index: 1, date: '17.10', title: 'Link break', enabled: false },
    { index: 2, date: '', title: '', enabled: false },
  ]);

  // An unknown state names no class of its own and never leaves the pill without words.
  for (const state of ['constructor', 'toString', '__proto__', 'online extra', 'online\u202E', 'x'.repeat(10_000)]) {
    assert.deepEqual(statusView({ state }, 'ro').pill, { state: 'offline', text: 'SERVER OFFLINE' }, state.slice(0, 20));
  }
  // Nothing left to show once the controls are gone.
  assert.equal(statusView({ state: '', messageRo: '\u202E\u0000\n', news: [] }, 'ro'), null);
});

test('a long news list: only the shown items are read, in order, by their index in the list', () => {
  const news = Array.from({ length: 20_000 }, (_, i) => ({ date: `${i}`, titleRo: `t${i}`, url: 'https://example.com/' }));
  for (let i = LIMITS.news; i < news.length; i += 997) {
    Object.defineProperty(news, i, { get() { throw new Error(`item ${i} read`); } });
  }
  const view = statusView({ state: 'online', news }, 'ro');
  assert.deepEqual(view.news.map((n) => [n.index, n.date, n.title]), [[0, '0', 't0'], [1, '1', 't1'], [2, '2', 't2']]);
});

test('the view model keeps the same status view until the status object or the language changes', () => {
  const status = { state: 'online', messageRo: 'a', messageEn: 'b', news: [{ date: '1', titleRo: 'r', url: 'https://x/' }] };
  const state = { progress: { ...INITIAL_PROGRESS, phase: 'downloading' }, ui: DEFAULT_UI_CONFIG, status, countdown: 0,
    launched: false, queryLang: 'ro' };
  const first = viewModel(state).status;
  assert.equal(viewModel({ ...state, progress: { ...state.progress, completed: 50 } }).status, first);
  const english = viewModel({ ...state, queryLang: 'en' }).status;
  assert.notEqual(english, first);
  assert.equal(english.message, 'b');
  const replaced = viewModel({ ...state, queryLang: 'en', status: { ...status, messageEn: 'c' } }).status;
  assert.equal(replaced.message, 'c');
  assert.equal(viewModel({ ...state, status: null }).status, null);
});
