#include "common/lazy_library.h"

#include <dlfcn.h>

#include <string>

// The build names each library as the executable was linked against it (its SONAME).
#ifndef VELKOR_SONAME_CURL
#error "the build defines the SONAME of every library bound on first call"
#endif
// And the package that provides each one, empty where the build could not tell.
#ifndef VELKOR_PACKAGE_CURL
#error "the build defines the package of every library bound on first call"
#endif

extern "C" {

constinit velkor::LazyLibrary velkor_lazy_curl{VELKOR_SONAME_CURL, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_CURL};
constinit velkor::LazyLibrary velkor_lazy_dbus{VELKOR_SONAME_DBUS, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_DBUS};
constinit velkor::LazyLibrary velkor_lazy_icuuc{VELKOR_SONAME_ICUUC, nullptr, nullptr, {}, nullptr,
                                                VELKOR_PACKAGE_ICUUC};
constinit velkor::LazyLibrary velkor_lazy_glib{VELKOR_SONAME_GLIB, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_GLIB};
constinit velkor::LazyLibrary velkor_lazy_gobject{VELKOR_SONAME_GOBJECT, nullptr, nullptr, {}, nullptr,
                                                  VELKOR_PACKAGE_GOBJECT};
constinit velkor::LazyLibrary velkor_lazy_gio{VELKOR_SONAME_GIO, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_GIO};
constinit velkor::LazyLibrary velkor_lazy_secret{VELKOR_SONAME_SECRET, nullptr, nullptr, {}, nullptr,
                                                 VELKOR_PACKAGE_SECRET};
constinit velkor::LazyLibrary velkor_lazy_sodium{VELKOR_SONAME_SODIUM, nullptr, nullptr, {}, nullptr,
                                                 VELKOR_PACKAGE_SODIUM};
constinit velkor::LazyLibrary velkor_lazy_crypto{VELKOR_SONAME_CRYPTO, nullptr, nullptr, {}, nullptr,
                                                 VELKOR_PACKAGE_CRYPTO};
constinit velkor::LazyLibrary velkor_lazy_archive{VELKOR_SONAME_ARCHIVE, nullptr, nullptr, {}, nullptr,
                                                  VELKOR_PACKAGE_ARCHIVE};
constinit velkor::LazyLibrary velkor_lazy_zip{VELKOR_SONAME_ZIP, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_ZIP};
constinit velkor::LazyLibrary velkor_lazy_png{VELKOR_SONAME_PNG, nullptr, nullptr, {}, nullptr, VELKOR_PACKAGE_PNG};
constinit velkor::LazyLibrary velkor_lazy_turbojpeg{VELKOR_SONAME_TURBOJPEG, nullptr, nullptr, {}, nullptr,
                                                    VELKOR_PACKAGE_TURBOJPEG};
// Xlib must be made thread-safe before anything else calls it; its extensions call into it, so it
// goes first.
constinit velkor::LazyLibrary velkor_lazy_x11{VELKOR_SONAME_X11, nullptr,           "XInitThreads", {},
                                              nullptr,           VELKOR_PACKAGE_X11};
constinit velkor::LazyLibrary velkor_lazy_xext{VELKOR_SONAME_XEXT, &velkor_lazy_x11, nullptr, {}, nullptr,
                                               VELKOR_PACKAGE_XEXT};
constinit velkor::LazyLibrary velkor_lazy_xrandr{VELKOR_SONAME_XRANDR, &velkor_lazy_x11, nullptr, {}, nullptr,
                                                 VELKOR_PACKAGE_XRANDR};
constinit velkor::LazyLibrary velkor_lazy_xfixes{VELKOR_SONAME_XFIXES, &velkor_lazy_x11, nullptr, {}, nullptr,
                                                 VELKOR_PACKAGE_XFIXES};
constinit velkor::LazyLibrary velkor_lazy_xtst{VELKOR_SONAME_XTST, &velkor_lazy_x11, nullptr, {}, nullptr,
                                               VELKOR_PACKAGE_XTST};

}  // extern "C"

namespace velkor {
namespace {

// The loader's reason, with the library and where to get it: the text the failed call answers.
[[noreturn]] void cannot_bind(const LazyLibrary& library, const char* reason) {
  std::string text = "The library ";
  text += library.soname;
  text += " could not be loaded (";
  text += reason != nullptr ? reason : "unknown reason";
  text += "). Install the package ";
  text += library.package != nullptr && *library.package != '\0' ? library.package : "that provides it";
  text += " and try again.";
  throw LibraryUnavailable(text);
}

void load(LazyLibrary& library) {
  std::call_once(library.once, [&library] {
    if (library.after != nullptr) load(*library.after);
    // Global, as a library loaded at start would be: a module loaded later finds the same copy.
    void* handle = ::dlopen(library.soname, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) cannot_bind(library, ::dlerror());
    if (library.first_call != nullptr) {
      void* first = ::dlsym(handle, library.first_call);
      if (first == nullptr) {
        const std::string reason = ::dlerror();
        ::dlclose(handle);
        cannot_bind(library, reason.c_str());
      }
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

extern "C" void* velkor_lazy_bind(const velkor::LazyImport* import) {
  velkor::load(*import->library);
  void* address = ::dlsym(import->library->handle, import->name);
  if (address == nullptr) velkor::cannot_bind(*import->library, ::dlerror());
  // Two threads may bind the same function at once; both find the same address.
  __atomic_store_n(import->address, address, __ATOMIC_RELEASE);
  return address;
}
