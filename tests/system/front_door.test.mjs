// The front door of the real service: the embedded interface files and,
// with the decoy on, a listener that looks like a stock web server while
// the API and live setup links keep working. Each service runs in a
// network namespace of its own (see lib/service.mjs).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bin, cookieHeader, isRoot, sessionCookie, startService } from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const PASSWORD = 'front-door-password';
const webDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const webFile = (name) => readFileSync(join(webDir, name));
const version = (name) => createHash('sha256').update(webFile(name)).digest('hex').slice(0, 10);

// What the web listener must not reveal while the decoy is on.
const INTERFACE_HEADERS = [
  'content-security-policy', 'x-content-type-options', 'referrer-policy', 'x-frame-options',
  'strict-transport-security', 'cache-control',
];

function assertLooksStock(res, what) {
  for (const name of INTERFACE_HEADERS) assert.equal(res.headers[name], undefined, `${what}: ${name}`);
  assert.equal(res.headers['content-type'], 'text/html', what);
}

const nginxError = (status) => `<html>\r\n<head><title>${status}</title></head>\r\n<body>\r\n`
  + `<center><h1>${status}</h1></center>\r\n<hr><center>nginx/1.24.0 (Ubuntu)</center>\r\n</body>\r\n</html>\r\n`;

function peerWithLink(name, host, hours) {
  const now = Date.now();
  return {
    id: randomUUID(), name, note: '', enabled: true, publicKey: '', ipv4: `10.98.0.${host}`,
    created: new Date(now - 7200 * 1000).toISOString(),
    setup: {
      token: randomBytes(24).toString('base64url'),
      created: new Date(now - 7200 * 1000).toISOString(),
      expires: new Date(now + hours * 3600 * 1000).toISOString(),
    },
  };
}

describe('the front door with the decoy off', { skip }, () => {
  let svc;
  before(async () => {
    svc = await startService({ password: PASSWORD });
  });
  after(() => svc?.close());

  it('serves the shell with versioned references and caches those files for a year', async () => {
    const shell = await svc.request('GET', '/');
    assert.equal(shell.status, 200);
    assert.equal(shell.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(shell.headers['cache-control'], 'no-cache');
    assert.equal(shell.headers['strict-transport-security'], 'max-age=31536000');
    assert.equal(shell.headers['last-modified'], undefined);
    const ref = shell.text.match(/"(\/app\.js\?v=([0-9a-f]{10}))"/);
    assert.ok(ref, shell.text);
    assert.equal(ref[2], version('app.js'));

    const js = await svc.request('GET', ref[1]);
    assert.equal(js.status, 200);
    assert.equal(js.headers['cache-control'], 'public, max-age=31536000, immutable');
    assert.equal(js.headers['content-type'], 'text/javascript; charset=utf-8');
    assert.equal(js.text, webFile('app.js').toString('utf8'));
    assert.equal((await svc.request('GET', '/app.js')).headers['cache-control'], 'no-cache');

    const icon = await svc.request('GET', '/favicon.ico');
    assert.equal(icon.status, 301);
    assert.equal(icon.headers.location, '/favicon.svg');
    const missing = await svc.request('GET', '/index.html');
    assert.equal(missing.status, 404);
    assert.equal(missing.text, '404 page not found\n');
  });
});

for (const kind of ['nginx', 'apache']) {
  describe(`the ${kind} decoy`, { skip }, () => {
    const live = peerWithLink('live', 2, 24);
    const expired = peerWithLink('expired', 3, -1);
    const stock = webFile(kind === 'nginx' ? 'decoy/nginx-index.html' : 'decoy/apache-ubuntu-index.html');
    const server = kind === 'nginx' ? 'nginx/1.24.0 (Ubuntu)' : 'Apache/2.4.58 (Ubuntu)';
    let svc;
    before(async () => {
      svc = await startService({
        password: PASSWORD,
        config: { decoy: { enabled: true, page: kind }, server: { ipv4: '10.98.0.0/24', endpoint: 'vpn.example.com' } },
        edit: (cfg) => ({ ...cfg, peers: [live, expired] }),
      });
    });
    after(() => svc?.close());

    it('answers the index with the stock page, byte for byte', async () => {
      for (const path of ['/', '/index.html']) {
        const res = await svc.request('GET', path);
        assert.equal(res.status, 200, path);
        assertLooksStock(res, path);
        assert.equal(res.headers.server, server);
        assert.equal(Number(res.headers['content-length']), stock.length);
        assert.ok(Buffer.from(res.text, 'utf8').equals(stock), `${path}: not the stock page`);
      }
    });

    it('hides the interface files and answers other methods with 405', async () => {
      const js = await svc.request('GET', '/app.js');
      assert.equal(js.status, 404);
      assertLooksStock(js, '/app.js');
      assert.equal(js.headers.server, server);
      if (kind === 'nginx') assert.equal(js.text, nginxError('404 Not Found'));
      else assert.match(js.text, /<address>Apache\/2\.4\.58 \(Ubuntu\) Server at 127\.0\.0\.1 Port 8443<\/address>/);

      const post = await svc.request('POST', '/', { body: 'x=1', headers: { 'content-type': 'application/x-www-form-urlencoded' } });
      assert.equal(post.status, 405);
      assertLooksStock(post, 'POST /');
      assert.equal(post.headers.allow, undefined);
      if (kind === 'nginx') assert.equal(post.text, nginxError('405 Not Allowed'));
      else assert.match(post.text, /The requested method POST is not allowed for this URL\./);
    });

    it('keeps the API working', async () => {
      const login = await svc.signIn(PASSWORD);
      assert.equal(login.status, 200, login.text);
      assert.ok(login.headers['content-security-policy']);
      const me = await svc.request('GET', '/api/v1/auth/me', { headers: cookieHeader(sessionCookie(login)) });
      assert.equal(me.status, 200, me.text);
      assert.equal(me.json.username, 'admin');
      const unknown = await svc.request('GET', '/api/v1/nope');
      assert.equal(unknown.status, 404);
      assert.equal(unknown.headers['content-type'], 'application/json; charset=utf-8');
    });

    it('shows the decoy for unknown and expired setup links, the page for a live one', async () => {
      for (const token of ['unknown-token', expired.setup.token]) {
        for (const path of [`/setup/${token}`, `/setup/${token}/setup.js`]) {
          const res = await svc.request('GET', path);
          assert.equal(res.status, 404, path);
          assertLooksStock(res, path);
          assert.equal(res.headers.server, server, path);
        }
      }
      const page = await svc.request('GET', `/setup/${live.setup.token}`);
      assert.equal(page.status, 200);
      assert.equal(page.headers['cache-control'], 'no-store');
      assert.equal(page.headers.server, undefined);
      assert.ok(page.text.includes(`src="/setup/${live.setup.token}/setup.js?v=${version('setup.js')}"`), page.text);
      const script = await svc.request('GET', `/setup/${live.setup.token}/setup.js?v=${version('setup.js')}`);
      assert.equal(script.status, 200);
      assert.equal(script.headers['cache-control'], 'no-store');
      assert.equal(script.text, webFile('setup.js').toString('utf8'));
    });
  });
}
