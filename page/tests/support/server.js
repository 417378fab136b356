// A loopback server for the browser tests that serves the page the way the launcher does:
// only the listed assets, from their listed sources, with the launcher's policy header.

import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

import { contentType, readAssetList, readCsp } from './assets.js';

export async function startPageServer() {
  const assets = readAssetList();
  const csp = readCsp();
  const bodies = new Map();
  for (const [urlPath, source] of assets) {
    if (!contentType(urlPath)) throw new Error(`no content type for ${urlPath}`);
    bodies.set(urlPath, readFileSync(source));
  }
  const requests = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://page').pathname).replace(/^\//, '');
    requests.push(path);
    const body = bodies.get(path);
    if (!body || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': contentType(path),
      'Content-Security-Policy': csp,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
