/*
 * Checks reads and updates of "settings.json" and of "mcp.json", which holds the servers. A read
 * completes the stored document with the defaults, drops two legacy keys, may add a browser
 * profile, and takes the servers from "mcp.json", creating that file when missing. An update
 * stores the given document without the legacy keys, first in the settings and then, when the
 * servers differ from the stored settings' copy, in "mcp.json". The tests put files in place by
 * hand and compare bytes afterwards, so a needless write shows.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/async_runtime.h"
#include "store/documents.h"
#include "store/path_lock.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

using testing::names_in;
using testing::put;
using testing::slurp;

// For comparing content where the layout does not matter; text that is not JSON throws and so
// fails the test.
Json parsed(const fs::path& path) { return Json::parse(slurp(path)); }

// The defaults with some top-level keys replaced or added.
Json defaults_with(const Json& patch) {
  // A patched key replaces the default value whole: nested objects such as "mcpServers" are not
  // merged.
  Json out = settings_default();
  out.update(patch);
  return out;
}

// The layout the store writes. Tests put compact text on disk, so finding this form afterwards
// means the store rewrote the file.
std::string pretty(const Json& value) { return value.dump(2); }

// The shell's data folder is the temporary directory itself, so the runtime folder lies directly
// below it. The paths are just computed here; tests that remove the runtime folder between cases
// rely on put to bring it back.
class Settings : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(tmp.path());
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = tmp / "runtime";
  fs::path settings_file = runtime / "settings.json";
  fs::path mcp_file = runtime / "mcp.json";
  fs::path managed_profile = runtime / "camoufox-profiles" / "velkor-managed";

  // ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT and
  // a null value returned, which the caller's comparison then rejects.
  Json read_ok() {
    auto r = read_settings(app);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  // Takes its own copy to move from, so the caller can still compare the answer with the document
  // it passed.
  Json update_ok(Json document) {
    auto r = update_settings(app, std::move(document));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
};

TEST_F(Settings, FreshReadAnswersDefaultsAndCreatesOnlyTheServerStore) {
  // The second round runs with the "mcp.json" made by the first and must answer the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Json answer = read_ok();
    // The number of top-level defaults. A setting added or removed changes it here and in the
    // concurrency test at the end.
    EXPECT_EQ(answer.size(), 40u);
    EXPECT_EQ(answer, settings_default());
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_EQ(slurp(mcp_file), pretty(Json{{"mcpServers", Json::object()}}));
  }
  // The first update that equals the defaults still leaves no file behind.
  EXPECT_EQ(update_ok(settings_default()), settings_default());
  EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(Settings, StoredDocumentIsCompletedAndRewrittenOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string stored;
    Json answer;
    bool rewritten;
  };
  const Json full = settings_default();
  // Has every default key plus an unknown one, so nothing is missing and no rewrite is due in
  // spite of the odd values.
  const Json foreign = defaults_with({{"theme", 5}, {"customUiThemes", "x"}, {"zzExtra", {{"a", 1}}}});
  // A rewrite is due when a default key is missing or a legacy key is present. The case with one
  // legacy key shows that its removal is enough, even when its value is null.
  const Case cases[] = {
      {"one key", R"({"theme":"light"})", defaults_with({{"theme", "light"}}), true},
      {"legacy keys", Json(defaults_with({{"openrouterApiKey", "sk-or"}, {"deepseekApiKey", "sk-ds"}})).dump(), full,
       true},
      {"one legacy key, nothing missing", Json(defaults_with({{"deepseekApiKey", nullptr}})).dump(), full, true},
      // Values of the wrong type and unknown keys are the front end's business and stay.
      {"foreign values kept", foreign.dump(), foreign, false},
      {"complete document", full.dump(), full, false},
      // One value followed by stray data counts as the stored document.
      {"trailing data", R"({"theme":"light"} junk)", defaults_with({{"theme", "light"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the "mcp.json" made in the case before, which would otherwise supply the
    // servers.
    fs::remove_all(runtime);
    put(settings_file, c.stored);
    ::testing::internal::CaptureStderr();
    const Json answer = read_ok();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    if (c.rewritten) {
      EXPECT_EQ(slurp(settings_file), pretty(c.answer));
    } else {
      EXPECT_EQ(slurp(settings_file), c.stored);  // compact as written here: untouched
    }
    // Reading again changes nothing more.
    const std::string after_first = slurp(settings_file);
    EXPECT_EQ(read_ok(), c.answer);
    // The first read left a complete document without legacy keys, so the second has no reason to
    // write.
    EXPECT_EQ(slurp(settings_file), after_first);
  }
}

TEST_F(Settings, ManagedBrowserProfileMigration) {
  enum class Folder { None, Folder, File, LookupFails };
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Folder folder;
    bool migrated;
  };
  // The migration needs a stored document, no "browserProfiles" key in it, and a real folder at
  // the managed path. An empty list counts as present and so prevents it. A lookup that fails
  // counts as no folder, and the read still succeeds.
  const Case cases[] = {
      {"folder present", R"({"theme":"light"})", Folder::Folder, true},
      {"no folder", R"({"theme":"light"})", Folder::None, false},
      {"a file, not a folder", R"({"theme":"light"})", Folder::File, false},
      {"lookup fails", R"({"theme":"light"})", Folder::LookupFails, false},
      {"empty profile list present", R"({"browserProfiles":[]})", Folder::Folder, false},
      {"nothing stored", std::nullopt, Folder::Folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime);
    if (c.stored) put(settings_file, *c.stored);
    switch (c.folder) {
      case Folder::None:
        break;
      case Folder::Folder:
        fs::create_directories(managed_profile);
        break;
      case Folder::File:
        put(managed_profile, "x");
        break;
      // A file where the profiles folder belongs makes the lookup itself fail.
      case Folder::LookupFails:
        put(managed_profile.parent_path(), "x");
        break;
    }

    const Json answer = read_ok();
    if (c.migrated) {
      // Stops here on an empty list, because indexing a constant Json array past its end is
      // undefined.
      ASSERT_EQ(answer["browserProfiles"].size(), 1u);
      const Json& record = answer["browserProfiles"][0];
      // The five members are the ones checked below, so the record holds nothing else.
      EXPECT_EQ(record.size(), 5u);
      EXPECT_EQ(record["id"], "default");
      EXPECT_EQ(record["name"], "Velkor Gmail");
      EXPECT_EQ(record["purpose"], "Existing Velkor browser account");
      // The next line would throw on a value that is not a text, so this check has to end the test
      // first.
      ASSERT_TRUE(record["createdAt"].is_string());
      EXPECT_TRUE(std::regex_match(record["createdAt"].get<std::string>(), std::regex("[1-9][0-9]{9,}")));
      EXPECT_EQ(record["updatedAt"], record["createdAt"]);
      // The new profile also becomes the default one, by the id given above.
      EXPECT_EQ(answer["defaultBrowserProfileId"], "default");
      EXPECT_EQ(parsed(settings_file), answer);
      // Once stored, the list is present and the migration never runs again.
      EXPECT_EQ(read_ok(), answer);
    } else {
      // Without the migration both keys hold their plain defaults.
      EXPECT_EQ(answer["browserProfiles"], Json::array());
      EXPECT_EQ(answer["defaultBrowserProfileId"], nullptr);
    }
    // With nothing stored the read must not create the file, even though the managed folder
    // exists.
    EXPECT_EQ(fs::exists(settings_file), c.stored.has_value());
  }
}

TEST_F(Settings, ServerStoreIsTheMasterCopyOfTheServers) {
  const Json stored_servers{{"a", {{"command", "a"}}}};
  const Json stored = defaults_with({{"mcpServers", stored_servers}});
  const Json other_servers{{"b", {{"url", "https://b.example/mcp"}, {"auth", {{"token", "t"}}}}}};
  const std::string other_document = Json{{"mcpServers", other_servers}}.dump();
  struct Case {
    const char* name;
    std::optional<std::string> mcp;  // nullopt: no "mcp.json"
    Json answered_servers;
    std::string mcp_after;
  };
  // Servers in "mcp.json" win over the settings' own, whether they stand under "mcpServers" or are
  // the whole object, and neither form is converted to the other. A value that is not an object
  // leaves the settings' servers in force and stays on disk. A missing file is built from the
  // settings.
  const Case cases[] = {
      {"document form", other_document, other_servers, other_document},
      {"bare map of entries", other_servers.dump(), other_servers, other_servers.dump()},
      {"not an object: ignored", "[1]", stored_servers, "[1]"},
      {"missing: built from the settings", std::nullopt, stored_servers, pretty(Json{{"mcpServers", stored_servers}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime);
    put(settings_file, stored.dump());
    if (c.mcp) put(mcp_file, *c.mcp);
    EXPECT_EQ(read_ok(), defaults_with({{"mcpServers", c.answered_servers}}));
    // Servers taken from "mcp.json" alone do not rewrite the settings file.
    EXPECT_EQ(slurp(settings_file), stored.dump());
    EXPECT_EQ(slurp(mcp_file), c.mcp_after);
  }
}

TEST_F(Settings, ServersThatAreNotAnObjectAreAnsweredAsTheStoreMadeFromThem) {
  // Unlike a theme of the wrong type, which is answered as stored, servers that are not an object
  // are answered as an empty object.
  for (const Json& servers : {Json(5), Json("x"), Json::array({1}), Json(nullptr)}) {
    SCOPED_TRACE(servers.dump());
    fs::remove_all(runtime);
    const std::string stored = defaults_with({{"mcpServers", servers}}).dump();
    put(settings_file, stored);
    // The first read makes "mcp.json" with no servers and answers what every later read answers.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(read_ok(), settings_default());
      EXPECT_EQ(slurp(mcp_file), pretty(Json{{"mcpServers", Json::object()}}));
      // The settings file keeps the odd value: a difference in the servers alone does not cause a
      // rewrite.
      EXPECT_EQ(slurp(settings_file), stored);
    }
  }
}

TEST_F(Settings, ServersFromTheStoreAreWrittenWithAnotherChange) {
  const Json servers{{"b", Json::object()}};
  // The missing keys make a rewrite due, and the servers from "mcp.json" then go into the settings
  // file with it.
  put(settings_file, R"({"theme":"light"})");
  put(mcp_file, Json{{"mcpServers", servers}}.dump());
  const Json expected = defaults_with({{"theme", "light"}, {"mcpServers", servers}});
  EXPECT_EQ(read_ok(), expected);
  EXPECT_EQ(slurp(settings_file), pretty(expected));
}

TEST_F(Settings, UnreadableServerStoreFailsTheRead) {
  put(settings_file, settings_default().dump());
  put(mcp_file, "{\"mcpServers\":");
  const std::string parse_error = parse_json("{\"mcpServers\":").error();
  auto r = read_settings(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to parse " + mcp_file.string() + ": " + parse_error);
  // The read fails rather than falling back on the settings' servers, and the broken file stays
  // for its owner to mend.
  EXPECT_EQ(slurp(mcp_file), "{\"mcpServers\":");

  fs::remove(mcp_file);
  // A folder under the file's name is a read error too, not a missing file to be built anew.
  fs::create_directories(mcp_file / "inner");
  r = read_settings(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to read " + mcp_file.string() + ": Is a directory");
  EXPECT_EQ(slurp(settings_file), settings_default().dump());
}

TEST_F(Settings, DamagedSettingsFileFailsEveryRead) {
  // In the second case the byte E9 would begin a sequence of three in UTF-8, but a quotation mark
  // follows it, so the text is refused before any parsing.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"{\"theme\":", "Failed to parse " + settings_file.string() + ": " + parse_json("{\"theme\":").error()},
      {"\"caf\xE9\"", "Failed to read " + settings_file.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    fs::remove_all(runtime);
    put(settings_file, c.bytes);
    // A read repairs nothing, so the second one fails with the same text. The permissions
    // document, in contrast, is reset by the read that finds it damaged.
    for (int round = 0; round < 2; ++round) {
      auto r = read_settings(app);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(slurp(settings_file), c.bytes);
    // The failure ends the read before "mcp.json" is made, and no backup appears.
    EXPECT_EQ(names_in(runtime), std::set<std::string>{"settings.json"});
  }
}

TEST_F(Settings, UpdateReplacesADamagedFileAndKeepsItAsBackup) {
  struct Case {
    const char* name;
    bool folder;  // a folder where the file belongs
    Json document;
    bool writes_servers;
  };
  const Json servers{{"s", {{"command", "srv"}}}};
  // A damaged file counts as having had no servers. Given servers are therefore a change and reach
  // "mcp.json", while missing or empty ones are not.
  const Case cases[] = {
      {"parse error, servers given", false, Json{{"theme", "light"}, {"mcpServers", servers}}, true},
      {"parse error, no servers", false, Json{{"theme", "light"}}, false},
      {"folder in the way", true, Json{{"theme", "light"}, {"mcpServers", Json::object()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime);
    if (c.folder) {
      fs::create_directories(settings_file / "inner");
    } else {
      put(settings_file, "{broken");
    }
    // Has to be taken before the update, which puts a good file in place; the message on stderr
    // must carry this very text.
    const std::string read_error = read_settings(app).error();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(update_ok(c.document), c.document);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr_text, "[desktop] Corrupted state file " + settings_file.string() + ": " + read_error +
                               ". Preserving backup and resetting to default.\n");

    EXPECT_EQ(slurp(settings_file), pretty(c.document));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(runtime)) {
      if (std::regex_match(e.path().filename().string(), std::regex(R"(settings\.corrupt\.[0-9]+\.bak)"))) {
        backups.push_back(e.path());
      }
    }
    // Both branches below index the first backup, so the test cannot go on without one.
    ASSERT_EQ(backups.size(), 1u);
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(backups[0] / "inner"));
    } else {
      EXPECT_EQ(slurp(backups[0]), "{broken");
    }
    if (c.writes_servers) {
      EXPECT_EQ(parsed(mcp_file), Json({{"mcpServers", servers}}));
    } else {
      // Must come before the read below, which creates "mcp.json" when it is missing.
      EXPECT_FALSE(fs::exists(mcp_file));
    }
    EXPECT_EQ(read_ok(), defaults_with(c.document));
  }
}

TEST_F(Settings, UpdateStoresExactlyTheDocumentWithoutLegacyKeys) {
  const Json given{{"theme", "light"}, {"openrouterApiKey", "sk-or"}, {"deepseekApiKey", "sk-ds"}};
  const Json stored{{"theme", "light"}};
  // The answer is the document as stored, so the legacy keys are gone from it as well, and no
  // defaults are added.
  EXPECT_EQ(update_ok(given), stored);
  EXPECT_EQ(slurp(settings_file), pretty(stored));
  // Neither side had servers: "mcp.json" is not touched.
  EXPECT_FALSE(fs::exists(mcp_file));

  // The next read completes the document and writes it back whole.
  EXPECT_EQ(read_ok(), defaults_with(stored));
  EXPECT_EQ(parsed(settings_file), defaults_with(stored));
}

TEST_F(Settings, UpdateWritesOnlyWhatChanged) {
  const Json old_servers{{"a", {{"command", "a"}}}};
  const Json stored = defaults_with({{"mcpServers", old_servers}});
  // What the MCP sign-in keeps in "mcp.json" beyond the settings' copy.
  Json entry_with_token = old_servers["a"];
  // With the token, "mcp.json" holds more than the settings do, so a needless write of the servers
  // would lose it.
  entry_with_token["auth"] = Json{{"refreshToken", "r"}};
  const std::string mcp_with_tokens = Json{{"mcpServers", Json{{"a", entry_with_token}}}}.dump();
  const Json new_servers{{"n", Json::object()}};
  struct Case {
    const char* name;
    Json document;
    bool settings_written;
    std::optional<Json> mcp_written;  // nullopt: left alone
  };
  // Servers are compared with the copy in the stored settings, not with "mcp.json", so the extra
  // token is no change and survives an update of the theme. Missing servers count as none: against
  // the stored "a" that is a change, and "mcp.json" is emptied. The float case needs a strict
  // comparison, because Json holds 55 and 55.0 to be equal though they are written differently.
  const Case cases[] = {
      {"equal document", stored, false, std::nullopt},
      {"theme only", defaults_with({{"mcpServers", old_servers}, {"theme", "light"}}), true, std::nullopt},
      {"integer now a float", defaults_with({{"mcpServers", old_servers}, {"canvasDotsBrightness", 55.0}}), true,
       std::nullopt},
      {"servers changed", defaults_with({{"mcpServers", new_servers}}), true, Json{{"mcpServers", new_servers}}},
      {"servers missing", Json{{"theme", "dark"}}, true, Json{{"mcpServers", Json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime);
    put(settings_file, stored.dump());
    put(mcp_file, mcp_with_tokens);

    EXPECT_EQ(update_ok(c.document), c.document);
    EXPECT_EQ(slurp(settings_file), c.settings_written ? pretty(c.document) : stored.dump());
    // When the servers did change, the whole file is replaced and the token goes with it.
    EXPECT_EQ(slurp(mcp_file), c.mcp_written ? pretty(*c.mcp_written) : mcp_with_tokens);
  }
}

// An update compares against the document as stored. What this process wrote or read last stands
// for it only while the file is that very version: a file replaced, changed in place or removed
// by another program since is read again.
TEST_F(Settings, UpdateSeesWhatAnotherProgramDidToTheFile) {
  const Json mine{{"theme", "light"}};
  const Json servers{{"s", Json::object()}};
  // Differs from the first document in its servers alone, so sending that document again amounts
  // to removing them.
  const Json theirs{{"mcpServers", servers}, {"theme", "light"}};
  struct Case {
    const char* name;
    void (*change)(const fs::path& file, const Json& theirs);
  };
  const Case cases[] = {
      {"replaced by rename",
       [](const fs::path& file, const Json& value) {
         put(file.string() + ".new", value.dump());
         fs::rename(file.string() + ".new", file);
       }},
      {"rewritten in place", [](const fs::path& file, const Json& value) { put(file, value.dump()); }},
      {"removed", [](const fs::path& file, const Json&) { fs::remove(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime);
    // From here on this process knows the document it wrote, which the change below makes out of
    // date.
    EXPECT_EQ(update_ok(mine), mine);
    EXPECT_EQ(slurp(settings_file), pretty(mine));
    c.change(settings_file, theirs);
    // The entry "kept" disappears only if the update notices servers in the changed settings file.
    put(mcp_file, "{\"mcpServers\":{\"kept\":{}}}");

    // The same document again: written back over their change, and their servers' removal
    // reaches "mcp.json". A removed file counts as the defaults, whose servers are none as well.
    EXPECT_EQ(update_ok(mine), mine);
    // Had the update compared with its own last write, it would have found both equal and left the
    // other program's content in place.
    EXPECT_EQ(slurp(settings_file), pretty(mine));
    // With the file removed neither side has servers, so "mcp.json" keeps its entry, while the
    // theme still differs from the defaults and is written.
    const bool had_servers = std::string(c.name) != "removed";
    EXPECT_EQ(slurp(mcp_file), had_servers ? pretty(Json{{"mcpServers", Json::object()}})
                                           : std::string("{\"mcpServers\":{\"kept\":{}}}"));
  }

  // Unchanged since this process wrote it: an equal document writes nothing.
  const auto before = file_stamp(settings_file);
  EXPECT_EQ(update_ok(mine), mine);
  // A needless rewrite would leave equal bytes, so the stamp is compared instead.
  EXPECT_EQ(file_stamp(settings_file), before);
}

TEST_F(Settings, ServersThatAreNotAnObjectCountAsEmpty) {
  put(settings_file, Json{{"mcpServers", Json::object()}}.dump());
  // The text "x" counts as no servers, the same as the stored empty object, so "mcp.json" is not
  // made, though the settings keep the text as given.
  EXPECT_EQ(update_ok(Json{{"mcpServers", "x"}}), Json({{"mcpServers", "x"}}));
  EXPECT_FALSE(fs::exists(mcp_file));

  // The other way round: the stored 7 counts as none, so a real entry is a change and gets
  // written.
  put(settings_file, Json{{"mcpServers", 7}}.dump());
  const Json servers{{"a", Json::object()}};
  update_ok(Json{{"mcpServers", servers}});
  EXPECT_EQ(parsed(mcp_file), Json({{"mcpServers", servers}}));
}

TEST_F(Settings, StoredValueThatIsNotAnObject) {
  for (const std::string stored : {"[1,2]", "\"light\"", "null", "7"}) {
    SCOPED_TRACE(stored);
    fs::remove_all(runtime);
    put(settings_file, stored);
    // This folder would start the migration if the stored value were an object without a profile
    // list.
    fs::create_directories(managed_profile);
    // Read as the defaults, never migrated, and left on disk as it is.
    EXPECT_EQ(read_ok(), settings_default());
    EXPECT_EQ(slurp(settings_file), stored);

    const Json replacement{{"theme", "light"}};
    // An update does replace such a value, and stores the document as given, without the defaults.
    EXPECT_EQ(update_ok(replacement), replacement);
    EXPECT_EQ(parsed(settings_file), replacement);
  }
}

TEST_F(Settings, RuntimeFolderErrorsPassThrough) {
  // Neither file can be located without the data folder, so both calls hand on the shell's reason
  // behind the same prefix.
  shell->fail_local_data_dir("no home folder");
  const std::string expected = "Failed to resolve local app data dir: no home folder";
  EXPECT_EQ(read_settings(app).error(), expected);
  EXPECT_EQ(update_settings(app, Json::object()).error(), expected);
}

TEST_F(Settings, ServerStoreWriteFailureComesAfterTheSettingsWrite) {
  // A folder that is not empty cannot be replaced by a file, so the servers' write is bound to
  // fail.
  fs::create_directories(mcp_file / "inner");
  const Json document{{"mcpServers", {{"a", Json::object()}}}};
  auto r = update_settings(app, document);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to atomically replace " + mcp_file.string() + ": Is a directory");
  // The two files are not changed as one: after this error the settings already hold the new
  // document, and a caller must not take the failure to mean that nothing was written.
  EXPECT_EQ(parsed(settings_file), document);
}

TEST_F(Settings, ConcurrentReadChangeWriteUnderTheLockLosesNothing) {
  constexpr int kThreads = 16;
  auto path = settings_path(app);
  ASSERT_TRUE(path.ok()) << path.error();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes just its own slot, so the vector needs
  // no lock.
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Held from the read to the end of the update. An update replaces the whole document, so if
      // two threads read the same version, the later write would drop the key added by the earlier
      // one.
      const PathLock lock(*path);
      auto current = read_settings(app);
      if (!current.ok()) {
        errors[i] = current.error();
        return;
      }
      (*current)["thread" + std::to_string(i)] = i;
      auto written = update_settings(app, std::move(*current));
      if (!written.ok()) errors[i] = written.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(errors[i], "") << i;

  const Json result = read_ok();
  // The first read supplies the 40 defaults and each of the 16 threads adds one key, which makes
  // 56.
  EXPECT_EQ(result.size(), 40u + kThreads);
  // The fallback -1 is no thread's number, so a lost key shows as a mismatch.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(result.value("thread" + std::to_string(i), -1), i);
  // Once the threads are joined no lock may remain registered for the path.
  EXPECT_EQ(live_path_locks(), 0u);
}

}  // namespace
}  // namespace velkor::store
