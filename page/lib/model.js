// Pure page logic: the progress record, the values derived from it and the words shown for it.
// No DOM here, so that all of it runs under node's test runner.

import { rememberedStatusView } from './status.js';
import { fill, textsFor } from './texts.js';

export const INITIAL_PROGRESS = Object.freeze({
  phase: 'starting',
  completed: 0,
  fileProgress: 0,
  currentFile: '',
  action: '',
  status: '',
  filesProcessed: 0,
  filesTotal: 0,
  canPlay: false,
});

// What the page assumes until the launcher has told it otherwise.
export const DEFAULT_UI_CONFIG = Object.freeze({
  serverName: 'Kestrum',
  launcherName: 'Kestrum',
  autoLaunchSeconds: 30,
  closeAfterLaunch: true,
  previewMode: true,
  language: 'ro',
  launcherVersion: '',
});

// An error never rewinds the bars or the counter: these keep the values shown before it.
const KEPT_ON_ERROR = ['completed', 'fileProgress', 'filesProcessed', 'filesTotal', 'currentFile'];

/** The progress after one patch-progress payload. */
export function applyProgressEvent(old, payload) {
  const event = payload && typeof payload === 'object' ? payload : {};
  if (event.phase === 'error') {
    const next = { ...old, ...event };
    for (const key of KEPT_ON_ERROR) next[key] = old[key];
    return next;
  }
  // Anything else replaces the record whole; members a payload lacks read as in a fresh record.
  return { ...INITIAL_PROGRESS, ...event };
}

/** The current progress switched to a new phase, without the members that phase cannot carry. */
export function withPhase(progress, phase, message) {
  const { message: _dropped, ...rest } = progress;
  const next = { ...rest, phase, canPlay: false };
  if (message !== undefined) next.message = message;
  return next;
}

/** The text of a failed command: an Error's message, or the rejection itself when it is text. */
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

/** The page language: `lang` of the address when given, else the launcher's, else Romanian. */
export function pageLanguage(queryLang, uiConfig) {
  if (queryLang !== null && queryLang !== undefined) return queryLang;
  return (uiConfig && uiConfig.language) || 'ro';
}

/** The locale whose digit grouping the page's numbers follow. */
export function localeFor(lang) {
  return lang === 'en' ? 'en-US' : 'ro-RO';
}

export function numberFormatter(lang) {
  const format = new Intl.NumberFormat(localeFor(lang));
  return (n) => format.format(n);
}

export const isError = (p) => p.phase === 'error';
export const isReady = (p) => p.phase === 'ready' && p.canPlay === true;
export const isBusy = (p) => !isError(p) && !isReady(p);

function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

export function overallPercent(p) {
  return Math.round(clampPercent(p.completed));
}

export function filePercent(p) {
  return isReady(p) ? 100 : clampPercent(p.fileProgress);
}

const CATEGORIES = [
  // The launcher's own files are damaged: trying again cannot help, installing it again does.
  ['install', ['swapling.exe is missing']],
  // Trying again cannot help either: someone has to look at what was kept.
  ['support', ['contact support']],
  // A certificate the launcher's root set does not vouch for is no network fault: the publisher's
  // server (or something between, such as a filter that replaces certificates) has to change.
  // Before the connection words of its context and the "self-signed" of the library's reason.
  ['untrusted', ['certificate is not trusted']],
  // Nor while the player's own machine keeps refusing: the launcher's message says what refused
  // and what to change. Before the others, whose words these messages contain ("signed in",
  // "cannot install", "access is denied").
  ['cloud', ['files on-demand']],
  ['guarded', ['ransomware protection']],
  ['security', ['security program']],
  ['manifest', ['signature', 'signed', 'semn', 'rollback', 'older manifest']],
  ['connection', ['connect', 'request failed', 'interrupted', 'timed out', 'timeout', 'dns',
    'server returned', 'network', 'range']],
  ['disk', ['cannot create', 'cannot install', 'cannot stage', 'cannot replace', 'cannot retire',
    'access is denied', 'disk', 'space', 'link or junction', 'cannot be written']],
];

/**
 * "install", "support", "untrusted", "cloud", "guarded", "security", "manifest", "connection", "disk" or "generic":
 * which kind of failure a message tells of.
 */
export function classifyError(message) {
  const text = typeof message === 'string' ? message.toLowerCase() : '';
  for (const [category, needles] of CATEGORIES) {
    if (needles.some((needle) => text.includes(needle))) return category;
  }
  return 'generic';
}

const ERROR_WORD = {
  connection: 'connectionLost',
  manifest: 'badManifest',
  disk: 'diskError',
  guarded: 'diskError',
  security: 'diskError',
  cloud: 'genericError',
  install: 'launcherDamaged',
  support: 'genericError',
  untrusted: 'serverUntrusted',
  generic: 'genericError',
};

const ERROR_HINT = {
  connection: 'checkInternet',
  install: 'reinstall',
  support: 'contactSupport',
  untrusted: 'contactSupport',
  guarded: 'allowLauncher',
  security: 'checkSecurity',
  cloud: 'keepOnDevice',
};

const SPEED = /^\(([0-9.]+)(MB|KB)\/s\)$/;

/** The launcher's "(12.42MB/s)" as "(12.4 MB/s)", in the page's language; other texts unchanged. */
export function speedText(status, lang) {
  const text = typeof status === 'string' ? status : '';
  const match = SPEED.exec(text);
  if (!match) return text;
  const value = Number(match[1]);
  if (!Number.isFinite(value)) return text;
  let digits = value.toFixed(value >= 100 ? 0 : 1);
  if (lang !== 'en') digits = digits.replace('.', ',');
  return `(${digits} ${match[2]}/s)`;
}

/**
 * The two caption rows around the bars: status word, speed and detail above the file bar;
 * percent, label and counter above the overall bar.
 */
export function captionRows(p, lang) {
  const t = textsFor(lang);
  const fmt = numberFormatter(lang);
  const total = Number(p.filesTotal) || 0;
  const next = Math.min(total, (Number(p.filesProcessed) || 0) + 1);
  const fileOf = (a, b) => fill(t.file, { a: fmt(a), b: fmt(b) });
  const row = (status, speed, detail, label, counter) => ({ status, speed, detail, label, counter });

  let r;
  switch (p.phase) {
    case 'ready':
      r = total === 0
        ? row(t.ready, '', t.gameRunning, t.ready, '')
        : row(t.verified, '', t.allUpToDate, t.ready, `${fmt(total)} / ${fmt(total)}`);
      // The launcher's one notice of a session: it could not update itself, and plays as it is.
      if (p.message) r.detail = t.launcherNotUpdated;
      break;
    case 'error':
      r = row(t[ERROR_WORD[classifyError(p.message)]], '', p.currentFile || p.message || '',
        t.updateFailed, total > 0 ? fileOf(next, total) : '');
      break;
    case 'downloading':
      r = row(t.downloading, speedText(p.status, lang), p.currentFile || '', t.updating, fileOf(next, total));
      break;
    case 'committing':
      r = row(t.installing, '', '', t.updating, fileOf(total, total));
      break;
    case 'updating':
      r = row(t.selfUpdate, '', p.currentFile || '', t.updating, '');
      break;
    case 'checking':
    case 'verifying':
      r = row(t.checking, '', p.currentFile || '', t.updating, total > 0 ? fileOf(next, total) : '');
      break;
    default:
      r = row(t.starting, '', '', t.updating, '');
  }
  r.tooltip = p.message || r.detail;
  r.percent = `${fmt(overallPercent(p))}%`;
  return r;
}

/** The small line under the start button. */
export function hintText(p, { launched, countdown }, lang) {
  const t = textsFor(lang);
  if (isError(p)) return t[ERROR_HINT[classifyError(p.message)] ?? 'tryAgain'];
  if (launched) return t.launched;
  if (isReady(p)) {
    return countdown > 0 ? fill(t.startsIn, { n: numberFormatter(lang)(countdown) }) : t.ctrlHint;
  }
  return t.waitUpdate;
}

const currentStatusView = rememberedStatusView();

/** Everything the view draws, from the page state. */
export function viewModel(state) {
  const { progress: p, ui, status, countdown, launched } = state;
  const lang = pageLanguage(state.queryLang, ui);
  const t = textsFor(lang);
  const error = isError(p);
  const ready = isReady(p);
  const busy = !error && !ready;
  return {
    lang: lang === 'en' ? 'en' : 'ro',
    texts: t,
    title: ui.launcherName,
    logoAlt: ui.serverName,
    phase: p.phase,
    error,
    ready,
    busy,
    overall: overallPercent(p),
    file: filePercent(p),
    rows: captionRows(p, lang),
    hint: hintText(p, { launched, countdown }, lang),
    startLabel: error ? t.retry : t.start,
    startDisabled: busy || launched,
    startTooltip: ready ? t.ctrlHint : '',
    verifyVisible: !busy,
    settingsDisabled: !p.canPlay,
    countdown,
    status: currentStatusView(status, lang),
  };
}

/** The sample data shown outside the launcher, chosen by the address's `state` and `status`. */
export function previewState(stateParam, statusParam) {
  let progress;
  if (stateParam === 'ready') {
    progress = { ...INITIAL_PROGRESS, phase: 'ready', completed: 100, fileProgress: 100, canPlay: true,
      filesProcessed: 1874, filesTotal: 1874 };
  } else if (stateParam === 'error') {
    progress = { ...INITIAL_PROGRESS, phase: 'error', completed: 42, fileProgress: 18,
      currentFile: 'pack/item.epk', filesProcessed: 4, filesTotal: 8,
      message: 'connection interrupted while downloading pack/item.epk' };
  } else {
    progress = { ...INITIAL_PROGRESS, phase: 'downloading', completed: 37, fileProgress: 58,
      currentFile: 'pack/locale_ro.epk', status: '(12.42MB/s)', filesProcessed: 2, filesTotal: 8 };
  }
  const status = statusParam === '0' ? null : {
    state: 'online',
    messageRo: 'Beta deschis de azi, 16:30',
    messageEn: 'Open beta starts today, 16:30',
    news: [{ date: '16.10', titleRo: 'Bine ati venit pe Kestrum!', titleEn: 'Welcome to Kestrum!',
      url: 'https://example.com/' }],
  };
  return { progress, status };
}
