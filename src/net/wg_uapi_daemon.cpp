// Starting wireguard-go for a name, on hosts whose kernel has no WireGuard.
//
// `wireguard-go <name>` creates the tun link and the control socket, starts
// a copy of itself in the background and exits; so the process we spawn is
// short-lived and its exit status tells whether the device exists.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/wg_uapi.h"
#include "util/strings.h"

extern char** environ;

namespace tq::uapi {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(5);

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The last non-empty line of the daemon's output: its error, after any
// banner it prints first.
std::string lastLine(std::string_view out) {
  std::string_view last;
  for (std::string_view line : split(out, '\n')) {
    line = trimSpace(line);
    if (!line.empty()) last = line;
  }
  return std::string(last);
}

// Our environment minus the variables wireguard-go uses between its two
// processes: inheriting WG_PROCESS_FOREGROUND=1 would keep it in front,
// and with LOG_LEVEL the background copy keeps our pipe open for good.
std::vector<std::string> daemonEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("WG_PROCESS_FOREGROUND=") || v.starts_with("WG_TUN_FD=") ||
        v.starts_with("WG_UAPI_FD=") || v.starts_with("LOG_LEVEL=")) {
      continue;
    }
    env.emplace_back(v);
  }
  return env;
}

// Collects the output until the spawned process closes the pipe (exits) or
// the deadline passes; false on time-out.
bool readUntilClosed(int fd, Clock::time_point deadline, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Only the tail matters for the message; keep memory bounded.
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 65536) out.erase(0, out.size() - 16384);
  }
}

}  // namespace

std::optional<std::string> daemonPath() {
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/wireguard-go", dir);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Status startDaemon(const std::string& name) {
  if (name.empty() || name.size() > 15 || name.find('/') != std::string::npos) {
    return fail(errorf("bad interface name \"{}\"", name));
  }
  const auto program = daemonPath();
  if (!program) return fail(Error("wireguard-go is not installed"));
  const auto deadline = Clock::now() + kStartTimeout;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<std::string> env = daemonEnv();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "wireguard-go", arg1 = name;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = -1;
  const int spawnErr = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawnErr != 0) {
    ::close(pipeFds[0]);
    return fail(sysError(fmt::format("start {}", *program), spawnErr));
  }

  std::string out;
  const bool exited = readUntilClosed(pipeFds[0], deadline, out);
  ::close(pipeFds[0]);
  if (!exited) {
    // It should have gone to the background long ago; it is ours to end.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(errorf("wireguard-go {}: did not start within {} s", name, kStartTimeout.count()));
  }
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // ECHILD: SIGCHLD is ignored in this process, the status is lost; the
  // socket below still tells whether the device came up.
  if (w == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    const std::string why = lastLine(out);
    const std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                              : fmt::format("killed by signal {}", WTERMSIG(status));
    return fail(why.empty() ? errorf("wireguard-go {}: {}", name, how)
                            : errorf("wireguard-go {}: {}: {}", name, how, why));
  }

  // The background copy takes over the socket and then re-applies its own
  // MTU to the link; once it answers a request it is done with both, so a
  // caller may change the link from here on.
  while (!get(name)) {
    if (msLeft(deadline) == 0) {
      return fail(errorf("wireguard-go {}: no answer on {} within {} s", name, socketPath(name),
                         kStartTimeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

}  // namespace tq::uapi
