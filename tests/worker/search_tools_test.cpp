#include "worker/search_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "os/async_runtime.h"
#include "policy/path_rules.h"
#include "router/router.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FoundLines = std::set<std::string>;

// Tail of the refusal for something that is neither file nor folder; the text before it is "Cannot
// search " and the path.
const std::string kNotSearchable = ": it is not a regular file or folder";

// Returns void because the ASSERT macros need that, and a failed one leaves just this function,
// not the calling test. The descriptor is closed before the script is used, since Linux refuses to
// run a file that is open for writing.
void put_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Lines of a text; a final line break ends the last line rather than starting an empty one.
std::vector<std::string> split_lines(std::string text) {
  // Only one line break is dropped: "a\n" gives {"a"} and "a\n\n" gives {"a", ""}, while "" and
  // "\n" both give no lines. The counts in the limit tests depend on this.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos, so the length is huge and substr cuts it down to the rest of
    // the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// A worker whose workspace, home and temporary folders live in one fixture folder. The workspace
// sits under a folder named "build", as a real one may: ripgrep's folder exclusions must apply
// below the root only, never to the folders above it.
class SearchTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results carry resolved paths. If the temporary folder were reached through a link, expected
    // paths built from the unresolved name would not match.
    root = fs::canonical(tmp.path());
    home = root / "home";
    workspace = root / "build" / "ws";
    outside = root / "outside";
    for (const auto& dir : {home, workspace, outside, root / "tmp"}) fs::create_directories(dir);
    env.set("HOME", home.string());
    env.set("TMPDIR", (root / "tmp").string());
    // A data folder that is not hidden, so ripgrep's own hidden-file rule does not shield it.
    env.set("XDG_DATA_HOME", (home / "data").string());
    // Other variables that can name a home folder are cleared, so HOME above is the one that
    // counts.
    for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
    // The session record that makes "w1" a known worker and sets its workspace root. Its ids must
    // agree with those passed by call() and by the router test at the end.
    testing::put(runtime / "worker-sessions" / "w1.json", Json({{"workerId", "w1"},
                                                                {"managerId", "m1"},
                                                                {"boardId", "b1"},
                                                                {"status", "active"},
                                                                {"approvalState", "clear"},
                                                                {"lastHeartbeatAt", "1"},
                                                                {"workspaceRoot", workspace.string()}})
                                                              .dump());
  }

  // Debian's ripgrep on PATH, or a PATH where nothing can be found.
  void with_ripgrep() { env.set("PATH", "/usr/bin:/bin"); }
  void without_ripgrep() { env.set("PATH", "/nonexistent"); }

  // Goes through the executor and not straight to the search functions, so path checks and the
  // wording of failures are part of what is tested.
  Result<Json> call(const std::string& tool, const Json& args) {
    return execute_worker_tool_safely(app, "w1", tool, args);
  }
  // The successful result of a call; a failure fails the test.
  Json result(const std::string& tool, const Json& args) {
    auto r = call(tool, args);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // an empty object is handed back.
    EXPECT_TRUE(r.ok()) << tool << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json::object();
  }
  std::string error(const std::string& tool, const Json& args) {
    auto r = call(tool, args);
    // An unexpected success is returned as marked text, so a failed comparison shows what the tool
    // answered.
    return r.ok() ? "(answered " + r->dump() + ")" : r.error();
  }
  // A call that must come back within a bound, whatever it meets; when it does not, `release` is
  // run to free it before the test fails.
  Result<Json> bounded_call(const std::string& tool, const Json& args, const std::function<void()>& release = {}) {
    // The task holds references to this function's arguments, so the thread must be joined before
    // returning. A future from std::async would not help with a stuck call, as its destructor
    // would wait without running release.
    std::packaged_task<Result<Json>()> task([&] { return call(tool, args); });
    auto answer = task.get_future();
    std::thread runner(std::move(task));
    const bool done = answer.wait_for(30s) == std::future_status::ready;
    // Release comes before the join: a call blocked on a pipe would otherwise keep the join
    // waiting forever.
    if (!done && release) release();
    runner.join();
    EXPECT_TRUE(done) << tool << " " << args.dump() << " did not come back";
    return answer.get();
  }

  // The files a result names: ripgrep's lines carry "path:line:text", the walks' lines a path.
  static FoundLines files_of(const Json& result) {
    FoundLines out;
    const bool ripgrep = result["data"]["engine"] == "ripgrep";
    for (const auto& line : split_lines(result["output"].get<std::string>())) {
      // "/ws/a.txt:3:x" becomes "/ws/a.txt", and the set folds several matches in one file into
      // one entry. The cut is at the first colon, so file names in these trees must not contain
      // one.
      out.insert(ripgrep ? line.substr(0, line.find(':')) : line);
    }
    return out;
  }
  static FoundLines lines_of(const Json& result) {
    const auto lines = split_lines(result["output"].get<std::string>());
    // A set hides order and repeated lines; tests that care about the number of lines count
    // split_lines() instead.
    return FoundLines(lines.begin(), lines.end());
  }
  FoundLines in_ws(std::initializer_list<const char*> rels) const {
    FoundLines out;
    for (const char* rel : rels) out.insert((workspace / rel).string());
    return out;
  }

  // The temporary folder is declared first because app and runtime are built from its path.
  // Destruction runs in reverse, so the app is gone before tmp is.
  testing::TempDir tmp;
  testing::EnvGuard env;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path() / "appdata"), std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = tmp.path() / "appdata" / "runtime";
  fs::path root, home, workspace, outside;
};

// A tree that both engines must read alike: matches at several depths, the shared skip folders at
// the top and deeper down, and files on both sides of the size limit.
class ContentTree : public SearchTools {
 protected:
  void SetUp() override {
    // Must come first, since the base sets the workspace path that all the files below are placed
    // under.
    SearchTools::SetUp();
    testing::put(workspace / "src" / "main.c", "int main() { return 0; } // needle here\n");
    testing::put(workspace / "src" / "lib" / "util.c", "static int helper; /* a needle */\n");
    testing::put(workspace / "src" / "lib" / "plain.c", "nothing to see\n");
    testing::put(workspace / "docs" / "readme.md", "# needle\n");
    for (const char* skipped :
         {"node_modules/pkg/index.js", "src/node_modules/deep/x.js", "target/out.txt", "dist/bundle.js",
          "build/log.txt", "src/lib/build/obj.txt", "docs/.git/config", ".next/cache.txt"}) {
      // Each skipped file holds the search text, so a folder that is entered by mistake adds a
      // visible extra path.
      testing::put(workspace / skipped, "needle\n");
    }
    // Exactly at the limit: read. One byte over: passed over.
    std::string at_limit(kSearchMaxFileBytes - 7, 'a');
    at_limit += "\nneedle";
    ASSERT_EQ(at_limit.size(), kSearchMaxFileBytes);
    testing::put(workspace / "big" / "at_limit.txt", at_limit);
    // 7 bytes of "needle\n" plus the limit less 6 make one byte too many. The match comes first,
    // so reading just the start of the file would wrongly report it.
    std::string over_limit = "needle\n" + std::string(kSearchMaxFileBytes - 6, 'b');
    ASSERT_EQ(over_limit.size(), kSearchMaxFileBytes + 1);
    testing::put(workspace / "big" / "over_limit.txt", over_limit);
  }
  FoundLines expected() const { return in_ws({"src/main.c", "src/lib/util.c", "docs/readme.md", "big/at_limit.txt"}); }
};

TEST_F(ContentTree, RipgrepAndTheWalkFindTheSameFiles) {
  for (const char* tool : {"fs.grep", "grep_text"}) {
    with_ripgrep();
    const Json by_rg = result(tool, {{"path", workspace.string()}, {"pattern", "needle"}});
    EXPECT_EQ(by_rg["data"], Json({{"engine", "ripgrep"}})) << tool;
    EXPECT_EQ(files_of(by_rg), expected()) << tool;
    // One line per match, with its line number.
    EXPECT_TRUE(lines_of(by_rg).contains((workspace / "docs/readme.md").string() + ":1:# needle")) << by_rg.dump();
    EXPECT_TRUE(lines_of(by_rg).contains((workspace / "big/at_limit.txt").string() + ":2:needle")) << tool;

    without_ripgrep();
    // The walk answers bare paths, so whole lines are compared with the expected files. Because a
    // set would hide a file named twice, the number of lines is checked as well.
    const Json by_walk = result(tool, {{"path", workspace.string()}, {"pattern", "needle"}});
    EXPECT_EQ(by_walk["data"], Json({{"engine", "fallback"}})) << tool;
    EXPECT_EQ(lines_of(by_walk), expected()) << tool;
    EXPECT_EQ(split_lines(by_walk["output"]).size(), expected().size()) << "one line per file";
    EXPECT_EQ(by_walk["ok"], true);
  }
}

TEST_F(ContentTree, RelativePathsAndTheCombinedSearchAgree) {
  with_ripgrep();
  // The path "." stands for the workspace, yet both engines must answer absolute paths, as
  // expected() holds those.
  const Json by_rg = result("fs.search", {{"path", "."}, {"query", "needle"}, {"mode", "text"}});
  EXPECT_EQ(by_rg["data"]["engine"], "ripgrep");
  EXPECT_EQ(files_of(by_rg), expected());
  without_ripgrep();
  const Json by_walk = result("fs.search", {{"path", "."}, {"query", "needle"}, {"mode", "text"}});
  EXPECT_EQ(by_walk["data"]["engine"], "fallback");
  EXPECT_EQ(files_of(by_walk), expected());
}

TEST_F(SearchTools, NameSearchesSkipTheSameFoldersWithOrWithoutRipgrep) {
  testing::put(workspace / "src" / "Needle.c", "");
  testing::put(workspace / "src" / "lib" / "needle_util.h", "");
  testing::put(workspace / "needles" / "inner_NEEDLE.txt", "");
  testing::put(workspace / "node_modules" / "needle-js" / "index.js", "");
  // "Build" must be skipped despite its capital, so this file stays out although its name matches.
  testing::put(workspace / "src" / "Build" / "needle.o", "");
  testing::put(workspace / "coverage" / "needle.html", "");
  // Holds the text in its content but not in its name, which would expose a name search that reads
  // files.
  testing::put(workspace / "src" / "plain.c", "needle");
  const FoundLines expected = in_ws({"src/Needle.c", "src/lib/needle_util.h", "needles", "needles/inner_NEEDLE.txt"});
  for (const bool rg : {true, false}) {
    rg ? with_ripgrep() : without_ripgrep();
    EXPECT_EQ(lines_of(result("search_files", {{"path", workspace.string()}, {"pattern", "NeEdLe"}})), expected);
    const Json named = result("fs.search", {{"path", workspace.string()}, {"query", "needle"}, {"mode", "name"}});
    // Name searches are done by the walk even when ripgrep is available, so the engine is the same
    // in both rounds.
    EXPECT_EQ(named["data"], Json({{"engine", "fallback"}}));
    EXPECT_EQ(lines_of(named), expected);
    // A skipped folder is itself a match for its name, but nothing inside it is.
    EXPECT_EQ(lines_of(result("search_files", {{"path", workspace.string()}, {"pattern", "node"}})),
              in_ws({"node_modules"}));
  }
  // "search_files" answers no engine.
  EXPECT_EQ(result("search_files", {{"path", workspace.string()}, {"pattern", "zzz"}}),
            Json({{"ok", true}, {"output", ""}}));
}

TEST_F(SearchTools, CombinedSearchModes) {
  testing::put(workspace / "alpha.txt", "the needle is here\n");
  testing::put(workspace / "needle.md", "nothing\n");
  struct Case {
    const char* mode;  // nullptr: not given
    bool rg;
    const char* engine;
    FoundLines files;
  };
  // One file matches by content and the other by name, so the file that comes back tells which
  // kind of search ran.
  const FoundLines by_content = in_ws({"alpha.txt"});
  const FoundLines by_name = in_ws({"needle.md"});
  // Without ripgrep, "auto" turns into a name search while "text" still searches contents with the
  // walk. An unknown mode is no error.
  const Case cases[] = {
      {nullptr, true, "ripgrep", by_content},  // "auto" by default
      {"auto", true, "ripgrep", by_content},
      {"auto", false, "fallback", by_name},
      {"text", true, "ripgrep", by_content},
      {"text", false, "fallback", by_content},
      {"name", true, "fallback", by_name},
      {"name", false, "fallback", by_name},
      // Modes are compared exactly; anything else is the built-in content search, rg or not.
      {"Name", true, "fallback", by_content},
      {"content", true, "fallback", by_content},
      {"", true, "fallback", by_content},
  };
  for (const auto& c : cases) {
    c.rg ? with_ripgrep() : without_ripgrep();
    Json args = {{"path", workspace.string()}, {"query", "needle"}};
    // Leaving the key out and passing "" are different cases: the first means "auto", the second
    // is an unknown mode and searches contents.
    if (c.mode != nullptr) args["mode"] = c.mode;
    const Json answer = result("fs.search", args);
    EXPECT_EQ(answer["data"]["engine"], c.engine) << args.dump() << " rg=" << c.rg;
    EXPECT_EQ(files_of(answer), c.files) << args.dump() << " rg=" << c.rg;
  }
  // "auto" keeps ripgrep's empty answer rather than falling back to names.
  with_ripgrep();
  // The query is the name of an existing file but appears in no content, so falling back to names
  // would have returned needle.md.
  EXPECT_EQ(result("fs.search", {{"path", workspace.string()}, {"query", "needle.md"}}),
            Json({{"data", {{"engine", "ripgrep"}}}, {"ok", true}, {"output", ""}}));
  // A non-string mode counts as absent.
  EXPECT_EQ(result("fs.search", {{"path", workspace.string()}, {"query", "needle"}, {"mode", 3}})["data"]["engine"],
            "ripgrep");
}

TEST_F(SearchTools, LimitsOfEachTool) {
  // With lines.txt below this makes 101 matching files. Ripgrep finds 100 single lines and 8 of
  // the 10 lines in lines.txt, 108 in all, while the walk counts files.
  for (int i = 0; i < 100; ++i) testing::put(workspace / "many" / ("f" + std::to_string(i) + ".txt"), "needle\n");
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "needle\n";
  testing::put(workspace / "lines.txt", ten_lines);
  const Json args = {{"path", workspace.string()}, {"pattern", "needle"}};

  with_ripgrep();
  const Json by_rg = result("fs.grep", args);
  // Not capped by the tool; at most 8 lines of one file.
  EXPECT_EQ(split_lines(by_rg["output"]).size(), 100u + 8u);
  without_ripgrep();
  // 101 files match, so the default limit really cuts the list here.
  EXPECT_EQ(split_lines(result("fs.grep", args)["output"]).size(), kSearchDefaultLimit);
  EXPECT_EQ(split_lines(result("search_files", {{"path", workspace.string()}, {"pattern", ".txt"}})["output"]).size(),
            kSearchDefaultLimit);

  struct Case {
    Json max;  // null: not given
    bool rg;
    std::size_t count;
  };
  // Zero means no results, not no limit. Negative, fractional and string values count as absent
  // and give the default of 80. A large value is not lowered: with 1000 the walk returns all 101
  // files and ripgrep all 108 lines.
  const Case cases[] = {
      {5, true, 5},       {5, false, 5},          {0, true, 0},       {0, false, 0},
      {1000, false, 101}, {Json(), false, 80},    {-5, false, 80},    {2.5, false, 80},
      {"10", false, 80},  {Json(10u), false, 10}, {Json(), true, 80}, {1000, true, 108},
  };
  for (const auto& c : cases) {
    c.rg ? with_ripgrep() : without_ripgrep();
    Json call_args = {{"path", workspace.string()}, {"query", "needle"}, {"mode", "text"}};
    if (!c.max.is_null()) call_args["max_results"] = c.max;
    const Json answer = result("fs.search", call_args);
    EXPECT_EQ(split_lines(answer["output"]).size(), c.count) << call_args.dump() << " rg=" << c.rg;
  }
}

TEST_F(SearchTools, PatternsThatLookLikeOptionsAreSearchedFor) {
  const fs::path marker = root / "preprocessor-ran";
  const fs::path script = root / "pre.sh";
  put_executable(script, "#!/bin/sh\n: > '" + marker.string() + "'\n/bin/cat \"$1\"\n");
  // Ripgrep's --pre option names a program to run on the files it searches. If the text were taken
  // as an option, the script would run and leave the marker file. Both lie outside the workspace,
  // so they cannot turn up as matches.
  const std::string pattern = "--pre=" + script.string();
  testing::put(workspace / "notes.txt", "run it with " + pattern + " first\n");
  testing::put(workspace / "other.txt", "needle\n");
  for (const bool rg : {true, false}) {
    rg ? with_ripgrep() : without_ripgrep();
    const Json answer = result("fs.grep", {{"path", workspace.string()}, {"pattern", pattern}});
    EXPECT_EQ(files_of(answer), in_ws({"notes.txt"})) << answer.dump();
    // Ripgrep has a --files option that lists files instead of searching them. An empty answer
    // shows the text was searched for, since no file contains it.
    const Json dashed = result("fs.grep", {{"path", workspace.string()}, {"pattern", "--files"}});
    EXPECT_EQ(files_of(dashed), FoundLines{}) << dashed.dump();
  }
  EXPECT_FALSE(fs::exists(marker)) << "the search text was obeyed as an option";
}

TEST_F(SearchTools, FolderLinksAreNeverFollowed) {
  testing::put(workspace / "loops" / "a" / "needle.txt", "needle\n");
  testing::put(workspace / "loops" / "b" / "needle.txt", "needle\n");
  // "self" points at its own folder and "parent" at the one above, so a walk that followed them
  // would go round in circles or repeat needle.txt under longer paths. This is why the calls are
  // bounded.
  fs::create_directory_symlink(".", workspace / "loops" / "a" / "self");
  fs::create_directory_symlink("..", workspace / "loops" / "b" / "parent");
  // Links that leave the roots show nothing of what they point at.
  testing::put(outside / "secret.txt", "needle\n");
  fs::create_directory_symlink(outside, workspace / "out_folder");
  // A link to a file is also left unread, although its target holds the text.
  fs::create_symlink(outside / "secret.txt", workspace / "out_file.txt");

  const FoundLines files = in_ws({"loops/a/needle.txt", "loops/b/needle.txt"});
  for (const bool rg : {true, false}) {
    rg ? with_ripgrep() : without_ripgrep();
    auto content = bounded_call("fs.grep", {{"path", workspace.string()}, {"pattern", "needle"}});
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(files_of(*content), files) << "rg=" << rg;
  }
  // Names of links are listed like any entry, but never entered.
  auto names = bounded_call("search_files", {{"path", workspace.string()}, {"pattern", "e"}});
  ASSERT_TRUE(names.ok()) << names.error();
  // The letter "e" occurs in the links' names and in needle.txt but not in "loops", "a" or "b", so
  // those folders are missing from the list. Nothing appears below a link.
  EXPECT_EQ(lines_of(*names), in_ws({"loops/a/needle.txt", "loops/a/self", "loops/b/needle.txt", "loops/b/parent",
                                     "out_file.txt", "out_folder"}));
}

TEST_F(SearchTools, NamedPipesAreRefusedOrPassedOverWithoutBlocking) {
  const fs::path pipe = workspace / "pipe";
  // Opening a pipe for reading blocks until a writer opens it, so a search that opened this one
  // would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testing::put(workspace / "a.txt", "needle\n");
  // Should anything open the pipe for reading, a writer opening it lets it go.
  const auto release = [&] {
    // With O_NONBLOCK, opening for writing fails at once when nobody is reading, so the release
    // itself cannot hang. If a reader is waiting, the open frees it and the close gives it end of
    // file.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  const std::string refusal = "Cannot search " + pipe.string() + kNotSearchable;
  for (const bool rg : {true, false}) {
    rg ? with_ripgrep() : without_ripgrep();
    // fs.search takes its text as "query", the other three as "pattern", so the key travels with
    // the tool name.
    for (const auto& [tool, key] : {std::pair{"fs.grep", "pattern"},
                                    {"grep_text", "pattern"},
                                    {"fs.search", "query"},
                                    {"search_files", "pattern"}}) {
      auto refused = bounded_call(tool, {{"path", pipe.string()}, {key, "needle"}}, release);
      EXPECT_EQ(refused.ok() ? refused->dump() : refused.error(), refusal) << tool << " rg=" << rg;
    }
    // The empty text matches any readable file, so the pipe's absence means it was passed over and
    // not merely searched without a match.
    auto walked = bounded_call("fs.grep", {{"path", workspace.string()}, {"pattern", ""}}, release);
    ASSERT_TRUE(walked.ok()) << walked.error();
    EXPECT_EQ(files_of(*walked), in_ws({"a.txt"})) << "rg=" << rg;
    // "pipe" occurs as a name but in no content, and the mode "content" selects the built-in
    // content search with either engine. The answer must therefore be empty.
    auto named =
        bounded_call("fs.search", {{"path", workspace.string()}, {"query", "pipe"}, {"mode", "content"}}, release);
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ(named->at("output"), "");
  }
}

TEST_F(SearchTools, TheHostsOwnTreesStayHiddenFromSearchesAboveThem) {
  // Data folders whose names mean something to a glob, or cannot be written as one at all.
  for (const char* data_name : {"my data[1]", "d\xff ta"}) {
    // Each round starts without the preceding data folder, whose files would otherwise add
    // matches.
    fs::remove_all(home);
    const fs::path data = home / data_name;
    env.set("XDG_DATA_HOME", data.string());
    // Asked for after the variable is set, because one of the two trees lies below the data
    // folder.
    const auto denied = policy::extra_denied_roots();
    ASSERT_EQ(denied.size(), 2u);
    for (const auto& tree : denied) {
      // Every denied tree gets matches in content, in file names and in folder names, so a leak
      // through either kind of search is noticed.
      testing::put(tree / "runtime" / "needle.json", "{\"needle\": true}\n");
      testing::put(tree / "needle-skill" / "SKILL.md", "needle\n");
    }
    // A neighbour of the hidden tree within the same data folder. It must stay visible, so
    // excluding the whole data folder would fail the test.
    testing::put(data / "other-app" / "needle.txt", "needle\n");
    testing::put(home / "notes.txt", "needle\n");
    // JSON text has to be UTF-8, so the byte \xff in the second folder name appears as a
    // replacement character in the answers. The expected path is converted the same way.
    const std::string other = utf8_lossy((data / "other-app/needle.txt").string());
    const FoundLines content = {other, (home / "notes.txt").string()};
    for (const bool rg : {true, false}) {
      rg ? with_ripgrep() : without_ripgrep();
      EXPECT_EQ(files_of(result("fs.grep", {{"path", home.string()}, {"pattern", "needle"}})), content) << rg;
      EXPECT_EQ(lines_of(result("search_files", {{"path", home.string()}, {"pattern", "needle"}})), FoundLines{other})
          << rg;
      EXPECT_EQ(lines_of(result("search_files", {{"path", "~"}, {"pattern", "skill"}})), FoundLines{}) << rg;
      // The .velkor folder is listed because only the tree inside it is hidden. The data tree's
      // folder also has "velkor" in its name and must not appear.
      EXPECT_EQ(lines_of(result("search_files", {{"path", "~"}, {"pattern", "velkor"}})),
                FoundLines{(home / ".velkor").string()})
          << rg;
      // The trees themselves stay refused as roots.
      EXPECT_TRUE(error("fs.grep", {{"path", denied[0].string()}, {"pattern", "x"}})
                      .starts_with("Requested path is not accessible: Worker path is outside the workspace: "));
    }
  }
}

TEST_F(SearchTools, FileRoots) {
  const fs::path small = workspace / "small.txt";
  testing::put(small, "first\nthe needle\n");
  const fs::path large = workspace / "large.txt";
  // The line break, the word and the final break put the file 8 bytes over the limit. A walk would
  // pass it over, but a file named as the root is still searched.
  testing::put(large, std::string(kSearchMaxFileBytes, 'x') + "\nNEEDLE\n");

  with_ripgrep();
  // The match carries the file's path like every other result line.
  EXPECT_EQ(result("fs.grep", {{"path", small.string()}, {"pattern", "needle"}})["output"],
            small.string() + ":2:the needle");
  EXPECT_EQ(files_of(result("fs.grep", {{"path", large.string()}, {"pattern", "NEEDLE"}})), FoundLines{large.string()});

  without_ripgrep();
  // Read whole, whatever its size.
  EXPECT_EQ(result("fs.grep", {{"path", large.string()}, {"pattern", "needle"}}),
            Json({{"data", {{"engine", "fallback"}}}, {"ok", true}, {"output", large.string()}}));
  EXPECT_EQ(result("fs.grep", {{"path", small.string()}, {"pattern", "absent"}})["output"], "");
  // A file has no entries to name.
  EXPECT_EQ(result("search_files", {{"path", small.string()}, {"pattern", "small"}})["output"], "");
  // With no mode and no ripgrep this is a name search, which finds nothing under a file even when
  // the file's own name matches.
  EXPECT_EQ(result("fs.search", {{"path", small.string()}, {"query", "small"}})["output"], "");
}

TEST_F(SearchTools, SkipListedRootIsSearchedByRipgrepOnly) {
  testing::put(workspace / "Build" / "a.txt", "needle\n");
  const std::string build = (workspace / "Build").string();
  with_ripgrep();
  // Ripgrep's exclusions start below the root, so a root named Build is searched. The walk tests
  // the root's own name too and answers nothing.
  EXPECT_EQ(files_of(result("fs.grep", {{"path", build}, {"pattern", "needle"}})), FoundLines{build + "/a.txt"});
  without_ripgrep();
  EXPECT_EQ(result("fs.grep", {{"path", build}, {"pattern", "needle"}})["output"], "");
  EXPECT_EQ(result("search_files", {{"path", build}, {"pattern", "a"}})["output"], "");
}

TEST_F(SearchTools, BuiltInMatchingIgnoresCaseAcrossUnicode) {
  struct Case {
    const char* content;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος", true},  // a word-final capital sigma lowers to "ς"
      {"ΟΔΟΣ", "ΟΔΟΣ", true},
      {"\u212Aelvin scale", "kelvin", true},   // the Kelvin sign lowers to an ASCII "k"
      {"ＶＥＬＫＯＲ", "ｖｅｌｋｏｒ", true},  // fullwidth forms
      {"ԱՐԵՎ", "արեվ", true},                  // Armenian
      {"İstanbul", "i\u0307stanbul", true},    // dotted capital I lowers to "i" + combining dot
      {"İstanbul", "istanbul", false},
      {"needle", "NEEDLE", true},
      {"nee\xff"
       "dle needle",
       "needle", false},  // not text
      {"abc", "", true},  // the empty text is in everything
  };
  without_ripgrep();
  for (const auto& c : cases) {
    const fs::path file = workspace / "case.txt";
    testing::put(file, c.content);
    const Json answer = result("fs.grep", {{"path", workspace.string()}, {"pattern", c.text}});
    EXPECT_EQ(answer["output"], c.match ? file.string() : "") << c.content << " / " << c.text;
    // Removed before the name search, because the empty text would match case.txt by name as well.
    fs::remove(file);
    // Names are compared the same way.
    testing::put(workspace / c.content, "");
    const Json named = result("search_files", {{"path", workspace.string()}, {"pattern", c.text}});
    EXPECT_EQ(named["output"], c.match && utf8_valid(c.content) ? (workspace / c.content).string() : "")
        << c.content << " / " << c.text;
    // Removed so that the next round again finds a single file in the workspace.
    fs::remove(workspace / c.content);
  }
}

TEST_F(SearchTools, ArgumentAndPathFailures) {
  testing::put(workspace / "a.txt", "needle\n");
  testing::put(outside / "b.txt", "needle\n");
  const std::string ws = workspace.string();
  struct Case {
    const char* tool;
    Json args;
    std::string error;
  };
  // A value of the wrong type is reported as missing, just like an absent key. fs.search wants
  // "query", so a "pattern" does not help it. The file outside the workspace does exist, so its
  // refusal is about where it lies. The texts are the same with either engine.
  const Case cases[] = {
      {"fs.grep", {{"pattern", "x"}}, "Missing path"},
      {"search_files", {{"path", 7}, {"pattern", "x"}}, "Missing path"},
      {"fs.grep", {{"path", ws}}, "Missing pattern"},
      {"grep_text", {{"path", ws}, {"pattern", 1}}, "Missing pattern"},
      {"search_files", {{"path", ws}, {"pattern", nullptr}}, "Missing pattern"},
      {"fs.search", {{"path", ws}, {"pattern", "x"}}, "Missing query"},
      {"fs.grep",
       {{"path", ws + "/nope"}, {"pattern", "x"}},
       "Requested path is not accessible: Failed to resolve " + ws + "/nope: No such file or directory"},
      {"fs.search",
       {{"path", (outside / "b.txt").string()}, {"query", "x"}},
       "Requested path is not accessible: Worker path is outside the workspace: " + (outside / "b.txt").string()},
  };
  for (const bool rg : {true, false}) {
    rg ? with_ripgrep() : without_ripgrep();
    for (const auto& c : cases) EXPECT_EQ(error(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
  }
}

TEST_F(SearchTools, RipgrepErrorsEndTheCall) {
  with_ripgrep();
  // The text reaches ripgrep as a regular expression, and a lone "(" is not a valid one. In "auto"
  // mode the error is passed on and does not turn into a name search.
  const std::string error_text = error("fs.grep", {{"path", workspace.string()}, {"pattern", "("}});
  EXPECT_TRUE(error_text.starts_with("ripgrep search failed: regex parse error")) << error_text;
  EXPECT_TRUE(error("fs.search", {{"path", workspace.string()}, {"query", "("}, {"mode", "auto"}})
                  .starts_with("ripgrep search failed: "));
}

// A stand-in for ripgrep that prints what it is told to (with RG_CAT, also its last argument's
// content as a match line named from it), exits as told, and records how it was started, so every
// way ripgrep can end is covered.
class FakeRipgrep : public SearchTools {
 protected:
  void SetUp() override {
    SearchTools::SetUp();
    bin = root / "fakebin";
    args_file = root / "rg-args";
    // The script records its working folder and then one argument per line, replacing the record
    // of the preceding run. It calls cat by its full path because PATH will hold just this folder.
    // The code "kill" makes it end itself by a signal, so that there is no exit code at all.
    put_executable(
        bin / "rg",
        "#!/bin/sh\n"
        "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
            args_file.string() +
            "'\n"
            "printf '%s' \"$RG_OUT\"\n"
            "[ -n \"$RG_CAT\" ] && for last in \"$@\"; do :; done && printf '%s:1:' \"$last\" && /bin/cat \"$last\"\n"
            "printf '%s' \"$RG_ERR\" >&2\n"
            "[ \"$RG_CODE\" = kill ] && kill -9 $$\n"
            "exit \"$RG_CODE\"\n");
    env.set("PATH", bin.string());
  }
  fs::path bin, args_file;
};

TEST_F(FakeRipgrep, EveryEndingOfRipgrep) {
  struct Case {
    const char* out;
    const char* err;
    const char* code;
    std::string answer;  // "ok:" and the output, or the error text
  };
  // Codes 0 and 1 succeed, even with no output. Code 2 succeeds if there are matches and fails
  // otherwise; output of blank lines does not count as matches. Other endings fail despite any
  // output. The error takes its text from standard error, else from standard output, and stands
  // alone when both are empty. Result lines are trimmed and empty ones dropped, and the byte \xff
  // becomes U+FFFD.
  const Case cases[] = {
      {"a:1:x\n  b:2:y \r\n\n\n", "", "0", "ok:a:1:x\nb:2:y"},
      {"", "", "0", "ok:"},
      {"", "", "1", "ok:"},
      // Matches found before a failure elsewhere still stand.
      {"a:1:x\n", "some file could not be read", "2", "ok:a:1:x"},
      {"\n \n", " bad regex \n", "2", "ripgrep search failed: bad regex"},
      {"", "", "2", "ripgrep search failed"},
      {" odd \n", "", "3", "ripgrep search failed: odd"},
      {"a:1:x\n", "", "kill", "ripgrep search failed: a:1:x"},
      {"ok\xff\n", "", "0", "ok:ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    env.set("RG_OUT", c.out);
    env.set("RG_ERR", c.err);
    env.set("RG_CODE", c.code);
    for (const auto& [tool, key] : {std::pair{"grep_text", "pattern"}, {"fs.search", "query"}}) {
      auto r = call(tool, {{"path", workspace.string()}, {key, "x"}});
      const std::string got = r.ok() ? "ok:" + r->at("output").get<std::string>() : r.error();
      EXPECT_EQ(got, c.answer) << tool << " " << c.out << " / " << c.err << " / " << c.code;
      if (r.ok()) {
        EXPECT_EQ(r->at("data"), Json({{"engine", "ripgrep"}}));
      }
    }
  }
}

TEST_F(FakeRipgrep, CommandLineKeepsTheSearchTextAndRootApart) {
  // Exit code 1 means no match, which the tool treats as success, so the call returns normally and
  // the recorded arguments can be compared.
  env.set("RG_CODE", "1");
  ASSERT_TRUE(call("fs.grep", {{"path", workspace.string()}, {"pattern", "--pre=x"}}).ok());
  // The order matters: "-e" makes the next word the search text even if it starts with dashes, and
  // "--" ends the options before the root.
  const std::vector<std::string> expected = {
      workspace.string(),  // run in the root, which its exclusions are relative to
      "--line-number", "--no-heading", "--with-filename", "--no-messages", "--color", "never", "--glob",
      "!**/node_modules/**", "--glob", "!**/.git/**", "--glob", "!**/target/**", "--glob", "!**/dist/**", "--glob",
      "!**/build/**", "--glob", "!**/.next/**", "--max-filesize", "2M", "--max-columns", "400", "--max-count", "8",
      // The root is searched by a relative name from the folder ripgrep was started in (held
      // by a descriptor), and the lines it prints are named from the root again.
      "-e", "--pre=x", "--", "."};
  EXPECT_EQ(split_lines(testing::slurp(args_file)), expected) << testing::slurp(args_file);
  env.set("RG_CODE", "0");
  // A leading "./" is replaced by the root's path, while "other:3:z" has none and is left as
  // printed.
  env.set("RG_OUT", "./a.txt:1:x\n./sub/b.txt:2:y\nother:3:z\n");
  auto named = call("fs.grep", {{"path", workspace.string()}, {"pattern", "x"}});
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->at("output"),
            workspace.string() + "/a.txt:1:x\n" + workspace.string() + "/sub/b.txt:2:y\nother:3:z");
  // A file root is read through the descriptor the host opened, which ripgrep inherits, and the
  // lines it prints are named from the root again.
  testing::put(workspace / "one.txt", "x\n");
  env.set("RG_OUT", "");
  // The script now prints "/proc/self/fd/N:1:" and the content of that file. It can read it only
  // if the descriptor was inherited, and the answer must show the real path in its place.
  env.set("RG_CAT", "1");
  named = call("fs.grep", {{"path", (workspace / "one.txt").string()}, {"pattern", "x"}});
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->at("output"), (workspace / "one.txt").string() + ":1:x");
  EXPECT_TRUE(split_lines(testing::slurp(args_file)).back().starts_with("/proc/self/fd/")) << testing::slurp(args_file);
  // Emptied again because the next root is a folder, which cat could not print.
  env.set("RG_CAT", "");
  env.set("RG_CODE", "1");

  // From the home folder the host's own trees are excluded, each as a glob that means only itself.
  env.set("XDG_DATA_HOME", (home / "da ta[1]").string());
  // Puts a file in each of the host's two trees, so that both exist when the home folder is
  // searched.
  testing::put(home / "da ta[1]" / "com.velkor.desktop" / "x", "");
  testing::put(home / ".velkor" / "skills" / "x", "");
  ASSERT_TRUE(call("fs.grep", {{"path", home.string()}, {"pattern", "x"}}).ok());
  const auto argv = split_lines(testing::slurp(args_file));
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(argv[0], home.string());
  // The last 8 arguments are two glob pairs, the search text with its "-e", the "--" and the root.
  const std::vector<std::string> tail(argv.end() - 8, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--glob", "!/da\\ ta\\[1\\]/com.velkor.desktop", "--glob",
                                            "!/.velkor/skills", "-e", "x", "--", "."}))
      << testing::slurp(args_file);
}

TEST_F(FakeRipgrep, ThatCannotBeStarted) {
  fs::remove(bin / "rg");
  // Running a folder fails with "Permission denied". The call reports that and does not fall back
  // to the walk, which is kept for a ripgrep that cannot be found.
  fs::create_directories(bin / "rg");  // found on PATH, but a folder
  EXPECT_EQ(error("fs.grep", {{"path", workspace.string()}, {"pattern", "x"}}),
            "Failed to run ripgrep: Permission denied");
}

TEST(SkipList, FinalComponentIgnoringAsciiCase) {
  struct Case {
    const char* path;
    bool skipped;
  };
  // The last component must match as a whole: "out" is skipped, "output" is not, and neither is
  // "src" inside "out". A trailing slash is ignored. Case is folded for ASCII letters alone, so a
  // fullwidth "ｂ" does not make "build".
  const Case cases[] = {
      {"/w/node_modules", true}, {"/w/NODE_MODULES", true}, {"/w/Build/", true},   {".git", true}, {"/w/.Venv", true},
      {"/w/out", true},          {"/w/output", false},      {"/w/out/src", false}, {"/", false},   {"", false},
      {"/w/bu\xffild", false},   {"/w/ｂuild", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_workspace_dir(c.path), c.skipped) << c.path;
}

TEST_F(SearchTools, ThroughTheRouterCommand) {
  testing::put(workspace / "a.txt", "needle\n");
  without_ripgrep();
  // The same search through the command a caller of the router would send. The file root is
  // relative and the text differs in case, yet the answer equals that of a direct call, with the
  // absolute path.
  auto r = router::desktop_invoke_sync(
      app, router::DesktopInvokeRequest{"worker.tool.call",
                                        {{"workerId", "w1"},
                                         {"managerId", "m1"},
                                         {"boardId", "b1"},
                                         {"toolName", "grep_text"},
                                         {"args", {{"path", "a.txt"}, {"pattern", "NEEDLE"}}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json({{"data", {{"engine", "fallback"}}}, {"ok", true}, {"output", (workspace / "a.txt").string()}}));
}

}  // namespace
}  // namespace velkor::worker
