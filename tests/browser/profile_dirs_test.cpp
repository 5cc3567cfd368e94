/*
 * Checks how a profile id becomes a safe folder name, and where the folder for a session is
 * placed.
 */
#include "browser/profile_dirs.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::browser {
namespace {

TEST(ProfileDirs, SafeNames) {
  // Other characters become "_", then dots and underscores are cut from both ends: "../etc" turns
  // into ".._etc" and ends as "etc". An id with nothing left becomes "default".
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"velkor-managed", "velkor-managed"},
      {"work::b1::w1", "work__b1__w1"},
      {"../etc", "etc"},
      {"a/b", "a_b"},
      {"a\xC3\x9C\xC3\x9C"
       "b",
       "a__b"},  // one "_" per non-ASCII character
      {"\xC3\x9C"
       "ber",
       "ber"},
      {"._x._", "x"},
      {"", "default"},
      {"..", "default"},
      {"Case.Kept", "Case.Kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_browser_profile_dir_name(c.id), c.name) << c.id;
}

TEST(ProfileDirs, FolderLiesInTheRuntimeProfilesFolder) {
  testing::TempDir tmp;
  app::App app(std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>());
  auto dir = camoufox_profile_dir_for_session(app, "velkor-managed");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "runtime" / "camoufox-profiles" / "velkor-managed");
  EXPECT_TRUE(std::filesystem::is_directory(dir->parent_path()));
  // The call creates the parent folder but not the profile folder itself.
  EXPECT_FALSE(std::filesystem::exists(*dir));
}

}  // namespace
}  // namespace velkor::browser
