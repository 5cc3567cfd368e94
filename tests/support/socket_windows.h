// A headless shell serving its IPC socket on a thread of the test, and windows that connect to
// it: what the tests of the socket's server and of the shells' actions drive.
// Thread-safety: a RunningShell and each Window are used from one test thread at a time, unless
// a test says otherwise.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/owned_reply.h"
#include "support/files.h"
#include "window/headless_shell.h"

namespace velkor::testing {

using app::IpcCall;
using ipc::resolve_handing_over;
using window::HeadlessShell;

// Connects to the Unix socket at `path`; -1 with errno set when it cannot.
inline int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Test commands answered by the shell under test: a reply of a given size to the caller alone,
// an event of a given size to every window, an event whose payload is text already written, and
// the shell's count of held bytes.
inline bool answer_test_command(HeadlessShell& shell, IpcCall& call) {
  const auto bytes = [&] { return call.args.value("bytes", std::size_t{0}); };
  if (call.command == "blob") {
    call.reply->resolve(std::string(bytes(), 'b'));
  } else if (call.command == "broadcast") {
    shell.emit("flood", std::string(bytes(), 'f'));
    call.reply->resolve(true);
  } else if (call.command == "held") {
    call.reply->resolve(shell.held_bytes());
  } else if (call.command == "text" || call.command == "text-handed-over") {
    // A text of `bytes` bytes repeating `unit`.
    const std::string unit = call.args.value("unit", std::string("x"));
    std::string text;
    while (text.size() < bytes()) text += unit;
    if (call.command == "text") {
      call.reply->resolve(Json{{"text", text}, {"size", text.size()}});
    } else {
      const size_t size = text.size();
      resolve_handing_over(*call.reply, Json{{"text", std::move(text)}, {"size", size}});
    }
  } else if (call.command == "text-event") {
    shell.emit_text("written", call.args.value("text", std::string()));
    call.reply->resolve(true);
  } else {
    return false;
  }
  return true;
}

// Standard error goes to a file while it lives (what the shell logs is read from there); the
// sanitizers' reports still go to the real one.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::filesystem::path& path) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
    std::fflush(stderr);
    const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDERR_FILENO);
      ::close(log);
    }
    report_to(saved_);
  }
  ~StandardErrorToFile() {
    std::fflush(stderr);
    report_to(STDERR_FILENO);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

 private:
  static void report_to([[maybe_unused]] int fd) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
#endif
  }
  int saved_;
};

// A shell with the given limits whose event loop runs on a thread of this process, stopped and
// ended when it goes; its standard error goes to a file meanwhile.
class RunningShell {
 public:
  // `prepare` gives the shell its windows, tray and handlers before the loop starts.
  RunningShell(const std::filesystem::path& dir, HeadlessShell::Limits limits,
               const std::function<void(HeadlessShell&)>& prepare = nullptr)
      : socket_path_(dir / "ipc.sock"), log_path_(dir / "shell.log"), log_(log_path_) {
    auto created = HeadlessShell::create({dir, socket_path_, limits});
    if (!created.ok()) {
      ADD_FAILURE() << created.error();
      return;
    }
    shell_ = *created;
    HeadlessShell* raw = shell_.get();
    shell_->set_ipc_handler([raw](IpcCall& call) { return answer_test_command(*raw, call); });
    if (prepare) prepare(*shell_);
    loop_ = std::thread([raw] {
      const auto ran = raw->run();
      if (!ran.ok()) ADD_FAILURE() << ran.error();
    });
  }
  ~RunningShell() { stop(); }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  // Stops the shell's server, waits for its loop to end, and lets the shell go.
  void stop() {
    if (shell_) shell_->stop();
    if (loop_.joinable()) loop_.join();
    shell_.reset();
  }

  HeadlessShell& shell() { return *shell_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  std::string log() const {
    std::fflush(stderr);
    return slurp(log_path_);
  }

 private:
  std::filesystem::path socket_path_;
  std::filesystem::path log_path_;
  StandardErrorToFile log_;
  std::shared_ptr<HeadlessShell> shell_;
  std::thread loop_;
};

// One window's connection. Reads wait at most `timeout`, so a test that goes wrong fails rather
// than hangs.
class Window {
 public:
  explicit Window(const std::filesystem::path& socket, std::chrono::seconds timeout = std::chrono::seconds(30))
      : fd_(connect_to(socket)) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Window() {
    if (fd_ >= 0) ::close(fd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool connected() const { return fd_ >= 0; }

  // False once the host has closed the connection.
  bool send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void start_invoke(int id, const std::string& cmd, const Json& args = Json::object()) {
    send_bytes(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  }

  // The next line as sent, without its line feed; nullopt when the connection ended or nothing
  // came in time.
  std::optional<std::string> next_line() {
    while (true) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next message; nullopt when the connection ended or nothing came in time.
  std::optional<Json> next_message() {
    while (true) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto parsed = parse_json(std::string_view(buf_).substr(0, nl));
        buf_.erase(0, nl + 1);
        if (!parsed.ok()) return std::nullopt;
        return std::move(*parsed);
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The reply with this id (events on the way are counted); nullopt when none comes.
  std::optional<Json> reply(const Json& id) {
    while (auto message = next_message()) {
      if (message->value("type", "") == "event") {
        ++events_;
      } else if (message->value("id", Json()) == id) {
        return message;
      }
    }
    return std::nullopt;
  }

  std::optional<Json> shell_action(int id, const std::string& action, Json fields = Json::object()) {
    fields["type"] = "shell", fields["id"] = id, fields["action"] = action;
    send_bytes(fields.dump() + "\n");
    return reply(id);
  }

  std::optional<Json> invoke(int id, const std::string& cmd, const Json& args = Json::object()) {
    start_invoke(id, cmd, args);
    return reply(id);
  }

  size_t held_by_host() {
    const auto answer = invoke(++last_id_, "held");
    return answer ? answer->value("ok", std::size_t{0}) : 0;
  }

  // True when the host ends the connection; what it still sends on the way is read and dropped.
  bool ended_by_host() {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;  // nothing more came in time: still connected
    }
  }

  int events() const { return events_; }

 private:
  int fd_;
  std::string buf_;
  int events_ = 0;
  int last_id_ = 1000;
};

}  // namespace velkor::testing
