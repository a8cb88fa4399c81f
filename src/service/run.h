// The service: start-up, the run loop and shutdown.
//
// runService opens the configuration, the log, the kernel interface and the
// web certificates, applies the configuration, starts the background
// workers and the web listeners, then waits for a stop request (SIGINT,
// SIGTERM, App::parts().shutdown), a reload request (SIGHUP) or a fatal
// listener error. The WireGuard interface and the firewall table stay in
// place when it returns.
#pragma once

#include <iosfwd>
#include <string>

#include "util/error.h"

namespace tq {

// Returns success after an orderly stop and the error otherwise (a failed
// start-up or a listener that failed). Once the log is open, the service's
// messages go to the log file only; err receives just the "No password
// set" notice.
Status runService(const std::string& configPath, std::ostream& err);

}  // namespace tq
