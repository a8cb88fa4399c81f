/*
 * Turns the argument list into one action and an exit status. runMain sends a first argument that
 * does not start with a dash to runCommand, and everything else to runFlags. runFlags parses flags
 * into a Modes value and runs the first mode that is set, in the order version, passwd, down,
 * check, and otherwise the service. Failures travel back as error values, and only runMain prints
 * them. usageText and runFlags build the same flag set through defineFlags, so the listing shows
 * what the parser accepts.
 */
#include "cli/cli.h"

#include <climits>
#include <ostream>

#include <unistd.h>

#include "cli/flags.h"
#include "cli/password.h"
#include "config/store.h"
#include "config/validate.h"
#include "net/kernel.h"
#include "service/run.h"
#include "util/product.h"
#include "util/strings.h"

namespace tq {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printVersion(Console& console) { console.out << kDisplayName << ' ' << kVersion << '\n'; }

// Commands and modes that later parts of the product provide.
Error notAvailable(std::string_view what) {
  return errorf("{} is not available in this version yet", what);
}

Result<int> runCommand(const std::string& name, const std::vector<std::string>& /*args*/,
                       Console& console) {
  if (name == "help") {
    console.err << usageText(defaultConfigPath());
    return kExitOK;
  }
  if (name == "version") {
    printVersion(console);
    return kExitOK;
  }
  // These names are recognised but end in an error, so they give status 1 rather than the usage
  // text.
  if (name == "install" || name == "update" || name == "uninstall" || name == "passwd") {
    return fail(notAvailable(fmt::format("the {} command", name)));
  }
  // Any other name, the empty one included, prints the usage and fails.
  console.err << usageText(defaultConfigPath());
  return fail(errorf("unknown command {}", quote(name)));
}

struct Modes {
  std::string config;
  bool passwd = false;
  bool down = false;
  bool check = false;
  bool version = false;
};

// m.config must hold the default path before this is called.
void defineFlags(FlagSet& flags, Modes& m) {
  // The targets point into m, so m must outlive every parse of flags; its current values become
  // the listed defaults.
  flags.stringFlag("config", "path", &m.config, "path to config.json; logs and stats are kept next to it");
  flags.boolFlag("passwd", &m.passwd,
                 "set a user's password and exit (username as argument; default: the first user)");
  flags.boolFlag("down", &m.down, "remove the WireGuard interface and firewall rules and exit");
  flags.boolFlag("check", &m.check, "check that config.json is valid for this version and exit");
  flags.boolFlag("version", &m.version, "print the version and exit");
}

Result<int> runFlags(const std::vector<std::string>& args, Console& console) {
  Modes m;
  m.config = defaultConfigPath();
  FlagSet flags;
  defineFlags(flags, m);

  FlagSet::Outcome outcome = flags.parse(args);
  // -h or -help prints the usage and counts as success, with status 0.
  if (std::holds_alternative<FlagSet::Help>(outcome)) {
    console.err << usageText(defaultConfigPath());
    return kExitOK;
  }
  if (const auto* bad = std::get_if<FlagSet::ParseError>(&outcome)) {
    console.err << bad->message << '\n' << usageText(defaultConfigPath());
    return kExitUsage;
  }
  // Neither Help nor ParseError, so the variant holds the positional arguments.
  const auto& positional = std::get<std::vector<std::string>>(outcome);

  // Only the first mode that is set runs: -version -down prints the version and leaves the
  // interface alone.
  if (m.version) {
    printVersion(console);
    return kExitOK;
  }
  if (m.passwd) {
    // An empty name is passed on when no argument follows; setPassword then picks the first user.
    const std::string user = positional.empty() ? "" : positional.front();
    if (Status s = setPassword(m.config, user, console); !s) return fail(s.error());
    console.err << fmt::format("If the service is running: systemctl reload {}\n", kServiceName);
    return kExitOK;
  }
  if (m.down) {
    if (Status s = teardown(m.config); !s) return fail(s.error());
    return kExitOK;
  }
  if (m.check) {
    if (Status s = checkConfig(m.config, console); !s) return fail(s.error());
    return kExitOK;
  }
  // Positional arguments other than -passwd's user name are ignored.
  if (Status s = runService(m.config, console.err); !s) return fail(s.error());
  return kExitOK;
}

}  // namespace

std::string usageText(const std::string& defaultConfig) {
  const std::string_view n = kDisplayName;
  std::string text = fmt::format(
      "{0} {1} — WireGuard server manager\n"
      "\n"
      "Usage (as root):\n"
      "  {0} install [-domain vpn.example.com] [-email admin@example.com] "
      "[-endpoint host] [-port 51820] [-y]\n"
      "        set up user, folder, config, sysctls and systemd service; start it.\n"
      "        In a terminal it asks for the settings no flag gave; -y never asks\n"
      "  {0} update [-force]\n"
      "        replace the installed binary with this one and restart\n"
      "  {0} uninstall [-purge] [-y]\n"
      "        remove the service, interface and firewall table (-purge also deletes {2})\n"
      "  {0} passwd [username]\n"
      "        set a user's password (default: the first user) of the installed service\n"
      "  {0} version\n"
      "\n"
      "Without a command it runs the service:\n"
      "  {0} [-config path] [-passwd] [-check] [-down]\n",
      n, kVersion, kInstallDir);

  // The listing shows the defaults the parser would use.
  Modes m;
  // Filled the way runFlags fills it, so "(default ...)" shows the path the parser would start
  // from.
  m.config = defaultConfig;
  FlagSet flags;
  defineFlags(flags, m);
  return text + flags.listing();
}

std::string defaultConfigPath() {
  char buf[PATH_MAX];
  // One byte is held back and n is used as the length, since readlink does not add a terminating
  // NUL.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "config.json";
  const std::string exe(buf, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "config.json";
  // e.g. /opt/tq/tarnquill gives /opt/tq/config.json; the slash is kept.
  return exe.substr(0, slash + 1) + "config.json";
}

Status teardown(const std::string& path) {
  Result<Config> cfg = loadConfigFile(path);
  if (!cfg) return fail(cfg.error());
  Result<std::unique_ptr<Kernel>> kernel = newKernel();
  if (!kernel) return fail(kernel.error());
  Status down = (*kernel)->Down(*cfg);
  (void)(*kernel)->Close();  // the result of Down is what the caller needs
  return down;
}

Status checkConfig(const std::string& path, Console& console) {
  Result<Config> cfg = loadConfigFile(path);
  if (!cfg) return fail(cfg.error());
  // The error is prefixed with the path, so the message names the file that failed.
  if (Status valid = validate(*cfg); !valid) return fail(wrapf(valid.error(), "{}", path));
  console.out << "config OK\n";
  return {};
}

// e.g. ["install", "-y"] runs runCommand("install", ["-y"]), while ["-check"] and [] go to
// runFlags, and the empty list runs the service.
int runMain(const std::vector<std::string>& args, Console& console) {
  // A first argument that does not start with a dash (an empty one too)
  // names a command; everything else is flags.
  Result<int> status = (!args.empty() && (args[0].empty() || args[0][0] != '-'))
                           ? runCommand(args[0], std::vector<std::string>(args.begin() + 1, args.end()), console)
                           : runFlags(args, console);
  // Every error, whether from a command or a mode, ends here as one line on standard error and
  // status 1.
  if (!status) {
    console.err << kDisplayName << ": " << status.error().message() << '\n';
    return kExitFailure;
  }
  return *status;
}

}  // namespace tq
