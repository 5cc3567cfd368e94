// The floor of bench/ipc_roundtrip: a bare Unix-socket echo server in a process of its own, one
// thread per connection sending back whatever it reads, so a round trip through it costs the
// kernel's socket work and two wake-ups, nothing more.
//
//   ipc_echo_server SOCKET_PATH
// Listens at SOCKET_PATH (replacing a file left there) until killed.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void echo(int fd) {
  char chunk[65536];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* rest = chunk;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const ssize_t sent = ::send(fd, rest, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        ::close(fd);
        return;
      }
      rest += sent;
      left -= static_cast<size_t>(sent);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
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
    std::thread(echo, fd).detach();
  }
}
