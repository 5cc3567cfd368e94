// The browser runtime starts in progress or failed, per browser session id: what the front end's
// status polls show until a runtime is live.
// Thread-safety: one process-wide table behind one mutex, held only for one map operation.
#pragma once

namespace velkor::browser {

// Forgets every recorded start ("starting" or "failed"); the runtime cleanup runs it first.
void clear_browser_startup_states();

}  // namespace velkor::browser
