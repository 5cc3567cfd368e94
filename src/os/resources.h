// The application's resource folder (bundled runtimes beside the executable): $VELKOR_RESOURCE_DIR
// when set and not empty, else "../share/velkor-desktop" from the executable's folder when that
// folder exists, else "resources" beside the executable.
// Thread-safety: any thread; reads the environment and the file system on each call.
#pragma once

#include <filesystem>
#include <optional>

namespace velkor::os {

// None only when the executable's own path cannot be read and no variable names the folder.
std::optional<std::filesystem::path> resource_dir();

}  // namespace velkor::os
