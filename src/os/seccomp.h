// The system-call filter of a contained child: built once in the host with libseccomp and loaded
// by the child between fork and exec, so that the program and everything it starts can open no
// socket but an Internet one (no Unix socket to reach the host, the session bus or the display;
// no netlink, no raw packets), start no io_uring (whose operations pass the filter by), trace or
// read no other process, and change no mount or namespace. Refused calls fail with EACCES or EPERM;
// nothing is killed, so a program that tries one goes on with the error.
// Thread-safety: the filter is built once per process (any thread); loading it is for a child.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace velkor::os {

class SyscallFilter {
 public:
  // The contained filter, built on first use; the same object afterwards. An error (libseccomp's
  // failure, as the system's text) when it cannot be built, the same error every time.
  static Result<const SyscallFilter*> contained();

  // In a child between fork and exec: sets no_new_privs and loads the filter. System calls only.
  // 0, or the error number.
  int load() const noexcept;

 private:
  SyscallFilter() = default;
  std::vector<sock_filter> program_;
};

}  // namespace velkor::os
