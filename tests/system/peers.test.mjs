// Peers made and managed through the API, against a real tunnel. The
// service runs in its namespace (see lib/service.mjs); a client namespace
// joined to it by a veth link runs wireguard-go and loads the client
// configuration the API hands out, the way a person would paste it into a
// WireGuard app: `wg setconf` for the WireGuard part, the interface address
// set by hand (wg reads neither Address nor DNS). Traffic only ever goes
// between these namespaces.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { ClientNamespace } from './lib/client_ns.mjs';
import { bearer, bin, isRoot, makeToken, readQR, startService } from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const tag = randomBytes(3).toString('hex');
const NET = '10.125.0';
const SERVER_TUNNEL = `${NET}.1`;
const LINK = { server: '172.31.241.1', client: '172.31.241.2' };

function spawnOk(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r;
}

// The device: a namespace with a veth link into the service's namespace
// and a wireguard-go interface that takes whatever configuration it is
// given.
const device = new ClientNamespace({ ns: `tq-p-${tag}`, iface: `tqp${tag}`, veth: `tqpv${tag}` }, LINK);
const reachesServer = (tries) => device.reaches(SERVER_TUNNEL, tries);

describe('peers made through the API with a real tunnel', { skip }, () => {
  let svc;
  let auth;
  let api;
  let peer; // the API's view of the device's peer
  let firstConfig;

  before(async () => {
    svc = await startService({
      password: 'first-long-password',
      config: {
        server: {
          ipv4: `${NET}.0/24`, ipv6Enabled: false, nat: false, listenPort: 51820, endpoint: LINK.server,
          clientDefaults: { dns: ['10.125.0.1'], allowedIPs: [`${NET}.0/24`], keepalive: 0 },
        },
        // An older peer already holds the first address.
        peers: [{
          id: randomUUID(), name: 'old-phone', note: '', enabled: true,
          publicKey: spawnOk('wg', ['genkey']).stdout.trim(),
          ipv4: `${NET}.2`, created: '2026-01-01T00:00:00Z',
        }],
      },
      edit: (cfg) => {
        const rw = makeToken(cfg.users[0].id, 'rw');
        cfg.apiTokens = [rw.record];
        auth = bearer(rw.text);
      },
      before: (s) => {
        device.create(s.ns);
        device.startWireGuard();
      },
    });
    api = (method, path, body) => svc.request(method, path, { headers: auth, body });
  });

  after(() => {
    device.closeSync();
    svc?.close();
  });

  it('creates a peer on the first free address with a configuration the device connects with', async () => {
    const res = await api('POST', '/api/v1/peers', { name: 'laptop' });
    assert.equal(res.status, 201, res.text);
    const { peer: view, config, qr, includesPrivateKey, applyError } = res.json;
    assert.equal(applyError, '');
    assert.equal(includesPrivateKey, true);
    assert.equal(view.ipv4, `${NET}.3`);
    assert.match(config, new RegExp(`^Address = ${NET}\\.3/24$`, 'm'));
    assert.match(config, new RegExp(`^Endpoint = ${LINK.server.replaceAll('.', '\\.')}:51820$`, 'm'));
    assert.match(config, /^DNS = 10\.125\.0\.1$/m);
    assert.equal(readQR(qr).text, config);
    peer = view;
    firstConfig = config;

    device.load(config, svc.dir);
    assert.ok(await reachesServer(), 'the tunnel works with the issued configuration');
  });

  it('cuts the tunnel when the peer is disabled and restores it when enabled', async () => {
    let res = await api('POST', `/api/v1/peers/${peer.id}/disable`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.applyError, '');
    assert.equal(res.json.peer.enabled, false);
    assert.equal(await reachesServer(2), false, 'a disabled peer gets no answer');

    res = await api('POST', `/api/v1/peers/${peer.id}/enable`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.applyError, '');
    assert.equal(res.json.peer.enabled, true);
    // The server forgot the session with the peer; the device reconnects.
    device.load(firstConfig, svc.dir);
    assert.ok(await reachesServer(), 'the tunnel works again');
  });

  it('retires the old configuration when a new one is issued', async () => {
    const res = await api('POST', `/api/v1/peers/${peer.id}/issue-config`);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.applyError, '');
    const fresh = res.json.config;
    assert.notEqual(res.json.peer.publicKey, peer.publicKey);
    assert.notEqual(fresh, firstConfig);

    device.load(firstConfig, svc.dir);
    assert.equal(await reachesServer(2), false, 'the old key no longer gets in');
    device.load(fresh, svc.dir);
    assert.ok(await reachesServer(), 'the new configuration works');
  });

  it('lists the peers and removes a deleted one from the device', async () => {
    let res = await api('GET', '/api/v1/peers');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json.peers.map((p) => p.name), ['old-phone', 'laptop']);
    assert.equal(res.json.capacity, 253);

    res = await api('DELETE', `/api/v1/peers/${peer.id}`);
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(res.json, { applyError: '', ok: true });
    assert.equal(await reachesServer(2), false, 'a deleted peer gets no answer');
    res = await api('GET', `/api/v1/peers/${peer.id}`);
    assert.equal(res.status, 404);
  });
});
