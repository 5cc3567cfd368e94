/*
 * Tests the two halves of keeping one running instance: a file lock with a single holder, and the
 * hand-over that sends a later start's arguments to the running host over a socket. The lock is
 * tried against real files, from this process and from a forked child. The hand-over talks to
 * FakeHost, which serves one connection on its own thread and gives out the line it received after
 * that connection has ended.
 */
#include "window/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/temp_dir.h"

namespace velkor::window {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  const fs::path path = instance_lock_path(dir / "run/velkor/ipc.sock");
  EXPECT_EQ(path, dir / "run/velkor/ipc.sock.lock");

  auto first = try_instance_lock(path);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With close-on-exec a program started by the holder does not inherit the descriptor; an
  // inherited copy could keep the lock held after the holder had closed its own.
  EXPECT_NE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A second open file, in this process or in another one, does not get it while it is held.
  auto second = try_instance_lock(path);
  // A lock held elsewhere is not an error: the result is ok with an empty optional, and errors are
  // left for a lock file that could not be opened.
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());
  const char* raw_path = path.c_str();
  // The child opens the file anew instead of using the descriptor it inherits, because flock
  // belongs to the open file and the inherited copy would count as the holder itself.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls after fork: 0 when the lock is refused as held.
    const int fd = ::open(raw_path, O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  // The child has to be gone before the lock is released below: it carries a copy of the first
  // descriptor, and a flock that is not explicitly unlocked lasts until the last copy is closed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  (*first)->reset();
  auto third = try_instance_lock(path);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A plain file stands where the lock's folder would have to be, so the folder cannot be made.
  const fs::path blocker = dir / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  auto lock = try_instance_lock(instance_lock_path(blocker / "ipc.sock"));
  ASSERT_FALSE(lock.ok());
  // rfind from position 0 is a prefix test; the system's own reason after the colon is left open.
  EXPECT_EQ(lock.error().rfind("Failed to open the instance lock " + (blocker / "ipc.sock.lock").string() + ": ", 0),
            0u)
      << lock.error();
}

// A host stand-in on a socket: takes one connection, reads one line, sends `before` and then what
// `answer` makes of the line (nothing: it never answers), and keeps the connection until the
// other side closes it.
class FakeHost {
 public:
  // The socket is bound and listening before the constructor returns, and the thread does no more
  // than accept. A client may therefore connect straight away, even if the thread has not run yet.
  FakeHost(const fs::path& path, std::string before, std::function<std::string(const Json&)> answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the terminating zero that addr{} put there.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, before = std::move(before), answer = std::move(answer)] {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string in;
      char chunk[4096];
      while (in.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.append(chunk, static_cast<size_t>(n));
      }
      // A line that does not parse leaves received_ null, and `answer` is then called with that
      // null.
      if (auto parsed = parse_json(in.substr(0, in.find('\n'))); parsed.ok()) received_ = *parsed;
      // Both parts go out in one send, so the client may find an event and its reply in a single
      // read and has to split them at the newlines.
      const std::string out = before + answer(received_);
      if (!out.empty()) ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
      // Closing earlier would show the client a lost connection, where the silent-host test needs
      // one that stays open without an answer.
      while (::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(client);
    });
  }
  // Goes through received() because destroying a std::thread that is still joinable ends the
  // program.
  ~FakeHost() { received(); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // The line it received, once the connection has ended.
  const Json& received() {
    // True just for the first call; later ones return the stored line. The thread writes received_
    // without a lock, so the join is what makes reading it here well defined.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // a stand-in nobody reached stops waiting
      thread_.join();
      ::close(fd_);
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  Json received_;
};

// The id is copied from the request, which ties the reply to it, and the newline ends the message.
std::string reply_to(const Json& message, const char* key, const Json& value) {
  return dump_lossy(Json{{"type", "reply"}, {"id", message.value("id", Json())}, {key, value}}) + "\n";
}

constexpr auto kLong = std::chrono::seconds(30);
constexpr const char* kLate = "Velkor is already running but did not answer within ";

TEST(HandOver, SendsTheArgumentsAndFolderAndWaitsPastEventsForTheAnswer) {
  TempDir dir;
  FakeHost host(dir / "ipc.sock", "{\"event\":\"x\",\"payload\":{\"id\":1},\"type\":\"event\"}\n",
                [](const Json& m) { return reply_to(m, "ok", nullptr); });
  auto handed = hand_over_to_host(dir / "ipc.sock", {"/v", "--hidden", "velkor://a?b"}, "/work", kLong);
  EXPECT_TRUE(handed.ok()) << handed.error();
  // This waits until the client's side is closed, so it would hang if hand_over_to_host returned
  // with its connection still open.
  const Json& sent = host.received();
  EXPECT_EQ(sent.value("type", ""), "shell");
  EXPECT_EQ(sent.value("action", ""), "second-instance");
  EXPECT_EQ(sent.value("argv", Json()), (Json{"/v", "--hidden", "velkor://a?b"}));
  EXPECT_EQ(sent.value("cwd", ""), "/work");
}

TEST(HandOver, ARefusalIsReportedWithTheHostsWords) {
  TempDir dir;
  FakeHost host(dir / "ipc.sock", "", [](const Json& m) { return reply_to(m, "error", "no thanks"); });
  auto handed = hand_over_to_host(dir / "ipc.sock", {"/v"}, "/", kLong);
  ASSERT_FALSE(handed.ok());
  EXPECT_EQ(handed.error(), "The running Velkor host refused the hand-over: no thanks");
}

TEST(HandOver, AHostThatNeverAnswersOrNeverAppearsRunsOutOfTime) {
  TempDir dir;
  {
    FakeHost host(dir / "silent.sock", "", [](const Json&) { return std::string(); });
    auto handed =
        hand_over_to_host(dir / "silent.sock", {"/v", "velkor://a?token=SECRET"}, "/", std::chrono::milliseconds(300));
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error().rfind(kLate, 0), 0u) << handed.error();
    // Arguments can carry secrets in a URL, so the timeout text must not quote them.
    EXPECT_EQ(handed.error().find("SECRET"), std::string::npos);
  }
  auto handed = hand_over_to_host(dir / "nothing.sock", {"/v"}, "/", std::chrono::milliseconds(300));
  ASSERT_FALSE(handed.ok());
  EXPECT_EQ(handed.error().rfind(kLate, 0), 0u) << handed.error();
}

#ifdef VELKOR_TEST_HOOKS
TEST(HandOver, AHostThatAppearsLateIsReached) {
  TempDir dir;
  // FakeHost can be neither copied nor moved, so the thread builds it in place inside the
  // optional.
  std::optional<FakeHost> host;
  // Read before the thread starts and compared for change, not against zero, since the hand-overs
  // of other tests in this process may have counted misses already.
  const std::uint64_t misses = hand_over_misses();
  std::thread later([&] {
    // The host comes up only once the hand-over has looked for it and found nothing there.
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (hand_over_misses() == misses && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host.emplace(dir / "ipc.sock", "", [](const Json& m) { return reply_to(m, "ok", nullptr); });
  });
  auto handed = hand_over_to_host(dir / "ipc.sock", {"/v"}, "/", kLong);
  // Joined before anything else looks at the host, because the thread is the one that fills the
  // optional.
  later.join();
  EXPECT_TRUE(handed.ok()) << handed.error();
  // Proves that the first look found nothing, so the success above came from trying again.
  EXPECT_GT(hand_over_misses(), misses);
}
#endif

}  // namespace
}  // namespace velkor::window
