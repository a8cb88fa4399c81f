// The server settings API.
#include "api/app.h"
#include "api/unbuilt.h"

namespace tq {

void App::getServer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::patchServer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::rotateServerKey(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::detectIP(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }

}  // namespace tq
