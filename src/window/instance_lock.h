// One host per user: the launch that holds an exclusive lock on a file beside the IPC socket is
// the host, for its whole life; a launch that cannot take it hands its arguments and working
// folder to the host over the socket (the shell action "second-instance") and ends. The lock, not
// a look at the socket, decides between two launches at the same moment; a socket left behind by
// a host that was killed is taken over by the next lock holder.
// Thread-safety: free functions, safe from any thread; a lock is a plain owning value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::window {

// How long a later launch waits, all told, for the host to take its hand-over: the host may still
// be starting (no socket yet), but one that never answers (stopped) must not keep it forever.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// What is left of kHandOverTimeout since this process started (loading a large program may take a
// good part of it), but never less than kMinimumHandOver, so a slow start still gets its chance.
// Builds with test hooks wait VELKOR_TEST_HAND_OVER_MS in all instead, when it is set.
inline constexpr std::chrono::milliseconds kMinimumHandOver{1000};
std::chrono::milliseconds hand_over_budget();

// The lock file of the host whose socket is at `socket_path`: the socket's path and ".lock".
std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path);

// Takes the exclusive lock on `path` without waiting (the file and its missing folders are created,
// folders with mode 0700, the file 0600; the descriptor is close-on-exec, so no child keeps the
// lock). The lock is held while the answered descriptor stays open. Nothing when another open
// file holds the lock. Failure texts: "Failed to create {folder}: {why}", "Failed to open the
// instance lock {path}: {why}", "Failed to lock {path}: {why}".
Result<std::optional<os::UniqueFd>> try_instance_lock(const std::filesystem::path& path);

// Hands a later launch's argument list (program path first) and working folder to the host at
// `socket_path` and waits for its answer, all within `timeout`: connecting is retried while the
// host has no socket yet. Failure texts: "Velkor is already running but did not answer within 5
// seconds; not starting a second copy." (the whole wait, of which `timeout` is what is left), "The running Velkor host
// refused the hand-over: {why}" and "The running Velkor host closed the connection before answering.". None names an
// argument (a link may carry a sign-in token).
Result<void> hand_over_to_host(const std::filesystem::path& socket_path, const std::vector<std::string>& argv,
                               const std::string& cwd, std::chrono::milliseconds timeout = kHandOverTimeout);

#ifdef VELKOR_TEST_HOOKS
// How often a hand-over in this process has looked for the host's socket and found nothing that
// accepts there, so a test can bring its host up only after a hand-over has looked for it.
std::uint64_t hand_over_misses();
#endif

}  // namespace velkor::window
