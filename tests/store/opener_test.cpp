/*
 * Checks how paths become file URIs, how a path is handed to the desktop opener, and how an item
 * is revealed in a file manager over D-Bus. reveal_path asks org.freedesktop.FileManager1 on the
 * session bus and, when that does not work, opens the parent folder instead. The tests steer it
 * through DBUS_SESSION_BUS_ADDRESS and PATH: FakeOpener records the arguments it was started with,
 * PrivateBus runs a real dbus-daemon, and FakeFileManager answers on that bus from its own thread.
 * The bus must be up before the file manager connects to it.
 */
#include "store/opener.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/env_guard.h"
#include "support/fake_opener.h"
#include "support/needs.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. PrivateBus passes it on so that the daemon
// inherits the environment of the test.
extern char** environ;

namespace velkor::store {
namespace {

namespace fs = std::filesystem;
using velkor::testing::EnvGuard;
using velkor::testing::TempDir;

using testing::FakeOpener;

// Escaping works on single bytes, not characters: \xC3\xA9 becomes %C3%A9, and a lone \xFF, which
// is not valid UTF-8, still becomes %FF. Hex digits are upper case.
TEST(FileUri, EscapesEverythingButUnreservedBytesAndSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a b.txt", "file:///tmp/a%20b.txt"}, {"/x/100%#?.txt", "file:///x/100%25%23%3F.txt"},
      {"/a~b-c_d.e/F9", "file:///a~b-c_d.e/F9"}, {"/caf\xC3\xA9", "file:///caf%C3%A9"},
      {"/q\"'\\", "file:///q%22%27%5C"},         {"/bad\xFF", "file:///bad%FF"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(detail::file_uri(path), uri) << path;
}

TEST(OpenPath, PassesThePathAsItsOnlyArgument) {
  EnvGuard env;
  FakeOpener opener(env);
  // The leading dash, quotes, spaces, $( ) and * must arrive unchanged as one argument, which
  // would fail if a shell or any word splitting came between.
  for (const std::string path : {"/tmp/report.pdf", "-n \"quoted\" 'file' with spaces.txt", "$(touch x); *"}) {
    ASSERT_TRUE(open_path(path).ok()) << path;
    EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{path});
  }
}

TEST(RevealPath, WithoutSessionBusOpensTheParentFolder) {
  EnvGuard env;
  // Without a bus address there is no file manager to ask, which leaves the parent folder route.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  FakeOpener opener(env);
  TempDir cwd_dir;
  // The working directory belongs to the whole process, so it is restored even when an ASSERT
  // returns early. Being declared after cwd_dir, the guard runs first and moves out of the
  // temporary folder before that is removed.
  struct CwdGuard {
    fs::path saved = fs::current_path();
    ~CwdGuard() { fs::current_path(saved); }
  } cwd_guard;
  fs::current_path(cwd_dir.path());
  // A trailing slash is ignored, so "/srv/data/folder/" opens /srv/data and not the folder itself.
  // A relative path is resolved against the working directory before its parent is taken.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/data/file name.txt", "/srv/data"},
      {"/srv/data/folder/", "/srv/data"},
      {"/top", "/"},
      {"docs/a.txt", (cwd_dir.path() / "docs").string()},
  };
  for (const auto& [path, parent] : cases) {
    const auto revealed = reveal_path(path);
    ASSERT_TRUE(revealed.ok()) << path << ": " << revealed.error();
    EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{parent}) << path;
  }
}

TEST(Opener, ReportsAProgramThatCannotBeStarted) {
  EnvGuard env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  TempDir empty;
  // A search path holding only an empty folder makes the program lookup fail with ENOENT, whose
  // text ends both messages.
  env.set("PATH", empty.path().string());
  const auto opened = open_path("/tmp/x y.txt");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Failed to open /tmp/x y.txt: No such file or directory");
  const auto revealed = reveal_path("/tmp/x y.txt");
  ASSERT_FALSE(revealed.ok());
  EXPECT_EQ(revealed.error(), "Failed to reveal /tmp/x y.txt: No such file or directory");
}

// A private session bus (dbus-daemon with a throw-away configuration), stopped with the test.
class PrivateBus {
 public:
  // Returns once the daemon has printed its address, so clients can connect at once. If any step
  // fails the address stays empty, which the fixture checks.
  PrivateBus() {
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy that dup2 makes on descriptor
    // 1 does not carry the flag and stays open as its output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The daemon's own notices go to a log beside its configuration, not into the test output.
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string config_arg = "--config-file=" + config.string();
    // --nofork keeps the daemon a direct child, so pid_ is the process that the destructor signals
    // and waits for.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address", nullptr};
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent's write end is closed before reading. While it was open, a daemon that died early
    // would never produce end of file and the read would block forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // After a failed spawn the content of pid_ is unspecified; -1 makes both the read loop and the
    // destructor skip it.
    if (rc != 0) pid_ = -1;
    // The daemon prints its address once it listens.
    char ch;
    while (pid_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') address_.push_back(ch);
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, and it happens before dir_ is destroyed, so the daemon is gone when
    // its folder is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and answers ShowItems, recording each call.
class FakeFileManager {
 public:
  // Blocks until the thread reports whether it owns the name, so a test cannot send its request
  // too early.
  FakeFileManager(const std::string& address, bool accept) : accept_(accept) {
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ok_ = ready_future.get();
  }
  // The serving loop notices the flag within about 20 ms, the timeout of its read. The join is
  // required, since destroying a joinable std::thread ends the process.
  ~FakeFileManager() {
    stop_ = true;
    thread_.join();
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    DBusError e;
    dbus_error_init(&e);
    // A private connection may be closed by its user, unlike a shared one, but it must be
    // registered with the bus by hand before it can request a name.
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &e);
    const bool owned = conn != nullptr && dbus_bus_register(conn, &e) &&
                       dbus_bus_request_name(conn, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) ==
                           DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    dbus_error_free(&e);
    // Set on failure as well, because the constructor waits for it in either case.
    ready.set_value(owned);
    while (owned && !stop_) {
      dbus_connection_read_write(conn, 20);
      // One read can bring in several messages, so the queue is drained each time; anything but
      // ShowItems is dropped.
      while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
        if (dbus_message_is_method_call(msg, "org.freedesktop.FileManager1", "ShowItems")) handle(conn, msg);
        dbus_message_unref(msg);
      }
    }
    if (conn != nullptr) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }

  void handle(DBusConnection* conn, DBusMessage* msg) {
    DBusError e;
    dbus_error_init(&e);
    char** items = nullptr;
    int count = 0;
    const char* startup_id = nullptr;
    std::vector<std::string> call;
    if (dbus_message_get_args(msg, &e, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &count, DBUS_TYPE_STRING, &startup_id,
                              DBUS_TYPE_INVALID)) {
      // The strings are copied out here because the array is freed next and startup_id points into
      // the message, which the caller releases.
      call.assign(items, items + count);
      call.emplace_back(startup_id);
      dbus_free_string_array(items);
    }
    dbus_error_free(&e);
    {
      // Recorded before the reply goes out, so a client that has its answer already finds the call
      // in calls(). A call with other argument types is recorded as an empty list.
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    DBusMessage* reply = accept_ ? dbus_message_new_method_return(msg)
                                 : dbus_message_new_error(msg, DBUS_ERROR_FAILED, "cannot show items");
    dbus_connection_send(conn, reply, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(reply);
  }

  bool accept_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Started in the constructor body, when mu_ and calls_ below already exist.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

class RevealOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKOR_NEED(::system("command -v dbus-daemon >/dev/null 2>&1") == 0,
                "dbus-daemon is not installed: run scripts/install-deps", true);
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->address().empty());
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }

  EnvGuard env_;
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(RevealOnBus, FileManagerShowsTheItem) {
  FakeFileManager manager(bus_->address(), /*accept=*/true);
  ASSERT_TRUE(manager.ok());
  // With no opener on PATH, success proves the file manager took the request.
  TempDir empty;
  env_.set("PATH", empty.path().string());
  const auto revealed = reveal_path("/srv/my data/r\xC3\xA9sum\xC3\xA9.pdf");
  ASSERT_TRUE(revealed.ok()) << revealed.error();
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The second string is the startup id, sent empty.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"file:///srv/my%20data/r%C3%A9sum%C3%A9.pdf", ""}));
}

TEST_F(RevealOnBus, FallsBackToTheParentFolderWhenNoFileManagerAccepts) {
  // Covers both ways to get no help: nobody owns the name, or the owner answers with an error.
  for (const bool service_present : {false, true}) {
    std::unique_ptr<FakeFileManager> manager;
    if (service_present) {
      manager = std::make_unique<FakeFileManager>(bus_->address(), /*accept=*/false);
      ASSERT_TRUE(manager->ok());
    }
    FakeOpener opener(env_);
    ASSERT_TRUE(reveal_path("/srv/data/item.txt").ok());
    EXPECT_EQ(opener.wait_for_arguments(), std::vector<std::string>{"/srv/data"});
    if (manager) {
      // The refusing manager was asked exactly once, so the fallback followed its answer without a
      // retry.
      EXPECT_EQ(manager->calls().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velkor::store
