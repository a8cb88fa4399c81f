#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <png.h>
#include <qrencode.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "api/qr.h"
#include "util/codec.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// The PNG inside a data URL; fails the test when the URL is not exactly the
// prefix plus strictly padded standard Base64.
std::optional<Bytes> pngOf(const std::string& url) {
  if (!url.starts_with(kPrefix)) {
    ADD_FAILURE() << "prefix: " << url.substr(0, 40);
    return std::nullopt;
  }
  const std::string_view b64 = std::string_view(url).substr(kPrefix.size());
  std::optional<Bytes> png = base64Decode(b64);
  if (!png) ADD_FAILURE() << "not padded standard Base64";
  return png;
}

uint32_t be32(const Bytes& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Deterministic printable text of n bytes that does not repeat a short
// pattern (so the encoder cannot pick a smaller mode than 8-bit anyway).
std::string filler(std::size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += static_cast<char>(' ' + x % 95);
  }
  return s;
}

constexpr std::string_view kClientConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32, fd42:42:42::2/128\n"
    "DNS = 10.8.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example.org:51820\n"
    "PersistentKeepalive = 25\n";

// What zbarimg reads from the PNG, as raw bytes.
class QrDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "zbarimg not installed (scripts/install-deps.sh installs zbar-tools)";
    }
    char tmpl[] = "/tmp/tq-qr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::optional<std::string> zbar(const Bytes& png) const {
    const std::string path = dir_ + "/code.png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    // -Sbinary: the payload's bytes as they are, without zbar guessing a
    // character set and converting.
    const std::string cmd = "zbarimg --raw -q -Sbinary '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

  std::string dir_;
};

TEST_F(QrDecode, EveryTextReadsBackExactly) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one byte", "x"},
      {"mixed case", "Tarnquill wg0 Peer"},
      {"client config", std::string(kClientConfig)},
      {"otpauth uri",
       "otpauth://totp/Tarnquill:admin?secret=JBSWY3DPEHPK3PXP&issuer=Tarnquill&algorithm=SHA1&digits=6&period=30"},
      {"utf-8", "Grüße aus Köln – 日本語のピア 🔑 ✓"},
      {"nul and high bytes", std::string("a\0b\x80\xff\r\nz", 8)},
      {"2000 bytes", filler(2000)},
      {"largest", filler(kQrMaxBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> url = qrDataURL(c.text);
    ASSERT_TRUE(url) << url.error().message();
    std::optional<Bytes> png = pngOf(*url);
    ASSERT_TRUE(png);
    std::optional<std::string> read = zbar(*png);
    ASSERT_TRUE(read) << "zbarimg found no code";
    // With -Sbinary zbarimg adds no line break of its own.
    EXPECT_EQ(*read, c.text);
  }
}

// The pixels of a produced PNG, read back with libpng.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> gray;
  uint8_t at(uint32_t x, uint32_t y) const { return gray[std::size_t(y) * width + x]; }
};

std::optional<Image> readPNG(const Bytes& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_GRAY;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.gray.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.gray.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Modules across the code alone, as the encoder chooses them.
int modulesOf(std::string_view text) {
  QRcode* c = QRcode_encodeData(static_cast<int>(text.size()),
                                reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (c == nullptr) return 0;
  const int n = c->width;
  QRcode_free(c);
  return n;
}

TEST(QrImage, IsA512SquareGrayscalePNG) {
  Result<std::string> url = qrDataURL("peer");
  ASSERT_TRUE(url) << url.error().message();
  std::optional<Bytes> png = pngOf(*url);
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 33u);
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
  // The first chunk is IHDR: length 13, type, width, height, depth, colour type.
  EXPECT_EQ(be32(*png, 8), 13u);
  EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
  EXPECT_EQ(be32(*png, 16), 512u);
  EXPECT_EQ(be32(*png, 20), 512u);
  EXPECT_EQ((*png)[25], 0) << "colour type: grayscale";
}

// zbar also reads codes whose quiet zone is too narrow or whose modules are
// off by a pixel, so the geometry is checked on the pixels: only black and
// white, nothing dark in the four-module border, and the finder patterns
// reaching exactly to the border on the far sides too.
TEST(QrImage, CodeFillsTheImageInsideAFourModuleQuietZone) {
  const std::string texts[] = {"v1", std::string(kClientConfig), filler(kQrMaxBytes)};
  for (const std::string& text : texts) {
    const int n = modulesOf(text);
    ASSERT_GT(n, 0);
    SCOPED_TRACE(n);
    Result<std::string> url = qrDataURL(text);
    ASSERT_TRUE(url) << url.error().message();
    std::optional<Bytes> png = pngOf(*url);
    ASSERT_TRUE(png);
    std::optional<Image> img = readPNG(*png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 512u);
    ASSERT_EQ(img->height, 512u);

    uint32_t minX = 512, minY = 512, maxX = 0, maxY = 0;
    for (uint32_t y = 0; y < 512; ++y) {
      for (uint32_t x = 0; x < 512; ++x) {
        const uint8_t v = img->at(x, y);
        ASSERT_TRUE(v == 0 || v == 255) << "grey pixel at " << x << "," << y;
        if (v != 0) continue;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
    // Module m covers the pixels p with floor(p*(n+8)/512) == m + 4.
    const uint32_t span = n + 8;
    const uint32_t first = (4 * 512 + span - 1) / span;    // first pixel of module 0
    const uint32_t last = ((n + 4) * 512 + span - 1) / span - 1;  // last pixel of module n-1
    EXPECT_EQ(minX, first);
    EXPECT_EQ(minY, first);
    EXPECT_EQ(maxX, last);
    EXPECT_EQ(maxY, last);
    // The top-left finder pattern's outer ring: 7 modules of dark pixels.
    const uint32_t ringEnd = (11 * 512 + span - 1) / span;  // first pixel of module 7
    uint32_t runEnd = first;
    while (runEnd < 512 && img->at(runEnd, first) == 0) ++runEnd;
    EXPECT_EQ(runEnd, ringEnd);
    EXPECT_GE(ringEnd - first, 7 * (512 / span)) << "a module narrower than floor(512/(n+8))";
  }
}

TEST(QrDataURL, RefusesTextsTheEncoderCannotHold) {
  struct Case {
    const char* name;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {"empty", "", EINVAL},
      {"one byte too many", filler(kQrMaxBytes + 1), ERANGE},
      {"far too long", std::string(1 << 20, 'a'), ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> url = qrDataURL(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), std::string("qr code: ") + std::strerror(c.err));
    EXPECT_EQ(url.error().sysErrno(), c.err);
    EXPECT_FALSE(url.error().isUser());
  }
}

}  // namespace
}  // namespace tq
