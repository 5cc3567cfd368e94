// Handing a path to the desktop: open it with its default application, or show it selected in
// the file manager. The programs started are not waited for; only a failure to start them is an
// error. Thread-safety: both functions may run on any thread at once.
#pragma once

#include <string>

#include "common/result.h"

namespace velkor::store {

// Starts "xdg-open" with the path as its only argument.
// Error: "Failed to open {path}: {system error}" when the program cannot be started.
Result<void> open_path(const std::string& path);

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to show the item
// selected; without a session bus, or when no file manager answers within about two seconds,
// opens the item's parent folder with "xdg-open" instead.
// Error: "Failed to reveal {path}: {system error}" when that fallback cannot be started.
Result<void> reveal_path(const std::string& path);

namespace detail {
// The file:// URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::string& absolute_path);
}  // namespace detail

}  // namespace velkor::store
