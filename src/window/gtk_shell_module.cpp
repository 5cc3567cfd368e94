#include "window/gtk_shell_module.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace velkor::window {

Result<const GtkShellModule*> load_gtk_shell_module(const std::filesystem::path& file) {
  // Never unloaded: the shell runs until the process ends. Every symbol is bound now, so a module
  // that does not fit this executable fails here rather than part-way through a window.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // The loader's text names the file.
    return err(why != nullptr ? std::string(why) : file.string() + ": cannot be loaded");
  }
  using Entry = const GtkShellModule* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kGtkShellModuleEntry));
  const GtkShellModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->interface_version != kGtkShellModuleInterface || module->open_display == nullptr ||
      module->run == nullptr) {
    return err(file.string() + " belongs to another build of Velkor.");
  }
  return module;
}

Result<const GtkShellModule*> load_gtk_shell_module() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("/proc/self/exe: " + ec.message());
  return load_gtk_shell_module(executable.parent_path() / kGtkShellModuleFile);
}

}  // namespace velkor::window
