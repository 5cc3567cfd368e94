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

// "git {subcommand} ran, but {stopped}.", where an apply stopped at a step that failed (`stopped`
// says which, what was applied and where the rest is), followed by the user's own changes left as
// the user made them: " Left as the workspace held them: {path} ({why}); ...".
std::string stopped_answer(const std::vector<std::string>& args, const std::string& stopped,
                           const std::vector<Refused>& users);

}  // namespace velkor::git
