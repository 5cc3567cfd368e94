// What in git's configuration and command lines names a program for git to start, read as git
// reads it.
#include "git/program_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velkor::git {
namespace {

TEST(ForeignRemoteHelper, ReadsTheAddressAsGitDoes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file::d/evil", "file"},   {"ext::sh -c x", "ext"},   {"a+b-c.d::x", "a+b-c.d"},
      {"https::x", std::nullopt}, {"http::x", std::nullopt}, {"https://h/r.git", std::nullopt},
      {"1abc::x", std::nullopt},  {"::x", std::nullopt},     {"/path/to::x", std::nullopt},
      {"origin", std::nullopt}};
  for (const auto& [address, helper] : cases) EXPECT_EQ(git::foreign_remote_helper(address), helper) << address;
}

TEST(ConfiguredProgramKey, NamesTheFirstKeyThatStartsAProgram) {
  using namespace std::string_literals;
  const std::string mergeoptions = "branch.main.mergeoptions";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"filter.x.clean\ncat"s, "filter.x.clean"},
      {"submodule.a.update\nrebase\0submodule.b.update\n!make\0"s, "submodule.b.update"},
      {"submodule.a.update\ncheckout\0"s, std::nullopt},
      {"merge.x.driver\nrun %O\nline two\0diff.y.textconv\nz\0"s, "merge.x.driver"},
      // An empty program, or none at all, is no program.
      {"filter.x.clean\n\0diff.y.textconv\0"s, std::nullopt},
      // Merge strategies: names one space apart, each looked up among git's own and then on PATH,
      // an empty one too.
      {"pull.twohead\nort\0pull.octopus\noctopus resolve\0"s, std::nullopt},
      {"pull.twohead\nort zz\0"s, "pull.twohead"},
      {"pull.octopus\nzz\0"s, "pull.octopus"},
      {"pull.twohead\n\0"s, "pull.twohead"},
      {"pull.twohead\0"s, "pull.twohead"},
      {"pull.twohead\nort  resolve\0"s, "pull.twohead"},
      {"pull.twohead\nort\tresolve\0"s, "pull.twohead"},
      // A branch's merge options, read as merge's command line after git's own splitting.
      {mergeoptions + "\n--no-ff -s ours -Xtheirs --strategy=resolve\0"s, std::nullopt},
      {mergeoptions + "\n\0"s, std::nullopt},
      {mergeoptions + "\n-s 'ours' -s\"o\\urs\" \0"s, std::nullopt},
      {mergeoptions + "\n-s zz\0"s, mergeoptions},
      {"branch.Main.mergeoptions\n-szz\0"s, "branch.Main.mergeoptions"},
      {mergeoptions + "\n--strategy=zz\0"s, mergeoptions},
      {mergeoptions + "\n--strategy zz\0"s, mergeoptions},
      {mergeoptions + "\n-ns zz\0"s, mergeoptions},
      {mergeoptions + "\n'-s zz'\0"s, mergeoptions},
      {mergeoptions + "\n--strategy \0"s, mergeoptions},
      {mergeoptions + "\n-s 'zz\0"s, mergeoptions},
      // Characters git does not split at stay within the strategy's name.
      {mergeoptions + "\n--strategy ours\vzz\0"s, mergeoptions},
      {mergeoptions + "\n--strategy ours\u00a0zz\0"s, mergeoptions},
      // Programs of diffs, other files to read, aliases git would look up, remote helpers.
      {"diff.external\n/x\0"s, "diff.external"},
      {"diff.x.command\n/x\0"s, "diff.x.command"},
      {"include.path\nx.cfg\0"s, "include.path"},
      {"includeif.gitdir:/.path\nx.cfg\0"s, "includeif.gitdir:/.path"},
      {"alias.co\ncheckout\0alias.remote-file\ndiff\0"s, "alias.remote-file"},
      {"alias.merge-zz\nlog\0"s, "alias.merge-zz"},
      {"alias.st\n!sh\0"s, "alias.st"},
      {"remote.origin.url\nhttps://h/r.git\0remote.origin.pushurl\nhttps::h\0"s, std::nullopt},
      {"remote.origin.url\nfile::d\0"s, "remote.origin.url"},
      {"remote.origin.vcs\nhttps\0"s, std::nullopt},
      {"remote.origin.vcs\nfile\0"s, "remote.origin.vcs"},
      {"url.https://h/.insteadof\ngh:\0"s, std::nullopt},
      {"url.ext::sh x.insteadof\nhttps://\0"s, "url.ext::sh x.insteadof"},
  };
  for (const auto& [listing, key] : cases) EXPECT_EQ(git::configured_program_key(listing), key) << listing;
}

TEST(ForeignMergeStrategy, ReadsTheStrategyOptionsOfEachCommand) {
  const std::tuple<std::string, std::vector<std::string>, std::optional<std::string>> cases[] = {
      {"merge", {"-s", "ours", "--strategy=subtree", "-Xours", "main"}, std::nullopt},
      {"merge", {"-q", "-s", "zz"}, "zz"},
      {"merge", {"-qszz"}, "zz"},
      {"merge", {"-mszz"}, std::nullopt},  // the message "szz"
      {"merge", {"--strategy"}, ""},
      {"pull", {"-s", "octopus", "--strategy", "zz"}, "zz"},
      {"rebase", {"-Xs", "-szz"}, "zz"},
      {"cherry-pick", {"-s", "--strategy=zz"}, "zz"},
      {"revert", {"-s", "zz"}, std::nullopt},  // -s is --signoff there
      {"log", {"--strategy=zz"}, std::nullopt},
  };
  for (const auto& [command, options, strategy] : cases) {
    EXPECT_EQ(git::foreign_merge_strategy(command, options), strategy) << command << " " << options.size();
  }
}

}  // namespace
}  // namespace velkor::git
