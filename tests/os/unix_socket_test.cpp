/*
 * Checks that listen_unix_socket either leaves one answering socket at the path, or fails with an
 * exact message and an unchanged folder. Each test listens inside a fresh TempDir, then compares
 * the result, and the names in the folder, with what is expected. The second argument says whether
 * something already at the path may be replaced.
 */
#include "os/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::TempDir;

TEST(UnixSocket, ListensAtThePathWithNothingElseLeftInTheFolder) {
  TempDir dir;
  const fs::path path = dir / "ipc.sock";
  EXPECT_FALSE(unix_socket_answers(path));
  auto listening = listen_unix_socket(path, false);
  ASSERT_TRUE(listening.ok()) << listening.error();
  EXPECT_TRUE(unix_socket_answers(path));
  struct stat st {};
  // lstat does not follow links, so S_ISSOCK holds only if the socket itself sits at the path.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ipc.sock"});

  // A socket that no longer answers is replaced when asked to.
  listening->reset();
  EXPECT_FALSE(unix_socket_answers(path));
  auto again = listen_unix_socket(path, true);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(unix_socket_answers(path));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ipc.sock"});
}

TEST(UnixSocket, AFailedMoveIntoPlaceLeavesTheFolderAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    bool replace;
    const char* why;
  };
  // Without replacement any existing file blocks the move; with it, a socket still cannot take the
  // place of a folder.
  const Case cases[] = {
      {"a file the caller keeps", [](const fs::path& p) { testing::put(p, "keep"); }, false, "File exists"},
      {"a folder with something in it", [](const fs::path& p) { testing::put(p / "inside", "keep"); }, true,
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "ipc.sock";
    c.prepare(path);
    // Taken after prepare, so the later comparison catches both a leftover temporary name and the
    // loss of what was there.
    const auto before = names_in(dir.path());
    auto listening = listen_unix_socket(path, c.replace);
    ASSERT_FALSE(listening.ok());
    EXPECT_EQ(listening.error(), "Failed to move IPC socket into place at " + path.string() + ": " + c.why);
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

TEST(UnixSocket, APathTooLongForASocketIsRefused) {
  TempDir dir;
  // sun_path holds 108 bytes on Linux, so 120 characters are too many whatever the folder is
  // called.
  const fs::path path = dir / std::string(120, 's');
  auto listening = listen_unix_socket(path, false);
  ASSERT_FALSE(listening.ok());
  EXPECT_EQ(listening.error(), "IPC socket path is too long: " + path.string());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace velkor::os
