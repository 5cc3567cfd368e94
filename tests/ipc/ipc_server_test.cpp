#include "ipc/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.h"
#include "support/files.h"
#include "support/socket_windows.h"
#include "support/temp_dir.h"
#include "window/headless_shell.h"

// The server is driven through the headless shell that carries it, over its socket.
namespace velkor::ipc {
namespace {

namespace fs = std::filesystem;
using testing::answer_test_command;
using testing::connect_to;
using testing::names_in;
using testing::RunningShell;
using testing::TempDir;
using testing::Window;

constexpr size_t kMiB = 1u << 20;

TEST(IpcServerPaths, SocketPathFollowsTheEnvironment) {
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

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the host holds at least `bytes` for all windows together.
void wait_until_held(Window& asker, size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (asker.held_by_host() < bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the host holds for all windows together once the connections it dropped for the limit have
// given their memory back: each is dropped by its own loop soon after the decision, and the bytes
// a loop read just before the check count until then.
size_t held_once_settled(Window& asker, size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t held = asker.held_by_host();
  while (held > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = asker.held_by_host();
  }
  return held;
}

TEST(IpcServerLimits, TheWindowFurthestBehindIsDroppedFirstWhenAllTogetherPassTheLimit) {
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
  EXPECT_LE(held_once_settled(reader, total), total);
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

TEST(IpcServerLimits, UnfinishedLinesCountTowardsTheLimitOnAllWindows) {
  TempDir dir;
  const size_t total = 8 * kMiB;
  RunningShell shell(dir.path(), {.line_bytes = 4 * kMiB, .client_output_bytes = 64 * kMiB, .total_bytes = total});
  Window reader(shell.socket_path());
  std::vector<std::unique_ptr<Window>> senders;
  const std::string partial(3 * kMiB, 'x');  // below one window's limit; four of them pass the total
  for (int i = 0; i < 4; ++i) {
    senders.push_back(std::make_unique<Window>(shell.socket_path(), std::chrono::seconds(10)));
    senders.back()->send_bytes(partial);
    EXPECT_LE(held_once_settled(reader, total), total);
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
  EXPECT_LE(held_once_settled(reader, total), total);
  EXPECT_EQ(count_of(shell.log(), "held more than 8388608 bytes together"), static_cast<size_t>(4 - kept))
      << shell.log();
}

TEST(IpcServerLimits, AWindowWhoseUnfinishedLinePassesItsLimitIsDropped) {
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

TEST(IpcServerLines, AnEmptyLineIsAnsweredAsNotAMessage) {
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

TEST(IpcServerSocket, ThePathAppearsOnlyOnceTheSocketAcceptsConnections) {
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
    auto shell = window::HeadlessShell::create({dir.path(), path});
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

TEST(IpcServerSocket, AnEventWrittenAsTextKeepsItsBytes) {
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
TEST(IpcServerSocket, LargeAnswersArriveAsTheLibraryWritesThem) {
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
TEST(IpcServerSocket, ManyWindowsAreServedAtOnce) {
  TempDir dir;
  RunningShell shell(dir.path(), {}, [](window::HeadlessShell& s) {
    s.add_window({.label = "keep"});
    window::HeadlessShell* raw = &s;
    s.set_window_event_handler([raw](app::WindowEvent& event) {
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
TEST(IpcServerSocket, StartsAndStopsRepeatedlyWithWindowsConnected) {
  TempDir dir;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::mutex held_mu;
    std::vector<std::shared_ptr<app::IpcReply>> held;  // answered only after the stop
    std::atomic<bool> answering{true};
    RunningShell running(dir.path(), {}, [&](window::HeadlessShell& shell) {
      window::HeadlessShell* raw = &shell;
      shell.set_ipc_handler([&, raw](app::IpcCall& call) {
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
    std::shared_ptr<app::IpcReply> first;
    {
      std::lock_guard lock(held_mu);
      ASSERT_EQ(held.size(), 3u);
      first = held[0];
    }
    // Events and an answer from other threads while the server stops, and an answer while it is
    // destroyed.
    window::HeadlessShell& shell = running.shell();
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
TEST(IpcServerSocket, TheHandlerIsReplacedWhileCallsComeIn) {
  TempDir dir;
  RunningShell running(dir.path(), {});
  running.shell().set_ipc_handler([](app::IpcCall& call) {
    call.reply->resolve("answer-first");
    return true;
  });
  constexpr int kCalls = 400;
  std::atomic<bool> replacing{true};
  std::thread replacer([&] {
    for (int i = 0; replacing.load(); ++i) {
      const std::string name = "answer-" + std::to_string(i % 2) + std::string(64, 'n');
      running.shell().set_ipc_handler([name](app::IpcCall& call) {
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

TEST(IpcServerSocket, WhatIsAlreadyAtThePathDecidesTheStart) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, std::optional<std::shared_ptr<window::HeadlessShell>>&)> prepare;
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
         running.emplace(*window::HeadlessShell::create({path.parent_path(), path}));
       },
       "Another Velkor host is already listening on "},
      {"a file", [](const fs::path& path, auto&) { testing::put(path, "keep"); }, "Refusing to replace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "ipc.sock";
    std::optional<std::shared_ptr<window::HeadlessShell>> running;
    c.prepare(path, running);
    auto shell = window::HeadlessShell::create({dir.path(), path});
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
}  // namespace velkor::ipc
