#include "browser/startup_states.h"

namespace velkor::browser {

void clear_browser_startup_states() {}

}  // namespace velkor::browser
