#include "api/qr.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <png.h>
#include <qrencode.h>

#include "util/codec.h"

namespace tq {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr int kQuietModules = 4;
constexpr uint8_t kDark = 0x00;
constexpr uint8_t kLight = 0xFF;

struct qrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
using qrPtr = std::unique_ptr<QRcode, qrFree>;

// Paints the code into a kQrImageSize² 8-bit grayscale buffer.
//
// The code plus its quiet zone is n+8 modules wide, which rarely divides
// 512, so pixels are mapped to modules by nearest neighbour: pixel p shows
// module floor(p * (n+8) / 512). Modules are then floor(512/(n+8)) or one
// pixel more wide, the code fills the whole image (a phone scans it from
// farther away than a smaller code with integer-sized modules in a wide
// white border), and the quiet zone stays exactly four modules.
std::vector<uint8_t> render(const QRcode& code) {
  const int n = code.width;
  const int span = n + 2 * kQuietModules;
  // Module index of each pixel column (and row): -1 inside the quiet zone.
  std::array<int, kQrImageSize> moduleAt{};
  for (int p = 0; p < kQrImageSize; ++p) {
    const int m = p * span / kQrImageSize - kQuietModules;
    moduleAt[p] = (m >= 0 && m < n) ? m : -1;
  }

  std::vector<uint8_t> pixels(std::size_t{kQrImageSize} * kQrImageSize, kLight);
  for (int y = 0; y < kQrImageSize; ++y) {
    const int my = moduleAt[y];
    if (my < 0) continue;
    uint8_t* row = pixels.data() + std::size_t(y) * kQrImageSize;
    // Rows that show the same module row are identical.
    if (y > 0 && moduleAt[y - 1] == my) {
      std::copy_n(row - kQrImageSize, kQrImageSize, row);
      continue;
    }
    const unsigned char* modules = code.data + std::size_t(my) * n;
    for (int x = 0; x < kQrImageSize; ++x) {
      const int mx = moduleAt[x];
      // Bit 0 of each libqrencode module byte is "dark"; the others say
      // what kind of module it is.
      if (mx >= 0 && (modules[mx] & 1)) row[x] = kDark;
    }
  }
  return pixels;
}

// The simplified libpng API keeps its setjmp inside libpng and reports
// failures through image.message, so no longjmp crosses this code.
Result<std::string> writePNG(std::span<const uint8_t> pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kQrImageSize;
  image.height = kQrImageSize;
  image.format = PNG_FORMAT_GRAY;

  // Codes compress to well under this; when one does not, libpng reports
  // the size it needs and the second round uses that.
  png_alloc_size_t size = 32 * 1024;
  std::string png;
  for (int round = 0; round < 2; ++round) {
    png.resize(size);
    const png_alloc_size_t had = size;
    if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
      png.resize(size);
      return png;
    }
    if (size <= had) {  // a real failure, not a short buffer
      return fail(errorf("png: {}", image.message[0] != '\0' ? image.message : "write failed"));
    }
  }
  return fail(errorf("png: image needs {} bytes after a second try", size));
}

}  // namespace

Result<std::string> qrDataURL(std::string_view text) {
  // The encoder would refuse a longer text too, but only after copying it;
  // this also keeps the length within its int.
  if (text.size() > kQrMaxBytes) return fail(sysError("qr code", ERANGE));

  errno = 0;
  qrPtr code(QRcode_encodeData(static_cast<int>(text.size()),
                               reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    const int err = errno != 0 ? errno : EINVAL;
    return fail(sysError("qr code", err));
  }

  const std::vector<uint8_t> pixels = render(*code);
  Result<std::string> png = writePNG(pixels);
  if (!png) return fail(png.error().wrap("qr code"));

  const auto* bytes = reinterpret_cast<const uint8_t*>(png->data());
  std::string url(kPrefix);
  url += base64Encode(std::span<const uint8_t>(bytes, png->size()));
  return url;
}

}  // namespace tq
