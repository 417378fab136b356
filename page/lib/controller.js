// The page's behaviour: the load sequence, patch starts, launching, the countdown and the buttons.
// It talks to the launcher only through the bridge it is given (null outside the launcher) and
// to the screen only through `render`, so node's tests drive it with fakes and mocked timers.

import {
  DEFAULT_UI_CONFIG, INITIAL_PROGRESS, applyProgressEvent, errorText, isBusy, isError, isReady,
  pageLanguage, previewState, withPhase,
} from './model.js';
import { LIMITS, isOpenableLink } from './status.js';
import { textsFor } from './texts.js';

export const PROGRESS_EVENT = 'patch-progress';

/**
 * @param {object} options
 * @param {?{invoke: Function, subscribe: Function}} options.bridge the launcher's bridge, or null
 * @param {URLSearchParams} options.query the page address's query
 * @param {(state: object) => void} options.render called after every change of state
 * @param {{setTimeout: Function, clearTimeout: Function}} [options.timers]
 */
export function createPage({ bridge, query, render, timers = globalThis }) {
  const inside = Boolean(bridge);
  const state = {
    inside,
    queryLang: query.get('lang'),
    progress: { ...INITIAL_PROGRESS },
    ui: { ...DEFAULT_UI_CONFIG },
    status: null,
    countdown: 0,
    launched: false,
    launching: false,
  };
  let timer = null;
  let autoArmed = false;
  let unsubscribe = null;
  let disposed = false;

  const texts = () => textsFor(pageLanguage(state.queryLang, state.ui));
  const invoke = (command, args = {}) => bridge.invoke(command, args);

  function update() {
    if (disposed) return;
    armAutoStart();
    syncTimer();
    render(state);
  }

  // The countdown starts when the client becomes playable, once per time it does.
  function armAutoStart() {
    const should = isReady(state.progress) && state.ui.autoLaunchSeconds > 0 && !state.launched;
    if (should && !autoArmed) state.countdown = state.ui.autoLaunchSeconds;
    autoArmed = should;
  }

  function syncTimer() {
    const running = state.countdown > 0 && !state.launched && state.progress.canPlay === true;
    if (running && timer === null) {
      timer = timers.setTimeout(tick, 1000);
    } else if (!running && timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
  }

  function tick() {
    timer = null;
    if (state.countdown === 1) {
      // Outside the launcher nothing starts; the countdown simply ends.
      if (!inside) state.countdown = 0;
      launch(1);
    } else {
      state.countdown -= 1;
    }
    update();
  }

  function onProgress(payload) {
    state.progress = applyProgressEvent(state.progress, payload);
    update();
  }

  async function load() {
    if (!inside) {
      const preview = previewState(query.get('state'), query.get('status'));
      state.progress = preview.progress;
      state.status = preview.status;
      update();
      return;
    }
    update();
    try {
      unsubscribe = bridge.subscribe(PROGRESS_EVENT, onProgress);
      const reply = await invoke('get_ui_config');
      state.ui = { ...DEFAULT_UI_CONFIG, ...(reply || {}) };
      update();
      invoke('get_status').then((status) => {
        state.status = status || null;
        update();
      }, () => {});
      await invoke('start_patch', { forceVerify: false });
    } catch (reason) {
      state.progress = { ...INITIAL_PROGRESS, phase: 'error', message: errorText(reason) };
      update();
    }
  }

  async function startPatch(forceVerify) {
    if (!inside) return;
    state.countdown = 0;
    state.progress = withPhase(state.progress, 'checking');
    update();
    try {
      await invoke('start_patch', { forceVerify });
    } catch (reason) {
      // Without this the page would wait for a session that never started.
      state.progress = withPhase(state.progress, 'error', errorText(reason));
      update();
    }
  }

  async function launch(instances) {
    if (!inside || state.launching || state.launched || state.progress.canPlay !== true) return;
    state.launching = true;
    state.launched = true;
    state.countdown = 0;
    update();
    try {
      await invoke('launch_game', { instances });
      if (state.ui.closeAfterLaunch) await invoke('request_close', { force: true });
    } catch (reason) {
      state.launching = false;
      state.launched = false;
      state.progress = withPhase(state.progress, 'error', errorText(reason));
      update();
    }
  }

  function quietly(command, args) {
    if (!inside) return;
    // These commands change nothing on the page; a refusal leaves it as it is.
    invoke(command, args).catch(() => {});
  }

  return {
    state,
    load,
    /** Start button: retry when in error, else launch one client, or two with Control held. */
    pressStart(withControl) {
      if (isError(state.progress)) return startPatch(false);
      return launch(withControl ? 2 : 1);
    },
    verifyAll() {
      if (isBusy(state.progress)) return undefined;
      return startPatch(true);
    },
    close() {
      quietly('request_close', { force: !isBusy(state.progress), question: texts().closeQuestion });
    },
    minimize() { quietly('window_action', { action: 'minimize' }); },
    drag() { quietly('window_action', { action: 'drag' }); },
    openHomepage() { quietly('open_link', { link: 'homepage' }); },
    openDiscord() { quietly('open_link', { link: 'discord' }); },
    openNews(index) {
      // Only the items shown, and only links the launcher opens: anything else would be refused.
      if (!Number.isInteger(index) || index < 0 || index >= LIMITS.news) return;
      const item = state.status && Array.isArray(state.status.news) ? state.status.news[index] : null;
      if (item && isOpenableLink(item.url)) quietly('open_link', { link: 'news', index });
    },
    openSettings() {
      if (state.progress.canPlay === true) quietly('launch_config');
    },
    dispose() {
      disposed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      if (unsubscribe) unsubscribe();
      unsubscribe = null;
    },
  };
}
