// The health list of the status page.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "net/kernel.h"

namespace tq {

// The checks in their fixed order; uplinkV4/uplinkV6 as Kernel::Uplink
// gives them. Never fails.
std::vector<Check> healthChecks(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6);

// healthChecks reading the forwarding and accept_ra files under sysctlRoot
// (a folder laid out like /proc/sys) instead of /proc/sys.
std::vector<Check> healthChecksForTest(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6,
                                       const std::string& sysctlRoot);

// The trimmed content of a file under /proc/sys, or "" when unreadable.
std::string readSysctl(const std::string& path);

// The interface's first public address of the family, or its first private
// global one with " (private, behind NAT)", or not ok with why not.
std::pair<bool, std::string> publicAddr(const std::string& iface, bool ipv6);

}  // namespace tq
