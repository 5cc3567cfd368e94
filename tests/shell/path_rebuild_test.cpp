/*
 * Checks how rebuild_path builds a PATH by putting folders in front of the inherited one, using a
 * temporary directory tree as the machine. Entries come from the login shell's output, then the
 * node version folders under home, then the fixed table. Each accepted entry goes to the very
 * front, so expected strings read in reverse order of discovery. Most tests start from isolated(),
 * which switches the outside sources off, and then turn on the ones they need. The final test runs
 * the whole path through the process environment instead of an inputs object.
 */
#include "shell/path_rebuild.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velkor::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps empty segments: "a::b" gives "a", "", "b", and an empty text gives one empty element. A
// stray colon in a result therefore stays visible to the caller.
std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const auto colon = value.find(':', start);
    // For the last segment colon is npos, so the count is huge and substr stops at the end of the
    // text.
    out.push_back(value.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// Restores the working folder when the test ends.
class CwdGuard {
 public:
  // The old folder is saved in the initialiser list, before the body switches to the new one.
  explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() {
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    fs::current_path(saved_, ec);
  }

 private:
  fs::path saved_;
};

class PathRebuild : public ::testing::Test {
 protected:
  // A folder under the fixture root, created with its parents; returns its text.
  std::string folder(const std::string& rel) {
    fs::create_directories(root + "/" + rel);
    return root + "/" + rel;
  }
  std::string regular_file(const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << "not a folder";
    return root + "/" + rel;
  }
  std::string node_bin(const std::string& version) { return folder("home/.nvm/versions/node/" + version + "/bin"); }

  // A stand-in login shell: refuses any call but `-l -c <print PATH>`, then runs `body`.
  std::vector<std::string> fake_shell(const std::string& body) {
    // The counter gives every script its own path, so a table of cases can build several shells up
    // front without one overwriting another.
    const std::string path = root + "/shell-" + std::to_string(++shells_) + ".sh";
    // The stream is a temporary, so the script is flushed and closed when this statement ends,
    // before anything runs it. A call with other arguments exits 97, which counts as a failing
    // shell and shows up as missing entries.
    std::ofstream(path)
        << "#!/bin/sh\n"
        << R"([ "$#" -eq 3 ] && [ "$1" = -l ] && [ "$2" = -c ] && [ "$3" = "printf '%s' \"\$PATH\"" ] || exit 97)"
        << "\n"
        << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return {path};
  }

  // Inputs that take nothing from the machine: no login shell, no fixed folders.
  PathRebuildInputs isolated(std::string inherited) {
    PathRebuildInputs in;
    in.inherited = std::move(inherited);
    in.home = home;
    // An empty list means no fixed folders at all. Leaving the field unset selects the real table
    // instead, as EmptyHomeAddsNoHomeRelativeFolders does.
    in.fixed_folders = std::vector<std::string>{};
    return in;
  }

  // Replaces every "{NAME}" in the text by the fixture value for NAME.
  std::string expand(std::string text, const std::map<std::string, std::string>& names) {
    for (const auto& [name, value] : names) {
      const std::string key = "{" + name + "}";
      // The search resumes after the inserted value, so a value that contained its own key could
      // not cause an endless loop.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  // These three depend on their order: root reads tmp, and home calls folder(), which reads root.
  testing::TempDir tmp;
  std::string root = tmp.path().string();
  std::string home = folder("home");

 private:
  int shells_ = 0;
};

TEST_F(PathRebuild, LoginShellOutputIsFilteredAndPutInFront) {
  const std::map<std::string, std::string> names = {
      {"A", folder("login/a")},
      {"B", folder("login/b")},
      {"C", folder("login/c")},
      {"FILE", regular_file("login/tool")},
      {"MISSING", root + "/login/missing"},
      {"LINK", root + "/login/dangling"},
  };
  // The target is never created. The link itself exists, so the case tells a check that follows
  // links from one that does not.
  fs::create_symlink(root + "/login/nowhere", names.at("LINK"));

  struct Case {
    const char* name;
    const char* script;
    const char* inherited;
    const char* expected;
  };
  // In the first row the octal bytes are U+00A0 and U+2003 in UTF-8, so trimming must cover
  // Unicode spaces as well as tab and newline. The output yields A, B, C in turn, and putting each
  // in front gives C:B:A:/inh. In the "not added twice" row, A is already in the inherited text,
  // so only B is added and A keeps its place. Inherited entries such as /inh are kept although the
  // fixture never creates them.
  const Case cases[] = {
      {"segments are trimmed", R"(printf '  {A}\t: {B} \n:\302\240{C}\342\200\203')", "/inh", "{C}:{B}:{A}:/inh"},
      {"empty segments are skipped", "printf '%s' ':{A}::{B}:'", "/inh", "{B}:{A}:/inh"},
      {"missing folders are skipped", "printf '%s' '{MISSING}:{A}'", "/inh", "{A}:/inh"},
      {"any existing object counts", "printf '%s' '{FILE}'", "/inh", "{FILE}:/inh"},
      {"a dangling link does not count", "printf '%s' '{LINK}'", "/inh", "/inh"},
      {"elements are not added twice", "printf '%s' '{A}:{B}:{A}'", "/x:{A}", "{B}:/x:{A}"},
      {"a trailing slash is another entry", "printf '%s' '{A}/'", "{A}", "{A}/:{A}"},
      {"a longer element does not hide the entry", "printf '%s' '{A}'", "/x{A}:{A}/:{A}x", "{A}:/x{A}:{A}/:{A}x"},
      {"an empty inherited path takes the entries alone", "printf '%s' '{A}:{B}'", "", "{B}:{A}"},
      {"a failing shell adds nothing", "printf '%s' '{A}'; exit 1", "/inh", "/inh"},
      {"output that is not UTF-8 adds nothing", R"(printf '{A}:\377')", "/inh", "/inh"},
      {"standard error is not read", "printf '%s' '{A}' >&2", "/inh", "/inh"},
      {"no output adds nothing", "true", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = isolated(expand(c.inherited, names));
    in.login_shell = fake_shell(expand(c.script, names));
    EXPECT_EQ(rebuild_path(in), expand(c.expected, names));
  }
}

TEST_F(PathRebuild, FailingLoginShellDropsOnlyItsOwnEntries) {
  const std::string a = folder("login/a");
  const std::string fixed = folder("fixed");
  const std::string nvm = node_bin("v20.1.0");

  struct Case {
    const char* name;
    std::vector<std::string> shell;
    std::chrono::milliseconds timeout;
  };
  // The scripts that run print a valid folder before they fail or hang, so its absence from the
  // result shows that the output was discarded, not that there was none.
  const Case cases[] = {
      {"exit status 1", fake_shell("printf '%s' '" + a + "'; exit 1"), 5000ms},
      {"hangs past the bound", fake_shell("printf '%s' '" + a + "'; sleep 60"), 300ms},
      // The shell itself exits 0, but a process it left behind keeps its output open.
      {"output held open past the bound", fake_shell("printf '%s' '" + a + "'; sleep 60 &"), 300ms},
      {"cannot be started", {root + "/no-such-shell"}, 5000ms},
      {"not executable", {regular_file("plain-file")}, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = isolated("/usr/bin");
    in.login_shell = c.shell;
    in.probe_timeout = c.timeout;
    in.fixed_folders = std::vector<std::string>{fixed};
    const auto started = std::chrono::steady_clock::now();
    // The node folder is added first and the fixed one after it, so the fixed one ends up in
    // front.
    EXPECT_EQ(rebuild_path(in), fixed + ":" + nvm + ":/usr/bin");
    // Ten seconds leaves slack for a slow machine but is far below the 60-second sleeps, so a call
    // that waited for the sleeping process would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(PathRebuild, RealZshLoginProfileIsRead) {
  // .zprofile is read only by a login shell, so this also proves "-l" reaches zsh.
  const std::string a = folder("zsh/a");
  const std::string b = folder("zsh/b");
  const std::string zdotdir = folder("zdotdir");
  // The value has padding, an empty segment and a missing folder. After filtering, a and b remain,
  // and b is added last, so it leads the result.
  std::ofstream(zdotdir + "/.zprofile") << "export PATH=' " << a << " ::" << root << "/zsh/missing:" << b << "'\n";
  testing::EnvGuard env;
  // zsh looks for its personal startup files in ZDOTDIR, so the fixture's profile is read in place
  // of the user's own.
  env.set("ZDOTDIR", zdotdir);
  env.set("HOME", home);

  auto in = isolated("/usr/bin:/bin");
  in.login_shell = {"/usr/bin/zsh"};
  EXPECT_EQ(rebuild_path(in), b + ":" + a + ":/usr/bin:/bin");
}

TEST_F(PathRebuild, NodeVersionBinFoldersGoInFrontInListingOrder) {
  const std::string v18 = node_bin("v18.20.4");
  const std::string v20 = node_bin("v20.11.1");
  regular_file("home/.nvm/versions/node/v16.0.0/bin");  // "bin" that is not a folder
  folder("home/.nvm/versions/node/v14.0.0");            // no "bin" at all
  regular_file("home/.nvm/versions/node/notes.txt");

  // The directory order is whatever the file system returns; read it back the same way.
  std::vector<std::string> with_bin;
  for (const auto& entry : fs::directory_iterator(home + "/.nvm/versions/node")) {
    const auto name = entry.path().filename().string();
    if (name == "v18.20.4") with_bin.push_back(v18);
    if (name == "v20.11.1") with_bin.push_back(v20);
  }
  // Stops the test before the indexing below, which needs both elements.
  ASSERT_EQ(with_bin.size(), 2u);

  // The entry listed later goes in front: a listing of v18 then v20 gives v20:v18:/usr/bin.
  EXPECT_EQ(rebuild_path(isolated("/usr/bin")), with_bin[1] + ":" + with_bin[0] + ":/usr/bin");
}

TEST_F(PathRebuild, NodeVersionWithInvalidUtf8NameIsAddedAsReplacementText) {
  node_bin("v\xFF");
  // The byte FF is never valid in UTF-8 and becomes U+FFFD, written EF BF BD. The resulting text
  // names no folder on disk, so the check for an existing "bin" has to use the raw name, before
  // the replacement.
  EXPECT_EQ(rebuild_path(isolated("/usr/bin")), home + "/.nvm/versions/node/v\xEF\xBF\xBD/bin:/usr/bin");
}

TEST_F(PathRebuild, AllSourcesTogetherStackNewestFirst) {
  // The machine's own folders are mapped into the fixture so that only these exist.
  auto mapped = [&](const std::string& abs) { return root + abs; };
  for (const char* abs : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    // Skips the leading slash, since folder() puts its own between root and the name.
    folder(abs + 1);
  }
  const std::string local_bin = folder("home/.local/bin");

  auto in = isolated(mapped("/usr/bin") + ":" + mapped("/bin") + ":" + mapped("/usr/sbin") + ":" + mapped("/sbin"));
  in.login_shell = fake_shell("printf '%s' '" + mapped("/opt/homebrew/bin") + ":" + mapped("/usr/local/bin") + ":" +
                              mapped("/usr/bin") + "'");
  std::vector<std::string> table;
  // Rows under home already lie inside the fixture and stay as they are. The absolute rows get
  // root in front, otherwise the machine's own folders would be looked up.
  for (const auto& row : fixed_path_folders(home)) table.push_back(row.starts_with(home) ? row : mapped(row));
  in.fixed_folders = table;

  // The shell adds /opt/homebrew/bin and then /usr/local/bin in front of it, while its /usr/bin is
  // already inherited. Of the table rows, only .local/bin both exists and is new, so it goes to
  // the very front.
  EXPECT_EQ(rebuild_path(in), local_bin + ":" + mapped("/usr/local/bin") + ":" + mapped("/opt/homebrew/bin") + ":" +
                                  mapped("/usr/bin") + ":" + mapped("/bin") + ":" + mapped("/usr/sbin") + ":" +
                                  mapped("/sbin"));
}

TEST_F(PathRebuild, FixedFoldersThatExistAreAddedLastFirst) {
  const std::string one = folder("fixed/one");
  const std::string tool = regular_file("fixed/tool");
  const std::string two = folder("fixed/two");
  auto in = isolated("/usr/bin");
  // The missing folder and the empty text are skipped, while the regular file counts because it
  // exists. The remaining rows are one, tool, two, which end up in reverse.
  in.fixed_folders = std::vector<std::string>{one, root + "/fixed/missing", tool, "", two};
  EXPECT_EQ(rebuild_path(in), two + ":" + tool + ":" + one + ":/usr/bin");
}

TEST_F(PathRebuild, ElementAlreadyPresentIsNotAddedByAnySource) {
  const std::string shared = folder("shared");
  const std::string nvm = node_bin("v20.0.0");
  const std::string inherited = nvm + ":" + shared;
  auto in = isolated(inherited);
  in.login_shell = fake_shell("printf '%s' '" + shared + ":" + nvm + "'");
  in.fixed_folders = std::vector<std::string>{shared, nvm, shared + "/"};
  // Only the trailing-slash spelling differs byte for byte.
  EXPECT_EQ(rebuild_path(in), shared + "/:" + inherited);
}

TEST_F(PathRebuild, EmptyHomeAddsNoHomeRelativeFolders) {
  // Home-relative folders must not be looked up in the current folder either.
  testing::TempDir cwd;
  for (const char* rel : {".nvm/versions/node/v20.0.0/bin", ".local/bin", ".cargo/bin", "miniconda3/bin"}) {
    // These exist so that a relative lookup would find something and show up in the result.
    fs::create_directories(cwd / rel);
  }
  // Declared after cwd, so it is destroyed first and the process leaves the folder before its
  // TempDir goes away.
  CwdGuard in_cwd(cwd.path());

  PathRebuildInputs in;  // the real table, no login shell
  const std::string result = rebuild_path(in);

  // With an empty home the table leaves out the home rows altogether instead of producing entries
  // such as "/.cargo/bin".
  const auto absolute = fixed_path_folders("");
  EXPECT_EQ(absolute, (std::vector<std::string>{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                                "/usr/local/sbin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}));
  ASSERT_FALSE(result.empty());  // /bin exists on any machine that runs these tests
  // An empty entry would fail here too, because split_path keeps it and it is not in the absolute
  // list.
  for (const auto& entry : split_path(result)) {
    EXPECT_NE(std::find(absolute.begin(), absolute.end(), entry), absolute.end()) << entry;
  }
}

TEST(PathRebuildTable, FixedFoldersAreTheTwentyThreeRowsInOrder) {
  const std::string h = "/home/ann";
  // Row order decides precedence: when rebuild_path adds two rows, the one lower in this list ends
  // up ahead. Moving a row therefore changes which copy of a tool is found first.
  EXPECT_EQ(fixed_path_folders(h), (std::vector<std::string>{
                                       "/opt/homebrew/bin",
                                       "/opt/homebrew/sbin",
                                       "/usr/local/bin",
                                       "/usr/local/sbin",
                                       h + "/.cargo/bin",
                                       h + "/.local/bin",
                                       h + "/.local/share/pnpm",
                                       h + "/Library/pnpm",
                                       h + "/.bun/bin",
                                       h + "/.fnm/current/bin",
                                       h + "/.local/share/fnm/current/bin",
                                       h + "/.asdf/shims",
                                       h + "/.asdf/bin",
                                       h + "/.pyenv/shims",
                                       h + "/.pyenv/bin",
                                       h + "/.local/share/mise/shims",
                                       h + "/miniconda3/bin",
                                       h + "/miniforge3/bin",
                                       h + "/anaconda3/bin",
                                       "/usr/bin",
                                       "/bin",
                                       "/usr/sbin",
                                       "/sbin",
                                   }));
  // Plain concatenation: a trailing slash on the home text is kept.
  EXPECT_EQ(fixed_path_folders("/home/ann/")[4], "/home/ann//.cargo/bin");
}

TEST(PathRebuildTable, LoginShellFallsBackToThePasswordDatabase) {
  EXPECT_EQ(default_login_shell("/usr/bin/zsh"), std::vector<std::string>{"/usr/bin/zsh"});

  const passwd* me = getpwuid(getuid());
  // getpwuid returns null when the user has no entry, and the next line reads through the pointer.
  ASSERT_NE(me, nullptr);
  const std::string shell = me->pw_shell ? me->pw_shell : "";
  // No shell is expressed as an empty list, not as a list holding one empty string.
  const auto expected = shell.empty() ? std::vector<std::string>{} : std::vector<std::string>{shell};
  EXPECT_EQ(default_login_shell("/nonexistent/zsh"), expected);
}

TEST_F(PathRebuild, AugmentReadsAndWritesTheEnvironment) {
  // End to end through /bin/zsh, with the profile, home and inherited PATH all from the fixture.
  const std::string a = folder("zsh/a");
  const std::string b = folder("zsh/b");
  const std::string zdotdir = folder("zdotdir");
  std::ofstream(zdotdir + "/.zprofile") << "PATH='" << a << ":" << b << "'\n";
  const std::string local_bin = folder("home/.local/bin");
  const std::string nvm = node_bin("v20.0.0");
  // Folders whose names are not valid UTF-8: HOME or PATH naming them must be ignored.
  const std::string bad_home = folder("home\xFF");
  // Gives the ignored home a real .local/bin, so using that home by mistake would add a visible
  // entry.
  folder("home\xFF/.local/bin");
  const std::string bad_inherited = folder("inherited\xFF");
  const std::string inherited = folder("inherited");

  struct Case {
    const char* name;
    std::string home;
    std::string path;
    std::vector<std::string> expected;
  };
  // In the first row the profile yields a then b, and the node folder and .local/bin follow, each
  // in front of the last. In the second row neither HOME nor PATH is usable, so only the profile's
  // two folders remain.
  const Case cases[] = {
      {"valid", home, inherited, {local_bin, nvm, b, a, inherited}},
      {"not UTF-8", bad_home, bad_inherited, {b, a}},
  };
  const auto absolute = fixed_path_folders("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    env.set("ZDOTDIR", zdotdir);
    env.set("HOME", c.home);
    env.set("PATH", c.path);
    augment_path_from_login_shell();
    // The pointer refers to the environment itself, so it is used only within this round, before
    // PATH is set again.
    const char* written = std::getenv("PATH");
    ASSERT_NE(written, nullptr);
    // The machine's own absolute folders may come first; everything else is the fixture's.
    std::vector<std::string> from_fixture;
    for (const auto& entry : split_path(written)) {
      if (std::find(absolute.begin(), absolute.end(), entry) == absolute.end()) from_fixture.push_back(entry);
    }
    // Filtering keeps the relative order, so this still checks the precedence of the fixture's
    // entries.
    EXPECT_EQ(from_fixture, c.expected) << written;
  }
}

}  // namespace
}  // namespace velkor::shell
