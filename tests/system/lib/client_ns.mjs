// Client namespaces for the system tests: a namespace of its own joined to
// the service's namespace by a veth link (a /30), optionally running a
// wireguard-go interface that loads client configurations the way a
// WireGuard app would. Traffic only ever goes between these namespaces.
import { spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { inNs } from './service.mjs';

function spawnOk(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r;
}

// Kills whatever runs in the namespace (wireguard-go above all), deletes
// it (its veth link goes with it) and the interface's UAPI socket, which
// all namespaces share.
export function removeNamespace(ns, iface) {
  for (let i = 0; i < 50; i++) {
    const r = spawnSync('ip', ['netns', 'pids', ns], { encoding: 'utf8' });
    const pids = (r.stdout ?? '').split('\n').filter(Boolean);
    if (pids.length === 0) break;
    for (const pid of pids) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
    }
    spawnSync('sleep', ['0.05']);
  }
  spawnSync('ip', ['netns', 'del', ns]);
  if (iface) rmSync(`/var/run/wireguard/${iface}.sock`, { force: true });
}

export class ClientNamespace {
  // names: { ns, iface, veth }; link: { server, client } addresses of the /30.
  constructor({ ns, iface, veth }, link) {
    Object.assign(this, { ns, iface, veth, link });
    this.made = false;
    this.address = null;
    process.on('exit', () => this.closeSync());
  }

  // The namespace and the link into the service's namespace svcNs.
  create(svcNs) {
    spawnOk('ip', ['netns', 'add', this.ns]);
    this.made = true;
    inNs(this.ns, 'ip', ['link', 'set', 'lo', 'up']);
    spawnOk('ip', ['link', 'add', this.veth, 'netns', svcNs, 'type', 'veth', 'peer', 'name', 'tqv', 'netns', this.ns]);
    inNs(svcNs, 'ip', ['addr', 'add', `${this.link.server}/30`, 'dev', this.veth]);
    inNs(svcNs, 'ip', ['link', 'set', this.veth, 'up']);
    inNs(this.ns, 'ip', ['addr', 'add', `${this.link.client}/30`, 'dev', 'tqv']);
    inNs(this.ns, 'ip', ['link', 'set', 'tqv', 'up']);
  }

  // A wireguard-go interface, up and empty.
  startWireGuard() {
    inNs(this.ns, 'wireguard-go', [this.iface]);
    inNs(this.ns, 'ip', ['link', 'set', this.iface, 'up']);
  }

  // Loads a client configuration text: `wg setconf` for the WireGuard part
  // (it reads neither Address nor DNS), the addresses set by hand. setconf
  // replaces the whole peer list, so the device starts with a fresh
  // handshake, as an app does when a tunnel is switched on.
  load(text, dir) {
    const address = text.match(/^Address = (.*)$/m)[1];
    const wgOnly = text.split('\n').filter((l) => !/^(Address|DNS) = /.test(l)).join('\n');
    const file = join(dir, `${this.iface}.conf`);
    writeFileSync(file, wgOnly, { mode: 0o600 });
    inNs(this.ns, 'wg', ['setconf', this.iface, file]);
    if (address !== this.address) {
      inNs(this.ns, 'ip', ['addr', 'flush', 'dev', this.iface]);
      for (const a of address.split(',')) inNs(this.ns, 'ip', ['addr', 'add', a, 'dev', this.iface]);
      this.address = address;
    }
  }

  // True when addr answers a ping within a few tries.
  async reaches(addr, tries = 6) {
    for (let i = 0; i < tries; i++) {
      if (spawnSync('ip', ['netns', 'exec', this.ns, 'ping', '-c', '1', '-W', '1', addr]).status === 0) return true;
      await sleep(100);
    }
    return false;
  }

  closeSync() {
    if (!this.made) return;
    this.made = false;
    removeNamespace(this.ns, this.iface);
  }
}
