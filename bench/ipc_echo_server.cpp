// The floor of bench/ipc_roundtrip: a bare Unix-socket echo server in a process of its own, one
// thread per connection sending back whatever it reads, so a round trip through it costs the
// kernel's socket work and two wake-ups, nothing more.
//
// Given a FOLDER, it is the floor of bench/document_writes over the socket instead: each line it
// reads is first stored durably in FOLDER (write a temporary file, flush it, rename it over
// "document.json", flush the folder), then sent back. That is the least any server answering a
// document write over a socket can do.
//
//   ipc_echo_server SOCKET_PATH [FOLDER]
// Listens at SOCKET_PATH (replacing a file left there) until killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool send_all(int fd, const char* data, size_t left) {
  while (left > 0) {
    const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    left -= static_cast<size_t>(sent);
  }
  return true;
}

void echo(int fd) {
  char chunk[65536];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !send_all(fd, chunk, static_cast<size_t>(n))) break;
  }
  ::close(fd);
}

// The line as a document, stored in the steps the host's store takes for one.
bool store_durably(const std::string& folder, std::string_view bytes) {
  const std::string target = folder + "/document.json";
  const std::string temp = folder + "/.document.json.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ::fsync(dir);
  ::close(dir);
  return true;
}

// Line by line: each line is stored, then sent back whole.
void store_and_echo(int fd, const std::string& folder) {
  char chunk[65536];
  std::string pending;
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end + 1 - start);
      if (!store_durably(folder, line)) {
        std::fprintf(stderr, "cannot store a line in %s: %s\n", folder.c_str(), std::strerror(errno));
        std::exit(1);
      }
      if (!send_all(fd, line.data(), line.size())) {
        ::close(fd);
        return;
      }
    }
    pending.erase(0, start);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH [FOLDER]\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path is too long\n");
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(argv[1]);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 128) != 0) {
    std::fprintf(stderr, "cannot listen at %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (argc == 3) {
      std::thread(store_and_echo, fd, std::string(argv[2])).detach();
    } else {
      std::thread(echo, fd).detach();
    }
  }
}
