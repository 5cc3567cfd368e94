// X11 tests' desktop from C++: an Xvfb server (its display number read from -displayfd, or a
// number given to start it again on the same display), the two test monitors, openbox, and
// recorder windows (tests/x11_programs/velkor_x11_recorder.cpp) driven over their standard input.
// Every child leads a process group of its own, killed whole and reaped when its object goes.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "os/unique_fd.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velkor::testing {

// One child process with optional pipes to its standard input and from its standard output.
class RigChild {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set over the test's own environment
    bool pipe_in = false;
    bool pipe_out = false;
    int pass_fd = -1;  // handed to the child as its fd 3
  };

  RigChild(const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> env_entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      if (options.env.count(name) == 0) env_entries.push_back(entry);
    }
    for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int in_fds[2] = {-1, -1};
    int out_fds[2] = {-1, -1};
    if (options.pipe_in && ::pipe2(in_fds, O_CLOEXEC) != 0) return;
    if (options.pipe_out && ::pipe2(out_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_in) posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    if (options.pipe_out) posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (options.pipe_in) {
      ::close(in_fds[0]);
      in_ = in_fds[1];
    }
    if (options.pipe_out) {
      ::close(out_fds[1]);
      out_ = out_fds[0];
    }
  }
  ~RigChild() {
    stop();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  RigChild(const RigChild&) = delete;
  RigChild& operator=(const RigChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Ends the child's whole group and reaps it: SIGTERM first when asked (an X server then removes
  // its lock file and socket), SIGKILL after 5 s or at once.
  void stop(bool terminate_first = false) {
    if (pid_ <= 0) return;
    if (terminate_first) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          ::kill(-pid_, SIGKILL);
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of standard output, or nullopt when the time passes or output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Xvfb 1920x1080x24 without TCP; extra arguments such as "-extension", "RANDR" turn parts off.
class Xvfb {
 public:
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // On a free display number, told by the server itself; or on the given number.
  explicit Xvfb(std::optional<int> number = std::nullopt, std::vector<std::string> extra_args = {})
      : extra_args_(std::move(extra_args)) {
    if (number) {
      start_on(*number);
    } else {
      start_free();
    }
  }
  bool ok() const { return number_ >= 0 && child_ && child_->started(); }
  int number() const { return number_; }
  std::string name() const { return ":" + std::to_string(number_); }
  void stop() {
    if (child_) child_->stop(true);
    child_.reset();
  }
  // Ends the server, then holds its display number, so a server another test starts meanwhile
  // cannot take the number a client still names. An Xvfb started on the number gives it back.
  // False when it was taken already.
  bool stop_keeping_number() {
    stop();
    return number_ >= 0 && hold_number(number_);
  }
  ~Xvfb() { stop(); }

  // An Xvfb for a test that stops its server and starts another on the same number: the number
  // comes from a range that servers picking their own (from 0 up) do not reach, so none of them
  // takes it while it is free. Null when no number could be had.
  static std::unique_ptr<Xvfb> on_reserved_number() {
    const int first = kReservedFirst + static_cast<int>(::getpid() % 40) * 10;
    for (int i = 0; i < 400; ++i) {
      const int number = kReservedFirst + (first - kReservedFirst + i) % 400;
      // Free when no server has its lock or its socket name; the probe holds the name until the
      // server starts, so the other tests picking here skip it.
      if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
      if (!hold_number(number)) continue;
      auto xvfb = std::make_unique<Xvfb>(number);
      if (xvfb->ok() && xvfb->child_->pid() > 0 && ::waitpid(xvfb->child_->pid(), nullptr, WNOHANG) == 0) return xvfb;
    }
    return nullptr;
  }

 private:
  static constexpr int kReservedFirst = 600;
  // Binds the display's abstract socket name and never listens on it: a server skips or refuses a
  // number whose name is taken, and a client is refused as with no server at all.
  static bool hold_number(int number) {
    os::UniqueFd held(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (!held.valid() || ::bind(held.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    held_numbers()[number] = std::move(held);
    return true;
  }
  // Display numbers this process holds, with the socket holding each name.
  static std::map<int, os::UniqueFd>& held_numbers() {
    static std::map<int, os::UniqueFd> held;
    return held;
  }
  void start_free() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    RigChild::Options options;
    options.pass_fd = fds[1];
    // -noreset: a server resets when its last client leaves, dropping the monitors set before.
    std::vector<std::string> argv{"Xvfb", "-displayfd",   "3",         "-noreset", "-screen",
                                  "0",    "1920x1080x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    child_ = std::make_unique<RigChild>(argv, options);
    ::close(fds[1]);
    std::string text;
    char c = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(fds[0]);
    if (!text.empty()) number_ = std::atoi(text.c_str());
  }
  void start_on(int number) {
    // A number held since its server stopped goes to the new server.
    held_numbers().erase(number);
    std::vector<std::string> argv{
        "Xvfb", ":" + std::to_string(number), "-noreset", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    child_ = std::make_unique<RigChild>(argv, RigChild::Options{});
    // Ready once a client can connect.
    const std::string name = ":" + std::to_string(number);
    for (int i = 0; i < 300; ++i) {
      if (Display* d = XOpenDisplay(name.c_str())) {
        XCloseDisplay(d);
        number_ = number;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::vector<std::string> extra_args_;
  std::unique_ptr<RigChild> child_;
  int number_ = -1;
};

inline std::string x11_program(const char* name) { return std::string(VELKOR_X11_PROGRAMS_DIR) + "/" + name; }

// The two test monitors; their name atoms ({"left", "right"}), or a discarded JSON.
inline Json set_test_monitors(const std::string& display) {
  RigChild::Options options;
  options.env["DISPLAY"] = display;
  options.pipe_out = true;
  RigChild child({x11_program("velkor_x11_monitors")}, options);
  const auto line = child.read_line(std::chrono::seconds(30));
  return line ? Json::parse(*line, nullptr, false) : Json(Json::value_t::discarded);
}

// True once the root window carries the property (polled up to 30 s).
inline bool wait_for_root_property(const std::string& display, const char* property) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Atom atom = XInternAtom(d, property, False);
  bool found = false;
  for (int i = 0; i < 600 && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        count > 0) {
      found = true;
    }
    if (data != nullptr) XFree(data);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return found;
}

// One recorder window; ready once it announced its mapped window (unless started unmapped).
class Recorder {
 public:
  Recorder(const std::string& display, std::vector<std::string> args,
           std::chrono::milliseconds map_timeout = std::chrono::seconds(30)) {
    RigChild::Options options;
    options.env["DISPLAY"] = display;
    options.pipe_in = true;
    options.pipe_out = true;
    args.insert(args.begin(), x11_program("velkor_x11_recorder"));
    const bool unmapped = std::find(args.begin(), args.end(), "--unmapped") != args.end();
    child_ = std::make_unique<RigChild>(args, options);
    if (unmapped) return;
    if (auto event = next_event("mapped", map_timeout)) window_ = (*event)["window"].get<std::uint64_t>();
  }
  bool ok() const { return window_ != 0; }
  std::uint64_t window() const { return window_; }
  pid_t pid() const { return child_->pid(); }

  // Sends a command and waits until the recorder says it took effect.
  bool command(const std::string& line) {
    if (!child_->write_line(line)) return false;
    return next_event("done").has_value();
  }

  // The next line of the named event, skipping others; nullopt when none comes in time.
  std::optional<Json> next_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = child_->read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == name) return parsed;
    }
    return std::nullopt;
  }
  void stop() { child_->stop(); }

 private:
  std::unique_ptr<RigChild> child_;
  std::uint64_t window_ = 0;
};

// openbox with a private home, ready once it announced itself on the root window.
class Openbox {
 public:
  explicit Openbox(const std::string& display) {
    RigChild::Options options;
    options.env["DISPLAY"] = display;
    options.env["HOME"] = home_.path().string();
    options.env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    child_ = std::make_unique<RigChild>(std::vector<std::string>{"openbox", "--sm-disable"}, options);
    if (!child_->started() || !wait_for_root_property(display, "_NET_SUPPORTING_WM_CHECK")) return;
    // A map request made while openbox is still starting may be dropped: it is ready once it has
    // mapped a probe window.
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
      ready_ = Recorder(display, {"--title", "probe"}, std::chrono::seconds(3)).ok();
    }
  }
  bool ok() const { return ready_; }

 private:
  TempDir home_;
  std::unique_ptr<RigChild> child_;
  bool ready_ = false;
};

// A test on an Xvfb of its own, DISPLAY pointing at it for the test's length: managed by openbox
// when `kManaged`, its screen split into the two test monitors (monitors_) when `kMonitors`.
template <bool kManaged, bool kMonitors = false>
class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    if constexpr (kMonitors) {
      monitors_ = set_test_monitors(xvfb_.name());
      ASSERT_TRUE(monitors_.is_object()) << "velkor_x11_monitors failed";
    }
    if constexpr (kManaged) {
      openbox_ = std::make_unique<Openbox>(xvfb_.name());
      ASSERT_TRUE(openbox_->ok());
    }
    env_.set("DISPLAY", xvfb_.name());
  }

  Xvfb xvfb_;
  Json monitors_;
  std::unique_ptr<Openbox> openbox_;
  EnvGuard env_;
};
using OnBareXvfb = OnXvfb<false>;
using OnManagedXvfb = OnXvfb<true>;
using OnManagedMonitors = OnXvfb<true, true>;

}  // namespace velkor::testing
