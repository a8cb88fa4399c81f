// Audit records: the log lines that say who changed what.
//
// An audit record is an INFO record whose first attributes are `audit`
// (true), `actor` (the user name, or the API token's name) and `remote`
// (the client's address), followed by the event's own attributes. The log
// viewer finds them by the `audit` attribute.
#pragma once

#include <initializer_list>
#include <string_view>

#include "logging/log.h"
#include "web/http.h"

namespace tq::api {

// Writes the audit record of a guarded request: actor and remote come from
// the principal the guard stored (see who()).
void audit(const http::Request& req, std::string_view msg, std::initializer_list<LogAttr> attrs = {});

// The same record for events without a principal (sign-in), naming the
// actor and the client address directly.
void auditAs(std::string_view actor, std::string_view remote, std::string_view msg,
             std::initializer_list<LogAttr> attrs = {}, int level = kLevelInfo);

}  // namespace tq::api
