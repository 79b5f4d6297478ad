// Pieces shared by the browser tests: the namespace guard, the test page's server,
// Chromium's launch, and the recorder of /info answers as they crossed the wire.
import { createServer } from 'node:http';
import { readFileSync, readlinkSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const chromiumBin = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
export const refusedHost = 'public.example';

// A helper met outside the caller's own network namespace could be anybody's. The caller
// vouches for the namespace with `envName`=1.
export function inPrivateNetns(envName) {
  if (process.env[envName] !== '1') return false;
  try {
    return readlinkSync('/proc/self/ns/net') !== readlinkSync('/proc/1/ns/net');
  } catch {
    return true; // pid 1's namespace is unreadable from a nested user namespace
  }
}

// Serves the test page on 127.0.0.1; resolves to { server, port }.
export function startPageServer() {
  const files = {
    '/': ['index.html', 'text/html; charset=utf-8'],
    '/page.js': ['page.js', 'text/javascript; charset=utf-8'],
  };
  const server = createServer((req, res) => {
    const f = files[new URL(req.url, 'http://x').pathname];
    if (!f) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': f[1], 'Cache-Control': 'no-store' });
    res.end(readFileSync(join(here, 'page', f[0])));
  });
  return new Promise((res) => server.listen(0, '127.0.0.1', () => res({ server, port: server.address().port })));
}

// Debian's Chromium, headless, with a fresh profile and `refusedHost` mapped to loopback.
export function launchChromium(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumBin,
    headless: true,
    timeout: 60000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${refusedHost} 127.0.0.1`,
    ],
  });
}

// Every /info answer as it arrived on the wire (status and all headers, which a page
// cannot see), with the browser's CORS verdict, through the DevTools protocol. Returns a
// function listing the answers so far whose URL passes `isInfo`.
export async function recordInfoAnswers(context, page, isInfo) {
  const byId = new Map();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const entry = (id) => byId.get(id) ?? byId.set(id, {}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => (entry(e.requestId).url = e.request.url));
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    const headers = Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
    Object.assign(entry(e.requestId), { status: e.statusCode, headers });
  });
  cdp.on('Network.loadingFailed', (e) => (entry(e.requestId).corsError = e.corsErrorStatus?.corsError));
  return () => [...byId.values()].filter((a) => a.url && isInfo(a.url) && a.status);
}
