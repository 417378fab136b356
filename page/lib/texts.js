// The page's two text tables. Every word the page shows itself comes from here.

const ro = Object.freeze({
  site: 'SITE',
  discord: 'DISCORD',
  settings: 'SETARI',
  minimize: 'Minimizeaza',
  close: 'Inchide',
  closeQuestion: 'Sigur vrei sa inchizi launcherul? Actualizarea se va relua data viitoare.',
  starting: 'SE PORNESTE',
  checking: 'SE VERIFICA',
  downloading: 'SE DESCARCA',
  installing: 'SE INSTALEAZA',
  selfUpdate: 'SE ACTUALIZEAZA LAUNCHERUL',
  updating: 'SE ACTUALIZEAZA',
  verified: 'VERIFICAT',
  allUpToDate: 'toate fisierele sunt la zi',
  launcherNotUpdated: 'launcherul nu s-a putut actualiza - va reincerca mai tarziu',
  ready: 'GATA DE JOC',
  gameRunning: 'jocul ruleaza deja - actualizarea e in pauza',
  file: 'fisierul {a} / {b}',
  connectionLost: 'CONEXIUNE PIERDUTA',
  badManifest: 'ACTUALIZARE REFUZATA',
  diskError: 'EROARE LA SCRIERE',
  launcherDamaged: 'LAUNCHER INCOMPLET',
  serverUntrusted: 'SERVER NERECUNOSCUT',
  genericError: 'EROARE',
  updateFailed: 'ACTUALIZARE ESUATA',
  start: 'START JOC',
  retry: 'REINCEARCA',
  waitUpdate: 'asteapta actualizarea',
  startsIn: 'porneste in {n} s',
  checkInternet: 'verifica internetul',
  tryAgain: 'incearca din nou',
  reinstall: 'reinstaleaza launcherul',
  contactSupport: 'contacteaza suportul',
  allowLauncher: 'permite launcherul in Securitate Windows',
  checkSecurity: 'verifica programul antivirus',
  keepOnDevice: 'pastreaza jocul pe acest dispozitiv (OneDrive)',
  launched: 'jocul a pornit',
  ctrlHint: 'CTRL + clic = 2 clienti',
  verifyAll: 'Verifica toate fisierele',
  online: 'SERVER ONLINE',
  maintenance: 'MENTENANTA',
  offline: 'SERVER OFFLINE',
});

const en = Object.freeze({
  site: 'WEBSITE',
  discord: 'DISCORD',
  settings: 'SETTINGS',
  minimize: 'Minimize',
  close: 'Close',
  closeQuestion: 'Close the launcher? The update will resume next time.',
  starting: 'STARTING',
  checking: 'CHECKING',
  downloading: 'DOWNLOADING',
  installing: 'INSTALLING',
  selfUpdate: 'UPDATING LAUNCHER',
  updating: 'UPDATING',
  verified: 'VERIFIED',
  allUpToDate: 'all files are up to date',
  launcherNotUpdated: 'the launcher could not update itself - it will try again later',
  ready: 'READY TO PLAY',
  gameRunning: 'the game is running - updates are paused',
  file: 'file {a} / {b}',
  connectionLost: 'CONNECTION LOST',
  badManifest: 'UPDATE REFUSED',
  diskError: 'WRITE ERROR',
  launcherDamaged: 'LAUNCHER INCOMPLETE',
  serverUntrusted: 'SERVER NOT TRUSTED',
  genericError: 'ERROR',
  updateFailed: 'UPDATE FAILED',
  start: 'PLAY',
  retry: 'RETRY',
  waitUpdate: 'waiting for the update',
  startsIn: 'starts in {n} s',
  checkInternet: 'check your internet',
  tryAgain: 'try again',
  reinstall: 'reinstall the launcher',
  contactSupport: 'contact support',
  allowLauncher: 'allow the launcher in Windows Security',
  checkSecurity: 'check your security program',
  keepOnDevice: 'keep the game on this device (OneDrive)',
  launched: 'the game started',
  ctrlHint: 'CTRL + click = 2 clients',
  verifyAll: 'Verify all files',
  online: 'SERVER ONLINE',
  maintenance: 'MAINTENANCE',
  offline: 'SERVER OFFLINE',
});

export const TEXTS = Object.freeze({ ro, en });

/** The table for a language; anything but English reads Romanian. */
export function textsFor(lang) {
  return lang === 'en' ? en : ro;
}

/** Fills the {name} places of a text; the values are already formatted. */
export function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}
