#!/usr/bin/env node
// Serves the phone page (web/) on loopback, with the browser build of the
// NATS client from tests/e2e/node_modules (npm package nats.ws, pinned by
// tests/e2e/package-lock.json; nothing is fetched) and the address of the
// NATS WebSocket listener the page connects to.
//
//   node scripts/phone-page.mjs [--port 8080] [--nats ws://127.0.0.1:4223]
//
// Port 0 lets the system choose; the address is printed once it listens.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const files = {
  '/': [path.join(root, 'web', 'phone.html'), 'text/html; charset=utf-8'],
  '/phone.html': [path.join(root, 'web', 'phone.html'), 'text/html; charset=utf-8'],
  '/phone.js': [path.join(root, 'web', 'phone.js'), 'text/javascript; charset=utf-8'],
  '/peer.js': [path.join(root, 'web', 'peer.js'), 'text/javascript; charset=utf-8'],
  '/nats.js': [path.join(root, 'tests', 'e2e', 'node_modules', 'nats.ws', 'esm', 'nats.js'),
    'text/javascript; charset=utf-8'],
};

// The page's server on 127.0.0.1:port (0: the system chooses), listening
// once the promise resolves; the browser tests' driver serves the page so too.
export async function servePhonePage({ port = 0, nats = 'ws://127.0.0.1:4223' } = {}) {
  const settings = JSON.stringify({ nats, subject: 'rpc.CalVox' });
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    if (url.pathname === '/config.json') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(settings);
      return;
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();  // none: a browser asks for one with every page
      return;
    }
    const f = files[url.pathname];
    if (!f) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    fs.readFile(f[0], (err, data) => {
      if (err) {
        res.writeHead(500, { 'content-type': 'text/plain' }).end(`${path.relative(root, f[0])}: ${err.code}\n`);
        return;
      }
      res.writeHead(200, { 'content-type': f[1], 'cache-control': 'no-store' }).end(data);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', resolve);
  });
  return server;
}

// Run as a script: serve until SIGTERM or SIGINT.
if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const opts = { port: '8080', nats: 'ws://127.0.0.1:4223' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in opts) || argv[i + 1] === undefined) {
      process.stderr.write('usage: phone-page.mjs [--port PORT] [--nats ws://HOST:PORT]\n');
      process.exit(2);
    }
    opts[key] = argv[i + 1];
  }
  const server = await servePhonePage(opts);
  console.log(`phone page on http://127.0.0.1:${server.address().port}/ (NATS ${opts.nats})`);
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
