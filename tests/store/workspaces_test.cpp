/*
 * Checks how a workspace name becomes a slug, and how JSON documents are saved to and loaded from
 * the .velkor folder inside a workspace. The slug test is a plain table. The document tests work
 * in a temporary directory and look at the resulting files directly, covering their bytes,
 * permissions and the error when a folder cannot be made.
 */
#include "store/workspaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

TEST(WorkspaceSlug, FollowsTheNameRule) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // Letters and numbers of any script are kept and lower-cased, every other character becomes one
  // hyphen, and hyphens at the ends are cut. "C++ Tools" has three such characters in a row,
  // giving "c---tools"; "!!!" has nothing left and gives an empty slug.
  const Case cases[] = {
      {"Alpha Beta", "alpha-beta"},
      {"Alpha  Beta", "alpha--beta"},  // no collapsing
      {"Ship it!", "ship-it"},
      {"C++ Tools", "c---tools"},
      {"__init__", "init"},
      {"snake_case", "snake-case"},
      {"!!!", ""},
      {"🚀 ✓ —", ""},
      {"Café Crème 2024", "café-crème-2024"},
      {"ÉCOLE", "école"},
      {"Straße", "straße"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδος-οδος"},  // full mapping: word-final capital sigma becomes "ς"
      {"Москва Сити", "москва-сити"},
      {"日本語チーム", "日本語チーム"},
      {"Team ٣٤", "team-٣٤"},  // Arabic-Indic digits (Nd)
      {"टीम १२", "टीम-१२"},    // Devanagari letters with vowel signs, Devanagari digits
      {"Phase Ⅻ", "phase-ⅻ"},  // Roman numeral (Nl), lower-cased
      {"½ x²", "½-x²"},        // other numbers (No)
      {"🚀 Launch", "launch"},
      {"  Pad  ", "pad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_slug(c.name), c.slug) << c.name;
  }
}

class FolderDocuments : public ::testing::Test {
 protected:
  testing::TempDir tmp;
};

TEST_F(FolderDocuments, RoundTripCompactAndAbsentBeforeTheFirstSave) {
  const std::string cwd = (tmp / "project/nested").string();
  // An absent document is a success holding no value, so callers can tell it from a failed read.
  const auto absent = load_folder_document(cwd, kFolderStateFileName);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "project"));  // loading creates nothing

  // The keys are given out of order to show that the saved text is sorted by key and has no added
  // whitespace.
  const Json value = Json::parse(R"({"z":1,"a":[true,null,"ü"]})");
  ASSERT_TRUE(save_folder_document(cwd, kFolderStateFileName, value).ok());
  EXPECT_EQ(testing::slurp(tmp / "project/nested/.velkor/state.json"), R"({"a":[true,null,"ü"],"z":1})");
  const auto loaded = load_folder_document(cwd, kFolderStateFileName);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, value);
}

// The mask keeps the set-id and sticky bits along with the permissions, so an unexpected one would
// fail the comparison.
unsigned folder_mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FolderDocuments, NewFoldersArePrivateAndExistingOnesKeepTheirMode) {
  namespace fs = std::filesystem;
  fs::create_directories(tmp / "made");
  // The mode is set explicitly because the one from create_directories depends on the process
  // umask.
  fs::permissions(tmp / "made", fs::perms(0755));
  ASSERT_TRUE(save_folder_document((tmp / "made").string(), kFolderStateFileName, Json::object()).ok());
  EXPECT_EQ(folder_mode_of(tmp / "made"), 0755u);  // the workspace itself is the user's
  EXPECT_EQ(folder_mode_of(tmp / "made/.velkor"), 0700u);
  EXPECT_EQ(folder_mode_of(tmp / "made/.velkor/state.json"), 0600u);

  fs::create_directories(tmp / "kept/.velkor");
  // 0750 differs from the 0700 given to new folders, so a save that reset the mode would show.
  fs::permissions(tmp / "kept/.velkor", fs::perms(0750));
  ASSERT_TRUE(save_folder_document((tmp / "kept").string(), kFolderSkillsFileName, Json::array()).ok());
  EXPECT_EQ(folder_mode_of(tmp / "kept/.velkor"), 0750u);
}

TEST_F(FolderDocuments, AFileWhereAFolderBelongsFailsTheSave) {
  testing::put(tmp / "plain-file", "x");
  testing::put(tmp / "proj/.velkor", "x");
  // The blocking file is the workspace itself in one case and .velkor in the other; both give the
  // same error.
  for (const auto& cwd : {tmp / "plain-file", tmp / "proj"}) {
    const auto saved = save_folder_document(cwd.string(), kFolderSkillsFileName, Json::array());
    ASSERT_FALSE(saved.ok()) << cwd;
    EXPECT_EQ(saved.error(), "Failed to create .velkor: Not a directory");
  }
}

}  // namespace
}  // namespace velkor::store
