#include "git/verdict_text.h"

#include <algorithm>

#include "git/worker_git.h"

namespace velkor::git {

namespace {

constexpr std::size_t kNamed = 20;

// "git {subcommand} ", as an answer names the run.
std::string run_named(const std::vector<std::string>& args) {
  const auto named =
      std::find_if(args.begin(), args.end(), [](const std::string& word) { return !word.starts_with('-'); });
  return "git " + (named == args.end() ? std::string() : *named + " ");
}

// "{folder}/{path} ({why}); ..." for the first kNamed, and how many more.
std::string listed(const std::vector<Refused>& refused) {
  std::string text;
  for (std::size_t i = 0; i < refused.size() && i < kNamed; ++i) {
    const Refused& one = refused[i];
    text += (i > 0 ? "; " : "") + (one.folder.empty() ? one.path : one.folder + "/" + one.path) + " (" + one.why + ")";
  }
  if (refused.size() > kNamed) text += "; and " + std::to_string(refused.size() - kNamed) + " more";
  return text;
}

}  // namespace

std::string stopped_answer(const std::vector<std::string>& args, const std::string& stopped,
                           const std::vector<Refused>& users) {
  std::string text = run_named(args) + "ran, but " + stopped + ".";
  if (!users.empty()) text += " Left as the workspace held them: " + listed(users) + ".";
  return text;
}

std::string verdict_answer(const std::vector<std::string>& args, const std::vector<Refused>& refused) {
  if (refused.empty()) return {};
  const std::string run = run_named(args);
  // A run is refused whole, or applied but for what the user changed meanwhile; never both.
  const bool users = std::all_of(refused.begin(), refused.end(), [](const Refused& one) { return one.users; });
  std::string text = users ? run + "ran and its changes were applied, except where the workspace changed while it ran: "
                           : run + "made changes that workers' git commands cannot make" + kWhileShellNeedsApproval +
                                 " Nothing was applied: ";
  text += listed(refused);
  return text + ".";
}

}  // namespace velkor::git
