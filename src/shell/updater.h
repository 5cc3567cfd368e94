// The updater commands: whether a newer release exists, fetching and checking it, and fetching,
// checking and installing it while every window sees its progress on "desktop:updater:status".
// UPDATE_INSTALL_IN_PROGRESS (setup.h) is set for the length of an install, so closing a window and
// the tray's Quit are refused meanwhile.
// Thread-safety: the command bodies run on the task pool and hand their work to the blocking pool;
// ProgressThrottle is a plain value owned by one download.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/window_shell.h"
#include "common/json.h"
#include "update/signed_update.h"

namespace velkor::shell {

inline constexpr const char* kDownloadingMessage = "Downloading update. Keep Velkor open until the installer is ready.";
inline constexpr const char* kInstallingMessage = "Download complete. Installing update now.";
inline constexpr const char* kAlreadyInstallingMessage =
    "An update is already installing. Keep Velkor open until it finishes.";
inline constexpr const char* kNoUpdateMessage = "No update available";
// Progress events are at most this frequent, but for the final chunk of a sized download.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// {"body", "currentVersion", "date", "version"}, the date as format_release_date writes it.
Json update_summary(const update::Update& update);

// Decides which chunks of a download are reported and what they say.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(std::string version, Clock::time_point start);

  // Counts the chunk (saturating) and answers the progress payload when it is to be sent: when
  // the interval has passed since the last one (the first chunk always), or when a known,
  // non-zero Content-Length has been reached.
  std::optional<Json> on_chunk(std::uint64_t length, std::optional<std::uint64_t> content_length,
                               Clock::time_point now);

 private:
  std::string version_;
  std::uint64_t downloaded_ = 0;
  Clock::time_point last_emit_;
};

// Task bodies of the IPC commands (declared with the others in command_bodies.h).
void updater_check_command(app::App& app, app::IpcCall& call);
void updater_download_command(app::App& app, app::IpcCall& call);
void updater_download_and_install_command(app::App& app, app::IpcCall& call);

}  // namespace velkor::shell
