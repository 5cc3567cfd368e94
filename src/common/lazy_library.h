// Libraries bound on their first call instead of at start. Most runs of the host never call the
// network, keychain, bus, archive, document, image, Unicode or X11 libraries, yet loading them and
// the few dozen libraries they bring in would be most of what a start costs. So the executable is
// not linked against them: each function it imports from one of them is a small stub of its own
// (lazy_imports_x86_64.S) that, on its first call, loads the library, looks the function up, keeps
// its address and jumps there; every later call jumps there at once. The stubs keep every argument
// register, so they serve any function, variadic ones included. They are not exported, so the
// libraries that the GTK shell's module brings bind among themselves as usual.
// Thread-safety: any thread at any time; each library is loaded once, by whichever thread calls
// into it first, while the others wait.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace velkor {

// One library bound on first call.
struct LazyLibrary {
  // The name the dynamic loader knows it by (its SONAME), as the executable was built against.
  const char* soname;
  // A library this one needs loaded (and started) first, or none.
  LazyLibrary* after;
  // A function without arguments called once right after loading, before any other function of
  // the library can be reached through the stubs (Xlib's XInitThreads), or none.
  const char* first_call;
  std::once_flag once;
  void* handle;
  // The Debian package that provides it, for the text of a failure to load it; may be null.
  const char* package;
};

// Thrown by a stub's first call when its library or function cannot be bound: the call that
// needed the library fails with this text (the IPC and tool boundaries answer it), while the
// host goes on serving everything else. A later call tries the load again.
class LibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One imported function: its library, its name and the address the stub jumps to once known.
struct LazyImport {
  LazyLibrary* library;
  const char* name;
  void** address;
};

// The libraries bound on first call, by what they do.
// Hidden, like the stubs: no other library may bind to them.
#define VELKOR_LAZY_HIDDEN __attribute__((visibility("hidden")))
extern "C" {
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_curl;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_dbus;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_icuuc;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_glib;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_gobject;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_gio;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_secret;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_sodium;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_crypto;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_archive;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_zip;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_png;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_turbojpeg;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_x11;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_xext;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_xrandr;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_xfixes;
VELKOR_LAZY_HIDDEN extern LazyLibrary velkor_lazy_xtst;

// Called by a stub on the first call of its function: loads the library if need be and answers
// the function's address, which it also keeps for the stub. A library or function that cannot be
// found throws LibraryUnavailable, naming the library, the loader's reason and the package to
// install; the stubs carry unwind information, so it reaches the C++ code that made the call.
VELKOR_LAZY_HIDDEN void* velkor_lazy_bind(const LazyImport* import);
}

// Whether the library has been loaded through its stubs (tests, diagnostics).
bool lazy_library_loaded(const LazyLibrary& library);

}  // namespace velkor
