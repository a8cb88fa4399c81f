// A private network namespace for one test.
//
// The fixture moves the test process into a new, empty network namespace
// (only a loopback interface, brought up) and back into the original one
// afterwards, so kernel state the test creates (links, addresses, routes,
// nftables tables) never touches the host and disappears with the test.
// Child processes started by the test (ip, nft, wg, wireguard-go) inherit
// the namespace. Needs root; skipped otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tq::testing {

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
    ASSERT_EQ(sh("ip link set lo up"), 0);
  }

  void TearDown() override {
    if (original_ >= 0) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
      ::close(original_);
      original_ = -1;
    }
  }

  // Runs a shell command in the test's namespace; its exit status.
  static int sh(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Runs a shell command; its standard output.
  static std::string output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

 private:
  int original_ = -1;
};

}  // namespace tq::testing
