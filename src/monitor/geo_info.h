// GeoInfo: what the location databases tell about an endpoint address.
#pragma once

#include <cstdint>
#include <string>

namespace tq {

// Where an endpoint address is, as far as the location databases know.
// Each member is left out of the file when empty or zero.
struct GeoInfo {
  std::string country;      // ISO 3166-1 alpha-2 code
  std::string countryName;  // English name
  uint32_t asn = 0;         // autonomous system number
  std::string network;      // the system's organisation, or "Local network"

  friend bool operator==(const GeoInfo&, const GeoInfo&) = default;
};

}  // namespace tq
