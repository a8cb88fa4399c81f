/*
 * Checks the request-side helpers of the auth code with table-driven cases: which address a
 * request is charged to, how the session cookie is written and read back, how the failure throttle
 * counts, locks and undoes a failure, and how addDuration carries nanoseconds into seconds. Each
 * table row carries a name, and SCOPED_TRACE prints that name beside any failed expectation so the
 * row can be found.
 */
#include "auth/auth_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/throttle.h"

namespace tq {
namespace {

// Headers are added in the given order and repeated names are all kept, which the "second header"
// cookie case depends on.
http::Request requestFrom(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.add(k, std::move(v));
  return r;
}

// The forwarded header counts only when the connection itself comes from loopback, meaning any
// 127/8 address or ::1. A port or brackets on the connection address are stripped first. Text that
// is not an address is returned as it is.
TEST(ClientAddress, ProxyHeaderTrustedOnlyFromLoopback) {
  struct Case {
    const char* name;
    const char* remote;
    const char* forwarded;  // nullptr: no header
    const char* want;
  };
  const Case cases[] = {
      {"plain IPv4", "192.0.2.1", nullptr, "192.0.2.1"},
      {"plain IPv6", "2001:db8::1", nullptr, "2001:db8::1"},
      {"host and port", "192.0.2.1:5555", nullptr, "192.0.2.1"},
      {"bracketed IPv6 and port", "[2001:db8::1]:443", nullptr, "2001:db8::1"},
      {"not an address", "/run/tarnquill.sock", nullptr, "/run/tarnquill.sock"},
      {"header from elsewhere ignored", "192.0.2.1", "203.0.113.5", "192.0.2.1"},
      {"header from 10.x ignored", "10.0.0.9", "203.0.113.5", "10.0.0.9"},
      {"loopback without header", "127.0.0.1", nullptr, "127.0.0.1"},
      {"loopback with empty header", "127.0.0.1", "  ", "127.0.0.1"},
      {"proxy names the client", "127.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"blanks trimmed", "127.0.0.1", "  203.0.113.5  ", "203.0.113.5"},
      {"whole 127/8 is loopback", "127.8.9.10", "203.0.113.5", "203.0.113.5"},
      {"IPv6 loopback proxy", "::1", "2001:db8::5", "2001:db8::5"},
      {"loopback with port", "127.0.0.1:40000", "203.0.113.5", "203.0.113.5"},
      // The proxy appends what it saw; everything to its left is the
      // client's own claim and must not choose the throttle key.
      {"client-written hops ignored", "127.0.0.1", "203.0.113.5, 10.0.0.1", "10.0.0.1"},
      {"local proxy hops skipped", "127.0.0.1", "198.51.100.7, 127.0.0.1", "198.51.100.7"},
      {"garbage last hop: connection", "127.0.0.1", "198.51.100.7, nonsense", "127.0.0.1"},
      {"only loopback hops: connection", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    // A null forwarded field leaves the header off entirely. This differs from the blank-header
    // row, where the header is present but trims to nothing.
    if (c.forwarded != nullptr) h.emplace_back("x-forwarded-for", c.forwarded);
    EXPECT_EQ(clientAddress(requestFrom(c.remote, h)), c.want);
  }
}

// Max-Age is sessionHours times 3600: 12 gives 43200 and 1 gives 3600. Zero falls back to 12
// hours, so it also gives 43200. Secure appears only when the flag is true. The clearing cookie
// has an empty value and Max-Age=0, and it carries no SameSite attribute.
TEST(SessionCookie, Attributes) {
  EXPECT_EQ(sessionCookie("tok", true, 12), "TARNQUILL_session=tok; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(sessionCookie("tok", false, 1), "TARNQUILL_session=tok; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessionCookie("tok", false, 0), "TARNQUILL_session=tok; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(clearSessionCookie(true), "TARNQUILL_session=; Path=/; Max-Age=0; HttpOnly; Secure");
  EXPECT_EQ(clearSessionCookie(false), "TARNQUILL_session=; Path=/; Max-Age=0; HttpOnly");
}

// The header name is matched without regard to case ("cookie"), but the cookie name is
// case-sensitive. The first TARNQUILL_session wins, whether the duplicates share one header or sit
// in separate headers. Quotes around the value are removed. A present but empty value gives "",
// which is distinct from nullopt.
TEST(SessionCookie, ReadFromRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"other cookies only", {{"Cookie", "a=1; b=2"}}, std::nullopt},
      {"alone", {{"Cookie", "TARNQUILL_session=abc"}}, "abc"},
      {"among others", {{"cookie", "a=1;  TARNQUILL_session=abc ; b=2"}}, "abc"},
      {"first of two", {{"Cookie", "TARNQUILL_session=one; TARNQUILL_session=two"}}, "one"},
      {"second header", {{"Cookie", "a=1"}, {"Cookie", "TARNQUILL_session=abc"}}, "abc"},
      {"quoted", {{"Cookie", "TARNQUILL_session=\"abc\""}}, "abc"},
      {"name is case-sensitive", {{"Cookie", "tarnquill_session=abc"}}, std::nullopt},
      {"empty value", {{"Cookie", "TARNQUILL_session="}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionCookieValue(requestFrom("192.0.2.1", c.headers)), c.want);
  }
}

// The trace goes like this. Three failures, then a fourth, gives a count of 4, and undo brings it
// back to 3. Another failure makes 4, and the next one is the fifth, which locks the key and
// resets the count to 0. Undoing that lifts the lock and restores the count of 4.
TEST(Throttle, UndoRestoresTheStateBeforeTheFailure) {
  const Time t0 = Time::fromUnix(1765000000);
  throttle th;
  for (int i = 0; i < 3; ++i) th.fail("k", t0);
  const failUndo plain = th.fail("k", t0);
  EXPECT_EQ(th.find("k")->count, 4);
  th.undo(plain);
  EXPECT_EQ(th.find("k")->count, 3);

  th.fail("k", t0);
  const failUndo locking = th.fail("k", t0);
  // This is asserted so that the undo below is known to be reversing a lock, not a plain count.
  ASSERT_TRUE(locking.causedLock);
  EXPECT_TRUE(th.locked("k", t0));
  EXPECT_EQ(th.find("k")->count, 0);
  th.undo(locking);
  EXPECT_FALSE(th.locked("k", t0));
  EXPECT_EQ(th.find("k")->count, 4);

  // A success removed the record meanwhile: the undo must not bring it back.
  const failUndo late = th.fail("k", t0);
  // forget drops the record entirely, so the undo that follows has nothing to restore into.
  th.forget("k");
  th.undo(late);
  EXPECT_EQ(th.find("k"), nullptr);
}

// Five failures lock the key for exactly fifteen minutes: it is still locked at t0 + 15 min − 1 ns
// and free at t0 + 15 min. A sweep at 10 minutes keeps the locked record, and a sweep at 16
// minutes drops it. The single-failure record survives both sweeps unchanged.
TEST(Throttle, LockLastsFifteenMinutesAndSweepKeepsCounts) {
  const Time t0 = Time::fromUnix(1765000000);
  throttle th;
  for (int i = 0; i < 5; ++i) th.fail("locked", t0);
  th.fail("counting", t0);
  EXPECT_TRUE(th.locked("locked", addDuration(t0, std::chrono::minutes(15) - std::chrono::nanoseconds(1))));
  EXPECT_FALSE(th.locked("locked", addDuration(t0, std::chrono::minutes(15))));
  EXPECT_FALSE(th.locked("counting", t0));

  th.sweep(addDuration(t0, std::chrono::minutes(10)));
  EXPECT_NE(th.find("locked"), nullptr);  // still locked
  th.sweep(addDuration(t0, std::chrono::minutes(16)));
  EXPECT_EQ(th.find("locked"), nullptr);
  ASSERT_NE(th.find("counting"), nullptr);  // counted failures do not age
  EXPECT_EQ(th.find("counting")->count, 1);
}

// 100.9 s + 0.2 s = 101.1 s. 100.9 s − 0.95 s borrows a second, giving 99.95 s. Two hours is 7200
// s, so the third sum is 7300.9 s.
TEST(AddDuration, CarriesNanoseconds) {
  const Time t = Time::fromUnix(100, 900'000'000);
  EXPECT_EQ(addDuration(t, std::chrono::milliseconds(200)), Time::fromUnix(101, 100'000'000));
  EXPECT_EQ(addDuration(t, std::chrono::milliseconds(-950)), Time::fromUnix(99, 950'000'000));
  EXPECT_EQ(addDuration(t, std::chrono::hours(2)), Time::fromUnix(7300, 900'000'000));
}

}  // namespace
}  // namespace tq
