/*
 * Builds small folder trees in temporary folders and checks the JSON answers, or the exact refusal
 * texts, that the store's browsing and preview functions give for them. The early tests cover
 * small helpers for roots, protected paths and limits; the fixtures then take whole payloads
 * through path resolving, listing and reading. System commands take a path as it stands, while
 * workspace commands first try it inside a workspace root and then fall back to existing paths.
 * Answers carry canonical paths, so expected ones must be built from the fixture's canonical
 * folder.
 */
#include "store/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/unique_fd.h"
#include "support/env_guard.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::put;
using testing::TempDir;

// Refusals are compared as whole strings, so a change of wording in the store has to be made here
// too.
const char* const kProtected = "This system path is protected and cannot be opened.";
const char* const kNotAFile = "Select a file to preview, not a folder.";
const char* const kBinary = "This binary file cannot be shown as text.";

// The "ok: " prefix turns an unexpected success into text that matches no refusal, so the failed
// comparison prints the answer that came back instead of reading an error that is not there.
std::string error_of(const Result<Json>& r) { return r.ok() ? "ok: " + r->dump() : r.error(); }

// Keeps the order of the entries, so comparing the result with a list checks sorting as well as
// content. A listing without "entries", or an entry without a string name, throws and fails the
// test.
std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.at("entries")) out.push_back(e.at("name").get<std::string>());
  return out;
}

// The real path of the test's folder, since every answer carries real paths.
fs::path real(const fs::path& p) { return fs::canonical(p); }

TEST(SystemRoots, WorkspaceIsTheTrimmedStringElseNull) {
  EnvGuard env;
  // A fixed home makes the answer independent of the machine, so the whole object can be compared.
  env.set("HOME", "/home/someone");
  struct Case {
    Json payload;
    Json workspace;
  };
  const Case cases[] = {
      {Json{{"workspaceRoot", "  /Users/me/proj \n"}}, "/Users/me/proj"},
      {Json{{"workspaceRoot", 5}}, nullptr},
      {Json{{"workspaceRoot", ""}}, nullptr},
      {Json{{"workspaceRoot", "   "}}, nullptr},
      {Json::object(), nullptr},
      {nullptr, nullptr},
      {Json::array({"/x"}), nullptr},
      // The file system is not consulted.
      {Json{{"workspaceRoot", "relative/not/there"}}, "relative/not/there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Comparing the complete object also catches a missing or an extra member, not just a wrong
    // workspace.
    EXPECT_EQ(system_roots(c.payload), (Json{{"home", "/home/someone"}, {"root", "/"}, {"workspace", c.workspace}}));
  }
}

TEST(SystemRoots, HomeIsNullWithoutAHomeFolder) {
  EnvGuard env;
  // All four variables are cleared so that none of them can supply a home folder.
  for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
  EXPECT_EQ(system_roots(Json::object()), (Json{{"home", nullptr}, {"root", "/"}, {"workspace", nullptr}}));
}

TEST(ProtectedSystemPath, RootsAndWhatLiesBelowThem) {
  // Matching ignores case, repeated slashes and "." parts, and takes a backslash as a separator.
  // It works on whole path parts counted from the root: "/bin" is protected but "/binaries" is
  // not, and an "etc" further down, as in "/home/u/etc/passwd", does not count.
  const std::pair<const char*, bool> cases[] = {
      {"/etc", true},
      {"/etc/", true},
      {"/private/etc/hosts", true},
      {"/System/Library", true},
      {"/usr/local/bin/tool", true},
      {"/USR/bin", true},
      {"/bin", true},
      {"/sbin/init", true},
      {"/proc/self/environ", true},
      {"/proc/1/maps", true},
      {"/sys/kernel", true},
      {"/dev/null", true},
      {"//etc//passwd", true},
      {"/./etc/passwd", true},
      {"\\etc\\passwd", true},
      {"/binaries", false},
      {"/Users", false},
      {"/", false},
      {"", false},
      {"/procfs", false},
      {"/device/x", false},
      {"/home/u/etc/passwd", false},
      {"/private/etcetera", false},
      // Textual only: ".." is not resolved here.
      {"/tmp/../etc/passwd", false},
  };
  for (const auto& [path, denied] : cases) EXPECT_EQ(is_protected_system_path(path), denied) << path;
}

// Two steps are checked together: the argument reader yields a number or nothing, then
// effective_limit puts in the default for nothing and holds a number between 1 and the cap. So 0
// becomes 1 and 5000 becomes 2000, while 10.5 is no integer and gives 1000.
TEST(Limits, NonNegativeIntegersOnlyWithDefaultAndCap) {
  struct Case {
    const char* payload;
    std::size_t limit;
  };
  const Case cases[] = {
      {R"({})", 1000},
      {R"({"limit":0})", 1},
      {R"({"limit":1})", 1},
      {R"({"limit":10})", 10},
      {R"({"limit":2000})", 2000},
      {R"({"limit":2001})", 2000},
      {R"({"limit":5000})", 2000},
      {R"({"limit":10.5})", 1000},
      {R"({"limit":-3})", 1000},
      {R"({"limit":"50"})", 1000},
      {R"({"limit":1e3})", 1000},
      {R"({"limit":null})", 1000},
      {R"({"limit":true})", 1000},
      {R"({"limit":99999999999999999999999})", 1000},
  };
  for (const auto& c : cases) {
    // The payload is parsed from text so that numbers get the types a real request would give
    // them. Both 1e3 and a number too large for 64 bits parse as floating point, so they end at
    // the default of 1000, not at the cap of 2000.
    const Json payload = Json::parse(c.payload);
    EXPECT_EQ(effective_limit(non_negative_integer_arg(payload, "limit"), 1000, 2000), c.limit) << c.payload;
  }
  // A value built in the process may be a signed integer.
  EXPECT_EQ(non_negative_integer_arg(Json{{"limit", 7}}, "limit"), 7u);
  // A negative signed value must be refused before any conversion to unsigned, where -7 would turn
  // into a huge limit.
  EXPECT_EQ(non_negative_integer_arg(Json{{"limit", -7}}, "limit"), std::nullopt);
  EXPECT_EQ(non_negative_integer_arg(Json::array({1}), "limit"), std::nullopt);
}

// Gives each test an empty folder of its own and a helper for listings that are expected to
// succeed.
class Listing : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised from tmp, so tmp has to stay declared above it. The canonical form matters where
  // the temporary folder is itself reached through a link, since the listing's "path" is compared
  // with it.
  fs::path dir = real(tmp.path());

  // Uses EXPECT because ASSERT needs a function that returns void. After a failure it hands back a
  // null Json, so the failure is recorded here and the caller's own checks will usually fail too.
  Json list(Json payload) {
    auto out = list_system_directory(payload);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : Json();
  }
};

TEST_F(Listing, FoldersFirstThenFoldedNames) {
  put(dir / "b.txt", "bb");
  put(dir / "A.txt", "a");
  fs::create_directory(dir / "src");
  fs::create_directory(dir / ".git");
  const Json visible = list(Json{{"path", dir.string()}});
  // "src" comes first only because it is a folder; by name alone it would follow both files.
  // ".git" is left out because hidden items have to be asked for.
  EXPECT_EQ(names(visible), (std::vector<std::string>{"src", "A.txt", "b.txt"}));
  EXPECT_EQ(visible["path"], dir.string());
  EXPECT_EQ(visible["parent"], dir.parent_path().string());
  EXPECT_EQ(visible["truncated"], false);
  // A folder reports size 0 whatever it holds; a file reports its length in bytes.
  EXPECT_EQ(visible["entries"][0], (Json{{"name", "src"}, {"isDir", true}, {"size", 0}}));
  EXPECT_EQ(visible["entries"][2], (Json{{"name", "b.txt"}, {"isDir", false}, {"size", 2}}));

  EXPECT_EQ(names(list(Json{{"path", dir.string()}, {"includeHidden", true}})),
            (std::vector<std::string>{".git", "src", "A.txt", "b.txt"}));
  // Only the boolean true shows hidden items.
  EXPECT_EQ(names(list(Json{{"path", dir.string()}, {"includeHidden", "true"}})),
            (std::vector<std::string>{"src", "A.txt", "b.txt"}));
}

TEST_F(Listing, UnicodeLowerCasingByteOrderAndPrefixes) {
  // The literal for "Éclair" is split because a hex escape takes in every hex digit after it, and
  // the "c" of "clair" would be read as part of \x89. The names starting with sigma need no split,
  // as "i" and "z" are not hex digits.
  for (const char* name : {"zeta",
                           "\xC3\x89"
                           "clair",
                           "eclair", "abc", "ab", "AB-", "\xCE\xA3igma", "\xCF\x83z"}) {
    put(dir / name, "");
  }
  // "É" folds to "é" (C3 A9), which sorts after every ASCII letter; "Σ" folds to "σ" (CF 83) and
  // sorts with it; a name that is a prefix of another comes first.
  EXPECT_EQ(names(list(Json{{"path", dir.string()}})), (std::vector<std::string>{"ab", "AB-", "abc", "eclair", "zeta",
                                                                                 "\xC3\x89"
                                                                                 "clair",
                                                                                 "\xCE\xA3igma", "\xCF\x83z"}));
}

// The sort has to be stable: names that fold to the same text compare equal and must stay as the
// folder read delivered them. Taking the expected order from a directory iterator avoids assuming
// one, and also holds where the file system ignores case and the three names are a single file.
TEST_F(Listing, NamesEqualWhenFoldedKeepTheFileSystemOrder) {
  for (const char* name : {"README", "readme", "ReadMe"}) put(dir / name, "");
  std::vector<std::string> read_order;
  for (const auto& e : fs::directory_iterator(dir)) read_order.push_back(e.path().filename().string());
  EXPECT_EQ(names(list(Json{{"path", dir.string()}})), read_order);
}

TEST_F(Listing, LinksAreNeverFoldersAndHaveTheirOwnSize) {
  fs::create_directory(dir / "real");
  put(dir / "real" / "f", "12345");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The target does not exist, so an entry with a size proves that the link itself was examined.
  // Its size is the length of the target text, 14 bytes for "nowhere-at-all".
  fs::create_symlink("nowhere-at-all", dir / "dangling");
  const Json listing = list(Json{{"path", dir.string()}});
  EXPECT_EQ(listing["entries"],
            (Json::array({Json{{"name", "real"}, {"isDir", true}, {"size", 0}},
                          Json{{"name", "dangling"}, {"isDir", false}, {"size", std::string("nowhere-at-all").size()}},
                          Json{{"name", "link"}, {"isDir", false}, {"size", (dir / "real").string().size()}}})));
  // Listing through the link lists its target by the real path.
  EXPECT_EQ(list(Json{{"path", (dir / "link").string()}})["path"], (dir / "real").string());
}

TEST_F(Listing, ACutListingIsTheStartOfTheWholeSortedOrder) {
  // Folders, files and links in mixed case, among them names equal once lower-cased: every cut
  // answers exactly the first items of the uncut listing, in the same order.
  for (int i = 0; i < 40; ++i) {
    // 17 and 40 share no factor, so i * 17 % 40 gives each number from 0 to 39 once but out of
    // order: 0, 17, 34, 11 and so on. Items are therefore not created in sorted order.
    const std::string n = std::to_string((i * 17) % 40);
    if (i % 5 == 0) {
      fs::create_directory(dir / ("Dir" + n));
    } else if (i % 7 == 0) {
      fs::create_symlink(dir, dir / ("link" + n));
    } else {
      // For i = 1 this makes "File17" with one byte and the next line "file17" with none. Where
      // case matters to the file system, the two fold to the same name but differ in size, so a
      // cut that swaps them is noticed.
      put(dir / ((i % 2 ? "File" : "file") + n), std::string(static_cast<std::size_t>(i), 'x'));
      put(dir / ((i % 2 ? "file" : "FILE") + n), "");
    }
  }
  // The limit is far above the number of items made here, so this listing is complete and can
  // serve as the reference for each cut.
  const Json whole = list(Json{{"path", dir.string()}, {"limit", 2000}});
  ASSERT_EQ(whole["truncated"], false);
  const std::size_t count = whole["entries"].size();
  // The limit stays below the full count, so each cut must report truncation. The small limits end
  // among the folders and the later ones among links and files.
  for (std::size_t limit = 1; limit < count; limit += 6) {
    const Json cut = list(Json{{"path", dir.string()}, {"limit", limit}});
    EXPECT_EQ(cut["truncated"], true);
    EXPECT_EQ(cut["entries"], Json(std::vector<Json>(whole["entries"].begin(), whole["entries"].begin() + limit)))
        << limit;
  }
}

TEST(ListedItemKind, TheFolderReadDecidesAndOnlyAnUnknownTypeIsLookedUp) {
  TempDir tmp;
  const fs::path dir = real(tmp.path());
  fs::create_directory(dir / "folder");
  put(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink("nowhere", dir / "dangling");
  // Names are looked up relative to this open folder. O_DIRECTORY makes the open fail if the path
  // is anything but a folder.
  const os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Stops here on a bad descriptor, because failed lookups could let the cases that expect false
  // pass for the wrong reason.
  ASSERT_TRUE(fd.valid());
  struct Case {
    unsigned char type;
    const char* name;
    bool folder;
  };
  // The type byte is the one a directory read returns, and some file systems leave it as
  // DT_UNKNOWN. Names are chosen to contradict known types: "gone" does not exist yet counts as a
  // folder, and "folder" is one yet does not. That shows no lookup took place.
  const Case cases[] = {
      // A known type is taken as it is, whatever the name now holds (even nothing).
      {DT_DIR, "gone", true},
      {DT_REG, "folder", false},
      {DT_LNK, "to-folder", false},
      {DT_FIFO, "x", false},
      // An unknown type is looked up without following links.
      {DT_UNKNOWN, "folder", true},
      {DT_UNKNOWN, "file", false},
      {DT_UNKNOWN, "to-folder", false},
      {DT_UNKNOWN, "dangling", false},
      {DT_UNKNOWN, "gone", false},
  };
  for (const auto& c : cases) {
    // The type is cast to int for the message, since an unsigned char would print as a character.
    EXPECT_EQ(listed_item_is_folder(c.type, fd.get(), c.name), c.folder) << c.name << " " << int(c.type);
  }
}

TEST_F(Listing, NamesThatAreNotUtf8AreShownWithReplacement) {
  // The byte FF can never occur in UTF-8, so it becomes one replacement character, EF BF BD, and
  // the rest of the name stays. The test needs a file system that accepts such bytes in names.
  put(dir / "bad\xFF.txt", "");
  EXPECT_EQ(names(list(Json{{"path", dir.string()}})), std::vector<std::string>{"bad\xEF\xBF\xBD.txt"});
}

TEST_F(Listing, LimitsDefaultsCapsAndTruncationAtTheEdge) {
  // 2001 files are one more than the cap of 2000, so even the largest permitted listing is cut.
  // Starting at 10000 keeps the names equally long, which makes text order the same as number
  // order.
  for (int i = 0; i < 2001; ++i) put(dir / ("f" + std::to_string(10000 + i)), "");
  struct Case {
    Json limit;  // null: not sent
    std::size_t count;
    bool truncated;
  };
  const Case cases[] = {
      {nullptr, 1000, true}, {0, 1, true},       {1, 1, true},     {2000, 2000, true}, {2001, 2000, true},
      {5000, 2000, true},    {10.5, 1000, true}, {-3, 1000, true}, {"50", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    Json payload{{"path", dir.string()}};
    // The member is left out altogether for a null case, which tests an absent limit and not a
    // null one.
    if (!c.limit.is_null()) payload["limit"] = c.limit;
    const Json listing = list(payload);
    // Has to stop the test on a mismatch, because the last kept entry is read by index below.
    ASSERT_EQ(listing["entries"].size(), c.count);
    EXPECT_EQ(listing["truncated"], c.truncated);
    // The cut drops the end of the sorted order.
    EXPECT_EQ(listing["entries"][0]["name"], "f10000");
    // With 1000 entries the last must be "f10999": the items are sorted first and cut afterwards.
    EXPECT_EQ(listing["entries"][c.count - 1]["name"], "f" + std::to_string(10000 + c.count - 1));
  }
  // Exactly at the limit nothing is cut.
  fs::remove(dir / "f12000");
  // With "f12000" removed exactly 2000 files are left, so the limit is reached but not passed.
  const Json full = list(Json{{"path", dir.string()}, {"limit", 2000}});
  EXPECT_EQ(full["entries"].size(), 2000u);
  EXPECT_EQ(full["truncated"], false);
  // Hidden items that are skipped do not count toward the limit.
  put(dir / ".hidden", "");
  EXPECT_EQ(list(Json{{"path", dir.string()}, {"limit", 2000}})["truncated"], false);
  // Once hidden items are wanted, ".hidden" is the 2001st item and the same limit cuts the
  // listing.
  EXPECT_EQ(list(Json{{"path", dir.string()}, {"limit", 2000}, {"includeHidden", true}})["truncated"], true);
}

TEST_F(Listing, WorkspaceListingDefaultsTo600AndNeverShowsHidden) {
  for (int i = 0; i < 700; ++i) put(dir / ("f" + std::to_string(1000 + i)), "");
  put(dir / ".env", "");
  // includeHidden is sent as true on purpose, and the workspace listing must ignore it. ".env"
  // would sort ahead of the "f" names, so "f1000" in first place shows it was left out. The empty
  // path stands for the workspace root itself.
  auto out = list_workspace_directory(Json{{"path", ""}, {"workspaceRoot", dir.string()}, {"includeHidden", true}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)["entries"].size(), 600u);
  EXPECT_EQ((*out)["truncated"], true);
  EXPECT_EQ((*out)["entries"][0]["name"], "f1000");
  // 700 visible files under a limit of 700 are not cut, so the skipped ".env" is not counted
  // either.
  out = list_workspace_directory(Json{{"path", "."}, {"workspaceRoot", dir.string()}, {"limit", 700}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)["entries"].size(), 700u);
  EXPECT_EQ((*out)["truncated"], false);
}

TEST_F(Listing, TheRootHasNoParent) {
  // A limit of 1 keeps the test independent of how much the machine's root folder holds.
  const Json listing = list(Json{{"path", "/"}, {"limit", 1}});
  EXPECT_EQ(listing["path"], "/");
  EXPECT_EQ(listing["parent"], nullptr);
  // Protected folders may be listed; only their files are kept from previews.
  EXPECT_EQ(list(Json{{"path", " /etc "}, {"limit", 1}})["parent"], "/");
}

TEST_F(Listing, Refusals) {
  put(dir / "file.txt", "x");
  const std::string missing = (dir / "missing").string();
  struct Case {
    Json payload;
    std::string error;
  };
  // A path that is absent or not a string counts as missing. An empty string is a string, so it
  // goes on to be resolved and fails there, which is why that message has nothing between
  // "resolve" and the colon.
  const Case cases[] = {
      {Json::object(), "Missing path."},
      {Json{{"path", 1}}, "Missing path."},
      {nullptr, "Missing path."},
      {Json{{"path", ""}}, "Failed to resolve : No such file or directory"},
      {Json{{"path", missing}}, "Failed to resolve " + missing + ": No such file or directory"},
      {Json{{"path", (dir / "file.txt").string()}}, "Not a directory."},
      // No "file://" handling in this command.
      {Json{{"path", "file://" + dir.string()}},
       "Failed to resolve file://" + dir.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(list_system_directory(c.payload)), c.error) << c.payload.dump();

  // Called directly, the raw listing has no resolving step before it, so a missing folder is
  // reported as a failed open and not as a failed resolve.
  EXPECT_EQ(error_of(list_directory_raw(missing, false, 1)),
            "Could not open " + missing + ": No such file or directory");
  EXPECT_EQ(error_of(list_directory_raw(dir / "file.txt", false, 1)), "Not a directory.");
}

// Places the workspace one level below the temporary folder, so that tests can create siblings
// outside the workspace that still lie within the temporary folder.
class Browsable : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = real(tmp.path());
  fs::path ws = base / "ws";
  void SetUp() override { fs::create_directories(ws / "src"); }

  // Folds both outcomes into one string, so a single comparison covers a resolved path or a
  // refusal. The prefix keeps an error text from being mistaken for a path.
  std::string resolve(Json payload) {
    auto out = resolve_ui_browsable_path(payload);
    return out.ok() ? out->string() : "error: " + out.error();
  }
};

TEST_F(Browsable, FileSchemeAndLineReferencesAreCut) {
  put(ws / "src" / "app.ts", "");
  put(ws / "notes", "");
  // A file whose real name ends like a line reference. It shows that "a.rs:12:5" loses only its
  // last part and resolves to "a.rs:12".
  put(ws / "a.rs:12", "");
  put(ws / "C", "");
  const std::pair<std::string, fs::path> cases[] = {
      {"src/app.ts:42", ws / "src" / "app.ts"},
      {"src/app.ts:10-20", ws / "src" / "app.ts"},
      {"  src/app.ts  ", ws / "src" / "app.ts"},
      {"notes:", ws / "notes"},
      {"a.rs:12:5", ws / "a.rs:12"},
      {"C:", ws / "C"},
      {"file://" + (ws / "src").string() + ":12", ws / "src"},
      {"", ws},
      {".", ws},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(resolve(Json{{"path", path}, {"workspaceRoot", ws.string()}}), want.string()) << path;
  }
  // Without a workspace root an absolute path still resolves.
  EXPECT_EQ(resolve(Json{{"path", "file://" + (ws / "src").string() + ":12"}}), (ws / "src").string());
}

TEST_F(Browsable, WorkerRefusalsFallBackToExistingPaths) {
  fs::create_directory(base / "other-sibling-folder");
  const Json root = ws.string();
  // The workspace rule refuses "..", but the joined path exists, so the fallback accepts it.
  EXPECT_EQ(resolve(Json{{"path", "../other-sibling-folder"}, {"workspaceRoot", root}}),
            (base / "other-sibling-folder").string());
  // When no fallback finds anything, the answer is the refusal from the first attempt and not a
  // "not found" from a later one.
  EXPECT_EQ(resolve(Json{{"path", "../no-such-sibling"}, {"workspaceRoot", root}}),
            "error: Worker paths must stay inside the workspace.");
  // "/etc" does exist, but a protected path is not accepted as a fallback, so the first refusal
  // stands here as well.
  EXPECT_EQ(resolve(Json{{"path", "/etc"}, {"workspaceRoot", root}}),
            "error: Worker path is outside the workspace: /etc");
  EXPECT_EQ(resolve(Json{{"workspaceRoot", root}}), "error: Missing path");
  EXPECT_EQ(resolve(Json{{"path", 3}, {"workspaceRoot", root}}), "error: Missing path");
}

// Offers one helper for refusals and two for successful previews; text and data return a null Json
// after recording a failure.
class Preview : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = real(tmp.path());

  std::string text_error(Json payload) { return error_of(read_system_file_text(payload)); }
  Json text(Json payload) {
    auto out = read_system_file_text(payload);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : Json();
  }
  Json data(Json payload) {
    auto out = read_system_file_data_url(payload);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : Json();
  }
};

TEST_F(Preview, TextIsCutAtTheLimitExactly) {
  // 400000 bytes is both the default and the cap for text. The second file is one byte longer,
  // which is the smallest file that must be reported as truncated.
  const std::string exact(400000, 'a');
  put(dir / "exact.txt", exact);
  put(dir / "over.txt", exact + "b");
  EXPECT_EQ(text(Json{{"path", (dir / "exact.txt").string()}}), (Json{{"content", exact}, {"truncated", false}}));
  EXPECT_EQ(text(Json{{"path", (dir / "over.txt").string()}}), (Json{{"content", exact}, {"truncated", true}}));
  // Larger requests are capped.
  EXPECT_EQ(text(Json{{"path", (dir / "over.txt").string()}, {"maxBytes", 10000000}}),
            (Json{{"content", exact}, {"truncated", true}}));

  put(dir / "small.txt", "hello");
  struct Case {
    Json max_bytes;
    Json content;
    bool truncated;
  };
  // The five bytes of "hello" are cut at 4 and whole at 5. A limit of 0 is raised to 1 and keeps
  // "h", while 12.5, "3" and -1 are no valid limits, so the default applies and the text comes
  // back whole.
  const Case cases[] = {
      {0, "h", true},      {1, "h", true},         {4, "hell", true},     {5, "hello", false},
      {6, "hello", false}, {12.5, "hello", false}, {"3", "hello", false}, {-1, "hello", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(Json{{"path", (dir / "small.txt").string()}, {"maxBytes", c.max_bytes}}),
              (Json{{"content", c.content}, {"truncated", c.truncated}}))
        << c.max_bytes.dump();
  }
}

TEST_F(Preview, ZeroBytesOnlyCountWithinTheKeptBytes) {
  // The length is passed because building a string from the bare literal would stop at the zero
  // byte. That byte is at offset 10, so a limit of 5 leaves it out and a limit of 11 is the
  // smallest that takes it in.
  put(dir / "bin", std::string("0123456789\0rest", 15));
  put(dir / "edge", std::string("abcde\0", 6));
  const auto path = (dir / "bin").string();
  EXPECT_EQ(text_error(Json{{"path", path}}), kBinary);
  EXPECT_EQ(text(Json{{"path", path}, {"maxBytes", 5}}), (Json{{"content", "01234"}, {"truncated", true}}));
  EXPECT_EQ(text_error(Json{{"path", path}, {"maxBytes", 11}}), kBinary);
  // The byte read past the limit only tells that the file is longer.
  EXPECT_EQ(text(Json{{"path", (dir / "edge").string()}, {"maxBytes", 5}}),
            (Json{{"content", "abcde"}, {"truncated", true}}));
}

TEST_F(Preview, InvalidUtf8AndCutCharactersBecomeReplacements) {
  // E9 opens a three-byte UTF-8 sequence, but "!" cannot continue it. Only E9 is replaced, and "!"
  // must survive.
  put(dir / "latin1", "caf\xE9!");
  // Two euro signs take six bytes. A limit of 4 keeps the first sign and one byte of the second,
  // which becomes a replacement character, so the content is again six bytes long: the limit
  // counts bytes read, not bytes returned.
  put(dir / "euro", "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(text(Json{{"path", (dir / "latin1").string()}})["content"], "caf\xEF\xBF\xBD!");
  EXPECT_EQ(text(Json{{"path", (dir / "euro").string()}, {"maxBytes", 4}}),
            (Json{{"content", "\xE2\x82\xAC\xEF\xBF\xBD"}, {"truncated", true}}));
}

TEST_F(Preview, EmptyFiles) {
  // An empty file is valid text, and its type still follows from the name. The data URL then ends
  // right after the comma.
  put(dir / "empty.png", "");
  EXPECT_EQ(text(Json{{"path", (dir / "empty.png").string()}}), (Json{{"content", ""}, {"truncated", false}}));
  EXPECT_EQ(data(Json{{"path", (dir / "empty.png").string()}}),
            (Json{{"dataUrl", "data:image/png;base64,"}, {"mimeType", "image/png"}, {"truncated", false}}));
}

TEST_F(Preview, FileSchemeOnlyForTheTextPreview) {
  put(dir / "a.txt", "x");
  const std::string url = "file://" + (dir / "a.txt").string();
  EXPECT_EQ(text(Json{{"path", "  " + url + " "}})["content"], "x");
  // The data URL command takes the prefix as part of the name, so the untouched URL appears in the
  // message.
  EXPECT_EQ(error_of(read_system_file_data_url(Json{{"path", url}})),
            "Failed to resolve " + url + ": No such file or directory");
  // Neither cuts a line reference.
  const std::string with_line = (dir / "a.txt").string() + ":3";
  EXPECT_EQ(text_error(Json{{"path", with_line}}), "Failed to resolve " + with_line + ": No such file or directory");
}

TEST_F(Preview, ProtectedAndSpecialFilesAreRefusedWithoutBlocking) {
  // The links have harmless names inside the test folder, so they are refused only if the check
  // looks at the resolved target.
  fs::create_symlink("/etc/passwd", dir / "passwd-link");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  // Both folders must exist, because the path through them in the cases below is resolved part by
  // part. Of its eight ".." parts two leave "b" and "a" and six climb from the test folder; any
  // surplus stays at the root.
  fs::create_directories(dir / "a" / "b");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait forever
  // and hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "pipe-link");

  // A listening socket in the folder.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // sun_path is a short fixed array. The strict comparison leaves room for the final zero, which
  // the zeroed addr already supplies.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's entry in the folder, which is what the preview meets.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  const std::pair<std::string, const char*> cases[] = {
      {"/etc/passwd", kProtected},
      {"/proc/self/environ", kProtected},
      {"/proc/self/maps", kProtected},
      {"/proc/sys/kernel/hostname", kProtected},
      {"/sys", kProtected},
      {"/dev/zero", kProtected},
      {(dir / "passwd-link").string(), kProtected},
      {(dir / "zero-link").string(), kProtected},
      {(dir / "a" / "b" / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".." / "etc" / "passwd").string(),
       kProtected},
      {dir.string(), kNotAFile},
      {(dir / "pipe").string(), kNotAFile},
      {(dir / "pipe-link").string(), kNotAFile},
      {sock_path, kNotAFile},
  };
  // Both previews must refuse each path with the same text, so neither offers a way around the
  // other.
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(text_error(Json{{"path", path}}), error) << path;
    EXPECT_EQ(error_of(read_system_file_data_url(Json{{"path", path}})), error) << path;
  }
  ::close(sock);
}

TEST_F(Preview, MissingPathTexts) {
  // The wording differs by command: the text previews say "Missing file path", the system data URL
  // "Missing path." with a full stop and the workspace one the same without it. A blank string is
  // not missing; it is trimmed and fails when resolved.
  EXPECT_EQ(text_error(Json::object()), "Missing file path");
  EXPECT_EQ(error_of(read_system_file_data_url(Json{{"path", false}})), "Missing path.");
  EXPECT_EQ(error_of(read_workspace_file_preview(Json{{"workspaceRoot", dir.string()}})), "Missing file path");
  EXPECT_EQ(error_of(read_workspace_file_data_url(nullptr)), "Missing path");
  EXPECT_EQ(text_error(Json{{"path", " "}}), "Failed to resolve : No such file or directory");
}

TEST_F(Preview, DataUrlLimitsAndMimeType) {
  // One byte above the 4000000 byte cap, so even the largest request is cut.
  std::string bytes(4000001, '\0');
  // Filling with a varying pattern (0, DD, BB and so on) makes lost, repeated or shifted bytes
  // show up in the encoding.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  put(dir / "big.PNG", bytes);
  const auto path = (dir / "big.PNG").string();

  const Json by_default = data(Json{{"path", path}});
  EXPECT_EQ(by_default["mimeType"], "image/png");
  EXPECT_EQ(by_default["truncated"], true);
  EXPECT_EQ(by_default["dataUrl"],
            "data:image/png;base64," + base64_encode(std::string_view(bytes).substr(0, 2000000)));

  const Json capped = data(Json{{"path", path}, {"maxBytes", 10000000}});
  EXPECT_EQ(capped["truncated"], true);
  // Compares only the length. 4000000 / 3 is 1333333 whole groups of four characters, and the one
  // byte left over fills a final padded group, which is the extra 4.
  EXPECT_EQ(capped["dataUrl"].get<std::string>().size(),
            std::string("data:image/png;base64,").size() + 4000000 / 3 * 4 + 4);
  // A limit of 0 is raised to 1 here too, so one byte is encoded.
  EXPECT_EQ(data(Json{{"path", path}, {"maxBytes", 0}})["dataUrl"],
            "data:image/png;base64," + base64_encode(bytes.substr(0, 1)));

  // Exactly as long as the cap, so it must come back whole and not be marked as truncated.
  put(dir / "exact.gif", bytes.substr(0, 4000000));
  const Json exact = data(Json{{"path", (dir / "exact.gif").string()}, {"maxBytes", 4000000}});
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["dataUrl"], "data:image/gif;base64," + base64_encode(std::string_view(bytes).substr(0, 4000000)));
}

TEST_F(Preview, DataUrlsOfEveryLengthAroundAReadPiece) {
  // The file is encoded as it is read, in pieces of a few tens of kilobytes: lengths on either
  // side of piece and group boundaries, whole or cut, give the encoding of the bytes kept.
  std::string bytes(3 * 16384 * 2 + 7, '\0');
  // i * 131 alone would repeat every 256 bytes; mixing in i >> 5 makes neighbouring blocks differ,
  // so a piece encoded twice or out of place is detected.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 5));
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{49151}, std::size_t{49152},
                                 std::size_t{49153}, std::size_t{49154}, bytes.size()}) {
    put(dir / "f.bin", bytes.substr(0, size));
    for (const std::size_t limit : {std::size_t{1}, std::size_t{49152}, std::size_t{49153}, std::size_t{98000}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, limit " + std::to_string(limit));
      // For size 49154 and limit 49153 the kept part is 49153 bytes: 16384 whole groups and one
      // byte that needs padding. With size and limit both 49152 nothing is cut.
      const std::size_t kept = std::min(size, limit);
      EXPECT_EQ(data(Json{{"path", (dir / "f.bin").string()}, {"maxBytes", limit}}),
                (Json{{"dataUrl", "data:application/octet-stream;base64," + base64_encode(bytes.substr(0, kept))},
                      {"mimeType", "application/octet-stream"},
                      {"truncated", size > limit}}));
    }
  }
}

TEST(ImageMimeType, ByExtensionOnly) {
  // Only the text after the last dot of the last path part counts, in any case. ".png" is a name
  // without an extension, "/a.png/x" has its dot in a folder, and a trailing space makes the
  // extension an unknown one. None of these files needs to exist.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/PHOTO.JPEG", "image/jpeg"},
      {"/a/x.jpg", "image/jpeg"},
      {"/a/x.png", "image/png"},
      {"/a/x.Gif", "image/gif"},
      {"/a/x.webp", "image/webp"},
      {"/a/x.svg", "image/svg+xml"},
      {"/a/x.bmp", "image/bmp"},
      {"/a/x.ico", "image/x-icon"},
      {"/a/b.c.png", "image/png"},
      {"/a/notes.txt", "application/octet-stream"},
      {"/a/png", "application/octet-stream"},
      {"/a/.png", "application/octet-stream"},
      {"/a/x.", "application/octet-stream"},
      {"/a.png/x", "application/octet-stream"},
      {"/a/x.p\xFFg", "application/octet-stream"},
      {"/a/x.png ", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(guess_image_mime_type(path), mime) << path;
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Three bytes become four characters. "fo" is 66 6F, in groups of six bits 25, 38 and 60 with
  // two zero bits added, which gives "Zm8" and one "=". The cases with high bytes reach "+" and
  // "/", and would also show a signed char being shifted wrongly.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xFF", "+/8="},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
  // Appended piece by piece, whole groups of three first, the encoding is the same.
  const std::string text = "any carnal pleasure.";
  // The cut moves in steps of three because a shorter first piece would be padded at once, leaving
  // "=" in the middle. The text has 20 bytes, so the last cut is at 18 and two bytes remain.
  for (std::size_t cut = 0; cut <= text.size(); cut += 3) {
    // Starting with "x" shows that appending keeps what the string already holds.
    std::string out = "x";
    base64_append(out, std::string_view(text).substr(0, cut));
    base64_append(out, std::string_view(text).substr(cut));
    EXPECT_EQ(out, "x" + base64_encode(text)) << cut;
  }
}

// Keeps the workspace below the temporary folder, so a test can place a readable file beside it,
// and builds payloads that carry both the path and the root.
class WorkspacePreview : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = real(tmp.path());
  fs::path ws = base / "ws";
  void SetUp() override { fs::create_directories(ws / "src" / "deep"); }

  Json payload(const std::string& path) { return Json{{"path", path}, {"workspaceRoot", ws.string()}}; }
};

TEST_F(WorkspacePreview, ReadsFilesNamedAsTheUserSeesThem) {
  put(ws / "src" / "app.ts", "let x = 1;\n");
  put(ws / "logo.svg", "<svg/>");
  // Lies next to the workspace, where only a path with ".." reaches it from the root.
  put(base / "beside.txt", "outside the space");
  auto text = read_workspace_file_preview(payload("src/app.ts:42"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, (Json{{"content", "let x = 1;\n"}, {"truncated", false}}));
  // The six bytes of "<svg/>" make two whole groups, so the expected encoding has eight characters
  // and no padding.
  auto url = read_workspace_file_data_url(payload("file://" + (ws / "logo.svg").string()));
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(
      *url,
      (Json{{"dataUrl", "data:image/svg+xml;base64,PHN2Zy8+"}, {"mimeType", "image/svg+xml"}, {"truncated", false}}));
  // A readable file outside the space is still found through the fallbacks.
  text = read_workspace_file_preview(payload("../beside.txt"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ((*text)["content"], "outside the space");

  // An empty path resolves to the workspace folder itself, so it is refused as a folder and not as
  // a missing path.
  EXPECT_EQ(error_of(read_workspace_file_preview(payload(""))), kNotAFile);
  EXPECT_EQ(error_of(read_workspace_file_data_url(payload("src"))), kNotAFile);
}

TEST_F(WorkspacePreview, NeitherDotDotNorLinksReachProtectedFiles) {
  fs::create_symlink("/etc/passwd", ws / "passwd");
  fs::create_symlink("/etc", ws / "etc-dir");
  fs::create_symlink("/proc/self", ws / "me");
  std::string up;
  // Twelve steps up are meant to pass the root from the workspace, and from "src/deep" two of them
  // are used up first. Surplus steps stay at the root, so the exact depth of the temporary folder
  // does not matter.
  for (int i = 0; i < 12; ++i) up += "../";
  // Covers links to a file and to folders, absolute paths, and ".." with and without a prefix and
  // line reference. Whichever attempt finds the file, the protected check must apply to the path
  // it finally resolves to.
  const std::string cases[] = {
      "passwd",
      "etc-dir/passwd",
      "me/environ",
      "/etc/passwd",
      "/proc/self/environ",
      up + "etc/passwd",
      "src/deep/" + up + "etc/passwd",
      "file://" + up + "etc/passwd:1",
  };
  for (const auto& path : cases) {
    EXPECT_EQ(error_of(read_workspace_file_preview(payload(path))), kProtected) << path;
    EXPECT_EQ(error_of(read_workspace_file_data_url(payload(path))), kProtected) << path;
  }
  // The same holds when the space's folder itself lies in a protected tree.
  const auto out = read_workspace_file_preview(Json{{"path", "self/environ"}, {"workspaceRoot", "/proc"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), kProtected);
}

TEST_F(WorkspacePreview, ListingsKeepTheirTextualTest) {
  // A listing judges a fallback by its joined text, so a folder behind ".." can be listed even
  // when it is protected, just as the system listing can list it.
  std::string up;
  for (int i = 0; i < 12; ++i) up += "../";
  // The joined text begins with the workspace path and not with "/etc", and the textual check does
  // not resolve "..", so the fallback is accepted. The listing then reports the resolved path.
  auto listing = list_workspace_directory(payload(up + "etc"));
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ((*listing)["path"], "/etc");
  // Named directly, the protected folder is refused.
  EXPECT_EQ(error_of(list_workspace_directory(payload("/etc"))), "Worker path is outside the workspace: /etc");
}

}  // namespace
}  // namespace velkor::store
