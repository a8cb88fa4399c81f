// Status, application settings, restart, backup and restore.
#include "api/app.h"
#include "api/unbuilt.h"

namespace tq {

void App::status(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::getSettings(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::patchSettings(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::restart(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::backup(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::restore(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }

}  // namespace tq
