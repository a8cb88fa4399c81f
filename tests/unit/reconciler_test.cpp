/*
 * Drives a Reconciler against a FakeKernel and a Store kept in a fresh temporary directory,
 * checking what reaches the kernel and what Status and the log report. Run is started on its own
 * thread with startRun and ended by raising a StopSignal; Kick and ApplyNow start applies from
 * outside. Gate and onApply hooks hold or watch applies inside the kernel, so the tests can tell
 * how kicks coalesce and whether applies ever overlap. The last test checks StopSignal alone,
 * since every worker of the service shares one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "config/store.h"
#include "logging/log.h"
#include "net/reconciler.h"
#include "support/fake_kernel.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/stop_signal.h"
#include "util/strings.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeKernel;

// Holds every apply inside the kernel until the test lets it go: apply
// number k (from 1) waits until k releases were given.
class Gate {
 public:
  // Each caller draws the next number, so the k-th apply to enter waits until the release total
  // reaches k; release(2) given early lets the first two through without blocking.
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    const int me = ++entered_;
    // Wakes waitEntered, which sleeps on the same condition variable.
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
    ++left_;
    cv_.notify_all();
  }
  // Releases add up: release(1000) frees every apply up to number 1000, including any that have
  // not entered yet.
  void release(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  // Both return false after 10 seconds instead of hanging the test when the count is never
  // reached.
  bool waitEntered(int n) { return waitFor([&] { return entered_ >= n; }); }
  bool waitLeft(int n) { return waitFor([&] { return left_ >= n; }); }

 private:
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  int left_ = 0;
};

// Polls cond for up to 10 seconds: for conditions another thread makes true.
template <class Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each test gets its own directory and store, so the configuration and log files of one test never
// reach another.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-reconciler-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Result<std::unique_ptr<Store>> store = openStore(dir_ + "/config.json");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  // setupLogging changes logging for the whole process, so the defaults are put back before the
  // next test.
  void TearDown() override {
    useStderrLogging();
    setLogLevel(kLevelInfo);
    fs::remove_all(dir_);
  }

  // Starts Run on its own thread.
  std::future<void> startRun(Reconciler& r, const StopSignal& stop) {
    // r and stop are captured by reference. The future from std::async blocks in its destructor
    // until Run returns, and each test declares it after r and stop, so it is destroyed before
    // them.
    return std::async(std::launch::async, [&r, &stop] { r.Run(stop); });
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  FakeKernel kernel_;
};

TEST_F(ReconcilerTest, StatusTracksTheLatestApplyAndLogsIt) {
  Result<std::shared_ptr<rotatingWriter>> log = setupLogging(dir_ + "/TARNQUILL.jsonl", "debug", 1, 2);
  ASSERT_TRUE(log) << log.error().message();
  Reconciler r(kernel_, *store_);

  const ReconcilerStatus before = r.Status();
  EXPECT_TRUE(before.lastApply.isZero());
  EXPECT_FALSE(before.lastErr.has_value());

  // Taken before the failing apply: lastApply must be at least this, even though the apply failed.
  const Time t0 = Time::now();
  kernel_.failWith(errorf("nftables: table busy"));
  tq::Status failed = r.ApplyNow();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "nftables: table busy");
  const ReconcilerStatus afterFailure = r.Status();
  ASSERT_TRUE(afterFailure.lastErr.has_value());
  EXPECT_EQ(afterFailure.lastErr->message(), "nftables: table busy");
  EXPECT_GE(afterFailure.lastApply, t0);

  // Each apply takes the configuration as it is at that moment.
  ASSERT_TRUE(store_->Update([](Config& c) -> tq::Status {
    c.server.listenPort = 51999;
    return {};
  }));
  // Clearing the failure makes the next apply succeed, and lastErr must then be empty again.
  kernel_.failWith(std::nullopt);
  EXPECT_TRUE(r.ApplyNow());
  const ReconcilerStatus afterSuccess = r.Status();
  EXPECT_FALSE(afterSuccess.lastErr.has_value());
  EXPECT_GE(afterSuccess.lastApply, afterFailure.lastApply);
  ASSERT_EQ(kernel_.applyCount(), 2);
  // The first apply happened before the Update, so it still carries the old port.
  EXPECT_NE(kernel_.applied()[0].server.listenPort, 51999);
  EXPECT_EQ(kernel_.applied()[1].server.listenPort, 51999);

  Result<std::string> text = readFile(dir_ + "/TARNQUILL.jsonl");
  ASSERT_TRUE(text);
  std::vector<std::string> got;
  for (std::string_view line : split(*text, '\n')) {
    if (line.empty()) continue;
    Result<boost::json::value> v = parseJSON(line);
    ASSERT_TRUE(v) << line;
    const boost::json::object& o = v->get_object();
    std::string entry = fmt::format("{} {}", std::string_view(o.at("level").get_string()),
                                    std::string_view(o.at("msg").get_string()));
    if (const boost::json::value* err = o.if_contains("err")) entry += " err=" + std::string(err->get_string());
    got.push_back(entry);
  }
  // Only two entries: the failure is logged at ERROR with its message, and the success at DEBUG,
  // which the "debug" level set above lets through.
  EXPECT_EQ(got, (std::vector<std::string>{"ERROR apply failed err=nftables: table busy",
                                           "DEBUG config applied to kernel"}));
}

TEST_F(ReconcilerTest, KicksDuringARunningApplyAddExactlyOneMore) {
  Gate gate;
  kernel_.onApply = [&] { gate.pass(); };
  // With a one-hour tick, every apply here comes from Kick alone.
  Reconciler r(kernel_, *store_, 1h);
  StopSignal stop;
  std::future<void> run = startRun(r, stop);

  r.Kick();
  ASSERT_TRUE(gate.waitEntered(1));
  // Both kicks arrive while apply 1 is held in the gate. They must fold into one pending apply,
  // giving two in total, not three.
  r.Kick();
  r.Kick();
  gate.release();
  ASSERT_TRUE(gate.waitEntered(2));
  gate.release();
  ASSERT_TRUE(gate.waitLeft(2));
  // Room for a wrongly queued third apply to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kernel_.applyCount(), 2);

  // Without this, a wrong third apply would stay blocked in pass, and Run could never reach the
  // stop.
  gate.release(1000);  // never leave a wrong extra apply blocked
  stop.raise();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

TEST_F(ReconcilerTest, RunAppliesOnEveryTickUntilStopped) {
  Reconciler r(kernel_, *store_, 20ms);
  StopSignal stop;
  std::future<void> run = startRun(r, stop);
  EXPECT_TRUE(eventually([&] { return kernel_.applyCount() >= 3; }));
  stop.raise();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const int atStop = kernel_.applyCount();
  // Run has returned, so no tick may apply anything during the next three 20 ms periods.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(kernel_.applyCount(), atStop) << "applied after Run returned";
}

TEST_F(ReconcilerTest, RunReturnsOnStopWithoutApplyingBeforeTheFirstTick) {
  Reconciler r(kernel_, *store_, 1h);
  {
    SCOPED_TRACE("raised while waiting");
    StopSignal stop;
    std::future<void> run = startRun(r, stop);
    std::this_thread::sleep_for(20ms);
    stop.raise();
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  }
  {
    SCOPED_TRACE("raised before Run starts");
    // Raised before Run starts: Run must see it at once and not wait out the hour.
    StopSignal stop;
    stop.raise();
    std::future<void> run = startRun(r, stop);
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(kernel_.applyCount(), 0);
}

TEST_F(ReconcilerTest, ConcurrentApplyNowCallsNeverOverlapInTheKernel) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // The hook records the highest number of applies inside the kernel at once. The compare-exchange
  // loop raises most only when now is larger, which keeps it a true maximum across threads.
  kernel_.onApply = [&] {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Widens the window in which a second apply would overlap, if the reconciler let it in.
    std::this_thread::sleep_for(200us);
    --inside;
  };
  Reconciler r(kernel_, *store_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(r.ApplyNow());
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(kernel_.applyCount(), 100);
  // A value of 1 means the 100 applies from four threads ran strictly one after another.
  EXPECT_EQ(most.load(), 1);
}

// The service's workers share one signal; those that only sleep between
// rounds wait on it directly.
TEST(StopSignal, WakesSleepersOnceRaised) {
  StopSignal stop;
  // Not yet raised, so waitFor times out and returns false.
  EXPECT_FALSE(stop.waitFor(1ms));
  std::future<bool> sleeper = std::async(std::launch::async, [&] { return stop.waitFor(1h); });
  std::this_thread::sleep_for(10ms);
  stop.raise();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  stop.raise();  // a second raise is harmless
  EXPECT_TRUE(stop.raised());
  EXPECT_TRUE(stop.waitFor(1h));  // returns at once
  stop.wait();
}

}  // namespace
}  // namespace tq
