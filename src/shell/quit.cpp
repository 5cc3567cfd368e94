#include "shell/quit.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/runtime.h"
#include "common/json.h"
#include "console/console_commands.h"
#include "router/quit_commands.h"

namespace velkor::shell {

void request_graceful_tray_quit(app::App& app) {
  request_graceful_tray_quit(app, [](app::App& a, std::uint64_t id) { quit_waiter(a, id); });
}

void request_graceful_tray_quit(app::App& app, QuitWaiter waiter) {
  if (router::QUIT_REQUEST_IN_PROGRESS.exchange(true)) return;
  const std::uint64_t id = router::QUIT_REQUEST_SEQUENCE.fetch_add(1);
  // The id is active before the acknowledgement slot is reset and before the front end hears of
  // it, so an acknowledgement can only ever match the request in progress.
  router::ACTIVE_QUIT_REQUEST.store(id);
  router::ACKNOWLEDGED_QUIT_REQUEST.store(0);
  app.emit(kQuitRequestedEvent,
           Json{{"deadlineMs", static_cast<std::uint64_t>(kQuitDeadline.count())}, {"requestId", id}});
  try {
    std::thread([&app, id, waiter = std::move(waiter)] { waiter(app, id); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait on, the front end gets no time; the quit still ends the host.
    end_host(app, 0);
  }
}

bool wait_for_quit_acknowledgement(std::uint64_t request_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (router::ACKNOWLEDGED_QUIT_REQUEST.load() == request_id) return true;
    std::this_thread::sleep_for(kQuitPollInterval);
  }
}

void quit_waiter(app::App& app, std::uint64_t request_id) {
  // Acknowledged or not, the quit ends the same way.
  wait_for_quit_acknowledgement(request_id);
  end_host(app, 0);
}

void end_host(app::App& app, int code) {
  // Nothing a terminal, a command or a worker started outlives the host.
  console::stop_every_console_session(app);
  browser::cleanup_browser_runtimes_bounded(kBrowserCleanupLimit);
  if (app.shell().on_main_thread()) app.shell().exit(code);
  app.shell().run_on_main_thread([&app, code] { app.shell().exit(code); });
  std::this_thread::sleep_for(kExitGrace);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace velkor::shell
