// The entry of the GTK shell module (gtk_shell_module.h): built into the module only, beside the
// GTK shell and tray.
#include "window/gtk_shell_module.h"

namespace velkor::window {
namespace {

Result<void> run_gtk_shell(GtkShell::Options options, const std::vector<app::WindowConfig>& windows,
                           const window::GtkShellAssembly& assemble) {
  TRY(auto shell, GtkShell::create(std::move(options)));
  for (const auto& window : windows) shell->add_window(window);
  shell->set_ipc_handler(assemble(shell));
  return shell->run();
}

const GtkShellModule kModule{kGtkShellModuleInterface, open_gtk_display, run_gtk_shell};

}  // namespace
}  // namespace velkor::window

extern "C" __attribute__((visibility("default"))) const velkor::window::GtkShellModule* velkor_gtk_shell_module() {
  return &velkor::window::kModule;
}
