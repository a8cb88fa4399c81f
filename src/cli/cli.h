// The command line: one executable, three roles.
//
//   tarnquill <command> [args]   maintenance command (install, update,
//                                uninstall, passwd, version, help)
//   tarnquill -version|-passwd|-down|-check [-config path]   one-shot mode
//   tarnquill [-config path]     the service
//
// Everything returns error values; only runMain turns them into output and
// an exit status: 0 on success, 1 on failure ("TARNQUILL: <error>" on
// standard error), 2 for flag errors.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "util/error.h"

namespace tq {

// Where a run reads and writes; tests substitute their own streams and a
// pipe for standard input.
struct Console {
  std::ostream& out;
  std::ostream& err;
  int in;  // file descriptor of standard input
};

// args excludes the program name. Returns the exit status.
int runMain(const std::vector<std::string>& args, Console& console);

// The usage text, including the flag listing, as written to standard error.
std::string usageText(const std::string& defaultConfig);

// The folder of the running executable joined with "config.json", or
// "config.json" when the executable's path cannot be found.
std::string defaultConfigPath();

// Removes the WireGuard interface and the firewall table that the
// configuration at path names; what is absent is not an error.
Status teardown(const std::string& path);

// Loads and validates path without writing anything; prints "config OK".
Status checkConfig(const std::string& path, Console& console);

}  // namespace tq
