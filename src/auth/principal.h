// Who makes a guarded request: what Auth::Authenticate reports and the
// guard hands to the handler behind it.
//
// Every user account is an administrator, so IsAdmin in practice tells a
// person signed in to the web interface (true, with a Session) from a
// program holding an API token (false, with a TokenID).
#pragma once

#include <optional>
#include <string>

#include "util/time.h"

namespace tq {

// When and from which address a browser signed in; JSON "started", "ip".
struct sessionInfo {
  Time Started;
  std::string IP;

  friend bool operator==(const sessionInfo&, const sessionInfo&) = default;
};

struct principal {
  std::string Name;       // the user name, or the API token's name
  std::string UserID;     // the user, or the user owning the token
  std::string Scope;      // "rw" for sessions; the token's "ro" or "rw"
  std::string TokenID;    // empty for sessions
  bool IsAdmin = false;   // true for sessions only
  std::string RemoteIP;   // client address (Auth::remoteIP)
  bool MustChangePassword = false;  // sessions: the user's flag
  bool MFASetupRequired = false;    // sessions: policy asks for a second factor the user lacks
  std::optional<sessionInfo> Session;  // present for sessions, absent for tokens

  friend bool operator==(const principal&, const principal&) = default;
};

}  // namespace tq
