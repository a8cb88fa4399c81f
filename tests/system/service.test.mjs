// The service as it runs on a host: start-up, listeners, signing in, API
// access rules, signals, the log and many idle connections. Each service
// runs in a network namespace of its own (see lib/service.mjs); the tests
// reach it through a forwarder, so every connection comes from loopback
// and X-Forwarded-For names the client.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { bin, isRoot, makeToken, sessionCookie, setPassword, startService } from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const PASSWORD = 'first-long-password';
const SECURITY_HEADERS = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
};

function assertSecurityHeaders(res, { hsts }, what) {
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(res.headers[name], value, `${what}: ${name}`);
  assert.match(res.headers['content-security-policy'] ?? '', /default-src 'self'/, `${what}: CSP`);
  assert.equal(res.headers['strict-transport-security'], hsts ? 'max-age=31536000' : undefined, `${what}: HSTS`);
}

const cookieHeader = (value) => ({ cookie: `TARNQUILL_session=${value}` });
const bearer = (text) => ({ authorization: `Bearer ${text}` });

// A request whose headers and half of its body are on the wire; the
// service is then reading it.
async function halfSentRequest(svc) {
  const socket = await svc.connectTLS();
  socket.on('error', () => {});
  socket.write('POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n'
    + 'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"username":"admin",');
  return socket;
}

describe('a service started in a fresh folder without a password', { skip }, () => {
  let svc;
  before(async () => {
    svc = await startService({ config: { web: { httpListen: '127.0.0.1:8080' } } });
  });
  after(() => svc?.close());

  it('says on standard error and in the log that no password is set, and refuses sign-ins', async () => {
    assert.ok(svc.stderr.split('\n').includes('No password set. Run: sudo /opt/tarnquill/TARNQUILL passwd'), svc.stderr);
    const records = svc.records();
    assert.equal(records[0].msg, 'starting');
    const warn = records.find((r) => r.msg.startsWith('no password set'));
    assert.equal(warn?.level, 'WARN', JSON.stringify(records));
    assert.deepEqual(records.filter((r) => r.msg === 'web interface listening').map((r) => [r.addr, r.tls]),
      [['127.0.0.1:8443', 'selfsigned']]);

    const res = await svc.signIn('anything-long-enough', '192.0.2.1');
    assert.equal(res.status, 401);
    assert.deepEqual(res.json, { error: 'no password is set; run: TARNQUILL passwd' });
    assert.equal(sessionCookie(res), undefined);
  });

  it('answers over HTTPS with the security headers and HSTS on every kind of answer', async () => {
    const cases = [
      ['GET', '/api/v1/auth/options', {}, 200],
      ['GET', '/api/v1/auth/me', {}, 401],
      ['GET', '/api/v1/nothing-here', {}, 404],
      ['POST', '/api/v1/auth/login', { 'sec-fetch-site': 'cross-site' }, 403],
      ['GET', '/', {}, null], // the browser interface, whatever it answers
    ];
    for (const [method, path, headers, status] of cases) {
      const res = await svc.request(method, path, { headers });
      if (status !== null) assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
      assertSecurityHeaders(res, { hsts: true }, `${method} ${path}`);
    }
  });

  it('redirects plain HTTP to the HTTPS port, keeping path and query', async () => {
    const cases = [
      ['vpn.example.org:8080', '/api/v1/peers?x=1&y=a%20b', 'https://vpn.example.org:8443/api/v1/peers?x=1&y=a%20b'],
      ['vpn.example.org', '/', 'https://vpn.example.org:8443/'],
      ['[2001:db8::1]:8080', '/setup/abc', 'https://[2001:db8::1]:8443/setup/abc'],
    ];
    for (const [host, path, location] of cases) {
      for (const method of ['GET', 'POST']) {
        const res = await svc.request(method, path, { port: svc.httpPort, headers: { host } });
        assert.equal(res.status, 301, `${method} ${host}${path}`);
        assert.equal(res.headers.location, location, `${method} ${host}${path}`);
      }
    }
  });

  it('keeps serving with its running configuration when SIGHUP finds a broken file', async () => {
    const good = readFileSync(svc.configPath, 'utf8');
    svc.writeConfig('{"web": {"listen": ');
    svc.signal('SIGHUP');
    const failed = await svc.waitForRecord((r) => r.msg === 'reload failed');
    assert.equal(failed.level, 'ERROR');
    assert.ok(failed.err, JSON.stringify(failed));
    assert.equal((await svc.request('GET', '/api/v1/auth/options')).status, 200);
    assert.equal(svc.exitInfo, null);
    svc.writeConfig(good);
  });

  it('accepts a password set with -passwd after SIGHUP, without a restart', async () => {
    setPassword(svc.configPath, PASSWORD);
    svc.signal('SIGHUP');
    await svc.waitForRecord((r) => r.msg === 'config reloaded');
    const res = await svc.signIn(PASSWORD, '192.0.2.2');
    assert.equal(res.status, 200, res.text);
    assert.ok(sessionCookie(res));
  });
});

describe('with TLS off', { skip }, () => {
  let svc;
  before(async () => {
    svc = await startService({
      password: PASSWORD,
      config: { web: { httpListen: '127.0.0.1:8080', tls: { mode: 'off' } } },
    });
  });
  after(() => svc?.close());

  it('answers plain HTTP without HSTS, starts no redirect listener and sets no Secure cookie', async () => {
    const res = await svc.request('GET', '/api/v1/auth/options');
    assert.equal(res.status, 200);
    assertSecurityHeaders(res, { hsts: false }, 'options');
    assert.deepEqual(svc.listeningPorts(), [8443]);

    const login = await svc.signIn(PASSWORD, '192.0.2.3');
    assert.equal(login.status, 200, login.text);
    assertSecurityHeaders(login, { hsts: false }, 'login');
    const cookie = login.headers['set-cookie'].find((c) => c.startsWith('TARNQUILL_session='));
    assert.doesNotMatch(cookie, /Secure/i);
    assert.match(cookie, /; HttpOnly/);
  });
});

it('refuses to start when its port is taken, with the error line and status 1', { skip }, async () => {
  const svc = await startService({
    password: PASSWORD,
    wait: false,
    before: async (s) => {
      // Something else listens on the port already.
      const holder = spawn('ip', ['netns', 'exec', s.ns, process.execPath, '-e',
        "require('net').createServer().listen(8443, '127.0.0.1', () => console.log('ready'))"]);
      await new Promise((resolve, reject) => {
        holder.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
        holder.on('exit', (code) => reject(new Error(`port holder exited (${code})`)));
      });
    },
  });
  try {
    const { code } = await svc.exited;
    assert.equal(code, 1);
    const lines = svc.stderr.split('\n').filter(Boolean);
    assert.ok(lines.includes('TARNQUILL: listen on 127.0.0.1:8443: bind: Address already in use'), svc.stderr);
    assert.ok(svc.records().some((r) => r.level === 'ERROR' && r.msg === 'listen failed'));
  } finally {
    await svc.close();
  }
});

describe('signing in and API access', { skip }, () => {
  let svc;
  let ro;
  let rw;
  before(async () => {
    svc = await startService({
      password: PASSWORD,
      edit: (cfg) => {
        ro = makeToken(cfg.users[0].id, 'ro');
        rw = makeToken(cfg.users[0].id, 'rw');
        cfg.apiTokens = [ro.record, rw.record];
      },
    });
  });
  after(() => svc?.close());

  it('sets a session cookie that me accepts until sign-out; wrong credentials get none', async () => {
    for (const [username, password] of [['admin', 'not-the-password'], ['nobody', PASSWORD]]) {
      const res = await svc.signIn(password, '192.0.2.10', username);
      assert.equal(res.status, 401, username);
      assert.deepEqual(res.json, { error: 'wrong username or password' });
      assert.equal(sessionCookie(res), undefined);
    }

    const login = await svc.signIn(PASSWORD, '192.0.2.10', ' ADMIN ');
    assert.equal(login.status, 200, login.text);
    assert.deepEqual(login.json, { ok: true });
    const set = login.headers['set-cookie'].find((c) => c.startsWith('TARNQUILL_session='));
    for (const attr of ['Path=/', 'HttpOnly', 'Secure', 'SameSite=Strict']) assert.ok(set.split('; ').includes(attr), set);
    const cookie = sessionCookie(login);
    assert.match(cookie, /^[A-Za-z0-9_-]{43}$/);

    const me = await svc.request('GET', '/api/v1/auth/me', { headers: cookieHeader(cookie) });
    assert.equal(me.status, 200, me.text);
    assert.equal(me.json.username, 'admin');
    assert.equal(me.json.isAdmin, true);
    assert.equal(me.json.scope, 'rw');
    assert.equal(me.json.session.ip, '192.0.2.10');

    const out = await svc.request('POST', '/api/v1/auth/logout', { headers: cookieHeader(cookie) });
    assert.equal(out.status, 200);
    assert.equal(sessionCookie(out), '');
    const gone = await svc.request('GET', '/api/v1/auth/me', { headers: cookieHeader(cookie) });
    assert.equal(gone.status, 401);
    assert.deepEqual(gone.json, { error: 'not signed in' });
  });

  it('locks a client after five wrong passwords; the sixth attempt is refused even when right', async () => {
    const wrong = await Promise.all(Array.from({ length: 5 }, () => svc.signIn('wrong-password-here', '198.51.100.7')));
    assert.deepEqual(wrong.map((r) => r.status), [401, 401, 401, 401, 401]);
    const sixth = await svc.signIn(PASSWORD, '198.51.100.7');
    assert.equal(sixth.status, 429);
    assert.deepEqual(sixth.json, { error: 'too many failed attempts, try again later' });
    assert.equal(sessionCookie(sixth), undefined);
    // The right-most address that is not loopback is the client: entries a
    // client adds in front of it, or local proxies after it, change nothing.
    for (const forwarded of ['192.0.2.99, 198.51.100.7', '198.51.100.7, 127.0.0.1', ' 198.51.100.7 ']) {
      const res = await svc.signIn(PASSWORD, forwarded);
      assert.equal(res.status, 429, forwarded);
    }
    // The lock is the client's, not the user's.
    assert.equal((await svc.signIn(PASSWORD, '198.51.100.8')).status, 200);
  });

  it('refuses a sign-in beyond sixteen at once without counting it as a failure', async () => {
    // This client is one failure away from its lock: a refusal counted as
    // a failure would lock it.
    const edge = '198.51.100.99';
    const wrong = await Promise.all(Array.from({ length: 4 }, () => svc.signIn('wrong-password-here', edge)));
    assert.deepEqual(wrong.map((r) => r.status), [401, 401, 401, 401]);

    // Forty sign-ins at once (and the edge client's among them): more than
    // sixteen reach the password check together, so some are refused.
    const burst = Array.from({ length: 40 }, (_, i) => svc.signIn(PASSWORD, `203.0.113.${i + 1}`));
    burst.splice(20, 0, svc.signIn(PASSWORD, edge));
    const answers = await Promise.all(burst);
    const refused = answers.filter((r) => r.status === 429);
    assert.ok(refused.length >= 1, 'some sign-ins are refused');
    for (const r of refused) assert.deepEqual(r.json, { error: 'too many sign-ins at once, try again in a moment' });
    assert.ok(answers.every((r) => r.status === 200 || r.status === 429), JSON.stringify(answers.map((r) => r.status)));

    // A refusal is not a failure: the edge client is not locked, whatever
    // its own answer was.
    const again = await svc.signIn(PASSWORD, edge);
    assert.equal(again.status, 200, again.text);
  });

  it('applies token scopes and keeps tokens out of session-only routes', async () => {
    const login = await svc.signIn(PASSWORD, '192.0.2.11');
    const session = cookieHeader(sessionCookie(login));
    const readOnly = 'this token is read-only';
    const noTokens = 'API tokens cannot do this; sign in to the web interface';
    // PASSED: the access rules let the request through to its handler,
    // whatever that answers.
    const PASSED = 'passed';
    const cases = [
      ['ro', 'GET', '/api/v1/auth/me', 200],
      ['ro', 'GET', '/api/v1/logs', 200],
      ['ro', 'POST', '/api/v1/peers', 403, readOnly],
      ['ro', 'HEAD', '/api/v1/peers', 403],
      ['ro', 'DELETE', '/api/v1/peers/00000000-0000-4000-8000-000000000001', 403, readOnly],
      ['rw', 'POST', '/api/v1/peers', PASSED],
      ['ro', 'GET', '/api/v1/users', 403, noTokens],
      ['rw', 'GET', '/api/v1/users', 403, noTokens],
      ['rw', 'POST', '/api/v1/auth/password', 403, noTokens],
      ['session', 'GET', '/api/v1/users', PASSED],
      ['unknown', 'GET', '/api/v1/auth/me', 401, 'not signed in'],
      // A bad bearer token is not rescued by a good cookie.
      ['unknown+session', 'GET', '/api/v1/auth/me', 401, 'not signed in'],
    ];
    const unknown = bearer(`wgt_${'A'.repeat(43)}`);
    const who = {
      ro: bearer(ro.text), rw: bearer(rw.text), session, unknown, 'unknown+session': { ...unknown, ...session },
    };
    for (const [as, method, path, status, error] of cases) {
      const body = method === 'POST' ? {} : undefined;
      const res = await svc.request(method, path, { headers: who[as], body });
      const what = `${as} ${method} ${path}`;
      if (status === PASSED) {
        assert.ok(![401, 403].includes(res.status), `${what}: ${res.status} ${res.text}`);
        continue;
      }
      assert.equal(res.status, status, `${what}: ${res.text}`);
      if (error) assert.equal(res.json.error, error, what);
    }

    const me = await svc.request('GET', '/api/v1/auth/me', { headers: bearer(ro.text) });
    assert.equal(me.json.scope, 'ro');
    assert.equal(me.json.session, null);
    assert.equal(me.json.username, 'admin');
  });

  it('answers unknown API paths with 404 "no such endpoint"', async () => {
    for (const [method, path] of [['GET', '/api/v1/nothing'], ['POST', '/api/v2/auth/login'], ['GET', '/api/']]) {
      const res = await svc.request(method, path, { body: method === 'POST' ? {} : undefined });
      assert.equal(res.status, 404, `${method} ${path}`);
      assert.match(res.headers['content-type'], /^application\/json/);
      assert.deepEqual(res.json, { error: 'no such endpoint' }, `${method} ${path}`);
    }
  });

  it('refuses cross-site POSTs before looking at credentials', async () => {
    const login = await svc.signIn(PASSWORD, '192.0.2.12');
    const session = cookieHeader(sessionCookie(login));
    const viaFetchSite = 'cross-origin request detected from Sec-Fetch-Site header\n';
    const cases = [
      // [what, method, path, headers, body, status]
      ['sign-in from another site', 'POST', '/api/v1/auth/login', { 'sec-fetch-site': 'cross-site' },
        { username: 'admin', password: PASSWORD }, 403],
      ['sign-out from a sibling site', 'POST', '/api/v1/auth/logout', { 'sec-fetch-site': 'same-site', ...session }, {}, 403],
      ['no credentials at all', 'POST', '/api/v1/peers', { 'sec-fetch-site': 'cross-site' }, {}, 403],
      ['a foreign Origin', 'POST', '/api/v1/peers', { origin: 'https://evil.example' }, {}, 403],
      ['the own Origin', 'POST', '/api/v1/peers', { origin: 'https://127.0.0.1:8443' }, {}, 401],
      ['same-origin', 'POST', '/api/v1/peers', { 'sec-fetch-site': 'same-origin' }, {}, 401],
      ['a cross-site GET', 'GET', '/api/v1/auth/options', { 'sec-fetch-site': 'cross-site' }, undefined, 200],
    ];
    for (const [what, method, path, headers, body, status] of cases) {
      const res = await svc.request(method, path, { headers, body });
      assert.equal(res.status, status, `${what}: ${res.text}`);
      if (status === 403) {
        assert.match(res.headers['content-type'], /^text\/plain/, what);
        assert.equal(sessionCookie(res), undefined, what);
      }
    }
    const refused = await svc.request('POST', '/api/v1/auth/login', {
      headers: { 'sec-fetch-site': 'cross-site' }, body: { username: 'admin', password: PASSWORD },
    });
    assert.equal(refused.text, viaFetchSite);
    // The refused sign-out did not end the session.
    assert.equal((await svc.request('GET', '/api/v1/auth/me', { headers: session })).status, 200);
  });

  // Changes the password: keep this the last test of the group.
  it('a password change keeps this browser signed in and signs out the other', async () => {
    const NEW = 'second-long-password';
    const [a, b] = await Promise.all([svc.signIn(PASSWORD, '192.0.2.21'), svc.signIn(PASSWORD, '192.0.2.22')]);
    const cookieA = sessionCookie(a);
    const cookieB = sessionCookie(b);
    const change = (current, next, cookie = cookieA) => svc.request('POST', '/api/v1/auth/password', {
      headers: cookieHeader(cookie), body: { current, new: next },
    });

    for (const [current, next, error] of [
      ['not-the-password', NEW, 'current password is wrong'],
      [PASSWORD, 'too-short', 'password must be at least 12 characters'],
      [PASSWORD, PASSWORD, 'choose a password different from the current one'],
    ]) {
      const res = await change(current, next);
      assert.equal(res.status, 400, next);
      assert.deepEqual(res.json, { error });
    }
    const hashBefore = svc.config().users[0].passwordHash;

    const res = await change(PASSWORD, NEW);
    assert.equal(res.status, 200, res.text);
    const newA = sessionCookie(res);
    assert.ok(newA && newA !== cookieA);

    const me = async (cookie) => svc.request('GET', '/api/v1/auth/me', { headers: cookieHeader(cookie) });
    const meA = await me(newA);
    assert.equal(meA.status, 200);
    assert.equal(meA.json.session.ip, '192.0.2.21');
    assert.equal((await me(cookieA)).status, 401);
    assert.equal((await me(cookieB)).status, 401);

    assert.notEqual(svc.config().users[0].passwordHash, hashBefore);
    assert.equal((await svc.signIn(PASSWORD, '192.0.2.23')).status, 401);
    assert.equal((await svc.signIn(NEW, '192.0.2.23')).status, 200);
  });
});

it('stops with status 0 on SIGTERM and SIGINT, also while a request is being read', { skip }, async (t) => {
  const cases = [
    { sig: 'SIGTERM', name: 'terminated', busy: true },
    { sig: 'SIGINT', name: 'interrupt', busy: false },
  ];
  for (const { sig, name, busy } of cases) {
    const svc = await startService();
    t.after(() => svc.close());
    let socket;
    if (busy) {
      socket = await halfSentRequest(svc);
      await sleep(200);
    }
    const sent = Date.now();
    svc.signal(sig);
    const exit = await Promise.race([svc.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
    assert.equal(exit.code, 0, `${sig}: ${svc.stderr}`);
    assert.ok(exit.at - sent < 9000, `${sig}: took ${exit.at - sent} ms`);
    socket?.destroy();

    const tail = svc.records().slice(-2);
    assert.deepEqual(tail.map((r) => [r.level, r.msg, r.signal]), [['INFO', 'stopping', name], ['INFO', 'stopped', undefined]], sig);
  }
});

it('rotates its log and shows the newest records, filtered', { skip }, async (t) => {
  // The log starts just under its 1 MiB limit, with two older files beside
  // it, so the service's own records make it rotate once.
  const record = (msg, extra = {}) => `${JSON.stringify({ time: '2026-01-01T00:00:00Z', level: 'INFO', msg, ...extra })}\n`;
  const before = (svc) => {
    const p = join(svc.dir, 'TARNQUILL.jsonl');
    const filler = record('filler', { pad: 'x'.repeat(900) });
    writeFileSync(p, filler.repeat(Math.floor(((1 << 20) - 4096) / filler.length)), { mode: 0o600 });
    writeFileSync(`${p}.1`, record('old one'), { mode: 0o600 });
    writeFileSync(`${p}.2`, record('old two'), { mode: 0o600 });
  };
  const svc = await startService({ password: PASSWORD, before, config: { log: { level: 'debug', maxSizeMB: 1, maxFiles: 2 } } });
  t.after(() => svc.close());

  // A locked client's attempts are refused without a password check, each
  // with a warning: enough of them to rotate and then to fill the current
  // file past the viewer's default of 200 records.
  const client = '198.51.100.50';
  await Promise.all(Array.from({ length: 5 }, () => svc.signIn('wrong-password-here', client)));
  for (let i = 0; i < 25; i++) {
    const batch = await Promise.all(Array.from({ length: 10 }, (_, j) => svc.signIn('whatever', client, `small-${i}-${j}`)));
    assert.ok(batch.every((r) => r.status === 429));
  }
  // A user name is logged cut short, so a client cannot flood the log.
  const huge = await svc.signIn('whatever', client, 'y'.repeat(100 * 1024));
  assert.equal(huge.status, 429);
  assert.ok(svc.records().at(-1).user.length < 100, 'the logged user name is cut');

  const login = await svc.signIn(PASSWORD, '192.0.2.30');
  assert.equal(login.status, 200);
  const session = cookieHeader(sessionCookie(login));

  const p = svc.logPath;
  // The full file became .1, the old .1 became .2, the old .2 is gone.
  assert.equal(existsSync(`${p}.3`), false, 'only maxFiles rotated files are kept');
  assert.deepEqual(svc.records(`${p}.2`).map((r) => r.msg), ['old one']);
  const rotated = svc.records(`${p}.1`);
  assert.equal(rotated[0].msg, 'filler');
  assert.ok(statSync(`${p}.1`).size <= 1 << 20, `.1 is ${statSync(`${p}.1`).size} bytes`);
  assert.equal(readFileSync(`${p}.1`, 'utf8').split('\n').filter(Boolean).length, rotated.length, 'whole records only');
  const current = svc.records();
  assert.ok(current.length > 200 && !current.some((r) => r.msg === 'filler'), 'the new file starts after the rotation');

  const view = async (query) => {
    const res = await svc.request('GET', `/api/v1/logs${query}`, { headers: session });
    assert.equal(res.status, 200, `${query}: ${res.text}`);
    return res.json.lines;
  };

  const all = await view('');
  assert.equal(all.length, 200);
  assert.equal(all[0].msg, 'login', 'newest first');
  // Newest first means the file's order reversed (records written by
  // parallel requests need not be in time order).
  assert.deepEqual(all, svc.records().slice(-200).reverse());

  assert.equal((await view('?limit=0')).length, 200);
  assert.equal((await view('?limit=3')).length, 3);

  const warn = await view('?level=warn&limit=50');
  assert.equal(warn.length, 50);
  assert.ok(warn.every((r) => r.level === 'WARN' || r.level === 'ERROR'), JSON.stringify(warn.map((r) => r.level)));

  const audit = await view('?audit=1');
  assert.ok(audit.length >= 1);
  assert.ok(audit.every((r) => r.audit === true));
  assert.deepEqual([audit[0].msg, audit[0].actor, audit[0].remote], ['login', 'admin', '192.0.2.30']);

  const dl = await svc.request('GET', '/api/v1/logs/download', { headers: session });
  assert.equal(dl.status, 200);
  assert.equal(dl.headers['content-disposition'], 'attachment; filename="TARNQUILL.jsonl"');
  assert.ok(readFileSync(p, 'utf8').startsWith(dl.text) && dl.text.length > 0);
});

it('answers an API request while 1,000 idle TLS connections are open', { skip }, async (t) => {
  const svc = await startService();
  t.after(() => svc.close());
  const sockets = [];
  t.after(() => { for (const s of sockets) s.destroy(); });

  const opened = await Promise.allSettled(Array.from({ length: 1000 }, () => svc.connectTLS()));
  let closed = 0;
  for (const r of opened) {
    if (r.status !== 'fulfilled') continue;
    sockets.push(r.value);
    r.value.on('error', () => {});
    r.value.on('close', () => { closed++; });
  }
  assert.equal(sockets.length, 1000, String(opened.find((r) => r.status === 'rejected')?.reason));

  const res = await svc.request('GET', '/api/v1/auth/options');
  assert.equal(res.status, 200);
  assert.deepEqual(res.json, { passkeys: false });
  assert.equal(closed, 0, 'the idle connections were still open');
});
