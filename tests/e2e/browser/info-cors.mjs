// Chromium against a helper that is already serving on 127.0.0.1 (started by the caller,
// e.g. the Windows executable under Wine): a page from localhost reads /info and gets the
// CORS answer; a page from a public host cannot read it. Run inside a network namespace
// of the caller's own, which says so with TALLWYN_HELPER_NETNS=1:
// `node --test info-cors.mjs` (TALLWYN_HELPER_PORT, default 47321).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const chromiumBin = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const helperPort = Number(process.env.TALLWYN_HELPER_PORT || 47321);
const info = `http://127.0.0.1:${helperPort}/info`;
const refusedHost = 'public.example';

const tmp = mkdtempSync(join(tmpdir(), 'tallwyn-info-cors-'));
let pageServer;
let pagePort;
let context;

// A helper met outside the caller's namespace could be anybody's.
function inPrivateNetns() {
  if (process.env.TALLWYN_HELPER_NETNS !== '1') return false;
  try {
    return readlinkSync('/proc/self/ns/net') !== readlinkSync('/proc/1/ns/net');
  } catch {
    return true; // pid 1's namespace is unreadable from a nested user namespace
  }
}

before(async () => {
  assert.ok(inPrivateNetns(), 'run this check inside a network namespace of its own, with TALLWYN_HELPER_NETNS=1');
  const files = {
    '/': ['index.html', 'text/html; charset=utf-8'],
    '/page.js': ['page.js', 'text/javascript; charset=utf-8'],
  };
  pageServer = createServer((req, res) => {
    const f = files[new URL(req.url, 'http://x').pathname];
    if (!f) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': f[1], 'Cache-Control': 'no-store' });
    res.end(readFileSync(join(here, 'page', f[0])));
  });
  pagePort = await new Promise((res) => pageServer.listen(0, '127.0.0.1', () => res(pageServer.address().port)));
  context = await chromium.launchPersistentContext(join(tmp, 'profile'), {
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
});

after(async () => {
  await context?.close().catch(() => {});
  pageServer?.close();
  rmSync(tmp, { recursive: true, force: true });
});

// Every /info answer as it arrived on the wire (status and all headers, which a page
// cannot see), with the browser's CORS verdict, through the DevTools protocol.
async function recordInfoAnswers(page) {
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
  return () => [...byId.values()].filter((a) => a.url === info && a.status);
}

// The extra-info event may trail the page's own view of the answer by a moment.
async function answer(answers, pick, what) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const a = answers().find(pick);
    if (a) return a;
    if (Date.now() > deadline) throw new Error(`the browser saw no ${what}: ${JSON.stringify(answers())}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('a page from localhost reads /info with the CORS answer', { timeout: 30000 }, async () => {
  const page = await context.newPage();
  const answers = await recordInfoAnswers(page);
  const origin = `http://localhost:${pagePort}`;
  await page.goto(`${origin}/`);

  const got = await page.evaluate(async (u) => {
    try {
      const res = await fetch(u);
      return { status: res.status, type: res.type, body: await res.json() };
    } catch (e) {
      return { error: String(e) };
    }
  }, info);
  assert.equal(got.error, undefined, `the page could not read /info: ${got.error}`);
  assert.equal(got.status, 200);
  assert.equal(got.type, 'cors');
  assert.equal(got.body.app, 'tallwyn-link');

  const a = await answer(answers, (x) => x.status === 200, '/info answer');
  const want = {
    'access-control-allow-origin': origin,
    vary: 'Origin',
    'access-control-allow-private-network': 'true',
    'access-control-allow-methods': 'GET, OPTIONS',
  };
  for (const [name, value] of Object.entries(want)) {
    assert.equal(a.headers[name], value, `${name} in ${JSON.stringify(a.headers)}`);
  }
  await page.close();
});

test('a page from a public host cannot read /info', { timeout: 30000 }, async () => {
  const page = await context.newPage();
  const answers = await recordInfoAnswers(page);
  const origin = `http://${refusedHost}:${pagePort}`;
  await page.goto(`${origin}/`);
  assert.equal(await page.evaluate(() => location.origin), origin);

  // The helper is reachable from this page (an opaque answer arrives) ...
  assert.deepEqual(await page.evaluate((u) => window.tryFetch(u, 'no-cors'), info), {
    ok: true,
    status: 0,
    type: 'opaque',
  });
  // ... but it refuses to share its answer.
  const cors = await page.evaluate((u) => window.tryFetch(u, 'cors'), info);
  assert.equal(cors.ok, false, `a cross-origin read of /info must fail: ${JSON.stringify(cors)}`);
  const refused = await answer(answers, (x) => x.status === 403 && x.corsError, 'refused /info answer');
  assert.equal(refused.corsError, 'MissingAllowOriginHeader');
  assert.equal(refused.headers['access-control-allow-origin'], undefined);
  await page.close();
});
