/*
 * Tests the configuration store against a fresh temporary folder per test. Opening must create or
 * upgrade the file. Refused opens and failed updates must leave both the file and the in-memory
 * configuration untouched. Reloads and concurrent updates must keep memory and disk in step. The
 * fixture creates the folder in SetUp and removes it in TearDown, restoring write permission first
 * so a test that locked the folder can still be cleaned up. Helpers read and write config.json
 * directly and list any other files, so each test can check that an atomic write left no temporary
 * file behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/codec.h"
#include "config/ipam.h"
#include "config/store.h"
#include "support/config_fixtures.h"
#include "util/fs.h"
#include "util/netip.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-store-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so after this line tmpl holds the real folder
    // name; a failure stops the test before any path is used.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.json";
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  std::string read() const {
    Result<std::string> data = readFile(path_);
    EXPECT_TRUE(data) << data.error().message();
    // On a failed read the EXPECT has already recorded the error, and an empty string is returned
    // so the calling comparison fails instead of crashing.
    return data ? *data : "";
  }
  // An ASSERT inside a void helper returns only from the helper, not from the calling test.
  void write(const std::string& text) const { ASSERT_TRUE(writeFileAtomic(path_, std::string_view(text), 0600)); }

  // Every file in the folder other than config.json: temporary files must
  // never be left behind.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> stray;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "config.json") stray.push_back(e.path().filename());
    }
    return stray;
  }

  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> store = openStore(path_);
    EXPECT_TRUE(store) << store.error().message();
    // Returns null on failure, which is why every caller checks ASSERT_NE against nullptr before
    // using the store.
    return store ? std::move(*store) : nullptr;
  }

  std::string dir_;
  std::string path_;
};

// clone is checked against a round trip through configText and parseConfigText, so any field the
// text form leaves out must also be left out by the copy, as admin shows.
TEST(Clone, EqualsSaveAndLoadOfARichConfiguration) {
  Config rich = testing::richConfig(40);
  rich.admin = Admin{"root", "hash"};  // never written, so never copied

  Result<Config> reloaded = parseConfigText(configText(rich));
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  const Config copy = clone(rich);
  EXPECT_EQ(copy, *reloaded);
  EXPECT_FALSE(copy.admin.has_value());
  EXPECT_EQ(configText(copy), configText(rich));

  // Nothing is shared: changing the copy leaves the original alone.
  Config changed = clone(rich);
  changed.users[0].mfa->keys[0].credential.id.push_back(1);
  changed.peers[1].dns.clear();
  EXPECT_NE(changed.users[0].mfa, rich.users[0].mfa);
  EXPECT_EQ(rich.peers[1].dns, std::vector<std::string>{"1.1.1.1"});
}

TEST_F(StoreTest, OpenOnAMissingFileCreatesACompleteFile) {
  auto store = open();
  ASSERT_NE(store, nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
  // bits, so 0600 means exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(strayFiles().empty());

  Result<Config> onDisk = parseConfigText(read());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, store->Get());
  EXPECT_EQ(onDisk->version, 2);
  ASSERT_EQ(onDisk->users.size(), 1u);
  EXPECT_EQ(onDisk->users[0].username, "admin");
  EXPECT_EQ(onDisk->users[0].passwordHash, "");
  EXPECT_EQ(onDisk->server.privateKey.size(), 44u);
  // The exact network is picked by the store, so only its shape is checked: a /24 inside one of
  // the three private IPv4 ranges.
  const auto net = IPPrefix::parse(onDisk->server.ipv4);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->bits(), 24);
  EXPECT_TRUE(IPPrefix::parse("10.0.0.0/8")->contains(net->addr()) ||
              IPPrefix::parse("172.16.0.0/12")->contains(net->addr()) ||
              IPPrefix::parse("192.168.0.0/16")->contains(net->addr()));

  // A second open keeps the identity.
  const std::string first = read();
  // A second open must neither regenerate keys nor rewrite the file, shown by the bytes matching
  // the first read exactly.
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(read(), first);
}

TEST_F(StoreTest, RefusedFilesAreNeverTouched) {
  struct Case {
    std::string name, text, want;
  };
  // Each want is only the start of the expected message; rfind(want, 0) returns 0 only when the
  // message begins with want, so trailing detail may vary.
  const Case cases[] = {
      {"newer version", R"({"version": 3})", path_ + ": config version 3 is newer than this program supports"},
      {"not JSON", "{\"version\": 2,", path_ + ": invalid JSON"},
      {"wrong type", R"({"server": {"listenPort": "51820"}})", path_ + ": server.listenPort"},
      {"invalid", R"({"server": {"ipv4": "10.8.0.1/24"}})",
       path_ + ": IPv4 network must be the network address, e.g. 10.8.0.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    Result<std::unique_ptr<Store>> store = openStore(path_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message().rfind(c.want, 0), 0u) << store.error().message();
    EXPECT_EQ(read(), c.text);
    EXPECT_TRUE(strayFiles().empty());
  }
}

TEST_F(StoreTest, OldFormatIsUpgradedOnOpen) {
  // Old layout with no version, a top-level admin and a token without userId; opening must rewrite
  // it as version 2, move admin into users and link the token to that user.
  write(R"({"admin": {"username": "root", "passwordHash": "h"}, "apiTokens": [{"id": "t", "name": "n"}]})");
  auto store = open();
  ASSERT_NE(store, nullptr);
  const std::string text = read();
  EXPECT_NE(text.find("\"version\": 2"), std::string::npos);
  EXPECT_EQ(text.find("\"admin\""), std::string::npos);
  const Config cfg = store->Get();
  ASSERT_EQ(cfg.users.size(), 1u);
  EXPECT_EQ(cfg.users[0].username, "root");
  EXPECT_EQ(cfg.apiTokens[0].userId, cfg.users[0].id);
}

TEST_F(StoreTest, FailedUpdatesChangeNeitherMemoryNorFile) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Update([](Config& c) -> Status {
    Peer p;
    p.id = testing::fakeID(7);
    p.name = "laptop";
    p.ipv4 = IPAddr::v4(IPPrefix::parse(c.server.ipv4)->addr().v4Value() + 2).str();
    c.peers.push_back(p);
    return {};
  }));
  const std::string before = read();
  const Config current = store->Get();

  // A broken rule is the caller's fault: a user error with the rule's text.
  Status dup = store->Update([](Config& c) -> Status {
    // Copying peer 0 keeps its ipv4, so the only rule broken is the repeated address, which the
    // message names.
    Peer p = c.peers[0];
    p.id = testing::fakeID(8);
    p.name = "phone";
    c.peers.push_back(p);
    return {};
  });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().isUser());
  EXPECT_EQ(dup.error().message(), fmt::format("address {} is used twice", current.peers[0].ipv4));

  // The change's own error comes back unchanged.
  Status refused = store->Update([](Config& c) -> Status {
    // The change alters c before failing, so the checks below prove the altered working copy is
    // thrown away rather than kept.
    c.peers.clear();
    return fail(badRequest("peer {} is busy", 7));
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isUser());
  EXPECT_EQ(refused.error().message(), "peer 7 is busy");

  EXPECT_EQ(read(), before);
  EXPECT_EQ(store->Get(), current);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(StoreTest, WriteFailureKeepsTheOldFileAndNoTemporaryFile) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  const Config before = store->Get();

  // A folder where the file should be: creating the temporary file works,
  // the rename onto the target does not.
  const std::string saved = read();
  // The file is moved aside and a folder put at its path, so only the final rename onto the target
  // can fail.
  fs::rename(path_, dir_ + "/moved");
  fs::create_directory(path_);
  Status s = store->Update([](Config& c) -> Status {
    c.decoy.enabled = true;
    return {};
  });
  ASSERT_FALSE(s);
  // A failed rename is a system error, not the caller's fault, unlike the rule failures in the
  // previous test.
  EXPECT_FALSE(s.error().isUser());
  EXPECT_EQ(store->Get(), before);
  // The folder is removed and the saved file put back so read() can compare its bytes with those
  // saved before the update.
  fs::remove(path_);
  fs::rename(dir_ + "/moved", path_);
  EXPECT_EQ(read(), saved);
  EXPECT_TRUE(strayFiles().empty());
}

// An unwritable folder. Root is not stopped by permissions, so as root the
// update runs in a child process that has dropped to an unprivileged user.
TEST_F(StoreTest, UnwritableFolderFailsWithTheSystemError) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  const Config before = store->Get();
  // Results come back as exit codes because gtest assertions made in a forked child would not
  // reach the parent's report.
  auto attempt = [&]() -> int {
    Status s = store->Update([](Config& c) -> Status {
      c.decoy.enabled = true;
      return {};
    });
    if (s) return 10;
    if (s.error().sysErrno() != EACCES) return 11;
    if (!(store->Get() == before)) return 12;
    return 0;
  };

  // With 0555 the folder is not writable, so the temporary file cannot be created; TearDown
  // restores 0700.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Groups are dropped first and the gid set before the uid, because once setresuid gives up
      // root the process can no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(20);
      }
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: update succeeded, 11: wrong errno, 12: memory changed, 20: setuid";
  }
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(StoreTest, RootKeepsTheOwnerOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto store = open();
  ASSERT_NE(store, nullptr);
  // As root the atomic replace creates a new file, so the store must give it the old file's owner
  // and group; the mode must stay 0600.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(store->Update([](Config& c) -> Status {
    c.decoy.page = "blank";
    return {};
  }));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, ReloadReplacesOrKeepsTheConfiguration) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  std::vector<std::pair<std::string, std::string>> seen;
  // The observer records the previous and current decoy page for each configuration that actually
  // takes effect.
  store->SetObserver([&](const Config& prev, const Config& cur) { seen.emplace_back(prev.decoy.page, cur.decoy.page); });

  Config edited = store->Get();
  edited.decoy.page = "soon";
  write(configText(edited));
  // Reload picks up a file changed behind the store's back.
  ASSERT_TRUE(store->Reload());
  EXPECT_EQ(store->Get().decoy.page, "soon");

  write("{ broken");
  Status broken = store->Reload();
  EXPECT_FALSE(broken);
  edited.server.mtu = 99;
  write(configText(edited));
  // Neither a parse failure nor a validation failure replaces the configuration or calls the
  // observer.
  Status invalid = store->Reload();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "MTU must be 1280–9000");
  EXPECT_EQ(store->Get().decoy.page, "soon");

  ASSERT_TRUE(store->Update([](Config& c) -> Status {
    c.decoy.page = "blank";
    return {};
  }));
  // Exactly two calls: the successful reload from the default nginx page to "soon", then the
  // update; failed reloads add nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"nginx", "soon"}, {"soon", "blank"}}));
}

TEST_F(StoreTest, ConcurrentUpdatesAreAllKeptInOrder) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Status s = store->Update([&](Config& c) -> Status {
          // The free address is chosen inside the update, so each change sees every peer committed
          // before it; otherwise two peers could get one address and the duplicate rule would fail
          // an update.
          Result<IPAddr> addr = nextFreeIPv4(c);
          if (!addr) return fail(addr.error());
          Peer p;
          // t*100+i is distinct for every t below 4 and i below 10, so all 40 peers have different
          // ids.
          p.id = testing::fakeID(static_cast<uint32_t>(t * 100 + i));
          p.name = fmt::format("t{}-{}", t, i);
          p.ipv4 = addr->str();
          c.peers.push_back(p);
          return {};
        });
        EXPECT_TRUE(s) << s.error().message();
        (void)store->Get();
      }
    });
  }
  for (auto& th : threads) th.join();
  const Config cfg = store->Get();
  EXPECT_EQ(cfg.peers.size(), static_cast<std::size_t>(kThreads * kEach));
  // After the last update the file text equals the in-memory configuration, so no write landed out
  // of order.
  EXPECT_EQ(configText(cfg), read());
}

TEST_F(StoreTest, WriteFileAtomicSetsTheModeWhateverTheUmask) {
  // A 0077 umask would strip group and other read from 0644, so getting 0644 shows the mode is set
  // explicitly.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(writeFileAtomic(path_, std::string_view("one"), 0644));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_TRUE(writeFileAtomic(path_, boost::json::value{{"b", 1}, {"a", "<x>"}}, 0600));
  EXPECT_EQ(read(), "{\n  \"b\": 1,\n  \"a\": \"\\u003cx\\u003e\"\n}\n");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A missing parent folder fails with ENOENT and leaves nothing in dir_.
  Status missing = writeFileAtomic(dir_ + "/no/such/config.json", std::string_view("x"), 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_TRUE(strayFiles().empty());
}

}  // namespace
}  // namespace tq
