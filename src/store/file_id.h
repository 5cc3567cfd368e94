// Guard for identifiers that become file names inside a runtime folder (board, worker, agent and
// approval ids go into "{}.json"): refuses the few values that would name a file outside it, or a
// nameless hidden ".json" inside it.
// Pure function; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"

namespace velkor::store {

// Refuses an id that is empty or only white space, that contains "/", "\" or a NUL byte, or that
// is "." or "..". Everything else is accepted: other ids are used exactly as sent, untrimmed.
// The error names the payload member the id came from: "Invalid {member}.".
Result<void> check_file_id(std::string_view id, std::string_view member);

}  // namespace velkor::store
