// Setup links: the administrator side and the device side.
#include "api/app.h"
#include "api/unbuilt.h"

namespace tq {

void App::getSetup(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::revokeSetup(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::setupInfo(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::setupRedeem(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }

}  // namespace tq
