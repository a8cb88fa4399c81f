// The peers API.
#include "api/app.h"
#include "api/unbuilt.h"

namespace tq {

void App::listPeers(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::createPeer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::getPeer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::patchPeer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::deletePeer(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::issueConfig(http::Request& /*req*/, http::Response& resp) { api::notAvailableYet(resp); }
void App::setEnabled(http::Request& /*req*/, http::Response& resp, bool /*enabled*/) { api::notAvailableYet(resp); }

boost::json::object App::peerView(const Config& /*cfg*/, const Peer& /*peer*/) { return {}; }

Result<boost::json::object> App::issue(const std::string& /*peerID*/, const std::string& /*privateKey*/) {
  return fail(Error("not available in this version yet"));
}

}  // namespace tq
