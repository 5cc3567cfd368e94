/*
 * Pins down how a path given by a worker is turned into a real path or refused with an exact error
 * text. The checks build on one another: a lexical pass over the spelling, then a real-path pass
 * for existing files or for write targets, with a link walk that finds where a write would land.
 * The fixture supplies a small folder tree and an environment object, and HOME, TMPDIR and
 * XDG_DATA_HOME decide the allowed and denied roots, so tests change them before calling the rule
 * under test. Refusals are compared as whole strings, where an empty string means admitted.
 */
#include "policy/path_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "support/path_roots_machine.h"

namespace velkor::policy {
namespace {

namespace fs = std::filesystem;

// The miniature machine, judged with the workspace folder as the workspace root.
class PathRules : public testing::PathRootsMachine {
 protected:
  // The base set-up runs first, because roots is built from the workspace folder that the fixture
  // provides.
  void SetUp() override {
    PathRootsMachine::SetUp();
    roots = PathRoots{workspace};
  }

  // The usual case of a session with a workspace. Tests that need another workspace, or none,
  // build their own value; PathRoots{} stands for a session without one.
  PathRoots roots;
};

TEST_F(PathRules, RelativePathsAreTakenFromTheCurrentFolder) {
  EXPECT_EQ(*resolve_path_from_current_dir("/a/b"), fs::path("/a/b"));
  EXPECT_EQ(*resolve_path_from_current_dir("a/b"), fs::current_path() / "a/b");
}

TEST_F(PathRules, DefaultRootIsWorkspaceThenHome) {
  EXPECT_EQ(*default_root(roots), workspace);
  EXPECT_EQ(*default_root(PathRoots{}), home);
  // With no workspace and no HOME nothing is left to fall back on, so the answer is an error and
  // not a guess such as the current folder.
  env.unset("HOME");
  EXPECT_EQ(refusal(default_root(PathRoots{})),
            "Worker session has no workspace folder and the user profile is unavailable.");
}

TEST_F(PathRules, AllowedRootsSkipRootsAlreadyCovered) {
  // The order is part of the contract: workspace, then home, then the temporary folder.
  EXPECT_EQ(allowed_roots(roots), (std::vector<fs::path>{workspace, home, temp}));
  EXPECT_EQ(allowed_roots(PathRoots{}), (std::vector<fs::path>{home, temp}));
  // A workspace inside the home folder still comes first; the home folder is not within it.
  const PathRoots inner{home / "proj"};
  EXPECT_EQ(allowed_roots(inner), (std::vector<fs::path>{home / "proj", home, temp}));
  // The temporary folder now lies inside home, so it adds nothing and is dropped from the list.
  env.set("TMPDIR", (home / "t").string());
  EXPECT_EQ(allowed_roots(PathRoots{}), (std::vector<fs::path>{home}));
  env.unset("TMPDIR");
  env.unset("HOME");
  // With both variables unset, /tmp is the one root left.
  EXPECT_EQ(allowed_roots(PathRoots{}), (std::vector<fs::path>{"/tmp"}));
}

// The key keeps a leading slash but drops a trailing one, so "/a/b/" and "/a//./b" both give
// "/a/b". The root folder gives an empty key, which the containment check has to treat as a case
// of its own. Letter case and backslashes stay as they are.
TEST(ContainmentKey, IsTheExactBytesWithoutEmptyOrDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},          {"///", ""},      {"/a/b/", "/a/b"},  {"/a//./b", "/a/b"}, {"/Users/Ann", "/Users/Ann"},
      {"rel/x", "rel/x"}, {"./rel", "rel"}, {"/a\\b", "/a\\b"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(containment_key(path), key) << path;
}

// A match must end at a component boundary: "/users/annex" begins with the text "/users/ann" but
// is not inside it. A folder is within itself, except "/", whose key is empty and which holds
// nothing, not even itself.
TEST(PathIsWithin, ComparesKeysExactly) {
  struct PathCase {
    const char* path;
    const char* root;
    bool within;
  };
  const PathCase cases[] = {
      {"/users/ann/work", "/users/ann", true},
      {"/users/ann", "/users/ann/", true},
      {"/users/annex", "/users/ann", false},
      {"/users/ann/x", "/", false},
      {"/", "/", false},
      // The file system tells these apart, so containment must too.
      {"/Users/Ann/Work", "/users/ann", false},
      {"/USERS/ANN/x", "/Users/ann", false},
      // On this system a backslash is part of a name, not a separator.
      {"/users/ann\\x", "/users/ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// Matching covers a listed folder and what lies below it, after empty and dot components are
// dropped. Unlike in the containment check, a backslash counts as a separator here, so
// "/etc\hosts" is denied. "/private" alone is not on the list although "/private/etc" is covered,
// and "/System" differs from the listed "/system" by case.
TEST(DeniedSystemPath, CoversTheListedTreesByExactName) {
  struct PathCase {
    const char* path;
    bool denied;
  };
  const PathCase cases[] = {
      {"/etc", true},          {"/etc/hosts", true},   {"/etc\\hosts", true},
      {"/usr", true},          {"/usr/bin/env", true}, {"/bin/sh", true},
      {"/sbin/init", true},    {"/system/x", true},    {"/private/etc/hosts", true},
      {"//etc/./hosts", true}, {"/etcetera", false},   {"/System/Library", false},
      {"/ETC/hosts", false},   {"/home/etc", false},   {"/private", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_denied_system_path(c.path), c.denied) << c.path;
}

// Two folders under the allowed home are closed: the application's data folder, which moves with
// XDG_DATA_HOME, and the skills folder, which stays under home whatever that variable says.
TEST_F(PathRules, ExtraDeniedRootsFollowTheDataFolderRules) {
  const fs::path skills = home / ".velkor" / "skills";
  EXPECT_EQ(extra_denied_roots(), (std::vector<fs::path>{home / ".local/share" / shell::kAppIdentifier, skills}));
  env.set("XDG_DATA_HOME", (root / "xdg").string());
  EXPECT_EQ(extra_denied_roots(), (std::vector<fs::path>{root / "xdg" / shell::kAppIdentifier, skills}));
  // A relative XDG_DATA_HOME is ignored, as the shell ignores it.
  env.set("XDG_DATA_HOME", "rel/xdg");
  EXPECT_EQ(extra_denied_roots(), (std::vector<fs::path>{home / ".local/share" / shell::kAppIdentifier, skills}));
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(extra_denied_roots(), (std::vector<fs::path>{home / ".local/share" / shell::kAppIdentifier, skills}));
}

TEST_F(PathRules, ShortcutsAnswerTheDefaultRoot) {
  // Surrounding white space is trimmed before the comparison, so " null " counts as a shortcut.
  // The words match by exact case, which makes "NULL" an ordinary file name below.
  for (const char* raw : {"", "   ", " \t\n", ".", "./", "null", "undefined", " null "}) {
    EXPECT_EQ(*resolve_path(roots, raw), workspace) << "[" << raw << "]";
  }
  EXPECT_EQ(*resolve_path(roots, "NULL"), workspace / "NULL");
  EXPECT_EQ(*resolve_path(PathRoots{}, "."), home);

  // Even a workspace in a denied tree is answered for a shortcut; the real-path checks refuse it.
  const PathRoots in_etc{fs::path("/etc")};
  EXPECT_EQ(*resolve_path(in_etc, ""), fs::path("/etc"));
  // The same empty input is refused here because the real-path check judges the resolved folder,
  // /etc, against the denied trees.
  EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(in_etc, "")), kOutside + "/etc");
}

// Covers the decision made from the spelling alone. A ".." component is refused wherever it
// stands, even in "a/../b", which would end up inside again; "..cache" is just a name that begins
// with dots.
TEST_F(PathRules, LexicalAdmission) {
  struct PathCase {
    const char* raw;
    fs::path expected;  // empty when refused
    std::string error;
  };
  // Shortcuts are matched before backslashes become slashes: ".\" is no shortcut and yields the
  // workspace with "./" appended, where "./" yields the plain workspace. In "~//etc/hosts" the
  // part after "~/" is itself absolute, so joining it to home gives /etc/hosts, which is then
  // refused.
  const PathCase cases[] = {
      {".\\", workspace / "./", ""},
      {"notes\\plan.md", workspace / "notes/plan.md", ""},
      {"..cache", workspace / "..cache", ""},
      {"~/x", home / "x", ""},
      {"~", home, ""},
      {"~ann/x", workspace / "~ann/x", ""},
      {"a/../b", {}, kStayInside},
      {"..", {}, kStayInside},
      {"..\\x", {}, kStayInside},
      {"/etc/hosts", {}, kOutside + "/etc/hosts"},
      {"~//etc/hosts", {}, kOutside + "/etc/hosts"},
      {"/private/etc/hosts", {}, kOutside + "/private/etc/hosts"},
      {"/System/Library", {}, kOutside + "/System/Library"},
      {"/usr", {}, kOutside + "/usr"},
      {"/opt/x", {}, kOutside + "/opt/x"},
  };
  for (const auto& c : cases) {
    const auto out = resolve_path(roots, c.raw);
    EXPECT_EQ(refusal(out), c.error) << c.raw;
    // A refused result holds no path, so the expected path is compared only for admitted rows.
    if (out.ok()) {
      EXPECT_EQ(*out, c.expected) << c.raw;
    }
  }
  // Paths in the home and temporary folders are admitted although they lie outside the workspace.
  EXPECT_EQ(*resolve_path(roots, (home / "doc.txt").string()), home / "doc.txt");
  EXPECT_EQ(*resolve_path(roots, (temp / "scratch").string()), temp / "scratch");
}

TEST_F(PathRules, TildeWithoutAHomeFolderIsAnOrdinaryName) {
  env.unset("HOME");
  EXPECT_EQ(*resolve_path(roots, "~/x"), workspace / "~/x");
}

TEST_F(PathRules, DeniedTreesWinOverRoots) {
  const PathRoots etcetera{fs::path("/etcetera")};
  // "/etcetera" shares its first letters with the denied "/etc" but is a different component, so
  // it can serve as a workspace.
  EXPECT_EQ(*resolve_path(etcetera, "/etcetera/x"), fs::path("/etcetera/x"));
  EXPECT_EQ(*resolve_path(etcetera, "x"), fs::path("/etcetera/x"));

  // The whole file system as a workspace admits nothing through that root.
  const PathRoots whole{fs::path("/")};
  EXPECT_EQ(refusal(resolve_path(whole, "/opt/x")), kOutside + "/opt/x");
  // The relative path is joined to "/" and becomes /opt/x, which no root holds, since "/" contains
  // nothing. The home and temporary folders keep admitting paths on their own.
  EXPECT_EQ(refusal(resolve_path(whole, "opt/x")), kOutside + "/opt/x");
  EXPECT_EQ(*resolve_path(whole, (home / "x").string()), home / "x");
  EXPECT_EQ(*resolve_path(whole, (temp / "x").string()), temp / "x");
}

// The paths a worker must not reach and the ones it may, through the lexical check, the
// existing-path check and the target check alike.
TEST_F(PathRules, RefusalAndAdmissionTable) {
  fs::create_symlink(outside, workspace / "out");                       // link out of every root
  fs::create_symlink(outside / "new.txt", workspace / "dangling-out");  // dangling, pointing out
  fs::create_symlink(workspace / "made.txt", workspace / "dangling-in");
  fs::create_symlink(home / ".velkor" / "skills", workspace / "skills-link");
  fs::create_symlink(app_data, workspace / "data-link");
  fs::create_symlink(home / ".velkor", workspace / "velkor-link");

  // The data folder lies under the allowed home, so these rows show that a denied folder wins over
  // the root that contains it.
  const std::string runtime = (app_data / "runtime").string();
  const std::string skill = "~/.velkor/skills/user/x/SKILL.md";
  const std::string case_sibling = (parent / "App" / "other.txt").string();
  // One input with the expected answer of each of the three checks. An empty string means that
  // check admits the path, so a row can pass lexically and still be refused once links are
  // followed.
  struct PathCase {
    std::string raw;
    std::string lexical;   // refusal of resolve_path
    std::string existing;  // refusal of canonicalize_existing_path_in_roots
    std::string target;    // refusal of canonicalize_target_path_in_roots
  };
  const std::string home_skill = (home / ".velkor/skills/user/x/SKILL.md").string();
  const std::string skill_dir = (home / ".velkor/skills/user/x").string();
  const std::string dotted_skills = (home / ".velkor/./skills/new").string();
  const std::string memories = (app_data / "memory-bank/memories.json").string();
  // The existing check names the resolved file, while the target check names the resolved folder:
  // "out/secret.txt" is refused as outside/secret.txt by the first and as outside by the second.
  // For a dangling link the existing check reports a missing file, whereas the target check
  // follows the link and judges the place where the new file would appear.
  const PathCase cases[] = {
      {"..", kStayInside, kStayInside, kStayInside},
      {"/etc/hosts", kOutside + "/etc/hosts", kOutside + "/etc/hosts", kOutside + "/etc/hosts"},
      {"out/secret.txt", "", kOutside + (outside / "secret.txt").string(), kOutside + outside.string()},
      {"dangling-out", "", "Failed to resolve " + (workspace / "dangling-out").string() + ": " + kNoSuchFile,
       kOutside + (outside / "new.txt").string()},
      {runtime, kOutside + runtime, kOutside + runtime, kOutside + runtime},
      {runtime + "/permissions.json", kOutside + runtime + "/permissions.json",
       kOutside + runtime + "/permissions.json", kOutside + runtime + "/permissions.json"},
      {memories, kOutside + memories, kOutside + memories, kOutside + memories},
      {skill, kOutside + home_skill, kOutside + home_skill, kOutside + home_skill},
      {"~/.velkor/./skills/new", kOutside + dotted_skills, kOutside + dotted_skills, kOutside + dotted_skills},
      // Through links the file itself is refused, and for a write its folder already is.
      {"skills-link/user/x/SKILL.md", "", kOutside + home_skill, kOutside + skill_dir},
      {"velkor-link/skills/user/x/SKILL.md", "", kOutside + home_skill, kOutside + skill_dir},
      {"data-link/runtime/permissions.json", "", kOutside + runtime + "/permissions.json", kOutside + runtime},
      {case_sibling, kOutside + case_sibling, kOutside + case_sibling, kOutside + case_sibling},
      {(parent / "App").string(), kOutside + (parent / "App").string(), kOutside + (parent / "App").string(),
       kOutside + (parent / "App").string()},
      // Admitted. A write to a root folder itself is judged by the folder above it, outside.
      {workspace.string(), "", "", kOutside + parent.string()},
      {home.string(), "", "", kOutside + root.string()},
      {temp.string(), "", "", kOutside + root.string()},
      {"~", "", "", kOutside + root.string()},
      {"notes/plan.md", "", "", ""},
      {"notes/new.md", "", "Failed to resolve " + (workspace / "notes/new.md").string() + ": " + kNoSuchFile, ""},
      {"dangling-in", "", "Failed to resolve " + (workspace / "dangling-in").string() + ": " + kNoSuchFile, ""},
      {"~/.velkor/other.txt", "", "Failed to resolve " + (home / ".velkor/other.txt").string() + ": " + kNoSuchFile,
       ""},
      {"~/.local/share/other-app/x", "",
       "Failed to resolve " + (home / ".local/share/other-app/x").string() + ": " + kNoSuchFile,
       "Failed to resolve " + (home / ".local/share/other-app").string() + ": " + kNoSuchFile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(resolve_path(roots, c.raw)), c.lexical) << "lexical " << c.raw;
    EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(roots, c.raw)), c.existing) << "existing " << c.raw;
    EXPECT_EQ(refusal(canonicalize_target_path_in_roots(roots, c.raw)), c.target) << "target " << c.raw;
  }
}

TEST_F(PathRules, TargetsAnswerWhereTheWriteLands) {
  // This folder must exist before the dangling links below are judged, since a write target needs
  // its parent folder to be there.
  fs::create_directories(workspace / "sub");
  fs::create_symlink(workspace / "made.txt", workspace / "dangling-in");
  fs::create_symlink("sub/later.txt", workspace / "dangling-rel");
  // Two links in a row: chain leads to dangling-rel, which leads to sub/later.txt. A relative link
  // target is taken from the folder that holds the link, not from the current folder.
  fs::create_symlink("dangling-rel", workspace / "chain");
  // The link text keeps its "..", and it follows a folder that does not exist, so there is nothing
  // real to step up from and the walk refuses.
  fs::create_symlink(workspace / "missing/../x", workspace / "dotdot");
  // A link to itself; the walk must end with an error here and not run forever.
  fs::create_symlink("loop", workspace / "loop");

  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "notes/new.md"), workspace / "notes/new.md");
  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "notes/plan.md"), workspace / "notes/plan.md");
  // The trailing slash is dropped, so the answer names the folder itself.
  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "notes/"), workspace / "notes");
  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "dangling-in"), workspace / "made.txt");
  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "dangling-rel"), workspace / "sub/later.txt");
  EXPECT_EQ(*canonicalize_target_path_in_roots(roots, "chain"), workspace / "sub/later.txt");
  EXPECT_EQ(refusal(canonicalize_target_path_in_roots(roots, "dotdot")), kStayInside);
  EXPECT_EQ(refusal(canonicalize_target_path_in_roots(roots, "loop")),
            "Failed to resolve " + (workspace / "loop").string() + ": Too many levels of symbolic links");

  // The folders of a new file must exist: only the ancestor check passes.
  EXPECT_TRUE(ensure_new_path_parent_in_roots(roots, workspace / "new/dir/file.txt").ok());
  EXPECT_EQ(refusal(canonicalize_target_path_in_roots(roots, "new/dir/file.txt")),
            "Failed to resolve " + (workspace / "new/dir").string() + ": " + kNoSuchFile);
}

// The one link walk serves both the landing of a write and the entries a move or delete must
// leave in place: it reports where a path lands and every entry met on the way, also when it fails.
TEST_F(PathRules, LinkWalkReportsTheLandingAndEveryEntryMet) {
  fs::create_directories(workspace / "sub");
  fs::create_symlink("sub", workspace / "rel");
  fs::create_symlink(workspace / "sub", workspace / "abs");
  fs::create_symlink("loop", workspace / "loop");
  // Every entry met on the way down from "/" to the folder, none of them a link.
  const auto descent = [](const fs::path& folder) {
    std::vector<fs::path> out;
    fs::path at("/");
    // Extends the path first and then stores a copy of it, so "/a/b" yields "/a" and "/a/b". The
    // root "/" itself is not listed.
    for (const auto& part : folder.relative_path()) out.push_back(at /= part);
    return out;
  };
  // The first list is taken by value, so the result can be extended without changing the caller's
  // list.
  const auto joined = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct PathCase {
    fs::path path;
    std::string error;  // empty when the walk lands
    // The landing has two parts: existing is the real folder or file the walk reached, and missing
    // is the remainder not yet on disk. For "rel/new/file" that is sub and "new/file"; when the
    // whole path exists, missing is empty.
    Landing landing;
    std::vector<fs::path> met;
  };
  const fs::path sub = workspace / "sub";
  // A relative link goes on from its own folder, so only sub is added after it. An absolute link
  // starts again at "/", which is why the whole descent appears twice in the "abs/x" row. A ".."
  // steps up from the real folder and records no entry. The loop is recorded 41 times before the
  // walk gives up, so a change to the link limit changes that count.
  const PathCase cases[] = {
      {workspace / "rel/new/file",
       "",
       {sub, "new/file"},
       joined(descent(workspace), {workspace / "rel", sub, sub / "new", sub / "new/file"})},
      {workspace / "abs/x",
       "",
       {sub, "x"},
       joined(joined(descent(workspace), {workspace / "abs"}), joined(descent(sub), {sub / "x"}))},
      {workspace / "rel/../notes",
       "",
       {workspace / "notes", ""},
       joined(descent(workspace), {workspace / "rel", sub, workspace / "notes"})},
      {workspace / "missing/../x", kStayInside, {}, joined(descent(workspace), {workspace / "missing"})},
      {workspace / "loop",
       "Failed to resolve " + (workspace / "loop").string() + ": Too many levels of symbolic links",
       {},
       joined(descent(workspace), std::vector<fs::path>(41, workspace / "loop"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<fs::path> met;
    const auto landing = resolve_landing(c.path, &met);
    EXPECT_EQ(refusal(landing), c.error);
    if (landing.ok()) {
      EXPECT_EQ(landing->existing, c.landing.existing);
      EXPECT_EQ(landing->missing, c.landing.missing);
    }
    // Compared outside the success branch, because the entries met must be reported for failed
    // walks as well.
    EXPECT_EQ(met, c.met);
  }
}

// The spelling "etc-link/hosts" lies in the workspace, so only following the link reveals /etc.
// For the write, the folder is what gets judged, so new.conf need not exist.
TEST_F(PathRules, LinkToASystemTreeIsAdmittedLexicallyOnly) {
  fs::create_symlink("/etc", workspace / "etc-link");
  EXPECT_EQ(*resolve_path(roots, "etc-link/hosts"), workspace / "etc-link/hosts");
  EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(roots, "etc-link")), kOutside + "/etc");
  EXPECT_EQ(refusal(canonicalize_target_path_in_roots(roots, "etc-link/new.conf")), kOutside + "/etc");
}

TEST_F(PathRules, AppFoldersStayShutWhenHomeIsReachedThroughALink) {
  const fs::path home_link = root / "home-link";
  fs::create_symlink(home, home_link);
  // The denied folders are derived from HOME, so from here on they are spelled through the link,
  // while resolved paths are spelled through the real home. Comparing the two spellings as they
  // stand would miss the match, so the denied folders must also hold in their real form.
  env.set("HOME", home_link.string());
  env.unset("XDG_DATA_HOME");
  // The real path of the skill no longer starts with the home folder as written.
  fs::create_symlink(home / ".velkor/skills", workspace / "skills-link");
  const std::string real_skill = (home / ".velkor/skills/user/x/SKILL.md").string();
  EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(roots, "skills-link/user/x/SKILL.md")), kOutside + real_skill);
  // This one is refused by its spelling, before links are followed, so the message shows the path
  // through home-link and not the real one.
  EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(roots, "~/.velkor/skills/user/x/SKILL.md")),
            kOutside + (home_link / ".velkor/skills/user/x/SKILL.md").string());
  fs::create_symlink(app_data, workspace / "data-link");
  EXPECT_EQ(refusal(canonicalize_existing_path_in_roots(roots, "data-link/runtime")),
            kOutside + (app_data / "runtime").string());
  // Only the skills folder below is shut; .velkor itself is admitted and answered by its real
  // path.
  EXPECT_EQ(*canonicalize_existing_path_in_roots(roots, "~/.velkor"), home / ".velkor");
}

// A judged path is held from the outermost allowed root that holds it, so a nested root the worker
// could swap for a link is itself walked without following links.
TEST_F(PathRules, JudgedPathsAreHeldFromTheOutermostRoot) {
  // Expected split of a judged path: the root it is held from and the rest, relative to that root.
  // The rest is empty when the path is the root itself, as in the workspace row.
  struct PathCase {
    fs::path path;
    std::string error;  // empty when held
    fs::path beneath;
  };
  const PathCase cases[] = {
      {workspace / "notes" / "plan.md", "", "notes/plan.md"},
      {workspace, "", ""},
      {home / "docs", "", "docs"},
      {outside / "secret.txt", kOutside + (outside / "secret.txt").string(), ""},
      {home / ".velkor" / "skills" / "user", kOutside + (home / ".velkor" / "skills" / "user").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto held = root_path(roots, c.path);
    EXPECT_EQ(refusal(held), c.error);
    if (held.ok()) {
      EXPECT_EQ(held->beneath, c.beneath);
      // The root part must be a usable handle, not just a name that matched.
      EXPECT_TRUE(held->root.valid());
    }
  }
  // The workspace inside the home folder: held from home, the workspace's own name walked too.
  const fs::path nested = home / "projects" / "app";
  fs::create_directories(nested);
  // Both the workspace and home hold this path, and home is the outer one, so the rest is
  // "projects/app/a.txt" and not "a.txt". The file itself was never made, so holding a path does
  // not require its last name to exist.
  const auto held = root_path(PathRoots{nested}, nested / "a.txt");
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held->beneath, "projects/app/a.txt");
}

// The check climbs to the nearest existing ancestor and judges that folder. For outside/a/b this
// is outside, which is why the message names the folder and not the path asked for; a/b/c in the
// workspace passes although none of its folders exist.
TEST_F(PathRules, ParentChecks) {
  EXPECT_EQ(refusal(ensure_new_path_parent_in_roots(roots, "/")), "Path must have a parent: /");
  EXPECT_EQ(refusal(ensure_new_path_parent_in_roots(roots, "velkor-no-such-dir-4d1/x/y")),
            "Path must have an existing parent: velkor-no-such-dir-4d1/x/y");
  EXPECT_EQ(refusal(ensure_new_path_parent_in_roots(roots, outside / "a/b")), kOutside + outside.string());
  EXPECT_TRUE(ensure_new_path_parent_in_roots(roots, workspace / "a/b/c").ok());
  env.unset("HOME");
  // The default root is needed even for an absolute path, so a session without workspace and home
  // gets that error before any containment verdict.
  EXPECT_EQ(refusal(ensure_new_path_parent_in_roots(PathRoots{}, workspace / "x")),
            "Worker session has no workspace folder and the user profile is unavailable.");
}

// Without a shell, a change lands only in the workspace or the temporary folder, judged where its
// folder really is; the home folder's hidden entries stay shut wherever a writable root holds it.
TEST_F(PathRules, WritesWithoutShellStayInTheWorkspaceAndTheTemporaryFolder) {
  std::filesystem::create_directory_symlink(home, workspace / "home-link");
  // The rule answers the refusal text or nothing; nothing becomes an empty string so that all rows
  // compare the same way.
  const auto judged = [](const PathRoots& at, const fs::path& path) {
    return write_without_shell_refusal(at, path).value_or("");
  };
  // Quotes the path as the caller wrote it. The row through home-link is judged by its real
  // folder, home, yet its text still shows the link spelling.
  const auto outside_text = [](const fs::path& path) {
    return "Refusing to change " + path.string() +
           ": while shell commands need approval, the file tools change nothing outside the workspace and the "
           "temporary folder.";
  };
  const auto hidden_text = [](const fs::path& path) {
    return "Refusing to change " + path.string() +
           ": while shell commands need approval, the file tools change none of the home folder's hidden entries, "
           "where the user's programs keep their settings.";
  };
  // Hidden names are no problem in the workspace or the temporary folder, even in folders not yet
  // made. The link row passes because only the parent folder is resolved: changing the link
  // touches the workspace, while changing something through it touches home.
  const std::pair<fs::path, std::string> cases[] = {
      {workspace / "notes" / "plan.md", ""},
      {workspace / "new" / "deeper" / ".env", ""},
      {temp / "x" / ".cache", ""},
      {workspace / "home-link", ""},  // the link itself lies in the workspace
      {home / ".bashrc", outside_text(home / ".bashrc")},
      {home / "notes.txt", outside_text(home / "notes.txt")},
      {workspace / "home-link" / "notes.txt", outside_text(workspace / "home-link" / "notes.txt")},
      {outside / "secret.txt", outside_text(outside / "secret.txt")},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(judged(roots, path), text) << path;
  // Without a workspace only the temporary folder is writable, so a path in the former workspace
  // is refused.
  EXPECT_EQ(judged(PathRoots{}, workspace / "x"), outside_text(workspace / "x"));

  // A workspace that holds the home folder, and a temporary folder that does.
  const PathRoots around{root};
  // What counts is the first name below home: ".config" shuts everything under it, while
  // "proj/.env" is hidden only further down and passes. Home itself is not one of its own entries
  // and passes too.
  EXPECT_EQ(judged(around, home / ".config" / "git" / "config"), hidden_text(home / ".config" / "git" / "config"));
  EXPECT_EQ(judged(around, home / "proj" / ".env"), "");
  EXPECT_EQ(judged(around, home), "");
  // Home becomes writable as the temporary folder this time, and its hidden entries stay shut all
  // the same.
  env.set("TMPDIR", home.string());
  EXPECT_EQ(judged(roots, home / ".profile"), hidden_text(home / ".profile"));
  EXPECT_EQ(judged(roots, home / "t.txt"), "");
}

TEST_F(PathRules, ArtifactPaths) {
  const std::string remote =
      "Artifact path must be a local filesystem path. Remote URLs should be opened in the browser.";
  struct PathCase {
    std::string raw;
    std::string error;
  };
  // Input is trimmed first, so blanks alone count as empty. URL schemes and the api/artifacts
  // prefix are matched without regard to case, the latter with or without a leading slash, and are
  // refused before the file system is asked. A missing local file gets the resolver's own error
  // behind an artifact prefix.
  const PathCase cases[] = {
      {"  ", "Artifact path cannot be empty."},
      {"https://example.test/a.pdf", remote},
      {"FILE:///etc/hosts", remote},
      {"Data:text/plain,x", remote},
      {"/api/artifacts/1", remote},
      {"API/artifacts/1", remote},
      {(root / "none.pdf").string(),
       "Artifact path is not accessible: Failed to resolve " + (root / "none.pdf").string() + ": " + kNoSuchFile},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(canonicalize_existing_artifact_path(c.raw)), c.error) << c.raw;
  // No root check: any local file that exists is answered by its real path.
  EXPECT_EQ(*canonicalize_existing_artifact_path(" " + (outside / "secret.txt").string() + " "),
            outside / "secret.txt");
}

TEST_F(PathRules, ErrorTextsShowPathsAsLossyText) {
  // The byte E9 alone is not valid UTF-8, though it is legal in a file name. The error text
  // replaces it with U+FFFD, the bytes EF BF BD, so the message stays valid text.
  const std::string raw = "/opt/caf\xE9";
  EXPECT_EQ(refusal(resolve_path(roots, raw)), kOutside + "/opt/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkor::policy
