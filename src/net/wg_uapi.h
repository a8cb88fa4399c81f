// The userspace WireGuard text protocol (wireguard-go's UAPI) over
// /var/run/wireguard/<name>.sock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/wg_device.h"
#include "util/error.h"

namespace tq::uapi {

// "/var/run/wireguard/<name>.sock"
std::string socketPath(const std::string& name);

// Whether a daemon answers on the name's socket for the calling thread's
// network namespace. The folder is shared by all namespaces: a daemon of the
// same name in another namespace is no device here (its socket file is kept),
// while a socket file nobody listens on is stale and removed. get and set
// connect under the same rule.
bool socketExists(const std::string& name);

// "get=1": the device with its peers. ENODEV-like error when there is no
// socket or it belongs to another network namespace.
Result<WgDevice> get(const std::string& name);
// "set=1" with the change; the daemon's errno answer becomes an error.
Status set(const std::string& name, const WgDeviceChange& change);

// The wireguard-go executable found in PATH; nothing when not installed.
std::optional<std::string> daemonPath();

// Starts `wireguard-go <name>` and waits (a few seconds at most) until its
// socket answers. Fails when wireguard-go is not installed ("wireguard-go
// is not installed") or exits with an error (its last message quoted).
// The daemon outlives the caller; deleting its link makes it exit.
Status startDaemon(const std::string& name);

// The protocol's text, exposed for tests.
std::string formatSet(const WgDeviceChange& change);
Result<WgDevice> parseGet(std::string_view text);

}  // namespace tq::uapi
