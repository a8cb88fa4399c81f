// Traffic statistics, connection sessions and latency against real
// tunnels. The service runs in its namespace (see lib/service.mjs); client
// namespaces joined to it by veth links run wireguard-go as configured
// peers. One moves data through its tunnel, far more towards the client
// than from it, so the direction of every figure can be told apart; one
// stops answering pings; a third peer is configured but never connects.
// The sampler and the prober work on their own 30-second clocks, so the
// checks wait for what they produce. Traffic only ever goes between these
// namespaces.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { ClientNamespace } from './lib/client_ns.mjs';
import {
  bearer, bin, cookieHeader, inNs, isRoot, makeToken, relaunch, sessionCookie, startService,
} from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const PASSWORD = 'first-long-password';
const tag = randomBytes(3).toString('hex');

const NET = '10.124.0';
const SERVER_TUNNEL = `${NET}.1`;

// What the laptop downloads from the server and uploads to it, in bytes of
// TCP payload; the tunnel counters see a little more (headers, ACKs).
const DOWN = 1_000_000;
const UP = 250_000;

function genkey() {
  const priv = spawnOk('wg', ['genkey']).stdout.trim();
  const pub = spawnSync('wg', ['pubkey'], { input: `${priv}\n`, encoding: 'utf8' }).stdout.trim();
  return { priv, pub };
}

function spawnOk(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r;
}

const serverKey = genkey();

// ---- Client namespaces ----------------------------------------------------

// One client: a namespace of its own, a veth link (a /30) into the
// service's namespace and wireguard-go sending from a fixed port, so the
// endpoint the server sees is known exactly.
class Client extends ClientNamespace {
  constructor(name, n) {
    super({ ns: `tq-m${n}-${tag}`, iface: `tqm${n}${tag}`, veth: `tqv${n}${tag}` },
      { server: `172.31.240.${4 * n + 1}`, client: `172.31.240.${4 * n + 2}` });
    this.name = name;
    this.id = randomUUID();
    this.key = genkey();
    this.tunnel = `${NET}.${n + 1}`;
    this.port = 51970 + n;
  }

  get endpoint() {
    return `${this.link.client}:${this.port}`;
  }

  peer(latencyCheck) {
    return {
      id: this.id, name: this.name, note: '', enabled: true, publicKey: this.key.pub,
      ipv4: this.tunnel, latencyCheck, created: '2026-01-01T00:00:00Z',
    };
  }

  // The tunnel to the server, up; the first ping makes the handshake.
  connect(dir) {
    inNs(this.ns, 'wireguard-go', [this.iface]);
    const keyFile = join(dir, `${this.iface}.key`);
    writeFileSync(keyFile, `${this.key.priv}\n`, { mode: 0o600 });
    inNs(this.ns, 'wg', ['set', this.iface, 'listen-port', String(this.port), 'private-key', keyFile]);
    this.setServer();
    inNs(this.ns, 'ip', ['addr', 'add', `${this.tunnel}/24`, 'dev', this.iface]);
    inNs(this.ns, 'ip', ['link', 'set', this.iface, 'up']);
  }

  setServer() {
    inNs(this.ns, 'wg', ['set', this.iface, 'peer', serverKey.pub, 'endpoint', `${this.link.server}:51820`,
      'allowed-ips', `${NET}.0/24`]);
  }

  // Forgets the session keys, so the next packet makes a new handshake
  // (as a client does that notices its server restarted).
  rehandshake() {
    inNs(this.ns, 'wg', ['set', this.iface, 'peer', serverKey.pub, 'remove']);
    this.setServer();
  }
}

// The laptop moves data and answers the prober; the tablet connects and
// sends a little, then stops answering pings; the phone is configured but
// never connects. The laptop and the phone ask for latency checks always,
// the tablet while it is active.
const laptop = new Client('laptop', 1);
const tablet = new Client('tablet', 2);
const phone = new Client('phone', 3);
const clients = [laptop, tablet];
process.on('exit', () => clients.forEach((c) => c.closeSync()));

// ---- TCP through the tunnel -----------------------------------------------

// Runs inside the service's namespace: accepts one connection on the
// server's tunnel address, sends it `down` bytes, counts what arrives.
const SERVE = `
const net = require('net');
const [host, port, down] = process.argv.slice(1);
const srv = net.createServer((s) => {
  let got = 0;
  s.on('data', (c) => { got += c.length; });
  s.on('close', () => { process.stdout.write(JSON.stringify({ got }) + '\\n'); srv.close(); });
  s.end(Buffer.alloc(Number(down), 7));
});
srv.listen(Number(port), host, () => process.stdout.write('listening\\n'));
setTimeout(() => process.exit(2), 30000).unref();
`;

// Runs inside the client's namespace: connects, sends `up` bytes, counts
// what arrives.
const FETCH = `
const net = require('net');
const [host, port, up] = process.argv.slice(1);
let got = 0;
const s = net.connect(Number(port), host, () => s.end(Buffer.alloc(Number(up), 9)));
s.on('data', (c) => { got += c.length; });
s.on('close', () => process.stdout.write(JSON.stringify({ got }) + '\\n'));
s.on('error', (e) => { process.stderr.write(e.message); process.exit(1); });
setTimeout(() => process.exit(2), 30000).unref();
`;

function runIn(ns, script, args, onLine) {
  const p = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', script, ...args.map(String)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  p.stdout.setEncoding('utf8');
  p.stderr.setEncoding('utf8');
  p.stdout.on('data', (s) => {
    out += s;
    onLine?.(out);
  });
  p.stderr.on('data', (s) => { err += s; });
  return new Promise((resolve, reject) => {
    p.on('exit', (code) => {
      if (code !== 0) reject(new Error(`node in ${ns} exited ${code}: ${err}`));
      else resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

// The laptop downloads DOWN bytes and uploads UP bytes over one TCP
// connection to the server's tunnel address.
async function transfer(svcNs) {
  let listening;
  const ready = new Promise((resolve) => { listening = resolve; });
  const served = runIn(svcNs, SERVE, [SERVER_TUNNEL, 9000, DOWN], (out) => {
    if (out.includes('listening\n')) listening();
  });
  await Promise.race([ready, served]);
  const fetched = await runIn(laptop.ns, FETCH, [SERVER_TUNNEL, 9000, UP]);
  const server = await served;
  assert.equal(fetched.got, DOWN, 'the laptop received everything');
  assert.equal(server.got, UP, 'the server received everything');
}

// The service's WireGuard counters per peer public key, as `wg show` reads
// them.
function kernelCounters(svc) {
  const lines = inNs(svc.ns, 'wg', ['show', svc.iface, 'dump']).stdout.trim().split('\n').slice(1);
  const out = {};
  for (const l of lines) {
    const [key, , endpoint, , handshake, rx, tx] = l.split('\t');
    out[key] = { endpoint, handshake: Number(handshake), rx: Number(rx), tx: Number(tx) };
  }
  return out;
}

// ---- Helpers --------------------------------------------------------------

async function until(what, deadline, probe) {
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(500);
  }
}

const sum = (points, key) => points.reduce((n, p) => n + p[key], 0);

const views = (id) => [`/api/v1/peers/${id}/stats?range=24h`, `/api/v1/peers/${id}/sessions`, `/api/v1/peers/${id}/latency`];

describe('traffic, sessions and latency of peers with real tunnels', { skip }, () => {
  let svc;
  let t0; // when the service was launched
  let session; // the administrator's session headers
  let ro; // a read-only API token
  let get;
  let saved; // the laptop's record in stats.json after the first run

  before(async () => {
    svc = await startService({
      password: PASSWORD,
      config: {
        server: {
          privateKey: serverKey.priv, ipv4: `${NET}.0/24`, ipv6Enabled: false, nat: false, listenPort: 51820,
        },
        peers: [laptop.peer('always'), tablet.peer('active'), phone.peer('always')],
      },
      edit: (cfg) => {
        ro = makeToken(cfg.users[0].id, 'ro');
        cfg.apiTokens = [ro.record];
      },
      before: (s) => {
        for (const c of clients) c.create(s.ns);
        t0 = Date.now();
      },
    });
    get = (path, headers = session) => svc.request('GET', path, { headers });

    const res = await svc.signIn(PASSWORD);
    assert.equal(res.status, 200, res.text);
    session = cookieHeader(sessionCookie(res));

    for (const c of clients) c.connect(svc.dir);
    inNs(laptop.ns, 'ping', ['-c', '2', '-W', '3', SERVER_TUNNEL]);
    // A few KB from the tablet make it active; after that it no longer
    // answers, so every probe of it is lost.
    inNs(tablet.ns, 'ping', ['-c', '3', '-i', '0.2', '-s', '1000', '-W', '3', SERVER_TUNNEL]);
    inNs(tablet.ns, 'sysctl', ['-qw', 'net.ipv4.icmp_echo_ignore_all=1']);
    await transfer(svc.ns);
  });

  after(() => {
    for (const c of clients) c.closeSync();
    svc?.close();
  });

  it('counts the download as down and the upload as up, for the peer and for the server', async () => {
    // The sampler runs at the start and every 30 seconds; the transfer
    // normally lands in the second pass, or in the third when it straddles
    // the second.
    const points = await until('the traffic in a sample', t0 + 70000, async () => {
      const res = await get(`/api/v1/peers/${laptop.id}/stats?range=24h`);
      assert.equal(res.status, 200, res.text);
      return sum(res.json.points, 'down') >= DOWN ? res.json.points : undefined;
    });
    const kernel = kernelCounters(svc);
    const down = sum(points, 'down');
    const up = sum(points, 'up');
    // Never more than the kernel had counted (read after the sample), never
    // less than the payload that crossed.
    const k = kernel[laptop.key.pub];
    assert.ok(down >= DOWN && down <= k.tx, `down ${down}, payload ${DOWN}, kernel tx ${k.tx}`);
    assert.ok(up >= UP && up <= k.rx, `up ${up}, payload ${UP}, kernel rx ${k.rx}`);
    assert.ok(up < DOWN / 2, `up ${up} must stay well below the download`);

    // All peers together: the laptop's traffic and the tablet's pings.
    const all = await get('/api/v1/stats?range=24h');
    assert.equal(all.status, 200, all.text);
    const allDown = sum(all.json.points, 'down');
    const allUp = sum(all.json.points, 'up');
    const kernelTx = Object.values(kernel).reduce((n, c) => n + c.tx, 0);
    const kernelRx = Object.values(kernel).reduce((n, c) => n + c.rx, 0);
    assert.ok(allDown > down && allDown <= kernelTx + 10000, `all down ${allDown}, laptop ${down}, kernel ${kernelTx}`);
    assert.ok(allUp > up && allUp <= kernelRx + 10000, `all up ${allUp}, laptop ${up}, kernel ${kernelRx}`);
  });

  it('gives every range its number of steps, ending at the current one, with the traffic in it', async () => {
    const now = Date.now() / 1000;
    for (const [asked, name, count, step] of [
      ['24h', '24h', 24, 3600],
      ['7d', '7d', 7, 86400],
      ['30d', '30d', 30, 86400],
      ['90d', '90d', 90, 86400],
      ['1y', '24h', 24, 3600],
      ['', '24h', 24, 3600],
    ]) {
      for (const path of [`/api/v1/stats?range=${asked}`, `/api/v1/peers/${laptop.id}/stats?range=${asked}`]) {
        const res = await get(path);
        assert.equal(res.status, 200, `${path}: ${res.text}`);
        const { range, points } = res.json;
        assert.equal(range, name, path);
        assert.equal(points.length, count, path);
        // Days are 23 to 25 hours long across a clock change.
        const slack = step === 86400 ? 3600 : 0;
        const last = points[count - 1];
        assert.ok(last.t <= now && now < last.t + step + slack, `${path}: last step ${last.t}, now ${now}`);
        for (let i = 1; i < count; i++) {
          const gap = points[i].t - points[i - 1].t;
          assert.ok(Math.abs(gap - step) <= slack, `${path}: gap ${gap} before step ${i}`);
        }
        assert.ok(sum(points, 'down') >= DOWN, `${path}: ${res.text}`);
      }
    }
  });

  it('lists one open session from the client\'s endpoint with its traffic', async () => {
    const res = await get(`/api/v1/peers/${laptop.id}/sessions`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.attribution, 'IP geolocation by DB-IP (https://db-ip.com), CC BY 4.0');
    assert.equal(res.json.sessions.length, 1, res.text);
    const [s] = res.json.sessions;
    assert.equal(s.open, true);
    assert.equal(s.endpoint, laptop.endpoint);
    assert.equal(s.ip, laptop.link.client);
    assert.deepEqual(s.geo, { network: 'Local network' });
    assert.ok(s.down >= DOWN && s.up >= UP && s.up < DOWN / 2, res.text);
    const start = Date.parse(s.start);
    const end = Date.parse(s.end);
    assert.ok(start >= t0 - 1000 && start <= end && end <= Date.now(),
      `start ${s.start}, end ${s.end}, launched ${new Date(t0).toISOString()}`);
    assert.equal(s.seconds, Math.floor((end - start) / 1000), res.text);
  });

  it('measures round trips to peers that answer, counts losses of those that do not, and leaves unconnected ones alone', async () => {
    // The first round comes 30 seconds after the start; a peer counts only
    // once a sample has seen its handshake (and, for the tablet, its
    // traffic), so the first round that probes may be the second one.
    const latency = async (c) => {
      const res = await get(`/api/v1/peers/${c.id}/latency`);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.json.stepSeconds, 300, res.text);
      assert.equal(res.json.points.length, 288, res.text);
      return res.json.points;
    };
    const probedOf = (points) => points.filter((p) => p.sent > 0);
    const [answered, unanswered] = await until('a latency probe of the laptop and the tablet', t0 + 75000, async () => {
      const both = [await latency(laptop), await latency(tablet)];
      return both.every((points) => probedOf(points).length > 0) ? both : undefined;
    });

    const now = Date.now() / 1000;
    const last = answered[287];
    assert.ok(last.t % 300 === 0 && last.t <= now && now < last.t + 300, `last slot ${last.t}, now ${now}`);
    answered.forEach((p, i) => {
      if (i > 0) assert.equal(p.t - answered[i - 1].t, 300, `slot ${i}`);
    });
    // One or two rounds so far, which may straddle a slot boundary.
    for (const p of probedOf(answered)) {
      assert.ok(p.sent <= 2 && p.lost === 0, JSON.stringify(p));
      assert.ok(p.min > 0 && p.min <= p.med && p.med <= p.max && p.max < 2000, JSON.stringify(p));
    }
    for (const p of probedOf(unanswered)) {
      assert.ok(p.sent <= 2 && p.lost === p.sent, JSON.stringify(p));
      assert.equal(p.med ?? p.min ?? p.max, undefined, JSON.stringify(p));
    }

    const neverConnected = await latency(phone);
    assert.deepEqual(neverConnected.filter((p) => p.sent > 0 || p.lost > 0), [], JSON.stringify(neverConnected));
  });

  it('shows no traffic and no sessions for the peer that never connected', async () => {
    const stats = await get(`/api/v1/peers/${phone.id}/stats?range=24h`);
    assert.equal(stats.status, 200, stats.text);
    assert.equal(stats.json.points.length, 24);
    assert.deepEqual(stats.json.points.filter((p) => p.down !== 0 || p.up !== 0), [], stats.text);
    const sessions = await get(`/api/v1/peers/${phone.id}/sessions`);
    assert.equal(sessions.status, 200, sessions.text);
    assert.deepEqual(sessions.json.sessions, []);
  });

  it('answers "no such peer" for an unknown id', async () => {
    for (const id of [randomUUID(), 'not-an-id']) {
      for (const path of views(id)) {
        const res = await get(path);
        assert.equal(res.status, 404, `${path}: ${res.text}`);
        assert.deepEqual(res.json, { error: 'no such peer' }, path);
      }
    }
  });

  it('lets a read-only token read every view and nobody without credentials', async () => {
    for (const path of ['/api/v1/stats?range=7d', ...views(laptop.id)]) {
      const withToken = await get(path, bearer(ro.text));
      assert.equal(withToken.status, 200, `${path}: ${withToken.text}`);
      const anonymous = await get(path, {});
      assert.equal(anonymous.status, 401, `${path}: ${anonymous.text}`);
    }
  });

  it('saves totals, the open session and the round trips in stats.json on SIGTERM', async () => {
    const kernel = kernelCounters(svc)[laptop.key.pub];
    svc.signal('SIGTERM');
    const exit = await svc.exited;
    assert.equal(exit.code, 0, svc.stderr);

    const file = JSON.parse(readFileSync(join(svc.dir, 'stats.json'), 'utf8'));
    assert.equal(file.version, 1);
    const ps = file.peers[laptop.id];
    assert.ok(ps, JSON.stringify(Object.keys(file.peers)));
    // The last sample, taken on the way out, saw at least what the kernel
    // had counted before the signal; the peer's counters began with the
    // service's interface, so the totals are exactly the last counters.
    assert.ok(ps.lastTx >= kernel.tx && ps.lastRx >= kernel.rx,
      `file ${ps.lastRx}/${ps.lastTx}, kernel ${kernel.rx}/${kernel.tx}`);
    assert.equal(ps.totalTx, ps.lastTx);
    assert.equal(ps.totalRx, ps.lastRx);
    assert.ok(ps.totalTx >= DOWN && ps.totalRx >= UP && ps.totalRx < DOWN / 2, JSON.stringify(ps));
    assert.equal(ps.endpoint, laptop.endpoint);
    assert.ok(Date.parse(ps.lastHandshake) >= t0 - 1000, ps.lastHandshake);
    for (const list of [ps.hourly, ps.daily]) {
      assert.ok(sum(list ?? [], 'tx') === ps.totalTx && sum(list ?? [], 'rx') === ps.totalRx, JSON.stringify(list));
    }

    assert.equal(ps.sessions?.length, 1, JSON.stringify(ps.sessions));
    const [s] = ps.sessions;
    assert.equal(s.open, true, JSON.stringify(s));
    assert.equal(s.endpoint, laptop.endpoint);
    assert.ok(s.tx >= DOWN && s.rx >= UP && s.tx <= ps.totalTx && s.rx <= ps.totalRx, JSON.stringify(s));

    // A slot still open keeps its round trips one by one; a closed one
    // keeps their summary.
    const probed = (ps.latency ?? []).filter((b) => b.sent > 0);
    assert.ok(probed.length >= 1, JSON.stringify(ps.latency));
    for (const b of probed) {
      assert.equal(b.lost, 0, JSON.stringify(b));
      if (b.med === undefined) {
        assert.equal(b.rtts?.length, b.sent, JSON.stringify(b));
        for (const ms of b.rtts) assert.ok(ms > 0 && ms < 2000, JSON.stringify(b));
      } else {
        assert.ok(b.min > 0 && b.min <= b.med && b.med <= b.max && b.max < 2000, JSON.stringify(b));
      }
    }

    saved = ps;

    const never = file.peers[phone.id];
    if (never) {
      assert.equal(never.totalRx, 0);
      assert.equal(never.totalTx, 0);
      assert.equal(never.sessions, undefined, JSON.stringify(never));
      assert.equal(never.latency, undefined, JSON.stringify(never));
    }
  });

  it('keeps the history across a restart on which the kernel\'s counters start over', async () => {
    assert.ok(saved, 'needs the file the previous test checked');
    // As after a reboot: the interface is gone, and the service makes a
    // new one whose counters start at zero.
    inNs(svc.ns, 'ip', ['link', 'del', svc.iface]);
    await relaunch(svc);
    // Sign-in sessions do not outlive the process; tokens do.
    const res = await get(`/api/v1/peers/${laptop.id}/stats?range=24h`, bearer(ro.text));
    assert.equal(res.status, 200, res.text);
    assert.ok(sum(res.json.points, 'down') >= saved.totalTx && sum(res.json.points, 'up') >= saved.totalRx, res.text);

    laptop.rehandshake();
    inNs(laptop.ns, 'ping', ['-c', '3', '-i', '0.2', '-s', '1000', '-W', '3', SERVER_TUNNEL]);
    const kernel = kernelCounters(svc)[laptop.key.pub];
    assert.ok(kernel.rx > 3000 && kernel.rx < saved.lastRx, JSON.stringify(kernel));
    svc.signal('SIGTERM');
    assert.equal((await svc.exited).code, 0, svc.stderr);

    const ps = JSON.parse(readFileSync(join(svc.dir, 'stats.json'), 'utf8')).peers[laptop.id];
    // Whatever the new counters hold came on top of the saved totals.
    assert.ok(ps.lastTx >= kernel.tx && ps.lastRx >= kernel.rx && ps.lastRx < saved.lastRx, JSON.stringify(ps));
    assert.equal(ps.totalTx, saved.totalTx + ps.lastTx);
    assert.equal(ps.totalRx, saved.totalRx + ps.lastRx);
    assert.equal(sum(ps.hourly, 'tx'), ps.totalTx);
    assert.ok(ps.sessions.slice(0, -1).every((x) => !x.open), JSON.stringify(ps.sessions));
  });
});
