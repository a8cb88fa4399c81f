// config.json <-> Config.
//
// Reading follows the file's rules:
//  - unknown keys are ignored; keys match field names ignoring ASCII case,
//    and members are applied in document order (so of two spellings of one
//    key the later wins);
//  - a missing key, or null, leaves the field at its zero value (for the
//    client-default lists null means "absent", not "empty");
//  - a value of the wrong JSON type fails the whole decode, naming the
//    dotted path ("server.listenPort: expected an integer, got a string");
//    integers must be written without fraction or exponent and fit the field;
//  - times are RFC 3339 texts, byte strings standard Base64 with padding.
// Writing puts keys in the model's order, leaves out the fields marked
// "omitted when empty", writes users/apiTokens/peers as [] when empty, and
// times in UTC ("0001-01-01T00:00:00Z" for the zero time). The `admin`
// record of format version 1 is never written.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "util/error.h"

namespace tq {

boost::json::value encodeConfig(const Config& cfg);
Result<Config> decodeConfig(const boost::json::value& json);

// The file text: indented JSON with a final newline.
std::string configText(const Config& cfg);
// Parses and decodes a file's text; errors name the problem, not the path.
Result<Config> parseConfigText(std::string_view text);

}  // namespace tq
