#include "common/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// The build names each library as the executable was linked against it (its SONAME).
#ifndef VELKOR_SONAME_CURL
#error "the build defines the SONAME of every library bound on first call"
#endif

extern "C" {

constinit velkor::LazyLibrary velkor_lazy_curl{VELKOR_SONAME_CURL, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_dbus{VELKOR_SONAME_DBUS, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_icuuc{VELKOR_SONAME_ICUUC, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_glib{VELKOR_SONAME_GLIB, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_gobject{VELKOR_SONAME_GOBJECT, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_gio{VELKOR_SONAME_GIO, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_secret{VELKOR_SONAME_SECRET, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_sodium{VELKOR_SONAME_SODIUM, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_archive{VELKOR_SONAME_ARCHIVE, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_zip{VELKOR_SONAME_ZIP, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_png{VELKOR_SONAME_PNG, nullptr, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_turbojpeg{VELKOR_SONAME_TURBOJPEG, nullptr, nullptr, {}, nullptr};
// Xlib must be made thread-safe before anything else calls it; its extensions call into it, so it
// goes first.
constinit velkor::LazyLibrary velkor_lazy_x11{VELKOR_SONAME_X11, nullptr, "XInitThreads", {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_xext{VELKOR_SONAME_XEXT, &velkor_lazy_x11, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_xrandr{VELKOR_SONAME_XRANDR, &velkor_lazy_x11, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_xfixes{VELKOR_SONAME_XFIXES, &velkor_lazy_x11, nullptr, {}, nullptr};
constinit velkor::LazyLibrary velkor_lazy_xtst{VELKOR_SONAME_XTST, &velkor_lazy_x11, nullptr, {}, nullptr};

}  // extern "C"

namespace velkor {
namespace {

// What the dynamic loader says when a start finds a library missing, then the end of the process:
// a stub has no way to answer an error to its caller.
[[noreturn]] void cannot_bind(const char* what) {
  std::fprintf(stderr, "velkor-desktop: error while loading shared libraries: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void load(LazyLibrary& library) {
  std::call_once(library.once, [&library] {
    if (library.after != nullptr) load(*library.after);
    // Global, as a library loaded at start would be: a module loaded later finds the same copy.
    void* handle = ::dlopen(library.soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) cannot_bind(::dlerror());
    if (library.first_call != nullptr) {
      void* first = ::dlsym(handle, library.first_call);
      if (first == nullptr) cannot_bind(::dlerror());
      reinterpret_cast<int (*)()>(first)();
    }
    __atomic_store_n(&library.handle, handle, __ATOMIC_RELEASE);
  });
}

}  // namespace

bool lazy_library_loaded(const LazyLibrary& library) {
  return __atomic_load_n(&library.handle, __ATOMIC_ACQUIRE) != nullptr;
}

}  // namespace velkor

extern "C" void* velkor_lazy_bind(const velkor::LazyImport* import) noexcept {
  velkor::load(*import->library);
  void* address = ::dlsym(import->library->handle, import->name);
  if (address == nullptr) velkor::cannot_bind(::dlerror());
  // Two threads may bind the same function at once; both find the same address.
  __atomic_store_n(import->address, address, __ATOMIC_RELEASE);
  return address;
}
