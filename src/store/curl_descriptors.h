// libcurl's own descriptors made close-on-exec. libcurl opens sockets that a child started while
// they live would inherit: connections when no open-socket callback is installed (the HTTP client
// installs one on every transfer), and always the wake-up pair of each transfer's internal multi
// handle and its resolver threads' pairs, which no option reaches in the libcurl Debian ships.
// This module defines socket() and socketpair() in the executable, ahead of the C library's:
// called from libcurl they add SOCK_CLOEXEC, called from anywhere else they do exactly what the C
// library's do.
// Thread-safety: any thread.
#pragma once

namespace velkor::store {

// True once the definitions are in the process; calling it is what links them in.
bool curl_descriptors_close_on_exec();

}  // namespace velkor::store
