// A real Chromium page talking to the real helper: the allowed page lists, opens and
// talks to a pseudo-terminal device; a page from a public host is refused on both
// endpoints. Run through run.sh, which gives the test a network namespace of its own
// (the helper's ports are fixed and must not meet another helper).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { inPrivateNetns, launchChromium, recordInfoAnswers, refusedHost, startPageServer } from './common.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');
const helperBin = process.env.TALLWYN_BIN || join(repo, 'build/linux-debug/app/tallwyn-link');
const firstHelperPort = 47321;
// The version the build wrote beside the helper it built.
const appVersion = readFileSync(resolve(dirname(helperBin), '../generated/tallwyn/version.h'), 'utf8')
  .match(/#define TALLWYN_VERSION "([^"]+)"/)[1];

// Polls `check` until it returns something other than undefined, within `ms`.
async function eventually(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v !== undefined) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const tmp = mkdtempSync(join(tmpdir(), 'tallwyn-browser-'));
let device; // the pty device process
let devicePort; // the slave name the helper opens
const deviceGot = []; // hex chunks the device read
let helper;
let helperOutput = '';
let pageServer;
let pagePort;
let context;

function startDevice() {
  device = spawn('python3', [join(here, 'pty_device.py'), '--lifetime', '300'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const rl = createInterface({ input: device.stdout });
  return new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error('pty device did not start')), 10000);
    rl.on('line', (line) => {
      const m = JSON.parse(line);
      if (m.port) {
        clearTimeout(timer);
        res(m.port);
      }
      if (m.got) deviceGot.push(m.got);
    });
  });
}

async function startHelper() {
  helper = spawn(helperBin, ['-no-tray'], {
    env: { ...process.env, LOCALAPPDATA: join(tmp, 'appdata'), TALLWYN_EXTRA_PORTS: devicePort },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  helper.stdout.on('data', (d) => (helperOutput += d));
  helper.stderr.on('data', (d) => (helperOutput += d));
  let exitCode;
  helper.once('exit', (code) => (exitCode = code));
  const port = await eventually(
    () => {
      if (exitCode !== undefined) throw new Error(`helper exited early (${exitCode}):\n${helperOutput}`);
      return helperOutput.match(/listening on 127\.0\.0\.1:(\d+)/)?.[1];
    },
    10000,
    'the helper to listen',
  );
  return Number(port);
}

function helperLog() {
  return readFileSync(join(tmp, 'appdata', 'TallwynLink', 'tallwyn-link.log'), 'utf8');
}

before(async () => {
  assert.ok(
    inPrivateNetns('TALLWYN_BROWSER_NETNS'),
    'run this test through tests/e2e/browser/run.sh: it needs a network namespace of its own',
  );
  devicePort = await startDevice();
  const helperPort = await startHelper();
  assert.equal(helperPort, firstHelperPort, 'a fresh namespace has every helper port free');
  ({ server: pageServer, port: pagePort } = await startPageServer());
  context = await launchChromium(join(tmp, 'profile'));
});

after(async () => {
  await context?.close().catch(() => {});
  pageServer?.close();
  helper?.kill();
  device?.stdin.end();
  device?.kill();
  rmSync(tmp, { recursive: true, force: true });
});

// Runs a test body; on failure shows what the helper said, which usually tells why.
const withHelperOutput = (body) => async () => {
  try {
    await body();
  } catch (e) {
    console.error(`--- helper output ---\n${helperOutput}--- end of helper output ---`);
    throw e;
  }
};

test('a page from localhost finds the helper and talks to a serial device', { timeout: 90000 }, withHelperOutput(async () => {
  const page = await context.newPage();
  const infoAnswers = await recordInfoAnswers(context, page, (u) => new URL(u).pathname === '/info');
  const origin = `http://localhost:${pagePort}`;
  await page.goto(`${origin}/`);

  const found = await page.evaluate(() => window.findHelper());
  assert.equal(found.port, firstHelperPort, `helper not found: ${found.tried}`);
  assert.equal(found.status, 200);
  assert.equal(found.body.app, 'tallwyn-link');
  assert.equal(found.body.version, appVersion);
  assert.equal(found.body.busy, false);
  assert.equal(found.body.net.active, false);
  assert.deepEqual(Object.keys(found.body), ['app', 'busy', 'net', 'version']);

  const info = infoAnswers().find((a) => a.status === 200);
  assert.ok(info, 'the browser saw the /info answer');
  assert.equal(info.headers['access-control-allow-origin'], origin);
  assert.equal(info.headers['vary'], 'Origin');
  assert.equal(info.headers['access-control-allow-private-network'], 'true');
  assert.equal(info.headers['access-control-allow-methods'], 'GET, OPTIONS');
  assert.match(info.headers['content-type'], /^application\/json/);

  const ws = `ws://127.0.0.1:${firstHelperPort}/serial`;
  assert.deepEqual(await page.evaluate((u) => window.connect(u), ws), { ok: true });
  assert.equal(await page.evaluate(() => window.nextText()), `{"app":"tallwyn-link","op":"hello","version":"${appVersion}"}`);

  const busy = await page.evaluate(() => window.findHelper());
  assert.equal(busy.body.busy, true, 'a connected page makes the helper busy');

  await page.evaluate(() => window.sendJSON({ op: 'list' }));
  const ports = JSON.parse(await page.evaluate(() => window.nextText()));
  assert.equal(ports.op, 'ports');
  assert.deepEqual(
    ports.ports.find((p) => p.name === devicePort),
    { name: devicePort, likely: false, usb: false },
    `the device is listed: ${JSON.stringify(ports.ports)}`,
  );

  await page.evaluate((p) => window.sendJSON({ op: 'open', port: p, baud: 115200 }), devicePort);
  assert.deepEqual(JSON.parse(await page.evaluate(() => window.nextText())), { op: 'opened', port: devicePort });
  assert.match(helperLog(), new RegExp(`opened ${devicePort} @ 115200`));

  // Every byte value, line ends and NUL included, must cross unchanged both ways.
  const sent = Array.from({ length: 256 }, (_, i) => i);
  await page.evaluate((b) => window.sendBytes(b), sent);
  const reply = await page.evaluate((n) => window.takeBytes(n), sent.length);
  assert.deepEqual(reply, sent.map((b) => b ^ 0xff), 'the device answer reaches the page unchanged');
  const want = Buffer.from(sent).toString('hex');
  await eventually(() => (deviceGot.join('').length >= want.length ? true : undefined), 5000, 'the device report');
  assert.equal(deviceGot.join(''), want, 'the device read the page bytes unchanged');

  await page.evaluate(() => window.sendJSON({ op: 'close' }));
  assert.deepEqual(JSON.parse(await page.evaluate(() => window.nextText())), {
    op: 'closed',
    port: devicePort,
    reason: 'closed by page',
  });

  await page.evaluate(() => window.ws.close());
  await page.close();
  await eventually(
    () => (helperLog().includes(`client disconnected: ${origin}`) ? true : undefined),
    5000,
    'the helper to log the page leaving',
  );
}));

test('a page from a public host is refused on /info and /serial', { timeout: 60000 }, withHelperOutput(async () => {
  const page = await context.newPage();
  const infoAnswers = await recordInfoAnswers(context, page, (u) => new URL(u).pathname === '/info');
  const origin = `http://${refusedHost}:${pagePort}`;
  await page.goto(`${origin}/`);
  assert.equal(await page.evaluate(() => location.origin), origin);

  const info = `http://127.0.0.1:${firstHelperPort}/info`;
  // The helper is reachable from this page (an opaque answer arrives) ...
  assert.deepEqual(await page.evaluate(([u]) => window.tryFetch(u, 'no-cors'), [info]), {
    ok: true,
    status: 0,
    type: 'opaque',
  });
  // ... but it refuses to share its answer.
  const cors = await page.evaluate(([u]) => window.tryFetch(u, 'cors'), [info]);
  assert.equal(cors.ok, false, `a cross-origin read of /info must fail: ${JSON.stringify(cors)}`);
  const refused = await eventually(
    () => infoAnswers().find((a) => a.status === 403 && a.corsError) ?? undefined,
    5000,
    'the refused /info answer',
  );
  assert.equal(refused.corsError, 'MissingAllowOriginHeader');
  assert.equal(refused.headers['access-control-allow-origin'], undefined);

  const ws = await page.evaluate((u) => window.connect(u), `ws://127.0.0.1:${firstHelperPort}/serial`);
  assert.equal(ws.ok, false, 'the WebSocket must not open');
  assert.equal(ws.code, 1006);
  assert.ok(
    helperLog().includes(`rejected /serial from origin "${origin}"`),
    `the helper refused the origin:\n${helperLog()}`,
  );
  assert.doesNotMatch(helperLog(), new RegExp(`client connected: ${origin}`));
  await page.close();
}));
