/*
 * Drives the command-line entry point in-process: each test builds an argument list, hands runMain
 * a Console of two string streams and an input descriptor, and then inspects the exit status, both
 * streams and the config file on disk. A pipe supplies non-interactive input and a pseudo-terminal
 * supplies interactive input, which switches the password prompt from one plain read to a
 * repeated, confirmed read. The fixture gives each test its own temporary folder and config path,
 * and its helpers read the file back through the program's own read and parse routines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/secrets.h"
#include "cli/cli.h"
#include "config/codec.h"
#include "config/store.h"
#include "util/fs.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// One run of the command line with captured output and the given bytes on
// standard input (a pipe, so not a terminal).
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The whole input is written and the write end closed before runMain starts, so reads see the
// bytes and then end of file; the input therefore has to fit in the pipe's buffer.
Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream out, err;
  Console console{out, err, fds[0]};
  Outcome r;
  r.status = runMain(args, console);
  ::close(fds[0]);
  r.out = out.str();
  r.err = err.str();
  return r;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Builds test input by repetition; a count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class CLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template is a local array because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tq-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Read or parse failures are recorded as test failures, but a default Config is still returned
  // so the calling test goes on to its own checks.
  Config load() const {
    Result<std::string> text = readFile(path_);
    EXPECT_TRUE(text);
    Result<Config> cfg = parseConfigText(text ? *text : "");
    EXPECT_TRUE(cfg);
    return cfg ? *cfg : Config{};
  }
  void writeConfig(const std::string& text) const {
    ASSERT_TRUE(writeFileAtomic(path_, std::string_view(text), 0600));
  }
  std::string fileText() const {
    Result<std::string> text = readFile(path_);
    // A missing file reads as <missing>, which no written config equals, so before-and-after
    // comparisons still detect a file that appears or disappears.
    return text ? *text : "<missing>";
  }

  std::string dir_, path_;
};

TEST(CommandLine, DispatchAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;      // exact standard output
    std::string errPart;  // must appear on standard error
  };
  const std::string version = "TARNQUILL v0.4.0\n";
  // Version and help exit 0, flag parsing errors exit 2, and unknown or unavailable commands and
  // failing work exit 1; the version goes to standard output and the help text to standard error.
  const Case cases[] = {
      {{"version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-version", "-check", "-down", "-passwd"}, 0, version, ""},  // -version wins
      {{"help"}, 0, "", "Usage (as root):"},
      {{"-h"}, 0, "", "Without a command it runs the service:"},
      {{"-help"}, 0, "", "Usage (as root):"},
      {{"-check", "--help"}, 0, "", "Usage (as root):"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nTARNQUILL v0.4.0 — WireGuard server manager"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
      {{"-check=maybe"}, 2, "", "invalid boolean value \"maybe\" for -check: parse error"},
      {{"---check"}, 2, "", "bad flag syntax: ---check"},
      {{"bogus"}, 1, "", "TARNQUILL: unknown command \"bogus\"\n"},
      {{"Version"}, 1, "", "TARNQUILL: unknown command \"Version\"\n"},
      {{""}, 1, "", "TARNQUILL: unknown command \"\"\n"},
      {{"install", "-y"}, 1, "", "TARNQUILL: the install command is not available in this version yet\n"},
      {{"passwd"}, 1, "", "TARNQUILL: the passwd command"},
      // After a flag, a word is an ignored positional argument: this runs
      // the service, which cannot create its configuration there.
      {{"-config", "/nonexistent/config.json", "passwd"}, 1, "", "TARNQUILL: create temporary file for /nonexistent/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Error text is matched by substring because several messages are followed by more text, such
    // as the usage block.
    EXPECT_TRUE(contains(r.err, c.errPart)) << r.err;
  }
}

TEST(CommandLine, UsageTextLines) {
  const std::string usage = usageText("/opt/x/config.json");
  const std::string head =
      "TARNQUILL v0.4.0 — WireGuard server manager\n"
      "\n"
      "Usage (as root):\n"
      "  TARNQUILL install [-domain vpn.example.com] [-email admin@example.com] [-endpoint host] "
      "[-port 51820] [-y]\n"
      "        set up user, folder, config, sysctls and systemd service; start it.\n"
      "        In a terminal it asks for the settings no flag gave; -y never asks\n"
      "  TARNQUILL update [-force]\n"
      "        replace the installed binary with this one and restart\n"
      "  TARNQUILL uninstall [-purge] [-y]\n"
      "        remove the service, interface and firewall table (-purge also deletes /opt/tarnquill)\n"
      "  TARNQUILL passwd [username]\n"
      "        set a user's password (default: the first user) of the installed service\n"
      "  TARNQUILL version\n"
      "\n"
      "Without a command it runs the service:\n"
      "  TARNQUILL [-config path] [-passwd] [-check] [-down]\n";
  // Only the head is compared exactly; the flag list after it is checked by substring, including
  // the default path passed in.
  EXPECT_EQ(usage.substr(0, head.size()), head);
  for (const char* flag : {"-check\n", "-config path\n", "-down\n", "-passwd\n", "-version\n",
                           "(default \"/opt/x/config.json\")"}) {
    EXPECT_TRUE(contains(usage, flag)) << flag;
  }
}

TEST(CommandLine, DefaultConfigPathIsNextToTheExecutable) {
  // Only the shape is checked, because the real path depends on where the test binary lives.
  const std::string path = defaultConfigPath();
  EXPECT_EQ(fs::path(path).filename(), "config.json");
  EXPECT_TRUE(fs::path(path).is_absolute());
}

TEST_F(CLITest, CheckValidatesWithoutWriting) {
  // With no file, -check validates an empty default config, fails on its network setting and must
  // not create the file.
  Outcome r = run({"-check", "-config", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "TARNQUILL: " + path_ + ": IPv4 network must be an IPv4 CIDR between /8 and /30\n");
  EXPECT_FALSE(fs::exists(path_));

  writeConfig(R"({"version": 3})");
  r = run({"-check", "-config", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "TARNQUILL: " + path_ + ": config version 3 is newer than this program supports\n");

  writeConfig(R"({"server": {"ipv4": "10.8.0.0/24", "ipv6": "fd00::/64"}, "version": 1})");
  const std::string before = fileText();
  r = run({"-check", "-config", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "config OK\n");
  EXPECT_EQ(fileText(), before);
}

TEST_F(CLITest, PasswdCreatesTheFileAndStoresAVerifiableHash) {
  // Without a file, -passwd creates one with a default user, a generated server key and mode 0600,
  // reading one line from the non-terminal input.
  const Outcome r = run({"-passwd", "-config", path_}, "a-long-enough-password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "New password for \"admin\": Password for \"admin\" saved.\n"
            "If the service is running: systemctl reload tarnquill\n");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const Config cfg = load();
  EXPECT_EQ(cfg.version, 2);
  ASSERT_EQ(cfg.users.size(), 1u);
  EXPECT_EQ(cfg.users[0].username, "admin");
  EXPECT_EQ(cfg.users[0].passwordHash.size(), 97u);
  EXPECT_TRUE(verifyPassword(cfg.users[0].passwordHash, "a-long-enough-password"));
  EXPECT_FALSE(cfg.server.privateKey.empty());
}

TEST_F(CLITest, PasswdModeWinsOverDownAndCheck) {
  // The carriage return is stripped together with the line feed, since the stored hash verifies
  // against the password without it.
  const Outcome r = run({"-down", "-check", "-passwd", "-config", path_}, "another-long-password\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(verifyPassword(load().users[0].passwordHash, "another-long-password"));
}

TEST_F(CLITest, PasswdPicksTheUserIgnoringCase) {
  ASSERT_EQ(run({"-passwd", "-config", path_}, "first-password-1\n").status, 0);
  Config cfg = load();
  // Names are rewritten in mixed case so that the lookup of bob has to ignore case; the added user
  // starts with an empty hash and the must-change flag set.
  cfg.users[0].username = "Admin";
  User bob = cfg.users[0];
  bob.id = "00000000-0000-4000-8000-000000000002";
  bob.username = "BOB";
  bob.passwordHash = "";
  bob.mustChangePassword = true;
  cfg.users.push_back(bob);
  writeConfig(configText(cfg));

  Outcome r = run({"-passwd", "-config", path_, "bob"}, "second-password-2\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "New password for \"BOB\": "));
  cfg = load();
  EXPECT_TRUE(verifyPassword(cfg.users[1].passwordHash, "second-password-2"));
  // Setting a password clears the must-change flag and leaves the other user's hash as it was.
  EXPECT_FALSE(cfg.users[1].mustChangePassword);
  EXPECT_TRUE(verifyPassword(cfg.users[0].passwordHash, "first-password-1"));

  r = run({"-passwd", "-config", path_, "carol"}, "third-password-3\n");
  EXPECT_EQ(r.status, 1);
  // The error lists the existing names in stored order and in their stored case.
  EXPECT_EQ(r.err, "TARNQUILL: no user \"carol\"; users: Admin, BOB\n");
}

TEST_F(CLITest, PasswdRefusesBadInputAndKeepsTheHash) {
  ASSERT_EQ(run({"-passwd", "-config", path_}, "original-password\n").status, 0);
  const std::string before = fileText();
  struct Case {
    std::string name, input, errPart;
  };
  // Input must end in a line feed, and length is counted in characters, not bytes.
  const Case cases[] = {
      {"no line feed", "a-long-enough-password", "input ended without a line feed"},
      {"empty input", "", "input ended without a line feed"},
      {"eleven characters", "abcdefghijk\n", "TARNQUILL: password must be at least 12 characters\n"},
      // Eleven two-byte characters are 22 bytes but still too short.
      {"eleven accented", repeat("\xc3\xa9", 11) + "\n",
       "password must be at least 12 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"-passwd", "-config", path_}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.errPart)) << r.err;
    // Every refusal leaves the file identical to its earlier text.
    EXPECT_EQ(fileText(), before);
  }

  // Twelve of these two-byte characters make 24 bytes and exactly reach the minimum, so this one
  // is accepted.
  const std::string twelve = repeat("\xc3\xa9", 12);
  ASSERT_EQ(run({"-passwd", "-config", path_}, twelve + "\n").status, 0);
  EXPECT_TRUE(verifyPassword(load().users[0].passwordHash, twelve));
}

TEST_F(CLITest, PasswdOnARefusedFileTouchesNothing) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {R"({"version": 3})", "TARNQUILL: " + path_ + ": config version 3 is newer than this program supports\n"},
      {"{\"users\": [", "TARNQUILL: " + path_ + ": invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    const Outcome r = run({"-passwd", "-config", path_}, "a-long-enough-password\n");
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 checks only that the message starts with the expected text, leaving the
    // parser's detail after it free.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(fileText(), c.text);
  }
}

// On a terminal the password is asked twice, without echo.
TEST_F(CLITest, PasswdOnATerminalAsksTwice) {
  struct Case {
    std::string typed;
    int status;
    std::string errPart;
  };
  const Case cases[] = {
      {"terminal-password\nterminal-password\n", 0, "Repeat password: \nPassword for \"admin\" saved."},
      {"terminal-password\nterminal-passwort\n", 1, "TARNQUILL: passwords do not match\n"},
  };
  for (const Case& c : cases) {
    int master = -1, slave = -1;
    // The slave end is a terminal, so runMain prompts twice without echo; both typed lines are
    // written to the master first and wait in the terminal's input queue.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    std::ostringstream out, err;
    Console console{out, err, slave};
    EXPECT_EQ(runMain({"-passwd", "-config", path_}, console), c.status);
    EXPECT_TRUE(contains(err.str(), c.errPart)) << err.str();
    ::close(slave);
    ::close(master);
  }
  // Only the matching case saves, so after the mismatch the hash from the first case still
  // verifies.
  EXPECT_TRUE(verifyPassword(load().users[0].passwordHash, "terminal-password"));
}

}  // namespace
}  // namespace tq
