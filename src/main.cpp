// Process entry: the host made a child subreaper with its orphan reaper, the window shell chosen
// (GTK windows, from the GTK shell's module, when a display opens; the headless shell when asked
// for with "--headless" or VELKOR_SHELL=headless, or when the module cannot be loaded or no
// display opens), the PATH rebuild started in the background
// (children wait for it, the socket does not), the application configuration on its own
// 8 MiB-stack thread, the shell with the managed state, the IPC handler, the widget scheme, the
// setup step and the close handler, the shutdown on SIGTERM or SIGINT, then the event loop.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.h"
#include "browser/profile_dirs.h"
#include "browser/runtime.h"
#include "common/json_limits.h"
#include "console/console_commands.h"
#include "console/console_manager.h"
#include "desktop/cursor_overlay.h"
#include "desktop/desktop_runtime.h"
#include "git/private_layer.h"
#include "git/sandbox.h"
#include "git/worker_git.h"
#include "git/worker_remotes.h"
#include "ipc/ipc_server.h"
#include "os/heap_release.h"
#include "os/process.h"
#include "os/user_account.h"
#include "router/tray_commands.h"
#include "shell/app_config.h"
#include "shell/embedded_assets.h"
#include "shell/ipc_commands.h"
#include "shell/path_rebuild.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "shell/single_instance.h"
#include "shell/tray_menu.h"
#include "shell/url_handler_registration.h"
#include "shell/widget_page.h"
#include "store/settings.h"
#include "window/gtk_shell_module.h"
#include "window/headless_shell.h"
#include "window/instance_lock.h"
#include "x11/x11_display.h"

namespace {

using velkor::Result;
using velkor::shell::AppConfig;

constexpr size_t kConfigThreadStack = 8u << 20;
constexpr const char* kHandedOverLine = "Velkor is already running; this launch was handed over to it.";

struct ConfigJob {
  std::optional<Result<AppConfig>> config;
  std::string failure;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
#ifdef VELKOR_TEST_HOOKS
    if (std::getenv("VELKOR_TEST_FAIL_CONFIG") != nullptr)
      throw std::runtime_error("configuration failure requested by test");
#endif
    job->config.emplace(velkor::shell::build_app_config());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Ends the process without running static destructors while pool threads may still be working.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The thread that takes the shutdown signals once it runs (0 before), and the last shutdown signal
// a handler saw.
std::atomic<pid_t> g_signal_watcher{0};
std::atomic<int> g_forwarded_signal{0};

// Threads that libraries start before main (WebKit's allocator scavenger) do not block the
// shutdown signals, so the kernel may hand one to them; this handler passes it on to the watcher,
// which takes it with sigwait. A signal that comes before the watcher runs is kept for it.
void forward_termination_signal(int signal) {
  const int saved_errno = errno;
  g_forwarded_signal.store(signal);
  if (const pid_t watcher = g_signal_watcher.load(); watcher > 0) ::syscall(SYS_tgkill, ::getpid(), watcher, signal);
  errno = saved_errno;
}

void forward_termination_signals() {
  struct sigaction action {};
  action.sa_handler = forward_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The shutdown signals are taken by one thread that ends the host the way a quit does, without
// asking the front end: every terminal session and process the host started, the browser
// runtimes, then the exit with status 0. Every thread of the host inherits the blocked signals
// from main; those of libraries hand them on (forward_termination_signal). False when no thread
// could be started: the main thread then takes them with the shell's own handling.
bool watch_termination_signals(velkor::app::App* app) {
  try {
    std::thread([app] {
      g_signal_watcher.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      if (g_forwarded_signal.load() == 0) {
        const sigset_t set = termination_signals();
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
      }
      velkor::shell::end_host(*app, 0);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    const sigset_t set = termination_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
}

// Both shells take the same assembly once their windows exist: the widget scheme, the managed
// state, the setup step and the close handler; the answer is the IPC handler, which each shell
// installs itself. The application lives until the process ends (written to `app_out`): the event
// loop never hands control back on a normal quit.
velkor::app::IpcHandler assemble_app(const std::shared_ptr<velkor::app::WindowShell>& shell,
                                     const std::vector<std::string>& args, velkor::app::App*& app_out) {
  shell->register_uri_scheme(velkor::shell::kWidgetScheme, velkor::shell::serve_widget_page);

  const unsigned task_workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  auto runtime = std::make_shared<velkor::os::AsyncRuntime>(task_workers);
  auto* app = new velkor::app::App(shell, runtime);
  app_out = app;
  // What a killed host left of contained git runs is completed or kept before any call comes.
  velkor::git::recover_interrupted_git(*app);
  // Which remotes workers added, so that they stay the workers' across restarts.
  velkor::git::keep_worker_remotes(*app);
  app->state().manage(std::make_shared<velkor::console::ConsoleManager>());
  app->state().manage(velkor::desktop::DesktopRuntime::create());
  velkor::shell::install_launch_handlers(*app, args);
  velkor::shell::register_url_handler_in_background();
  const bool watched = watch_termination_signals(app);
  shell->set_setup_hook([app, args, watched] {
    // The shell's event loop puts its own handlers in place just before this step; with a watcher
    // running, the signals stay with it.
    if (watched) forward_termination_signals();
    return velkor::shell::setup_app(*app, args);
  });
  shell->set_window_event_handler(
      [app](velkor::app::WindowEvent& event) { velkor::shell::on_window_event(*app, event); });
  return [app](velkor::app::IpcCall& call) { return velkor::shell::invoke_handler(*app, call); };
}

// What main cleans up after a shell's run, before the browser runtimes: the tracker ends and the
// system pointer shows.
void after_run(velkor::app::App* app) {
  if (app != nullptr) velkor::desktop::stop_screen_control_cursor(*app);
}

Result<void> start(const AppConfig& config, const std::vector<std::string>& args,
                   const velkor::window::GtkShellModule* windows) {
  TRY(auto data_dir, velkor::os::resolve_app_data_dir(config.identifier));
  const auto socket_path = velkor::ipc::resolve_ipc_socket_path(data_dir);
  velkor::app::App* app = nullptr;
  if (windows == nullptr) {
    velkor::window::HeadlessShell::Options options;
    options.data_dir = data_dir;
    options.socket_path = socket_path;
    TRY(options.monitor, velkor::window::headless_monitor_from_env());
    TRY(auto shell, velkor::window::HeadlessShell::create(std::move(options)));
    for (const auto& window : config.windows) shell->add_window(window);
    shell->set_ipc_handler(assemble_app(shell, args, app));
    auto ran = shell->run();
    after_run(app);
    return ran;
  }
  velkor::window::GtkShell::Options options;
  options.data_dir = data_dir;
  options.socket.socket_path = socket_path;
  options.entry_page = config.entry_page;
  options.content_security_policy = config.content_security_policy;
  options.find_asset = [](std::string_view path) { return velkor::shell::find_embedded_asset(path); };
#ifdef VELKOR_TEST_HOOKS
  // Test builds may serve the front end from a folder, so a test page can drive the bridge.
  if (const char* dir = std::getenv("VELKOR_TEST_DIST_DIR"); dir != nullptr && *dir != '\0') options.asset_dir = dir;
#endif
  // WebKit starts its own processes, outside the host's child starts: they too get the rebuilt PATH.
  velkor::os::await_child_environment();
  auto ran = windows->run(
      std::move(options), config.windows,
      [&](const std::shared_ptr<velkor::app::WindowShell>& shell) { return assemble_app(shell, args, app); });
  after_run(app);
  return ran;
}

// The displays GTK tried, as the variables that named them, for the line that says none opened: a
// person sees whether the host looked for the wrong display or for none at all.
std::string displays_tried() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    if (!named.empty()) named += " and ";
    named += std::string(variable) + "=\"" + value + "\"";
  }
  return named.empty() ? "DISPLAY is not set." : "Tried " + named + ".";
}

// The GTK shell's module with the display open; none (headless) when asked for, or when the
// module cannot be loaded or no display opens (each said once on standard error).
const velkor::window::GtkShellModule* choose_window_shell(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return nullptr;
  }
  if (const char* shell = std::getenv("VELKOR_SHELL"); shell != nullptr && std::strcmp(shell, "headless") == 0) {
    return nullptr;
  }
  // Xlib is used from several threads (the desktop's captures, GTK's own): the GTK shell's module
  // brings Xlib in with it, and Xlib must know before GTK opens a display. The host's own calls
  // into Xlib make it thread-safe as they load it, so a headless start does not load it here.
  velkor::x11::x11_init_threads();
  const auto module = velkor::window::load_gtk_shell_module();
  if (!module.ok()) {
    std::fprintf(stderr, "[shell] The window shell could not be loaded (%s); running headless.\n",
                 module.error().c_str());
    return nullptr;
  }
  if ((*module)->open_display()) return *module;
  std::fprintf(stderr, "[shell] No display could be opened; running headless. %s\n", displays_tried().c_str());
  return nullptr;
}

// The lock that makes this launch the host, held until the process ends. A later launch hands its
// arguments and working folder to the running host and ends here, having started nothing.
velkor::os::UniqueFd become_the_only_host(const std::vector<std::string>& args) {
  const auto fatal = [](const std::string& why) {
    std::fprintf(stderr, "Fatal error while running Velkor: %s\n", why.c_str());
    end_process(1);
  };
  auto data_dir = velkor::os::resolve_app_data_dir(velkor::shell::kAppIdentifier);
  if (!data_dir.ok()) fatal(data_dir.error());
  const auto socket_path = velkor::ipc::resolve_ipc_socket_path(*data_dir);
  auto lock = velkor::window::try_instance_lock(velkor::window::instance_lock_path(socket_path));
  if (!lock.ok()) fatal(lock.error());
  if (lock->has_value()) return std::move(**lock);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  auto handed = velkor::window::hand_over_to_host(socket_path, args, ec ? std::string() : cwd.string(),
                                                  velkor::window::hand_over_budget());
  if (!handed.ok()) {
    std::fprintf(stderr, "%s\n", handed.error().c_str());
    end_process(1);
  }
  // Without it a launch that went to a host already running (perhaps hidden in the tray) looks
  // as if nothing happened.
  std::fprintf(stderr, "%s\n", kHandedOverLine);
  end_process(0);
}

// Every window, terminal, child and file takes descriptors; the soft limit a session hands out (often
// 1,024) is below what the host may use, so it takes what the hard limit allows, up to a bound:
// every program the host starts inherits the limit, and some close each descriptor number up to it
// (a hard limit may be a million or more).
constexpr rlim_t kMostOpenFiles = 65536;

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kMostOpenFiles);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  velkor::os::keep_large_allocations_apart();
  // Once the messages of a burst of calls have been answered, their memory goes back to the
  // system, so the host returns near its idle size within moments rather than keeping its peak.
  velkor::json_parse_budget().on_drained(velkor::os::kBurstHeldBytes, [] { velkor::os::release_heap_soon(); });
  // The setup step looks for "--hidden" (a login-item launch); nothing else reads the arguments.
  const std::vector<std::string> args(argv, argv + argc);
  // One host per user, decided first: a later launch starts no thread, child, window or socket.
  [[maybe_unused]] const velkor::os::UniqueFd instance_lock = become_the_only_host(args);
  // Blocked before the host starts any thread, so that only the shutdown thread takes them; a
  // library's thread started before main hands them on to it.
  const sigset_t termination = termination_signals();
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  forward_termination_signals();
  // Processes that the host's children leave behind (a terminal's background jobs, daemons that
  // leave their session) are handed to the host instead of init, so a stop can still find them;
  // the reaper collects those that end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  velkor::os::start_orphan_reaper();
  // Whether the kernel can hold a worker's git to its folder, asked once and said when it cannot.
  velkor::git::report_git_containment();
  velkor::git::report_kernel_hold();
  raise_open_file_limit();

  // Opening the GTK display takes the launch's start-up id out of the environment: done before the
  // PATH rebuild's thread writes to it.
  const velkor::window::GtkShellModule* windows = choose_window_shell(argc, argv);
  // The login shell's PATH is read while the host starts and serves its socket; only starts of
  // children wait for it.
  velkor::shell::start_path_rebuild();
  // The settings' profile migration needs the browser's folder layout, which sits above the store.
  velkor::store::set_managed_browser_profile_dir(velkor::browser::managed_camoufox_profile_dir);
  // "tray.updateStatus" reaches the tray, which sits above the router, through the shell's reader.
  velkor::router::set_tray_status_reader(velkor::shell::read_tray_status_update);

  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.failure.empty() || !job.config || !job.config->ok()) {
    const std::string why = !job.failure.empty() ? job.failure : job.config ? job.config->error() : "no configuration";
    std::fprintf(stderr, "The generated application configuration failed during creation: %s\n", why.c_str());
    end_process(101);
  }

  const auto ran = start(job.config->value(), args, windows);
  velkor::browser::cleanup_browser_runtimes_bounded(velkor::shell::kBrowserCleanupLimit);
  std::fprintf(stderr, "Fatal error while running Velkor: %s\n", ran.ok() ? "event loop ended" : ran.error().c_str());
  end_process(1);
}
