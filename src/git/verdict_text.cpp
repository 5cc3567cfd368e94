#include "git/verdict_text.h"

#include <algorithm>

#include "git/worker_git.h"

namespace velkor::git {

std::string verdict_answer(const std::vector<std::string>& args, const std::vector<Refused>& refused) {
  if (refused.empty()) return {};
  constexpr std::size_t kNamed = 20;
  const auto named =
      std::find_if(args.begin(), args.end(), [](const std::string& word) { return !word.starts_with('-'); });
  const std::string run = "git " + (named == args.end() ? std::string() : *named + " ");
  // A run is refused whole, or applied but for what the user changed meanwhile; never both.
  const bool users = std::all_of(refused.begin(), refused.end(), [](const Refused& one) { return one.users; });
  std::string text = users ? run + "ran and its changes were applied, except where the workspace changed while it ran: "
                           : run + "made changes that workers' git commands cannot make" + kWhileShellNeedsApproval +
                                 " Nothing was applied: ";
  for (std::size_t i = 0; i < refused.size() && i < kNamed; ++i) {
    const Refused& one = refused[i];
    text += (i > 0 ? "; " : "") + (one.folder.empty() ? one.path : one.folder + "/" + one.path) + " (" + one.why + ")";
  }
  if (refused.size() > kNamed) text += "; and " + std::to_string(refused.size() - kNamed) + " more";
  return text + ".";
}

}  // namespace velkor::git
