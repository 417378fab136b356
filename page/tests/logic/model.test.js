import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  INITIAL_PROGRESS, applyProgressEvent, captionRows, classifyError, errorText, filePercent, hintText,
  overallPercent, pageLanguage, previewState, speedText, viewModel, DEFAULT_UI_CONFIG,
} from '../../lib/model.js';
import { TEXTS, textsFor } from '../../lib/texts.js';

const progress = (fields) => ({ ...INITIAL_PROGRESS, ...fields });

// Messages of the launcher for the refusals that security programs, cloud folders and Windows'
// ransomware protection cause.
const GUARDED = 'Windows refused to let the launcher write in C:\\Users\\Zoë\\Documents\\Kestrum: it is inside '
  + "C:\\Users\\Zoë\\Documents, a folder that Windows Security's ransomware protection (Controlled folder access) "
  + 'guards. Allow Kestrum.exe in Windows Security > ...: cannot install C:\\Users\\Zoë\\Documents\\Kestrum\\a.epk: '
  + 'Access is denied (os error 5)';
const HELD = 'cannot stage existing file C:\\Games\\a.epk: another program holds the file open, likely a security '
  + 'program scanning it or the game still running: The process cannot access the file (os error 32)';
const VANISHED = 'the downloaded file C:\\Games\\.patcher\\staging\\a.epk disappeared right after it was written, '
  + "likely removed or quarantined by a security program: restore it from that program's quarantine";
const THREAT = 'cannot read C:\\Games\\a.epk: a security program took the file for a threat and blocked or removed it: '
  + 'Operation did not complete successfully (os error 225)';
const CLOUD = 'cannot read C:\\Users\\Zoë\\OneDrive\\Games\\a.epk: the file is in a OneDrive (or other cloud) folder '
  + 'and its content could not be brought down from the cloud (Files On-Demand): have OneDrive running and signed in, '
  + 'or choose "Always keep on this device" for the game\'s folder: The network is unavailable (os error 388)';
const SELF_UPDATE_FAILED = 'the launcher could not update itself to version 1.1.0: swapling.exe is missing next to the patcher';
const UNTRUSTED = 'cannot connect to https://patch.example.com/kestrum/patcher.json: the server\'s certificate is not '
  + 'trusted by the root certificates built into this program: SSL peer certificate or SSH remote key was not OK '
  + '(SSL certificate problem: unable to get local issuer certificate)';

test('text tables have the same keys and fall back to Romanian', () => {
  assert.deepEqual(Object.keys(TEXTS.en).sort(), Object.keys(TEXTS.ro).sort());
  assert.equal(textsFor('de'), TEXTS.ro);
  assert.equal(textsFor(undefined), TEXTS.ro);
  assert.equal(textsFor('en'), TEXTS.en);
});

test('caption rows: every phase of the table, in both languages', () => {
  const cases = [
    // [progress, language, status, speed, detail, label, counter]
    [{ phase: 'ready', canPlay: true, completed: 100 }, 'ro',
      'GATA DE JOC', '', 'jocul ruleaza deja - actualizarea e in pauza', 'GATA DE JOC', ''],
    [{ phase: 'ready', canPlay: true, completed: 100 }, 'en',
      'READY TO PLAY', '', 'the game is running - updates are paused', 'READY TO PLAY', ''],
    [{ phase: 'ready', canPlay: true, filesProcessed: 1874, filesTotal: 1874 }, 'ro',
      'VERIFICAT', '', 'toate fisierele sunt la zi', 'GATA DE JOC', '1.874 / 1.874'],
    [{ phase: 'ready', canPlay: true, filesProcessed: 1874, filesTotal: 1874 }, 'en',
      'VERIFIED', '', 'all files are up to date', 'READY TO PLAY', '1,874 / 1,874'],
    [{ phase: 'ready', canPlay: true, filesProcessed: 3, filesTotal: 3, message: SELF_UPDATE_FAILED }, 'ro',
      'VERIFICAT', '', 'launcherul nu s-a putut actualiza - va reincerca mai tarziu', 'GATA DE JOC', '3 / 3'],
    [{ phase: 'ready', canPlay: true, filesProcessed: 3, filesTotal: 3, message: SELF_UPDATE_FAILED }, 'en',
      'VERIFIED', '', 'the launcher could not update itself - it will try again later', 'READY TO PLAY', '3 / 3'],
    [{ phase: 'error', message: 'request failed: timed out', filesProcessed: 4, filesTotal: 8 }, 'ro',
      'CONEXIUNE PIERDUTA', '', 'request failed: timed out', 'ACTUALIZARE ESUATA', 'fisierul 5 / 8'],
    [{ phase: 'error', message: 'bad signature', currentFile: 'a.epk', filesProcessed: 8, filesTotal: 8 }, 'en',
      'UPDATE REFUSED', '', 'a.epk', 'UPDATE FAILED', 'file 8 / 8'],
    [{ phase: 'error', message: 'cannot replace x' }, 'en', 'WRITE ERROR', '', 'cannot replace x', 'UPDATE FAILED', ''],
    [{ phase: 'error' }, 'ro', 'EROARE', '', '', 'ACTUALIZARE ESUATA', ''],
    [{ phase: 'error', message: GUARDED }, 'ro', 'EROARE LA SCRIERE', '', GUARDED, 'ACTUALIZARE ESUATA', ''],
    [{ phase: 'error', message: VANISHED }, 'en', 'WRITE ERROR', '', VANISHED, 'UPDATE FAILED', ''],
    [{ phase: 'error', message: CLOUD }, 'en', 'ERROR', '', CLOUD, 'UPDATE FAILED', ''],
    [{ phase: 'downloading', status: '(12.42MB/s)', currentFile: 'pack/locale_ro.epk', filesProcessed: 1233, filesTotal: 4000 }, 'ro',
      'SE DESCARCA', '(12,4 MB/s)', 'pack/locale_ro.epk', 'SE ACTUALIZEAZA', 'fisierul 1.234 / 4.000'],
    [{ phase: 'downloading', status: '(850.00KB/s)', currentFile: 'b', filesProcessed: 2, filesTotal: 8 }, 'en',
      'DOWNLOADING', '(850 KB/s)', 'b', 'UPDATING', 'file 3 / 8'],
    [{ phase: 'committing', currentFile: 'ignored', filesProcessed: 3, filesTotal: 1500 }, 'en',
      'INSTALLING', '', '', 'UPDATING', 'file 1,500 / 1,500'],
    [{ phase: 'updating', currentFile: 'Kestrum.exe' }, 'ro',
      'SE ACTUALIZEAZA LAUNCHERUL', '', 'Kestrum.exe', 'SE ACTUALIZEAZA', ''],
    [{ phase: 'checking', currentFile: 'c', filesProcessed: 0, filesTotal: 3 }, 'en', 'CHECKING', '', 'c', 'UPDATING', 'file 1 / 3'],
    [{ phase: 'verifying', currentFile: 'c', filesProcessed: 3, filesTotal: 3 }, 'ro', 'SE VERIFICA', '', 'c', 'SE ACTUALIZEAZA', 'fisierul 3 / 3'],
    [{ phase: 'checking' }, 'ro', 'SE VERIFICA', '', '', 'SE ACTUALIZEAZA', ''],
    [{ phase: 'starting', currentFile: 'x' }, 'en', 'STARTING', '', '', 'UPDATING', ''],
    [{ phase: 'something-new' }, 'ro', 'SE PORNESTE', '', '', 'SE ACTUALIZEAZA', ''],
  ];
  for (const [fields, lang, status, speed, detail, label, counter] of cases) {
    const rows = captionRows(progress(fields), lang);
    assert.deepEqual({ status: rows.status, speed: rows.speed, detail: rows.detail, label: rows.label, counter: rows.counter },
      { status, speed, detail, label, counter }, `${JSON.stringify(fields)} ${lang}`);
  }
});

test('caption rows: percent and tooltip (the message wins over the detail)', () => {
  const rows = captionRows(progress({ phase: 'error', completed: 41.6, currentFile: 'pack/item.epk',
    message: 'connection interrupted' }), 'en');
  assert.equal(rows.percent, '42%');
  assert.equal(rows.detail, 'pack/item.epk');
  assert.equal(rows.tooltip, 'connection interrupted');
  assert.equal(captionRows(progress({ phase: 'checking', currentFile: 'd' }), 'en').tooltip, 'd');
});

test('error classification: first match wins, lower-cased', () => {
  const cases = [
    ['Signature of files.json does not verify', 'manifest'],
    ['document not SIGNED', 'manifest'],
    ['semnatura invalida', 'manifest'],
    ['refusing ROLLBACK: older manifest', 'manifest'],
    ['signature request failed', 'manifest'],
    ['cannot connect to server', 'connection'],
    ['Request failed: HTTP/2 stream reset', 'connection'],
    ['download interrupted', 'connection'],
    ['operation timed out', 'connection'],
    ['Timeout was reached', 'connection'],
    ['could not resolve DNS name', 'connection'],
    ['server returned 503', 'connection'],
    ['network is unreachable', 'connection'],
    ['server ignored the Range header', 'connection'],
    ['cannot create directory x', 'disk'],
    ['cannot install staged files', 'disk'],
    ['cannot stage a.epk', 'disk'],
    ['cannot replace a.epk', 'disk'],
    ['cannot retire old file', 'disk'],
    ['Access is denied.', 'disk'],
    ['Disk full', 'disk'],
    ['no space left on device', 'disk'],
    ['path is a link or junction', 'disk'],
    ["the launcher's folder cannot be written: /media/cd. The game cannot be updated there", 'disk'],
    ['swapling.exe is missing next to the patcher', 'install'],
    ['an earlier update was interrupted, and its record cannot be read: contact support and keep it', 'support'],
    // The refusals of the player's own machine, as the launcher words them, which also hold the
    // words of other categories.
    [GUARDED, 'guarded'],
    [HELD, 'security'],
    [VANISHED, 'security'],
    [THREAT, 'security'],
    [CLOUD, 'cloud'],
    // A certificate the root set does not vouch for, in the launcher's words over the library's.
    [UNTRUSTED, 'untrusted'],
    [UNTRUSTED.replace('unable to get local issuer certificate', 'self-signed certificate'), 'untrusted'],
    ['cannot read the journal', 'generic'],
    ['the patcher configuration embedded in the executable is invalid', 'generic'],
    ['', 'generic'],
    [undefined, 'generic'],
  ];
  for (const [message, category] of cases) assert.equal(classifyError(message), category, String(message));
});

test('speed text: the launcher shape reformatted, any other shape unchanged', () => {
  const cases = [
    ['(123.456MB/s)', 'en', '(123 MB/s)'],
    ['(123.456MB/s)', 'ro', '(123 MB/s)'],
    ['(9.87KB/s)', 'en', '(9.9 KB/s)'],
    ['(9.87KB/s)', 'ro', '(9,9 KB/s)'],
    ['(100.00KB/s)', 'ro', '(100 KB/s)'],
    ['(99.94MB/s)', 'en', '(99.9 MB/s)'],
    ['(0.00KB/s)', 'en', '(0.0 KB/s)'],
    ['(7MB/s)', 'ro', '(7,0 MB/s)'],
    ['(12.42 MB/s)', 'en', '(12.42 MB/s)'],
    ['(12.42GB/s)', 'en', '(12.42GB/s)'],
    ['12.42MB/s', 'en', '12.42MB/s'],
    ['(1.2.3MB/s)', 'en', '(1.2.3MB/s)'],
    ['(-1MB/s)', 'en', '(-1MB/s)'],
    ['(error)', 'ro', '(error)'],
    ['', 'ro', ''],
  ];
  for (const [status, lang, shown] of cases) assert.equal(speedText(status, lang), shown, `${status} ${lang}`);
});

test('an error event keeps both bars, the counter and the file, and takes the rest', () => {
  const downloading = progress({ phase: 'downloading', completed: 37, fileProgress: 58, currentFile: 'pack/a.epk',
    status: '(1.00MB/s)', filesProcessed: 2, filesTotal: 8 });
  const errorEvent = { phase: 'error', completed: 0, fileProgress: 0, currentFile: '', action: 'Patcher error. Restart and try again.',
    status: '(error)', filesProcessed: 0, filesTotal: 0, canPlay: false, message: 'request failed: connection reset' };
  const next = applyProgressEvent(downloading, errorEvent);
  assert.deepEqual(next, { ...errorEvent, completed: 37, fileProgress: 58, currentFile: 'pack/a.epk', filesProcessed: 2, filesTotal: 8 });
  assert.equal(overallPercent(next), 37);
  assert.equal(filePercent(next), 58);
  const rows = captionRows(next, 'en');
  assert.equal(rows.status, 'CONNECTION LOST');
  assert.equal(rows.counter, 'file 3 / 8');

  // Any other event replaces the record whole: an old message does not survive it.
  const after = applyProgressEvent(next, { phase: 'checking', completed: 0, fileProgress: 0, currentFile: '', action: '',
    status: '', filesProcessed: 0, filesTotal: 10, canPlay: false });
  assert.equal(after.message, undefined);
  assert.equal(after.filesTotal, 10);
});

test('percentages are clamped; the file bar is full when ready', () => {
  assert.equal(overallPercent(progress({ completed: 140 })), 100);
  assert.equal(overallPercent(progress({ completed: -3 })), 0);
  assert.equal(overallPercent(progress({ completed: 99.5 })), 100);
  assert.equal(filePercent(progress({ fileProgress: 250 })), 100);
  assert.equal(filePercent(progress({ phase: 'ready', canPlay: true, fileProgress: 0 })), 100);
  assert.equal(filePercent(progress({ phase: 'ready', canPlay: false, fileProgress: 10 })), 10);
});

test('hint under the start button', () => {
  const ready = progress({ phase: 'ready', canPlay: true });
  const cases = [
    [progress({ phase: 'error', message: 'network down' }), {}, 'en', 'check your internet'],
    [progress({ phase: 'error', message: 'bad signature' }), { launched: true }, 'ro', 'incearca din nou'],
    [progress({ phase: 'error', message: 'swapling.exe is missing next to the patcher' }), {}, 'en',
      'reinstall the launcher'],
    [progress({ phase: 'error', message: 'an earlier update was interrupted: contact support and keep it' }), {}, 'ro',
      'contacteaza suportul'],
    [progress({ phase: 'error', message: GUARDED }), {}, 'ro', 'permite launcherul in Securitate Windows'],
    [progress({ phase: 'error', message: GUARDED }), {}, 'en', 'allow the launcher in Windows Security'],
    [progress({ phase: 'error', message: HELD }), {}, 'ro', 'verifica programul antivirus'],
    [progress({ phase: 'error', message: VANISHED }), {}, 'en', 'check your security program'],
    [progress({ phase: 'error', message: CLOUD }), {}, 'ro', 'pastreaza jocul pe acest dispozitiv (OneDrive)'],
    [progress({ phase: 'error', message: CLOUD }), {}, 'en', 'keep the game on this device (OneDrive)'],
    [progress({ phase: 'error', message: UNTRUSTED }), {}, 'en', 'contact support'],
    [ready, { launched: true, countdown: 0 }, 'ro', 'jocul a pornit'],
    [ready, { countdown: 30 }, 'ro', 'porneste in 30 s'],
    [ready, { countdown: 1 }, 'en', 'starts in 1 s'],
    [ready, { countdown: 0 }, 'en', 'CTRL + click = 2 clients'],
    [progress({ phase: 'downloading' }), { countdown: 0 }, 'ro', 'asteapta actualizarea'],
    [progress({ phase: 'ready', canPlay: false }), { countdown: 0 }, 'en', 'waiting for the update'],
  ];
  for (const [p, extra, lang, hint] of cases) {
    assert.equal(hintText(p, { launched: false, countdown: 0, ...extra }, lang), hint);
  }
});

test('language: the address first, then the launcher, then Romanian', () => {
  assert.equal(pageLanguage('en', { language: 'ro' }), 'en');
  assert.equal(pageLanguage(null, { language: 'en' }), 'en');
  assert.equal(pageLanguage(null, {}), 'ro');
  const vm = viewModel({ progress: progress({ phase: 'ready', canPlay: true, filesTotal: 1874, filesProcessed: 1874 }),
    ui: DEFAULT_UI_CONFIG, status: null, countdown: 0, launched: false, queryLang: 'fr' });
  assert.equal(vm.lang, 'ro');
  assert.equal(vm.rows.counter, '1.874 / 1.874');
});

test('view model: start button and verify link follow the phase', () => {
  const base = { ui: DEFAULT_UI_CONFIG, status: null, countdown: 0, launched: false, queryLang: 'en' };
  const busy = viewModel({ ...base, progress: progress({ phase: 'downloading' }) });
  assert.deepEqual([busy.startLabel, busy.startDisabled, busy.verifyVisible, busy.settingsDisabled], ['PLAY', true, false, true]);
  const error = viewModel({ ...base, progress: progress({ phase: 'error' }) });
  assert.deepEqual([error.startLabel, error.startDisabled, error.verifyVisible], ['RETRY', false, true]);
  const ready = viewModel({ ...base, progress: progress({ phase: 'ready', canPlay: true }) });
  assert.deepEqual([ready.startDisabled, ready.startTooltip, ready.settingsDisabled], [false, 'CTRL + click = 2 clients', false]);
  assert.equal(viewModel({ ...base, launched: true, progress: progress({ phase: 'ready', canPlay: true }) }).startDisabled, true);
});

test('preview states', () => {
  assert.deepEqual(previewState('ready', null).progress,
    progress({ phase: 'ready', completed: 100, fileProgress: 100, canPlay: true, filesProcessed: 1874, filesTotal: 1874 }));
  const error = previewState('error', null).progress;
  assert.equal(error.message, 'connection interrupted while downloading pack/item.epk');
  assert.equal(error.completed, 42);
  for (const other of [null, 'progress', 'bogus']) assert.equal(previewState(other, null).progress.phase, 'downloading');
  assert.equal(previewState(null, '0').status, null);
  assert.equal(previewState(null, '1').status.state, 'online');
});

test('error text from a rejection: Error, plain text or anything else', () => {
  assert.equal(errorText(new Error('The client is not ready yet.')), 'The client is not ready yet.');
  assert.equal(errorText('Unknown news link.'), 'Unknown news link.');
  assert.equal(errorText(42), '42');
});
