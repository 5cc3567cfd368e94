// The removal of a contained run's private folder: whatever the run left there -- folders it
// locked, links out of it, a deep chain of folders -- goes, and nothing a link names outside.

#include "git/private_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child as an unprivileged user (65534) when the test runs as root, since root
// ignores the permissions the walk must give back; 0 when it held, else 1 (its failures printed).
int as_unprivileged(const fs::path& top, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() == 0) {
      if (::chown(top.c_str(), 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);
      }
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(PrivateFolder, ARunsLeftoversAreAllRemovedAndNothingALinkNames) {
  testing::TempDir tmp;
  testing::put(tmp / "outside" / "kept", "kept\n");
  // The unprivileged user may remove its own folder from here, as from the runtime folder.
  ::chmod(tmp.path().c_str(), 01777);
  const fs::path folder = tmp / "private";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int got = as_unprivileged(folder, [&] {
    testing::put(folder / "config", "x\n");
    testing::put(folder / "locked" / "inside" / "file", "x\n");
    fs::create_directory_symlink(tmp / "outside", folder / "locked" / "out");
    fs::create_symlink(tmp / "outside" / "kept", folder / "link");
    fs::path deep = folder / "deep";
    for (int level = 0; level < 300; ++level) deep /= "d";
    fs::create_directories(deep);
    testing::put(deep / "file", "x\n");
    ::chmod((folder / "locked" / "inside").c_str(), 0);
    ::chmod((folder / "locked").c_str(), 0);
    ::chmod((folder / "deep" / "d").c_str(), 0100);
    ::chmod(folder.c_str(), 0500);
    const auto removed = remove_private_folder(folder);
    if (!removed.ok()) std::fprintf(stderr, "%s\n", removed.error().c_str());
    return removed.ok();
  });
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(testing::slurp(tmp / "outside" / "kept"), "kept\n");
  EXPECT_EQ(fs::status(tmp / "outside").permissions() & fs::perms::owner_all, fs::perms::owner_all);
  // A folder that is gone already is no error.
  EXPECT_TRUE(remove_private_folder(folder).ok());
}

// Makes a chain of `depth` folders named "d" beneath `top` by descriptor (no path grows with it),
// a file at its bottom and, when asked, the folder halfway down left with no permission at all.
bool make_chain(const fs::path& top, int depth, bool lock_halfway) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (lock_halfway && level == depth / 2 && ::fchmod(fd, 0) != 0) return false;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ::close(fd);
  if (file < 0) return false;
  ::close(file);
  return true;
}

// Far deeper than any path the kernel takes (4,096 bytes), and past any cap a removal once had.
TEST(PrivateFolder, AChainOfAnyDepthGoesWithNothingLeft) {
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "as the test runs");
    testing::TempDir tmp;
    ::chmod(tmp.path().c_str(), 01777);
    const fs::path folder = tmp / "private";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const auto body = [&] {
      if (!make_chain(folder / ".." / "private", 100101, true)) return false;
      const auto removed = remove_private_folder(folder);
      if (!removed.ok()) std::fprintf(stderr, "%s\n", removed.error().c_str());
      return removed.ok();
    };
    if (unprivileged) {
      EXPECT_EQ(as_unprivileged(folder, body), 0);
    } else {
      EXPECT_TRUE(body());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

}  // namespace
}  // namespace velkor::git
