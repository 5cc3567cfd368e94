#include "worker/containment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

const std::string kOutside = "Worker path is outside the workspace: ";
const std::string kStayInside = "Worker paths must stay inside the workspace.";
const std::string kNoSuchFile = "No such file or directory";

// "" when the operation passed, else its error text.
template <class T>
std::string refusal(const Result<T>& result) {
  return result.ok() ? "" : result.error();
}

// A machine in miniature: home, temporary and workspace folders under one fixture folder, with the
// environment pointing at them, and a folder outside every root.
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    home = root / "home";
    temp = root / "tmp";
    parent = root / "parent";
    workspace = parent / "app";
    outside = root / "outside";
    for (const auto& dir : {home, temp, workspace, outside, parent / "App"}) fs::create_directories(dir);
    app_data = home / ".local" / "share" / "com.velkor.desktop";
    fs::create_directories(app_data / "runtime");
    fs::create_directories(app_data / "memory-bank");
    testing::put(app_data / "runtime" / "permissions.json", "{}");
    testing::put(home / ".velkor" / "skills" / "user" / "x" / "SKILL.md", "# x\n");
    testing::put(outside / "secret.txt", "s");
    testing::put(workspace / "notes" / "plan.md", "plan");
    testing::put(parent / "App" / "other.txt", "o");

    env.set("HOME", home.string());
    env.set("TMPDIR", temp.string());
    env.set("XDG_DATA_HOME", (home / ".local" / "share").string());
    for (const char* name : {"USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
    session = {{"workspaceRoot", workspace.string()}};
  }

  testing::TempDir tmp;
  testing::EnvGuard env;
  fs::path root, home, temp, parent, workspace, outside, app_data;
  Json session;
};

TEST_F(Containment, WorkspaceRootIsTheTrimmedMeaningfulText) {
  struct Case {
    Json session;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{{"workspaceRoot", " /w/x \n"}}, fs::path("/w/x")},
      {{{"workspaceRoot", "  null "}}, std::nullopt},
      {{{"workspaceRoot", "undefined"}}, std::nullopt},
      {{{"workspaceRoot", "NULL"}}, fs::path("NULL")},
      {{{"workspaceRoot", " "}}, std::nullopt},
      {{{"workspaceRoot", 5}}, std::nullopt},
      {Json::array({"workspaceRoot"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_workspace_root_path(c.session), c.expected) << c.session.dump();
}

TEST_F(Containment, RelativePathsAreTakenFromTheCurrentFolder) {
  EXPECT_EQ(*resolve_path_from_current_dir("/a/b"), fs::path("/a/b"));
  EXPECT_EQ(*resolve_path_from_current_dir("a/b"), fs::current_path() / "a/b");
}

TEST_F(Containment, DefaultRootIsWorkspaceThenHome) {
  EXPECT_EQ(*worker_default_root(session), workspace);
  EXPECT_EQ(*worker_default_root(Json::object()), home);
  env.unset("HOME");
  EXPECT_EQ(refusal(worker_default_root(Json::object())),
            "Worker session has no workspace folder and the user profile is unavailable.");
}

TEST_F(Containment, AllowedRootsSkipRootsAlreadyCovered) {
  EXPECT_EQ(worker_allowed_roots(session), (std::vector<fs::path>{workspace, home, temp}));
  EXPECT_EQ(worker_allowed_roots(Json::object()), (std::vector<fs::path>{home, temp}));
  // A workspace inside the home folder still comes first; the home folder is not within it.
  const Json inner = {{"workspaceRoot", (home / "proj").string()}};
  EXPECT_EQ(worker_allowed_roots(inner), (std::vector<fs::path>{home / "proj", home, temp}));
  env.set("TMPDIR", (home / "t").string());
  EXPECT_EQ(worker_allowed_roots(Json::object()), (std::vector<fs::path>{home}));
  env.unset("TMPDIR");
  env.unset("HOME");
  EXPECT_EQ(worker_allowed_roots(Json::object()), (std::vector<fs::path>{"/tmp"}));
}

TEST(ContainmentKey, IsTheExactBytesWithoutEmptyOrDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},           {"///", ""},          {"/a/b/", "/a/b"}, {"/a//./b", "/a/b"},
      {"/Users/Ann", "/Users/Ann"}, {"rel/x", "rel/x"}, {"./rel", "rel"},  {"/a\\b", "/a\\b"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(containment_key(path), key) << path;
}

TEST(PathIsWithin, ComparesKeysExactly) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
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

TEST(DeniedSystemPath, CoversTheListedTreesByExactName) {
  struct Case {
    const char* path;
    bool denied;
  };
  const Case cases[] = {
      {"/etc", true},          {"/etc/hosts", true},       {"/etc\\hosts", true},       {"/usr", true},
      {"/usr/bin/env", true},  {"/bin/sh", true},          {"/sbin/init", true},        {"/system/x", true},
      {"/private/etc/hosts", true}, {"//etc/./hosts", true}, {"/etcetera", false},      {"/System/Library", false},
      {"/ETC/hosts", false},   {"/home/etc", false},       {"/private", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_denied_system_path(c.path), c.denied) << c.path;
}

TEST_F(Containment, ExtraDeniedRootsFollowTheDataFolderRules) {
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

TEST_F(Containment, ShortcutsAnswerTheDefaultRoot) {
  for (const char* raw : {"", "   ", " \t\n", ".", "./", "null", "undefined", " null "}) {
    EXPECT_EQ(*resolve_worker_path(session, raw), workspace) << "[" << raw << "]";
  }
  EXPECT_EQ(*resolve_worker_path(session, "NULL"), workspace / "NULL");
  EXPECT_EQ(*resolve_worker_path(Json::object(), "."), home);

  // Even a workspace in a denied tree is answered for a shortcut; the real-path checks refuse it.
  const Json in_etc = {{"workspaceRoot", "/etc"}};
  EXPECT_EQ(*resolve_worker_path(in_etc, ""), fs::path("/etc"));
  EXPECT_EQ(refusal(canonicalize_existing_worker_path(in_etc, "")), kOutside + "/etc");
}

TEST_F(Containment, LexicalAdmission) {
  struct Case {
    const char* raw;
    fs::path expected;  // empty when refused
    std::string error;
  };
  const Case cases[] = {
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
    const auto out = resolve_worker_path(session, c.raw);
    EXPECT_EQ(refusal(out), c.error) << c.raw;
    if (out.ok()) {
      EXPECT_EQ(*out, c.expected) << c.raw;
    }
  }
  // Paths in the home and temporary folders are admitted although they lie outside the workspace.
  EXPECT_EQ(*resolve_worker_path(session, (home / "doc.txt").string()), home / "doc.txt");
  EXPECT_EQ(*resolve_worker_path(session, (temp / "scratch").string()), temp / "scratch");
}

TEST_F(Containment, TildeWithoutAHomeFolderIsAnOrdinaryName) {
  env.unset("HOME");
  EXPECT_EQ(*resolve_worker_path(session, "~/x"), workspace / "~/x");
}

TEST_F(Containment, DeniedTreesWinOverRoots) {
  const Json etcetera = {{"workspaceRoot", "/etcetera"}};
  EXPECT_EQ(*resolve_worker_path(etcetera, "/etcetera/x"), fs::path("/etcetera/x"));
  EXPECT_EQ(*resolve_worker_path(etcetera, "x"), fs::path("/etcetera/x"));

  // The whole file system as a workspace admits nothing through that root.
  const Json whole = {{"workspaceRoot", "/"}};
  EXPECT_EQ(refusal(resolve_worker_path(whole, "/opt/x")), kOutside + "/opt/x");
  EXPECT_EQ(refusal(resolve_worker_path(whole, "opt/x")), kOutside + "/opt/x");
  EXPECT_EQ(*resolve_worker_path(whole, (home / "x").string()), home / "x");
  EXPECT_EQ(*resolve_worker_path(whole, (temp / "x").string()), temp / "x");
}

// The paths a worker must not reach and the ones it may, through the lexical check, the
// existing-path check and the target check alike.
TEST_F(Containment, RefusalAndAdmissionTable) {
  fs::create_symlink(outside, workspace / "out");                       // link out of every root
  fs::create_symlink(outside / "new.txt", workspace / "dangling-out");  // dangling, pointing out
  fs::create_symlink(workspace / "made.txt", workspace / "dangling-in");
  fs::create_symlink(home / ".velkor" / "skills", workspace / "skills-link");
  fs::create_symlink(app_data, workspace / "data-link");
  fs::create_symlink(home / ".velkor", workspace / "velkor-link");

  const std::string runtime = (app_data / "runtime").string();
  const std::string skill = "~/.velkor/skills/user/x/SKILL.md";
  const std::string case_sibling = (parent / "App" / "other.txt").string();
  struct Case {
    std::string raw;
    std::string lexical;   // refusal of resolve_worker_path
    std::string existing;  // refusal of canonicalize_existing_worker_path
    std::string target;    // refusal of canonicalize_target_worker_path
  };
  const std::string home_skill = (home / ".velkor/skills/user/x/SKILL.md").string();
  const std::string skill_dir = (home / ".velkor/skills/user/x").string();
  const std::string dotted_skills = (home / ".velkor/./skills/new").string();
  const std::string memories = (app_data / "memory-bank/memories.json").string();
  const Case cases[] = {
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
    EXPECT_EQ(refusal(resolve_worker_path(session, c.raw)), c.lexical) << "lexical " << c.raw;
    EXPECT_EQ(refusal(canonicalize_existing_worker_path(session, c.raw)), c.existing) << "existing " << c.raw;
    EXPECT_EQ(refusal(canonicalize_target_worker_path(session, c.raw)), c.target) << "target " << c.raw;
  }
}

TEST_F(Containment, TargetsAnswerWhereTheWriteLands) {
  fs::create_directories(workspace / "sub");
  fs::create_symlink(workspace / "made.txt", workspace / "dangling-in");
  fs::create_symlink("sub/later.txt", workspace / "dangling-rel");
  fs::create_symlink("dangling-rel", workspace / "chain");
  fs::create_symlink(workspace / "missing/../x", workspace / "dotdot");
  fs::create_symlink("loop", workspace / "loop");

  EXPECT_EQ(*canonicalize_target_worker_path(session, "notes/new.md"), workspace / "notes/new.md");
  EXPECT_EQ(*canonicalize_target_worker_path(session, "notes/plan.md"), workspace / "notes/plan.md");
  EXPECT_EQ(*canonicalize_target_worker_path(session, "notes/"), workspace / "notes");
  EXPECT_EQ(*canonicalize_target_worker_path(session, "dangling-in"), workspace / "made.txt");
  EXPECT_EQ(*canonicalize_target_worker_path(session, "dangling-rel"), workspace / "sub/later.txt");
  EXPECT_EQ(*canonicalize_target_worker_path(session, "chain"), workspace / "sub/later.txt");
  EXPECT_EQ(refusal(canonicalize_target_worker_path(session, "dotdot")), kStayInside);
  EXPECT_EQ(refusal(canonicalize_target_worker_path(session, "loop")),
            "Failed to resolve " + (workspace / "loop").string() + ": Too many levels of symbolic links");

  // The folders of a new file must exist: only the ancestor check passes.
  EXPECT_TRUE(ensure_new_worker_path_parent_in_workspace(session, workspace / "new/dir/file.txt").ok());
  EXPECT_EQ(refusal(canonicalize_target_worker_path(session, "new/dir/file.txt")),
            "Failed to resolve " + (workspace / "new/dir").string() + ": " + kNoSuchFile);
}

TEST_F(Containment, LinkToASystemTreeIsAdmittedLexicallyOnly) {
  fs::create_symlink("/etc", workspace / "etc-link");
  EXPECT_EQ(*resolve_worker_path(session, "etc-link/hosts"), workspace / "etc-link/hosts");
  EXPECT_EQ(refusal(canonicalize_existing_worker_path(session, "etc-link")), kOutside + "/etc");
  EXPECT_EQ(refusal(canonicalize_target_worker_path(session, "etc-link/new.conf")), kOutside + "/etc");
}

TEST_F(Containment, AppFoldersStayShutWhenHomeIsReachedThroughALink) {
  const fs::path home_link = root / "home-link";
  fs::create_symlink(home, home_link);
  env.set("HOME", home_link.string());
  env.unset("XDG_DATA_HOME");
  // The real path of the skill no longer starts with the home folder as written.
  fs::create_symlink(home / ".velkor/skills", workspace / "skills-link");
  const std::string real_skill = (home / ".velkor/skills/user/x/SKILL.md").string();
  EXPECT_EQ(refusal(canonicalize_existing_worker_path(session, "skills-link/user/x/SKILL.md")), kOutside + real_skill);
  EXPECT_EQ(refusal(canonicalize_existing_worker_path(session, "~/.velkor/skills/user/x/SKILL.md")),
            kOutside + (home_link / ".velkor/skills/user/x/SKILL.md").string());
  fs::create_symlink(app_data, workspace / "data-link");
  EXPECT_EQ(refusal(canonicalize_existing_worker_path(session, "data-link/runtime")),
            kOutside + (app_data / "runtime").string());
  EXPECT_EQ(*canonicalize_existing_worker_path(session, "~/.velkor"), home / ".velkor");
}

// A judged path is held from the outermost allowed root that holds it, so a nested root the worker
// could swap for a link is itself walked without following links.
TEST_F(Containment, JudgedPathsAreHeldFromTheOutermostRoot) {
  struct Case {
    fs::path path;
    std::string error;  // empty when held
    fs::path beneath;
  };
  const Case cases[] = {
      {workspace / "notes" / "plan.md", "", "notes/plan.md"},
      {workspace, "", ""},
      {home / "docs", "", "docs"},
      {outside / "secret.txt", kOutside + (outside / "secret.txt").string(), ""},
      {home / ".velkor" / "skills" / "user", kOutside + (home / ".velkor" / "skills" / "user").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto held = root_worker_path(session, c.path);
    EXPECT_EQ(refusal(held), c.error);
    if (held.ok()) {
      EXPECT_EQ(held->beneath, c.beneath);
      EXPECT_TRUE(held->root.valid());
    }
  }
  // The workspace inside the home folder: held from home, the workspace's own name walked too.
  const fs::path nested = home / "projects" / "app";
  fs::create_directories(nested);
  const auto held = root_worker_path(Json{{"workspaceRoot", nested.string()}}, nested / "a.txt");
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(held->beneath, "projects/app/a.txt");
}

TEST_F(Containment, ParentChecks) {
  EXPECT_EQ(refusal(ensure_new_worker_path_parent_in_workspace(session, "/")), "Path must have a parent: /");
  EXPECT_EQ(refusal(ensure_new_worker_path_parent_in_workspace(session, "velkor-no-such-dir-4d1/x/y")),
            "Path must have an existing parent: velkor-no-such-dir-4d1/x/y");
  EXPECT_EQ(refusal(ensure_new_worker_path_parent_in_workspace(session, outside / "a/b")),
            kOutside + outside.string());
  EXPECT_TRUE(ensure_new_worker_path_parent_in_workspace(session, workspace / "a/b/c").ok());
  env.unset("HOME");
  EXPECT_EQ(refusal(ensure_new_worker_path_parent_in_workspace(Json::object(), workspace / "x")),
            "Worker session has no workspace folder and the user profile is unavailable.");
}

TEST_F(Containment, UsableWrappersNameTheirLabel) {
  const std::string missing = "Failed to resolve " + (workspace / "gone").string() + ": " + kNoSuchFile;
  EXPECT_EQ(refusal(ensure_existing_path_is_usable(session, "gone", "Requested path")),
            "Requested path is not accessible: " + missing);
  EXPECT_EQ(refusal(ensure_existing_path_is_usable(session, "..", "Source path")),
            "Source path is not accessible: " + kStayInside);
  EXPECT_EQ(*ensure_existing_path_is_usable(session, "notes/plan.md", "Requested path"), workspace / "notes/plan.md");
  EXPECT_EQ(refusal(ensure_target_path_is_usable(session, "/etc/passwd")),
            "Destination path is not accessible: " + kOutside + "/etc/passwd");
  EXPECT_EQ(*ensure_target_path_is_usable(session, "notes/x.md"), workspace / "notes/x.md");
}

TEST_F(Containment, SessionWorkingFolder) {
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", " notes "}}), (workspace / "notes").string());
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", "null"}}), workspace.string());
  EXPECT_EQ(*resolve_session_cwd(session, {{"cwd", 3}}), workspace.string());
  EXPECT_EQ(refusal(resolve_session_cwd(session, {{"cwd", "missing"}})),
            "Working directory is not accessible: Failed to resolve " + (workspace / "missing").string() + ": " +
                kNoSuchFile);
  EXPECT_EQ(refusal(resolve_session_cwd(session, {{"cwd", "/etc"}})),
            "Working directory is not accessible: " + kOutside + "/etc");

  // A workspace that is gone falls back to the home folder without a word.
  const Json gone = {{"workspaceRoot", (root / "gone").string()}};
  EXPECT_EQ(*resolve_session_cwd(gone, Json::object()), home.string());

  env.set("HOME", (root / "no-home").string());
  EXPECT_EQ(refusal(resolve_session_cwd(gone, Json::object())),
            "Default workspace directory is not accessible: Failed to resolve " + (root / "no-home").string() + ": " +
                kNoSuchFile);
  env.unset("HOME");
  EXPECT_EQ(refusal(resolve_session_cwd(gone, Json::object())),
            "Worker session has no workspace root; terminal and git commands require a workspace folder or user "
            "profile.");
}

TEST_F(Containment, ArtifactPaths) {
  const std::string remote =
      "Artifact path must be a local filesystem path. Remote URLs should be opened in the browser.";
  struct Case {
    std::string raw;
    std::string error;
  };
  const Case cases[] = {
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

TEST_F(Containment, ErrorTextsShowPathsAsLossyText) {
  const std::string raw = "/opt/caf\xE9";
  EXPECT_EQ(refusal(resolve_worker_path(session, raw)), kOutside + "/opt/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkor::worker
