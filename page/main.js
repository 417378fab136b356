// Entry point: inside the launcher when its bridge exists, otherwise a preview with sample data.

import { createPage } from './lib/controller.js';
import { viewModel } from './lib/model.js';
import { createView } from './view.js';

const bridge = typeof window.kestrum === 'object' && window.kestrum !== null ? window.kestrum : null;
const draw = createView(document, {
  minimize: () => page.minimize(),
  close: () => page.close(),
  openHomepage: () => page.openHomepage(),
  openDiscord: () => page.openDiscord(),
  openSettings: () => page.openSettings(),
  openNews: (index) => page.openNews(index),
  verifyAll: () => page.verifyAll(),
  pressStart: (withControl) => page.pressStart(withControl),
  drag: () => page.drag(),
});

let firstRender = true;
const page = createPage({
  bridge,
  query: new URLSearchParams(window.location.search),
  render(state) {
    draw(viewModel(state));
    if (firstRender) {
      firstRender = false;
      // Screenshots of the real window wait for this: drawn, with its fonts.
      document.fonts.ready.then(() => { document.querySelector('.fereastra').dataset.ready = '1'; });
    }
  },
});

window.addEventListener('pagehide', () => page.dispose());
page.load();
