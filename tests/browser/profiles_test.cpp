/*
 * Checks how browser profiles are named and kept on disk: cleaning ids and names, then resetting,
 * exporting, importing and detecting profile folders. The name tests are plain tables of input and
 * output. The folder tests run against a temporary data folder and compare whole replies, exact
 * error texts, folder listings and permission bits. Reset, export and import take a gate that is
 * asked first, and they end a live session of the same id before touching its folder. Two tests
 * reach into the middle of a copy through a hook, which is shared state that the fixture clears
 * after each test.
 */
#include "browser/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "browser/camoufox_bridge.h"
#include "browser/profile_dirs.h"
#include "common/json.h"
#include "store/host_helpers.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::put;
using testing::slurp;

// Uses lstat, so a symbolic link is described itself and not through its target. The mask drops
// the file type and keeps the permission, set-id and sticky bits. A path that can't be read gives
// 0, which fails every comparison with a real mode below.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The gate for tests that are about something else: it lets every operation through.
// TheGateComesFirst passes one that refuses.
BrowserAutomationGate open_gate() {
  return [] { return ok(); };
}

// A test's own data folder with an application handle on it.
class ProfileFolders : public ::testing::Test {
 protected:
  // Must stay declared before the application handle: members are built in this order, and the
  // handle's fake shell is given this folder's path.
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};

  fs::path profiles() const { return tmp.path() / "runtime" / "camoufox-profiles"; }
  fs::path backups() const { return tmp.path() / "runtime" / "browser-profile-backups"; }
  // Goes through the same id-to-folder-name function as the browser code, so a test finds a folder
  // even where an id has characters that a folder name can't keep.
  fs::path profile(const std::string& id) const { return profiles() / safe_browser_profile_dir_name(id); }

  // The hook is set through a free function and would outlast the test. One of the hooks captures
  // a test's local variables by reference, so a later copy would call into a dead stack frame.
  void TearDown() override { set_profile_copy_hook_for_testing({}); }
};

// Ids are cut of outer blanks and punctuation and put in lower case before they are compared, so
// "_velkor-managed_" is caught as reserved and "-._" counts as no name. The comparison is with the
// whole id, which lets "defaults" through. Inner characters are replaced one for one: "work::b1"
// becomes "work--b1" with two dashes.
TEST(BrowserProfileIds, ResettableIds) {
  const std::string reserved(kReservedProfileText);
  const std::string unnamed(kNoNamedProfileText);
  const struct {
    std::optional<std::string> in;
    std::string out;  // the id, or the error text
    bool ok;
  } cases[] = {
      {std::nullopt, unnamed, false},
      {"", unnamed, false},
      {"   ", unnamed, false},
      {"-._", unnamed, false},
      {"default", reserved, false},
      {" DeFault ", reserved, false},
      {"velkor-managed", reserved, false},
      {"Velkor-Managed", reserved, false},
      {"_velkor-managed_", reserved, false},
      {"Work Profile", "work-profile", true},
      {"work::b1", "work--b1", true},
      {"defaults", "defaults", true},
  };
  for (const auto& c : cases) {
    const auto id = resettable_browser_profile_id(c.in);
    // Stops the test on a mismatch, because the next line reads the value or the error according
    // to the expected outcome, and only one of them exists.
    ASSERT_EQ(id.ok(), c.ok) << c.in.value_or("(none)");
    EXPECT_EQ(c.ok ? *id : id.error(), c.out) << c.in.value_or("(none)");
  }
}

// Outer quotes and blanks go, each inner run of underscores, dashes and white space becomes one
// space, and case is kept. A name with nothing left falls back to "Imported profile". The last
// input is split into two literals because a hex escape takes in all hex digits that follow, and
// the "be" of "ber" would be read as part of it.
TEST(BrowserProfileIds, DisplayNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"my_work-profile\"", "my work profile"},
      {"  \"\"Work\"\"  ", "Work"},
      {"a__b--c", "a b c"},
      {"a \t\xC2\xA0 b", "a b"},  // a no-break space is white space too
      {"   ", "Imported profile"},
      {"\"\"", "Imported profile"},
      {"_-_", "Imported profile"},
      {"", "Imported profile"},
      {"\xC3\x9C"
       "ber",
       "\xC3\x9C"
       "ber"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_browser_profile_name(c.in), c.out) << c.in;
}

// A name that is missing or blank gives way to the session id. Blanks become dashes one for one,
// so two blanks give "two--blanks", while a slash or colon becomes an underscore: "work::b1" is
// "work__b1" here but "work--b1" as a resettable id. Outer dots are cut, and a name with no usable
// character gives "default".
TEST(BrowserProfileIds, BackupSlugs) {
  const struct {
    std::optional<std::string> name;
    const char* session;
    const char* slug;
  } cases[] = {
      {"  My Work  ", "s", "my-work"},     {"A/B", "s", "a_b"},
      {"Two  Blanks", "s", "two--blanks"}, {std::nullopt, "velkor-managed", "velkor-managed"},
      {"   ", "work::b1", "work__b1"},     {"", "Work", "work"},
      {"..hidden..", "s", "hidden"},       {"\xC3\x9C", "s", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_profile_backup_slug(c.name, c.session), c.slug) << c.session;
}

// Caches, lock and port files are left out by exact name at both levels of the tree, which is why
// the lower-case "cache" file survives. Links and pipes are left out by their type.
TEST_F(ProfileFolders, CopyPassesOverCachesLinksAndPipes) {
  const fs::path source = tmp / "source";
  put(source / "Cookies", "cookies");
  put(source / "Cache" / "data", "x");
  put(source / "SingletonLock", "");
  put(source / "Default" / "Preferences", "{}");
  put(source / "Default" / "Code Cache" / "js" / "a", "x");
  put(source / "Default" / "GPUCache" / "b", "x");
  put(source / "Default" / "DevToolsActivePort", "9222");
  put(source / "Default" / "cache", "lower case is kept");
  put(source / "run.sh", "#!/bin/sh\n");
  // A folder with nothing in it must still appear in the copy.
  fs::create_directories(source / "empty");
  ::chmod((source / "run.sh").c_str(), 0750);
  ::chmod((source / "Cookies").c_str(), 0600);
  // Both links lead out of the profile. Following them would bring system files into the copy.
  fs::create_symlink("/etc/hostname", source / "link");
  fs::create_directory_symlink("/etc", source / "Default" / "dirlink");
  // Opening a pipe for reading blocks until a writer appears, so a copy that failed to check the
  // type first would hang here.
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

  // The parent "deep" does not exist either, so the copy has to make the whole path.
  const fs::path target = tmp / "deep" / "target";
  const auto copied = copy_browser_profile_dir(source, target);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(names_in(target), (std::set<std::string>{"Cookies", "Default", "empty", "run.sh"}));
  EXPECT_EQ(names_in(target / "Default"), (std::set<std::string>{"Preferences", "cache"}));
  EXPECT_EQ(slurp(target / "Cookies"), "cookies");
  EXPECT_EQ(slurp(target / "Default" / "cache"), "lower case is kept");
  EXPECT_EQ(mode_of(target / "run.sh"), 0750u);
  EXPECT_EQ(mode_of(target / "Cookies"), 0600u);
  // Files keep the mode of their source, but folders are made 0700 whatever the source had:
  // "empty" was created above with the default mode.
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "Default"), 0700u);
  EXPECT_EQ(mode_of(target / "empty"), 0700u);
}

TEST_F(ProfileFolders, CopyErrors) {
  const auto missing = copy_browser_profile_dir(tmp / "nothing", tmp / "target");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Browser profile folder does not exist: " + (tmp / "nothing").string());

  // A plain file stands where the target's parent folder should be, so creating the folder fails
  // with the system's "Not a directory" text, which ends the message.
  put(tmp / "file", "x");
  put(tmp / "source" / "a", "x");
  const auto blocked = copy_browser_profile_dir(tmp / "source", tmp / "file" / "target");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(),
            "Failed to create profile folder " + (tmp / "file" / "target").string() + ": Not a directory");
}

TEST_F(ProfileFolders, ResetMakesAnEmptyPrivateFolder) {
  put(profile("work") / "Default" / "Cookies", "x");
  // The first id has a filled folder and the second has none. Both must end the same way, and the
  // reply carries the cleaned id, "work" for " Work ".
  const std::pair<const char*, const char*> cases[] = {{" Work ", "work"}, {"fresh", "fresh"}};
  for (const auto& [given, id] : cases) {
    const auto reply = browser_profile_reset_sync(app, open_gate(), std::string(given));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json({{"ok", true}, {"path", profile(id).string()}, {"sessionId", id}}));
    EXPECT_TRUE(names_in(profile(id)).empty());
    EXPECT_EQ(mode_of(profile(id)), 0700u);
  }
  for (const char* reserved : {"Default", "velkor-managed"}) {
    const auto refused = browser_profile_reset_sync(app, open_gate(), std::string(reserved));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kReservedProfileText);
  }
  EXPECT_EQ(browser_profile_reset_sync(app, open_gate(), std::nullopt).error(), kNoNamedProfileText);
}

// The arguments would fail by themselves if the gate were asked later: there is no saved data to
// export, and the import source is blank. Getting the gate's text back therefore proves the order.
// The last check shows that the refused reset did not create its folder.
TEST_F(ProfileFolders, TheGateComesFirst) {
  const BrowserAutomationGate shut = [] { return Result<void>(err("Browser automation is denied.")); };
  EXPECT_EQ(browser_profile_reset_sync(app, shut, std::string("work")).error(), "Browser automation is denied.");
  EXPECT_EQ(browser_profile_export_sync(app, shut, std::nullopt, std::nullopt).error(),
            "Browser automation is denied.");
  EXPECT_EQ(browser_profile_import_sync(app, shut, "  ", std::nullopt).error(), "Browser automation is denied.");
  EXPECT_FALSE(fs::exists(profile("work")));
}

TEST_F(ProfileFolders, ExportWritesTheProfileAndItsManifest) {
  // A profile without a folder and, two lines on, one with an empty folder are refused with the
  // same text.
  EXPECT_EQ(browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt).error(), kNoSavedDataText);
  fs::create_directories(profile("work"));
  EXPECT_EQ(browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt).error(), kNoSavedDataText);
  put(profile("work") / "Default" / "Cookies", "cookies");
  put(profile("work") / "SingletonLock", "");

  // Read before the export, so it is a lower bound for both the folder's suffix and the manifest's
  // time, even if the clock ticks in between.
  const std::string before = store::unix_timestamp();
  const auto reply = browser_profile_export_sync(app, open_gate(), std::string("work"), std::string("  My Work "));
  ASSERT_TRUE(reply.ok()) << reply.error();
  const fs::path backup = reply->at("path").get<std::string>();
  EXPECT_EQ(backup.parent_path(), backups());
  EXPECT_EQ(backup.filename().string().rfind("my-work-", 0), 0u) << backup;
  // The prefix "my-work-" is 8 characters long, so the rest starts with the timestamp. The
  // comparison is between strings, which agrees with the order of the numbers while both have the
  // same count of digits.
  EXPECT_GE(backup.filename().string().substr(8), before);
  EXPECT_EQ(reply->at("profilePath"), (backup / "profile").string());
  EXPECT_EQ(names_in(backup / "profile"), (std::set<std::string>{"Default"}));
  EXPECT_EQ(slurp(backup / "profile" / "Default" / "Cookies"), "cookies");
  EXPECT_EQ(mode_of(backup), 0700u);
  EXPECT_EQ(mode_of(backup / "profile"), 0700u);
  EXPECT_EQ(mode_of(backup / "manifest.json"), 0600u);
  const Json manifest = parse_json(slurp(backup / "manifest.json")).value();
  // The manifest keeps the name exactly as given, blanks included. Only the folder name uses the
  // slug.
  EXPECT_EQ(manifest.at("name"), "  My Work ");
  EXPECT_EQ(manifest.at("sessionId"), "work");
  EXPECT_EQ(manifest.at("version"), 1);
  EXPECT_GE(manifest.at("exportedAt").get<std::string>(), before);
  // With the four keys read above, this shows that the manifest holds nothing else.
  EXPECT_EQ(manifest.size(), 4u);
}

TEST_F(ProfileFolders, ExportWithoutAnIdTakesTheManagedProfile) {
  // The lock file makes the folder non-empty, so the export goes ahead, yet the copy leaves it
  // out. The result is a backup whose profile folder is empty, unlike the refusal for a folder
  // that was empty to begin with.
  put(profile("velkor-managed") / "SingletonLock", "");
  const auto reply = browser_profile_export_sync(app, open_gate(), std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const fs::path backup = reply->at("path").get<std::string>();
  EXPECT_EQ(backup.filename().string().rfind("velkor-managed-", 0), 0u) << backup;
  EXPECT_TRUE(names_in(backup / "profile").empty());
  const Json manifest = parse_json(slurp(backup / "manifest.json")).value();
  EXPECT_EQ(manifest.at("name"), "Agent browser profile");
  EXPECT_EQ(manifest.at("sessionId"), "velkor-managed");
}

TEST_F(ProfileFolders, ExportsNeverMerge) {
  put(profile("work") / "Cookies", "one");
  // Folders already taken for this second and the next: the export must go beside them.
  const long now = std::stol(store::unix_timestamp());
  // Two seconds are taken because the clock may tick between reading the time and exporting.
  for (long s : {now, now + 1}) put(backups() / ("work-" + std::to_string(s)) / "mine", "earlier");
  const auto first = browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt);
  const auto second = browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(first->at("path"), second->at("path"));
  const std::string first_path = first->at("path");
  // With "work-1700000000" taken, the export goes to "work-1700000000-2": the first suffix tried
  // is 2. The second export must then find yet another name.
  EXPECT_EQ(first_path.substr(first_path.size() - 2), "-2");
  // The folders that were there first still hold their one file and nothing from the exports.
  for (long s : {now, now + 1}) {
    EXPECT_EQ(names_in(backups() / ("work-" + std::to_string(s))), (std::set<std::string>{"mine"}));
  }
}

// The cases run one after another on the same profile, so each import has to replace what the last
// one left and not add to it. The file "old" must be gone after the first. A source with a
// "profile" folder inside is read from there, which keeps its manifest out of the profile. Any
// other folder is taken as the profile itself.
TEST_F(ProfileFolders, ImportFromABackupOrAProfileFolder) {
  put(profile("work") / "old", "old");
  put(tmp / "backup" / "profile" / "Cookies", "from backup");
  put(tmp / "backup" / "manifest.json", "{}");
  put(tmp / "bare" / "Cookies", "from bare");
  const struct {
    std::string source;
    const char* cookies;
  } cases[] = {
      {" \"" + (tmp / "backup").string() + "\" ", "from backup"},
      {(tmp / "bare").string(), "from bare"},
      {(tmp / "backup" / "profile").string(), "from backup"},
  };
  // The source may be wrapped in blanks and quotes, as in the first case, and the session id is
  // cleaned to "work".
  for (const auto& c : cases) {
    const auto reply = browser_profile_import_sync(app, open_gate(), c.source, std::string(" Work "));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, Json({{"ok", true}, {"path", profile("work").string()}, {"sessionId", "work"}}));
    EXPECT_EQ(names_in(profile("work")), (std::set<std::string>{"Cookies"}));
    EXPECT_EQ(slurp(profile("work") / "Cookies"), c.cookies);
    EXPECT_EQ(mode_of(profile("work")), 0700u);
  }
  // Nothing left beside the profile: no staging copy, no old folder.
  EXPECT_EQ(names_in(profiles()), (std::set<std::string>{"work"}));
  // A profile that did not exist yet is made.
  ASSERT_TRUE(browser_profile_import_sync(app, open_gate(), (tmp / "bare").string(), std::string("new")).ok());
  EXPECT_EQ(slurp(profile("new") / "Cookies"), "from bare");
}

TEST_F(ProfileFolders, ImportRefusals) {
  put(profile("work") / "Default" / "Cookies", "x");
  const fs::path work = profile("work");
  // A link to the profile counts as the same folder, so the check has to compare resolved paths
  // and not the texts.
  fs::create_symlink(work, tmp / "alias");
  // Nesting is refused both ways: a source above the profile would be copied into itself, and a
  // source inside it would be lost when the profile is replaced. The "brand-new" row shows that
  // this holds for a profile with no folder yet. Neither "missing" nor "bare" is created in this
  // test.
  const struct {
    std::string source;
    std::optional<std::string> session;
    std::string error;
  } cases[] = {
      {"  ", std::string("work"), std::string(kNoImportSourceText)},
      {"\"\"", std::string("work"), std::string(kNoImportSourceText)},
      {(tmp / "missing").string(), std::string("work"),
       "Profile backup folder was not found: " + (tmp / "missing").string()},
      {(tmp / "bare").string(), std::string("work"), "Profile backup folder was not found: " + (tmp / "bare").string()},
      {work.string(), std::string("default"), std::string(kReservedProfileText)},
      {work.string(), std::nullopt, std::string(kNoNamedProfileText)},
      {work.string(), std::string("work"), std::string(kSameImportFolderText)},
      {(tmp / "alias").string(), std::string("Work"), std::string(kSameImportFolderText)},
      {profiles().string(), std::string("work"), std::string(kNestedImportFolderText)},
      {profiles().string(), std::string("brand-new"), std::string(kNestedImportFolderText)},
      {tmp.path().string(), std::string("work"), std::string(kNestedImportFolderText)},
      {(work / "Default").string(), std::string("work"), std::string(kNestedImportFolderText)},
  };
  for (const auto& c : cases) {
    const auto reply = browser_profile_import_sync(app, open_gate(), c.source, c.session);
    ASSERT_FALSE(reply.ok()) << c.source;
    EXPECT_EQ(reply.error(), c.error) << c.source;
  }
  // After all the refusals the profile is untouched and no staging folder is left beside it.
  EXPECT_EQ(slurp(work / "Default" / "Cookies"), "x");
  EXPECT_EQ(names_in(profiles()), (std::set<std::string>{"work"}));
}

TEST_F(ProfileFolders, AFailedCopyKeepsTheOldProfile) {
  put(profile("work") / "Cookies", "old");
  // Five files against a hook that fails from a count of three: the copy breaks off in the middle
  // whatever order the folder is listed in.
  for (int i = 0; i < 5; ++i) put(tmp / "backup" / "profile" / ("f" + std::to_string(i)), "new");
  set_profile_copy_hook_for_testing([](std::size_t copied) -> Result<void> {
    if (copied >= 3) return err("disk full");
    return ok();
  });
  const auto reply = browser_profile_import_sync(app, open_gate(), (tmp / "backup").string(), std::string("work"));
  ASSERT_FALSE(reply.ok());
  // Folder listings have no fixed order, so which of f0 to f4 fails is unknown. The check stops at
  // "/f" and looks for the hook's reason separately.
  EXPECT_EQ(reply.error().rfind("Failed to copy profile file " + (tmp / "backup" / "profile").string() + "/f", 0), 0u)
      << reply.error();
  EXPECT_NE(reply.error().find(": disk full"), std::string::npos) << reply.error();
  // The old profile is intact and alone, which holds only if the copy is staged elsewhere and
  // swapped in once it is complete.
  EXPECT_EQ(names_in(profile("work")), (std::set<std::string>{"Cookies"}));
  EXPECT_EQ(slurp(profile("work") / "Cookies"), "old");
  EXPECT_EQ(names_in(profiles()), (std::set<std::string>{"work"}));

  // An export that fails part-way leaves no backup folder behind.
  const auto exported = browser_profile_export_sync(app, open_gate(), std::string("velkor-managed"), std::nullopt);
  EXPECT_EQ(exported.error(), kNoSavedDataText);
  // Brings "work" to six files, enough for the hook, which is still set, to fail the copy.
  for (int i = 0; i < 5; ++i) put(profile("work") / ("g" + std::to_string(i)), "x");
  ASSERT_FALSE(browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt).ok());
  EXPECT_TRUE(names_in(backups()).empty());
}

// Each operation must end a live session of its own id, but not one whose id merely begins with
// it, such as "work::b1::w1".
TEST_F(ProfileFolders, OnlyTheExactIdIsStopped) {
  std::atomic<int> stopped_profile{0}, stopped_copy{0};
  put(profile("work") / "Cookies", "x");
  put(tmp / "bare" / "Cookies", "y");
  const std::function<Result<Json>()> operations[] = {
      [&] { return browser_profile_reset_sync(app, open_gate(), std::string("work")); },
      [&] {
        // The reset that ran just before emptied the profile, and an export of an empty one is
        // refused.
        put(profile("work") / "Cookies", "x");
        return browser_profile_export_sync(app, open_gate(), std::string("work"), std::nullopt);
      },
      [&] { return browser_profile_import_sync(app, open_gate(), (tmp / "bare").string(), std::string("work")); },
  };
  ASSERT_TRUE(camoufox_bridge::register_session_for_testing("work::b1::w1", [&] { ++stopped_copy; }));
  int expected = 0;
  for (const auto& operation : operations) {
    // Registered anew in each round, because the operation before ended it. The registration
    // succeeds only while the id is free.
    ASSERT_TRUE(camoufox_bridge::register_session_for_testing("work", [&] { ++stopped_profile; }));
    const auto reply = operation();
    ASSERT_TRUE(reply.ok()) << reply.error();
    // One more stop per operation: 1, 2 and 3 after the three rounds.
    EXPECT_EQ(stopped_profile.load(), ++expected);
    EXPECT_FALSE(camoufox_bridge::session_registered("work"));
    EXPECT_TRUE(camoufox_bridge::session_registered("work::b1::w1"));
  }
  EXPECT_EQ(stopped_copy.load(), 0);
  // Shows that the other session was live all along. It also takes out a callback that refers to
  // this test's local counter.
  camoufox_bridge::stop_browser("work::b1::w1");
  EXPECT_EQ(stopped_copy.load(), 1);
}

// The hook runs inside the import, so a start launched from there competes with an import that is
// certainly under way.
TEST_F(ProfileFolders, AStartOfTheIdWaitsForAnImport) {
  put(tmp / "bare" / "Cookies", "y");
  std::atomic<bool> start_reached_lock{false};
  // Declared outside the hook on purpose. The destructor of a future from std::async waits for its
  // task, so a future local to the hook would wait for a start that waits for the import, and
  // neither would end.
  std::future<Result<void>> start;
  std::atomic<bool> waited{false};
  set_profile_copy_hook_for_testing([&](std::size_t) -> Result<void> {
    start = std::async(std::launch::async, [&] {
      return camoufox_bridge::start_browser("work", {.still_wanted = [&] {
                                              start_reached_lock = true;
                                              return false;  // start nothing: only whether it got the lock matters
                                            }});
    });
    // The start has had ample time to take a free lock; it must still be waiting.
    waited = start.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    return ok();
  });
  const auto reply = browser_profile_import_sync(app, open_gate(), (tmp / "bare").string(), std::string("work"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(waited.load());
  // The future is empty if the hook never ran, and calling get on an empty one is undefined.
  ASSERT_TRUE(start.valid());
  const auto started = start.get();
  // Once the import has let go, the start gets its turn, asks whether it is still wanted and ends
  // with the withdrawn text.
  EXPECT_TRUE(start_reached_lock.load());
  EXPECT_EQ(started.error(), camoufox_bridge::kStartWithdrawnText);
}

TEST_F(ProfileFolders, DetectDescribesTheChosenFolder) {
  // The folder name differs from the name in the manifest, so the result shows which one wins: "my
  // work profile" and not "work 1700000000".
  const fs::path backup = tmp / "work-1700000000";
  put(backup / "profile" / "Cookies", "x");
  put(backup / "manifest.json", R"({"name": "my_work-profile", "version": 1})");
  // Has neither a manifest nor a "profile" folder, so it serves as both backup and profile, and
  // its own name is cleaned to "old backup".
  const fs::path plain = tmp / "old_backup";
  fs::create_directories(plain);
  const fs::path no_name = tmp / "named-by-folder";
  put(no_name / "PROFILE" / "Cookies", "x");
  // A name that is not a string is passed over, and the folder's name is used.
  put(no_name / "manifest.json", R"({"name": 7})");
  const fs::path broken = tmp / "broken";
  // A manifest that can't be parsed has the same effect as none.
  put(broken / "manifest.json", "{not json");

  // Choosing the backup or the "profile" folder in it gives the same answer. The row with a
  // trailing slash matters because such a path has an empty last component, which must not hide
  // the word "profile".
  const struct {
    fs::path chosen;
    fs::path path;
    fs::path profile_path;
    const char* name;
  } cases[] = {
      {backup, backup, backup / "profile", "my work profile"},
      {backup / "profile", backup, backup / "profile", "my work profile"},
      {fs::path(backup.string() + "/profile/"), backup, backup / "profile", "my work profile"},
      {plain, plain, plain, "old backup"},
      // A "PROFILE" component names its parent; the parent has no "profile" folder by that exact name.
      {no_name / "PROFILE", no_name, no_name / "PROFILE", "named by folder"},
      {broken, broken, broken, "broken"},
  };
  for (const auto& c : cases) {
    const Json reply = detect_browser_profile_import(c.chosen);
    EXPECT_EQ(reply, Json({{"name", c.name},
                           {"ok", true},
                           {"path", c.path.string()},
                           {"profilePath", c.profile_path.string()},
                           {"purpose", "Imported browser profile"}}))
        << c.chosen;
  }
}

}  // namespace
}  // namespace velkor::browser
