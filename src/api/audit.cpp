/*
 * Builds audit log records. auditAs puts audit=true, actor and remote before the caller's
 * attributes and logs at the given level; audit takes actor and remote from the principal returned
 * by who.
 */
#include "api/audit.h"

#include <vector>

#include "api/middleware.h"

namespace tq::api {

void auditAs(std::string_view actor, std::string_view remote, std::string_view msg,
             std::initializer_list<LogAttr> attrs, int level) {
  // Returns before building the vector when the level is disabled.
  if (!logEnabled(level)) return;
  std::vector<LogAttr> all;
  all.reserve(3 + attrs.size());
  all.emplace_back("audit", true);
  all.emplace_back("actor", actor);
  all.emplace_back("remote", remote);
  all.insert(all.end(), attrs.begin(), attrs.end());
  logAt(level, msg, all);
}

void audit(const http::Request& req, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  const principal& p = who(req);
  auditAs(p.Name, p.RemoteIP, msg, attrs);
}

}  // namespace tq::api
