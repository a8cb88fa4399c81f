// The server settings API against the real service: moving the tunnel
// network renumbers every peer and the server's interface, a network too
// small for the peers is refused without a trace, and a device that gets a
// new configuration afterwards connects in the new network. The device is
// a namespace of its own joined to the service's by a veth link, running
// wireguard-go.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { ClientNamespace } from './lib/client_ns.mjs';
import { bearer, bin, inNs, isRoot, makeToken, startService } from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const tag = randomBytes(3).toString('hex');
const LINK = { server: '172.31.242.1', client: '172.31.242.2' };
const OCTETS = [2, 3, 77, 130, 254];

function spawnOk(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r;
}

const peers = OCTETS.map((octet) => ({
  id: randomUUID(), name: `dev-${octet}`, note: '', enabled: true,
  publicKey: spawnOk('wg', ['genkey']).stdout.trim(),
  ipv4: `10.8.0.${octet}`, created: '2026-01-01T00:00:00Z',
}));

// The device: a namespace with a veth link into the service's namespace and
// a wireguard-go interface that takes the configuration it is given.
const device = new ClientNamespace({ ns: `tq-s-${tag}`, iface: `tqs${tag}`, veth: `tqsv${tag}` }, LINK);

// The IPv4 addresses with prefix length on the service's WireGuard interface.
function interfaceAddrs(svc) {
  const out = inNs(svc.ns, 'ip', ['-o', '-4', 'addr', 'show', 'dev', svc.iface]).stdout;
  return [...out.matchAll(/inet (\S+)/g)].map((m) => m[1]);
}

describe('server settings with the real service', { skip }, () => {
  let svc;
  let api;

  before(async () => {
    let auth;
    svc = await startService({
      password: 'first-long-password',
      config: {
        server: {
          ipv4: '10.8.0.0/24', ipv6Enabled: false, nat: false, listenPort: 51820, endpoint: LINK.server,
          clientDefaults: { dns: [], allowedIPs: ['10.8.0.0/16', '10.9.0.0/16'], keepalive: 0 },
        },
        peers,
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

  it('shows the stored settings', async () => {
    const res = await api('GET', '/api/v1/server');
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.interface, svc.iface);
    assert.equal(res.json.ipv4, '10.8.0.0/24');
    assert.equal(res.json.publicKey.length, 44);
    assert.equal(res.json.privateKey, undefined);
    assert.deepEqual(interfaceAddrs(svc), ['10.8.0.1/24']);
  });

  it('refuses a network too small for the peers and changes nothing', async () => {
    const before = readFileSync(svc.configPath, 'utf8');
    const res = await api('PATCH', '/api/v1/server', { ipv4: '10.9.0.0/25', mtu: 1380 });
    assert.equal(res.status, 400, res.text);
    assert.deepEqual(res.json, { error: '10.9.0.0/25 is too small for the existing peers' });
    assert.equal(readFileSync(svc.configPath, 'utf8'), before);
    assert.deepEqual(interfaceAddrs(svc), ['10.8.0.1/24']);
    assert.equal((await api('GET', '/api/v1/server')).json.mtu, 1420);
  });

  it('moves every peer and the interface to the same offsets in a new network', async () => {
    const res = await api('PATCH', '/api/v1/server', { ipv4: '10.9.0.0/24' });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.applyError, '');
    assert.equal(res.json.reissueNeeded, true);
    assert.equal(res.json.server.ipv4, '10.9.0.0/24');

    const cfg = JSON.parse(readFileSync(svc.configPath, 'utf8'));
    assert.equal(cfg.server.ipv4, '10.9.0.0/24');
    assert.deepEqual(cfg.peers.map((p) => [p.id, p.ipv4]), peers.map((p, i) => [p.id, `10.9.0.${OCTETS[i]}`]));
    assert.deepEqual(interfaceAddrs(svc), ['10.9.0.1/24']);

    // The kernel's peers follow: each allowed IP is the peer's new address.
    const dump = inNs(svc.ns, 'wg', ['show', svc.iface, 'allowed-ips']).stdout;
    for (const [i, p] of peers.entries()) {
      assert.match(dump, new RegExp(`${p.publicKey.replace(/[+/]/g, '\\$&')}\\s+10\\.9\\.0\\.${OCTETS[i]}/32`));
    }
  });

  it('lets a device connect in the new network with a configuration issued again', async (t) => {
    const res = await api('POST', `/api/v1/peers/${peers[1].id}/issue-config`, { delivery: 'show' });
    if (res.status === 501) {
      t.skip('issuing configurations is not available in this build');
      return;
    }
    assert.equal(res.status, 200, res.text);
    assert.match(res.json.config, /^Address = 10\.9\.0\.3\/24$/m);
    device.load(res.json.config, svc.dir);
    assert.ok(await device.reaches('10.9.0.1'), 'the server answers at its new address');
  });
});
