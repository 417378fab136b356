// Reads the page's asset list and policy exactly as the launcher's build does.

import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

export const CONTENT_TYPES = {
  html: 'text/html; charset=utf-8',
  css: 'text/css; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  mjs: 'text/javascript; charset=utf-8',
  svg: 'image/svg+xml',
  png: 'image/png',
  jpg: 'image/jpeg',
  webp: 'image/webp',
  woff2: 'font/woff2',
  woff: 'font/woff',
  ico: 'image/x-icon',
  txt: 'text/plain; charset=utf-8',
  json: 'application/json',
};

/** Map of url-path to absolute source path; throws on a malformed or duplicate line. */
export function readAssetList(root = REPO_ROOT) {
  const assets = new Map();
  const lines = readFileSync(join(root, 'page/assets.txt'), 'utf8').split('\n');
  lines.forEach((raw, i) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const parts = line.split(/\s+/);
    if (parts.length !== 2) throw new Error(`assets.txt line ${i + 1}: expected "<url-path> <source>"`);
    const [urlPath, source] = parts;
    if (assets.has(urlPath)) throw new Error(`assets.txt line ${i + 1}: ${urlPath} listed twice`);
    assets.set(urlPath, join(root, source));
  });
  return assets;
}

export function readCsp(root = REPO_ROOT) {
  const lines = readFileSync(join(root, 'page/csp.txt'), 'utf8').split('\n').filter((l) => l.trim() !== '');
  if (lines.length !== 1) throw new Error('csp.txt must hold exactly one line');
  return lines[0].trim();
}

export function contentType(urlPath) {
  const ext = urlPath.slice(urlPath.lastIndexOf('.') + 1).toLowerCase();
  return CONTENT_TYPES[ext];
}
