// The GTK window shell lives in a module of its own beside the executable, loaded only when the
// host opens windows: a headless host never maps GTK, WebKit and the libraries they bring, which
// are most of what a start would otherwise load. The module takes the executable's own symbols
// for everything else it uses (the executable exports them), so there is one copy of each.
// Thread-safety: load_gtk_shell_module once, on the thread that then opens the display and runs
// the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/window_shell.h"
#include "common/result.h"
#include "window/gtk_shell.h"

namespace velkor::window {

// The module's file name, looked for beside the executable's real path.
inline constexpr const char* kGtkShellModuleFile = "velkor-gtk-shell.so";
// The C name of the function that hands out the module's entry points.
inline constexpr const char* kGtkShellModuleEntry = "velkor_gtk_shell_module";
// Raised whenever GtkShellModule or what it passes changes shape: an executable only drives a
// module that says the same number.
inline constexpr int kGtkShellModuleInterface = 2;

// Given the new shell, with its windows added: installs the application's state, scheme and hooks
// and answers the handler of its IPC calls.
using GtkShellAssembly = std::function<app::IpcHandler(const std::shared_ptr<app::WindowShell>&)>;

struct GtkShellModule {
  int interface_version = 0;
  // open_gtk_display.
  bool (*open_display)() = nullptr;
  // Creates the GTK shell (GtkShell::create), adds the windows, assembles it and runs it on the
  // calling thread, the one that opened the display. Returns as GtkShell::run does.
  Result<void> (*run)(GtkShell::Options options, const std::vector<app::WindowConfig>& windows,
                      const window::GtkShellAssembly& assemble) = nullptr;
};

// Loads the module from the folder of the running executable. Errors: the loader's own text (it
// names the file) when it cannot be loaded, "{path} belongs to another build of Velkor." when its
// entry is missing or of another interface.
Result<const GtkShellModule*> load_gtk_shell_module();

// The same from a named file (tests).
Result<const GtkShellModule*> load_gtk_shell_module(const std::filesystem::path& file);

}  // namespace velkor::window
