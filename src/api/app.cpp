/*
 * Runs the reconciler once and reports failure as text, and pushes the runtime log and location
 * settings to the running parts.
 */
#include "api/app.h"

#include <cassert>

namespace tq {

App::App(AppParts parts) : p_(std::move(parts)) {
  assert(p_.store != nullptr && p_.kernel != nullptr && p_.recon != nullptr && p_.auth != nullptr &&
         p_.stats != nullptr);
}

std::string App::apply() {
  Status s = p_.recon->ApplyNow();
  return s ? std::string() : s.error().message();
}

void App::applyRuntime(const Config& cfg) {
  setLogLevel(parseLevel(cfg.log.level));
  // logw and geo are optional, so each setting is skipped when its part is absent.
  if (p_.logw) p_.logw->SetLimits(cfg.log.maxSizeMB, cfg.log.maxFiles);
  if (p_.geo) p_.geo->setEnabled(geoEnabled(cfg));
}

}  // namespace tq
