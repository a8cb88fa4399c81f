// The real executable, as an administrator runs it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, statSync, existsSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.env.TARNQUILL_BIN;
assert.ok(bin, 'TARNQUILL_BIN must name the built executable');

function tarnquill(args, input = '') {
  const r = spawnSync(bin, args, { input, encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'tq-system-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The IPv4 networks on this host's interfaces, as [network, bits].
function hostIPv4Networks() {
  const links = JSON.parse(execFileSync('ip', ['-j', '-4', 'addr', 'show'], { encoding: 'utf8' }));
  const nets = [];
  for (const link of links) {
    for (const a of link.addr_info ?? []) nets.push([ipv4ToInt(a.local), a.prefixlen]);
  }
  return nets;
}

function ipv4ToInt(text) {
  return text.split('.').reduce((acc, part) => (acc * 256 + Number(part)) >>> 0, 0);
}

function overlaps([a, abits], [b, bbits]) {
  const bits = Math.min(abits, bbits);
  const mask = bits === 0 ? 0 : (~0 << (32 - bits)) >>> 0;
  return ((a & mask) >>> 0) === ((b & mask) >>> 0);
}

test('version is printed by the command and the flag', () => {
  for (const args of [['version'], ['-version'], ['-version', '-check']]) {
    const r = tarnquill(args);
    assert.equal(r.status, 0);
    assert.equal(r.out, 'TARNQUILL v0.4.0\n');
  }
});

test('check on a missing file fails on the unset network and writes nothing', (t) => {
  const path = join(tempDir(t), 'config.json');
  const r = tarnquill(['-check', '-config', path]);
  assert.equal(r.status, 1);
  assert.equal(r.err, `TARNQUILL: ${path}: IPv4 network must be an IPv4 CIDR between /8 and /30\n`);
  assert.equal(existsSync(path), false);
});

test('passwd from a pipe creates a complete configuration', (t) => {
  const dir = tempDir(t);
  const path = join(dir, 'config.json');
  const r = tarnquill(['-passwd', '-config', path], 'a-long-enough-password\n');
  assert.equal(r.status, 0, r.err);
  assert.match(r.err, /Password for "admin" saved\.\nIf the service is running: systemctl reload tarnquill\n$/);

  assert.equal(statSync(path).mode & 0o777, 0o600);
  assert.deepEqual(readdirSync(dir), ['config.json']);
  const text = readFileSync(path, 'utf8');
  assert.ok(text.endsWith('}\n'));
  const cfg = JSON.parse(text);
  assert.equal(cfg.version, 2);
  assert.deepEqual(cfg.users.map((u) => u.username), ['admin']);
  assert.match(cfg.users[0].passwordHash, /^\$argon2id\$v=19\$m=65536,t=3,p=2\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
  assert.equal(cfg.users[0].passwordHash.length, 97);
  assert.match(cfg.server.privateKey, /^[A-Za-z0-9+/]{43}=$/);
  const m = cfg.server.ipv4.match(/^10\.(\d+)\.(\d+)\.0\/24$/);
  assert.ok(m, `network ${cfg.server.ipv4}`);
  const net = [ipv4ToInt(cfg.server.ipv4.split('/')[0]), 24];
  for (const host of hostIPv4Networks()) assert.equal(overlaps(net, host), false, `collides with host network ${host}`);

  // The generated key is a real WireGuard key.
  const pub = execFileSync('wg', ['pubkey'], { input: cfg.server.privateKey + '\n', encoding: 'utf8' });
  assert.match(pub, /^[A-Za-z0-9+/]{43}=\n$/);

  // The file passes its own check.
  const check = tarnquill(['-check', '-config', path]);
  assert.equal(check.status, 0, check.err);
  assert.equal(check.out, 'config OK\n');
});

test('passwd without a final line feed fails and keeps the stored hash', (t) => {
  const path = join(tempDir(t), 'config.json');
  assert.equal(tarnquill(['-passwd', '-config', path], 'first-long-password\n').status, 0);
  const before = readFileSync(path, 'utf8');
  const r = tarnquill(['-passwd', '-config', path], 'second-long-password');
  assert.equal(r.status, 1);
  assert.match(r.err, /^New password for "admin": TARNQUILL: .*line feed\n$/);
  assert.equal(readFileSync(path, 'utf8'), before);
});

test('damaged and newer files are refused and left alone', (t) => {
  const path = join(tempDir(t), 'config.json');
  const cases = [
    ['{"version": 3}', `TARNQUILL: ${path}: config version 3 is newer than this program supports\n`],
    ['{"server": {"listenPort": true}}', `TARNQUILL: ${path}: server.listenPort`],
    ['{"users": [}', `TARNQUILL: ${path}: invalid JSON at line 1`],
  ];
  for (const [text, want] of cases) {
    writeFileSync(path, text, { mode: 0o600 });
    for (const mode of ['-passwd', '-check']) {
      const r = tarnquill([mode, '-config', path], 'a-long-enough-password\n');
      assert.equal(r.status, 1, `${mode} ${text}`);
      assert.ok(r.err.includes(want), `${mode} ${text}: ${r.err}`);
      assert.equal(readFileSync(path, 'utf8'), text);
    }
  }
});

test('flag errors exit with status 2 and help with 0', () => {
  let r = tarnquill(['-bogus']);
  assert.equal(r.status, 2);
  assert.match(r.err, /^flag provided but not defined: -bogus\nTARNQUILL v0\.4\.0 — WireGuard server manager\n/);
  r = tarnquill(['-h']);
  assert.equal(r.status, 0);
  assert.match(r.err, /Usage \(as root\):/);
  r = tarnquill(['frobnicate']);
  assert.equal(r.status, 1);
  assert.match(r.err, /TARNQUILL: unknown command "frobnicate"\n$/);
});
