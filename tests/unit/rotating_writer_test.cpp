/*
 * Exercises the size-based log rotation behind openRotatingWriter in a fresh temporary directory
 * per test, naming the live file P and its rotated copies P.1, P.2 and so on, with P.1 the newest.
 * Each test seeds files with put, opens a writer with a size limit in MiB and a count of rotated
 * files to keep, writes records, and then reads every file back with get to check where each byte
 * ended up. The cases cover file mode and append on reopen, rotation at the exact limit, oversized
 * records, shrinking limits while open, a failed rename, close errors, and many threads writing
 * through rotations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "logging/rotating_writer.h"
#include "util/fs.h"
#include "util/strings.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// One MiB, 1048576 bytes, the unit of the size limit passed to open.
constexpr std::size_t kMiB = 1 << 20;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X characters in place, so the template must be a writable
    // array rather than a string literal.
    char tmpl[] = "/tmp/tq-rotate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    p_ = dir_ + "/TARNQUILL.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Path of the i-th rotated file, for example P.2 for i = 2.
  std::string n(int i) const { return fmt::format("{}.{}", p_, i); }

  static void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Records a test failure when the file can't be read and returns an empty string, so the
  // comparison against it fails too instead of crashing.
  static std::string get(const std::string& path) {
    Result<std::string> data = readFile(path);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : "";
  }

  // Takes the size limit in MiB and how many rotated files to keep; returns nullptr after flagging
  // the failure, so callers must ASSERT on the result before using it.
  std::shared_ptr<rotatingWriter> open(int64_t maxSizeMB, int64_t maxFiles) {
    Result<std::shared_ptr<rotatingWriter>> w = openRotatingWriter(p_, maxSizeMB, maxFiles);
    EXPECT_TRUE(w) << w.error().message();
    return w ? *w : nullptr;
  }

  std::string dir_;
  std::string p_;
};

TEST_F(RotatingWriterTest, CreatesTheFilePrivateAndAppendsToAnExistingOne) {
  {
    std::shared_ptr<rotatingWriter> w = open(1, 2);
    ASSERT_TRUE(w);
    struct stat st {};
    ASSERT_EQ(::stat(p_.c_str(), &st), 0);
    // Masking with 07777 keeps only the permission and special bits, so the check says the file
    // was created readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(w->Write("one\n"));
    ASSERT_TRUE(w->Close());
  }
  // Reopening the same path must append after the existing "one" line rather than truncate it.
  std::shared_ptr<rotatingWriter> w = open(1, 2);
  ASSERT_TRUE(w);
  Result<std::size_t> written = w->Write("two\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 4u);
  EXPECT_EQ(get(p_), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, RotationShiftsTheFilesAndStartsAFreshOneWithTheRecord) {
  put(n(1), "previous\n");
  put(n(2), "oldest\n");
  // Size is read from the file at opening: this one nearly fills the limit.
  const std::string current(kMiB - 100, 'c');
  put(p_, current);
  std::shared_ptr<rotatingWriter> w = open(1, 2);
  ASSERT_TRUE(w);

  // 200 bytes; added to the 1048476 already in P this gives 1048676, past the 1048576 limit, so
  // the write first rotates: P.2 is dropped, P.1 becomes P.2, P becomes P.1, and the record starts
  // a new P.
  const std::string record = std::string(199, 'r') + "\n";
  ASSERT_TRUE(w->Write(record));
  EXPECT_EQ(get(p_), record);
  EXPECT_EQ(get(n(1)), current);
  EXPECT_EQ(get(n(2)), "previous\n");
  EXPECT_FALSE(fs::exists(n(3)));

  // Filling the file exactly to the limit is allowed; one more byte is not.
  const std::string fill(kMiB - record.size(), 'f');
  // 1048576 minus 200 bytes brings P to exactly 1048576, which equals the limit and so causes no
  // rotation.
  ASSERT_TRUE(w->Write(fill));
  EXPECT_EQ(fs::file_size(p_), kMiB);
  EXPECT_EQ(get(n(2)), "previous\n");
  // One more byte would make 1048577, so this write rotates again and the oldest copy, "previous",
  // falls off the end.
  ASSERT_TRUE(w->Write("x"));
  EXPECT_EQ(get(p_), "x");
  EXPECT_EQ(get(n(1)), record + fill);
  EXPECT_EQ(get(n(2)), current);
  EXPECT_FALSE(fs::exists(n(3)));
}

TEST_F(RotatingWriterTest, ARecordLargerThanTheLimitIsNeverSplit) {
  std::shared_ptr<rotatingWriter> w = open(1, 2);
  ASSERT_TRUE(w);
  const std::string big(kMiB + 10, 'b');
  ASSERT_TRUE(w->Write(big));  // empty file: no rotation, the file exceeds the limit once
  EXPECT_FALSE(fs::exists(n(1)));
  // P now holds more than the limit, so any further write rotates first.
  ASSERT_TRUE(w->Write("next\n"));
  EXPECT_EQ(get(n(1)), big);
  EXPECT_EQ(get(p_), "next\n");
}

TEST_F(RotatingWriterTest, SetLimitsRemovesSurplusFilesAtOnceAndShrinksTheNextWrite) {
  // Files 3 to 6 and 101 lie beyond what either limit keeps; 101 is not contiguous with the rest,
  // yet it must be removed too.
  for (int i : {1, 2, 3, 4, 5, 6, 101}) put(n(i), fmt::format("file {}\n", i));
  std::shared_ptr<rotatingWriter> w = open(2, 5);
  ASSERT_TRUE(w);
  const std::string half(kMiB + kMiB / 2, 'h');
  ASSERT_TRUE(w->Write(half));  // below 2 MiB

  // Lowering the limits removes P.3 onward right away, before any write, while P itself keeps its
  // 1.5 MiB.
  w->SetLimits(1, 2);
  EXPECT_EQ(get(n(1)), "file 1\n");
  EXPECT_EQ(get(n(2)), "file 2\n");
  for (int i : {3, 4, 5, 6, 101}) EXPECT_FALSE(fs::exists(n(i))) << n(i);

  // 1.5 MiB plus 6 bytes is over the new 1 MiB limit, so this write rotates: P goes to P.1, P.1 to
  // P.2, and the old P.2 is dropped.
  ASSERT_TRUE(w->Write("small\n"));  // the 1 MiB limit now applies
  EXPECT_EQ(get(n(1)), half);
  EXPECT_EQ(get(n(2)), "file 1\n");
  EXPECT_EQ(get(p_), "small\n");
}

TEST_F(RotatingWriterTest, FailedRotationIsReportedAndLaterWritesTryAgain) {
  const std::string current(kMiB - 1, 'c');
  put(p_, current);
  // A non-empty directory where P.1 must go makes the rename fail.
  fs::create_directory(n(1));
  put(n(1) + "/keep", "x");
  // With one file kept, rotation must rename P onto P.1, which the non-empty directory blocks.
  std::shared_ptr<rotatingWriter> w = open(1, 1);
  ASSERT_TRUE(w);

  ::testing::internal::CaptureStderr();
  // 1048575 plus 5 bytes passes the limit, so this write attempts a rotation.
  Result<std::size_t> lost = w->Write("lost\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "log rotation failed: rename " + p_ + " " + n(1) + ": Is a directory\n");
  ASSERT_FALSE(lost);
  // The failed rotation is reported on stderr, the write itself then fails on the file descriptor,
  // and P keeps its old content without the record.
  EXPECT_EQ(lost.error().message(), "write " + p_ + ": Bad file descriptor");
  EXPECT_EQ(get(p_), current);

  fs::remove_all(n(1));
  // The failure is not sticky: the next write tries the rename again and, now that it succeeds,
  // moves the old content to P.1.
  ASSERT_TRUE(w->Write("kept\n"));
  EXPECT_EQ(get(n(1)), current);
  EXPECT_EQ(get(p_), "kept\n");
}

TEST_F(RotatingWriterTest, OpenAndCloseErrors) {
  // The parent directory doesn't exist, so opening fails with the ENOENT text.
  Result<std::shared_ptr<rotatingWriter>> missing = openRotatingWriter(dir_ + "/no/such/log", 1, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/no/such/log: No such file or directory");

  std::shared_ptr<rotatingWriter> w = open(1, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Close());
  // A second Close reports EINVAL, and a write after Close fails.
  tq::Status again = w->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EINVAL);
  EXPECT_FALSE(w->Write("after close\n"));
}

// Many threads writing through rotations: every line must arrive whole and
// each thread's lines in order, spread over the current and rotated files.
TEST_F(RotatingWriterTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  // Each line is 291 bytes (t, digit, space, i, five digits, space, 280 letters, newline), so 4
  // threads of 1500 lines give 1746000 bytes, more than one 1 MiB file; the current file and three
  // rotated ones together hold all of it.
  std::shared_ptr<rotatingWriter> w = open(1, 3);
  ASSERT_TRUE(w);
  // Each thread fills its line with its own letter, so a line mixing two writers fails the exact
  // comparison below.
  const auto line = [](int t, int i) { return fmt::format("t{} i{:05} {}\n", t, i, std::string(280, 'a' + t)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(w->Write(line(t, i)));
    });
  }
  for (std::thread& th : threads) th.join();

  ASSERT_TRUE(fs::exists(n(1))) << "the test should cross a rotation";
  std::map<int, int> next;  // thread -> next expected line number
  // Reads the oldest file first, so each thread's line numbers must rise by exactly one across
  // file boundaries.
  for (const std::string& file : {n(3), n(2), n(1), p_}) {
    if (!fs::exists(file)) continue;
    const std::string text = get(file);
    EXPECT_TRUE(text.ends_with('\n')) << file;
    for (std::string_view got : split(text, '\n')) {
      if (got.empty()) continue;
      int t = -1, i = -1;
      // Parses only the thread and line number; the whole line is then rebuilt and compared.
      ASSERT_EQ(std::sscanf(std::string(got).c_str(), "t%d i%d", &t, &i), 2) << got.substr(0, 40);
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(std::string(got) + "\n", line(t, i));
      // A missing, duplicated or reordered line shows as a mismatch with the next expected number,
      // which starts at 0 because the map default-constructs it.
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
  }
  // Every thread's count must reach 1500, so no line was lost in any rotation.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace tq
