#include "platform/headless_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_reply.h"
#include "platform/user_account.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::platform {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

constexpr size_t kMiB = 1u << 20;

TEST(HeadlessShellPaths, SocketPathFollowsTheEnvironment) {
  testing::EnvGuard env;
  env.set("VELKOR_IPC_SOCKET", "/tmp/x/ipc.sock");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/tmp/x/ipc.sock");
  env.unset("VELKOR_IPC_SOCKET");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/run/user/1000/velkor/ipc.sock");
  env.set("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/data/ipc.sock");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(resolve_ipc_socket_path("/data"), "/data/ipc.sock");
}

TEST(HeadlessShellPaths, DataFolderFollowsXdgThenHome) {
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("HOME", "/home/u");
  EXPECT_EQ(*resolve_app_data_dir("com.velkor.desktop"), "/x/data/com.velkor.desktop");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*resolve_app_data_dir("com.velkor.desktop"), "/home/u/.local/share/com.velkor.desktop");
}

// Connects to the Unix socket at `path`; -1 with errno set when it cannot.
int connect_to(const fs::path& path) {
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
bool answer_test_command(HeadlessShell& shell, IpcCall& call) {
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
  explicit StandardErrorToFile(const fs::path& path) : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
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
  RunningShell(const fs::path& dir, HeadlessShell::Limits limits,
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
  const fs::path& socket_path() const { return socket_path_; }
  std::string log() const {
    std::fflush(stderr);
    return testing::slurp(log_path_);
  }

 private:
  fs::path socket_path_;
  fs::path log_path_;
  StandardErrorToFile log_;
  std::shared_ptr<HeadlessShell> shell_;
  std::thread loop_;
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One window's connection. Reads wait at most `timeout`, so a test that goes wrong fails rather
// than hangs.
class Window {
 public:
  explicit Window(const fs::path& socket, std::chrono::seconds timeout = std::chrono::seconds(30))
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

// Waits until the host holds at least `bytes` for all windows together.
void wait_until_held(Window& asker, size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (asker.held_by_host() < bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(HeadlessShellLimits, TheWindowFurthestBehindIsDroppedFirstWhenAllTogetherPassTheLimit) {
  TempDir dir;
  const size_t total = 6 * kMiB;
  RunningShell shell(dir.path(), {.line_bytes = kMiB, .client_output_bytes = 64 * kMiB, .total_bytes = total});
  // Three windows that stop reading with different backlogs, and one that keeps reading.
  Window far(shell.socket_path()), mid(shell.socket_path()), near(shell.socket_path()), reader(shell.socket_path());
  far.start_invoke(1, "blob", {{"bytes", 3 * kMiB}});
  mid.start_invoke(1, "blob", {{"bytes", kMiB}});
  near.start_invoke(1, "blob", {{"bytes", kMiB / 2}});
  wait_until_held(reader, 4 * kMiB + kMiB / 2);

  // An event to every window takes the total past the limit: only the window furthest behind
  // goes, and the others fit again.
  const auto flood = reader.invoke(2, "broadcast", {{"bytes", kMiB}});
  ASSERT_TRUE(flood.has_value());
  EXPECT_EQ(flood->value("ok", Json()), true);
  EXPECT_EQ(reader.events(), 1);
  EXPECT_LE(reader.held_by_host(), total);
  EXPECT_TRUE(far.ended_by_host());
  for (Window* kept : {&mid, &near}) {
    const auto blob = kept->reply(1);
    ASSERT_TRUE(blob.has_value());
    EXPECT_TRUE(blob->value("ok", Json()).is_string());
    const auto held = kept->invoke(2, "held");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(kept->events(), 1);
  }
  const std::string log = shell.log();
  EXPECT_EQ(count_of(log,
                     "[shell] Dropped an IPC connection: connections held more than 6291456 bytes together, "
                     "and this one held the most ("),
            1u)
      << log;
}

TEST(HeadlessShellLimits, UnfinishedLinesCountTowardsTheLimitOnAllWindows) {
  TempDir dir;
  const size_t total = 8 * kMiB;
  RunningShell shell(dir.path(), {.line_bytes = 4 * kMiB, .client_output_bytes = 64 * kMiB, .total_bytes = total});
  Window reader(shell.socket_path());
  std::vector<std::unique_ptr<Window>> senders;
  const std::string partial(3 * kMiB, 'x');  // below one window's limit; four of them pass the total
  for (int i = 0; i < 4; ++i) {
    senders.push_back(std::make_unique<Window>(shell.socket_path(), std::chrono::seconds(10)));
    senders.back()->send_bytes(partial);
    EXPECT_LE(reader.held_by_host(), total);
  }
  // A window still connected ends its line and is answered; a dropped one sees the end.
  int kept = 0;
  for (auto& sender : senders) {
    sender->send_bytes("\n");
    if (const auto answer = sender->next_message()) {
      EXPECT_TRUE(answer->value("id", Json(0)).is_null());
      ++kept;
    } else {
      EXPECT_TRUE(sender->ended_by_host());
    }
  }
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 2);
  EXPECT_LE(reader.held_by_host(), total);
  EXPECT_EQ(count_of(shell.log(), "held more than 8388608 bytes together"), static_cast<size_t>(4 - kept))
      << shell.log();
}

TEST(HeadlessShellLimits, AWindowWhoseUnfinishedLinePassesItsLimitIsDropped) {
  TempDir dir;
  RunningShell shell(dir.path(), {.line_bytes = 4 * kMiB, .client_output_bytes = 64 * kMiB, .total_bytes = 64 * kMiB});
  Window other(shell.socket_path()), sender(shell.socket_path());
  // The line so far tells its id: the answer carries it.
  sender.send_bytes(R"({"type":"invoke","id":123456789012345678901234567890,"cmd":"c","args":{"s":")" +
                    std::string(5 * kMiB, 'x'));
  const auto answer = sender.next_line();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"error":"IPC message is larger than the host accepts.","id":123456789012345678901234567890,)"
                     R"("type":"reply"})");
  EXPECT_TRUE(sender.ended_by_host());
  EXPECT_LT(other.held_by_host(), kMiB);
  EXPECT_NE(shell.log().find("[shell] Dropped an IPC connection: its unfinished message passed 4194304 bytes\n"),
            std::string::npos)
      << shell.log();
}

TEST(HeadlessShellLines, AnEmptyLineIsAnsweredAsNotAMessage) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  Window window(shell.socket_path());
  for (const char* line : {"\n", "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    window.send_bytes(line);
    const auto answer = window.next_message();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->value("id", Json(0)).is_null());
    EXPECT_EQ(answer->value("error", "").rfind("IPC message is not valid JSON: ", 0), 0u) << answer->dump();
  }
  const auto held = window.invoke(7, "held");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->contains("ok"));
}

TEST(HeadlessShellSocket, ThePathAppearsOnlyOnceTheSocketAcceptsConnections) {
  TempDir dir;
  const fs::path path = dir / "ipc.sock";
  // Windows starting at the same moment as the host keep trying to connect: they may find no
  // socket yet, but never one that refuses them.
  constexpr int kRacers = 2;
  std::atomic<int> refused{0};
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> done{false};
    std::atomic<int> trying{0};
    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) {
      racers.emplace_back([&] {
        for (bool first = true; !done.load(); first = false) {
          const int fd = connect_to(path);
          if (fd >= 0) {
            ::close(fd);
            break;
          }
          if (errno == ECONNREFUSED) ++refused;
          if (first) ++trying;
        }
      });
    }
    while (trying.load() < kRacers) std::this_thread::yield();
    auto shell = HeadlessShell::create({dir.path(), path});
    done.store(true);
    for (auto& racer : racers) racer.join();
    ASSERT_TRUE(shell.ok()) << shell.error();
    const int fd = connect_to(path);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ipc.sock"});
    shell->reset();
    ::unlink(path.c_str());
  }
  EXPECT_EQ(refused.load(), 0);
}

TEST(HeadlessShellSocket, AnEventWrittenAsTextKeepsItsBytes) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  Window window(shell.socket_path());
  const std::string text = R"({"zeta":1,"alpha":[2.0,null],"mid":{"b":true,"a":"x"}})";
  window.start_invoke(1, "text-event", {{"text", text}});
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) lines.push_back(window.next_line().value_or(""));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string(R"({"event":"written","payload":)") + text + R"(,"type":"event"})"),
            lines.end())
      << lines[0] << "\n"
      << lines[1];
}

// Large answers go out in pieces, their texts escaped as the socket takes them; what arrives must
// be the line the library writes, whether the window reads at once or only once the host has had
// to hold the answer back, and whether the answer was handed over or copied.
TEST(HeadlessShellSocket, LargeAnswersArriveAsTheLibraryWritesThem) {
  TempDir dir;
  RunningShell shell(dir.path(), {});
  const std::string unit = "line \"one\"\tw\xc3\xb6rld \xe2\x82\xac\\ \x01\n";
  for (const char* command : {"text", "text-handed-over"}) {
    for (const bool read_late : {false, true}) {
      SCOPED_TRACE(std::string(command) + (read_late ? ", read late" : ", read at once"));
      Window window(shell.socket_path());
      const size_t bytes = 3 * kMiB + 17;
      window.start_invoke(1, command, {{"bytes", bytes}, {"unit", unit}});
      window.start_invoke(2, "held");
      if (read_late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string text;
      while (text.size() < bytes) text += unit;
      const std::string expected =
          Json{{"type", "reply"}, {"id", 1}, {"ok", {{"text", text}, {"size", text.size()}}}}.dump(
              -1, ' ', false, Json::error_handler_t::replace);
      const auto line = window.next_line();
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->size(), expected.size());
      EXPECT_TRUE(*line == expected) << line->substr(0, 200);
      const auto held = window.reply(2);
      ASSERT_TRUE(held.has_value());
      EXPECT_TRUE(held->contains("ok"));
    }
  }
}

// Windows beyond the first are read by other threads: each is answered, each hears every event
// once, and what a window does to the windows still runs on the main thread.
TEST(HeadlessShellSocket, ManyWindowsAreServedAtOnce) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, [](HeadlessShell& s) {
    s.add_window({.label = "keep"});
    HeadlessShell* raw = &s;
    s.set_window_event_handler([raw](WindowEvent& event) {
      raw->emit("close-requested", raw->on_main_thread());
      event.prevent_close = true;
    });
  });
  constexpr int kWindows = 12;
  constexpr int kCalls = 40;
  std::vector<std::unique_ptr<Window>> windows;
  for (int i = 0; i < kWindows; ++i) windows.push_back(std::make_unique<Window>(shell.socket_path()));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (auto& window : windows) {
    callers.emplace_back([&answered, w = window.get()] {
      for (int call = 1; call <= kCalls; ++call) w->start_invoke(call, "text", {{"bytes", 100 * call}});
      for (int call = 1; call <= kCalls; ++call) {
        const auto answer = w->reply(call);
        if (answer && answer->value("ok", Json()).value("size", 0) >= 100 * call) ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), kWindows * kCalls);

  // The handler's event comes before the answer to the window that asked.
  const auto closed = windows.back()->shell_action(1, "close-window", {{"label", "keep"}});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(windows.back()->events(), 1);
  windows.pop_back();
  for (auto& window : windows) {
    const auto line = window->next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, R"({"event":"close-requested","payload":true,"type":"event"})");
  }
}

// A server is started and stopped in this process again and again, with windows connected, calls
// waiting for answers, lines half sent and answers coming from other threads while it stops: every
// window sees its connection end, answers after the stop go nowhere, and nothing of a stopped
// server is used (the sanitizers watch).
TEST(HeadlessShellSocket, StartsAndStopsRepeatedlyWithWindowsConnected) {
  TempDir dir;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::mutex held_mu;
    std::vector<std::shared_ptr<IpcReply>> held;  // answered only after the stop
    std::atomic<bool> answering{true};
    RunningShell running(dir.path(), {}, [&](HeadlessShell& shell) {
      HeadlessShell* raw = &shell;
      shell.set_ipc_handler([&, raw](IpcCall& call) {
        if (call.command == "hold") {
          std::lock_guard lock(held_mu);
          held.push_back(call.reply);
          return true;
        }
        return answer_test_command(*raw, call);
      });
    });
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 4; ++i) windows.push_back(std::make_unique<Window>(running.socket_path()));
    for (int i = 0; i < 4; ++i) {
      const auto answer = windows[i]->invoke(1, "text", {{"bytes", 1000 * (i + 1)}});
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->value("ok", Json()).value("size", 0), 1000 * (i + 1));
    }
    for (int i = 0; i < 3; ++i) windows[0]->start_invoke(10 + i, "hold");
    windows[1]->send_bytes(R"({"type":"invoke","id":5,"cmd":"text","args":{"unit":")" + std::string(100000, 'u'));
    for (int i = 0; i < 20; ++i) windows[2]->start_invoke(20 + i, "blob", {{"bytes", 256 * 1024}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(held_mu);
        if (held.size() == 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::shared_ptr<IpcReply> first;
    {
      std::lock_guard lock(held_mu);
      ASSERT_EQ(held.size(), 3u);
      first = held[0];
    }
    // Events and an answer from other threads while the server stops, and an answer while it is
    // destroyed.
    HeadlessShell& shell = running.shell();
    std::thread emitter([&] {
      for (int n = 0; answering.load(); ++n) shell.emit("tick", n);
    });
    std::thread answerer([first, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      first->resolve(round);
    });
    shell.stop();
    answering.store(false);
    emitter.join();
    std::thread late([last = held[1]] { last->resolve(true); });
    running.stop();
    answerer.join();
    late.join();
    for (auto& window : windows) EXPECT_TRUE(window->ended_by_host());
    // Answered after the server is gone, and dropped unanswered: nothing is sent, nothing breaks.
    held[2]->reject("late");
    held.clear();
    const int refused = connect_to(dir / "ipc.sock");
    EXPECT_LT(refused, 0) << "a stopped server took a connection";
    if (refused >= 0) ::close(refused);
  }
}

// The IPC handler is replaced while windows call: each call finds one handler or the other, whole.
TEST(HeadlessShellSocket, TheHandlerIsReplacedWhileCallsComeIn) {
  TempDir dir;
  RunningShell running(dir.path(), {});
  running.shell().set_ipc_handler([](IpcCall& call) {
    call.reply->resolve("answer-first");
    return true;
  });
  constexpr int kCalls = 400;
  std::atomic<bool> replacing{true};
  std::thread replacer([&] {
    for (int i = 0; replacing.load(); ++i) {
      const std::string name = "answer-" + std::to_string(i % 2) + std::string(64, 'n');
      running.shell().set_ipc_handler([name](IpcCall& call) {
        call.reply->resolve(name.substr(0, 8));
        return true;
      });
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int w = 0; w < 4; ++w) {
    callers.emplace_back([&] {
      Window window(running.socket_path());
      for (int call = 1; call <= kCalls; ++call) window.start_invoke(call, "any");
      for (int call = 1; call <= kCalls; ++call) {
        const auto answer = window.reply(call);
        if (answer && answer->value("ok", "").starts_with("answer-")) ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  replacing.store(false);
  replacer.join();
  EXPECT_EQ(answered.load(), 4 * kCalls);
}

TEST(HeadlessShellSocket, WhatIsAlreadyAtThePathDecidesTheStart) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, std::optional<std::shared_ptr<HeadlessShell>>&)> prepare;
    const char* error;  // nullptr: the start succeeds
  };
  // A socket file whose owner is gone: bound, never listening, closed.
  const auto leave_socket_behind = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, auto&) {}, nullptr},
      {"a socket left behind by a host that ended", [&](const fs::path& path, auto&) { leave_socket_behind(path); },
       nullptr},
      {"a running host",
       [](const fs::path& path, auto& running) {
         running.emplace(*HeadlessShell::create({path.parent_path(), path}));
       },
       "Another Velkor host is already listening on "},
      {"a file", [](const fs::path& path, auto&) { testing::put(path, "keep"); }, "Refusing to replace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "ipc.sock";
    std::optional<std::shared_ptr<HeadlessShell>> running;
    c.prepare(path, running);
    auto shell = HeadlessShell::create({dir.path(), path});
    if (c.error == nullptr) {
      ASSERT_TRUE(shell.ok()) << shell.error();
      const int fd = connect_to(path);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    } else {
      ASSERT_FALSE(shell.ok());
      EXPECT_EQ(shell.error().rfind(std::string(c.error) + path.string(), 0), 0u) << shell.error();
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ipc.sock"});
  }
}

}  // namespace
}  // namespace velkor::platform

namespace velkor::platform {
namespace {

TEST(HeadlessShellMonitor, ReadsSizeScaleAndPosition) {
  struct Case {
    const char* text;
    std::optional<Monitor> monitor;
  } cases[] = {
      {"2880x1800@2", Monitor{0, 0, 2880, 1800, 2}},
      {"1920x1080", Monitor{0, 0, 1920, 1080, 1}},
      {"2560x1440@1.5+100+-40", Monitor{100, -40, 2560, 1440, 1.5}},
      {"800x600+-1920+0", Monitor{-1920, 0, 800, 600, 1}},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_headless_monitor(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.monitor.has_value()) << c.text;
    if (!c.monitor) continue;
    const Monitor& m = **r;
    EXPECT_EQ(
        std::vector<double>({m.x, m.y, m.width, m.height, m.scale_factor}),
        std::vector<double>({c.monitor->x, c.monitor->y, c.monitor->width, c.monitor->height, c.monitor->scale_factor}))
        << c.text;
  }
  for (const char* bad : {"", "None", "0x600", "800x0", "800x600@0", "800x600@", "800 x 600", "800x600+1", "-800x600",
                          "800x600@2+1+2 ", "1e3x600"}) {
    auto r = parse_headless_monitor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: ") + bad);
  }
  testing::EnvGuard env;
  env.unset("VELKOR_HEADLESS_MONITOR");
  auto unset = headless_monitor_from_env();
  ASSERT_TRUE(unset.ok() && unset->has_value());
  EXPECT_EQ((*unset)->width, 1920);
  EXPECT_EQ((*unset)->height, 1080);
  env.set("VELKOR_HEADLESS_MONITOR", "wide");
  EXPECT_EQ(headless_monitor_from_env().error(),
            "VELKOR_HEADLESS_MONITOR: A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: wide");
}

// Windows "keep" (its close is prevented) and "gone"; a tray with an enabled item "a", a disabled
// "b" and a separator, whose clicks are told as events; a scheme "demo" that echoes the URL.
void prepare_actions(HeadlessShell& shell) {
  shell.add_window({.label = "keep"});
  shell.add_window({.label = "gone"});
  HeadlessShell* raw = &shell;
  shell.set_window_event_handler([raw](WindowEvent& event) {
    raw->emit("close-requested", event.label);
    event.prevent_close = event.label == "keep";
  });
  TrayMenuItem separator;
  separator.separator = true;
  (void)shell.create_tray("main", "tip", {{"a", "A", true, false}, separator, {"b", "B", false, false}},
                          [raw](const std::string& id) { raw->emit("clicked", id); });
  shell.register_uri_scheme("demo", [](const SchemeRequest& request) {
    return SchemeResponse{201, {{"X-One", "1"}, {"A-Two", "2"}}, "url " + request.url};
  });
}

TEST(HeadlessShellActions, CloseWindowRunsTheHandlerAndKeepsWhatItPrevents) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  for (const char* label : {"keep", "gone", "nobody"}) {
    const auto answer = window.shell_action(1, "close-window", {{"label", label}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->contains("ok") && (*answer)["ok"].is_null()) << answer->dump();
  }
  EXPECT_EQ(window.events(), 2);  // the handler ran for the two windows that exist
  const auto state = window.shell_action(2, "state");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ((*state)["ok"]["windows"].size(), 1u);
  EXPECT_EQ((*state)["ok"]["windows"][0]["label"], "keep");
  const auto refused = window.shell_action(3, "close-window", {{"label", 5}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->value("error", ""), "Shell action close-window needs a string \"label\".");
}

TEST(HeadlessShellActions, TrayClicksReachTheHandlerForEnabledItemsOnly) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  for (const char* id : {"b", "", "zz", "a"}) ASSERT_TRUE(window.shell_action(1, "tray-click", {{"item", id}}));
  EXPECT_EQ(window.events(), 0);  // the click's event comes after its answer
  const auto state = window.shell_action(2, "state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(window.events(), 1);
  EXPECT_EQ((*state)["ok"]["tray"],
            (Json{{"id", "main"},
                  {"tooltip", "tip"},
                  {"menu", Json::array({Json{{"id", "a"}, {"text", "A"}, {"enabled", true}}, Json{{"separator", true}},
                                        Json{{"id", "b"}, {"text", "B"}, {"enabled", false}}})}}));
  EXPECT_EQ(window.shell_action(3, "tray-click")->value("error", ""),
            "Shell action tray-click needs a string \"item\".");
}

TEST(HeadlessShellActions, SchemeRequestsGoToTheSchemesHandler) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, prepare_actions);
  Window window(shell.socket_path());
  for (const char* url : {"demo://x/y?z", "DEMO:opaque"}) {
    const auto answer = window.shell_action(1, "scheme-request", {{"url", url}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(dump_lossy((*answer)["ok"]),
              R"({"body":"url )" + std::string(url) + R"(","headers":[["X-One","1"],["A-Two","2"]],"status":201})");
  }
  for (const char* url : {"other://x", "demo", ":demo", ""}) {
    const auto answer = window.shell_action(2, "scheme-request", {{"url", url}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value("error", ""), std::string("No handler is registered for the scheme of ") + url);
  }
}

}  // namespace
}  // namespace velkor::platform
