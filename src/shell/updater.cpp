/*
 * Answers three commands from the front end by running a job on the blocking pool: look for a
 * newer release, fetch it, or fetch it and put it in place. Each job builds its own updater from
 * the configuration and repeats the release check, so nothing found by one command is carried over
 * to another. Only the install job emits status events, with its chunk reports thinned out by the
 * throttle. It also holds the shared install flag, which its command sets before handing the job
 * over and a guard in the job clears.
 */
#include "shell/updater.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "browser/runtime.h"
#include "common/log.h"
#include "shell/app_config.h"
#include "shell/call_answers.h"
#include "shell/setup.h"
#include "update/package_install.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;

Result<update::SignedUpdater> updater() {
  const UpdaterConfig config = updater_config();
  update::UpdaterSettings settings;
  settings.endpoint = config.endpoint;
  settings.public_key = config.public_key;
  settings.allow_loopback_http = config.allow_loopback_http;
  settings.current_version = kProductVersion;
  settings.user_agent =
      std::string(kProductName) + "/" + kProductVersion + " (updater; " + std::string(update::kUpdatePlatform) + ")";
  return update::SignedUpdater::create(std::move(settings));
}

// The folder an install replaces. Test builds may name it, so tests never replace the program
// under test.
Result<fs::path> install_dir() {
#ifdef VELKOR_TEST_HOOKS
  // An empty variable counts as unset and falls through to the running program's own folder.
  if (const char* dir = std::getenv("VELKOR_TEST_UPDATE_INSTALL_DIR"); dir != nullptr && *dir != '\0') {
    TRY_VOID(update::check_install_dir(dir));
    return fs::path(dir);
  }
#endif
  return update::find_install_dir("/proc/self/exe");
}

// Clears the install flag whatever way the install ends.
struct InstallFlagGuard {
  InstallFlagGuard() = default;
  InstallFlagGuard(const InstallFlagGuard&) = delete;
  InstallFlagGuard& operator=(const InstallFlagGuard&) = delete;
  ~InstallFlagGuard() { UPDATE_INSTALL_IN_PROGRESS.exchange(false); }
};

Result<Json> check_job() {
  TRY(auto updater_handle, updater());
  auto found = updater_handle.check();
  // Only the not-found kind becomes a null answer; any other failure rejects the check with its
  // own text.
  if (!found.ok()) {
    // A newer version with no package for this platform: no update to offer here.
    if (found.error_kind() == ErrorKind::kNotFound) {
      log_line("[updater] No release artifact for current platform on update server: " + found.error());
      return Json(nullptr);
    }
    return err(std::move(found).error());
  }
  if (!*found) return Json(nullptr);
  return update_summary(**found);
}

// Fetches without touching the install flag or emitting events: both callbacks are empty, and
// success is answered with null.
Result<Json> download_job() {
  TRY(auto updater_handle, updater());
  TRY(auto found, updater_handle.check());
  if (!found) return err(kNoUpdateMessage);
  TRY(auto package, updater_handle.download(
                        *found, [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {}));
  return Json(nullptr);  // the package's file goes with `package`
}

Result<Json> install_job(const app::App& app) {
  // Declared first, so it is destroyed last: the flag is still set while a "failed" event goes
  // out, and early returns clear it too.
  InstallFlagGuard clear_flag;
  TRY(auto updater_handle, updater());
  // Resolved before the check and the download, so an unusable folder ends the job before any
  // event is emitted or package fetched.
  TRY(auto dir, install_dir());
  TRY(auto found, updater_handle.check());
  if (!found) return err(kNoUpdateMessage);
  const update::Update& update = *found;

  app.emit(kUpdaterStatusEvent, Json{{"status", "downloading"},
                                     {"version", update.version},
                                     {"downloadedBytes", 0},
                                     {"totalBytes", nullptr},
                                     {"progressPct", 0},
                                     {"message", kDownloadingMessage}});
  ProgressThrottle throttle(update.version, ProgressThrottle::Clock::now());
  const auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (auto payload = throttle.on_chunk(length, total, ProgressThrottle::Clock::now())) {
      app.emit(kUpdaterStatusEvent, *payload);
    }
  };
  const auto on_finished = [&] {
    // No browser the host started keeps files of the old version open while the new one is
    // swapped in.
    browser::cleanup_browser_runtimes();
    app.emit(kUpdaterStatusEvent, Json{{"status", "installing"},
                                       {"version", update.version},
                                       {"progressPct", 100},
                                       {"message", kInstallingMessage}});
  };
  // The inner function gathers download and install failures into one result. A TRY directly in
  // the job would return past the "failed" event and leave windows showing "downloading". The
  // package lives until install_package returns, which keeps its descriptor open.
  auto installed = [&]() -> Result<void> {
    TRY(auto package, updater_handle.download(update, on_chunk, on_finished));
    return update::install_package(package.fd.get(), dir, update.version);
  }();
  if (!installed.ok()) {
    app.emit(kUpdaterStatusEvent,
             Json{{"status", "failed"}, {"version", update.version}, {"message", installed.error()}});
    return err(std::move(installed).error());
  }
  return Json(nullptr);
}

}  // namespace

Json update_summary(const update::Update& update) {
  return Json{{"version", update.version},
              {"date", update.date ? Json(update::format_release_date(*update.date)) : Json(nullptr)},
              {"body", update.notes ? Json(*update.notes) : Json(nullptr)},
              {"currentVersion", update.current_version}};
}

// Starting two intervals (500 ms) back lets the first chunk pass the 250 ms test even when it
// arrives at once.
ProgressThrottle::ProgressThrottle(std::string version, Clock::time_point start)
    : version_(std::move(version)), last_emit_(start - 2 * kProgressInterval) {}

std::optional<Json> ProgressThrottle::on_chunk(std::uint64_t length, std::optional<std::uint64_t> content_length,
                                               Clock::time_point now) {
  // Adds only what still fits, so the count stops at the maximum instead of wrapping to a small
  // number.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded_;
  downloaded_ += length > room ? room : length;
  // A length of zero counts as unknown: otherwise every chunk would reach it and skip the
  // interval, and the percentage would divide by zero.
  const bool sized = content_length.has_value() && *content_length > 0;
  // With 1000 bytes expected, 400 at 0 ms is sent as 40 percent, 400 more at 100 ms is only
  // counted, and the last 200 at 150 ms is sent as 100.
  if (now - last_emit_ < kProgressInterval && !(sized && downloaded_ >= *content_length)) return std::nullopt;
  last_emit_ = now;
  Json pct = nullptr;
  if (sized) {
    // Capped because more bytes than announced may arrive: 1200 of 1000 would give 120.
    pct = std::min(100.0, static_cast<double>(downloaded_) / static_cast<double>(*content_length) * 100.0);
  }
  return Json{{"status", "downloading"},
              {"version", version_},
              {"downloadedBytes", downloaded_},
              {"totalBytes", content_length ? Json(*content_length) : Json(nullptr)},
              {"progressPct", pct},
              {"message", kDownloadingMessage}};
}

void updater_check_command(app::App& app, app::IpcCall& call) {
  answer_from_blocking_job(app, call, check_job, "updater_check task panicked: ");
}

void updater_download_command(app::App& app, app::IpcCall& call) {
  answer_from_blocking_job(app, call, download_job, "updater_download task panicked: ");
}

void updater_download_and_install_command(app::App& app, app::IpcCall& call) {
  // The flag belongs to the install already running; a second one leaves it set.
  if (UPDATE_INSTALL_IN_PROGRESS.exchange(true)) {
    call.reply->reject(kAlreadyInstallingMessage);
    return;
  }
  try {
    // Network and disk work may take minutes: it runs on the blocking pool.
    answer_from_blocking_job(
        app, call, [&app] { return install_job(app); }, "updater_download_and_install task panicked: ");
  } catch (...) {
    UPDATE_INSTALL_IN_PROGRESS.exchange(false);  // the job never started, so its guard never will
    throw;
  }
}

}  // namespace velkor::shell
