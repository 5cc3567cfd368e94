#include "os/unix_socket.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace velkor::os {

namespace fs = std::filesystem;

namespace {

// Fresh names to try when a temporary name is already taken (by a leftover of a host that ended
// during its start-up, or by a host starting at the same moment).
constexpr int kTemporaryNameTries = 8;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return true;
}

// A name in the socket's folder that no other start-up picks: random, hidden and short, so a
// socket path that fits the system's limit still fits with it.
fs::path temporary_name(const fs::path& path) {
  std::uint32_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  char name[32];
  std::snprintf(name, sizeof name, ".%08x.tmp", static_cast<unsigned>(bits));
  return path.parent_path() / name;
}

std::string move_failure(const fs::path& path) {
  return "Failed to move IPC socket into place at " + path.string() + ": " + std::strerror(errno);
}

// Removes the temporary socket file unless it was moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

Result<UniqueFd> listen_unix_socket(const fs::path& path, bool replace) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return err("IPC socket path is too long: " + path.string());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return err(std::string("Failed to create IPC socket: ") + std::strerror(errno));

  fs::path temporary;
  int bind_errno = 0;
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    temporary = temporary_name(path);
    sockaddr_un temporary_addr{};
    if (!fill_address(temporary, temporary_addr)) return err("IPC socket path is too long: " + path.string());
    // The file is created by bind itself; the mask makes it private from its first moment.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&temporary_addr), sizeof temporary_addr);
    bind_errno = errno;
    ::umask(old_mask);
    if (bound == 0) break;
    temporary.clear();
    if (bind_errno != EADDRINUSE) break;
  }
  if (temporary.empty()) return err("Failed to bind IPC socket " + path.string() + ": " + std::strerror(bind_errno));
  TemporaryFile cleanup(temporary);
  ::chmod(temporary.c_str(), 0600);

  if (::listen(fd.get(), 64) != 0) return err(std::string("Failed to listen on IPC socket: ") + std::strerror(errno));
  if (replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) return err(move_failure(path));
    cleanup.keep();
    return fd;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    cleanup.keep();
    return fd;
  }
  // A file system without the no-replace move (some network ones) still refuses a link over an
  // existing name; the temporary name then goes with `cleanup`.
  if ((errno != EINVAL && errno != ENOSYS) || ::link(temporary.c_str(), path.c_str()) != 0) {
    return err(move_failure(path));
  }
  return fd;
}

bool unix_socket_answers(const fs::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return false;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace velkor::os
