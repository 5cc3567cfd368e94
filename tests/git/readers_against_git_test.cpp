// The host's readers of git's files (git/config_file.h, git/formats.h, git/index_file.h) against
// git's own, on a table of inputs each: where git reads a file, the reader reads the same from it,
// and where the reader takes a file, git reads it; and the patterns git lists settings by
// (git/setting_table.h) against the host's look-ups. git is at hand in the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "git/config_file.h"
#include "git/formats.h"
#include "git/home_settings.h"
#include "git/index_file.h"
#include "git/setting_table.h"
#include "os/process.h"
#include "support/chunked_reads.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/git_entries.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GitReadersAgainstGit : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::EnvGuard env;
  fs::path repository;

  void SetUp() override {
    env.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("HOME", tmp.path().string());
    repository = tmp / "r";
    fs::create_directories(repository);
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}).ok);
  }

  struct Ran {
    bool ok = false;
    std::string out;
  };
  Ran git(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv = {"git", "-C", repository.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    os::RunOptions options;
    options.timeout = 60s;
    std::vector<std::string> all;
    for (char** variable = environ; *variable != nullptr; ++variable) all.emplace_back(*variable);
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    options.env = all;
    const auto ran = os::run_captured(argv, options);
    return {ran.ok() && ran->exit_code == 0, ran.ok() ? ran->out : std::string()};
  }
};

// Where the reader takes a configuration, git reads the same settings from it; where git does
// not read one, neither does the reader. The reader refuses more in one place only: a setting
// before any section, which git lists under a key without a section.
TEST_F(GitReadersAgainstGit, ConfigurationReadsAsGitReadsIt) {
  const struct {
    std::string text;
    bool stricter = false;
  } cases[] = {
      {"[core]\n\tbare = false\n"},
      {"[Remote \"Origin\"]\n\tURL = https://example.test/r.git\n"},
      {"[a \"b.c\"]\n\td = \"quoted ; not a comment\" # comment\n"},
      {"[a]\n\tb = one \\\n two\n"},
      {"[a.B]\n\tc\n"},
      {"[a]\n\tb = x\\ty\\\\z\\\"\n"},
      {"[a]b=1\n[a] c = 2 ; trailing\n"},
      {"[core\n"},
      {"[a]\n\tb = \"open\n"},
      {"[a]\n\tb = a\\qb\n"},
      {"[a]\n\t1b = starts with a digit\n"},
      {"b = before any section\n", true},
  };
  for (const auto& config : cases) {
    SCOPED_TRACE(config.text);
    testing::put(tmp / "c", config.text);
    const Ran listed = git({"config", "--file", (tmp / "c").string(), "--list", "-z"});
    const auto parsed = parse_config(config.text);
    ASSERT_EQ(parsed.ok(), listed.ok && !config.stricter) << (parsed.ok() ? std::string() : parsed.error());
    if (!parsed.ok()) continue;
    // git lists "key\nvalue\0", or "key\0" for a name without "=".
    std::string ours;
    for (const ConfigSetting& setting : *parsed) {
      ours += setting.key + (setting.value ? "\n" + *setting.value : std::string()) + '\0';
    }
    EXPECT_EQ(ours, listed.out);
  }
}

TEST_F(GitReadersAgainstGit, RefsAndPackedRefsReadAsGitReadsThem) {
  ASSERT_TRUE(
      git({"-c", "user.name=U", "-c", "user.email=u@example.test", "commit", "-q", "--allow-empty", "-m", "c"}).ok);
  const std::string id = git({"rev-parse", "HEAD"}).out.substr(0, 40);
  const std::string refs[] = {id + "\n",  "ref: refs/heads/main\n", id,
                              id + "x\n", "ref: refs/heads/a..b\n", std::string(40, 'g') + "\n"};
  for (const std::string& text : refs) {
    SCOPED_TRACE(text);
    testing::put(repository / ".git/refs/heads/probe", text);
    const bool ours = !ref_file_fault(text, kSha1Hex);
    EXPECT_EQ(git({"rev-parse", "--verify", "-q", "refs/heads/probe"}).ok, ours);
  }
  fs::remove(repository / ".git/refs/heads/probe");
  const std::string packed[] = {
      "# pack-refs with: peeled fully-peeled sorted \n" + id + " refs/tags/v1\n",
      id + " refs/heads/p\n",
      id + " refs/heads/p\n^" + id + "\n",
      id + " refs/heads/a..b\n",
      id + "refs/heads/p\n",
  };
  for (const std::string& text : packed) {
    SCOPED_TRACE(text);
    testing::put(repository / ".git/packed-refs", text);
    const bool ours = !packed_refs_fault(text, kSha1Hex);
    const Ran listed = git({"for-each-ref", "--format=%(refname)"});
    // git passes over a ref name it does not accept, with a warning; it never reads one.
    const bool git_reads = listed.ok && (listed.out.find("refs/heads/p") != std::string::npos ||
                                         listed.out.find("refs/tags/v1") != std::string::npos);
    EXPECT_EQ(git_reads, ours) << listed.out;
  }
}

TEST_F(GitReadersAgainstGit, IndexEntriesReadAsGitReadsThem) {
  const std::string blob(40, 'a');
  const std::vector<std::vector<testing::IndexLine>> cases = {
      {{"a", 0100644, blob}, {"b/c", 0100755, blob}, {"d", 0120000, blob}, {"e", 0160000, blob}},
      {{"f", 0100644, blob, 1}, {"f", 0100644, blob, 2}, {"f", 0100644, blob, 3}},
      {{std::string(5000, 'n'), 0100644, blob}},
  };
  for (const auto& lines : cases) {
    SCOPED_TRACE(lines.front().path.substr(0, 20));
    const std::string bytes = testing::index_bytes(lines);
    testing::put(tmp / "index", bytes);
    const Ran listed = git({"ls-files", "-s"}, {"GIT_INDEX_FILE=" + (tmp / "index").string()});
    std::string ours;
    const IndexRead read = git::read_index(bytes.size(), kSha1Hex, testing::chunked_reads(bytes, 100),
                                           [&](const IndexEntry& entry) -> std::optional<std::string> {
                                             char mode[8];
                                             std::snprintf(mode, sizeof mode, "%06o", entry.mode);
                                             std::string hex;
                                             for (const char c : entry.object_id) {
                                               static constexpr char kHex[] = "0123456789abcdef";
                                               hex += kHex[static_cast<unsigned char>(c) >> 4];
                                               hex += kHex[static_cast<unsigned char>(c) & 15];
                                             }
                                             ours += std::string(mode) + " " + hex + " " + std::to_string(entry.stage) +
                                                     "\t" + entry.path + "\n";
                                             return std::nullopt;
                                           });
    ASSERT_TRUE(read.layout) << read.fault;
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(ours, listed.out);
  }
}

// Indexes git itself writes, of each version and with each extension, read by the one reader
// as git lists them ("ls-files --stage --debug"), and the index the host writes from the judged
// entries listed by git as the same; a split index is refused, and an index that hides an entry
// in version 4 (git reads it, a reader up to the NUL does not) is refused.
TEST_F(GitReadersAgainstGit, IndexesOfEachVersionReadAsGitReadsThem) {
  const std::vector<std::string> identity = {"-c", "user.name=U", "-c", "user.email=u@example.test"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), identity.begin(), identity.end());
    return git(args);
  };
  for (const char* name : {"a", "d/b", "d/c", "e/f", "g"}) testing::put(repository / name, name);
  testing::put(repository / "new", "new");
  ASSERT_TRUE(run({"add", "a", "d", "e", "g"}).ok);
  ASSERT_TRUE(run({"commit", "-q", "-m", "one"}).ok);
  ASSERT_TRUE(run({"checkout", "-q", "-b", "side"}).ok);
  testing::put(repository / "g", "side");
  ASSERT_TRUE(run({"commit", "-q", "-am", "side"}).ok);
  ASSERT_TRUE(run({"checkout", "-q", "main"}).ok);
  testing::put(repository / "g", "main");
  ASSERT_TRUE(run({"commit", "-q", "-am", "main"}).ok);
  const struct {
    std::string form;
    std::vector<std::vector<std::string>> steps;
    bool sparse = false;
    std::string refused;
    bool skip_hash = false;  // the checksum made zeros, as index.skipHash writes it
  } forms[] = {
      {"version 2", {{"update-index", "--index-version", "2"}}},
      {"flags",
       {{"update-index", "--skip-worktree", "a"}, {"add", "-N", "new"}, {"update-index", "--assume-unchanged", "d/b"}}},
      {"version 4", {{"update-index", "--index-version", "4"}}},
      {"skipHash", {}, false, "", true},
      {"caches", {{"-c", "core.untrackedCache=true", "status", "-s"}, {"write-tree"}}},
      {"offset tables",
       {{"-c", "index.threads=3", "-c", "index.recordEndOfIndexEntries=true", "-c", "index.recordOffsetTable=true",
         "update-index", "--index-version", "4"}}},
      {"resolve-undo",
       {{"update-index", "--no-skip-worktree", "a"},
        {"rm", "-q", "--cached", "new"},
        {"merge", "-q", "side"},
        {"add", "g"}}},
      {"sparse index",
       {{"commit", "-q", "--no-edit"},
        {"sparse-checkout", "init", "--cone", "--sparse-index"},
        {"sparse-checkout", "set", "d"}},
       true},
      {"split index",
       {{"sparse-checkout", "disable"}, {"update-index", "--split-index"}},
       false,
       "a split index, whose entries live in another file"},
  };
  const fs::path written = tmp / "written";
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    for (const auto& step : form.steps) run(step);
    if (form.skip_hash) {
      std::string zeros = testing::slurp(repository / ".git" / "index");
      zeros.replace(zeros.size() - 20, 20, std::string(20, '\0'));
      testing::put(repository / ".git" / "index", zeros);
    }
    const std::string bytes = testing::slurp(repository / ".git" / "index");
    const JudgedIndex judged = judged_index(bytes, kSha1Hex);
    if (!form.refused.empty()) {
      EXPECT_EQ(judged.fault, form.refused);
      continue;
    }
    ASSERT_TRUE(judged.layout) << judged.fault;
    std::vector<std::string> list = {"ls-files", "--stage", "--debug", "-z"};
    if (form.sparse) list.emplace_back("--sparse");
    const Ran listed = git(list);
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listing_difference(judged.entries, listed.out), std::nullopt);
    testing::put(written, written_index(judged, kSha1Hex));
    const Ran again = git(list, {"GIT_INDEX_FILE=" + written.string()});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.out, listed.out);
    EXPECT_EQ(git({"ls-files", "--resolve-undo"}, {"GIT_INDEX_FILE=" + written.string()}).out,
              git({"ls-files", "--resolve-undo"}).out);
  }
  // The hidden entry: git lists it, the one reader refuses the index.
  const std::string blob = git({"rev-parse", "HEAD:a"}).out.substr(0, 40);
  for (const std::string hidden : {".git/hooks/pre-commit", ".git"}) {
    const std::string bytes = testing::hiding_index("a", blob, hidden, 0100755, blob);
    testing::put(tmp / "hostile", bytes);
    const Ran listed = git({"ls-files", "-s"}, {"GIT_INDEX_FILE=" + (tmp / "hostile").string()});
    EXPECT_NE(listed.out.find("\t" + hidden + "\n"), std::string::npos) << listed.out;
    EXPECT_EQ(judged_index(bytes, kSha1Hex).fault, "an index entry whose name holds a NUL");
  }
}

// A todo list the reader takes is one git takes too, read as the same commands. Where the reader
// refuses more, it is for what git would do with the line later: run a program, or make a ref of
// a name git refuses only when it runs the line. git reads the list as it does after the user
// edits it mid-rebase ("rebase --edit-todo"), which runs none of it.
TEST_F(GitReadersAgainstGit, TodoListsReadAsGitReadsThem) {
  const std::vector<std::string> identity = {"-c", "user.name=U", "-c", "user.email=u@example.test"};
  for (const char* name : {"a", "b", "c"}) {
    testing::put(repository / name, name);
    ASSERT_TRUE(git({"add", name}).ok);
    std::vector<std::string> commit = identity;
    commit.insert(commit.end(), {"commit", "-q", "-m", name});
    ASSERT_TRUE(git(commit).ok);
  }
  const std::string c = git({"rev-parse", "--short", "HEAD~1"}).out.substr(0, 7);
  const fs::path todo = tmp / "todo";
  const std::string editor = "GIT_SEQUENCE_EDITOR=cp " + todo.string();
  // Stopped at once by a break, with the rest of the list still to do.
  testing::put(todo, "break\npick " + c + "\n");
  std::vector<std::string> start = identity;
  start.insert(start.end(), {"rebase", "-q", "-i", "HEAD~2"});
  ASSERT_TRUE(git(start, {editor}).ok);
  const struct {
    std::string text;
    bool stricter = false;
  } cases[] = {
      {"pick " + c + "\n"},
      {"pick " + c + "\nreword " + c + "\nedit " + c + "\nsquash " + c + "\nfixup " + c + "\ndrop " + c + "\n"},
      {"p " + c + "\nr " + c + "\ne " + c + "\ns " + c + "\nf " + c + "\nd " + c + "\n"},
      {"pick " + c + "\nfixup -C " + c + "\nfixup -c " + c + "\n"},
      {"break\nb\nnoop\n"},
      {"label onto\nreset onto\nmerge -C " + c + " onto\nmerge onto # a message\nl two\nt two\nm two\n"},
      {"update-ref refs/heads/x\nu refs/heads/y\n"},
      {"# a comment\n\n  pick " + c + "\n\tpick\t" + c + "\n"},
      {"#pick " + c + "\n"},
      {"Pick " + c + "\n"},
      {"pi " + c + "\n"},
      {"pickx " + c + "\n"},
      {"bogus\n"},
      {"exec true\n", true},
      {"pick " + c + "\nx true\n", true},
      {"label a..b\n", true},
      {"update-ref heads/x\n", true},
  };
  for (const auto& todo_case : cases) {
    SCOPED_TRACE(todo_case.text);
    testing::put(todo, todo_case.text);
    const bool git_takes = git({"rebase", "--edit-todo"}, {editor}).ok;
    if (todo_case.stricter) {
      EXPECT_TRUE(git_takes);
    }
    EXPECT_EQ(!todo_fault(todo_case.text), git_takes && !todo_case.stricter) << todo_fault(todo_case.text).value_or("");
  }
  // Still stopped where it was: nothing of the lists ran.
  EXPECT_TRUE(fs::exists(repository / ".git/rebase-merge"));
}

// git lists, by each pattern the host gives it, exactly the keys the host's look-up names for the
// same uses: a configuration with a key of every row of the table and a few off it.
TEST_F(GitReadersAgainstGit, SettingPatternsListWhatTheLookUpsName) {
  std::vector<std::string> keys = {"core.pager", "filter.clean", "user.x.name", "include.x.path", "remote.url"};
  for (const GitSetting& row : git_settings()) {
    keys.push_back(std::string(row.section) + (row.subsection == "*" ? ".Sub.a" : "") + "." +
                   (row.name == "*" ? std::string("x") : std::string(row.name)));
  }
  std::string config;
  for (const std::string& key : keys) config += config_file_entry(key, "v");
  testing::put(tmp / "c", config);
  for (const unsigned uses : {unsigned{kNamesProgram}, unsigned{kCarriedFromHome}, kCarriedFromHome | kHomeAliasName,
                              unsigned{kWorkerMaySet}}) {
    SCOPED_TRACE(settings_pattern(uses));
    const Ran listed = git({"config", "--file", (tmp / "c").string(), "--get-regexp", "-z", settings_pattern(uses)});
    ASSERT_TRUE(listed.ok);
    std::set<std::string> by_git;
    for (std::size_t at = 0; at < listed.out.size();) {
      const std::size_t end = listed.out.find('\0', at);
      by_git.insert(listed.out.substr(at, listed.out.find('\n', at) - at));
      at = end + 1;
    }
    std::set<std::string> by_look_up;
    for (const std::string& key : keys) {
      if (listed_setting(key, uses)) by_look_up.insert(key);
    }
    EXPECT_EQ(by_git, by_look_up);
  }
}

}  // namespace
}  // namespace velkor::git
