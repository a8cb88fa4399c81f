// Two-step sign-in (authenticator codes, recovery codes, the per-client
// lock, the requirement to set one up) and the administration of users
// and API tokens, against the real service. Each client is named by
// X-Forwarded-For (see lib/service.mjs); every test uses addresses of its
// own so the failure counts of one test never lock another's client.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  bearer, bin, cookieHeader, isRoot, makeToken, readQR, sessionCookie, startService, totpCode, totpStep,
} from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

// Every account in these tests has this password: the extra users share the
// hash -passwd made for "admin", so no test waits for hashing it can skip.
const PASSWORD = 'first-long-password';

const WRONG_CODE = 'wrong code';
const EXPIRED = 'the sign-in expired; enter your password again';
const LOCKED = 'too many failed attempts, try again later';
const USED_RECOVERY = 'wrong or used recovery code';
const RECOVERY_CODE = /^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$/;

// Adds users (with admin's password) to a configuration before the start;
// returns their ids by name.
function addUsers(cfg, names) {
  const ids = {};
  for (const username of names) {
    const id = randomUUID();
    cfg.users.push({ id, username, passwordHash: cfg.users[0].passwordHash, created: '2026-01-01T00:00:00Z' });
    ids[username] = id;
  }
  return ids;
}

// A six-digit code no authenticator shows around step.
function wrongCode(secret, step) {
  const near = new Set([-2, -1, 0, 1, 2, 3].map((d) => totpCode(secret, step + d)));
  for (let n = 123456; ; n++) {
    const code = String(n % 1000000).padStart(6, '0');
    if (!near.has(code)) return code;
  }
}

function post(svc, path, headers, body = {}) {
  return svc.request('POST', path, { headers, body });
}

// Signs a user in with the password alone (the user has no second step).
async function sessionOf(svc, username, client) {
  const res = await svc.signIn(PASSWORD, client, username);
  assert.equal(res.status, 200, `${username}: ${res.text}`);
  assert.deepEqual(res.json, { ok: true }, username);
  return cookieHeader(sessionCookie(res));
}

// The first half of a sign-in of a user with a second step: the ticket.
async function ticketOf(svc, username, client) {
  const res = await svc.signIn(PASSWORD, client, username);
  assert.equal(res.status, 200, `${username}: ${res.text}`);
  assert.equal(res.json.mfa, true, res.text);
  assert.equal(sessionCookie(res), undefined, 'no session before the second step');
  return res.json.ticket;
}

function answer(svc, kind, ticket, code, client) {
  return svc.request('POST', `/api/v1/auth/login/${kind}`, {
    headers: { 'x-forwarded-for': client }, body: { ticket, code },
  });
}

function assertRefused(res, status, error, what) {
  assert.equal(res.status, status, `${what}: ${res.text}`);
  assert.deepEqual(res.json, { error }, what);
  assert.equal(sessionCookie(res), undefined, what);
}

function assertSignedIn(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.text}`);
  assert.deepEqual(res.json, { ok: true }, what);
  const cookie = sessionCookie(res);
  assert.ok(cookie, what);
  return cookieHeader(cookie);
}

// Sets up an authenticator app for a user the way the browser does: a
// password-only session, setup, and the app's current code. Returns the
// session, the secret, the step whose code was used, and the recovery codes.
async function addApp(svc, username, client) {
  const session = await sessionOf(svc, username, client);
  const setup = await post(svc, '/api/v1/auth/mfa/totp/setup', session);
  assert.equal(setup.status, 200, setup.text);
  const { secret } = setup.json;
  const step = totpStep();
  const confirm = await post(svc, '/api/v1/auth/mfa/totp/confirm', session, { code: totpCode(secret, step) });
  assert.equal(confirm.status, 200, confirm.text);
  return { session, secret, step, codes: confirm.json.recoveryCodes };
}

const auditOf = (svc, msg, actor) => svc.records().filter((r) => r.audit === true && r.msg === msg && r.actor === actor);

describe('two-step sign-in and account administration', { skip }, () => {
  let svc;
  let ids;
  let admin; // the administrator's session headers
  let adminId;
  let adminToken;
  let daveTokens;
  before(async () => {
    svc = await startService({
      password: PASSWORD,
      edit: (cfg) => {
        adminId = cfg.users[0].id;
        ids = addUsers(cfg, ['tina', 'lena', 'fay', 'rosa', 'uma', 'mia', 'bob', 'carl', 'dave', 'pete']);
        adminToken = makeToken(adminId, 'rw', 'admin-script');
        daveTokens = [1, 2, 3].map((i) => makeToken(ids.dave, i === 2 ? 'ro' : 'rw', `dave-${i}`));
        cfg.apiTokens = [adminToken.record, ...daveTokens.map((t) => t.record)];
      },
    });
    admin = await sessionOf(svc, 'admin', '192.0.2.1');
  });
  after(() => svc?.close());

  describe('authenticator codes', () => {
    it('sets up an app, then asks for its code after the password; a code signs in once only', async () => {
      const client = '192.0.2.40';
      const session = await sessionOf(svc, 'tina', client);
      const status = async (headers) => (await svc.request('GET', '/api/v1/auth/mfa', { headers })).json;
      assert.equal((await status(session)).totp, false);

      const confirm = (code) => post(svc, '/api/v1/auth/mfa/totp/confirm', session, { code });
      assertRefused(await confirm('123456'), 400, 'start the setup again', 'confirm before setup');
      const setup = await post(svc, '/api/v1/auth/mfa/totp/setup', session);
      assert.equal(setup.status, 200, setup.text);
      const { secret } = setup.json;
      // Codes of the steps next to the current one are accepted; those two
      // steps away are not. The step must not turn during the next requests.
      if (30000 - (Date.now() % 30000) < 3000) await sleep(3000);
      const step = totpStep();
      for (const [code, what] of [[wrongCode(secret, step), 'a wrong code'],
        [totpCode(secret, step - 2), 'a minute old'], [totpCode(secret, step + 2), 'a minute ahead']]) {
        assertRefused(await confirm(code), 400, 'wrong code; check the time on your phone and try the next one', what);
      }
      assert.equal((await status(session)).totp, false, 'a refused code adds nothing');

      const confirmed = await confirm(totpCode(secret, step));
      assert.equal(confirmed.status, 200, confirmed.text);
      assert.equal(confirmed.json.ok, true);
      const codes = confirmed.json.recoveryCodes;
      assert.equal(codes.length, 10);
      assert.ok(codes.every((c) => RECOVERY_CODE.test(c)), codes.join(' '));
      assert.equal(new Set(codes).size, 10);
      const after = await status(session);
      assert.deepEqual([after.totp, after.recoveryLeft, after.required], [true, 10, false]);
      assert.equal(auditOf(svc, 'authenticator app added', 'tina').length, 1);

      const login = await svc.signIn(PASSWORD, client, 'tina');
      assert.equal(login.status, 200, login.text);
      const { ticket, ...rest } = login.json;
      assert.deepEqual(rest, { mfa: true, methods: ['totp', 'recovery'] });
      assert.match(ticket, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(sessionCookie(login), undefined);

      // The code that confirmed the setup has been used already.
      assertRefused(await answer(svc, 'totp', ticket, totpCode(secret, step), client), 401, WRONG_CODE, 'setup code again');
      const next = totpCode(secret, step + 1);
      const signedIn = assertSignedIn(await answer(svc, 'totp', ticket, ` ${next.slice(0, 3)} ${next.slice(3)} `, client), 'next code');
      const me = await svc.request('GET', '/api/v1/auth/me', { headers: signedIn });
      assert.deepEqual([me.json.username, me.json.session.ip], ['tina', client]);
      const record = auditOf(svc, 'login', 'tina').at(-1);
      assert.deepEqual([record.remote, record.method], [client, 'totp']);

      // The ticket is spent, and the code stays used on a new ticket too.
      assertRefused(await answer(svc, 'totp', ticket, next, client), 401, EXPIRED, 'spent ticket');
      const again = await ticketOf(svc, 'tina', client);
      assertRefused(await answer(svc, 'totp', again, next, client), 401, WRONG_CODE, 'same code, new ticket');
    });

    it('five wrong codes on one ticket lock the client and end the ticket', async () => {
      const { secret, step } = await addApp(svc, 'lena', '192.0.2.50');
      const client = '198.51.100.51';
      const other = '198.51.100.52';
      const ticket = await ticketOf(svc, 'lena', client);
      for (let i = 1; i <= 5; i++) {
        assertRefused(await answer(svc, 'totp', ticket, wrongCode(secret, step), client), 401, WRONG_CODE, `wrong code ${i}`);
      }
      const right = totpCode(secret, step + 1);
      assertRefused(await answer(svc, 'totp', ticket, right, client), 429, LOCKED, 'right code from the locked client');
      assertRefused(await answer(svc, 'totp', ticket, right, other), 401, EXPIRED, 'the ended ticket from elsewhere');
      assertRefused(await svc.signIn(PASSWORD, client, 'lena'), 429, LOCKED, 'a new password sign-in');

      // The lock is the client's: the user signs in from elsewhere, with
      // the code the refused answers did not use up.
      const fresh = await ticketOf(svc, 'lena', other);
      assertSignedIn(await answer(svc, 'totp', fresh, right, other), 'from another client');
    });

    it('wrong codes from five addresses end the ticket but lock none of them', async () => {
      const { secret, step } = await addApp(svc, 'fay', '192.0.2.60');
      const ticket = await ticketOf(svc, 'fay', '203.0.113.60');
      const guessers = [1, 2, 3, 4, 5].map((i) => `203.0.113.${60 + i}`);
      for (const client of guessers) {
        assertRefused(await answer(svc, 'totp', ticket, wrongCode(secret, step), client), 401, WRONG_CODE, client);
      }
      const right = totpCode(secret, step + 1);
      assertRefused(await answer(svc, 'totp', ticket, right, '203.0.113.66'), 401, EXPIRED, 'after the fifth wrong code');

      const logins = await Promise.all(guessers.map((client) => svc.signIn(PASSWORD, client, 'fay')));
      assert.deepEqual(logins.map((r) => r.status), [200, 200, 200, 200, 200], logins.map((r) => r.text).join(' '));
      assertSignedIn(await answer(svc, 'totp', logins[4].json.ticket, right, guessers[4]), 'the last guesser');
    });

    it('a recovery code signs in once, in any case and without its hyphen, and counts down', async () => {
      const { codes } = await addApp(svc, 'rosa', '192.0.2.70');
      const client = '192.0.2.71';
      const typed = (code) => code.toLowerCase().replace('-', '');
      const left = () => auditOf(svc, 'recovery code used', 'rosa').map((r) => [r.remote, r.left]);

      const first = await ticketOf(svc, 'rosa', client);
      assertSignedIn(await answer(svc, 'recovery', first, typed(codes[0]), client), 'first code');
      assert.deepEqual(left(), [[client, 9]]);
      assert.equal(auditOf(svc, 'login', 'rosa').at(-1).method, 'recovery code');

      const second = await ticketOf(svc, 'rosa', client);
      for (const used of [codes[0], typed(codes[0])]) {
        assertRefused(await answer(svc, 'recovery', second, used, client), 401, USED_RECOVERY, `used ${used}`);
      }
      const session = assertSignedIn(await answer(svc, 'recovery', second, typed(codes[1]), client), 'second code');
      assert.deepEqual(left(), [[client, 9], [client, 8]]);
      const mfa = async () => (await svc.request('GET', '/api/v1/auth/mfa', { headers: session })).json.recoveryLeft;
      assert.equal(await mfa(), 8);

      // New codes replace every old one, used or not.
      const renewed = await post(svc, '/api/v1/auth/mfa/recovery-codes', session);
      assert.equal(renewed.status, 200, renewed.text);
      const fresh = renewed.json.recoveryCodes;
      assert.equal(fresh.length, 10);
      assert.ok(fresh.every((c) => RECOVERY_CODE.test(c) && !codes.includes(c)), fresh.join(' '));
      assert.equal(await mfa(), 10);
      const third = await ticketOf(svc, 'rosa', client);
      assertRefused(await answer(svc, 'recovery', third, codes[2], client), 401, USED_RECOVERY, 'an unused old code');
      assertSignedIn(await answer(svc, 'recovery', third, fresh[9], client), 'a new code');
      assert.deepEqual(left().at(-1), [client, 9]);
    });

    it('without its app (removed by the user or reset by an administrator) the user signs in with the password alone', async () => {
      const cases = [
        ['uma', (session) => svc.request('DELETE', '/api/v1/auth/mfa/totp', { headers: session })],
        ['mia', () => post(svc, `/api/v1/users/${ids.mia}/reset-mfa`, admin)],
      ];
      const sessions = {};
      for (const [username, remove] of cases) {
        const { session } = await addApp(svc, username, '192.0.2.80');
        await ticketOf(svc, username, '192.0.2.81');
        const res = await remove(session);
        assert.equal(res.status, 200, `${username}: ${res.text}`);
        sessions[username] = await sessionOf(svc, username, '192.0.2.81');
        const mfa = (await svc.request('GET', '/api/v1/auth/mfa', { headers: sessions[username] })).json;
        assert.deepEqual([mfa.totp, mfa.recoveryLeft], [false, 0], username);
      }
      const twice = await svc.request('DELETE', '/api/v1/auth/mfa/totp', { headers: sessions.uma });
      assertRefused(twice, 400, 'no authenticator app is set up', 'removing it twice');
    });
  });

  describe('users and tokens', () => {
    it('user names are unique whatever their case', async () => {
      const created = await post(svc, '/api/v1/users', admin,
        { username: 'Bob', note: '', password: 'another-long-password', mustChangePassword: false });
      assertRefused(created, 400, 'username "Bob" is taken', 'create Bob');
      const renamed = await svc.request('PATCH', `/api/v1/users/${ids.carl}`, { headers: admin, body: { username: ' BOB ' } });
      assertRefused(renamed, 400, 'username "BOB" is taken', 'rename carl');

      const users = (await svc.request('GET', '/api/v1/users', { headers: admin })).json.users;
      assert.deepEqual(users.filter((u) => u.username.toLowerCase() === 'bob').map((u) => u.id), [ids.bob]);
      assert.ok(users.some((u) => u.id === ids.carl && u.username === 'carl'));
    });

    it('deleting a user revokes their tokens and sessions at once, and no one else\'s', async () => {
      const me = (headers) => svc.request('GET', '/api/v1/auth/me', { headers });
      const daveSession = await sessionOf(svc, 'dave', '192.0.2.90');
      for (const t of daveTokens) assert.equal((await me(bearer(t.text))).status, 200, t.record.name);
      const listed = (await svc.request('GET', '/api/v1/users', { headers: admin })).json.users;
      assert.equal(listed.find((u) => u.id === ids.dave).tokens, 3);

      const del = await svc.request('DELETE', `/api/v1/users/${ids.dave}`, { headers: admin });
      assert.equal(del.status, 200, del.text);
      for (const headers of [...daveTokens.map((t) => bearer(t.text)), daveSession]) {
        assertRefused(await me(headers), 401, 'not signed in', JSON.stringify(headers));
      }
      assert.equal((await me(bearer(adminToken.text))).status, 200, 'another user\'s token');
      const tokens = (await svc.request('GET', '/api/v1/tokens', { headers: admin })).json.tokens;
      assert.deepEqual(tokens.filter((t) => t.ownerId === ids.dave), []);
      assert.equal(svc.config().apiTokens.filter((t) => t.userId === ids.dave).length, 0, 'gone from the file');
      const record = auditOf(svc, 'user deleted', 'admin').at(-1);
      assert.deepEqual([record.user, record.tokensRevoked], ['dave', 3]);

      assertRefused(await svc.signIn(PASSWORD, '192.0.2.90', 'dave'), 401, 'wrong username or password', 'dave signs in');
      assertRefused(await svc.request('DELETE', `/api/v1/users/${ids.dave}`, { headers: admin }), 400, 'no such user', 'delete again');
    });

    it('nobody deletes or resets their own account here', async () => {
      const cases = [
        ['DELETE', `/api/v1/users/${adminId}`, undefined, 'you cannot delete yourself'],
        ['POST', `/api/v1/users/${adminId}/reset-mfa`, {}, 'manage your own two-step sign-in under My account'],
        ['POST', `/api/v1/users/${adminId}/reset-password`, { password: 'a-new-long-password' },
          'change your own password under My account'],
      ];
      const hash = svc.config().users[0].passwordHash;
      for (const [method, path, body, error] of cases) {
        assertRefused(await svc.request(method, path, { headers: admin, body }), 400, error, `${method} ${path}`);
      }
      assert.equal(svc.config().users[0].passwordHash, hash);
      assert.equal((await svc.request('GET', '/api/v1/auth/me', { headers: admin })).status, 200, 'still signed in');
    });

    it('resetting another user\'s password replaces it and asks for a new one', async () => {
      const NEW = 'reset-long-password';
      const res = await post(svc, `/api/v1/users/${ids.pete}/reset-password`, admin, { password: NEW });
      assert.equal(res.status, 200, res.text);
      assertRefused(await svc.signIn(PASSWORD, '192.0.2.95', 'pete'), 401, 'wrong username or password', 'old password');
      const login = await svc.signIn(NEW, '192.0.2.95', 'pete');
      const session = assertSignedIn(login, 'new password');
      assert.equal((await svc.request('GET', '/api/v1/auth/me', { headers: session })).json.mustChangePassword, true);
      const users = await svc.request('GET', '/api/v1/users', { headers: session });
      assert.equal(users.status, 403);
      assert.equal(users.json.code, 'password_change_required');
    });

    it('a token is read-only only when created with scope "ro"', async () => {
      const cases = [
        // [scope asked for, scope given, answer to enabling a peer that does not exist]
        ['ro', 'ro', [403, 'this token is read-only']],
        ['RO', 'rw', [400, 'no such peer']],
        ['rw', 'rw', [400, 'no such peer']],
        ['', 'rw', [400, 'no such peer']],
      ];
      for (const [asked, scope, [status, error]] of cases) {
        const made = await post(svc, '/api/v1/tokens', admin, { name: `scope ${asked}`, scope: asked });
        assert.equal(made.status, 201, made.text);
        assert.equal(made.json.scope, scope, asked);
        const headers = bearer(made.json.token);
        const me = await svc.request('GET', '/api/v1/auth/me', { headers });
        assert.deepEqual([me.status, me.json.scope], [200, scope], asked);
        assertRefused(await post(svc, '/api/v1/peers/no-such-peer/enable', headers), status, error, `POST with "${asked}"`);

        const revoke = await svc.request('DELETE', `/api/v1/tokens/${made.json.id}`, { headers: admin });
        assert.equal(revoke.status, 200, revoke.text);
        assert.equal((await svc.request('GET', '/api/v1/auth/me', { headers })).status, 401, `"${asked}" revoked`);
      }
    });

    it('a token name is 1–64 bytes once blanks around it are cut', async () => {
      const cases = [
        ['x'.repeat(65), null],
        [` ${'x'.repeat(65)} `, null],
        [`  ${'y'.repeat(64)}\t `, 'y'.repeat(64)],
        ['é'.repeat(32), 'é'.repeat(32)], // 64 bytes
        ['   ', null],
        ['', null],
      ];
      for (const [name, kept] of cases) {
        const res = await post(svc, '/api/v1/tokens', admin, { name, scope: 'ro' });
        if (kept === null) {
          assertRefused(res, 400, 'token name must be 1–64 characters', JSON.stringify(name));
        } else {
          assert.equal(res.status, 201, `${JSON.stringify(name)}: ${res.text}`);
          assert.equal(res.json.name, kept);
        }
      }
      const names = (await svc.request('GET', '/api/v1/tokens', { headers: admin })).json.tokens.map((t) => t.name);
      assert.ok(!names.some((n) => n.startsWith('x') || n.trim() === ''), names.join(','));
    });
  });

  it('QR codes read back as the authenticator URI and the token pairing text, at 512×512', async () => {
    const setup = await post(svc, '/api/v1/auth/mfa/totp/setup', admin);
    assert.equal(setup.status, 200, setup.text);
    const { secret, uri, qr } = setup.json;
    const app = readQR(qr);
    assert.deepEqual(app, { text: uri, isPNG: true, width: 512, height: 512 });
    const url = new URL(uri);
    assert.equal(`${url.protocol}//${url.host}${decodeURIComponent(url.pathname)}`, 'otpauth://totp/TARNQUILL:admin');
    assert.deepEqual(Object.fromEntries(url.searchParams),
      { secret, issuer: 'TARNQUILL', algorithm: 'SHA1', digits: '6', period: '30' });

    const made = await post(svc, '/api/v1/tokens', admin, { name: 'phone', scope: 'ro' });
    assert.equal(made.status, 201, made.text);
    assert.deepEqual(readQR(made.json.qr), { text: made.json.pairing, isPNG: true, width: 512, height: 512 });
    const socket = await svc.connectTLS();
    const fingerprint = socket.getPeerCertificate().fingerprint256;
    socket.destroy();
    assert.deepEqual(JSON.parse(made.json.pairing), { fingerprint, token: made.json.token, url: 'https://127.0.0.1:8443' });
  });
});

describe('when two-step sign-in is required', { skip }, () => {
  let svc;
  before(async () => {
    svc = await startService({
      password: PASSWORD,
      config: { signin: { requireMfa: true } },
      edit: (cfg) => { addUsers(cfg, ['nora']); },
    });
  });
  after(() => svc?.close());

  it('a user without a second step reaches only their account and its two-step pages until one is set up', async () => {
    const session = await sessionOf(svc, 'nora', '192.0.2.100');
    const PASSED = 'passed';
    const BLOCKED = 'blocked';
    const cases = [
      ['GET', '/api/v1/auth/me', 200],
      ['GET', '/api/v1/auth/mfa', 200],
      ['POST', '/api/v1/auth/password', 400, { current: 'not-the-password', new: 'another-long-password' }],
      ['POST', '/api/v1/auth/mfa/keys/begin', 501], // any path under /api/v1/auth/mfa
      ['GET', '/api/v1/users', BLOCKED],
      ['POST', '/api/v1/tokens', BLOCKED, { name: 'x', scope: 'rw' }],
      ['GET', '/api/v1/logs', BLOCKED],
      ['POST', '/api/v1/peers', BLOCKED],
      ['DELETE', '/api/v1/users/00000000-0000-4000-8000-000000000001', BLOCKED],
    ];
    const run = async (after) => {
      for (const [method, path, status, body] of cases) {
        const res = await svc.request(method, path, { headers: session, body: body ?? (method === 'POST' ? {} : undefined) });
        const what = `${method} ${path} ${after}`;
        const expected = after === 'after' && status === BLOCKED ? PASSED : status;
        if (expected === BLOCKED) {
          assert.equal(res.status, 403, `${what}: ${res.text}`);
          assert.deepEqual(res.json, { error: 'set up two-step sign-in first', code: 'mfa_setup_required' }, what);
        } else if (expected === PASSED) {
          assert.ok(res.status !== 403 && res.status !== 401, `${what}: ${res.status} ${res.text}`);
        } else {
          assert.equal(res.status, expected, `${what}: ${res.text}`);
        }
      }
    };
    await run('before');
    const me = (await svc.request('GET', '/api/v1/auth/me', { headers: session })).json;
    assert.equal(me.mfaSetupRequired, true);
    assert.equal((await svc.request('GET', '/api/v1/auth/mfa', { headers: session })).json.required, true);
    assert.deepEqual(svc.config().apiTokens ?? [], [], 'the refused token was not made');

    const setup = await post(svc, '/api/v1/auth/mfa/totp/setup', session);
    assert.equal(setup.status, 200, setup.text);
    const confirm = await post(svc, '/api/v1/auth/mfa/totp/confirm', session, { code: totpCode(setup.json.secret, totpStep()) });
    assert.equal(confirm.status, 200, confirm.text);
    // The same session goes on, now everywhere.
    await run('after');

    // The only second step cannot be removed while one is required.
    const removed = await svc.request('DELETE', '/api/v1/auth/mfa/totp', { headers: session });
    assertRefused(removed, 400, 'two-step sign-in is required here; add another method first', 'remove the app');
    assert.equal((await svc.request('GET', '/api/v1/auth/mfa', { headers: session })).json.totp, true);
  });
});
