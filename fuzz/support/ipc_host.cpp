/*
 * Builds one application host inside the fuzz temporary folder and puts its files back to a known
 * state between inputs. The first fuzz_host() call points the environment into that folder, then
 * creates the shell, the runtime and the managed console and desktop state; later calls return the
 * same host. reset() refills the folders and writes permissions and a worker session through that
 * host's App. InWorkingFolder moves the process into the host's "cwd" and back, and RecordedReply
 * passes an answer to a waiting thread.
 */
#include "support/ipc_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "console/console_manager.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_runtime.h"
#include "desktop/fake_desktop.h"
#include "desktop/zizudi_backend.h"
#include "shell/app_config.h"
#include "store/permissions.h"
#include "support/fake_shell.h"
#include "support/fuzz_support.h"
#include "worker/worker_documents.h"

namespace velkor::fuzz {
namespace {

namespace fs = std::filesystem;

// The tests' window shell (windows in a table, main-thread work run inline), with every event
// checked to be writable as one JSON line and then dropped, so nothing piles up over a run.
class FuzzShell final : public testing::FakeShell {
 public:
  explicit FuzzShell(fs::path data_dir) : FakeShell(std::move(data_dir)) {
    for (const char* label : {"main", "screen-control-hud", "screen-control-cursor", "screen-control-veil"}) {
      app::WindowState w;
      w.label = label;
      w.visible = std::string_view(label) == "main";
      w.width = 800;
      w.height = 600;
      add_window(w);
    }
    set_primary_monitor(app::Monitor{0, 0, 1920, 1080, 1});
  }

  // The line feed is appended because check_one_json_line wants exactly one, at the very end; a
  // raw one inside the dumped event fails the check.
  void emit(const std::string& event, const Json& payload) override {
    check_one_json_line(dump_lossy(Json{{"event", event}, {"payload", payload}, {"type", "event"}}) + "\n", "an event");
  }
  void emit_text(const std::string& event, const std::string& payload_json) override {
    app::WindowShell::emit_text(event, payload_json);
  }
  // A request to exit counts as a failed input whatever its code, 0 included.
  [[noreturn]] void exit(int code) override { fail("a command ended the host", std::to_string(code)); }
};

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(static_cast<bool>(out), "cannot write a fuzz host file", path.native());
}

FuzzHost build_host() {
  FuzzHost host;
  // Comes before TMPDIR is changed below: temp_dir() reads that variable on its first call, and
  // this folder is the root of the new value.
  host.root = temp_dir();
  host.home = host.root / "home";
  host.workspace = host.root / "ws";
  const fs::path data_home = host.root / "data";
  host.data_dir = data_home / shell::kAppIdentifier;
  for (const char* folder : {"home", "data", "config", "run", "tmp", "cwd", "bin"}) {
    fs::create_directories(host.root / folder);
  }
  // setenv must not run while another thread reads the environment, so all of it is set before the
  // runtime and the App are made.
  set_env("HOME", host.home);
  set_env("XDG_DATA_HOME", data_home);
  set_env("XDG_CONFIG_HOME", host.root / "config");
  set_env("XDG_RUNTIME_DIR", host.root / "run");
  set_env("XDG_CACHE_HOME", host.root / "tmp" / "cache");
  set_env("TMPDIR", host.root / "tmp");
  // An empty folder of programs and a shell that does not exist: a call that slips past a
  // target's own screen still starts nothing.
  set_env("PATH", host.root / "bin");
  set_env("SHELL", host.root / "bin" / "no-shell");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("VELKOR_IPC_SOCKET");
  // Held as a descriptor so that InWorkingFolder can return with fchdir, without needing the
  // folder's path.
  host.outer_folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (host.outer_folder < 0) fail("cannot open the current folder");

  skip_document_flushes();

  auto shell = std::make_shared<FuzzShell>(host.data_dir);
  auto runtime = std::make_shared<os::AsyncRuntime>(2);
  host.app = new app::App(shell, runtime);  // lives as long as the process, as the host's
  host.app->state().manage(std::make_shared<console::ConsoleManager>());
#ifdef VELKOR_TEST_HOOKS
  // A scripted desktop: one monitor, one window, captures of a black pixel.
  auto desktop = std::make_shared<desktop::FakeDesktopPlatform>();
  desktop->set_monitors({desktop::PlatformMonitor{1, 0, 0, 1920, 1080, true}});
  desktop::PlatformWindow editor;
  editor.number = 0x400001;
  editor.title = "notes.txt - Editor";
  editor.owner_name = "editor";
  editor.owner_pid = 4242;
  editor.width = 800;
  editor.height = 600;
  editor.focused = true;
  editor.monitor_id = 1;
  desktop->set_windows({editor});
  // The backend and the runtime get the same scripted desktop, so both see one set of monitors and
  // windows.
  auto runtime_state = desktop::DesktopRuntime::create(std::make_shared<desktop::LegacyDesktopBackend>(),
                                                       std::make_shared<desktop::ZizuDiBackend>(desktop), desktop);
#else
  // Without the scripted desktop the real one is asked for, and with no display named it answers
  // that none opens.
  auto runtime_state = desktop::DesktopRuntime::create();
#endif
  runtime_state->start(1'700'000'000'000ull);
  host.app->state().manage(runtime_state);
  return host;
}

}  // namespace

const FuzzHost& fuzz_host() {
  // temp_dir()'s static is complete before this one, so at exit the host is destroyed first and
  // the folder is removed after it.
  static const FuzzHost host = build_host();
  return host;
}

// Gives each permission group the same state; the string is stored as passed, without a check.
Json permissions_all(std::string_view state) {
  Json document = Json::object();
  for (const auto& group : store::kPermissionGroups) document[std::string(group.key)] = state;
  return document;
}

void FuzzHost::reset(const Json& permissions, bool live_input) const {
  // The unchecked cast holds because build_host() gives the App a FuzzShell.
  static_cast<FuzzShell&>(app->shell()).clear_window_ops();
  // Emptied rather than replaced: the working folder must stay the one the process is in.
  for (const fs::path& folder : {data_dir, workspace, home, root / "tmp", root / "cwd", root / "config"}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Entries are collected before any is removed, since deleting while a directory_iterator is
    // open leaves unspecified what it still reports.
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
      std::error_code ignored;
      // remove_all deletes a symbolic link itself and does not follow it, so clearing the
      // workspace unlinks "out" and leaves /etc alone.
      fs::remove_all(entry, ignored);
    }
  }
  fs::create_directories(workspace / "sub");
  write_file(workspace / "a.txt", "alpha\nbeta\ngamma\n");
  write_file(workspace / "sub" / "b.md", "# Title\n\nSome text.\n");
  std::error_code ignored;
  // Relative link targets resolve from the link's own folder: "up" leads to the host root and
  // "to-a" to the workspace's a.txt, while "out" leaves the temporary folder altogether.
  fs::create_symlink("/etc", workspace / "out", ignored);
  fs::create_symlink("..", workspace / "up", ignored);
  fs::create_symlink("a.txt", workspace / "to-a", ignored);
  write_file(home / "notes.txt", "home notes\n");
  // Relative paths of IPC arguments land in the working folder.
  fs::create_directories(root / "cwd" / "proj" / ".velkor");
  write_file(root / "cwd" / "a.txt", "alpha\nbeta\n");
  write_file(root / "cwd" / "proj" / "notes.md", "# Notes\n");

  auto written = store::write_permissions(*app, permissions);
  check(written.ok(), "cannot write the permissions document", written.ok() ? "" : written.error());
  // Unrestricted terminal and git stay off in each session written here; the live input flag alone
  // follows the caller.
  const Json session = {{"workerId", kFuzzWorkerId},
                        {"managerId", "fuzz-manager"},
                        {"boardId", "fuzz-board"},
                        {"workspaceRoot", workspace.native()},
                        {"status", "active"},
                        {"toolProfile", "general"},
                        {"routerProfile", "coding"},
                        {"approvalState", "clear"},
                        {"lastHeartbeatAt", "2026-01-01T00:00:00Z"},
                        {"spendUsd", 0.0},
                        {"allowLiveDesktopInput", live_input},
                        {"allowUnrestrictedTerminal", false},
                        {"allowUnrestrictedGit", false},
                        {"computerUseBackend", "zizudi"}};
  auto session_written = worker::write_worker_session(*app, kFuzzWorkerId, session);
  check(session_written.ok(), "cannot write the worker session", session_written.ok() ? "" : session_written.error());
}

InWorkingFolder::InWorkingFolder(const FuzzHost& host) : host_(host) {
  if (::chdir((host.root / "cwd").c_str()) != 0) fail("cannot enter the fuzz working folder");
}

// Goes back to the folder recorded when the host was built, not to the previous one, so the end of
// a nested instance also takes the outer one out of "cwd".
InWorkingFolder::~InWorkingFolder() {
  if (::fchdir(host_.outer_folder) != 0) fail("cannot go back to the folder the fuzzer was started in");
}

// The predicate covers an answer that arrived before the wait and spurious wake-ups; false means
// the time ran out unanswered.
bool RecordedReply::wait(int seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return answered_; });
}

// The first answer wins and later ones are dropped. Key and value are set under the same lock as
// the flag, so a waiter that sees the flag sees them too.
void RecordedReply::answer(const char* key, const Json& value) {
  std::lock_guard lock(mu_);
  if (answered_) return;
  answered_ = true;
  key_ = key;
  value_ = value;
  cv_.notify_all();
}

Json check_one_json_line(const std::string& line, std::string_view what) {
  const std::string prefix(what);
  check(!line.empty() && line.back() == '\n', prefix + " does not end in a line feed", line);
  // The first line feed must also be the last character: "{}\n" has it at 2 of size 3 and passes,
  // "{\n}\n" has it at 1 of size 4 and fails.
  check(line.find('\n') == line.size() - 1, prefix + " spans more than one line", line);
  auto parsed = parse_json(std::string_view(line).substr(0, line.size() - 1));
  check(parsed.ok(), prefix + " is not JSON", line);
  check(parsed->is_object(), prefix + " is not a JSON object", line);
  return std::move(*parsed);
}

}  // namespace velkor::fuzz
