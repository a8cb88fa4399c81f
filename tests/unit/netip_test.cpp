/*
 * Tests the IP types. IPAddr::parse accepts strict IPv4 and IPv6 text, and str() prints a
 * canonical form. IPPrefix adds a length, with masking, containment and overlap tests.
 * splitHostPort and endpointHost split host:port texts. A plain IPv4 address and its ::ffff:
 * mapped form share the same 16 bytes, yet they compare unequal and never match each other's
 * prefixes. A seeded random test mutates valid texts and checks that whatever parses prints,
 * re-parses to the same value and matches inet_pton byte for byte.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <random>
#include <string>

#include "util/netip.h"

namespace tq {
namespace {

TEST(IPAddrParse, AcceptedTextsAndTheirCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;  // canonical text
    bool is4;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"10.8.0.1", "10.8.0.1", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"192.168.100.200", "192.168.100.200", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"fd11:5ee:bad:c0de::a08:1", "fd11:5ee:bad:c0de::a08:1", false},
      // A single zero group is written out, not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      // The longest zero run wins; on a tie the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"0:0:0:0:0:0:0:0", "::", false},
      {"1:0:0:0:0:0:0:0", "1::", false},
      {"0:0:0:0:0:0:0:1", "::1", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // IPv4 tails and the mapped form.
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", false},
      {"::FFFF:a00:1", "::ffff:10.0.0.1", false},
      {"0:0:0:0:0:ffff:192.168.1.1", "::ffff:192.168.1.1", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"::1.2.3.4", "::102:304", false},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IPAddr::parse(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->str(), c.want);
    EXPECT_EQ(ip->is4(), c.is4);
    // The canonical text reads back as the same address.
    EXPECT_EQ(IPAddr::parse(ip->str()), ip);
  }
}

TEST(IPAddrParse, RejectedTexts) {
  // Only exact text is accepted. There must be no surrounding space, leading zeros, signs or hex
  // in IPv4 octets, no /length, zone or brackets, and at most one ::, which must stand for at
  // least one group. An IPv4 tail must occupy exactly the last two of the eight groups.
  const char* cases[] = {
      "",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0",
      "10.0.0.1.2",
      "10.0.0.256",
      "10..0.1",
      ".10.0.0.1",
      "10.0.0.1.",
      "010.0.0.1",  // leading zeros could be read as octal elsewhere
      "10.0.0.01",
      "10.0.0.00",
      "1000.0.0.1",
      "0x0a.0.0.1",
      "10.0.0.-1",
      "+10.0.0.1",
      "10.0.0.1/24",
      "10.0.0.1%eth0",
      "localhost",
      ":",
      ":::",
      ":1::",
      "1::2::3",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",  // "::" must stand for at least one group
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "12345::1",
      "g::1",
      "1:",
      ":1",
      "1::2:",
      "::ffff:10.0.0.01",
      "::ffff:10.0.0",
      "::ffff:1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",  // the IPv4 tail would not fit
      "1:2:3:4:5:1.2.3.4",      // nor fill the address
      "::1a.2.3.4",
      "::1.2.3.4.5",
      "fe80::1%",
      "fe80::1%eth0",  // zone not allowed unless asked for
      "[::1]",
      "::1 ",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(IPAddr::parse(c).has_value());
  }
}

TEST(IPAddrParse, Zones) {
  // Zones are accepted only when the second argument is true. The zone is kept verbatim while the
  // hex is lowercased, and two addresses that differ only in their zone compare unequal.
  auto ip = IPAddr::parse("FE80::1%eth0", true);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->zone(), "eth0");
  EXPECT_EQ(ip->str(), "fe80::1%eth0");
  EXPECT_EQ(ip->withoutZone().str(), "fe80::1");
  EXPECT_NE(*ip, ip->withoutZone());

  EXPECT_FALSE(IPAddr::parse("fe80::1%", true).has_value());
  EXPECT_FALSE(IPAddr::parse("10.0.0.1%eth0", true).has_value());
  EXPECT_FALSE(IPAddr::parse("%eth0", true).has_value());
}

TEST(IPAddr, FamiliesNeverMix) {
  // The mapped address has the same 16 bytes but a bit length of 128, so equality and prefix tests
  // compare the family as well as the bytes.
  const IPAddr v4 = *IPAddr::parse("10.0.0.1");
  const IPAddr mapped = *IPAddr::parse("::ffff:10.0.0.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_FALSE(v4.is4In6());
  EXPECT_EQ(v4.bytes16(), mapped.bytes16());
  EXPECT_EQ(v4.v4Value(), 0x0a000001u);
  EXPECT_EQ(IPAddr::v4(0x0a000001u), v4);
  EXPECT_EQ(v4.bitLen(), 32);
  EXPECT_EQ(mapped.bitLen(), 128);

  // A prefix never contains or overlaps addresses of the other family, even when the mapped range
  // covers the same IPv4 addresses, and even at /0.
  EXPECT_FALSE(IPPrefix::parse("10.0.0.0/8")->contains(mapped));
  EXPECT_FALSE(IPPrefix::parse("::ffff:0:0/96")->contains(v4));
  EXPECT_TRUE(IPPrefix::parse("::ffff:0:0/96")->contains(mapped));
  EXPECT_FALSE(IPPrefix::parse("10.0.0.0/8")->overlaps(*IPPrefix::parse("::ffff:10.0.0.0/104")));
  EXPECT_FALSE(IPPrefix::parse("0.0.0.0/0")->overlaps(*IPPrefix::parse("::/0")));
}

TEST(IPAddr, Classification) {
  struct Case {
    const char* in;
    bool loopback, linkLocal, global;
  };
  // febf::1 counts as link-local and fec0::1 does not. The unspecified, broadcast and multicast
  // addresses are none of the three, and a mapped loopback still counts as loopback.
  const Case cases[] = {
      {"127.0.0.1", true, false, false},
      {"::1", true, false, false},
      {"169.254.1.1", false, true, false},
      {"fe80::1", false, true, false},
      {"febf::1", false, true, false},
      {"fec0::1", false, false, true},
      {"0.0.0.0", false, false, false},
      {"::", false, false, false},
      {"255.255.255.255", false, false, false},
      {"224.0.0.1", false, false, false},
      {"ff02::1", false, false, false},
      {"10.0.0.1", false, false, true},  // private still counts as global unicast
      {"8.8.8.8", false, false, true},
      {"2001:db8::1", false, false, true},
      {"fd00::1", false, false, true},
      {"::ffff:127.0.0.1", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const IPAddr ip = *IPAddr::parse(c.in);
    EXPECT_EQ(ip.isLoopback(), c.loopback);
    EXPECT_EQ(ip.isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(ip.isGlobalUnicast(), c.global);
  }
}

TEST(IPPrefixParse, AcceptedAndRejected) {
  struct Case {
    const char* in;
    const char* text;
    const char* masked;
  };
  const Case ok[] = {
      {"10.8.0.0/24", "10.8.0.0/24", "10.8.0.0/24"},
      {"10.8.0.1/24", "10.8.0.1/24", "10.8.0.0/24"},  // host bits kept until masked
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"172.31.255.255/12", "172.31.255.255/12", "172.16.0.0/12"},
      {"10.255.255.255/7", "10.255.255.255/7", "10.0.0.0/7"},
      {"::/0", "::/0", "::/0"},
      {"FD00::1/64", "fd00::1/64", "fd00::/64"},
      {"fd11:5ee:bad:c0de::/64", "fd11:5ee:bad:c0de::/64", "fd11:5ee:bad:c0de::/64"},
      {"2001:db8::ffff/127", "2001:db8::ffff/127", "2001:db8::fffe/127"},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120"},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto p = IPPrefix::parse(c.in);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->str(), c.text);
    EXPECT_EQ(p->masked().str(), c.masked);
    EXPECT_EQ(p->isMasked(), std::string(c.text) == c.masked);
  }
  // The length must be plain decimal with no leading zero, sign or space, and must be at most 32
  // or 128 depending on the family. The address part follows the IPAddr rules, with zones refused.
  const char* bad[] = {
      "",           "10.8.0.0",      "10.8.0.0/",    "/24",         "10.8.0.0/33",  "10.8.0.0/024",
      "10.8.0.0/+24", "10.8.0.0/-1", "10.8.0.0/ 24", "10.8.0.0/24 ", "10.8.0.0/2a", "10.8.0.0/1000",
      "::/129",     "fe80::1%eth0/64", "10.8.0.0/24/24", "010.8.0.0/24", "::/00",   "10.8.0/24",
  };
  for (const char* c : bad) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(IPPrefix::parse(c).has_value());
  }
}

TEST(IPPrefix, ContainsAndOverlaps) {
  const IPPrefix net = *IPPrefix::parse("10.8.0.0/24");
  EXPECT_TRUE(net.contains(*IPAddr::parse("10.8.0.0")));
  EXPECT_TRUE(net.contains(*IPAddr::parse("10.8.0.255")));
  EXPECT_FALSE(net.contains(*IPAddr::parse("10.8.1.0")));
  EXPECT_FALSE(net.contains(*IPAddr::parse("10.7.255.255")));
  // Host bits of the prefix itself do not matter.
  EXPECT_TRUE(IPPrefix::parse("10.8.0.77/24")->contains(*IPAddr::parse("10.8.0.3")));
  EXPECT_TRUE(IPPrefix::parse("0.0.0.0/0")->contains(*IPAddr::parse("1.2.3.4")));
  EXPECT_TRUE(IPPrefix::parse("fd00::/8")->contains(*IPAddr::parse("fdff::1")));
  EXPECT_FALSE(IPPrefix::parse("fd00::/8")->contains(*IPAddr::parse("fe00::1")));
  // A zoned address is not contained in fe80::/10, even though its bits fall inside it.
  EXPECT_FALSE(IPPrefix::parse("fe80::/10")->contains(*IPAddr::parse("fe80::1%eth0", true)));

  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.44.7.0/24", true},
      {"10.44.7.0/24", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.255.0.0/24", true},
      {"10.44.7.0/24", "10.44.8.0/24", false},
      {"10.44.7.0/24", "10.44.7.128/25", true},
      {"10.44.7.0/25", "10.44.7.128/25", false},
      {"192.168.0.0/16", "172.16.0.0/12", false},
      {"0.0.0.0/0", "203.0.113.9/32", true},
      {"fd11:5ee:bad:c0de::/64", "fd11:5ee:bad:c0de::a08:1/128", true},
      {"fd11::/16", "fd12::/16", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(IPPrefix::parse(c.a)->overlaps(*IPPrefix::parse(c.b)), c.want);
  }
}

TEST(IPPrefix, OrderingAndEquality) {
  // Prefix equality compares the address, host bits included, and the length. Addresses order
  // numerically.
  EXPECT_EQ(IPPrefix::parse("10.0.0.0/8"), IPPrefix::parse("10.0.0.0/8"));
  EXPECT_NE(IPPrefix::parse("10.0.0.0/8"), IPPrefix::parse("10.0.0.0/9"));
  EXPECT_NE(IPPrefix::parse("10.0.0.1/8"), IPPrefix::parse("10.0.0.0/8"));
  EXPECT_LT(*IPAddr::parse("10.0.0.1"), *IPAddr::parse("10.0.0.2"));
  EXPECT_LT(*IPAddr::parse("10.0.0.255"), *IPAddr::parse("10.0.1.0"));
}

// What the C library makes of a text we accepted: it is stricter than us
// nowhere, so it must agree byte for byte.
std::optional<std::array<uint8_t, 16>> systemBytes(const std::string& text, bool is4) {
  std::array<uint8_t, 16> out{};
  if (is4) {
    // inet_pton writes only four bytes for IPv4. Placing them after ff ff at bytes 10 and 11
    // builds the mapped form that bytes16() returns for a plain IPv4 address.
    out[10] = out[11] = 0xff;
    if (inet_pton(AF_INET, text.c_str(), out.data() + 12) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Arbitrary texts built from the characters addresses are made of must
// never crash the parsers, and whatever parses must print and re-parse to
// the same value.
TEST(NetipFuzz, RandomTextsNeverCrashAndRoundTrip) {
  std::mt19937 rng(20240611);
  // The alphabet holds address characters plus a few that must be rejected, including a non-ASCII
  // byte and NUL. The NUL is appended separately because building a string from a literal stops at
  // NUL.
  const std::string alphabet = std::string("0123456789abcdefABCDEF:.%/ -+xg\xff") + '\0';
  const char* seeds[] = {"10.8.0.1", "::ffff:1.2.3.4", "fd11:5ee:bad:c0de::a08:1", "fe80::1%eth0", "10.0.0.0/8",
                         "2001:db8::/32"};
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    // Even rounds apply one to four random inserts, deletes or replacements to a valid seed, so
    // the texts stay close to acceptable. Odd rounds draw up to 47 random characters.
    if (round % 2 == 0) {
      s = seeds[rng() % std::size(seeds)];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const char c = alphabet[rng() % alphabet.size()];
        // at may equal s.size(); only an insertion can use that position, and the other edits skip
        // it.
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0:
            s.insert(at, 1, c);
            break;
          case 1:
            if (at < s.size()) s.erase(at, 1);
            break;
          default:
            if (at < s.size()) s[at] = c;
            break;
        }
      }
    } else {
      const std::size_t len = rng() % 48;
      for (std::size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    }
    SCOPED_TRACE(s);
    for (bool zone : {false, true}) {
      if (auto ip = IPAddr::parse(s, zone)) {
        auto again = IPAddr::parse(ip->str(), zone);
        ASSERT_TRUE(again.has_value());
        ASSERT_EQ(*again, *ip);
        // inet_pton takes no zone, so the zone is removed before comparing.
        ASSERT_EQ(systemBytes(ip->withoutZone().str(), ip->is4()), ip->bytes16());
      }
    }
    if (auto p = IPPrefix::parse(s)) {
      ASSERT_EQ(IPPrefix::parse(p->str()), p);
      // Masking must leave the address inside its masked prefix, and a prefix must overlap its own
      // masked form.
      ASSERT_TRUE(p->masked().contains(p->addr()));
      ASSERT_TRUE(p->overlaps(p->masked()));
    }
  }
}

TEST(HostPort, SplitsLikeEndpointTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  // A bracketed host may hold colons and a zone, but the bracket must be followed directly by ':'.
  // Unbracketed text must contain exactly one colon, so bare IPv6 text is rejected. An empty host
  // or an empty port is allowed.
  const Case cases[] = {
      {"198.51.100.7:51820", {{"198.51.100.7", "51820"}}},
      {"[2001:db8::5]:51820", {{"2001:db8::5", "51820"}}},
      {"[fe80::1%eth0]:1", {{"fe80::1%eth0", "1"}}},
      {"host.example:443", {{"host.example", "443"}}},
      {"198.51.100.7:", {{"198.51.100.7", ""}}},
      {":80", {{"", "80"}}},
      {"198.51.100.7", std::nullopt},        // no port
      {"2001:db8::5", std::nullopt},         // a bare IPv6 address
      {"2001:db8::5:51820", std::nullopt},   // ambiguous without brackets
      {"[2001:db8::5]", std::nullopt},       // brackets without a port
      {"[2001:db8::5]51820", std::nullopt},  // no separator after the bracket
      {"[a]b]:1", std::nullopt},
      {"a]:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<HostPort> got = splitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
    // endpointHost returns the split host when splitting succeeds, and otherwise the whole text
    // unchanged.
    EXPECT_EQ(endpointHost(c.text), got ? got->host : c.text);
  }
}

}  // namespace
}  // namespace tq
