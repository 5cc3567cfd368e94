#include "store/documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "store/path_lock.h"
#include "support/fake_shell.h"
#include "support/faulty_document_files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::store {
namespace {

using testing::names_in;
using testing::put;
using testing::slurp;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// With umask 0 the permission bits on disk are exactly the ones the code asked for.
class ZeroUmask {
 public:
  ZeroUmask() : saved_(::umask(0)) {}
  ~ZeroUmask() { ::umask(saved_); }
  ZeroUmask(const ZeroUmask&) = delete;
  ZeroUmask& operator=(const ZeroUmask&) = delete;

 private:
  mode_t saved_;
};

// The id of a process that has ended and been reaped: no process holds it now.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return pid;
}

class Documents : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>(data);
  app::App app{shell, std::make_shared<os::AsyncRuntime>()};
  fs::path runtime = data / "runtime";
};

TEST_F(Documents, RuntimeFoldersAreMadeOnDemandAndPrivate) {
  ZeroUmask umask_zero;
  auto dir = runtime_dir(app);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, runtime);
  EXPECT_EQ(mode_of(data), 0700u);  // a missing parent is made too, with the same mode
  EXPECT_EQ(mode_of(runtime), 0700u);
  ASSERT_TRUE(runtime_dir(app).ok());  // an existing folder is no error

  auto snapshots = nested_dir(app, "snapshots");
  ASSERT_TRUE(snapshots.ok()) << snapshots.error();
  EXPECT_EQ(*snapshots, runtime / "snapshots");
  EXPECT_EQ(mode_of(runtime / "snapshots"), 0700u);

  auto session = session_path(app);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(*session, runtime / "session.json");
  EXPECT_FALSE(fs::exists(*session));
}

// A process killed between a write's create and its rename leaves its temporary file behind; the
// first look of the next process at the runtime folder removes those of processes that are gone
// or that nobody has written for a while, and nothing else.
TEST_F(Documents, TheFirstLookAtTheRuntimeFolderRemovesAbandonedTemporaryFiles) {
  const std::string gone = std::to_string(ended_process());
  const std::string ours = std::to_string(::getpid());
  const auto old = fs::file_time_type::clock::now() - kStaleTempFileAge - std::chrono::minutes(1);
  const struct {
    std::string path;  // beneath the runtime folder
    bool aged;
    bool kept;
  } cases[] = {
      {".settings.json." + gone + ".1765000000000.0.tmp", false, false},
      {"snapshots/.board-1.json." + gone + ".1765000000000.12.tmp", false, false},
      {"a/b/.deep.json." + gone + ".1.2.tmp", false, true},  // deeper than documents go
      {".settings.json." + ours + ".1.2.tmp", true, true},   // this process's own write
      {".boards.json.1.1765000000000.3.tmp", false, true},   // a running process writing now
      {".mcp.json.1.1765000000000.4.tmp", true, false},      // running, but untouched for long
      {"settings.json", true, true},
      {".settings.json.tmp", true, true},
      {"." + gone + ".1.2.tmp", true, true},
      {"notes." + gone + ".1.2.tmp", true, true},
      {".notes." + gone + ".1.x.tmp", true, true},
      {".notes." + gone + ".1.2.tmp.bak", true, true},
  };
  for (const auto& c : cases) {
    put(runtime / c.path, "{}");
    if (c.aged) fs::last_write_time(runtime / c.path, old);
  }
  // A link of that naming is no file of a write: neither it nor what it names goes.
  put(tmp / "outside", "x");
  fs::create_symlink(tmp / "outside", runtime / (".link.json." + gone + ".1.2.tmp"));

  ASSERT_TRUE(runtime_dir(app).ok());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(runtime / c.path), c.kept) << c.path;
  EXPECT_TRUE(fs::is_symlink(runtime / (".link.json." + gone + ".1.2.tmp")));
  EXPECT_TRUE(fs::exists(tmp / "outside"));
}

// A folder outside the runtime tree is swept on its first use only, to the depth and for the
// documents its owner names; a link beneath it is not followed, whatever lies behind the link.
TEST_F(Documents, FoldersOutsideTheRuntimeTreeAreSweptOnFirstUseForTheirOwnDocuments) {
  const std::string gone = std::to_string(ended_process());
  const fs::path folder = tmp / "work" / ".velkor";
  const fs::path elsewhere = tmp / "elsewhere";
  const struct {
    fs::path path;
    bool kept;
  } cases[] = {
      {folder / (".state.json." + gone + ".1.2.tmp"), false},
      {folder / "kind" / "name" / (".state.json." + gone + ".1.2.tmp"), false},  // two levels down
      {folder / "a" / "b" / "c" / (".state.json." + gone + ".1.2.tmp"), true},   // deeper than asked
      {folder / (".notes.md." + gone + ".1.2.tmp"), true},                       // not a document named
      {folder / ".state.json.tmp", true},
      {elsewhere / (".state.json." + gone + ".1.2.tmp"), true},  // behind a link to a folder
  };
  for (const auto& c : cases) put(c.path, "{}");
  fs::create_symlink(elsewhere, folder / "linked");

  static constexpr std::string_view kDocuments[] = {"state.json"};
  remove_stale_temp_files_once(folder, 2, kDocuments);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;

  // Later uses of the folder leave it alone, also when named another way.
  const fs::path later = folder / (".state.json." + gone + ".3.4.tmp");
  put(later, "{}");
  remove_stale_temp_files_once(tmp / "work" / "." / ".velkor", 2, kDocuments);
  EXPECT_TRUE(fs::exists(later));
  // Without names, every document's leftovers go.
  remove_stale_temp_files(folder, 0);
  EXPECT_FALSE(fs::exists(later));
  EXPECT_FALSE(fs::exists(folder / (".notes.md." + gone + ".1.2.tmp")));
}

// The runtime folder is made once per process; one removed while the host runs is made again by
// the next write into it, and the nested folders by their next request.
TEST_F(Documents, RuntimeFolderRemovedBetweenWritesIsMadeAgain) {
  ZeroUmask umask_zero;
  auto first = session_path(app);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(write_json(*first, Json{{"n", 1}}).ok());

  fs::remove_all(data);
  auto again = session_path(app);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *first);
  // Nothing there reads as no document, not as an error.
  auto read = read_json(*again);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());

  ASSERT_TRUE(write_json(*again, Json{{"n", 2}}).ok());
  EXPECT_EQ(slurp(*again), "{\n  \"n\": 2\n}");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(runtime), 0700u);
  EXPECT_EQ(names_in(runtime), std::set<std::string>{"session.json"});

  fs::remove_all(runtime);
  auto nested = nested_dir(app, "worker-logs");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_TRUE(fs::is_directory(runtime / "worker-logs"));
  EXPECT_EQ(mode_of(runtime), 0700u);
}

// A stamp names one version of a file: the write's own stamp is the file's until something
// replaces or changes it.
TEST_F(Documents, StampsTellVersionsOfAFileApart) {
  const fs::path doc = tmp / "d" / "doc.json";
  EXPECT_FALSE(file_stamp(doc).has_value());
  auto written = write_atomic_stamped(doc, "[1]");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(file_stamp(doc), *written);

  auto read = read_json_stamped(doc);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value, Json::array({1}));
  EXPECT_EQ(read->stamp, *written);

  // Replaced by another writer with the same bytes, changed in place, or removed: another stamp.
  auto rewritten = write_atomic_stamped(doc, "[1]");
  ASSERT_TRUE(rewritten.ok());
  EXPECT_NE(*rewritten, *written);
  put(doc, "[22]");
  EXPECT_NE(file_stamp(doc), *rewritten);
  fs::remove(doc);
  EXPECT_FALSE(file_stamp(doc).has_value());

  // No document, or a recovered one (rewritten after the read), comes with no stamp.
  put(doc, "  ");
  read = read_json_stamped(doc);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->value.has_value());
  EXPECT_FALSE(read->stamp.has_value());
  put(doc, "[3] trailing");
  read = read_json_stamped(doc);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value, Json::array({3}));
  EXPECT_FALSE(read->stamp.has_value());
}

// Pieces land in order as one file whatever their sizes, also through short writes.
TEST_F(Documents, PiecesAreWrittenInOrder) {
  const std::string big(200000, 'b');
  const std::string mid(40000, 'm');
  std::vector<std::string_view> pieces = {"[", big, ",", "x", mid, ",", mid, "]"};
  std::string expected;
  for (const auto piece : pieces) expected += piece;
  for (const size_t limit : {size_t{0}, size_t{777}}) {
    SCOPED_TRACE(limit);
    testing::FaultyDocumentFiles files;
    files.limit_writes_to(limit);
    auto written = write_atomic_stamped(tmp / "p.json", pieces);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(slurp(tmp / "p.json"), expected);
  }
  std::vector<std::string_view> none;
  ASSERT_TRUE(write_atomic_stamped(tmp / "p.json", none).ok());
  EXPECT_EQ(slurp(tmp / "p.json"), "");
}

TEST_F(Documents, RuntimeFolderErrors) {
  // A regular file where the runtime folder belongs.
  fs::create_directories(data);
  put(runtime, "x");
  EXPECT_EQ(runtime_dir(app).error(), "Failed to create runtime dir: File exists");
  // Callers pass the runtime folder's error on unchanged.
  EXPECT_EQ(session_path(app).error(), "Failed to create runtime dir: File exists");
  EXPECT_EQ(nested_dir(app, "events").error(), "Failed to create runtime dir: File exists");
  EXPECT_EQ(read_or_default(app, "boards.json", Json::array()).error(), "Failed to create runtime dir: File exists");

  fs::remove(runtime);
  fs::create_directories(runtime);
  put(runtime / "events", "x");
  EXPECT_EQ(nested_dir(app, "events").error(), "Failed to create runtime subdir: File exists");

  shell->fail_local_data_dir("no home folder");
  EXPECT_EQ(runtime_dir(app).error(), "Failed to resolve local app data dir: no home folder");
  EXPECT_EQ(read_or_default(app, "boards.json", Json::array()).error(),
            "Failed to resolve local app data dir: no home folder");
}

TEST_F(Documents, ReadJsonOutcomes) {
  fs::create_directories(runtime);
  const fs::path doc = runtime / "doc.json";
  enum class Kind { Absent, Value, Error };
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file; "<dir>": a folder at the path
    Kind kind;
    Json value;
    std::string error;  // expected error text after "<path>: " is substituted
  };
  const std::string lone_brace_error = parse_json("{").error();
  const Case cases[] = {
      {"missing", std::nullopt, Kind::Absent, {}, ""},
      {"empty", "", Kind::Absent, {}, ""},
      {"unicode white space", " \t\r\n\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", Kind::Absent, {}, ""},
      {"pretty object", "{\n  \"b\": 1,\n  \"a\": [true, null, 1.5]\n}\n", Kind::Value,
       Json{{"a", Json::array({true, nullptr, 1.5})}, {"b", 1}}, ""},
      {"lone brace", "{", Kind::Error, {}, "Failed to parse " + doc.string() + ": " + lone_brace_error},
      {"not UTF-8",
       "\"caf\xE9\"",
       Kind::Error,
       {},
       "Failed to read " + doc.string() + ": stream did not contain valid UTF-8"},
      {"folder", "<dir>", Kind::Error, {}, "Failed to read " + doc.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(doc);
    if (c.bytes == "<dir>") {
      fs::create_directories(doc / "inner");
    } else if (c.bytes) {
      put(doc, *c.bytes);
    }
    const auto out = read_json(doc);
    switch (c.kind) {
      case Kind::Absent:
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_FALSE(out->has_value());
        break;
      case Kind::Value:
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_TRUE(out->has_value());
        EXPECT_EQ(**out, c.value);
        break;
      case Kind::Error:
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.error);
        break;
    }
    // A plain read never writes: the file is as it was, or still missing.
    if (!c.bytes) {
      EXPECT_FALSE(fs::exists(doc));
    } else if (c.bytes != "<dir>") {
      EXPECT_EQ(slurp(doc), *c.bytes);
    }
    EXPECT_EQ(names_in(runtime), (c.bytes ? std::set<std::string>{"doc.json"} : std::set<std::string>{}));
  }
}

TEST_F(Documents, ReadJsonRecoversLeadingValueAndRewritesItCompactly) {
  fs::create_directories(runtime);
  struct Case {
    std::string bytes;
    Json value;
    std::string rewritten;
  };
  const Case cases[] = {
      {"[1,2]]", Json::array({1, 2}), "[1,2]"},
      // A pretty document comes back compact after recovery.
      {"{\n  \"b\": {},\n  \"a\": 1\n}\n}garbage", Json{{"a", 1}, {"b", Json::object()}}, "{\"a\":1,\"b\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path doc = runtime / "settings.json";
    put(doc, c.bytes);
    ::testing::internal::CaptureStderr();
    const auto out = read_json(doc);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, c.value);
    EXPECT_EQ(stderr_text, "[desktop] Recovered JSON with trailing data from " + doc.string() + ": " +
                               parse_json(c.bytes).error() + "\n");
    EXPECT_EQ(slurp(doc), c.rewritten);
    EXPECT_EQ(names_in(runtime), std::set<std::string>{"settings.json"});
  }
}

TEST_F(Documents, ReadOrDefaultWritesDefaultForMissingOrBlank) {
  const Json fallback{{"a", 1}};
  for (const std::optional<std::string>& bytes : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
    SCOPED_TRACE(bytes ? "blank" : "missing");
    fs::remove_all(data);
    if (bytes) {
      fs::create_directories(runtime);
      put(runtime / "plugins.json", *bytes);
    }
    ::testing::internal::CaptureStderr();
    const auto out = read_or_default(app, "plugins.json", fallback);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, fallback);
    EXPECT_EQ(slurp(runtime / "plugins.json"), "{\n  \"a\": 1\n}");
    EXPECT_EQ(names_in(runtime), std::set<std::string>{"plugins.json"});
  }
}

TEST_F(Documents, ReadOrDefaultKeepsAnExistingValue) {
  fs::create_directories(runtime);
  put(runtime / "boards.json", "[{\"id\":\"b1\"}]");
  const auto out = read_or_default(app, "boards.json", Json::array());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, Json::parse("[{\"id\":\"b1\"}]"));
  EXPECT_EQ(slurp(runtime / "boards.json"), "[{\"id\":\"b1\"}]");
}

TEST_F(Documents, ReadOrDefaultMovesCorruptDocumentAsideAndResets) {
  const fs::path doc = runtime / "boards.json";
  struct Case {
    const char* name;
    std::string bytes;  // "<dir>": a folder at the document path
    std::string error;
  };
  const Case cases[] = {
      {"unparsable", "{", "Failed to parse " + doc.string() + ": " + parse_json("{").error()},
      {"not UTF-8", "[\"\xFF\"]", "Failed to read " + doc.string() + ": stream did not contain valid UTF-8"},
      {"folder", "<dir>", "Failed to read " + doc.string() + ": Is a directory"},
  };
  const std::regex backup_name(R"(boards\.corrupt\.\d+\.bak)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(runtime);
    if (c.bytes == "<dir>") {
      fs::create_directories(doc / "inner");
    } else {
      put(doc, c.bytes);
    }

    ::testing::internal::CaptureStderr();
    const auto out = read_or_default(app, "boards.json", Json::array({"fresh"}));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, Json::array({"fresh"}));
    EXPECT_EQ(stderr_text, "[desktop] Corrupted state file " + doc.string() + ": " + c.error +
                               ". Preserving backup and resetting to default.\n");
    EXPECT_EQ(slurp(doc), "[\n  \"fresh\"\n]");

    const auto names = names_in(runtime);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names.count("boards.json"), 1u);
    const std::string backup = *names.begin() == "boards.json" ? *names.rbegin() : *names.begin();
    EXPECT_TRUE(std::regex_match(backup, backup_name)) << backup;
    if (c.bytes == "<dir>") {
      EXPECT_TRUE(fs::is_directory(runtime / backup / "inner"));
    } else {
      EXPECT_EQ(slurp(runtime / backup), c.bytes);
    }
  }
}

TEST(DocumentNames, CorruptBackupReplacesOnlyTheLastExtension) {
  struct Case {
    fs::path document;
    fs::path backup;
  };
  const Case cases[] = {
      {"/r/boards.json", "/r/boards.corrupt.1700000000000.bak"},
      {"/r/notes", "/r/notes.corrupt.1700000000000.bak"},
      {"/r/a.b.json", "/r/a.b.corrupt.1700000000000.bak"},
      {"/r/.hidden", "/r/.hidden.corrupt.1700000000000.bak"},
      {"/r/.hidden.json", "/r/.hidden.corrupt.1700000000000.bak"},
      {"plain.json", "plain.corrupt.1700000000000.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(corrupt_backup_path(c.document, 1700000000000ULL), c.backup) << c.document;
}

TEST(DocumentNames, TemporaryNamesSitBesideTheTargetAndNeverRepeat) {
  const std::regex form(R"(\.boards\.json\.(\d+)\.\d+\.\d+\.tmp)");
  const fs::path first = temp_path_for("/r/boards.json");
  const fs::path second = temp_path_for("/r/boards.json");
  EXPECT_EQ(first.parent_path(), fs::path("/r"));
  std::smatch m;
  const std::string name = first.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, form)) << name;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_TRUE(std::regex_match(second.filename().string(), form));
  EXPECT_NE(first, second);

  // No parent folder: the current folder. No usable file name: "state".
  EXPECT_EQ(temp_path_for("boards.json").parent_path(), fs::path("."));
  const std::regex state_form(R"(\.state\.\d+\.\d+\.\d+\.tmp)");
  EXPECT_TRUE(std::regex_match(temp_path_for("/r/\xFF.json").filename().string(), state_form));
  EXPECT_TRUE(std::regex_match(temp_path_for("/r/dir/").filename().string(), state_form));
}

TEST_F(Documents, WritesCreateFoldersAndPrivateFilesAndLeaveNoTemporaryFile) {
  ZeroUmask umask_zero;
  fs::create_directories(tmp / "existing");
  ::chmod((tmp / "existing").c_str(), 0755);
  const fs::path doc = tmp / "existing" / "a" / "b" / "doc.json";

  ASSERT_TRUE(write_json(doc, Json{{"b", Json::array()}, {"a", Json::object()}}).ok());
  EXPECT_EQ(slurp(doc), "{\n  \"a\": {},\n  \"b\": []\n}");
  EXPECT_EQ(mode_of(tmp / "existing"), 0755u);  // folders that were there keep their mode
  EXPECT_EQ(mode_of(tmp / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "existing" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(doc), 0600u);

  // Replacing a document that had looser bits leaves a 0600 file.
  ::chmod(doc.c_str(), 0644);
  ASSERT_TRUE(write_json_compact(doc, Json{{"b", Json::array({1})}, {"a", "x"}}).ok());
  EXPECT_EQ(slurp(doc), "{\"a\":\"x\",\"b\":[1]}");
  EXPECT_EQ(mode_of(doc), 0600u);

  ASSERT_TRUE(write_atomic(doc, std::string("raw\0bytes", 9)).ok());
  EXPECT_EQ(slurp(doc), std::string("raw\0bytes", 9));
  ASSERT_TRUE(write_atomic(doc, "").ok());
  EXPECT_EQ(slurp(doc), "");
  EXPECT_EQ(names_in(doc.parent_path()), std::set<std::string>{"doc.json"});
}

TEST_F(Documents, WriteFailures) {
  // Parent folder cannot be made: a regular file stands where it belongs.
  put(tmp / "blocker", "keep");
  auto r = write_json(tmp / "blocker" / "doc.json", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create " + (tmp / "blocker").string() + ": File exists");
  EXPECT_EQ(slurp(tmp / "blocker"), "keep");

  // Rename over a non-empty folder: the temporary file is removed and the folder is untouched.
  const fs::path target = tmp / "dir" / "boards.json";
  fs::create_directories(target / "inner");
  r = write_json_compact(target, Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to atomically replace " + target.string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(names_in(tmp / "dir"), std::set<std::string>{"boards.json"});
  EXPECT_EQ(names_in(target), std::set<std::string>{"inner"});

  // The target's name fits in a folder entry, the temporary name built from it does not.
  const fs::path long_target = tmp / (std::string(240, 'n') + ".json");
  r = write_atomic(long_target, "x");
  ASSERT_FALSE(r.ok());
  const std::regex open_error("Failed to open temp file " + tmp.path().string() +
                              R"(/\.n{240}\.json\.\d+\.\d+\.\d+\.tmp: File name too long)");
  EXPECT_TRUE(std::regex_match(r.error(), open_error)) << r.error();
  EXPECT_FALSE(fs::exists(long_target));

  // Text that is not UTF-8 cannot be serialised; nothing is written.
  const fs::path doc = tmp / "doc.json";
  put(doc, "[\"old\"]");
  for (const bool pretty : {true, false}) {
    const Json bad = Json::array({std::string("\xFF")});
    r = pretty ? write_json(doc, bad) : write_json_compact(doc, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to serialize JSON: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("Failed to serialize JSON: ").size());
    EXPECT_EQ(slurp(doc), "[\"old\"]");
  }

  // Nesting deeper than the reader accepts would leave a document no read can open; nothing is
  // written. The deepest readable value is written and reads back.
  const auto nested = [](int depth) { return Json::parse(std::string(depth, '[') + std::string(depth, ']')); };
  for (const bool pretty : {true, false}) {
    const Json deep = nested(kJsonMaxDepth + 1);
    r = pretty ? write_json(doc, deep) : write_json_compact(doc, deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to serialize JSON: recursion limit exceeded");
    EXPECT_EQ(slurp(doc), "[\"old\"]");
  }
  ASSERT_TRUE(write_json_compact(doc, nested(kJsonMaxDepth)).ok());
  const auto read = read_json(doc);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(**read, nested(kJsonMaxDepth));
}

// Every file-system step of a document write failing in turn: the write answers the step's text
// with the system's reason, the old document stays whole, and no temporary file is left behind.
TEST_F(Documents, EveryFailingStepOfAWriteKeepsTheOldDocument) {
  using Call = testing::FaultyDocumentFiles::Call;
  struct Case {
    const char* name;
    Call call;
    int code;
    int nth;
    const char* error_start;  // the target's folder or path follows the first word after "Failed to"
    const char* reason;
  };
  const fs::path folder = tmp / "docs";
  const fs::path doc = folder / "boards.json";
  const std::vector<Case> cases = {
      {"folder cannot be made", Call::kMkdir, EACCES, 1, "Failed to create ", "Permission denied"},
      {"temporary file cannot be made", Call::kOpen, ENOSPC, 1, "Failed to open temp file ", "No space left on device"},
      {"disk full while writing", Call::kWrite, ENOSPC, 1, "Failed to write temp file ", "No space left on device"},
      {"flush fails", Call::kFsync, EIO, 1, "Failed to write temp file ", "Input/output error"},
      {"close reports a deferred failure", Call::kClose, EIO, 1, "Failed to write temp file ", "Input/output error"},
      {"rename is refused", Call::kRename, EXDEV, 1, "Failed to atomically replace ", "Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (c.call != Call::kMkdir) put(doc, "[\"old\"]");
    {
      testing::FaultyDocumentFiles files;
      files.fail(c.call, c.code, c.nth);
      const auto r = write_json(doc, Json::array({"new"}));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
      EXPECT_TRUE(r.error().ends_with(std::string(": ") + c.reason)) << r.error();
      EXPECT_EQ(files.calls(c.call), c.nth);
    }
    if (c.call == Call::kMkdir) {
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(slurp(doc), "[\"old\"]");
      EXPECT_EQ(names_in(folder), std::set<std::string>{"boards.json"});
    }
  }
}

// A failed flush of the folder after the rename is no failure: the document is already in place.
TEST_F(Documents, FailedFolderFlushAfterTheRenameStillAnswersSuccess) {
  using Call = testing::FaultyDocumentFiles::Call;
  put(tmp / "d" / "doc.json", "1");
  testing::FaultyDocumentFiles files;
  files.fail(Call::kFsync, EIO, 2);  // the first flush is the file's, the second the folder's
  ASSERT_TRUE(write_json(tmp / "d" / "doc.json", Json(2)).ok());
  EXPECT_EQ(files.calls(Call::kFsync), 2);
  EXPECT_EQ(slurp(tmp / "d" / "doc.json"), "2");
}

// Short writes are continued until every byte is out; a failure after some bytes went out leaves
// no torn document under its name.
TEST_F(Documents, ShortWritesAreContinuedAndAFailureMidWayTearsNothing) {
  using Call = testing::FaultyDocumentFiles::Call;
  const std::string bytes(10000, 'x');
  put(tmp / "doc.json", "\"old\"");
  testing::FaultyDocumentFiles files;
  files.limit_writes_to(1000);
  ASSERT_TRUE(write_atomic(tmp / "doc.json", bytes).ok());
  EXPECT_EQ(files.calls(Call::kWrite), 10);
  EXPECT_EQ(slurp(tmp / "doc.json"), bytes);

  files.fail(Call::kWrite, ENOSPC, 4);
  const auto r = write_atomic(tmp / "doc.json", std::string(10000, 'y'));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().ends_with(": No space left on device")) << r.error();
  EXPECT_EQ(slurp(tmp / "doc.json"), bytes);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"doc.json"});
}

TEST_F(Documents, LockedReadChangeWriteLosesNoUpdate) {
  fs::create_directories(runtime);
  const fs::path doc = runtime / "boards.json";
  constexpr int kThreads = 32;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const PathLock lock(doc);
      auto read = read_json(doc);
      if (!read.ok()) {
        errors[i] = read.error();
        return;
      }
      Json value = read->value_or(Json::object());
      value["member" + std::to_string(i)] = i;
      if (auto w = write_json_compact(doc, value); !w.ok()) errors[i] = w.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  const auto final_value = read_json(doc);
  ASSERT_TRUE(final_value.ok() && final_value->has_value());
  ASSERT_EQ((*final_value)->size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ((**final_value)["member" + std::to_string(i)], i);
  EXPECT_EQ(names_in(runtime), std::set<std::string>{"boards.json"});
}

// A document that comes into being while it is read was either not there yet or is read whole:
// a reader racing the rename that creates it never gets an error for a file that is there.
TEST_F(Documents, AReadRacingTheDocumentsCreationIsNothingOrTheWholeDocument) {
  const fs::path doc = tmp / "state.json";
  const fs::path aside = tmp / "state.aside";
  put(aside, R"({"whole":true})");
  std::atomic<bool> done{false};
  // Renames alone, so the document appears and goes as often as the machine allows.
  std::thread writer([&] {
    while (!done.load()) {
      if (::rename(aside.c_str(), doc.c_str()) != 0 || ::rename(doc.c_str(), aside.c_str()) != 0) return;
    }
  });
  std::string error;
  int seen = 0;
  for (int i = 0; i < 200000 && error.empty(); ++i) {
    auto read = read_json(doc);
    if (!read.ok()) {
      error = read.error();
    } else if (read->has_value()) {
      ++seen;
      if (**read != Json{{"whole", true}}) error = "read " + (*read)->dump();
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(error, "");
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace velkor::store
