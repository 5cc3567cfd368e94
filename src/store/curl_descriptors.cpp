#include "store/curl_descriptors.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

// Whether the code at `address` belongs to libcurl (libcurl.so.4, libcurl-gnutls.so.4, ...).
bool in_libcurl(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
  return std::strncmp(name, "libcurl", 7) == 0;
}

}  // namespace

// The executable exports its symbols (the GTK module takes them from it), so these come before
// the C library's for every library of the process, libcurl included, loaded early or late. They
// make the system calls themselves rather than call on to the C library's wrappers, which do no
// more than that.
extern "C" int socket(int domain, int type, int protocol) noexcept {
  if (in_libcurl(__builtin_return_address(0))) type |= SOCK_CLOEXEC;
  return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
  if (in_libcurl(__builtin_return_address(0))) type |= SOCK_CLOEXEC;
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, fds));
}

namespace velkor::store {

bool curl_descriptors_close_on_exec() { return true; }

}  // namespace velkor::store
