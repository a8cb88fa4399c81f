// The answer of endpoints whose handlers arrive in a later version.
#pragma once

#include "api/json_io.h"
#include "web/http.h"

namespace tq::api {

inline void notAvailableYet(http::Response& resp) { writeError(resp, 501, "not available in this version yet"); }

}  // namespace tq::api
