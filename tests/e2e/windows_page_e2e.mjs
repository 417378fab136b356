// The real page drives the real Windows launcher, as a player meets it: Kestrum.exe under wine, its
// web view relayed to Linux's headless chromium (webview2_relay.mjs), a private nginx over HTTPS
// serving a client that patch-publish.exe published, whole files slowed down so that a download
// can be watched and acted on. The player's presses are clicks in chromium; the close question is
// the launcher's own message box on the X display, answered with keys. Run by
// windows_page_e2e.sh, which registers the runtime and the recording URL handler around it.
//
// Three players: a fresh client in Romanian (progress; the close question answered No while it
// downloads; a second start; the links; a crashed page brought back; ready, the countdown and the
// game), a client closed in the middle of its download (Yes; the next start finds no server and is
// closed from the page; the one after resumes), and a client in English whose server goes away
// while it downloads (the error, then retry). Screenshots of the page at the window's size in each
// language and state land in the artifacts folder.

import { spawn, spawnSync } from 'node:child_process';
import {
  closeSync, copyFileSync, existsSync, linkSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, statSync,
  writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { TEXTS, fill } from '../../page/lib/texts.js';
import { startRelay } from './webview2_relay.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = join(HERE, '..', '..');
const PATCHLAB = join(REPO, 'scripts', 'lib', 'patchlab.sh');
const { chromium } = createRequire(join(REPO, 'package.json'))('playwright-core');

const REQUIRED = ['launcher', 'publish', 'game', 'key', 'ca-dir', 'tls-port', 'countdown', 'artifacts', 'work', 'links'];
const { values: args } = parseArgs({
  options: Object.fromEntries([...REQUIRED, 'only'].map((name) => [name, { type: 'string' }])),
});
for (const name of REQUIRED) if (!args[name]) throw new Error(`--${name} is required`);
const COUNTDOWN = Number(args.countdown);
const ENTRY = 'https://kestrum.invalid/index.html';
const GAME = 'gameclient_x64_Release.exe';
const READY_LINE = 'Patch completed successfully';
// What the launcher, the game or the player write into a client directory beside the published files.
const LOCAL_FILE = /^(locale\.cfg|launch-\d+\.(txt|done))$/;
const MOVE_FOCUS = 'ICoreWebView2Controller::MoveFocus';

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
  return ok;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitFor(pred, ms = 20000, step = 100) {
  for (const end = Date.now() + ms; ;) {
    const value = await pred();
    if (value) return value;
    if (Date.now() >= end) return null;
    await sleep(step);
  }
}
const textOf = (path) => { try { return readFileSync(path, 'utf8'); } catch { return ''; } };
// A Unix path as the Windows programs see it under wine (drive Z: is the Unix root).
const win = (path) => `Z:${path.replaceAll('/', '\\')}`;
const run = (cmd, argv, options = {}) => spawnSync(cmd, argv, { encoding: 'utf8', timeout: 120000, ...options });

/** Runs a Windows program to its end, its output in a file: wine's services keep a pipe open. */
function wine(argv, output, options = {}) {
  const out = openSync(output, 'w');
  const r = spawnSync('wine', argv, { stdio: ['ignore', out, out], timeout: 120000, ...options });
  closeSync(out);
  return { status: r.status, output: textOf(output) };
}

// --- the patch server ----------------------------------------------------------------------------

class Server {
  constructor(work) {
    this.trees = join(work, 'trees');
    this.prefix = join(work, 'nginx');
    this.log = join(this.prefix, 'logs', 'access.log');
    mkdirSync(this.trees, { recursive: true });
    this.env = {
      ...process.env, NGINX_TLS_CERT: join(args['ca-dir'], 'server.pem'),
      NGINX_TLS_KEY: join(args['ca-dir'], 'server.key'), NGINX_TLS_PORT: args['tls-port'], NGINX_RATE: '1m',
    };
    this.up = false;
  }

  bash(script) {
    const r = run('bash', ['-c', `source '${PATCHLAB}'; ${script}`], { env: this.env });
    if (r.status !== 0) throw new Error(`${script}: ${r.stderr}`);
    return r.stdout;
  }

  start() { this.bash(`start_nginx '${this.trees}'`); this.up = true; }
  stop() { this.bash(`NGINX_PREFIX='${this.prefix}' stop_nginx`); this.up = false; }
  requests(since = 0) { return textOf(this.log).split('\n').filter(Boolean).slice(since); }
  mark() { return this.requests().length; }
}

function publish(server, sample, work) {
  const key = win(args.key);
  const tree = join(server.trees, 'r1');
  let r = wine([args.publish, 'build', '--client', win(sample), '--out', win(tree), '--secret-key', key,
    '--created', '100'], join(work, 'publish.out'));
  if (r.status !== 0) throw new Error(`patch-publish.exe build failed: ${r.output}`);
  r = wine([args.publish, 'status', '--tree', win(tree), '--secret-key', key, '--state', 'online',
    '--message-ro', 'Serverul de test e pornit', '--message-en', 'The test server is up',
    '--news', '15.12|Bine ati venit|Welcome|https://www.example.com/news/1'], join(work, 'status.out'));
  if (r.status !== 0) throw new Error(`patch-publish.exe status failed: ${r.output}`);
  run('ln', ['-sfn', 'r1', join(server.trees, 'live')]);
}

// --- the client directory ------------------------------------------------------------------------

function files(root) {
  const out = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path); else out.set(relative(root, path), path);
    }
  };
  if (existsSync(root)) walk(root);
  return out;
}

/** Whether CLIENT holds exactly SAMPLE's files, byte for byte, besides the local ones. */
function sameTree(sample, client) {
  const want = files(sample);
  const have = files(client);
  for (const rel of have.keys()) if (!LOCAL_FILE.test(basename(rel)) && !want.has(rel)) return false;
  for (const [rel, path] of want) {
    if (!have.has(rel) || !readFileSync(path).equals(readFileSync(have.get(rel)))) return false;
  }
  return true;
}

/** The game's starts in CLIENT, as the recorder wrote them: {exe, cwd, args}. */
function gameStarts(client) {
  if (!existsSync(client)) return [];
  return readdirSync(client).filter((f) => /^launch-\d+\.done$/.test(f)).map((f) => {
    const record = { exe: '', cwd: '', args: [] };
    for (const line of textOf(join(client, f.replace(/\.done$/, '.txt'))).split('\n')) {
      if (line.startsWith('exe=')) record.exe = line.slice(4);
      else if (line.startsWith('cwd=')) record.cwd = line.slice(4);
      else if (line.startsWith('arg=[')) record.args.push(line.slice(5, -1));
    }
    return record;
  });
}

// --- the launcher and its page -------------------------------------------------------------------

class Launcher {
  constructor(relay, dir, name) {
    this.dir = dir;
    this.name = name;
    this.output = join(args.artifacts, `${name}.out`);
    const out = openSync(this.output, 'a');
    // The msgbox trace says what each message box asks.
    this.proc = spawn('wine', ['Kestrum.exe'], {
      cwd: dir, stdio: ['ignore', out, out],
      env: { ...process.env, KESTRUM_WV2_DOUBLE_PORT: String(relay.port), WINEDEBUG: '-all,+msgbox' },
    });
    closeSync(out);
    this.code = undefined;
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => { this.code = code; resolve(code); }));
  }

  running() { return this.code === undefined; }
  exitCode(ms = 30000) { return Promise.race([this.exited, sleep(ms).then(() => null)]); }
  log() { return textOf(join(this.dir, 'patcher.log')); }

  /** The texts of the message boxes it has opened, in order. */
  boxes() {
    const unescape = (s) => s.replace(/\\(n|r|t|"|\\|[0-9a-f]{4})/g, (_, e) => (
      { n: '\n', r: '\r', t: '\t' }[e] ?? (e.length === 1 ? e : String.fromCharCode(parseInt(e, 16)))));
    return [...textOf(this.output).matchAll(/trace:msgbox:MSGBOX_OnInit L"(.*)"/g)].map((m) => unescape(m[1]));
  }

  async end() {
    if (this.running()) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
    const log = join(this.dir, 'patcher.log');
    if (existsSync(log)) copyFileSync(log, join(args.artifacts, `${this.name}-patcher.log`));
  }
}

/** The launcher's message box on the X display: a window named as its main one, but smaller. */
function messageBox() {
  const r = run('xdotool', ['search', '--onlyvisible', '--name', '^Kestrum$']);
  for (const id of r.status === 0 ? r.stdout.split(/\s+/).filter(Boolean) : []) {
    const width = Number(/Width: (\d+)/.exec(run('xwininfo', ['-id', id]).stdout)?.[1] || 0);
    if (width > 0 && width < 800) return id;
  }
  return null;
}

/** Answers the close question with KEY (wine's box takes y for Yes and n for No), as a player would. */
async function answerQuestion(launcher, key, question) {
  const box = await waitFor(messageBox, 15000);
  if (!check(box !== null, `${launcher.name}: closing while downloading asks first, in a message box`)) return false;
  const texts = launcher.boxes();
  check(texts.at(-1) === question,
    `${launcher.name}: the box asks the page's question (${JSON.stringify(texts.at(-1))})`);
  run('xdotool', ['windowactivate', '--sync', box, 'key', key]);
  return check(await waitFor(() => messageBox() === null, 10000) !== null, `${launcher.name}: "${key}" answers it`);
}

/** What the page shows: its phase, the caption row, the hint under the start button, the countdown. */
const shown = (session) => session.page.evaluate(() => {
  const root = document.querySelector('.fereastra');
  const text = (s) => root.querySelector(s).textContent;
  return {
    phase: root.dataset.phase, countdown: Number(root.dataset.countdown || 0), status: text('.cuvant'),
    hint: text('.indiciu'), start: text('.start-text'),
    percent: Number(root.querySelector('.bara-total').getAttribute('aria-valuenow')),
  };
}).catch(() => null);

/** What the page shows once it reaches PHASE, or null. */
const reaches = (session, phase, ms) => waitFor(async () => {
  const now = await shown(session);
  return now && now.phase === phase ? now : null;
}, ms);

class Player {
  constructor(relay, server, sample, work) {
    Object.assign(this, { relay, server, sample, work });
    this.screens = [];
  }

  fresh(name, language) {
    const dir = join(this.work, name);
    mkdirSync(join(dir, 'client'), { recursive: true });
    // A player's launcher directory: the program and its loader (linked, not copied: 60 MB).
    for (const f of [args.launcher, join(dirname(args.launcher), 'WebView2Loader.dll')]) {
      try { linkSync(f, join(dir, basename(f))); } catch { copyFileSync(f, join(dir, basename(f))); }
    }
    // The game's language file chooses the page's language.
    if (language === 'en') writeFileSync(join(dir, 'client', 'locale.cfg'), '1252 en\n');
    return dir;
  }

  /** Starts the launcher in DIR and waits for its page, drawn with its fonts. */
  async start(dir, name) {
    const launcher = new Launcher(this.relay, dir, name);
    let session = null;
    try {
      session = await this.relay.session(60000);
      await session.page.waitForSelector('.fereastra[data-ready="1"]', { timeout: 60000 });
    } catch (e) {
      check(false, `${name}: the page comes up (${e.message}; ${textOf(launcher.output).slice(-300)})`);
      await launcher.end();
      return {};
    }
    check(session.page.url() === ENTRY,
      `${name}: the page loaded from the launcher's own bytes (${session.page.url()})`);
    // The countdown, sampled while the player waits: which numbers it showed before the game ran.
    session.countdowns = [];
    const sampler = setInterval(async () => {
      const now = await shown(session);
      if (now?.countdown && session.countdowns.at(-1)?.n !== now.countdown) {
        session.countdowns.push({ n: now.countdown, game: gameStarts(join(dir, 'client')).length });
      }
    }, 100);
    session.ended.then(() => clearInterval(sampler));
    return { launcher, session };
  }

  async screenshot(session, name) {
    const path = join(args.artifacts, `${name}.png`);
    const bounds = session.calls.filter((c) => c[1] === 'ICoreWebView2Controller::put_Bounds').at(-1);
    const size = session.page.viewportSize();
    check(bounds && size.width === bounds[4] - bounds[2] && size.height === bounds[5] - bounds[3],
      `${name}: chromium draws the page at the window's size (${size.width} x ${size.height})`);
    // With the view's default background see-through (alpha 0), so are the page's rounded corners.
    const background = session.calls.filter((c) => c[1].endsWith('::put_DefaultBackgroundColor')).at(-1);
    await session.page.screenshot({ path, omitBackground: background !== undefined && background[2] === 0 });
    this.screens.push(path);
  }

  // Each returns what the page showed in that state, or null; the screenshot is named after it.

  async showsProgress(name, session, lang) {
    const now = await waitFor(async () => {
      const p = await shown(session);
      return p && p.phase === 'downloading' && p.percent > 0 && p.percent < 100 ? p : null;
    }, 60000);
    if (!check(now !== null, `${name}: the page shows the download's progress`)) return null;
    check(now.status === TEXTS[lang].downloading, `${name}: in the client's language, ${lang} (${now.status})`);
    await this.screenshot(session, `progress-${lang}`);
    return now;
  }

  async showsError(name, session, lang) {
    const now = await reaches(session, 'error', 60000);
    if (!check(now !== null, `${name}: the page shows the error`)) return null;
    const t = TEXTS[lang];
    check(now.status === t.connectionLost && now.hint === t.checkInternet && now.start === t.retry,
      `${name}: a lost connection, in the page's words (${now.status}, ${now.hint}, ${now.start})`);
    await this.screenshot(session, `error-${lang}`);
    return now;
  }

  async showsReady(name, session, lang, client) {
    const now = await reaches(session, 'ready', 90000);
    if (!check(now !== null, `${name}: the client is patched and the page is ready`)) return null;
    const t = TEXTS[lang];
    check(now.status === t.verified && now.hint === fill(t.startsIn, { n: COUNTDOWN }),
      `${name}: ready, and the countdown starts (${now.status}, ${now.hint})`);
    await this.screenshot(session, `ready-${lang}`);
    check(sameTree(this.sample, client), `${name}: the client is the published one, byte for byte`);
    return now;
  }

  /** The countdown ran down from its full length, then one game started, and the launcher ended. */
  async launchedAfterCountdown(name, launcher, session, client) {
    const code = await launcher.exitCode(COUNTDOWN * 1000 + 30000);
    const counted = session.countdowns.map((c) => c.n);
    check(counted[0] === COUNTDOWN && counted.at(-1) === 1 && session.countdowns.every((c) => c.game === 0),
      `${name}: the page counted down from ${COUNTDOWN} before the game ran (${counted.join(' ')})`);
    // The launcher may end before the game has written its record.
    await waitFor(() => gameStarts(client).length > 0, 15000);
    await sleep(500);
    const starts = gameStarts(client);
    check(starts.length === 1 && basename(starts[0].exe.replaceAll('\\', '/')) === GAME
      && starts[0].args.join(' ') === '--e2e' && starts[0].cwd.toLowerCase() === win(client).toLowerCase(),
      `${name}: one game ran in the client directory with the launch parameters (${JSON.stringify(starts)})`);
    check(code === 0, `${name}: after the launch the launcher ends with 0 (${code})`);
  }

  checkSession(name, session) {
    const lacking = new Set(session.calls.filter((c) => c.slice(2).includes('(not implemented)')).map((c) => c[1]));
    check(lacking.size === 0, `${name}: no call reached a method the runtime lacks ${[...lacking].join(', ')}`);
    check(session.problems.length === 0,
      `${name}: no page error, console error or relay fault ${JSON.stringify(session.problems)}`);
  }

  // A fresh client in Romanian: the close question answered No while it downloads changes nothing;
  // a second start hands over; the links reach the desktop's URL handler; the page's renderer
  // crashes and the launcher brings it back; ready, the countdown, the game, and the launcher ends.
  async freshClient() {
    const name = 'fresh';
    const dir = this.fresh(name, 'ro');
    const client = join(dir, 'client');
    const { launcher, session } = await this.start(dir, name);
    if (!launcher) return;
    try {
      if (!await this.showsProgress(name, session, 'ro')) return;
      await session.page.click('[data-action="close"]');
      // A box left open holds the page's commands: nothing after it could pass.
      if (!await answerQuestion(launcher, 'n', TEXTS.ro.closeQuestion)) return;
      await sleep(500);
      check(launcher.running() && !launcher.log().includes(READY_LINE), `${name}: No: the launcher and its download go on`);

      const focused = session.calls.filter((c) => c[1] === MOVE_FOCUS).length;
      const second = wine(['Kestrum.exe'], join(args.artifacts, `${name}-second.out`), { cwd: dir });
      check(second.status === 0, `${name}: a second start hands over and ends with 0 (${second.status})`);
      check(await waitFor(() => session.calls.filter((c) => c[1] === MOVE_FOCUS).length > focused, 10000) !== null,
        `${name}: the first launcher brings its window forward (the view is given the focus again)`);
      check(launcher.running(), `${name}: the first launcher goes on`);

      await session.page.click('.stire[data-news="0"]');
      await session.page.click('[data-action="site"]');
      const opened = () => textOf(args.links).split('\n').filter(Boolean);
      await waitFor(() => opened().length >= 2, 15000);
      check(JSON.stringify(opened()) === JSON.stringify(['https://www.example.com/news/1', 'https://www.example.com/']),
        `${name}: the news item and the site link reach the desktop's URL handler, nothing else (${opened()})`);

      // The page's renderer goes away; the launcher reloads it, and the new page takes up the session.
      const crashed = session.page;
      await crashed.goto('chrome://crash').catch(() => {});
      const reloaded = () => session.page !== crashed && session.calls.some((c) => c[1] === 'ICoreWebView2::Reload');
      check(await waitFor(reloaded, 15000)
        && await session.page.waitForSelector('.fereastra[data-ready="1"]', { timeout: 30000 }).then(() => true, () => false)
        && launcher.log().includes("the page's web process ended: reloading the page"),
        `${name}: a crashed page is reloaded by the launcher`);

      if (!await this.showsReady(name, session, 'ro', client)) return;
      await this.launchedAfterCountdown(name, launcher, session, client);
      this.checkSession(name, session);
    } finally {
      await launcher.end();
    }
  }

  // Closed in the middle of its download (Yes): the launcher ends; the next start finds no server,
  // shows the error and is closed from the page; the one after resumes where the first stopped.
  async closedAndResumed() {
    const name = 'resume';
    const dir = this.fresh(name, 'ro');
    const client = join(dir, 'client');
    let { launcher, session } = await this.start(dir, `${name}-1`);
    if (!launcher) return;
    try {
      const fetched = () => [...files(join(dir, '.patcher')).values()].some((p) => statSync(p).size > (1 << 20));
      if (!check(await reaches(session, 'downloading', 60000) && await waitFor(fetched, 30000),
        `${name}: the download is running`)) return;
      await session.page.click('[data-action="close"]');
      if (!await answerQuestion(launcher, 'y', TEXTS.ro.closeQuestion)) return;
      const code = await launcher.exitCode(15000);
      check(code === 0 && !launcher.log().includes(READY_LINE),
        `${name}: Yes: the launcher ends with 0 in the middle of the download (${code})`);
      check(!sameTree(this.sample, client), `${name}: the client is not complete yet`);
      await launcher.end();

      this.server.stop();
      ({ launcher, session } = await this.start(dir, `${name}-2`));
      if (!launcher) return;
      if (!await this.showsError(`${name}-2`, session, 'ro')) return;
      // Nothing runs: the close button ends the launcher without a question.
      await session.page.click('[data-action="close"]');
      const closed = await launcher.exitCode(15000);
      check(closed === 0 && launcher.boxes().length === 0 && gameStarts(client).length === 0,
        `${name}-2: the close button ends the idle launcher with 0, unasked (${closed})`);
      this.checkSession(`${name}-2`, session);
      await launcher.end();

      this.server.start();
      const mark = this.server.mark();
      ({ launcher, session } = await this.start(dir, `${name}-3`));
      if (!launcher) return;
      if (!await reaches(session, 'ready', 90000)) {
        check(false, `${name}-3: the next start finishes the client`);
        return;
      }
      check(sameTree(this.sample, client), `${name}-3: the next start finishes the client, byte for byte`);
      const ranged = this.server.requests(mark).filter((l) => l.includes(' /live/files/') && l.includes('"bytes='));
      check(ranged.length > 0, `${name}-3: what was fetched before is resumed with Range requests (${ranged.length})`);
      await this.launchedAfterCountdown(`${name}-3`, launcher, session, client);
      this.checkSession(`${name}-3`, session);
    } finally {
      await launcher?.end();
      if (!this.server.up) this.server.start();
    }
  }

  // In English, the server goes away while the client downloads: the error, then retry once it is back.
  async lostConnection() {
    const name = 'english';
    const dir = this.fresh(name, 'en');
    const client = join(dir, 'client');
    const { launcher, session } = await this.start(dir, name);
    if (!launcher) return;
    try {
      if (!await this.showsProgress(name, session, 'en')) return;
      this.server.stop();
      if (!await this.showsError(name, session, 'en')) return;
      this.server.start();
      await session.page.click('[data-action="start"]');
      if (!await this.showsReady(name, session, 'en', client)) return;
      await this.launchedAfterCountdown(name, launcher, session, client);
      this.checkSession(name, session);
    } finally {
      await launcher.end();
      if (!this.server.up) this.server.start();
    }
  }
}

async function main() {
  rmSync(args.artifacts, { recursive: true, force: true });
  mkdirSync(args.artifacts, { recursive: true });
  const work = args.work;
  const server = new Server(work);
  const sample = join(work, 'sample');
  let r = run('bash', ['-c', `source '${PATCHLAB}'; make_sample_client '${sample}' 12`]);
  if (r.status !== 0) throw new Error(`make_sample_client: ${r.stderr}`);
  // The game is a Windows program that records how it was started.
  copyFileSync(args.game, join(sample, GAME));
  publish(server, sample, work);
  server.start();

  const browserArgs = ['--disable-background-networking', '--disable-component-update', '--no-first-run',
    '--disable-gpu'];
  const executablePath = process.env.CHROMIUM || run('sh', ['-c', 'command -v chromium']).stdout.trim();
  const browser = await chromium.launch({ executablePath, headless: true, args: browserArgs });
  const relay = await startRelay({ browser, recordDir: args.artifacts });
  const player = new Player(relay, server, sample, work);
  try {
    const only = new Set((args.only || '').split(',').filter(Boolean));
    for (const scenario of ['freshClient', 'closedAndResumed', 'lostConnection']) {
      if (only.size === 0 || only.has(scenario)) await player[scenario]();
    }
  } finally {
    await browser.close();
    await relay.close();
    if (server.up) server.stop();
  }
  for (const path of player.screens) console.log(`screenshot: ${path}`);
  console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
  return failures.length ? 1 : 0;
}

process.exitCode = await main().catch((e) => {
  console.log(`FAIL the run stopped: ${e.stack}`);
  return 1;
});
