// The front door: the web interface's files, the setup page and the decoy.
#include "api/app.h"

namespace tq {

namespace {

// The browser interface is not part of this version yet; say so plainly.
void placeholder(http::Response& resp) {
  resp.status = 501;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("Cache-Control", "no-store");
  resp.body = "The web interface is not available in this version yet; the API is at /api/v1.\n";
}

}  // namespace

void App::webHandler(http::Request& /*req*/, http::Response& resp) { placeholder(resp); }
void App::setupPage(http::Request& /*req*/, http::Response& resp) { placeholder(resp); }
void App::setupAsset(http::Request& /*req*/, http::Response& resp) { placeholder(resp); }

}  // namespace tq
