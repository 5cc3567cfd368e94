// What the running host does with a later launch and with deep links: the hand-over brings the
// main window forward and is reported on standard output (links shown without their query, which
// may carry sign-in tokens); every "velkor:" or "velkor-dev:" argument goes to the windows as the
// event "desktop:deep-link", those of the host's own launch once a window listens.
// Thread-safety: on_second_instance and forward_deep_links on the main thread; install_launch_handlers
// once at start-up before the event loop; the text helpers are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace velkor::shell {

inline constexpr const char* kDeepLinkEvent = "desktop:deep-link";

// True when the argument is an address of the application's schemes, "velkor:" or "velkor-dev:"
// (the scheme compared without ASCII case).
bool is_deep_link(std::string_view argument);

// The deep links among the arguments, in order.
std::vector<std::string> deep_links(const std::vector<std::string>& arguments);

// A deep link with its query and fragment replaced by "?[redacted]"; any other argument unchanged.
std::string redact_deep_link(std::string_view argument);

// The argument list in list notation, each element redacted as above: ["a", "b"], each element in
// double quotes with backslash escapes for the quote, the backslash and control characters.
std::string launch_arguments_text(const std::vector<std::string>& arguments);

// A later launch handed over: shows then focuses the main window when it exists (failures ignored;
// "--hidden" is not looked at) and prints "single-instance: new instance opened with {list}" on
// standard output. The working folder is not used.
void on_second_instance(app::App& app, const std::vector<std::string>& argv, const std::string& cwd);

// Sends the deep links among `arguments` to the windows as one "desktop:deep-link" {"urls": [...]}
// event (full addresses, in order), held until a window listens; nothing when there are none.
void forward_deep_links(app::App& app, const std::vector<std::string>& arguments);

// Installs the shell's hand-over and deep-link handlers and forwards the launch's own links.
void install_launch_handlers(app::App& app, const std::vector<std::string>& args);

}  // namespace velkor::shell
