// The names the product shows in all output.
#pragma once

#include <string_view>

namespace tq {

inline constexpr std::string_view kDisplayName = "TARNQUILL";
inline constexpr std::string_view kVersion = "v0.4.0";
// The system account, the systemd unit and the reload hint use this name.
inline constexpr std::string_view kServiceName = "tarnquill";
// Where the installer puts the executable, config.json and everything next to it.
inline constexpr std::string_view kInstallDir = "/opt/tarnquill";

}  // namespace tq
