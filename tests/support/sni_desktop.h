// Tray tests' desktop from C++: Xvfb and a private session bus (`sni_watcher.py session
// --no-watcher`), a StatusNotifierWatcher on that bus (`sni_watcher.py watch`), and the script's
// readers of an item's properties and dbusmenu. See tests/support/sni_watcher.py for what each
// prints. Every helper process leads a process group of its own, killed whole when its object
// goes; the script also ends its daemons when the test process dies.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "os/process.h"

namespace velkor::testing {

inline std::string sni_script() { return std::string(VELKOR_TESTS_DIR) + "/support/sni_watcher.py"; }

// One helper process whose standard output is read line by line.
class SniProcess {
 public:
  explicit SniProcess(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", sni_script()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = os::spawn_piped(argv);
    if (!child.ok()) {
      error_ = child.error();
      return;
    }
    child_ = std::move(child).value();
  }
  ~SniProcess() {
    if (child_.pid <= 0) return;
    ::kill(-child_.pid, SIGKILL);
    int status = 0;
    os::reap_child(child_.pid, &status, 0);
  }
  SniProcess(const SniProcess&) = delete;
  SniProcess& operator=(const SniProcess&) = delete;

  const std::string& error() const { return error_; }

  // The next line as JSON; nullopt when the time passes, output ends or the line is no JSON.
  std::optional<Json> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child_.pid <= 0) return std::nullopt;
      pollfd pfd{child_.out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(child_.out.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  os::PipedChild child_;
  std::string error_;
  std::string buffer_;
};

// Xvfb and the private bus.
class SniDesktop {
 public:
  SniDesktop() : process_({"session", "--no-watcher"}) {
    if (!process_.error().empty()) return;
    const auto line = process_.next_line(std::chrono::seconds(30));
    if (line && line->is_object() && line->value("event", "") == "session") {
      display_ = line->value("display", "");
      address_ = line->value("address", "");
    }
  }
  bool ok() const { return !display_.empty() && !address_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& address() const { return address_; }

 private:
  SniProcess process_;
  std::string display_;
  std::string address_;
};

// The watcher on an existing bus; ready once constructed when ok().
class SniWatcher {
 public:
  explicit SniWatcher(const std::string& address) : process_({"watch", "--address", address}) {
    const auto line = process_.next_line(std::chrono::seconds(30));
    ready_ = line && line->is_object() && line->value("event", "") == "ready";
  }
  bool ok() const { return ready_; }
  // The next registration: {"event": "registered", "sender", "service", "path"}.
  std::optional<Json> next_registration(std::chrono::milliseconds timeout) { return process_.next_line(timeout); }

 private:
  SniProcess process_;
  bool ready_ = false;
};

// Runs one reader of the script ("property", "layout", "click" and their options) and answers
// the JSON it printed, or its standard error as the error.
inline Result<Json> sni_read(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", sni_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  TRY(auto run, os::run_captured(argv, options));
  if (run.exit_code != 0) return err("sni_watcher.py failed: " + run.err);
  Json parsed = Json::parse(run.out, nullptr, false);
  if (parsed.is_discarded()) return err("sni_watcher.py printed no JSON: " + run.out);
  return parsed;
}

}  // namespace velkor::testing
