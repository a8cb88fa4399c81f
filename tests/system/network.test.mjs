// The network engine against real kernels objects: a server namespace
// whose WireGuard interface the engine manages (through wireguard-go on
// kernels without the module), two client namespaces with their own
// WireGuard interfaces, and veth links between them. All traffic stays in
// these namespaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { randomBytes } from 'node:crypto';

const bin = process.env.TARNQUILL_BIN;
const driver = join(dirname(bin ?? '.'), 'tq-netdriver');
const isRoot = process.getuid?.() === 0;
const skip = !isRoot ? 'needs root for network namespaces' : false;

const tag = randomBytes(3).toString('hex');
const ns = { server: `tq-s-${tag}`, c1: `tq-c1-${tag}`, c2: `tq-c2-${tag}` };
const wg = { server: `tqs${tag}`, c1: `tqa${tag}`, c2: `tqb${tag}` };
const dir = mkdtempSync(join(tmpdir(), 'tq-net-'));

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0 && !opts.allowFail) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}${r.stdout}`);
  }
  return r;
}
const inNs = (name, cmd, args, opts) => sh('ip', ['netns', 'exec', name, cmd, ...args], opts);
const json = (name, cmd, args) => JSON.parse(inNs(name, cmd, args).stdout);

function drive(...args) {
  const r = inNs(ns.server, driver, args, { allowFail: true });
  const lines = r.stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { status: r.status, lines, last: lines[lines.length - 1] };
}

function genkey() {
  const priv = sh('wg', ['genkey']).stdout.trim();
  const pub = sh('wg', ['pubkey'], { input: priv + '\n' }).stdout.trim();
  return { priv, pub };
}

const keys = { server: genkey(), c1: genkey(), c2: genkey(), idle: genkey() };

function config(overrides = {}) {
  const peer = (i, name, key, extra = {}) => ({
    id: `00000000-0000-4000-8000-00000000000${i}`, name, note: '', enabled: true, publicKey: key,
    ipv4: `10.123.0.${i + 1}`, created: '2026-01-01T00:00:00Z', ...extra,
  });
  const cfg = {
    version: 2,
    web: { listen: '127.0.0.1:8443', tls: { mode: 'off' } },
    users: [{ id: '00000000-0000-4000-8000-0000000000aa', username: 'admin', passwordHash: '', created: '2026-01-01T00:00:00Z' }],
    server: {
      interface: wg.server, privateKey: keys.server.priv, listenPort: 51820, mtu: 1420,
      ipv4: '10.123.0.0/24', ipv6: 'fd11:5ee:bad:c0de::/64', ipv6Enabled: false,
      nat: true, peerToPeer: true, lanAccess: false, openPort: true,
    },
    peers: [
      peer(1, 'one', keys.c1.pub),
      peer(2, 'two', keys.c2.pub),
      peer(3, 'idle', keys.idle.pub, { enabled: false }),
      peer(4, 'nokey', ''),
    ],
  };
  return overrides(cfg) ?? cfg;
}

function writeConfig(name, change = () => {}) {
  const path = join(dir, `${name}.json`);
  writeFileSync(path, JSON.stringify(config(change), null, 2), { mode: 0o600 });
  return path;
}

function wgDump(name, iface) {
  const lines = inNs(name, 'wg', ['show', iface, 'dump']).stdout.trim().split('\n');
  const [priv, pub, port] = lines[0].split('\t');
  const peers = lines.slice(1).map((l) => {
    const [key, psk, endpoint, allowed, handshake, rx, tx] = l.split('\t');
    return { key, psk, endpoint, allowed, handshake: Number(handshake), rx: Number(rx), tx: Number(tx) };
  });
  return { priv, pub, port: Number(port), peers };
}

function setUpClient(name, iface, key, addr, veth, serverAddr) {
  inNs(name, 'wireguard-go', [iface]);
  writeFileSync(join(dir, `${iface}.key`), key.priv + '\n', { mode: 0o600 });
  inNs(name, 'wg', ['set', iface, 'private-key', join(dir, `${iface}.key`), 'peer', keys.server.pub,
    'endpoint', `${serverAddr}:51820`, 'allowed-ips', '10.123.0.0/24']);
  inNs(name, 'ip', ['addr', 'add', `${addr}/24`, 'dev', iface]);
  inNs(name, 'ip', ['link', 'set', iface, 'up']);
}

before(() => {
  if (skip) return;
  for (const n of Object.values(ns)) sh('ip', ['netns', 'add', n]);
  for (const n of Object.values(ns)) inNs(n, 'ip', ['link', 'set', 'lo', 'up']);
  // server <-> client 1 and server <-> client 2, each a /30 of its own.
  const links = [[ns.c1, '172.31.250'], [ns.c2, '172.31.251']];
  links.forEach(([client, net], i) => {
    sh('ip', ['link', 'add', `tqv${i}${tag}`, 'netns', ns.server, 'type', 'veth', 'peer', 'name', 'tqv', 'netns', client]);
    inNs(ns.server, 'ip', ['addr', 'add', `${net}.1/30`, 'dev', `tqv${i}${tag}`]);
    inNs(ns.server, 'ip', ['link', 'set', `tqv${i}${tag}`, 'up']);
    inNs(client, 'ip', ['addr', 'add', `${net}.2/30`, 'dev', 'tqv']);
    inNs(client, 'ip', ['link', 'set', 'tqv', 'up']);
  });
  // The server's default route goes out through the first veth: its uplink.
  inNs(ns.server, 'ip', ['route', 'add', 'default', 'via', '172.31.250.2']);
});

after(() => {
  if (skip) return;
  for (const [n, iface] of [[ns.server, wg.server], [ns.c1, wg.c1], [ns.c2, wg.c2]]) {
    inNs(n, 'ip', ['link', 'del', iface], { allowFail: true });
  }
  for (const n of Object.values(ns)) sh('ip', ['netns', 'del', n], { allowFail: true });
  for (const iface of Object.values(wg)) rmSync(`/var/run/wireguard/${iface}.sock`, { force: true });
  rmSync(dir, { recursive: true, force: true });
});

test('the engine builds, keeps and tears down a working server', { skip }, async (t) => {
  const base = writeConfig('base');

  await t.test('first apply creates the interface, its address, key, port and wanted peers', () => {
    const r = drive('apply', base);
    assert.equal(r.status, 0, JSON.stringify(r.lines));
    assert.equal(r.last.deviceWrites, 1);
    const [link] = json(ns.server, 'ip', ['-j', '-d', 'link', 'show', wg.server]);
    assert.equal(link.mtu, 1420);
    assert.ok(link.flags.includes('UP'), JSON.stringify(link.flags));
    const [addrs] = json(ns.server, 'ip', ['-j', 'addr', 'show', wg.server]);
    assert.deepEqual(addrs.addr_info.filter((a) => a.family === 'inet').map((a) => `${a.local}/${a.prefixlen}`), ['10.123.0.1/24']);
    const dump = wgDump(ns.server, wg.server);
    assert.equal(dump.pub, keys.server.pub);
    assert.equal(dump.port, 51820);
    assert.deepEqual(dump.peers.map((p) => [p.key, p.allowed]).sort(),
      [[keys.c1.pub, '10.123.0.2/32'], [keys.c2.pub, '10.123.0.3/32']].sort());
  });

  await t.test('clients complete a handshake and reach the server through the tunnel', () => {
    setUpClient(ns.c1, wg.c1, keys.c1, '10.123.0.2', 'tqv', '172.31.250.1');
    setUpClient(ns.c2, wg.c2, keys.c2, '10.123.0.3', 'tqv', '172.31.251.1');
    inNs(ns.c1, 'ping', ['-c', '2', '-W', '3', '10.123.0.1']);
    inNs(ns.c2, 'ping', ['-c', '2', '-W', '3', '10.123.0.1']);
    // Peer to peer through the server (peerToPeer on).
    inNs(ns.c1, 'ping', ['-c', '1', '-W', '3', '10.123.0.3']);

    const samples = drive('sample', wg.server).last;
    assert.equal(samples.length, 2);
    for (const s of samples) {
      assert.ok(s.rxBytes > 0 && s.txBytes > 0, JSON.stringify(s));
      assert.notEqual(s.lastHandshake, '');
      assert.match(s.endpoint, /^172\.31\.25[01]\.2:\d+$/);
    }
  });

  await t.test('a second apply writes nothing to the device', () => {
    const r = drive('apply', base, base);
    assert.equal(r.status, 0, JSON.stringify(r.lines));
    assert.deepEqual(r.lines.map((l) => l.deviceWrites), [0, 0]);
  });

  await t.test('disabling one peer removes only that peer; the other keeps its session', () => {
    const beforeSample = drive('sample', wg.server).last.find((s) => s.publicKey === keys.c1.pub);
    const disabled = writeConfig('disabled', (c) => { c.peers[1].enabled = false; });
    const r = drive('apply', disabled);
    assert.equal(r.last.deviceWrites, 1);
    const samples = drive('sample', wg.server).last;
    assert.deepEqual(samples.map((s) => s.publicKey), [keys.c1.pub]);
    assert.equal(samples[0].lastHandshake, beforeSample.lastHandshake);
    assert.ok(samples[0].rxBytes >= beforeSample.rxBytes, 'counters were not reset');
    inNs(ns.c1, 'ping', ['-c', '1', '-W', '3', '10.123.0.1']);
    assert.equal(inNs(ns.c2, 'ping', ['-c', '1', '-W', '1', '10.123.0.1'], { allowFail: true }).status, 1);
  });

  await t.test('peers and addresses added by hand are removed, link-local addresses stay', () => {
    inNs(ns.server, 'wg', ['set', wg.server, 'peer', keys.idle.pub, 'allowed-ips', '10.123.0.50/32']);
    inNs(ns.server, 'ip', ['addr', 'add', '10.50.0.1/24', 'dev', wg.server]);
    inNs(ns.server, 'ip', ['addr', 'add', 'fe80::1234/64', 'dev', wg.server]);
    const disabled = writeConfig('disabled2', (c) => { c.peers[1].enabled = false; });
    assert.equal(drive('apply', disabled).last.deviceWrites, 1);
    assert.deepEqual(wgDump(ns.server, wg.server).peers.map((p) => p.key), [keys.c1.pub]);
    const [addrs] = json(ns.server, 'ip', ['-j', 'addr', 'show', wg.server]);
    const listed = addrs.addr_info.map((a) => `${a.local}/${a.prefixlen}`);
    assert.ok(!listed.includes('10.50.0.1/24'), listed.join(' '));
    assert.ok(listed.includes('10.123.0.1/24'));
    assert.ok(listed.includes('fe80::1234/64'), listed.join(' '));
  });

  await t.test('the firewall table follows the configuration', () => {
    const text = inNs(ns.server, 'nft', ['list', 'table', 'inet', 'TARNQUILL']).stdout;
    const uplink = `tqv0${tag}`;
    for (const want of [
      'udp dport 51820 accept',
      `iifname "${wg.server}" oifname "${wg.server}" accept`,
      `iifname "${wg.server}" ip daddr 172.31.250.0/30 drop`,
      `oifname "${wg.server}" ct state established,related accept`,
      `ip saddr 10.123.0.0/24 oifname "${uplink}" masquerade`,
    ]) {
      assert.ok(text.includes(want), `missing "${want}" in:\n${text}`);
    }
  });

  await t.test('ping measures a client through the tunnel and leaves out what does not answer', () => {
    const r = drive('ping', '1500', '10.123.0.2', '10.123.0.77');
    assert.equal(r.status, 0, JSON.stringify(r.lines));
    assert.deepEqual(Object.keys(r.last), ['10.123.0.2']);
    assert.ok(r.last['10.123.0.2'] > 0 && r.last['10.123.0.2'] < 1.5, JSON.stringify(r.last));
  });

  await t.test('checks report the interface, forwarding, table and uplink', () => {
    const withRoute = drive('checks', base).last;
    assert.deepEqual(withRoute, [
      { name: 'WireGuard interface', ok: true, detail: `${wg.server} is up` },
      { name: 'IPv4 forwarding', ok: true, detail: 'net.ipv4.ip_forward=1' },
      { name: 'nftables rules', ok: true, detail: 'table inet TARNQUILL present' },
      { name: 'IPv4 uplink', ok: true, detail: `via tqv0${tag}` },
      { name: 'Public IPv4', ok: true, detail: '172.31.250.1 (private, behind NAT)' },
    ]);
    inNs(ns.server, 'ip', ['route', 'del', 'default']);
    try {
      const noRoute = drive('checks', base).last;
      assert.deepEqual(noRoute.map((c) => c.name), ['WireGuard interface', 'IPv4 forwarding', 'nftables rules', 'IPv4 uplink']);
      assert.deepEqual(noRoute[3], { name: 'IPv4 uplink', ok: false, detail: 'no default route found' });
    } finally {
      inNs(ns.server, 'ip', ['route', 'add', 'default', 'via', '172.31.250.2']);
    }
  });

  await t.test('the interface name of a foreign link is refused and the link left alone', () => {
    const foreign = writeConfig('foreign', (c) => { c.server.interface = `tqf${tag}`; });
    inNs(ns.server, 'ip', ['link', 'add', `tqf${tag}`, 'type', 'bridge']);
    const r = drive('apply', foreign);
    assert.equal(r.status, 1);
    assert.equal(r.last.error, `tqf${tag} exists but is a bridge interface, not wireguard`);
    inNs(ns.server, 'ip', ['link', 'show', `tqf${tag}`]);
    inNs(ns.server, 'ip', ['link', 'del', `tqf${tag}`]);
  });

  await t.test('without the kernel module and without wireguard-go the link cannot be made', () => {
    const missing = writeConfig('nomodule', (c) => { c.server.interface = `tqn${tag}`; });
    const r = inNs(ns.server, 'env', ['PATH=/nonexistent', driver, 'apply', missing], { allowFail: true });
    assert.equal(r.status, 1);
    assert.equal(JSON.parse(r.stdout).error,
      `create tqn${tag}: Operation not supported (is the wireguard kernel module available?)`);
  });

  await t.test('-down removes the interface and the table, and is quiet when both are gone', () => {
    for (let i = 0; i < 2; i++) {
      const r = inNs(ns.server, bin, ['-down', '-config', base], { allowFail: true });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, '');
    }
    assert.equal(inNs(ns.server, 'ip', ['link', 'show', wg.server], { allowFail: true }).status, 1);
    assert.equal(inNs(ns.server, 'nft', ['list', 'table', 'inet', 'TARNQUILL'], { allowFail: true }).status, 1);
    const sample = drive('sample', wg.server);
    assert.equal(sample.status, 1);
    assert.ok(sample.last.error.length > 0);
  });
});
