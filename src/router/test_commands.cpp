// Commands compiled into test builds only: they let tests exercise the router frame (concurrent
// calls, a handler that aborts) without depending on any real command's behaviour.
#ifdef VELKOR_TEST_HOOKS

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "console/process_runner.h"
#include "desktop/cursor_overlay.h"
#include "desktop/desktop_arbiter.h"
#include "desktop/input_sessions.h"
#include "git/private_folder.h"
#include "git/private_layer.h"
#include "git/sandbox.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "router/handlers.h"

namespace velkor::router {
namespace {

// {"ms": N}: sleeps N milliseconds (at most a minute) and answers {"slept": N}.
Result<Json> test_sleep(app::App&, const Json& payload) {
  const Json* ms = json_member(payload, "ms");
  const std::int64_t wait = (ms != nullptr && ms->is_number_integer()) ? ms->get<std::int64_t>() : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<std::int64_t>(wait, 0, 60000)));
  return Json{{"slept", wait}};
}

// {"name": N, "count": C, "timeoutMs": T}: waits until C calls with the same name are inside the
// command at once (or T ms pass) and answers {"met": bool}. Proves calls run side by side without
// relying on timing.
Result<Json> test_rendezvous(app::App&, const Json& payload) {
  static std::mutex mu;
  static std::condition_variable cv;
  static std::map<std::string, std::int64_t> arrived;
  const Json* name = json_member(payload, "name");
  const Json* count = json_member(payload, "count");
  const Json* timeout = json_member(payload, "timeoutMs");
  if (name == nullptr || !name->is_string() || count == nullptr || !count->is_number_integer()) {
    return err("test.rendezvous needs a name and a count");
  }
  const std::string key = name->get<std::string>();
  const auto needed = count->get<std::int64_t>();
  const auto wait_ms = (timeout != nullptr && timeout->is_number_integer()) ? timeout->get<std::int64_t>() : 10000;
  std::unique_lock lock(mu);
  ++arrived[key];
  cv.notify_all();
  const bool met = cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return arrived[key] >= needed; });
  return Json{{"met", met}};
}

Result<Json> test_panic(app::App&, const Json&) { throw std::runtime_error("test panic requested"); }

Result<Json> test_fail(app::App&, const Json&) { return err("test failure requested"); }

// {"label": L}: shows the window as the front end would (no command shows the overlays yet), so
// tests can look at a shown window; answers whether the window exists.
Result<Json> test_show_window(app::App& app, const Json& payload) {
  const Json* label = json_member(payload, "label");
  if (label == nullptr || !label->is_string()) return err("test.showWindow needs a label");
  return Json(app.shell().show_window(label->get<std::string>()));
}

// Answers {"opened": n}: the desktop input sessions opened so far, of all workers, so tests can
// tell a reused session from a new one.
Result<Json> test_input_sessions_opened(app::App&, const Json&) {
  return Json{{"opened", desktop::input_sessions_opened()}};
}

// Answers {"owners": [...]}: the owners holding a desktop input lease now, so a test can wait
// until a request holds it.
Result<Json> test_desktop_lease_owners(app::App&, const Json&) {
  return Json{{"owners", desktop::desktop_lease_owners()}};
}

// Answers {"running": n, "pointerHidden": bool}: the Screen Control cursor trackers running now,
// so tests can tell one tracker from two without counting the host's other threads, and whether
// this host has the system pointer hidden (no X client can ask the server that).
Result<Json> test_cursor_trackers(app::App&, const Json&) {
  return Json{{"running", desktop::screen_control_cursor_trackers_running()},
              {"pointerHidden", desktop::SCREEN_CONTROL_NATIVE_CURSOR_HIDDEN.load()}};
}

// How long test.runContained lets its program run before it is killed: long enough for a run a
// busy machine slows many times over; it only ends one that hangs.
constexpr std::uint64_t kRunContainedTimeoutMs = 120000;

// {"program": P, "args": [...], "workspace": W, "network": bool}: runs P (an absolute path) in W
// under the very hold a contained git run gets there (git/sandbox.h), its private layer included
// where the host can have one (whose changes are discarded, never applied), P added to what may
// run, and answers {"ok": bool, "output": text}: stands in for a worker's code that got past the
// checks, so tests can see what the kernel alone refuses it. The private folder is removed as a
// worker's is.
Result<Json> test_run_contained(app::App&, const Json& payload) {
  namespace fs = std::filesystem;
  const Json* program = json_member(payload, "program");
  const Json* workspace = json_member(payload, "workspace");
  const Json* args = json_member(payload, "args");
  const Json* network = json_member(payload, "network");
  if (program == nullptr || !program->is_string() || workspace == nullptr || !workspace->is_string()) {
    return err("test.runContained needs a program and a workspace");
  }
  std::vector<std::string> words;
  if (args != nullptr && args->is_array()) {
    for (const Json& word : *args) {
      if (word.is_string()) words.push_back(word.get<std::string>());
    }
  }
  std::error_code ec;
  const fs::path tree = fs::canonical(workspace->get<std::string>(), ec);
  if (ec) return err("test.runContained: " + ec.message());
  const os::UniqueFd tree_fd(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!tree_fd.valid()) return err("test.runContained: " + std::string(std::strerror(errno)));
  std::string pattern = (fs::temp_directory_path() / "velkor-contained-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return err("test.runContained: " + std::string(std::strerror(errno)));
  // The private folder and, beside it, the layer's folders, all in one folder of the host's.
  const fs::path top(pattern);
  const fs::path private_folder = top / "home";
  if (::mkdir(private_folder.c_str(), 0700) != 0) {
    const int code = errno;
    (void)git::remove_private_folder(top);
    return err("test.runContained: " + std::string(std::strerror(code)));
  }
  std::optional<git::PrivateLayer> layer;
  if (!os::private_layer_unavailable_reason(top)) {
    auto made = git::PrivateLayer::make(tree_fd.get(), tree, top);
    if (made.ok()) layer.emplace(std::move(*made));
  }
  fs::path exec_path;
  os::RunOptions look_up;
  look_up.env = git::scrubbed_git_environment();
  if (const auto run = os::run_captured({"git", "--exec-path"}, look_up); run.ok() && run->exit_code == 0) {
    exec_path = std::string(trim_unicode(run->out));
  }
  auto sandbox =
      git::build_contained_sandbox({.tree_fd = tree_fd.get(),
                                    .tree = tree,
                                    .private_folder = private_folder,
                                    .cwd = tree.string(),
                                    .cwd_fd = tree_fd.get(),
                                    .network = network != nullptr && network->is_boolean() && network->get<bool>(),
                                    .exec_path = exec_path,
                                    .extra_programs = {fs::path(program->get<std::string>())},
                                    .layer = layer ? &layer->mount() : nullptr});
  Json answer;
  if (!sandbox.ok()) {
    answer = Json{{"ok", false}, {"output", sandbox.error()}};
  } else {
    console::EnvironmentChanges changes;
    changes.keep = git::kept_git_variables();
    changes.set.emplace_back("HOME", private_folder.string());
    changes.set.emplace_back("TMPDIR", private_folder.string());
    // As a contained git: the system's configuration is not read (nor readable).
    changes.set.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    for (const auto& [name, value] : sandbox->environment()) changes.set.emplace_back(name, value);
    const git::RunBoundsWatch bounds(*sandbox, layer ? &layer->mount() : nullptr, private_folder);
    const auto run = bounds.said(console::run_program_with_timeout(program->get<std::string>(), words,
                                                                   {.timeout_ms = kRunContainedTimeoutMs,
                                                                    .watch = bounds.watch(nullptr),
                                                                    .environment = std::move(changes),
                                                                    .confinement = sandbox->confinement()}));
    answer = Json{{"ok", run.ok()}, {"output", run.ok() ? *run : run.error()}};
  }
  layer.reset();
  if (auto removed = git::remove_private_folder(top); !removed.ok()) {
    answer["removal"] = removed.error();
  }
  return answer;
}

}  // namespace

Handler test_command(std::string_view name) {
  if (name == "test.sleep") return test_sleep;
  if (name == "test.panic") return test_panic;
  if (name == "test.rendezvous") return test_rendezvous;
  if (name == "test.fail") return test_fail;
  if (name == "test.showWindow") return test_show_window;
  if (name == "test.desktop.inputSessionsOpened") return test_input_sessions_opened;
  if (name == "test.desktop.cursorTrackers") return test_cursor_trackers;
  if (name == "test.desktop.leaseOwners") return test_desktop_lease_owners;
  if (name == "test.runContained") return test_run_contained;
  return nullptr;
}

}  // namespace velkor::router

#endif
