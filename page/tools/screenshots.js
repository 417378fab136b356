// Takes the preview screenshots: node page/tools/screenshots.js [out-dir] [state:lang ...]
// Without states it writes the README's three (docs/images/page-<state>.png).

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launchChromium, VIEWPORT } from './browser.js';
import { REPO_ROOT } from '../tests/support/assets.js';
import { startPageServer } from '../tests/support/server.js';

const out = process.argv[2] || join(REPO_ROOT, 'docs/images');
const wanted = process.argv.length > 3 ? process.argv.slice(3) : ['progress:ro', 'ready:en', 'error:ro'];
mkdirSync(out, { recursive: true });

const server = await startPageServer();
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: VIEWPORT });
  for (const item of wanted) {
    const [state, lang] = item.split(':');
    const page = await context.newPage();
    await page.goto(`${server.origin}/index.html?state=${state}&lang=${lang || 'ro'}`);
    await page.waitForSelector('.fereastra[data-ready="1"]');
    await page.waitForTimeout(400);
    const file = join(out, `page-${state}${process.argv.length > 3 ? `-${lang}` : ''}.png`);
    await page.screenshot({ path: file, omitBackground: true });
    console.log(file);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
