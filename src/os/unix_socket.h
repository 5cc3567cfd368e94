// Listening Unix sockets that appear at their path only once they accept connections, and a probe
// that tells a live socket from one left behind by a process that ended.
// Thread-safety: free functions; `listen_unix_socket` sets the process umask for the moment of its
// bind, so call it before other threads create files.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "os/unique_fd.h"

namespace velkor::os {

// A socket listening at `path` (mode 0600, close-on-exec, non-blocking). It is bound and set
// listening under a temporary name in the same folder and then renamed into place, so a client
// never finds the path bound but refusing connections, and another host never takes a socket that
// is still starting for one left behind. With `replace` an existing file at the path is replaced
// in the same step; without it the call fails when the path exists. The temporary name is removed
// whatever fails. Failure texts: "IPC socket path is too long: {path}", "Failed to create IPC
// socket: {why}", "Failed to bind IPC socket {path}: {why}", "Failed to listen on IPC socket:
// {why}", "Failed to move IPC socket into place at {path}: {why}".
Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path, bool replace);

// True when something accepts connections on the Unix socket at `path`.
bool unix_socket_answers(const std::filesystem::path& path);

}  // namespace velkor::os
