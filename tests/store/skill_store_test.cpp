/*
 * Exercises how the skill store finds its root folder, checks kinds and file paths, and walks a
 * kind folder into a JSON array of listings. Every test runs on a fixture that points HOME into a
 * temporary directory, so the store root resolves there unless a test changes the variables
 * itself. The first tests are tables of inputs and expected results or error texts. The later ones
 * build real folders, files and links under that home, run the walk and inspect the entries it
 * left in the array.
 */
#include "store/skill_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "store/host_helpers.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Member order matters here: home is built from tmp and skills from home, so tmp has to be
// declared first. Neither path is created on disk; each test makes the folders it needs.
class SkillStore : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::EnvGuard env;
  fs::path home = tmp / "home";
  fs::path skills = home / ".velkor" / "skills";

  // USERPROFILE beats HOME, so a value inherited from the developer's shell would send the store
  // outside the temporary directory. HOMEDRIVE and HOMEPATH are cleared too, so that unsetting
  // HOME alone is enough to leave no home at all.
  void SetUp() override {
    env.unset("USERPROFILE");
    env.unset("HOMEDRIVE");
    env.unset("HOMEPATH");
    env.set("HOME", home.string());
  }

  // Returning a set makes the comparison independent of directory order, but it also merges
  // repeated paths. A failed walk is recorded without stopping the test, and the paths gathered so
  // far are still returned.
  std::set<std::string> listed_paths(const fs::path& folder) {
    Json listings = Json::array();
    const auto walked = collect_skill_file_listings(folder, listings);
    EXPECT_TRUE(walked.ok()) << walked.error();
    std::set<std::string> out;
    for (const Json& l : listings) out.insert(l["filePath"].get<std::string>());
    return out;
  }
};

TEST_F(SkillStore, SkillsDirFollowsTheHomeVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> userprofile, home_var, drive, path;
    std::optional<std::string> expected;  // nullopt: the error
  };
  // Sources are tried until one is usable. An empty USERPROFILE and a relative HOME both count as
  // unusable, and HOMEDRIVE needs HOMEPATH beside it: "/drive" and "users/me" join to
  // "/drive/users/me", to which ".velkor/skills" is added.
  const Case cases[] = {
      {"USERPROFILE beats HOME", "/up", "/h", std::nullopt, std::nullopt, "/up/.velkor/skills"},
      {"HOME alone", std::nullopt, "/h", std::nullopt, std::nullopt, "/h/.velkor/skills"},
      {"HOMEDRIVE with HOMEPATH", std::nullopt, std::nullopt, "/drive", "users/me", "/drive/users/me/.velkor/skills"},
      {"HOMEDRIVE alone", std::nullopt, std::nullopt, "/drive", std::nullopt, std::nullopt},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"an empty USERPROFILE is passed over", "", "/h", std::nullopt, std::nullopt, "/h/.velkor/skills"},
      {"a relative HOME is passed over", std::nullopt, "rel/home", std::nullopt, std::nullopt, std::nullopt},
  };
  // A nullopt must actively unset the variable, otherwise the value from the previous row would
  // leak into this one. An empty string is different: it leaves the variable set but empty.
  const auto apply = [&](const char* name, const std::optional<std::string>& value) {
    if (value)
      env.set(name, *value);
    else
      env.unset(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply("USERPROFILE", c.userprofile);
    apply("HOME", c.home_var);
    apply("HOMEDRIVE", c.drive);
    apply("HOMEPATH", c.path);
    const auto dir = velkor_skills_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error(), "Could not resolve the current user's home directory for skill storage.");
    }
  }
}

TEST_F(SkillStore, NormalizeSkillKind) {
  struct Case {
    const char* given;
    const char* expected;  // kind, or the error
    bool ok;
  };
  // Surrounding whitespace is trimmed before an exact, case-sensitive match, so " user\n" passes
  // and "User" does not. The error quotes the trimmed text: "  shared " is reported as 'shared'.
  const Case cases[] = {
      {"builtin", "builtin", true},
      {" user\n", "user", true},
      {"agent-created", "agent-created", true},
      {"User", "Unsupported skill directory 'User'. Use builtin, user, or agent-created.", false},
      {"  shared ", "Unsupported skill directory 'shared'. Use builtin, user, or agent-created.", false},
      {"", "Unsupported skill directory ''. Use builtin, user, or agent-created.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto kind = normalize_skill_kind(c.given);
    // This has to stop the test on a mismatch, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(kind.ok(), c.ok);
    EXPECT_EQ(c.ok ? *kind : kind.error(), c.expected);
  }
}

TEST_F(SkillStore, PathRule) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a C string, because one row holds an embedded NUL. Its s suffix
    // keeps the bytes after the NUL, which a plain literal would lose on conversion.
    std::string path;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // After the .velkor/skills pair exactly three components must remain: kind, name and SKILL.md,
  // matched without regard to case. Plain "." and ".." components are dropped, not resolved:
  // "skills/../user/./x/SKILL.md" leaves user, x and SKILL.md. Names are trimmed and lower-cased,
  // so " padded " gives "padded", while " .. " trims to ".." and is refused. "..." is an ordinary
  // name.
  const Case cases[] = {
      {"/tmp/x/.velkor/skills/user/Demo/SKILL.md", {{"user", "demo"}}},
      {"relative/.VELKOR/Skills/AGENT-CREATED/Tool/skill.MD", {{"agent-created", "tool"}}},
      {".velkor/skills/builtin/a/SKILL.md/", {{"builtin", "a"}}},
      {"/h/.velkor/skills/../user/./x/SKILL.md", {{"user", "x"}}},
      {"/h/.velkor//skills/user/ padded /SKILL.md", {{"user", "padded"}}},
      {"/h/.velkor/skills/user/x/README.md", std::nullopt},
      {"/h/.velkor/skills/user/x/y/SKILL.md", std::nullopt},
      {"/h/.velkor/skills/user/SKILL.md", std::nullopt},
      {"/h/.velkor/skills/shared/x/SKILL.md", std::nullopt},
      {"/h/.velkor/skills/user/ .. /SKILL.md", std::nullopt},
      {"/h/.velkor/skills/user/.../SKILL.md", {{"user", "..."}}},
      {"/h/skills/user/x/SKILL.md", std::nullopt},
      // Only the first pair counts.
      {"/a/.velkor/skills/user/.velkor/skills/user/x/SKILL.md", std::nullopt},
      // Components that could step out of the store.
      {"/h/.velkor/skills/user/a\\..\\b/SKILL.md", std::nullopt},
      {"/h/.velkor/skills/user/a\0b/SKILL.md"s, std::nullopt},
      // A component that is not UTF-8 is left out before matching.
      {"/h/.velkor/skills/user/\xff/x/SKILL.md", {{"user", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parts = skill_path_parts(fs::path(c.path));
    ASSERT_EQ(parts.has_value(), c.expected.has_value());
    if (parts) {
      EXPECT_EQ(parts->kind, c.expected->first);
      EXPECT_EQ(parts->name, c.expected->second);
    }
  }
}

TEST_F(SkillStore, RequireSkillFilePathRebuildsInsideTheStore) {
  const std::string limited = "Skill file operations are limited to .velkor/skills/**/SKILL.md.";
  struct Case {
    Json payload;
    std::string expected;  // a path, or an error
    bool ok;
  };
  // Only the kind and name are taken from the given path; the folder in front of them always comes
  // from the current home. In the second row the ".." components vanish, leaving builtin and etc,
  // so the result stays inside the store. "user/../SKILL.md" is left without a name and is
  // refused. A payload that is no object, or whose filePath is not a string or is blank, counts as
  // missing.
  const Case cases[] = {
      {Json{{"filePath", (tmp / "elsewhere/.velkor/skills/user/Demo/SKILL.md").string()}},
       (skills / "user" / "demo" / "SKILL.md").string(), true},
      {Json{{"filePath", "  /x/.velkor/skills/builtin/../../../../etc/SKILL.md \n"}},
       (skills / "builtin" / "etc" / "SKILL.md").string(), true},
      {Json::object(), "Missing filePath.", false},
      {Json{{"filePath", 3}}, "Missing filePath.", false},
      {Json{{"filePath", " \t"}}, "Missing filePath.", false},
      {Json::array({"/h/.velkor/skills/user/x/SKILL.md"}), "Missing filePath.", false},
      {Json{{"filePath", "/etc/passwd"}}, limited, false},
      {Json{{"filePath", "/h/.velkor/skills/user/../SKILL.md"}}, limited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto path = require_skill_file_path(c.payload);
    ASSERT_EQ(path.ok(), c.ok) << (path.ok() ? path->string() : path.error());
    EXPECT_EQ(c.ok ? path->string() : path.error(), c.expected);
  }

  // The path itself is acceptable here, so the error can only come from resolving the home
  // directory.
  env.unset("HOME");
  const auto no_home = require_skill_file_path(Json{{"filePath", "/h/.velkor/skills/user/x/SKILL.md"}});
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(), "Could not resolve the current user's home directory for skill storage.");
}

TEST_F(SkillStore, ListingTakesOnlyKindSkillSkillMd) {
  // Only SKILL.md exactly one folder below the kind folder counts. The tree has one file too deep,
  // one too shallow, a folder with another file and an empty folder, none of which may cause an
  // entry or an error.
  const fs::path user = skills / "user";
  put(user / "first" / "SKILL.md", "# First\nÜnïcode");
  put(user / "readme-only" / "README.md", "no skill");
  put(user / "deeper" / "nested" / "SKILL.md", "too deep");
  put(user / "SKILL.md", "too shallow");
  put(user / "cased" / "skill.MD", "cased");
  fs::create_directories(user / "empty");

  Json listings = Json::array();
  const auto walked = collect_skill_file_listings(user, listings);
  ASSERT_TRUE(walked.ok()) << walked.error();
  std::set<std::string> paths;
  for (const Json& l : listings) {
    paths.insert(l["filePath"].get<std::string>());
    EXPECT_TRUE(l["modifiedAt"].is_number_unsigned());
  }
  // The file name matches in any case, yet the listing reports it as spelled on disk, hence
  // "skill.MD".
  EXPECT_EQ(paths,
            (std::set<std::string>{(user / "first" / "SKILL.md").string(), (user / "cased" / "skill.MD").string()}));
  // Entries come in directory order, so the one to check is found by its path rather than by
  // index.
  for (const Json& l : listings) {
    if (l["filePath"] == (user / "first" / "SKILL.md").string()) {
      EXPECT_EQ(l["content"], "# First\nÜnïcode");
    }
  }
}

TEST_F(SkillStore, ListingReportsTheModificationTime) {
  const fs::path file = skills / "user" / "timed" / "SKILL.md";
  put(file, "t");
  // utimensat takes the access time first and the modification time second. 1700000000 s and
  // 123456789 ns make 1700000000123 ms, with the remaining 456789 ns dropped.
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Json listings = Json::array();
  ASSERT_TRUE(collect_skill_file_listings(skills / "user", listings).ok());
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0]["modifiedAt"], 1700000000123u);

  // Before the epoch: the current time stands in.
  const struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  // The substituted time cannot be known exactly, so clock readings before and after the walk
  // bound it.
  const std::uint64_t start = unix_millis_number();
  listings = Json::array();
  ASSERT_TRUE(collect_skill_file_listings(skills / "user", listings).ok());
  const std::uint64_t end = unix_millis_number();
  ASSERT_EQ(listings.size(), 1u);
  const auto stamp = listings[0]["modifiedAt"].get<std::uint64_t>();
  EXPECT_GE(stamp, start);
  EXPECT_LE(stamp, end);
}

// A kind folder that does not exist is an empty listing, not a failure, since none is made before
// its first skill.
TEST_F(SkillStore, MissingFolderListsNothing) {
  Json listings = Json::array();
  const auto walked = collect_skill_file_listings(skills / "agent-created", listings);
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_TRUE(listings.empty());
}

TEST_F(SkillStore, ListingFailures) {
  // A skill file that is not UTF-8 fails the whole listing.
  const fs::path bad = skills / "user" / "bad" / "SKILL.md";
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  put(bad, "\xff\xfe");
  Json listings = Json::array();
  auto walked = collect_skill_file_listings(skills / "user", listings);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "Failed to read skill file " + bad.string() + ": stream did not contain valid UTF-8");

  // A file where the kind folder should be cannot be listed.
  put(skills / "builtin", "a file");
  walked = collect_skill_file_listings(skills / "builtin", listings);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "Failed to read skill dir: Not a directory");

  // A link named SKILL.md that leads nowhere cannot be read.
  fs::remove_all(skills / "user");
  // The user folder had to be emptied first, as the non-UTF-8 file could fail this walk with its
  // own message.
  fs::create_directories(skills / "user" / "dangling");
  // Creating a link does not need its target to exist. The walk must report the broken link
  // instead of treating it as an absent skill.
  fs::create_symlink(tmp / "missing", skills / "user" / "dangling" / "SKILL.md");
  walked = collect_skill_file_listings(skills / "user", listings);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), "Failed to read skill file " + (skills / "user" / "dangling" / "SKILL.md").string() +
                                ": No such file or directory");
}

TEST_F(SkillStore, LinkCycleEndsTheWalk) {
  const fs::path user = skills / "user";
  put(user / "real" / "SKILL.md", "real");
  fs::create_directory_symlink(user, user / "real" / "loop");   // leads back to the kind folder
  // real/SKILL.md and alias/SKILL.md both sit at the right depth, so without recognising the
  // shared folder the walk would list one skill twice.
  fs::create_directory_symlink(user / "real", user / "alias");  // a second way into one folder
  const auto paths = listed_paths(user);
  // The folder is entered once, by whichever road the listing order reaches first.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths.count((user / "real" / "SKILL.md").string()) == 1 ||
              paths.count((user / "alias" / "SKILL.md").string()) == 1);
}

// A linked folder is followed even when its target lies outside the store. The listing keeps the
// path through the link, "shared", and not the target's own name, "shared-skill".
TEST_F(SkillStore, LinkedSkillFolderOutsideTheTreeIsListed) {
  put(tmp / "repo" / "shared-skill" / "SKILL.md", "from a repo");
  fs::create_directories(skills / "user");
  fs::create_directory_symlink(tmp / "repo" / "shared-skill", skills / "user" / "shared");
  EXPECT_EQ(listed_paths(skills / "user"), (std::set<std::string>{(skills / "user" / "shared" / "SKILL.md").string()}));
}

}  // namespace
}  // namespace velkor::store
