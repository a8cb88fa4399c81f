// QR codes for the web interface: a peer's client configuration (or any
// other short text) as an image a phone can scan, ready to put into an
// <img src="..."> or a JSON field.
//
// Only qr.cpp includes libqrencode and libpng.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tq {

// The most bytes one QR code holds at error-correction level M in 8-bit
// mode (version 40). Longer texts cannot be shown as a single code.
inline constexpr std::size_t kQrMaxBytes = 2331;

// Side of the produced image, in pixels.
inline constexpr int kQrImageSize = 512;

// "data:image/png;base64," followed by standard, padded Base64 of a PNG
// that shows `text` as one QR code.
//
// The code uses error-correction level M and 8-bit mode for the whole
// text, so every byte (UTF-8, NUL, line breaks, upper and lower case) is
// read back exactly as given; the smallest version that holds it is
// chosen. The PNG is kQrImageSize × kQrImageSize pixels, 8-bit grayscale,
// black modules on white, with a quiet zone of four modules on every side.
//
// Errors (internal errors, since callers pass texts the program itself
// produced): "qr code: <strerror>" with sysErrno() set when the encoder
// refuses the text: ERANGE for more than kQrMaxBytes bytes, EINVAL for an
// empty text (a code with no data is of no use to anyone); "qr code: png:
// <libpng message>" when the image cannot be written.
//
// Safe to call from any thread.
Result<std::string> qrDataURL(std::string_view text);

}  // namespace tq
