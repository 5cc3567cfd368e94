// The answer a contained git run gives when the judge did not let all of its changes stand.
// Thread-safety: pure.
#pragma once

#include <string>
#include <vector>

#include "git/judge.h"

namespace velkor::git {

// "git {subcommand} made changes that workers' git commands cannot make while shell commands
// need approval. Nothing was applied: {folder}/{path} ({why}); ...", or, where only the user's own
// changes meanwhile were left out, "git {subcommand} ran and its changes were applied, except where
// the workspace changed while it ran: {folder}/{path} ({why}); ...". Names the first 20 and says
// how many more; "" when nothing was refused.
std::string verdict_answer(const std::vector<std::string>& args, const std::vector<Refused>& refused);

}  // namespace velkor::git
