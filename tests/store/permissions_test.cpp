/*
 * Checks the permission groups, the two ready-made documents, the sanitizer and the stored
 * "permissions.json". The first tests compare plain values. The fixture tests use an app whose
 * fake shell keeps its data folder in a temporary directory: they put bytes on disk, call
 * read_permissions or write_permissions, then compare the answer, the file bytes and the names
 * left in the runtime folder. The outcomes to keep apart are a missing or blank document, which
 * becomes all granted, and a damaged one, which is set aside and becomes all denied.
 */
#include "store/permissions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "os/async_runtime.h"
#include "store/documents.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

using testing::names_in;
using testing::put;
using testing::slurp;

// The default document with some groups changed.
Json granted_except(const Json& changes) {
  // Assignment adds a key the default lacks, so a misspelt group in a test enlarges the expected
  // document instead of failing here.
  Json doc = permissions_default();
  for (const auto& [key, value] : changes.items()) doc[key] = value;
  return doc;
}

// Written out by hand rather than taken from kPermissionGroups, so a group added to or dropped
// from the table fails the size check below.
const char* const kAllKeys[] = {"browserAutomation", "clipboard",      "desktopInput", "filesystem", "git",
                                "mcpServers",        "processControl", "screenStream", "screenshot", "shell"};

TEST(PermissionGroups, TenKeysWithTheGateLabels) {
  // The equal size and the ten different keys looked up below together show that the table holds
  // these groups and no others.
  ASSERT_EQ(kPermissionGroups.size(), std::size(kAllKeys));
  const std::pair<const char*, const char*> labels[] = {
      {"shell", "Shell access"},
      {"filesystem", "Filesystem access"},
      {"git", "Git access"},
      {"screenshot", "Screen capture"},
      {"browserAutomation", "Browser automation"},
      {"mcpServers", "MCP servers"},
      {"desktopInput", "Desktop input"},
      {"processControl", "Process control"},
      {"clipboard", ""},
      {"screenStream", ""},
  };
  for (const auto& [key, label] : labels) {
    const PermissionGroup* group = find_permission_group(key);
    // Has to stop the test, since the next line reads through the pointer.
    ASSERT_NE(group, nullptr) << key;
    EXPECT_EQ(group->label, label) << key;
  }
  EXPECT_EQ(find_permission_group("Shell"), nullptr);
  EXPECT_EQ(find_permission_group(""), nullptr);
}

TEST(PermissionsDocument, DefaultGrantsEveryGroupAndAllDeniedDeniesEveryGroup) {
  Json granted = Json::object();
  Json denied = Json::object();
  for (const char* key : kAllKeys) granted[key] = "granted", denied[key] = "denied";
  EXPECT_EQ(permissions_default(), granted);
  EXPECT_EQ(permissions_all_denied(), denied);
}

TEST(PermissionsDocument, SanitizeKeepsOnlyExactStatesOfKnownGroups) {
  struct Case {
    const char* name;
    Json input;
    Json expected;
  };
  // A state counts only when its text matches exactly. In "mixed", "DENIED" falls back to granted
  // for git and "extra" is dropped, so the denied shell is the one change left. A value that is
  // not an object gives the whole default. The array of pairs needs Json::array, because a plain
  // braced list of pairs starting with strings would become an object.
  const Case cases[] = {
      {"mixed", Json{{"shell", "denied"}, {"git", "DENIED"}, {"extra", "prompt"}},
       granted_except({{"shell", "denied"}})},
      {"null", nullptr, permissions_default()},
      {"array", Json::array(), permissions_default()},
      {"string", "denied", permissions_default()},
      {"array of pairs", Json::array({Json::array({"shell", "denied"})}), permissions_default()},
      {"leading space", Json{{"filesystem", " denied"}}, permissions_default()},
      {"trailing space", Json{{"filesystem", "prompt "}}, permissions_default()},
      {"not a string", Json{{"shell", true}, {"git", 0}, {"mcpServers", nullptr}}, permissions_default()},
      {"every state, ungated groups too",
       Json{{"clipboard", "prompt"},
            {"screenStream", "denied"},
            {"mcpServers", "granted"},
            {"processControl", "prompt"}},
       granted_except({{"clipboard", "prompt"}, {"screenStream", "denied"}, {"processControl", "prompt"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_permissions(c.input), c.expected);
  }
}

// Members are built in the order they stand here and destroyed in reverse: data needs tmp, shell
// needs data, app needs shell, and the temporary directory goes last.
class StoredPermissions : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(data);
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = data / "runtime";
  fs::path doc = runtime / "permissions.json";
};

TEST_F(StoredPermissions, MissingOrBlankDocumentBecomesTheAllGrantedDefault) {
  for (const std::optional<std::string>& bytes : {std::optional<std::string>(), std::optional<std::string>(" \n\t ")}) {
    SCOPED_TRACE(bytes ? "blank" : "missing");
    // Each pass starts from a bare runtime folder, so what stands there afterwards came from the
    // bytes put below or from the read itself.
    fs::remove_all(data);
    fs::create_directories(runtime);
    if (bytes) put(doc, *bytes);

    ::testing::internal::CaptureStderr();
    const auto out = read_permissions(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, permissions_default());
    // The read also stores the default, so the next reader finds an ordinary document.
    EXPECT_EQ(slurp(doc), *dump_pretty(permissions_default()));
    EXPECT_EQ(names_in(runtime), std::set<std::string>{"permissions.json"});
  }
}

TEST_F(StoredPermissions, StoredDocumentIsAnsweredAsStored) {
  fs::create_directories(runtime);
  // Hand-edited: lacks "git", holds an unknown key and a state no update would write.
  const std::string bytes = R"({"shell":"prompt","extra":1,"filesystem":"Denied"})";
  put(doc, bytes);
  const auto out = read_permissions(app);
  ASSERT_TRUE(out.ok()) << out.error();
  // A readable document is not sanitized on the way out: the sanitizer would turn "Denied" into
  // "granted" and add the missing "git".
  EXPECT_EQ(*out, (Json{{"shell", "prompt"}, {"extra", 1}, {"filesystem", "Denied"}}));
  EXPECT_EQ(slurp(doc), bytes);
}

TEST_F(StoredPermissions, TrailingDataIsRecoveredNotTreatedAsDamage) {
  fs::create_directories(runtime);
  // The first complete value ends at the closing brace, and what follows it is ignored.
  put(doc, R"({"shell":"denied"} trailing)");
  ::testing::internal::CaptureStderr();
  const auto out = read_permissions(app);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, (Json{{"shell", "denied"}}));
  EXPECT_EQ(stderr_text.find("Corrupted state file"), std::string::npos) << stderr_text;
  EXPECT_EQ(names_in(runtime), std::set<std::string>{"permissions.json"});
}

TEST_F(StoredPermissions, DamagedDocumentIsSetAsideAndReplacedByAllDenied) {
  struct Case {
    const char* name;
    std::string bytes;  // "<dir>": a folder stands where the document should be
    std::string error;
  };
  // The parser's own message is fetched from parse_json for the same bytes, so the test fixes just
  // the text around it.
  const Case cases[] = {
      {"unparsable", R"({"shell": "granted",)",
       "Failed to parse " + doc.string() + ": " + parse_json(R"({"shell": "granted",)").error()},
      {"not UTF-8", "{\"shell\":\"\xFF\"}", "Failed to read " + doc.string() + ": stream did not contain valid UTF-8"},
      {"folder", "<dir>", "Failed to read " + doc.string() + ": Is a directory"},
  };
  const std::regex backup_name(R"(permissions\.corrupt\.\d+\.bak)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(runtime);
    if (c.bytes == "<dir>") {
      // The inner folder shows later that the whole folder was moved to the backup name.
      fs::create_directories(doc / "inner");
    } else {
      put(doc, c.bytes);
    }

    ::testing::internal::CaptureStderr();
    const auto out = read_permissions(app);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok()) << out.error();
    // Unlike a missing document, a damaged one grants nothing: what the user had denied can no
    // longer be known.
    EXPECT_EQ(*out, permissions_all_denied());
    // The message speaks of the default, but the value stored after damage is the all-denied
    // document.
    EXPECT_EQ(stderr_text, "[desktop] Corrupted state file " + doc.string() + ": " + c.error +
                               ". Preserving backup and resetting to default.\n");
    EXPECT_EQ(slurp(doc), *dump_pretty(permissions_all_denied()));

    const auto names = names_in(runtime);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names.count("permissions.json"), 1u);
    // The set is sorted and "corrupt" comes before "json", so the backup is normally the first
    // name; the choice does not depend on that.
    const std::string backup = *names.begin() == "permissions.json" ? *names.rbegin() : *names.begin();
    EXPECT_TRUE(std::regex_match(backup, backup_name)) << backup;
    if (c.bytes == "<dir>") {
      EXPECT_TRUE(fs::is_directory(runtime / backup / "inner"));
    } else {
      EXPECT_EQ(slurp(runtime / backup), c.bytes);
    }

    // The restored document is an ordinary one from now on.
    const auto again = read_permissions(app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, permissions_all_denied());
    // Still two names: the second read found a good document and made no further backup.
    EXPECT_EQ(names_in(runtime).size(), 2u);
  }
}

TEST_F(StoredPermissions, RuntimeFolderFailurePassesThrough) {
  shell->fail_local_data_dir("no home folder");
  const auto read = read_permissions(app);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Failed to resolve local app data dir: no home folder");
  const auto write = write_permissions(app, permissions_default());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "Failed to resolve local app data dir: no home folder");
}

TEST_F(StoredPermissions, WriteReplacesTheWholeDocumentInPrettyForm) {
  fs::create_directories(runtime);
  // Both old members must be gone afterwards, since a write replaces the document and merges
  // nothing.
  put(doc, R"({"git":"denied","extra":true})");
  const Json next = granted_except({{"shell", "prompt"}});
  ASSERT_TRUE(write_permissions(app, next).ok());
  EXPECT_EQ(slurp(doc), *dump_pretty(next));
  const auto out = read_permissions(app);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, next);
}

}  // namespace
}  // namespace velkor::store
