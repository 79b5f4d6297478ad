// What a web page does with the local helper: find it, open its WebSocket, exchange
// JSON requests and raw bytes. The test drives these functions one step at a time.
const helperPorts = [47321, 47322, 47323, 47324, 47325];

// Looks for the helper the way a page must: /info on each helper port in turn.
window.findHelper = async () => {
  const tried = [];
  for (const port of helperPorts) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/info`);
      const body = await res.json();
      if (body.app === 'tallwyn-link') return { port, status: res.status, body, tried };
      tried.push(`${port}: not the helper`);
    } catch (e) {
      tried.push(`${port}: ${e}`);
    }
  }
  return { port: 0, tried };
};

// One fetch, reporting instead of throwing, so refusals can be compared.
window.tryFetch = async (url, mode) => {
  try {
    const res = await fetch(url, { mode });
    return { ok: true, status: res.status, type: res.type };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
};

window.inbox = [];
let waiters = [];
const deliver = () => {
  const still = [];
  for (const w of waiters) if (!w()) still.push(w);
  waiters = still;
};

// Opens /serial; resolves once open, or with the close code when it never opens.
window.connect = (url) =>
  new Promise((resolve) => {
    let opened = false;
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    window.ws = ws;
    ws.onopen = () => {
      opened = true;
      resolve({ ok: true });
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') window.inbox.push({ text: ev.data });
      else window.inbox.push({ bytes: Array.from(new Uint8Array(ev.data)) });
      deliver();
    };
    ws.onclose = (ev) => {
      window.inbox.push({ closed: ev.code });
      deliver();
      if (!opened) resolve({ ok: false, code: ev.code });
    };
  });

const until = (test, ms, what) =>
  new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    const check = () => {
      const v = test();
      if (v === undefined) return false;
      clearTimeout(timer);
      resolve(v);
      return true;
    };
    if (!check()) waiters.push(check);
  });

// The next text message (raw text), skipping nothing: binary messages before it stay queued.
window.nextText = (ms = 5000) =>
  until(
    () => {
      const i = window.inbox.findIndex((m) => m.text !== undefined || m.closed !== undefined);
      if (i < 0) return undefined;
      const [m] = window.inbox.splice(i, 1);
      return m.text !== undefined ? m.text : `closed ${m.closed}`;
    },
    ms,
    'a text message',
  );

// Collects binary messages until `n` bytes have arrived.
window.takeBytes = (n, ms = 5000) =>
  until(
    () => {
      const have = window.inbox.filter((m) => m.bytes).reduce((k, m) => k + m.bytes.length, 0);
      if (have < n) return undefined;
      const out = [];
      window.inbox = window.inbox.filter((m) => {
        if (!m.bytes) return true;
        out.push(...m.bytes);
        return false;
      });
      return out;
    },
    ms,
    `${n} bytes`,
  );

window.sendJSON = (v) => window.ws.send(JSON.stringify(v));
window.sendBytes = (arr) => window.ws.send(new Uint8Array(arr));
