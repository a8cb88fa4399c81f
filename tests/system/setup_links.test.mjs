// Setup links against the running service: the device side redeems links
// that are put into config.json before the start, the way the peers API
// stores them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createPrivateKey, createPublicKey, randomBytes, randomUUID } from 'node:crypto';
import { bin, isRoot, readQR, startService } from './lib/service.mjs';

assert.ok(bin, 'TARNQUILL_BIN must name the built executable');
const skip = !isRoot ? 'needs root for network namespaces' : false;

const PASSWORD = 'first-long-password';
const NOT_VALID = { error: "this link isn't valid" };
const DEVICE = { 'x-forwarded-for': '198.51.100.9' };

// The WireGuard public key of a Base64 private key.
function wgPublicKey(privateKey) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), Buffer.from(privateKey, 'base64')]);
  const spki = createPublicKey(createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }))
    .export({ format: 'der', type: 'spki' });
  return spki.subarray(spki.length - 32).toString('base64');
}

// A stored peer with a pending link; its token is the link's credential.
function peerWithLink(name, host, pin) {
  const now = new Date();
  const link = {
    token: randomBytes(24).toString('base64url'),
    created: now.toISOString(),
    expires: new Date(now.getTime() + 24 * 3600 * 1000).toISOString(),
  };
  if (pin) link.pin = pin;
  return {
    id: randomUUID(), name, note: '', enabled: true, publicKey: '', ipv4: `10.99.0.${host}`,
    created: now.toISOString(), setup: link,
  };
}

describe('setup links', { skip }, () => {
  const peers = {
    guessed: peerWithLink('guessed', 2, '1234'),
    fresh: peerWithLink('fresh', 3, '5678'),
    raced: [4, 5, 6].map((host) => peerWithLink(`raced-${host}`, host, '')),
  };
  let svc;
  before(async () => {
    svc = await startService({
      password: PASSWORD,
      config: { server: { ipv4: '10.99.0.0/24', endpoint: 'vpn.example.com' } },
      edit: (cfg) => ({ ...cfg, peers: [peers.guessed, peers.fresh, ...peers.raced] }),
    });
  });
  after(() => svc?.close());

  const redeem = (peer, pin) => svc.request('POST', `/api/v1/setup/${peer.setup.token}`, { headers: DEVICE, body: { pin } });
  const stored = (peer) => svc.config().peers.find((p) => p.id === peer.id);

  it('counts four wrong PINs down and drops the link at the fifth', async () => {
    const peer = peers.guessed;
    for (const left of [4, 3, 2, 1]) {
      const res = await redeem(peer, '0000');
      assert.equal(res.status, 403, res.text);
      assert.deepEqual(res.json, { error: `Wrong PIN. ${left} tries left.`, triesLeft: left });
      assert.equal(stored(peer).setup.fails, 5 - left);
    }
    const fifth = await redeem(peer, '0000');
    assert.equal(fifth.status, 404);
    assert.deepEqual(fifth.json, NOT_VALID);
    assert.equal(stored(peer).setup, undefined);

    const correct = await redeem(peer, '1234');
    assert.equal(correct.status, 404);
    assert.equal(stored(peer).publicKey, '');
    assert.equal((await svc.request('GET', `/api/v1/setup/${peer.setup.token}`)).status, 404);

    const revoked = await svc.waitForRecord((r) => r.msg === 'setup link revoked after wrong PINs');
    assert.equal(revoked.level, 'WARN');
    assert.equal(revoked.audit, true);
    assert.equal(revoked.actor, 'setup link');
    assert.equal(revoked.peer, 'guessed');
    assert.equal(revoked.remote, '198.51.100.9');
  });

  it('hands out a configuration once for the right PIN', async () => {
    const peer = peers.fresh;
    const info = await svc.request('GET', `/api/v1/setup/${peer.setup.token}`);
    assert.equal(info.status, 200, info.text);
    assert.deepEqual(info.json, { name: 'fresh', pinRequired: true, expires: info.json.expires });
    assert.equal(Date.parse(info.json.expires), Date.parse(peer.setup.expires));

    const res = await redeem(peer, '5678');
    assert.equal(res.status, 200, res.text);
    const { name, config, qr } = res.json;
    assert.equal(name, 'fresh');
    const privateKey = config.match(/^PrivateKey = (\S+)$/m)?.[1];
    assert.ok(privateKey, config);
    const after = stored(peer);
    assert.equal(after.setup, undefined);
    assert.equal(after.publicKey, wgPublicKey(privateKey));
    assert.ok(after.configIssued);
    assert.equal(readQR(qr).text, config);

    const again = await redeem(peer, '5678');
    assert.equal(again.status, 404);
    assert.deepEqual(again.json, NOT_VALID);
    assert.equal(stored(peer).publicKey, after.publicKey);
  });

  it('lets only one of two parallel redemptions of a link succeed', async () => {
    for (const peer of peers.raced) {
      const answers = await Promise.all([redeem(peer, ''), redeem(peer, '')]);
      assert.deepEqual(answers.map((r) => r.status).sort(), [200, 404], peer.name);
      assert.ok(stored(peer).publicKey, peer.name);
    }
  });
});
