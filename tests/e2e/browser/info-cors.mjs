// Chromium against a helper that is already serving on 127.0.0.1 (started by the caller,
// e.g. the Windows executable under Wine): a page from localhost reads /info and gets the
// CORS answer; a page from a public host cannot read it. Run inside a network namespace
// of the caller's own, which says so with TALLWYN_HELPER_NETNS=1:
// `node --test info-cors.mjs` (TALLWYN_HELPER_PORT, default 47321).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inPrivateNetns, launchChromium, recordInfoAnswers, refusedHost, startPageServer } from './common.mjs';

const helperPort = Number(process.env.TALLWYN_HELPER_PORT || 47321);
const info = `http://127.0.0.1:${helperPort}/info`;

const tmp = mkdtempSync(join(tmpdir(), 'tallwyn-info-cors-'));
let pageServer;
let pagePort;
let context;

before(async () => {
  assert.ok(inPrivateNetns('TALLWYN_HELPER_NETNS'), 'run this check inside a network namespace of its own, with TALLWYN_HELPER_NETNS=1');
  ({ server: pageServer, port: pagePort } = await startPageServer());
  context = await launchChromium(join(tmp, 'profile'));
});

after(async () => {
  await context?.close().catch(() => {});
  pageServer?.close();
  rmSync(tmp, { recursive: true, force: true });
});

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
  const answers = await recordInfoAnswers(context, page, (u) => u === info);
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
  const answers = await recordInfoAnswers(context, page, (u) => u === info);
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
