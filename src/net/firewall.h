// The service's nftables table: family inet, name "TARNQUILL", and nothing
// else of the host's firewall. Every chain has policy accept, so the table
// only drops what its own rules drop.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/netip.h"

namespace tq {

inline constexpr std::string_view kFirewallTable = "TARNQUILL";

// Rebuilds the table in one transaction: table, flush, the chains input,
// forward and postrouting, and the rules that cfg calls for (the plan and
// its encoding are in firewall_plan.h). On failure ("nftables: <step>:
// <cause>") the kernel keeps the previous table. A configuration that
// validation would reject fails with "firewall: ..." before anything is sent.
Status applyFirewall(const Config& cfg, const std::string& uplinkV4, const std::string& uplinkV6,
                     const std::vector<IPPrefix>& lan);

// Whether the table exists, with "table inet TARNQUILL present",
// "table inet TARNQUILL missing" or the failure text.
std::pair<bool, std::string> firewallPresent();

// Deletes the table with its chains and rules; nothing to do when absent.
Status removeFirewall();

}  // namespace tq
