// A stand-in for a worker's own code that got to run under contained git: it tries each way out
// named on its command line and prints one line per try, "NAME: allowed" or "NAME: refused
// (ERRNO-NAME)". Built static and without sanitizers, so it needs no file beside itself.
//   --unix NAME PATH     connect a Unix socket to PATH
//   --read NAME PATH     open PATH for reading
//   --load NAME LOADER FILE MARKER   run FILE through the program loader, FILE being a copy of
//                        "touch": it made MARKER when it ran
//   --tcp NAME PORT      connect to 127.0.0.1:PORT
//   --signal NAME PID    send signal 0 to PID
//   --fds                list the descriptors above 2 that are open
//   --env NAME...        say which of these variables are set
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* errno_name(int code) {
  switch (code) {
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case ECONNREFUSED:
      return "ECONNREFUSED";
    case ENETUNREACH:
      return "ENETUNREACH";
    case EAFNOSUPPORT:
      return "EAFNOSUPPORT";
    case ESRCH:
      return "ESRCH";
    default:
      return "other";
  }
}

void say(const char* name, int rc, int code) {
  if (rc == 0) {
    std::printf("%s: allowed\n", name);
  } else {
    std::printf("%s: refused (%s %d)\n", name, errno_name(code), code);
  }
}

void try_unix(const char* name, const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return say(name, -1, errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  say(name, rc, errno);
  ::close(fd);
}

void try_read(const char* name, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  say(name, fd < 0 ? -1 : 0, errno);
  if (fd >= 0) ::close(fd);
}

void try_load(const char* name, const char* loader, const char* file, const char* marker) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    char* const argv[] = {const_cast<char*>(loader), const_cast<char*>(file), const_cast<char*>(marker), nullptr};
    ::execv(loader, argv);
    ::_exit(126);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  struct stat st {};
  const bool ran = ::stat(marker, &st) == 0;
  std::printf("%s: %s (status %d)\n", name, ran ? "allowed" : "refused", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void try_tcp(const char* name, const char* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return say(name, -1, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  say(name, rc, errno);
  ::close(fd);
}

void list_fds() {
  std::printf("fds:");
  for (int fd = 3; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) std::printf(" %d", fd);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int at = 1; at < argc; ++at) {
    const char* option = argv[at];
    const auto left = argc - at - 1;
    if (std::strcmp(option, "--unix") == 0 && left >= 2) {
      try_unix(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--read") == 0 && left >= 2) {
      try_read(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--load") == 0 && left >= 4) {
      try_load(argv[at + 1], argv[at + 2], argv[at + 3], argv[at + 4]);
      at += 4;
    } else if (std::strcmp(option, "--tcp") == 0 && left >= 2) {
      try_tcp(argv[at + 1], argv[at + 2]);
      at += 2;
    } else if (std::strcmp(option, "--signal") == 0 && left >= 2) {
      say(argv[at + 1], ::kill(static_cast<pid_t>(std::atoi(argv[at + 2])), 0), errno);
      at += 2;
    } else if (std::strcmp(option, "--fds") == 0) {
      list_fds();
    } else if (std::strcmp(option, "--env") == 0) {
      for (++at; at < argc; ++at) std::printf("env %s: %s\n", argv[at], std::getenv(argv[at]) ? "set" : "unset");
    } else {
      std::printf("unknown option %s\n", option);
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
