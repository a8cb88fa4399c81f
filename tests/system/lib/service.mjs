// Running the real service for system tests.
//
// Every service runs in a network namespace of its own: it creates a
// WireGuard interface (wireguard-go here) and an nftables table when it
// starts, and those must never touch the host. Node's sockets cannot enter
// a namespace, so this file also runs, inside the namespace, as a small
// forwarder: it listens on one Unix socket per TCP port in the test's
// folder (path sockets are shared between namespaces) and connects each
// client to 127.0.0.1:<port> in the namespace. The service therefore sees
// every test connection coming from loopback, which is what lets the tests
// name distinct clients with X-Forwarded-For.
//
//   node service.mjs forward <folder> <port>...
import { spawn, spawnSync } from 'node:child_process';
import { createHash, createHmac, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const selfPath = fileURLToPath(import.meta.url);

// ---- The forwarder (runs inside a namespace) ------------------------------

function forward(dir, ports) {
  let waiting = ports.length;
  for (const port of ports) {
    const path = join(dir, `p${port}.sock`);
    rmSync(path, { force: true });
    net.createServer((client) => {
      const upstream = net.connect(Number(port), '127.0.0.1');
      client.pipe(upstream);
      upstream.pipe(client);
      // A refused or reset upstream drops the client at once; a normal close
      // lets what the service wrote last reach the client first.
      upstream.on('error', () => client.destroy());
      upstream.on('close', () => client.end());
      client.on('error', () => upstream.destroy());
      client.on('close', () => upstream.destroy());
    }).listen(path, () => {
      if (--waiting === 0) process.stdout.write('ready\n');
    });
  }
}

if (process.argv[1] === selfPath && process.argv[2] === 'forward') {
  forward(process.argv[3], process.argv.slice(4));
}

// ---- Helpers for the tests ------------------------------------------------

export const bin = process.env.TARNQUILL_BIN;
export const isRoot = process.getuid?.() === 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0 && !opts.allowFail) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}${r.stdout}`);
  }
  return r;
}

export const inNs = (ns, cmd, args, opts) => sh('ip', ['netns', 'exec', ns, cmd, ...args], opts);

// Sets the password of "admin" (creating the user and a complete
// configuration when the file is new), as an administrator would.
export function setPassword(configPath, password) {
  const r = spawnSync(bin, ['-passwd', '-config', configPath], { input: `${password}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`passwd failed (${r.status}): ${r.stderr}`);
}

// An API token for the configuration and the text a client sends.
export function makeToken(userId, scope, name = `token-${scope}`) {
  const text = `wgt_${randomBytes(32).toString('base64url')}`;
  const record = {
    id: randomUUID(), name, hash: `sha256:${createHash('sha256').update(text).digest('hex')}`,
    scope, userId, created: '2026-01-01T00:00:00Z',
  };
  return { text, record };
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function merge(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (isObject(v) && isObject(into[k])) merge(into[k], v);
    else into[k] = v;
  }
  return into;
}

// The value of the session cookie in a response's Set-Cookie headers.
export function sessionCookie(res) {
  for (const line of res.headers['set-cookie'] ?? []) {
    const m = line.match(/^TARNQUILL_session=([^;]*)/);
    if (m) return m[1];
  }
  return undefined;
}

// Request headers that present a session cookie or an API token.
export const cookieHeader = (value) => ({ cookie: `TARNQUILL_session=${value}` });
export const bearer = (text) => ({ authorization: `Bearer ${text}` });

// ---- Authenticator codes and QR images ------------------------------------

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// RFC 4648 Base32 (upper case, padding optional), as authenticator
// secrets are written.
export function base32Decode(text) {
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '')) {
    const v = BASE32.indexOf(ch);
    if (v < 0) throw new Error(`not Base32: ${JSON.stringify(text)}`);
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((value >>> bits) & 0xff);
    }
  }
  return Buffer.from(out);
}

// The 30-second step an authenticator app shows a code for at time ms.
export const totpStep = (ms = Date.now()) => Math.floor(ms / 30000);

// The six-digit code of a Base32 secret for one step (HMAC-SHA-1, dynamic
// truncation), computed the way a phone app does it.
export function totpCode(secret, step) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', base32Decode(secret)).update(message).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const binary = mac.readUInt32BE(offset) & 0x7fffffff;
  return String(binary % 1000000).padStart(6, '0');
}

// What a scanner reads from a "data:image/png;base64,..." QR image, and
// the image's size from its PNG header. Needs zbarimg.
export function readQR(dataURL) {
  const prefix = 'data:image/png;base64,';
  if (!dataURL.startsWith(prefix)) throw new Error(`not a PNG data URL: ${dataURL.slice(0, 40)}`);
  const png = Buffer.from(dataURL.slice(prefix.length), 'base64');
  const dir = mkdtempSync(join(tmpdir(), 'tq-qr-'));
  try {
    const file = join(dir, 'qr.png');
    writeFileSync(file, png);
    const r = spawnSync('zbarimg', ['--raw', '-q', '-Sbinary', file]);
    if (r.status !== 0) throw new Error(`zbarimg failed (${r.status}): ${r.stderr}`);
    // With -Sbinary zbarimg writes the symbol's bytes exactly, adding no
    // line break of its own.
    return {
      text: r.stdout.toString('utf8'),
      isPNG: png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))
        && png.subarray(12, 16).toString('latin1') === 'IHDR',
      width: png.readUInt32BE(16),
      height: png.readUInt32BE(20),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const live = new Set();

// Last resort when a test run dies without its cleanup.
process.on('exit', () => {
  for (const svc of live) svc.closeSync();
});

class Service {
  constructor({ ns, dir, iface, mainPort, httpPort, tlsOn }) {
    Object.assign(this, { ns, dir, iface, mainPort, httpPort, tlsOn });
    this.configPath = join(dir, 'config.json');
    this.logPath = join(dir, 'TARNQUILL.jsonl');
    this.stderr = '';
    this.proc = null;
    this.forwarder = null;
    this.exitInfo = null;
    this.exited = null;
  }

  launch() {
    // The raised descriptor limit is for the tests that hold many
    // connections; a lower hard limit just leaves the default.
    const script = 'ulimit -n 8192 2>/dev/null; exec ip netns exec "$0" "$@"';
    this.proc = spawn('sh', ['-c', script, this.ns, bin, '-config', this.configPath],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.on('data', () => {});
    this.proc.stderr.on('data', (s) => { this.stderr += s; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitInfo = { code, signal, at: Date.now() };
        resolve(this.exitInfo);
      });
    });
  }

  // Resolves once the service says it listens; rejects when it exits first.
  async ready(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exitInfo) {
        throw new Error(`service exited (${this.exitInfo.code}) before listening: ${this.stderr}`);
      }
      if (this.records().some((r) => r.msg === 'web interface listening')) return;
      await sleep(25);
    }
    throw new Error(`service did not start listening: ${this.stderr}`);
  }

  async startForwarder() {
    const ports = [this.mainPort, this.httpPort].filter(Boolean);
    const script = 'ulimit -n 8192 2>/dev/null; exec ip netns exec "$0" "$@"';
    this.forwarder = spawn('sh', ['-c', script, this.ns, process.execPath, selfPath, 'forward', this.dir, ...ports.map(String)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      let out = '';
      this.forwarder.stdout.setEncoding('utf8');
      this.forwarder.stdout.on('data', (s) => {
        out += s;
        if (out.includes('ready\n')) resolve();
      });
      this.forwarder.on('exit', (code) => reject(new Error(`forwarder exited (${code})`)));
    });
  }

  socketPath(port = this.mainPort) {
    return join(this.dir, `p${port}.sock`);
  }

  // One request on a connection of its own. body: an object is sent as
  // JSON, a string as is. tls defaults to the main listener's mode.
  request(method, path, { headers = {}, body, port = this.mainPort, tls: useTLS } = {}) {
    const secure = useTLS ?? (port === this.mainPort && this.tlsOn);
    const h = { host: `127.0.0.1:${port}`, ...headers };
    let payload;
    if (body !== undefined) {
      payload = typeof body === 'string' ? body : JSON.stringify(body);
      if (typeof body !== 'string') h['content-type'] ??= 'application/json';
      h['content-length'] = Buffer.byteLength(payload);
    }
    const mod = secure ? https : http;
    return new Promise((resolve, reject) => {
      const req = mod.request({
        socketPath: this.socketPath(port), method, path, headers: h, agent: false,
        rejectUnauthorized: false,
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          resolve({
            status: res.statusCode, headers: res.headers, text,
            get json() { return JSON.parse(text); },
          });
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(payload);
    });
  }

  // A raw TLS connection to the main listener, resolved once the
  // handshake is done.
  connectTLS() {
    return new Promise((resolve, reject) => {
      const s = tls.connect({ path: this.socketPath(), rejectUnauthorized: false, servername: 'localhost' });
      s.once('secureConnect', () => resolve(s));
      s.once('error', reject);
    });
  }

  signIn(password, client, username = 'admin') {
    return this.request('POST', '/api/v1/auth/login', {
      headers: client ? { 'x-forwarded-for': client } : {},
      body: { username, password },
    });
  }

  // The log's records, oldest first; lines that are not JSON are skipped
  // (the last one may be half written while the service runs).
  records(path = this.logPath) {
    if (!existsSync(path)) return [];
    const out = [];
    for (const line of readFileSync(path, 'utf8').split('\n')) {
      if (!line) continue;
      try {
        out.push(JSON.parse(line));
      } catch {
        // a record still being written
      }
    }
    return out;
  }

  async waitForRecord(pred, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.records().find(pred);
      if (found) return found;
      if (Date.now() > deadline) throw new Error('no such log record');
      await sleep(25);
    }
  }

  config() {
    return JSON.parse(readFileSync(this.configPath, 'utf8'));
  }

  writeConfig(cfg) {
    writeFileSync(this.configPath, typeof cfg === 'string' ? cfg : `${JSON.stringify(cfg, null, 2)}\n`, { mode: 0o600 });
  }

  signal(sig) {
    this.proc.kill(sig);
  }

  listeningPorts() {
    const out = inNs(this.ns, 'ss', ['-Htln']).stdout;
    return out.split('\n').filter(Boolean).map((l) => Number(l.trim().split(/\s+/)[3].split(':').pop())).sort();
  }

  closeSync() {
    if (!live.delete(this)) return;
    for (const p of [this.proc, this.forwarder]) {
      if (p && p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    }
    // Whatever still runs in the namespace (wireguard-go above all) dies
    // with it, so nothing is left holding the namespace alive.
    for (let i = 0; i < 50; i++) {
      const pids = sh('ip', ['netns', 'pids', this.ns], { allowFail: true }).stdout.split('\n').filter(Boolean);
      if (pids.length === 0) break;
      for (const pid of pids) {
        try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
      }
      spawnSync('sleep', ['0.05']);
    }
    sh('ip', ['netns', 'del', this.ns], { allowFail: true });
    rmSync(`/var/run/wireguard/${this.iface}.sock`, { force: true });
    rmSync(this.dir, { recursive: true, force: true });
  }

  async close() {
    this.closeSync();
  }
}

// Starts the service again, in the same folder and namespace, after it
// exited; what it left in the namespace (its WireGuard interface above all)
// is still there unless the test removed it. Resolves once the new process
// listens; the forwarder keeps serving it.
export async function relaunch(svc, timeoutMs = 15000) {
  if (!svc.exitInfo) throw new Error('the service still runs');
  const listening = () => svc.records().filter((r) => r.msg === 'web interface listening').length;
  const before = listening();
  svc.exitInfo = null;
  svc.launch();
  const deadline = Date.now() + timeoutMs;
  while (listening() === before) {
    if (svc.exitInfo) throw new Error(`service exited (${svc.exitInfo.code}) before listening: ${svc.stderr}`);
    if (Date.now() > deadline) throw new Error(`service did not start listening again: ${svc.stderr}`);
    await sleep(25);
  }
}

// Starts the service in a fresh folder and namespace.
//   config:   merged over the file (or written alone when there is no password)
//   password: set with -passwd before the start; none leaves the file without users
//   edit:     (cfg) => cfg, a last change to the complete file before the start
//   wait:     false to return without waiting for the listener (start-up failures)
export async function startService({ config = {}, password, edit, wait = true, before } = {}) {
  const tag = randomBytes(3).toString('hex');
  const dir = mkdtempSync(join(tmpdir(), 'tq-svc-'));
  const iface = `tqsvc${tag}`;
  const base = {
    web: { listen: '127.0.0.1:8443', tls: { mode: 'selfsigned' } },
    server: { interface: iface, listenPort: 51820 },
    log: { level: 'debug' },
  };
  const wanted = merge(merge({}, base), config);
  const configPath = join(dir, 'config.json');
  let cfg = wanted;
  if (password !== undefined) {
    setPassword(configPath, password);
    cfg = merge(JSON.parse(readFileSync(configPath, 'utf8')), wanted);
  }
  if (edit) cfg = edit(cfg) ?? cfg;
  writeFileSync(configPath, `${JSON.stringify(cfg, null, 2)}\n`, { mode: 0o600 });

  const portOf = (addr) => (addr ? Number(addr.split(':').pop()) : undefined);
  const svc = new Service({
    ns: `tq-svc-${tag}`, dir, iface,
    mainPort: portOf(cfg.web.listen), httpPort: portOf(cfg.web.httpListen),
    tlsOn: cfg.web.tls?.mode !== 'off',
  });
  live.add(svc);
  try {
    sh('ip', ['netns', 'add', svc.ns]);
    sh('ip', ['-n', svc.ns, 'link', 'set', 'lo', 'up']);
    if (before) await before(svc);
    svc.launch();
    if (wait) {
      await svc.ready();
      await svc.startForwarder();
    }
  } catch (err) {
    svc.closeSync();
    throw err;
  }
  return svc;
}
