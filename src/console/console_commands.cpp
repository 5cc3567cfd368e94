#include "console/console_commands.h"

namespace velkor::console {

void stop_console_sessions_for_owner(platform::App&, std::string_view) {
  // The console manager of this build holds no terminal sessions yet (they come with the
  // interactive terminals), so no worker owns one and there is nothing to stop.
}

}  // namespace velkor::console
