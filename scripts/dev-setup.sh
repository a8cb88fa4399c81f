#!/usr/bin/env bash
# Creates the development configuration in folder $2 (default ./dev) on
# first use: web interface on https://127.0.0.1:8443 with a self-signed
# certificate, a WireGuard interface of its own, debug logging, and the
# user "admin" with a random password written to $2/admin-password.
set -euo pipefail
bin=$1
dir=${2:-dev}
config=$dir/config.json
[ -f "$config" ] && exit 0

mkdir -p "$dir"
chmod 700 "$dir"
cat >"$config" <<'JSON'
{
  "web": { "listen": "127.0.0.1:8443", "tls": { "mode": "selfsigned" } },
  "server": { "interface": "tqdev0", "listenPort": 51999 },
  "log": { "level": "debug" }
}
JSON
chmod 600 "$config"

password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
( umask 077 && printf '%s\n' "$password" >"$dir/admin-password" )
printf '%s\n' "$password" | "$bin" -passwd -config "$config" 2>/dev/null >/dev/null
echo "dev: created $config; sign in as admin with the password in $dir/admin-password"
echo "dev: to choose another password: $bin -passwd -config $config (then send SIGHUP or restart)"
