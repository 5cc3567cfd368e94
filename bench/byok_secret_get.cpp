// `byok_secret_get` through the host's socket, beside `secret-tool lookup` for the same item in the
// same run, both against gnome-keyring on a private session bus started here. The ratio of wall
// times says what a front end gains by asking the host instead of running the tool.
//
//   byok_secret_get PATH_TO_HOST [CALLS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

// Times reading one stored secret in two ways, a request on an open socket to the host and a fresh
// `secret-tool` process per read, and reports the ratio. The setup runs in a fixed order: a
// temporary folder and environment, then the bus, the keyring daemon and the host, each started by
// `spawn` and inheriting that environment. The secret is stored through the host before any
// timing, so both sides look up the same item. A status of 0 or 1 passes from step to step, and
// the first failure ends the measuring. Once the host has been started, every path ends by
// stopping the three process groups and deleting the folder.
extern char** environ;

namespace {

using velkor::bench::connect_to;
using velkor::bench::round_trip;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Pasted unescaped into the JSON request and searched for verbatim in the reply, so it must hold
// no quote, backslash or control character.
constexpr const char* kSecret = "bench-secret-value";
constexpr const char* kPassword = "bench-keyring-password";

// -1 marks what is absent: a process that did not start, or a stream that was not piped. The
// caller closes the descriptors and reaps the process.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts a program in a process group of its own, optionally with pipes for standard input and output.
Child spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out, bool quiet) {
  Child child;
  // Both pipes are close-on-exec, so a child keeps just the end that is duplicated onto its
  // standard stream. Without this the keyring daemon would hold a write end of its own input and
  // never see it end.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe_in && ::pipe2(in, O_CLOEXEC) != 0) return child;
  if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered after the child's own pid, which is what lets `stop_group`
  // signal `-pid`.
  posix_spawnattr_setpgroup(&attr, 0);
  // The pointers borrow from `args`, which outlives the spawn call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's end of each pipe. For output this means a child that exits
  // without printing gives end of file instead of a read that blocks forever.
  if (pipe_in) {
    ::close(in[0]);
    child.stdin_fd = in[1];
  }
  if (pipe_out) {
    ::close(out[1]);
    child.stdout_fd = out[0];
  }
  return child;
}

// Asks the whole group to end, waits for its leader, then kills whatever members remain. The guard
// matters: negating -1 would signal process 1, and 0 would signal this program's own group.
void stop_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::kill(-pid, SIGKILL);
}

// Prints the message and returns 1, so callers can use the result directly as an exit code or a
// status.
int fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 300;
  // `mkdtemp` writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path home = root / "home";
  fs::create_directories(home / ".local" / "share" / "keyrings");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string bus_socket = (root / "bus").string();
  const std::string host_socket = (root / "host.sock").string();
  {
    // A session bus that activates nothing: only the keyring started below serves secrets on it.
    std::ofstream conf(root / "session.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
         << bus_socket
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  // These must be set before the first `spawn`, which hands the current environment to each child.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("VELKOR_IPC_SOCKET", host_socket.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_socket).c_str(), 1);
  unsetenv("DISPLAY");

  // `--nofork` keeps the daemon as the direct child, so its pid stays the one to stop and reap.
  Child bus = spawn({"dbus-daemon", "--config-file=" + (root / "session.conf").string(), "--nofork", "--nopidfile",
                     "--print-address=1"},
                    false, true, true);
  if (bus.pid < 0) return fail("cannot start dbus-daemon");
  char address[512] = {};
  // Used as a readiness signal: the read blocks until the daemon prints its address. The text
  // itself is not used, since the socket path was chosen above.
  if (::read(bus.stdout_fd, address, sizeof address - 1) <= 0) return fail("dbus-daemon did not start");

  Child keyring =
      spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, true, false, true);
  if (keyring.pid < 0) return fail("cannot start gnome-keyring-daemon");
  // The daemon takes the password from standard input up to its end, so the descriptor is closed
  // right after the write.
  if (::write(keyring.stdin_fd, kPassword, std::strlen(kPassword)) < 0) return fail("cannot unlock the keyring");
  ::close(keyring.stdin_fd);

  Child host = spawn({argv[1]}, false, false, true);
  int fd = -1;
  // Up to 600 tries 50 ms apart, so roughly 30 s before giving up.
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = connect_to(host_socket);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = 0;
  if (fd < 0) {
    status = fail("host did not open its socket");
  } else {
    std::string reply;
    const std::string set = std::string("{\"type\":\"invoke\",\"id\":1,\"cmd\":\"byok_secret_set\",\"args\":{") +
                            "\"service\":\"bench\",\"account\":\"user\",\"secret\":\"" + kSecret + "\"}}\n";
    // The keyring needs a moment to take its name and create its login collection.
    bool stored = false;
    // Up to 200 tries 100 ms apart, about 20 s of pauses plus the time of the round trips.
    for (int i = 0; i < 200 && !stored; ++i) {
      stored = round_trip(fd, set, reply) && reply.find("\"ok\":null") != std::string::npos;
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stored) {
      status = fail("the keyring did not take the secret");
    } else {
      const std::string get =
          "{\"type\":\"invoke\",\"id\":2,\"cmd\":\"byok_secret_get\",\"args\":{\"service\":\"bench\","
          "\"account\":\"user\"}}\n";
      std::vector<double> host_us, tool_us;
      // Records a sample only when the reply holds the secret, so an error answer cannot count as
      // a fast read.
      const auto host_call = [&] {
        const auto t0 = Clock::now();
        if (!round_trip(fd, get, reply) || reply.find(kSecret) == std::string::npos) {
          return fail("byok_secret_get did not answer the secret");
        }
        host_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        return 0;
      };
      // The sample covers process start, lookup and exit. The tool's output goes to the null
      // device, so its exit status alone tells success.
      const auto tool_call = [&] {
        const auto t0 = Clock::now();
        Child tool = spawn({"secret-tool", "lookup", "service", "bench", "account", "user"}, false, false, true);
        int ws = 0;
        if (tool.pid < 0 || ::waitpid(tool.pid, &ws, 0) != tool.pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
          return fail("secret-tool lookup failed");
        }
        tool_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        return 0;
      };
      // One of each to warm up, then pairs alternating which goes first (A, B, B, A...).
      status = host_call();
      if (status == 0) status = tool_call();
      // Drops the warm-up samples, which would otherwise form an extra pair.
      host_us.clear();
      tool_us.clear();
      // Call 0 runs host then tool, call 1 tool then host. Each finished pass adds one sample to
      // both vectors, so equal indexes stay a pair for `paired_ratio`.
      for (int i = 0; i < calls && status == 0; ++i) {
        status = i % 2 == 0 ? host_call() : tool_call();
        if (status == 0) status = i % 2 == 0 ? tool_call() : host_call();
      }
      if (status == 0) {
        const double host_med = velkor::bench::median(host_us), tool_med = velkor::bench::median(tool_us);
        std::printf("calls: %d, medians\n", calls);
        std::printf("%-28s %8.1f us per call\n", "byok_secret_get (host IPC)", host_med);
        std::printf("%-28s %8.1f us per call\n", "secret-tool lookup", tool_med);
        // The ratio is the median of per-pair ratios, not the quotient of the two medians. Host
        // 100, 200, 300 against tool 1000, 1000, 2000 gives 0.1, 0.2, 0.15, so 0.15, while the
        // medians give 200 / 1000 = 0.2.
        velkor::bench::report_row("byok_secret_get / secret-tool lookup", host_med, tool_med, "us",
                                  velkor::bench::paired_ratio(host_us, tool_us), 0);
      }
    }
    ::close(fd);
  }
  // Stopped in reverse order of starting, so the bus outlives its clients, and the folder goes
  // last because their sockets and files live in it.
  stop_group(host.pid);
  stop_group(keyring.pid);
  stop_group(bus.pid);
  ::close(bus.stdout_fd);
  fs::remove_all(root);
  return status;
}
