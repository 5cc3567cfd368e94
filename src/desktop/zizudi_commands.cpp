#include "desktop/zizudi_commands.h"

#include <algorithm>
#include <string>

#include "common/unbuilt.h"

namespace velkor::desktop {

Result<Json> desktop_runtime_command(platform::App&, std::string_view name, const Json&) {
  if (std::find(kZizuDiCommands.begin(), kZizuDiCommands.end(), name) == kZizuDiCommands.end()) {
    return err("Unsupported ZizuDI command: " + std::string(name));
  }
  return err(std::string(unbuilt::kZizuDiRuntime));
}

}  // namespace velkor::desktop
