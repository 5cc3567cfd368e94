// The file tools driven the way the front end drives them: "worker.start" for a workspace in a
// fixture folder, then "worker.tool.call", with HOME, TMPDIR and XDG_DATA_HOME pointing at
// fixture folders so the worker's roots and the application's folders are real and disposable.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "git/tree_walk.h"
#include "os/async_runtime.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "router/router.h"
#include "support/deep_tree.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kAppFolder = "an application data or skill folder";

// "     7 | ab\n" for each line from `first` to `last` of lines named line{n}.
std::string numbered(int first, int last) {
  std::string out;
  for (int n = first; n <= last; ++n) {
    const std::string digits = std::to_string(n);
    out += std::string(6 - digits.size(), ' ') + digits + " | line" + digits + "\n";
  }
  return out;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class FileTools : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home";
  fs::path temp = root / "tmp";
  fs::path data = home / ".local" / "share";
  fs::path app_dir = data / "com.velkor.desktop";
  fs::path ws = root / "ws";
  testing::EnvGuard env;
  app::App app{std::make_shared<testing::FakeShell>(app_dir), std::make_shared<os::AsyncRuntime>()};

  void SetUp() override {
    for (const auto& dir : {home, temp, app_dir, ws}) fs::create_directories(dir);
    env.set("HOME", home.string());
    env.set("TMPDIR", temp.string());
    env.set("XDG_DATA_HOME", data.string());
    start_worker(ws);
  }

  void start_worker(const fs::path& workspace) {
    auto r = router::desktop_invoke_sync(
        app, {"worker.start",
              {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}, {"workspaceRoot", workspace.string()}}});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  Result<Json> call(const std::string& tool, const Json& args) {
    return router::desktop_invoke_sync(
        app, {"worker.tool.call",
              {{"workerId", "w1"}, {"managerId", "m1"}, {"boardId", "b1"}, {"toolName", tool}, {"args", args}}});
  }
  // The result of a call that must succeed (null after a failure, which is reported).
  Json run(const std::string& tool, const Json& args) {
    auto r = call(tool, args);
    EXPECT_TRUE(r.ok()) << tool << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  std::string output(const std::string& tool, const Json& args) {
    const Json r = run(tool, args);
    return r.is_object() && r["output"].is_string() ? r["output"].get<std::string>() : "(no output)";
  }
  std::string error_of(const std::string& tool, const Json& args) {
    auto r = call(tool, args);
    return r.ok() ? "(answered " + r->dump() + ")" : r.error();
  }
  // The state of the "shell" permission group: "granted", "prompt" or "denied".
  void set_shell(const char* state) {
    auto r = router::desktop_invoke_sync(app, {"permissions.update", {{"permissions", {{"shell", state}}}}});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // The output of a call (or its error text) made as the unprivileged user nobody: in a child
  // process that drops to it where the tests run as root, else here.
  static constexpr uid_t kNobody = 65534;
  std::string unprivileged_answer(const std::string& tool, const Json& args) {
    const auto answer = [&] {
      auto r = execute_worker_tool_safely(app, "w1", tool, args);
      return r.ok() ? (*r)["output"].get<std::string>() : r.error();
    };
    if (::geteuid() != 0) return answer();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      const std::string text = answer();
      const bool sent = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(sent ? 0 : 3);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "(the unprivileged step failed: " + std::to_string(status) + ")";
    return text;
  }
  // A call on a path that may block a careless reader or writer. If it has not answered in time
  // the test fails, and the pipe's other end is opened so the call can finish: a writer that
  // closes at once (a blocked reader then sees the end of the data) and a reader held open until
  // the call is done (a blocked writer can then write).
  Result<Json> bounded_call(const std::string& tool, const Json& args, const fs::path& fifo) {
    auto answer = std::async(std::launch::async, [&] { return call(tool, args); });
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << tool << " blocked on " << fifo;
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      answer.wait();
      if (reader >= 0) ::close(reader);
    }
    return answer.get();
  }
};

TEST_F(FileTools, ReadAnswersTheWholeTextOrANumberedWindow) {
  std::string ten;
  for (int n = 1; n <= 10; ++n) ten += "line" + std::to_string(n) + "\n";
  testing::put(ws / "ten.txt", ten);
  const Json null;
  struct Case {
    Json args;
    std::string output;
    Json start;
    Json end;
  };
  const Case cases[] = {
      {Json::object(), ten, null, null},
      {{{"line_start", 4}}, numbered(4, 10), 4, 10},
      {{{"line_start", 4}, {"limit", 3}}, numbered(4, 6), 4, 6},
      {{{"line_start", 4}, {"limit", 3}, {"line_end", 5}}, numbered(4, 5), 4, 5},
      {{{"line_end", 3}}, numbered(1, 3), 1, 3},
      {{{"line_start", 0}}, ten, null, null},
      {{{"limit", 0}}, numbered(1, 1), 1, 1},
      {{{"offset", 3}}, numbered(3, 10), 3, 10},
      // A "line_start" that is there but not a count leaves "offset" unread.
      {{{"line_start", nullptr}, {"offset", 3}}, ten, null, null},
      {{{"line_start", -1}, {"offset", 3}}, ten, null, null},
      {{{"line_start", 2.0}}, ten, null, null},
      {{{"line_start", "4"}}, ten, null, null},
      {{{"line_start", 20}}, "", 20, 10},
      {{{"line_end", 0}}, "", 1, 0},
      {{{"line_start", 9}, {"limit", std::numeric_limits<std::uint64_t>::max()}}, numbered(9, 10), 9, 10},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path"] = "ten.txt";
    const Json r = run("fs.read", args);
    const Json data = {{"endLine", c.end},
                       {"path", (ws / "ten.txt").string()},
                       {"startLine", c.start},
                       {"totalLines", 10},
                       {"truncated", false}};
    EXPECT_EQ(r, (Json{{"data", data}, {"ok", true}, {"output", c.output}})) << args.dump();
  }
}

TEST_F(FileTools, ReadCountsLinesTheWayTheyAreNumbered) {
  struct Case {
    std::string text;
    int total;
    std::string window;  // lines from 1 on, numbered
  };
  const Case cases[] = {
      {"", 0, ""},
      {"a\r\nb\r\n", 2, "     1 | a\n     2 | b\n"},
      {"a\nb", 2, "     1 | a\n     2 | b\n"},
      {"\n\n", 2, "     1 | \n     2 | \n"},
      {"x\r", 1, "     1 | x\r\n"},
  };
  for (const auto& c : cases) {
    testing::put(ws / "lines.txt", c.text);
    const Json whole = run("fs.read", {{"path", "lines.txt"}});
    EXPECT_EQ(whole["output"], c.text);
    EXPECT_EQ(whole["data"]["totalLines"], c.total) << c.text;
    const Json window = run("fs.read", {{"path", "lines.txt"}, {"line_start", 1}});
    EXPECT_EQ(window["output"], c.window) << c.text;
    EXPECT_EQ(window["data"]["endLine"], c.total) << c.text;
  }
  // Numbers longer than the six-character field take the room they need.
  testing::put(ws / "million.txt", std::string(1000000, '\n'));
  const Json r = run("fs.read", {{"path", "million.txt"}, {"line_start", 999999}, {"limit", 2}});
  EXPECT_EQ(r["output"], "999999 | \n1000000 | \n");
  EXPECT_EQ(r["data"]["totalLines"], 1000000);
}

TEST_F(FileTools, ReadCutsAtMaxBytesWithoutSplittingACharacter) {
  testing::put(ws / "word.txt", "h\xC3\xA9llo");  // "héllo", 6 bytes
  testing::put(ws / "euro.txt", "\xE2\x82\xACuro\n");
  struct Case {
    const char* file;
    Json extra;
    std::string output;
    bool truncated;
  };
  const Case cases[] = {
      {"word.txt", {{"max_bytes", 0}}, "", true},
      {"word.txt", {{"max_bytes", 1}}, "h", true},
      {"word.txt", {{"max_bytes", 2}}, "h", true},
      {"word.txt", {{"max_bytes", 3}}, "h\xC3\xA9", true},
      {"word.txt", {{"max_bytes", 5}}, "h\xC3\xA9ll", true},
      {"word.txt", {{"max_bytes", 6}}, "h\xC3\xA9llo", false},
      {"word.txt", {{"max_bytes", -1}}, "h\xC3\xA9llo", false},
      // In a window the cap applies to the numbered rendering.
      {"euro.txt", {{"line_start", 1}, {"max_bytes", 9}}, "     1 | ", true},
      {"euro.txt", {{"line_start", 1}, {"max_bytes", 11}}, "     1 | ", true},
      {"euro.txt", {{"line_start", 1}, {"max_bytes", 12}}, "     1 | \xE2\x82\xAC", true},
  };
  for (const auto& c : cases) {
    Json args = c.extra;
    args["path"] = c.file;
    const Json r = run("fs.read", args);
    EXPECT_EQ(r["output"], c.output) << args.dump();
    EXPECT_EQ(r["data"]["truncated"], c.truncated) << args.dump();
  }
  // The default cap is 80000 bytes; "read_file" has none and answers no "data".
  const std::string big(100000, 'x');
  testing::put(ws / "big.txt", big);
  const Json capped = run("fs.read", {{"path", "big.txt"}});
  EXPECT_EQ(capped["output"].get<std::string>().size(), 80000u);
  EXPECT_EQ(capped["data"]["truncated"], true);
  EXPECT_EQ(run("read_file", {{"path", "big.txt"}}), (Json{{"ok", true}, {"output", big}}));
}

// The answer "fs.read" gives, worked out from the whole text at once: every line split out,
// the window numbered, the result cut. The tool reads in pieces and keeps only what it shows;
// on files whose lines, characters and line ends straddle its pieces both must agree.
Json read_answer_of_whole_text(const std::string& text, std::uint64_t first, std::uint64_t last,
                               std::uint64_t max_bytes, const std::string& path) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  std::string out;
  for (std::uint64_t n = first; n <= std::min<std::uint64_t>(last, lines.size()); ++n) {
    const std::string digits = std::to_string(n);
    out += std::string(digits.size() < 6 ? 6 - digits.size() : 0, ' ') + digits + " | " + lines[n - 1] + "\n";
  }
  const bool truncated = out.size() > max_bytes;
  if (truncated) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  const Json data = {{"endLine", std::min<std::uint64_t>(last, lines.size())},
                     {"path", path},
                     {"startLine", first},
                     {"totalLines", lines.size()},
                     {"truncated", truncated}};
  return Json{{"data", data}, {"ok", true}, {"output", out}};
}

TEST_F(FileTools, ReadKeepsWhatItShowsAndCountsEveryLineAcrossItsPieces) {
  constexpr std::size_t kPiece = 65536;  // the size the tool reads in
  const std::string a(kPiece - 1, 'a');
  const std::string euro = "\xE2\x82\xAC";
  struct File {
    const char* name;
    std::string text;
  };
  const File files[] = {
      // "\r\n" with the "\r" ending one piece and the "\n" starting the next.
      {"crlf-split", a + "\r\nnext\r\nlast"},
      // A lone "\r" ending a piece, and one ending the file.
      {"cr-split", a + "\rx\nend\r"},
      // A character cut by the piece boundary; a last line without a line feed.
      {"char-split", std::string(kPiece - 2, 'b') + euro + euro + "\n" + std::string(70000, 'c')},
      // Many short lines and empty ones past several pieces, no final line feed.
      {"many",
       [] {
         std::string t;
         for (int i = 0; i < 60000; ++i) t += (i % 3 == 0 ? std::string() : "line" + std::to_string(i)) + "\n";
         return t + "tail";
       }()},
      {"crlf-many",
       [] {
         std::string t;
         for (int i = 0; i < 30000; ++i) t += "r" + std::to_string(i) + "\r\n";
         return t;
       }()},
      {"empty", ""},
      {"one", "x"},
  };
  struct Window {
    std::uint64_t first;
    std::uint64_t last;
  };
  const Window windows[] = {{1, 3}, {2, 2}, {1, 100000}, {29999, 30001}, {70000, 70005}};
  const std::uint64_t caps[] = {7, 80000, kPiece + 9, 10000000};
  for (const auto& file : files) {
    testing::put(ws / file.name, file.text);
    const std::string path = (ws / file.name).string();
    for (const auto& w : windows) {
      for (const std::uint64_t cap : caps) {
        SCOPED_TRACE(std::string(file.name) + " lines " + std::to_string(w.first) + "-" + std::to_string(w.last) +
                     " cap " + std::to_string(cap));
        EXPECT_EQ(
            run("fs.read", {{"path", file.name}, {"line_start", w.first}, {"line_end", w.last}, {"max_bytes", cap}}),
            read_answer_of_whole_text(file.text, w.first, w.last, cap, path));
      }
    }
    // Whole mode keeps the text as it is, cut at the cap on a character boundary.
    for (const std::uint64_t cap : caps) {
      const Json r = run("fs.read", {{"path", file.name}, {"max_bytes", cap}});
      const Json windowed = read_answer_of_whole_text(file.text, 1, 0, cap, path);
      std::string expected = file.text.substr(0, std::min<std::size_t>(cap, file.text.size()));
      if (cap < file.text.size()) {
        std::size_t cut = cap;
        while (cut > 0 && (static_cast<unsigned char>(file.text[cut]) & 0xC0) == 0x80) --cut;
        expected.resize(cut);
      }
      EXPECT_EQ(r["output"], expected) << file.name << " cap " << cap;
      EXPECT_EQ(r["data"]["totalLines"], windowed["data"]["totalLines"]) << file.name;
      EXPECT_EQ(r["data"]["truncated"], file.text.size() > cap) << file.name << " cap " << cap;
    }
  }
  // A window that starts past the end answers nothing, with the last line the file has.
  const Json past = run("fs.read", {{"path", "many"}, {"offset", 90000}, {"limit", 5}});
  EXPECT_EQ(past["output"], "");
  EXPECT_EQ(past["data"]["startLine"], 90000);
  EXPECT_EQ(past["data"]["endLine"], 60001);
  // A window cut mid-character keeps only whole characters.
  const Json cut = run("fs.read", {{"path", "char-split"}, {"line_start", 1}, {"max_bytes", 9 + kPiece - 2 + 4}});
  EXPECT_EQ(cut["output"], "     1 | " + std::string(kPiece - 2, 'b') + euro);
  EXPECT_EQ(cut["data"]["truncated"], true);
}

TEST_F(FileTools, ReadRefusesInvalidTextWhereverItLies) {
  // Past the cap and past the window, bytes that are not UTF-8 still fail the read, as a
  // character cut at the very end of the file does.
  const std::pair<const char*, std::string> files[] = {
      {"late-bad.txt", std::string(200000, 'a') + "\n\xFF\n"},
      {"split-bad.txt", std::string(65535, 'a') + "\xC3" + "A"},
      {"cut-end.txt", std::string(65537, 'a') + "\xE2\x82"},
  };
  for (const auto& [name, text] : files) {
    testing::put(ws / name, text);
    for (const Json& extra : {Json{{"max_bytes", 10}}, Json{{"line_start", 1}, {"limit", 1}}}) {
      Json args = extra;
      args["path"] = name;
      EXPECT_EQ(error_of("fs.read", args),
                "Failed to read " + (ws / name).string() + ": stream did not contain valid UTF-8")
          << args.dump();
    }
  }
}

TEST_F(FileTools, WholeFileReadsRefuseWhatTheyCannotOrMustNotRead) {
  testing::put(ws / "bad.txt", "ok\xFF\xFE");
  fs::create_directories(ws / "sub");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  {
    // Sparse: nothing is written, only the size is set.
    std::FILE* f = std::fopen((ws / "huge.bin").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::resize_file(ws / "huge.bin", std::uintmax_t{65} << 20);
  }
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (ws / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string prefix = "Failed to read " + ws.string() + "/";
  const std::pair<const char*, std::string> cases[] = {
      {"bad.txt", "bad.txt: stream did not contain valid UTF-8"},
      {"sub", "sub: Is a directory"},
      {"pipe", "pipe: it is a named pipe, not a regular file or folder"},
      {"sock", "sock: it is a socket, not a regular file or folder"},
      {"huge.bin", "huge.bin: it is 68157440 bytes, over the 64 MiB limit for reading a whole file"},
  };
  for (const auto& [file, reason] : cases) {
    for (const char* tool : {"fs.read", "read_file", "fs.edit", "edit_file"}) {
      const Json args = {{"path", file}, {"old_string", "a"}, {"new_string", "b"}};
      auto r = bounded_call(tool, args, ws / "pipe");
      EXPECT_EQ(r.ok() ? r->dump() : r.error(), prefix + reason) << tool;
    }
  }
  ::close(sock);
  EXPECT_EQ(testing::slurp(ws / "bad.txt"), "ok\xFF\xFE");

  // Writing and listing a pipe are refused the same way, without waiting for the other end.
  auto written = bounded_call("fs.write", {{"path", "pipe"}, {"content", "x"}}, ws / "pipe");
  EXPECT_EQ(written.ok() ? written->dump() : written.error(),
            "Failed to write " + (ws / "pipe").string() + ": it is a named pipe, not a regular file or folder");
  auto listed = bounded_call("fs.list", {{"path", "pipe"}}, ws / "pipe");
  EXPECT_EQ(listed.ok() ? listed->dump() : listed.error(),
            "Failed to list " + (ws / "pipe").string() + ": Not a directory");
  auto walked = bounded_call("fs.list", {{"path", "pipe"}, {"recursive", true}}, ws / "pipe");
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ((*walked)["output"], "");
  EXPECT_TRUE(fs::is_fifo(ws / "pipe"));

  // 64 MiB itself is still read.
  fs::resize_file(ws / "huge.bin", std::uintmax_t{64} << 20);
  const Json r = run("fs.read", {{"path", "huge.bin"}, {"max_bytes", 0}});
  EXPECT_EQ(r["data"]["totalLines"], 1);
  EXPECT_EQ(r["data"]["truncated"], true);
}

TEST_F(FileTools, ListsAFolderOrItsTree) {
  for (const char* file : {"a.txt", "src/main.c", "src/lib/util.c", "node_modules/pkg/index.js", "Build/out.o"}) {
    testing::put(ws / file, "x");
  }
  fs::create_directory_symlink("src", ws / "src-link");
  const std::string w = ws.string() + "/";

  const std::set<std::string> top = {w + "a.txt", w + "src", w + "node_modules", w + "Build", w + "src-link"};
  const Json flat = run("fs.list", Json::object());
  EXPECT_EQ(lines_of(flat["output"]), top);
  EXPECT_EQ(flat["data"], (Json{{"truncated", false}}));
  EXPECT_EQ(lines_of(output("list_directory", {{"path", ""}})), top);
  EXPECT_EQ(lines_of(output("list_directory", {{"path", "src"}})),
            (std::set<std::string>{w + "src/main.c", w + "src/lib"}));
  EXPECT_EQ(run("list_directory", {{"path", "src"}}).count("data"), 0u);

  // Skipped and linked folders are named but not entered.
  std::set<std::string> tree = top;
  tree.insert({w + "src/main.c", w + "src/lib", w + "src/lib/util.c"});
  EXPECT_EQ(lines_of(output("fs.list", {{"recursive", true}})), tree);
  // A root on the skip list yields nothing, in any letter case.
  EXPECT_EQ(output("fs.list", {{"path", "node_modules"}, {"recursive", true}}), "");
  EXPECT_EQ(output("fs.list", {{"path", "Build"}, {"recursive", true}}), "");

  EXPECT_EQ(error_of("list_directory", Json::object()), "Missing path");
  EXPECT_EQ(error_of("fs.list", {{"path", "a.txt"}}), "Failed to list " + w + "a.txt: Not a directory");
  EXPECT_EQ(error_of("list_directory", {{"path", "a.txt"}}), "Failed to list " + w + "a.txt: Not a directory");
  EXPECT_EQ(run("fs.list", {{"path", "a.txt"}, {"recursive", true}}),
            (Json{{"data", {{"truncated", false}}}, {"ok", true}, {"output", ""}}));
}

TEST_F(FileTools, ListingStopsAtMaxEntries) {
  for (int n = 0; n < 120; ++n) testing::put(ws / "many" / ("f" + std::to_string(n)), "");
  struct Case {
    Json extra;
    std::size_t count;
    bool truncated;
  };
  const Case cases[] = {
      {Json::object(), 120, true},  // exactly the default cap counts as cut
      {{{"max_entries", 121}}, 120, false},
      {{{"max_entries", 3}}, 3, true},
      {{{"max_entries", 0}}, 0, true},
      {{{"max_entries", "5"}}, 120, true},
      {{{"max_entries", 3}, {"recursive", true}}, 3, true},
      {{{"max_entries", 500}, {"recursive", true}}, 120, false},
  };
  for (const auto& c : cases) {
    Json args = c.extra;
    args["path"] = "many";
    const Json r = run("fs.list", args);
    EXPECT_EQ(lines_of(r["output"]).size(), c.count) << args.dump();
    EXPECT_EQ(r["data"]["truncated"], c.truncated) << args.dump();
  }
  EXPECT_EQ(lines_of(output("list_directory", {{"path", "many"}})).size(), 120u);
}

TEST_F(FileTools, ANameThatIsNotUtf8IsShownLossilyOrLeftOutOfTheTree) {
  testing::put(ws / "odd" / "\xFF.txt", "x");
  EXPECT_EQ(output("list_directory", {{"path", "odd"}}), (ws / "odd").string() + "/\xEF\xBF\xBD.txt");
  EXPECT_EQ(output("fs.list", {{"path", "odd"}, {"recursive", true}}), "");
}

TEST_F(FileTools, RecursiveListingNeverFollowsALinkedFolder) {
  fs::create_directories(ws / "loop");
  fs::create_directory_symlink("..", ws / "loop" / "up");
  fs::create_directory_symlink("../loop", ws / "loop" / "again");
  fs::create_directory_symlink("/usr", ws / "system");
  fs::create_directory_symlink(home, ws / "home-link");
  testing::put(home / "secret.txt", "x");
  const std::string w = ws.string() + "/";
  const std::set<std::string> expected = {w + "loop", w + "loop/up", w + "loop/again", w + "system", w + "home-link"};
  EXPECT_EQ(lines_of(output("fs.list", {{"recursive", true}, {"max_entries", 100000}})), expected);
}

TEST_F(FileTools, WritesCreateParentsAndReplaceTheWholeFile) {
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(run("fs.write", {{"path", "a/b/c.txt"}, {"content", "hi"}}),
            (Json{{"ok", true}, {"output", "Wrote " + (ws / "a/b/c.txt").string()}}));
  EXPECT_EQ(testing::slurp(ws / "a/b/c.txt"), "hi");
  EXPECT_EQ(fs::status(ws / "a/b/c.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(ws / "a/b").permissions(), fs::perms(0755));

  EXPECT_EQ(output("write_file", {{"path", "~/empty.txt"}, {"content", ""}}), "Wrote " + (home / "empty.txt").string());
  EXPECT_TRUE(fs::is_regular_file(home / "empty.txt"));
  EXPECT_EQ(fs::file_size(home / "empty.txt"), 0u);

  // A replaced file keeps its mode, and no temporary file is left beside it.
  testing::put(ws / "keep" / "run.sh", "old");
  fs::permissions(ws / "keep" / "run.sh", fs::perms(0750));
  EXPECT_EQ(output("write_file", {{"path", "keep/run.sh"}, {"content", "new"}}),
            "Wrote " + (ws / "keep/run.sh").string());
  EXPECT_EQ(testing::slurp(ws / "keep" / "run.sh"), "new");
  EXPECT_EQ(fs::status(ws / "keep" / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(testing::names_in(ws / "keep"), (std::set<std::string>{"run.sh"}));
  ::umask(old_mask);

  // Through a link to a file, the file is written and the link stays.
  testing::put(ws / "target.txt", "old");
  fs::create_symlink("target.txt", ws / "link.txt");
  EXPECT_EQ(output("fs.write", {{"path", "link.txt"}, {"content", "new"}}), "Wrote " + (ws / "target.txt").string());
  EXPECT_EQ(testing::slurp(ws / "target.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(ws / "link.txt"));

  fs::create_directories(ws / "sub");
  testing::put(ws / "notes.txt", "n");
  for (const char* tool : {"fs.write", "write_file"}) {
    EXPECT_EQ(error_of(tool, {{"path", "x.txt"}}), "Missing content") << tool;
    EXPECT_EQ(error_of(tool, {{"path", "x.txt"}, {"content", 1}}), "Missing content") << tool;
    EXPECT_EQ(error_of(tool, {{"path", "sub"}, {"content", "x"}}),
              "Failed to write " + (ws / "sub").string() + ": Is a directory");
    // A file where a folder should be.
    const std::string error = error_of(tool, {{"path", "notes.txt/x.txt"}, {"content", "x"}});
    EXPECT_TRUE(error.starts_with("Failed to create parent dir: ")) << error;
  }
  EXPECT_FALSE(fs::exists(ws / "x.txt"));
  EXPECT_EQ(testing::slurp(ws / "notes.txt"), "n");
}

TEST_F(FileTools, EditsReplaceExactlyTheCountedMatches) {
  const std::string text = "one two one three one";
  const std::string file = (ws / "e.txt").string();
  struct Case {
    const char* tool;
    Json args;
    std::string error;    // empty when the edit succeeds
    std::string content;  // the file afterwards
    Json data;
  };
  const Case cases[] = {
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}},
       "fs.edit requires exactly 1 match, found 3. Use replace_all=true, pass expected_replacements=3, or tighten "
       "old_string.",
       text,
       nullptr},
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}, {"expected_replacements", 3}},
       "",
       "1 two 1 three 1",
       {{"replaceAll", false}, {"replacements", 3}}},
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}, {"replace_all", true}},
       "",
       "1 two 1 three 1",
       {{"replaceAll", true}, {"replacements", 3}}},
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}, {"expected_replacements", 2}},
       "fs.edit expected 2 replacement(s) but found 3 in " + file +
           ". Tighten old_string for uniqueness or update expected_replacements.",
       text,
       nullptr},
      // The count check wins over "replace_all".
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}, {"expected_replacements", 2}, {"replace_all", true}},
       "fs.edit expected 2 replacement(s) but found 3 in " + file +
           ". Tighten old_string for uniqueness or update expected_replacements.",
       text,
       nullptr},
      {"fs.edit",
       {{"old_string", "zzz"}, {"new_string", "1"}, {"expected_replacements", 5}},
       "No matches found for old_string in " + file,
       text,
       nullptr},
      {"fs.edit",
       {{"old_string", "two"}, {"new_string", "2"}},
       "",
       "one 2 one three one",
       {{"replaceAll", false}, {"replacements", 1}}},
      {"fs.edit",
       {{"old_string", "one"}, {"new_string", "1"}, {"replace_all", "true"}},
       "fs.edit requires exactly 1 match, found 3. Use replace_all=true, pass expected_replacements=3, or tighten "
       "old_string.",
       text,
       nullptr},
      {"edit_file",
       {{"old_string", "one"}, {"new_string", "1"}},
       "edit_file requires exactly 1 match, found 3. Use replace_all=true to replace all matches.",
       text,
       nullptr},
      {"edit_file",
       {{"old_string", "one"}, {"new_string", "1"}, {"expected_replacements", 3}},
       "edit_file requires exactly 1 match, found 3. Use replace_all=true to replace all matches.",
       text,
       nullptr},
      {"edit_file",
       {{"old_string", "one"}, {"new_string", ""}, {"replace_all", true}},
       "",
       " two  three ",
       {{"replaceAll", true}, {"replacements", 3}}},
      {"edit_file",
       {{"old_string", "three"}, {"new_string", "3"}},
       "",
       "one two one 3 one",
       {{"replaceAll", false}, {"replacements", 1}}},
      {"edit_file",
       {{"old_string", "x"}, {"new_string", "1"}},
       "No matches found for old_string in " + file,
       text,
       nullptr},
  };
  for (const auto& c : cases) {
    testing::put(ws / "e.txt", text);
    Json args = c.args;
    args["path"] = "e.txt";
    auto r = call(c.tool, args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.tool << args.dump() << ": " << r.error();
      const auto n = c.data["replacements"].get<int>();
      const std::string output = "Edited " + file + " (" + std::to_string(n) + " replacement" + (n == 1 ? ")" : "s)");
      EXPECT_EQ(*r, (Json{{"data", c.data}, {"ok", true}, {"output", output}})) << c.tool << args.dump();
    } else {
      EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.error) << c.tool << args.dump();
    }
    EXPECT_EQ(testing::slurp(ws / "e.txt"), c.content) << c.tool << args.dump();
  }

  // Matches do not overlap.
  testing::put(ws / "a.txt", "aaa");
  EXPECT_EQ(output("fs.edit", {{"path", "a.txt"}, {"old_string", "aa"}, {"new_string", "X"}}),
            "Edited " + (ws / "a.txt").string() + " (1 replacement)");
  EXPECT_EQ(testing::slurp(ws / "a.txt"), "Xa");

  for (const char* tool : {"fs.edit", "edit_file"}) {
    EXPECT_EQ(error_of(tool, {{"path", "e.txt"}, {"new_string", "1"}}), "Missing old_string") << tool;
    EXPECT_EQ(error_of(tool, {{"path", "e.txt"}, {"old_string", "one"}}), "Missing new_string") << tool;
    EXPECT_EQ(error_of(tool, {{"path", "e.txt"}, {"old_string", ""}, {"new_string", "1"}}),
              "old_string cannot be empty")
        << tool;
  }
}

TEST_F(FileTools, MovesRenameInOneStep) {
  testing::put(ws / "a.txt", "A");
  testing::put(ws / "b.txt", "B");
  const std::string w = ws.string() + "/";
  EXPECT_EQ(run("move_path", {{"from", "a.txt"}, {"to", "c.txt"}}),
            (Json{{"ok", true}, {"output", "Moved " + w + "a.txt -> " + w + "c.txt"}}));
  EXPECT_FALSE(fs::exists(ws / "a.txt"));
  EXPECT_EQ(testing::slurp(ws / "c.txt"), "A");

  // An existing file at the target is replaced; a folder moves with its contents, also into home.
  EXPECT_EQ(output("move_path", {{"from", "c.txt"}, {"to", "b.txt"}}), "Moved " + w + "c.txt -> " + w + "b.txt");
  EXPECT_EQ(testing::slurp(ws / "b.txt"), "A");
  testing::put(ws / "d1" / "inner.txt", "i");
  EXPECT_EQ(output("move_path", {{"from", "d1"}, {"to", "~/d2"}}), "Moved " + w + "d1 -> " + (home / "d2").string());
  EXPECT_EQ(testing::slurp(home / "d2" / "inner.txt"), "i");

  testing::put(ws / "full" / "x", "x");
  testing::put(ws / "other" / "y", "y");
  EXPECT_EQ(error_of("move_path", {{"from", "other"}, {"to", "full"}}),
            "Failed to move " + w + "other to " + w + "full: Directory not empty");
  const std::string missing = error_of("move_path", {{"from", "b.txt"}, {"to", "no/such/dir.txt"}});
  EXPECT_TRUE(missing.starts_with("Destination path is not accessible: Failed to resolve ")) << missing;
  EXPECT_EQ(error_of("move_path", {{"to", "x"}}), "Missing from path");
  EXPECT_EQ(error_of("move_path", {{"from", "b.txt"}}), "Missing destination path");
  EXPECT_EQ(testing::slurp(ws / "b.txt"), "A");
}

TEST_F(FileTools, DeletesAFileOrAWholeFolder) {
  testing::put(ws / "f.txt", "x");
  EXPECT_EQ(run("delete_path", {{"path", "f.txt"}}),
            (Json{{"ok", true}, {"output", "Deleted " + (ws / "f.txt").string()}}));
  EXPECT_FALSE(fs::exists(ws / "f.txt"));

  // A link inside the folder goes as a link; what it points to stays.
  testing::put(ws / "tree" / "a" / "b" / "c.txt", "c");
  testing::put(home / "outside.txt", "keep");
  fs::create_symlink(home / "outside.txt", ws / "tree" / "a" / "to-outside");
  fs::create_directory_symlink(home, ws / "tree" / "to-home");
  EXPECT_EQ(output("delete_path", {{"path", "tree"}}), "Deleted " + (ws / "tree").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "tree")));
  EXPECT_EQ(testing::slurp(home / "outside.txt"), "keep");

  EXPECT_EQ(error_of("delete_path", Json::object()), "Missing path");
}

// Inside a repository's own folder (".git", or one a ".git" file names) only git's commands
// write: none of the file tools creates, changes, renames or removes anything there, and
// everything else in the repository stays theirs.
TEST_F(FileTools, RepositoryFoldersAreLeftToGit) {
  testing::put(ws / "repo" / ".git" / "config", "[core]\n");
  testing::put(ws / "repo" / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "repo" / ".git" / "objects");
  fs::create_directories(ws / "repo" / ".git" / "refs");
  // A work tree whose ".git" file names a folder beside it, as --separate-git-dir lays out.
  testing::put(ws / "sep" / ".git", "gitdir: ../gd\n");
  testing::put(ws / "gd" / "HEAD", "ref: refs/heads/main\n");
  testing::put(ws / "gd" / "config", "[core]\n");
  fs::create_directories(ws / "gd" / "objects");
  fs::create_directories(ws / "gd" / "refs");
  testing::put(ws / "repo" / "a.txt", "a");
  const auto refusal = [&](const fs::path& path, const fs::path& folder) {
    return "Refusing to change " + path.string() + ": " + folder.string() +
           " is a git repository's own folder, which only git's commands change.";
  };
  const fs::path dot_git = ws / "repo" / ".git";
  const fs::path gd = ws / "gd";
  const std::tuple<std::string, Json, std::string> cases[] = {
      {"fs.write", {{"path", "repo/.git/config"}, {"content", "x"}}, refusal(dot_git / "config", dot_git)},
      {"write_file",
       {{"path", "repo/.git/hooks/pre-commit"}, {"content", "x"}},
       refusal(dot_git / "hooks" / "pre-commit", dot_git)},
      {"fs.write",
       {{"path", "other/.git/config"}, {"content", "x"}},
       refusal(ws / "other" / ".git" / "config", ws / "other" / ".git")},
      {"fs.write",
       {{"path", "other/.GIT"}, {"content", "gitdir: ../gd"}},
       refusal(ws / "other" / ".GIT", ws / "other" / ".GIT")},
      {"fs.write", {{"path", "gd/config"}, {"content", "x"}}, refusal(gd / "config", gd)},
      {"fs.write",
       {{"path", "gd/rebase-merge/git-rebase-todo"}, {"content", "x"}},
       refusal(gd / "rebase-merge" / "git-rebase-todo", gd)},
      {"fs.edit",
       {{"path", "repo/.git/config"}, {"old_string", "core"}, {"new_string", "x"}},
       refusal(dot_git / "config", dot_git)},
      {"edit_file", {{"path", "gd/config"}, {"old_string", "core"}, {"new_string", "x"}}, refusal(gd / "config", gd)},
      {"move_path", {{"from", "repo/.git"}, {"to", "gd2"}}, refusal(dot_git, dot_git)},
      {"move_path", {{"from", "gd"}, {"to", "gd2"}}, refusal(gd, gd)},
      {"move_path", {{"from", "repo/a.txt"}, {"to", "repo/.git/config"}}, refusal(dot_git / "config", dot_git)},
      {"move_path", {{"from", "repo/a.txt"}, {"to", "sep/.git"}}, refusal(ws / "sep" / ".git", ws / "sep" / ".git")},
      {"delete_path", {{"path", "repo/.git/config"}}, refusal(dot_git / "config", dot_git)},
      {"delete_path", {{"path", "sep/.git"}}, refusal(ws / "sep" / ".git", ws / "sep" / ".git")},
      {"delete_path", {{"path", "gd"}}, refusal(gd, gd)},
      {"artifact.create_document", {{"path", "repo/.git/notes.md"}}, refusal(dot_git / "notes.md", dot_git)},
  };
  for (const auto& [tool, args, text] : cases) EXPECT_EQ(error_of(tool, args), text) << tool << " " << args.dump();
  EXPECT_EQ(testing::slurp(dot_git / "config"), "[core]\n");
  EXPECT_EQ(testing::slurp(gd / "config"), "[core]\n");
  EXPECT_EQ(testing::slurp(ws / "sep" / ".git"), "gitdir: ../gd\n");
  EXPECT_FALSE(fs::exists(ws / "other"));
  EXPECT_FALSE(fs::exists(gd / "rebase-merge"));

  // The work tree, and a folder named like git's files that is no repository, stay the tools'.
  EXPECT_EQ(output("fs.write", {{"path", "repo/b.txt"}, {"content", "b"}}),
            "Wrote " + (ws / "repo" / "b.txt").string());
  EXPECT_EQ(output("fs.write", {{"path", "notes/HEAD"}, {"content", "h"}}),
            "Wrote " + (ws / "notes" / "HEAD").string());
  EXPECT_EQ(output("move_path", {{"from", "repo/b.txt"}, {"to", "repo/c.txt"}}),
            "Moved " + (ws / "repo" / "b.txt").string() + " -> " + (ws / "repo" / "c.txt").string());
  EXPECT_EQ(output("delete_path", {{"path", "repo/c.txt"}}), "Deleted " + (ws / "repo" / "c.txt").string());
}

// The file tools judge what a change makes, not where it starts: no order of writes, moves and
// deletes makes a folder git takes for a repository's own (HEAD, with objects and refs here or
// where commondir names), since the user's own git would read its configuration and run what it
// names. Each road ends in a refusal naming the folder (and the path changed: the folders a write
// would make, when it makes any), and nothing of the last step is made.
TEST_F(FileTools, NoOrderOfChangesMakesAGitFolder) {
  const std::string head = "ref: refs/heads/main\n";
  const std::string config = "[core]\n\tworktree = ..\n\tfsmonitor = touch " + (root / "pwned").string() + "\n";
  const auto becomes = [&](const std::string& path, const std::string& folder) {
    return "Refusing to change " + (ws / path).string() + ": " + (ws / folder).string() +
           " would become a git repository's own folder, which only git's commands make.";
  };
  const auto write = [](const std::string& path, const std::string& content) {
    return std::make_pair(std::string("fs.write"), Json{{"path", path}, {"content", content}});
  };
  const auto move = [](const std::string& from, const std::string& to) {
    return std::make_pair(std::string("move_path"), Json{{"from", from}, {"to", to}});
  };
  using Step = std::pair<std::string, Json>;
  struct Road {
    std::string name;
    std::function<void()> setup;  // what git's checkouts may have left (links)
    std::vector<Step> allowed;
    Step last;
    std::string refusal;
  };
  const std::vector<Road> roads = {
      {"config, objects and refs, then HEAD",
       {},
       {write("evil/config", config), write("evil/objects/keep", ""), write("evil/refs/heads/keep", "")},
       write("evil/HEAD", head),
       becomes("evil/HEAD", "evil")},
      {"HEAD arriving by a move",
       {},
       {write("evil/config", config), write("evil/objects/keep", ""), write("evil/refs/heads/keep", ""),
        write("evil/HEAD.txt", head)},
       move("evil/HEAD.txt", "evil/HEAD"),
       becomes("evil/HEAD", "evil")},
      {"refs completing the shape by a move",
       {},
       {write("evil/config", config), write("evil/HEAD", head), write("evil/objects/keep", ""),
        write("refs.d/heads/keep", "")},
       move("refs.d", "evil/refs"),
       becomes("evil/refs", "evil")},
      {"HEAD as a link, moved in",
       [&] {
         // Not dangling where it lies, so that the tools may move it.
         testing::put(ws / "refs" / "heads" / "main", "");
         fs::create_symlink("refs/heads/main", ws / "head-link");
       },
       {write("evil/config", config), write("evil/objects/keep", ""), write("evil/refs/heads/keep", "")},
       move("head-link", "evil/HEAD"),
       becomes("evil/HEAD", "evil")},
      {"HEAD as a link already there, objects last",
       [&] {
         fs::create_directories(ws / "evil");
         fs::create_symlink("refs/heads/main", ws / "evil" / "HEAD");
       },
       {write("evil/config", config), write("evil/refs/heads/keep", "")},
       write("evil/objects/keep", ""),
       becomes("evil/objects", "evil")},
      {"HEAD beside a commondir naming a plain folder with config, objects and refs",
       {},
       {write("p/config", config), write("p/objects/keep", ""), write("p/refs/heads/keep", ""),
        write("w/commondir", "../p\n")},
       write("w/HEAD", head),
       becomes("w/HEAD", "w")},
      {"the folder a commondir names completed last",
       {},
       {write("w/HEAD", head), write("w/commondir", "../p\n"), write("p/config", config), write("p/objects/keep", "")},
       write("p/refs/heads/keep", ""),
       becomes("p/refs/heads", "w")},
      {"a commondir naming nothing, deleted",
       {},
       {write("evil/commondir", "../nowhere\n"), write("evil/HEAD", head), write("evil/config", config),
        write("evil/objects/keep", ""), write("evil/refs/heads/keep", "")},
       {"delete_path", Json{{"path", "evil/commondir"}}},
       becomes("evil/commondir", "evil")},
      {"HEAD edited into one git takes",
       {},
       {write("evil/config", config), write("evil/objects/keep", ""), write("evil/refs/heads/keep", ""),
        write("evil/HEAD", "x" + head)},
       {"fs.edit", Json{{"path", "evil/HEAD"}, {"old_string", "xref"}, {"new_string", "ref"}}},
       becomes("evil/HEAD", "evil")},
      {"a folder moved to where its commondir names a repository's folder",
       {},
       {write("p/config", config), write("p/objects/keep", ""), write("p/refs/heads/keep", ""),
        write("a/kit/w/HEAD", head), write("a/kit/w/commondir", "../../p\n")},
       move("a/kit", "kit"),
       becomes("kit", "kit/w")},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (const auto& entry : fs::directory_iterator(ws)) fs::remove_all(entry.path());
    if (road.setup) road.setup();
    for (const auto& [tool, args] : road.allowed) run(tool, args);
    EXPECT_EQ(error_of(road.last.first, road.last.second), road.refusal);
    // git itself takes none of the folders for a repository's own.
    for (const char* folder : {"evil", "w", "kit/w"}) {
      if (!fs::exists(ws / folder)) continue;
      const auto found = os::run_captured({"env", "GIT_CEILING_DIRECTORIES=" + ws.string(), "git", "-C",
                                           (ws / folder).string(), "rev-parse", "--git-dir"});
      ASSERT_TRUE(found.ok());
      EXPECT_NE(found->exit_code, 0) << folder << ": " << found->out;
    }
  }
}

// Files named like git's own, in folders git takes for no repository's, are the tools' to write,
// move and delete.
TEST_F(FileTools, OrdinaryFilesNamedLikeGitsAreWritten) {
  const std::string head = "ref: refs/heads/main\n";
  for (const auto& [path, content] :
       std::vector<std::pair<std::string, std::string>>{{"notes/HEAD", head},
                                                        {"notes/config", "[core]\n"},
                                                        {"notes/refs", "a file named refs"},
                                                        {"notes/commondir", "../elsewhere\n"},
                                                        {"shape/objects/keep", ""},
                                                        {"shape/refs/keep", ""},
                                                        {"shape/HEAD", "not a ref\n"},
                                                        {"shape/config", "[core]\n"}}) {
    EXPECT_EQ(output("fs.write", {{"path", path}, {"content", content}}), "Wrote " + (ws / path).string());
  }
  EXPECT_EQ(output("move_path", {{"from", "shape"}, {"to", "moved"}}),
            "Moved " + (ws / "shape").string() + " -> " + (ws / "moved").string());
  EXPECT_EQ(output("delete_path", {{"path", "notes/commondir"}}), "Deleted " + (ws / "notes" / "commondir").string());
}

TEST_F(FileTools, LinksAreDeletedAndMovedAsLinks) {
  testing::put(ws / "target.txt", "keep");
  testing::put(ws / "folder" / "inner.txt", "inner");
  fs::create_symlink("target.txt", ws / "file-link");
  fs::create_directory_symlink("folder", ws / "folder-link");
  fs::create_symlink(ws / "target.txt", home / "into-ws");
  const std::string w = ws.string() + "/";

  EXPECT_EQ(output("delete_path", {{"path", "file-link"}}), "Deleted " + w + "file-link");
  EXPECT_EQ(output("delete_path", {{"path", "folder-link"}}), "Deleted " + w + "folder-link");
  EXPECT_EQ(output("delete_path", {{"path", "~/into-ws"}}), "Deleted " + (home / "into-ws").string());
  for (const char* gone : {"file-link", "folder-link"}) EXPECT_FALSE(fs::exists(fs::symlink_status(ws / gone))) << gone;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "into-ws")));
  EXPECT_EQ(testing::slurp(ws / "target.txt"), "keep");
  EXPECT_EQ(testing::slurp(ws / "folder" / "inner.txt"), "inner");

  // The link is renamed, not what it points to.
  fs::create_symlink("target.txt", ws / "link2");
  EXPECT_EQ(output("move_path", {{"from", "link2"}, {"to", "renamed"}}), "Moved " + w + "link2 -> " + w + "renamed");
  EXPECT_TRUE(fs::is_symlink(ws / "renamed"));
  EXPECT_EQ(fs::read_symlink(ws / "renamed"), "target.txt");
  EXPECT_EQ(testing::slurp(ws / "target.txt"), "keep");

  // A link at the destination is replaced itself; the file it pointed to stays.
  testing::put(ws / "other.txt", "other");
  EXPECT_EQ(output("move_path", {{"from", "other.txt"}, {"to", "renamed"}}),
            "Moved " + w + "other.txt -> " + w + "renamed");
  EXPECT_FALSE(fs::is_symlink(ws / "renamed"));
  EXPECT_EQ(testing::slurp(ws / "renamed"), "other");
  EXPECT_EQ(testing::slurp(ws / "target.txt"), "keep");
}

TEST_F(FileTools, RootsAndApplicationFoldersAreNeverDeletedOrMoved) {
  const fs::path workspace = home / "projects" / "app";
  testing::put(workspace / "main.c", "x");
  testing::put(home / ".velkor" / "skills" / "s.md", "skill");
  testing::put(home / "stuff" / "s.txt", "s");
  start_worker(workspace);
  const std::string h = home.string();
  const std::string skills = " (" + h + "/.velkor/skills).";
  const std::pair<Json, std::string> deletes[] = {
      {".", "Refusing to delete " + workspace.string() + ": it is the workspace folder."},
      {"", "Refusing to delete " + workspace.string() + ": it is the workspace folder."},
      {"~", "Refusing to delete " + h + ": it is the home folder."},
      {temp.string(), "Refusing to delete " + temp.string() + ": it is the temporary folder."},
      {"~/projects",
       "Refusing to delete " + h + "/projects: it contains the workspace folder (" + workspace.string() + ")."},
      {"~/.velkor", "Refusing to delete " + h + "/.velkor: it contains " + kAppFolder + skills},
      {"~/.local", "Refusing to delete " + h + "/.local: it contains " + kAppFolder + " (" + app_dir.string() + ")."},
  };
  for (const auto& [path, error] : deletes) EXPECT_EQ(error_of("delete_path", {{"path", path}}), error) << path;

  const std::string stuff = h + "/stuff";
  const std::pair<Json, std::string> moves[] = {
      {{{"from", "."}, {"to", "~/elsewhere"}},
       "Refusing to move " + workspace.string() + ": it is the workspace folder."},
      {{{"from", "~/.velkor"}, {"to", "~/v2"}},
       "Refusing to move " + h + "/.velkor: it contains " + kAppFolder + skills},
      {{{"from", "~/projects"}, {"to", "~/p2"}},
       "Refusing to move " + h + "/projects: it contains the workspace folder (" + workspace.string() + ")."},
      {{{"from", "~/stuff"}, {"to", "."}},
       "Refusing to move " + stuff + " to " + workspace.string() + ": the destination is the workspace folder."},
  };
  for (const auto& [args, error] : moves) EXPECT_EQ(error_of("move_path", args), error) << args.dump();

  // A folder moved to where the skill tree would be created cannot plant one.
  fs::remove_all(home / ".velkor");
  EXPECT_EQ(error_of("move_path", {{"from", "~/stuff"}, {"to", "~/.velkor"}}),
            "Refusing to move " + stuff + " to " + h + "/.velkor: the destination contains " + kAppFolder + skills);

  EXPECT_EQ(testing::slurp(workspace / "main.c"), "x");
  EXPECT_EQ(testing::slurp(home / "stuff" / "s.txt"), "s");
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_FALSE(fs::exists(home / ".velkor"));
  // Beside the protected folders, ordinary deletes still work.
  EXPECT_EQ(output("delete_path", {{"path", "~/stuff"}}), "Deleted " + stuff);
}

TEST_F(FileTools, AWorkspaceReachedThroughALinkIsProtectedThroughIt) {
  fs::create_directory_symlink(ws, home / "ws-link");
  testing::put(ws / "keep.txt", "k");
  start_worker(home / "ws-link");
  EXPECT_EQ(error_of("delete_path", {{"path", "."}}),
            "Refusing to delete " + (home / "ws-link").string() + ": it is the workspace folder.");
  EXPECT_EQ(error_of("move_path", {{"from", "~/ws-link"}, {"to", "~/moved"}}),
            "Refusing to move " + (home / "ws-link").string() + ": it is the workspace folder.");
  EXPECT_TRUE(fs::is_symlink(home / "ws-link"));
  EXPECT_EQ(testing::slurp(ws / "keep.txt"), "k");
}

// While shell commands need approval, the file tools change nothing outside the workspace and the
// temporary folder: a shell's start-up file, git's configuration or a program on the PATH would
// run the worker's program. Both ends of a move count; a link in the workspace is judged where it
// leads; no folder is made for a refused write. Reads stay as they are, and with shell granted
// nothing changes.
TEST_F(FileTools, WithoutShellNothingOutsideTheWorkspaceIsChanged) {
  testing::put(home / "notes.txt", "old");
  testing::put(home / "a.txt", "a");
  testing::put(home / "c.txt", "c");
  testing::put(ws / "b.txt", "b");
  fs::create_symlink(home / ".bashrc", ws / "rc-link");
  set_shell("denied");
  const auto outside = [&](const fs::path& path) {
    return "Refusing to change " + path.string() +
           ": while shell commands need approval, the file tools change nothing outside the workspace and the "
           "temporary folder.";
  };
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"fs.write", {{"path", "~/.gitconfig"}, {"content", "[core]\n\tfsmonitor = x\n"}}, outside(home / ".gitconfig")},
      {"fs.write", {{"path", "~/.config/git/config"}, {"content", "x"}}, outside(home / ".config" / "git" / "config")},
      {"fs.write", {{"path", "~/.bashrc"}, {"content", "x"}}, outside(home / ".bashrc")},
      {"write_file", {{"path", "~/.local/bin/git"}, {"content", "x"}}, outside(home / ".local" / "bin" / "git")},
      {"fs.write", {{"path", "rc-link"}, {"content", "x"}}, outside(home / ".bashrc")},
      {"fs.edit", {{"path", "~/notes.txt"}, {"old_string", "old"}, {"new_string", "new"}}, outside(home / "notes.txt")},
      {"move_path", {{"from", "~/a.txt"}, {"to", "a.txt"}}, outside(home / "a.txt")},
      {"move_path", {{"from", "b.txt"}, {"to", "~/b.txt"}}, outside(home / "b.txt")},
      {"delete_path", {{"path", "~/c.txt"}}, outside(home / "c.txt")},
      {"artifact.create_document", {{"path", "~/.profile.md"}}, outside(home / ".profile.md")},
  };
  for (const auto& [tool, args, text] : cases) EXPECT_EQ(error_of(tool, args), text) << tool << " " << args.dump();
  for (const char* never : {".gitconfig", ".config", ".bashrc", ".local/bin", "b.txt", ".profile.md"}) {
    EXPECT_FALSE(fs::exists(home / never)) << never;
  }
  EXPECT_EQ(testing::slurp(home / "notes.txt"), "old");
  EXPECT_EQ(testing::slurp(home / "a.txt"), "a");
  EXPECT_EQ(testing::slurp(home / "c.txt"), "c");
  EXPECT_EQ(testing::slurp(ws / "b.txt"), "b");

  // The workspace and the temporary folder stay the tools'; reading outside stays as it was.
  EXPECT_EQ(output("fs.write", {{"path", "src/.env"}, {"content", "w"}}), "Wrote " + (ws / "src" / ".env").string());
  EXPECT_EQ(output("fs.write", {{"path", (temp / "t" / "x.txt").string()}, {"content", "t"}}),
            "Wrote " + (temp / "t" / "x.txt").string());
  EXPECT_EQ(output("move_path", {{"from", "b.txt"}, {"to", (temp / "b.txt").string()}}),
            "Moved " + (ws / "b.txt").string() + " -> " + (temp / "b.txt").string());
  EXPECT_EQ(output("read_file", {{"path", "~/notes.txt"}}), "old");

  set_shell("granted");
  EXPECT_EQ(output("fs.write", {{"path", "~/.bashrc"}, {"content", "x"}}), "Wrote " + (home / ".bashrc").string());
  EXPECT_EQ(output("delete_path", {{"path", "~/c.txt"}}), "Deleted " + (home / "c.txt").string());
}

// A workspace that is the home folder itself: its hidden entries, where the user's programs keep
// their settings, are not changed while shell commands need approval, by any tool or patch;
// the rest of it, hidden names deeper down included, is the tools'.
TEST_F(FileTools, WithoutShellAHomeWorkspaceKeepsItsHiddenEntries) {
  testing::put(home / ".profile", "p");
  testing::put(home / "notes.txt", "n");
  start_worker(home);
  set_shell("denied");
  const auto hidden = [&](const fs::path& path) {
    return "Refusing to change " + path.string() +
           ": while shell commands need approval, the file tools change none of the home folder's hidden entries, "
           "where the user's programs keep their settings.";
  };
  const std::string patch = "--- /dev/null\n+++ b/.bashrc\n@@ -0,0 +1 @@\n+x\n";
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"fs.write", {{"path", ".bashrc"}, {"content", "x"}}, hidden(home / ".bashrc")},
      {"fs.write", {{"path", ".config/git/config"}, {"content", "x"}}, hidden(home / ".config" / "git" / "config")},
      {"move_path", {{"from", "notes.txt"}, {"to", ".profile"}}, hidden(home / ".profile")},
      {"move_path", {{"from", ".profile"}, {"to", "profile.txt"}}, hidden(home / ".profile")},
      {"delete_path", {{"path", ".profile"}}, hidden(home / ".profile")},
      {"patch.apply", {{"patch", patch}}, hidden(home / ".bashrc")},
  };
  for (const auto& [tool, args, text] : cases) EXPECT_EQ(error_of(tool, args), text) << tool << " " << args.dump();
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
  EXPECT_FALSE(fs::exists(home / ".config"));
  EXPECT_EQ(testing::slurp(home / ".profile"), "p");
  EXPECT_EQ(output("fs.write", {{"path", "proj/.env"}, {"content", "e"}}),
            "Wrote " + (home / "proj" / ".env").string());
}

// The git-folder rule searches the workspace, never the home or temporary folder around it: a
// folder nested past the walk's depth there, or one the user may not search, refuses nothing. A
// folder the user may not search inside the workspace is passed over too (nothing in it is the
// user's git's to read either). Run as an unprivileged user where the tests run as root, since
// root reads every folder. A bare repository's shape is still refused.
TEST_F(FileTools, FoldersOutsideTheWorkspaceNeverRefuseAWrite) {
  const fs::path workspace = home / "proj";
  fs::create_directories(workspace / "volume");
  fs::create_directories(workspace / "app");
  fs::create_directories(home / "chain");
  fs::create_directories(home / "locked" / "inside");
  {
    const os::UniqueFd chain(::open((home / "chain").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(testing::make_folder_chain(chain.get(), "d", git::kMaxWalkDepth + 5));
  }
  start_worker(workspace);
  const std::string head = "ref: refs/heads/main\n";
  const auto write = [](const std::string& path, const std::string& content) {
    return Json{{"path", path}, {"content", content}};
  };
  // Each step as the unprivileged user: its answer's text, or its error's.
  const std::vector<std::pair<Json, std::string>> steps = {
      {write("app/objects/a.json", "{}"), "Wrote " + (workspace / "app" / "objects" / "a.json").string()},
      {write("refs/x.txt", "x"), "Wrote " + (workspace / "refs" / "x.txt").string()},
      {write("bare/HEAD", head), "Wrote " + (workspace / "bare" / "HEAD").string()},
      {write("bare/objects/keep", ""), "Wrote " + (workspace / "bare" / "objects" / "keep").string()},
      {write("bare/refs/heads/keep", ""),
       "Refusing to change " + (workspace / "bare" / "refs" / "heads").string() + ": " + (workspace / "bare").string() +
           " would become a git repository's own folder, which only git's commands make."},
  };
  if (::geteuid() == 0) {
    // The unprivileged user owns the fixture, as a user owns their home folder.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(home / "locked", fs::perms::none);
  fs::permissions(workspace / "volume", fs::perms::none);
  for (const auto& [args, text] : steps) {
    EXPECT_EQ(unprivileged_answer("fs.write", args), text) << args.dump();
  }
  fs::permissions(home / "locked", fs::perms::owner_all);
  fs::permissions(workspace / "volume", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(workspace / "bare" / "refs"));
}

}  // namespace
}  // namespace velkor::worker
