// The client configuration text, the endpoint clients dial and the
// server's public key, and the QR code a phone scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

#include "api/client_config.h"
#include "api/qr.h"
#include "util/codec.h"

namespace tq {
namespace {

// RFC 7748 section 6.1: Alice's private key and the public key it gives.
constexpr const char* kServerPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kServerPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// Both constants only pass through: the tests expect them back verbatim on the PrivateKey and
// PresharedKey lines and never derive anything from them.
constexpr const char* kClientPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// A server on 10.8.0.0/24 with the usual client defaults, reached as
// vpn.example.org on its listening port, and one peer without overrides.
struct Scene {
  Config cfg;
  Peer peer;
};

// Returns a fresh Scene on every call, so no case sees another case's changes. IPv6 is off, so
// Address holds only the IPv4 address. endpointPort is not set, and the expected Endpoint line
// carries the listening port 51820.
Scene baseline() {
  Scene s;
  s.cfg.server.privateKey = kServerPrivate;
  s.cfg.server.listenPort = 51820;
  s.cfg.server.ipv4 = "10.8.0.0/24";
  s.cfg.server.ipv6 = "fd42:42:42::/64";
  s.cfg.server.ipv6Enabled = false;
  s.cfg.server.endpoint = "vpn.example.org";
  s.cfg.server.clientDefaults.dns = std::vector<std::string>{"1.1.1.1", "1.0.0.1"};
  s.cfg.server.clientDefaults.allowedIPs = std::vector<std::string>{"0.0.0.0/0", "::/0"};
  s.cfg.server.clientDefaults.keepalive = 25;
  s.peer.name = "laptop";
  s.peer.ipv4 = "10.8.0.2";
  s.peer.presharedKey = kPSK;
  return s;
}

// Splits on line feeds and drops each terminator, so "a\n\nb\n" gives {"a", "", "b"}. Text after
// the last line feed is not returned. The EXPECT then fails, so every caller also checks that the
// configuration ends with a line feed. Empty text gives an empty vector and no failure.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// Matches by prefix, so an absent check for "DNS" catches a DNS line whatever its value.
bool hasLineStarting(std::string_view text, std::string_view prefix) {
  for (const std::string& line : linesOf(text)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

TEST(ClientConfig, DefaultsGiveTheFullTextLineByLine) {
  const Scene s = baseline();
  // The peer address takes the /24 prefix length of server.ipv4, and a blank line separates the
  // two sections.
  const std::vector<std::string> want = {
      "[Interface]",
      std::string("PrivateKey = ") + kClientPrivate,
      "Address = 10.8.0.2/24",
      "DNS = 1.1.1.1, 1.0.0.1",
      "",
      "[Peer]",
      std::string("PublicKey = ") + kServerPublic,
      std::string("PresharedKey = ") + kPSK,
      "Endpoint = vpn.example.org:51820",
      "AllowedIPs = 0.0.0.0/0, ::/0",
      "PersistentKeepalive = 25",
  };
  EXPECT_EQ(linesOf(clientConfig(s.cfg, s.peer, kClientPrivate)), want);
}

TEST(ClientConfig, IPv6AddsTheMappedAddressWithTheNetworkPrefix) {
  Scene s = baseline();
  s.cfg.server.ipv6Enabled = true;
  s.cfg.server.ipv4 = "10.8.0.0/16";
  s.peer.ipv4 = "10.8.1.2";
  const std::string text = clientConfig(s.cfg, s.peer, kClientPrivate);
  EXPECT_EQ(linesOf(text).at(2), "Address = 10.8.1.2/16,fd42:42:42::a08:102/64");
}

// Each case changes the baseline and says which lines it expects instead.
TEST(ClientConfig, OptionalLinesAndOverrides) {
  // The change member is a plain function pointer, which the captureless lambdas below convert to.
  struct Case {
    const char* name;
    void (*change)(Scene&);
    std::vector<std::string> present;  // whole lines that must appear
    std::vector<std::string> absent;   // line prefixes that must not
  };
  const Case cases[] = {
      {"empty default DNS list drops the line",
       [](Scene& s) { s.cfg.server.clientDefaults.dns = std::vector<std::string>{}; }, {}, {"DNS"}},
      {"unset default DNS list drops the line", [](Scene& s) { s.cfg.server.clientDefaults.dns.reset(); }, {},
       {"DNS"}},
      {"own DNS list wins", [](Scene& s) { s.peer.dns = {"10.8.0.1"}; }, {"DNS = 10.8.0.1"}, {}},
      {"own allowed IPs win", [](Scene& s) { s.peer.allowedIPs = {"10.8.0.0/24", "192.168.1.0/24"}; },
       {"AllowedIPs = 10.8.0.0/24, 192.168.1.0/24"}, {}},
      {"empty allowed IPs still write the line",
       [](Scene& s) { s.cfg.server.clientDefaults.allowedIPs = std::vector<std::string>{}; }, {"AllowedIPs = "}, {}},
      {"own keep-alive 0 drops the line even with a default", [](Scene& s) { s.peer.keepalive = 0; }, {},
       {"PersistentKeepalive"}},
      {"default keep-alive 0 drops the line", [](Scene& s) { s.cfg.server.clientDefaults.keepalive = 0; }, {},
       {"PersistentKeepalive"}},
      {"own keep-alive wins", [](Scene& s) { s.peer.keepalive = 7; }, {"PersistentKeepalive = 7"}, {}},
      {"no preshared key, no line", [](Scene& s) { s.peer.presharedKey.clear(); }, {}, {"PresharedKey"}},
      {"endpoint port overrides the listening port", [](Scene& s) { s.cfg.server.endpointPort = 443; },
       {"Endpoint = vpn.example.org:443"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = baseline();
    c.change(s);
    const std::string text = clientConfig(s.cfg, s.peer, kClientPrivate);
    const std::vector<std::string> lines = linesOf(text);
    for (const std::string& want : c.present) {
      // Present lines are compared whole, so "AllowedIPs = " also proves that nothing follows the
      // equals sign when the list is empty.
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << text;
    }
    for (const std::string& prefix : c.absent) EXPECT_FALSE(hasLineStarting(text, prefix)) << prefix << "\n" << text;
    // The fixed frame stays whatever is left out.
    EXPECT_EQ(lines.front(), "[Interface]");
    EXPECT_TRUE(hasLineStarting(text, "Endpoint = "));
    EXPECT_TRUE(hasLineStarting(text, "AllowedIPs = "));
  }
}

// An IPv6 literal is put in brackets before the port, and a port of 0 falls back to listenPort. An
// empty endpoint gives a placeholder host with the port still attached.
TEST(ClientConfig, EndpointString) {
  struct Case {
    std::string endpoint;
    int64_t endpointPort;
    std::string want;
  };
  const Case cases[] = {
      {"vpn.example.org", 0, "vpn.example.org:51820"},
      {"203.0.113.5", 0, "203.0.113.5:51820"},
      {"203.0.113.5", 4500, "203.0.113.5:4500"},
      {"2001:db8::1", 0, "[2001:db8::1]:51820"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"", 0, "SET-ENDPOINT-IN-SERVER-SETTINGS:51820"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.server.listenPort = 51820;
    cfg.server.endpoint = c.endpoint;
    cfg.server.endpointPort = c.endpointPort;
    EXPECT_EQ(endpointString(cfg), c.want) << c.endpoint << " " << c.endpointPort;
  }
}

TEST(ClientConfig, ServerPublicKey) {
  Config cfg;
  cfg.server.privateKey = kServerPrivate;
  EXPECT_EQ(serverPublicKey(cfg), kServerPublic);
  // The bad inputs are empty text, text that is not Base64, Base64 too short for a key, and the
  // server key with its last two characters cut off. Each must give an empty string, not a key.
  for (const char* bad : {"", "not base64", "AAAA", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC"}) {
    cfg.server.privateKey = bad;
    EXPECT_EQ(serverPublicKey(cfg), "") << bad;
  }
}

// The QR code of a configuration reads back, byte for byte, as the text.
TEST(ClientConfig, QrCodeReadsBackAsTheConfiguration) {
  // std::system returns the shell's status, which is nonzero when command -v finds no zbarimg.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg not installed";
  Scene s = baseline();
  s.cfg.server.ipv6Enabled = true;
  const std::string text = clientConfig(s.cfg, s.peer, kClientPrivate);
  Result<std::string> url = qrDataURL(text);
  ASSERT_TRUE(url) << url.error().message();
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  ASSERT_TRUE(url->starts_with(kPrefix));
  std::optional<Bytes> png = base64Decode(std::string_view(*url).substr(kPrefix.size()));
  ASSERT_TRUE(png.has_value());
  // IHDR: width and height right after the signature and chunk header.
  ASSERT_GT(png->size(), 24u);
  // Reads four bytes big-endian, the byte order PNG uses for its integers.
  auto be32 = [&](std::size_t at) {
    return uint32_t((*png)[at]) << 24 | uint32_t((*png)[at + 1]) << 16 | uint32_t((*png)[at + 2]) << 8 |
           (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);

  // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array, not a
  // literal pointer.
  char tmpl[] = "/tmp/tq-cc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/code.png";
  // The temporary stream is flushed and closed at the end of this statement, before zbarimg opens
  // the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
  // --raw prints only the decoded data, and -Sbinary stops zbarimg from converting the bytes, so
  // the output can be compared byte for byte. The path is single-quoted for the shell.
  const std::string cmd = "zbarimg --raw -q -Sbinary '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // The directory is removed before the status assertion, so a failing decode does not leave it
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace tq
