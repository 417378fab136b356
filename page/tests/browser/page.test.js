// The page in Debian's chromium, served from its asset list under the launcher's policy:
// the preview states outside the launcher, then the page inside it with a fake bridge.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchChromium, VIEWPORT } from '../../tools/browser.js';
import { startPageServer } from '../support/server.js';

const SHOTS = process.env.PAGE_SCREENSHOTS || join(tmpdir(), 'kestrum-page-screenshots');
mkdirSync(SHOTS, { recursive: true });

let server;
let browser;

before(async () => {
  server = await startPageServer();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page that records console errors, failed loads and policy violations. */
async function openPage(query, bridgeConfig) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error' || msg.type() === 'warning') problems.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`failed: ${req.url()}`));
  page.on('response', (res) => { if (res.status() >= 400) problems.push(`${res.status()}: ${res.url()}`); });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (bridgeConfig) await page.addInitScript(installFakeBridge, bridgeConfig);
  await page.goto(`${server.origin}/index.html${query}`);
  await page.waitForSelector('.fereastra[data-ready="1"]');
  const check = async () => {
    const violations = await page.evaluate(() => window.__violations || []);
    assert.deepEqual([...problems, ...violations], [], 'no console error, failed load or policy violation');
  };
  return { page, check, close: () => context.close() };
}

// Runs in the page before its scripts: the launcher's bridge, frozen, recording every call.
function installFakeBridge(config) {
  const calls = [];
  const handlers = new Map();
  const replies = config.replies || {};
  // A long news list is made here rather than sent over: `newsCopies` numbered copies of the first item.
  for (const reply of Object.values(replies)) {
    if (!reply.newsCopies) continue;
    const [item] = reply.value.news;
    reply.value.news = Array.from({ length: reply.newsCopies }, (_, i) => ({ ...item, titleEn: `${i}:${item.titleEn}` }));
  }
  window.__fake = {
    calls,
    emit(payload) { for (const handler of handlers.get('patch-progress') || []) handler(JSON.parse(JSON.stringify(payload))); },
  };
  const bridge = Object.freeze({
    invoke(command, args = {}) {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      const reply = replies[command];
      if (reply && reply.error !== undefined) return Promise.reject(new Error(reply.error));
      return Promise.resolve(reply && 'value' in reply ? reply.value : null);
    },
    subscribe(event, handler) {
      calls.push(['subscribe', event]);
      handlers.set(event, [...(handlers.get(event) || []), handler]);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
  });
  Object.defineProperty(window, 'kestrum', { value: bridge, writable: false, configurable: false });
}

async function loadedFaces(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded')
      .map((f) => `${f.family.replace(/["']/g, '')} ${f.weight}${f.unicodeRange.startsWith('U+100') ? ' ext' : ''}`);
  });
}

async function outsideFrame(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > 960 || root.scrollHeight > 520) out.push(`document ${root.scrollWidth}x${root.scrollHeight}`);
    const frame = document.querySelector('.fereastra');
    for (const el of document.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      // What a box inside the window clips on purpose (a line cut with an ellipsis) is not drawn.
      let { left, top, right, bottom } = r;
      for (let up = el.parentElement; up && up !== frame && frame.contains(up); up = up.parentElement) {
        if (getComputedStyle(up).overflow === 'visible') continue;
        const clip = up.getBoundingClientRect();
        [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top), Math.min(right, clip.right),
          Math.min(bottom, clip.bottom)];
      }
      if (left < -0.5 || top < -0.5 || right > 960.5 || bottom > 520.5) out.push(`${el.className} ${JSON.stringify(r)}`);
    }
    return out;
  });
}

// The characters of an element's text in the order they are drawn, left to right (one line).
async function drawnText(locator) {
  return locator.evaluate((el) => {
    const drawn = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const [i, ch] of [...node.data].entries()) {
        const start = [...node.data].slice(0, i).join('').length;
        const range = document.createRange();
        range.setStart(node, start);
        range.setEnd(node, start + ch.length);
        const box = range.getBoundingClientRect();
        if (box.width > 0) drawn.push([box.left, ch]);
      }
    }
    return drawn.sort((a, b) => a[0] - b[0]).map(([, ch]) => ch).join('');
  });
}

const text = (page, selector) => page.locator(selector).innerText();
const calls = (page) => page.evaluate(() => window.__fake.calls);
const emit = (page, payload) => page.evaluate((p) => window.__fake.emit(p), payload);

describe('preview outside the launcher', () => {
  const expected = {
    progress: { phase: 'downloading', ro: ['SE DESCARCA', '37%', 'START JOC', 'asteapta actualizarea'],
      en: ['DOWNLOADING', '37%', 'PLAY', 'waiting for the update'], disabled: true },
    // The preview's countdown runs in real time: on a busy machine a second or two may pass first.
    ready: { phase: 'ready', ro: ['VERIFICAT', '100%', 'START JOC', /^porneste in (30|29|28) s$/],
      en: ['VERIFIED', '100%', 'PLAY', /^starts in (30|29|28) s$/], disabled: false },
    error: { phase: 'error', ro: ['CONEXIUNE PIERDUTA', '42%', 'REINCEARCA', 'verifica internetul'],
      en: ['CONNECTION LOST', '42%', 'RETRY', 'check your internet'], disabled: false },
  };
  for (const [state, want] of Object.entries(expected)) {
    for (const lang of ['ro', 'en']) {
      test(`${state} in ${lang}: renders cleanly with its fonts, inside the frame`, async () => {
        const { page, check, close } = await openPage(`?state=${state}&lang=${lang}`);
        try {
          assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), want.phase);
          const shown = [await text(page, '.cuvant'), await text(page, '.pct'), await text(page, '.start-text'),
            await text(page, '.indiciu')];
          want[lang].forEach((w, i) => (w instanceof RegExp ? assert.match(shown[i], w) : assert.equal(shown[i], w)));
          assert.equal(await page.locator('.start').isDisabled(), want.disabled);
          assert.equal(await page.locator('.verif').isVisible(), state !== 'progress');
          assert.equal(await page.locator('html').getAttribute('lang'), lang);
          assert.equal(await page.title(), 'Kestrum');
          assert.equal(await page.locator('.logo').getAttribute('alt'), 'Kestrum');
          assert.equal(await page.locator('.pastila.online').isVisible(), true);
          const faces = await loadedFaces(page);
          for (const face of ['Cinzel 700', 'Cinzel 900', 'Fira Sans 400', 'Fira Sans 700']) {
            assert.ok(faces.includes(face), `${face} loaded (${faces.join(', ')})`);
          }
          const logoWidth = await page.locator('.logo').evaluate((img) => img.complete && img.naturalWidth > 0 && img.width);
          assert.equal(logoWidth, 340);
          assert.deepEqual(await outsideFrame(page), []);
          await page.screenshot({ path: join(SHOTS, `preview-${state}-${lang}.png`), omitBackground: true });
          // Outside the launcher the buttons do nothing, and nothing breaks when pressed.
          await page.locator('.romb').nth(1).click();
          await page.locator('.start').click({ force: true });
          await check();
        } finally {
          await close();
        }
      });
    }
  }

  test('status=0 hides the status column', async () => {
    const { page, check, close } = await openPage('?status=0');
    try {
      assert.equal(await page.locator('.stare').isVisible(), false);
      assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), 'downloading');
      await check();
    } finally {
      await close();
    }
  });
});

describe('inside the launcher (fake bridge)', () => {
  const UI = { serverName: 'Kestrum', launcherName: 'Kestrum Launcher', autoLaunchSeconds: 30, closeAfterLaunch: true,
    previewMode: false, language: 'ro', launcherVersion: '1.2.0' };
  const STATUS = { state: 'maintenance', messageRo: 'Mentenanță până la 18:00', messageEn: 'Maintenance until 18:00',
    news: [{ date: '17.10', titleRo: 'Știri: eveniment de toamnă', titleEn: 'Autumn event', url: 'https://example.com/n' },
      { date: '18.10', titleRo: 'Fără adresă', titleEn: 'No address', url: '' }] };
  const BASE = { completed: 0, fileProgress: 0, currentFile: '', action: '', status: '', filesProcessed: 0, filesTotal: 0, canPlay: false };
  const READY = { ...BASE, phase: 'ready', completed: 100, fileProgress: 100, filesProcessed: 8, filesTotal: 8, canPlay: true,
    action: 'Download completed' };

  test('load sequence, progress events, an error, retry, verify all, Control-click and the close', async () => {
    const { page, check, close } = await openPage('', { replies: { get_ui_config: { value: UI }, get_status: { value: STATUS } } });
    try {
      assert.deepEqual(await calls(page), [['subscribe', 'patch-progress'], ['get_ui_config', {}], ['get_status', {}],
        ['start_patch', { forceVerify: false }]]);
      assert.equal(await page.title(), 'Kestrum Launcher');
      assert.equal(await page.locator('.pastila').getAttribute('class'), 'pastila maintenance');
      assert.equal(await text(page, '.pastila'), 'MENTENANTA');
      assert.equal(await text(page, '.mesaj'), 'Mentenanță până la 18:00');
      // Romanian letters come from the Latin Extended faces, loaded once such text is laid out.
      await page.waitForFunction(() => [...document.fonts].some((f) => f.family.includes('Fira Sans')
        && f.weight === '400' && f.unicodeRange.startsWith('U+100') && f.status === 'loaded'), null, { timeout: 5000 });

      // While busy the close button asks first.
      await page.locator('[data-action="close"]').click();
      assert.deepEqual((await calls(page)).at(-1), ['request_close', { force: false,
        question: 'Sigur vrei sa inchizi launcherul? Actualizarea se va relua data viitoare.' }]);

      await emit(page, { ...BASE, phase: 'downloading', completed: 37, fileProgress: 58, currentFile: 'pack/locale_ro.epk',
        action: 'Downloading locale_ro.epk...', status: '(12.42MB/s)', filesProcessed: 2, filesTotal: 8 });
      assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), 'downloading');
      assert.deepEqual([await text(page, '.cuvant'), await text(page, '.viteza'), await text(page, '.detaliu'),
        await text(page, '.pct'), await text(page, '.eticheta'), await text(page, '.contor')],
      ['SE DESCARCA', '(12,4 MB/s)', 'pack/locale_ro.epk', '37%', 'SE ACTUALIZEAZA', 'fisierul 3 / 8']);
      assert.equal(await page.locator('.bara-fisier .umplere').evaluate((e) => e.style.width), '58%');
      assert.equal(await page.locator('[role="progressbar"]').getAttribute('aria-valuenow'), '37');
      assert.equal(await page.locator('.verif').isVisible(), false);
      assert.equal(await page.locator('.start').isDisabled(), true);
      assert.equal(await page.locator('[data-action="settings"]').isDisabled(), true);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, 'inside-downloading.png'), omitBackground: true });

      await emit(page, { ...BASE, phase: 'error', action: 'Patcher error. Restart and try again.', status: '(error)',
        message: 'cannot replace pack/locale_ro.epk: Access is denied.' });
      assert.equal(await page.locator('.fereastra').getAttribute('class'), 'fereastra eroare');
      assert.deepEqual([await text(page, '.cuvant'), await text(page, '.pct'), await text(page, '.contor'),
        await text(page, '.start-text'), await text(page, '.indiciu')],
      ['EROARE LA SCRIERE', '37%', 'fisierul 3 / 8', 'REINCEARCA', 'incearca din nou']);
      assert.equal(await page.locator('.detaliu').getAttribute('title'), 'cannot replace pack/locale_ro.epk: Access is denied.');
      assert.equal(await page.locator('.bara-fisier .umplere').evaluate((e) => e.style.width), '58%');
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, 'inside-error.png'), omitBackground: true });

      await page.locator('[data-action="close"]').click();
      assert.deepEqual((await calls(page)).at(-1)[1].force, true);

      await page.locator('.start').click();
      assert.deepEqual((await calls(page)).at(-1), ['start_patch', { forceVerify: false }]);
      assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), 'checking');

      await emit(page, READY);
      // The countdown starts at 30 and ticks in real time.
      assert.match(await page.locator('.fereastra').getAttribute('data-countdown'), /^(30|29|28)$/);
      assert.match(await text(page, '.indiciu'), /^porneste in (30|29|28) s$/);
      assert.equal(await page.locator('.start').getAttribute('title'), 'CTRL + clic = 2 clienti');
      await page.locator('.verif').click();
      assert.deepEqual((await calls(page)).at(-1), ['start_patch', { forceVerify: true }]);
      assert.equal(await page.locator('.fereastra').getAttribute('data-countdown'), null);

      await emit(page, READY);
      await page.locator('.start').click({ modifiers: ['Control'] });
      await page.locator('.start').click({ force: true });
      await page.waitForFunction(() => window.__fake.calls.at(-1)[0] === 'request_close');
      const launches = (await calls(page)).filter((c) => c[0] === 'launch_game');
      assert.deepEqual(launches, [['launch_game', { instances: 2 }]]);
      assert.deepEqual((await calls(page)).at(-1), ['request_close', { force: true }]);
      assert.equal(await text(page, '.indiciu'), 'jocul a pornit');
      assert.equal(await page.locator('.start').isDisabled(), true);
      await check();
    } finally {
      await close();
    }
  });

  test('links, news, settings, minimise and drag', async () => {
    const { page, check, close } = await openPage('?lang=en', { replies: { get_ui_config: { value: UI },
      get_status: { value: STATUS }, open_link: { error: 'Windows could not open the requested URL' } } });
    try {
      const stiri = page.locator('.stire');
      assert.deepEqual(await stiri.allInnerTexts(), ['17.10 Autumn event', '18.10 No address']);
      assert.equal(await stiri.nth(1).isDisabled(), true);
      await stiri.nth(1).click({ force: true });
      await stiri.nth(0).click();
      await page.locator('[data-action="site"]').click();
      await page.locator('[data-action="discord"]').click();
      await page.locator('[data-action="settings"]').click({ force: true });
      await page.locator('[data-action="minimize"]').click();
      await page.mouse.move(600, 200);
      await page.mouse.down({ button: 'right' });
      await page.mouse.up({ button: 'right' });
      await page.mouse.down();
      await page.mouse.up();
      await emit(page, { ...READY, filesProcessed: 0, filesTotal: 0 });
      assert.equal(await text(page, '.detaliu'), 'the game is running - updates are paused');
      await page.locator('[data-action="settings"]').click();
      const after = (await calls(page)).slice(4);
      assert.deepEqual(after, [['open_link', { link: 'news', index: 0 }], ['open_link', { link: 'homepage' }],
        ['open_link', { link: 'discord' }], ['window_action', { action: 'minimize' }], ['window_action', { action: 'drag' }],
        ['launch_config', {}]]);
      assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), 'ready', 'a refused link changes nothing');
      await check();
    } finally {
      await close();
    }
  });

  test('a hostile status: texts drawn in order and cut, the pill intact, refused links disabled', async () => {
    const hostile = { state: 'online', messageEn: `Online until \u202E00:81\u0007 ${'m'.repeat(400)}`,
      news: [
        { date: 'D'.repeat(100), titleEn: `Patch notes \u202Etxt.exe ${'t'.repeat(1000)}`, url: 'https://example.com/n' },
        // Hebrew letters: a date in a right-to-left script must not pull the title's number before it.
        { date: '\u05D0\u05D1\u05D2', titleEn: '123 abc', url: 'javascript:alert(1)' },
        { date: '19.10', titleEn: 'Line\nbreak\u2067', url: 'https://example.com/\n' },
      ] };
    const { page, check, close } = await openPage('?lang=en', { replies: { get_ui_config: { value: UI },
      get_status: { value: hostile } } });
    try {
      assert.equal(await drawnText(page.locator('.pastila-text')), 'SERVER ONLINE');
      assert.equal(await text(page, '.pastila'), 'SERVER ONLINE');
      const message = await page.locator('.mesaj').textContent();
      assert.equal([...message].length, 160);
      assert.ok(message.startsWith('Online until 00:81 mmm') && message.endsWith('m\u2026'), message.slice(0, 40));
      assert.match(await drawnText(page.locator('.mesaj')), /^Online until 00:81 m/);

      const stiri = page.locator('.stire');
      assert.equal(await stiri.count(), 3);
      const date = await stiri.nth(0).locator('.data').textContent();
      const title = await stiri.nth(0).locator('.titlu').textContent();
      assert.deepEqual([date, [...title].length], [`${'D'.repeat(39)}\u2026`, 200]);
      assert.match(await drawnText(stiri.nth(0).locator('.titlu')), /^Patch notes txt\.exe t/);
      // A long date gives way: the title starts in the line's first half, in sight.
      const [line, titleBox] = [await stiri.nth(0).boundingBox(), await stiri.nth(0).locator('.titlu').boundingBox()];
      assert.ok(titleBox.x < line.x + line.width / 2, `title at ${titleBox.x} in ${JSON.stringify(line)}`);
      const [hebrew, number] = [await stiri.nth(1).locator('.data').boundingBox(), await stiri.nth(1).locator('.titlu').boundingBox()];
      assert.ok(hebrew.x + hebrew.width <= number.x, 'the date is drawn before its title');
      assert.equal(await stiri.nth(2).locator('.titlu').textContent(), 'Line break');

      // Refused links: disabled, never focused, drawn without a link's pointer; pressing them sends nothing.
      assert.deepEqual(await stiri.evaluateAll((lines) => lines.map((l) => {
        l.focus();
        return [l.disabled, document.activeElement === l, getComputedStyle(l).cursor];
      })), [[false, true, 'pointer'], [true, false, 'default'], [true, false, 'default']]);
      await stiri.nth(1).click({ force: true });
      await stiri.nth(2).click({ force: true });
      await stiri.nth(0).click();
      assert.deepEqual((await calls(page)).slice(4), [['open_link', { link: 'news', index: 0 }]]);
      assert.deepEqual(await outsideFrame(page), []);
      await page.screenshot({ path: join(SHOTS, 'inside-hostile-status.png'), omitBackground: true });
      await check();
    } finally {
      await close();
    }
  });

  test('a 20,000-item status draws three items once, not again on every progress event', async () => {
    const item = { date: '17.10', titleRo: 'r'.repeat(700), titleEn: 'e'.repeat(700), url: 'https://example.com/n' };
    const { page, check, close } = await openPage('?lang=en', { replies: { get_ui_config: { value: UI },
      get_status: { value: { state: 'online', messageEn: 'Huge', news: [item] }, newsCopies: 20_000 } } });
    try {
      await page.waitForSelector('.stire');
      assert.deepEqual(await page.locator('.stire .titlu').evaluateAll((titles) => titles.map((t) => [t.textContent.slice(0, 4),
        [...t.textContent].length])), [['0:ee', 200], ['1:ee', 200], ['2:ee', 200]]);
      await page.evaluate(() => { window.__firstNews = document.querySelector('.stire'); });
      for (let i = 1; i <= 20; i++) {
        await emit(page, { ...BASE, phase: 'downloading', completed: i, fileProgress: i, filesProcessed: 1, filesTotal: 8 });
      }
      assert.equal(await text(page, '.pct'), '20%');
      assert.equal(await page.evaluate(() => document.querySelector('.stire') === window.__firstNews), true);
      assert.equal(await page.locator('.stire').count(), 3);
      await check();
    } finally {
      await close();
    }
  });

  test('a failing get_ui_config shows the error; a failing get_status leaves the column empty', async () => {
    const { page, check, close } = await openPage('', { replies: {
      get_ui_config: { error: 'the patcher configuration embedded in the executable is invalid' } } });
    try {
      assert.deepEqual((await calls(page)).map((c) => c[0]), ['subscribe', 'get_ui_config']);
      assert.equal(await page.locator('.fereastra').getAttribute('data-phase'), 'error');
      assert.equal(await page.locator('.detaliu').innerText(), 'the patcher configuration embedded in the executable is invalid');
      assert.equal(await page.locator('.stare').isVisible(), false);
      await check();
    } finally {
      await close();
    }
    const second = await openPage('', { replies: { get_ui_config: { value: UI }, get_status: { error: 'x' } } });
    try {
      assert.equal(await second.page.locator('.stare').isVisible(), false);
      assert.equal(await second.page.locator('.fereastra').getAttribute('data-phase'), 'starting');
      await second.check();
    } finally {
      await second.close();
    }
  });
});
