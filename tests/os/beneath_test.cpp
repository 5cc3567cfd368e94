// Opens beneath a root, run once through openat2 and once through the openat walk that stands in
// where the kernel refuses openat2: both must answer the same table, and neither may ever hand out
// something outside the root while another thread swaps a folder for a link.
#include "os/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string content_of(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The test's choice of path, reset whatever the outcome.
class ForcedWalk {
 public:
  explicit ForcedWalk(bool on) { force_openat_walk(on); }
  ~ForcedWalk() { force_openat_walk(false); }
  ForcedWalk(const ForcedWalk&) = delete;
  ForcedWalk& operator=(const ForcedWalk&) = delete;
};

// Parameter: true takes the openat walk.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  ForcedWalk walk{GetParam()};
  UniqueFd root_fd;

  void SetUp() override {
    testing::put(root / "dir" / "file.txt", "inside");
    fs::create_directories(root / "dir" / "sub");
    testing::put(outside / "file.txt", "outside");
    fs::create_directory_symlink(outside, root / "to-outside");
    fs::create_directory_symlink("dir", root / "to-dir");
    fs::create_symlink(outside / "file.txt", root / "dir" / "file-link");
    OpenedFd opened = open_real_folder(root);
    ASSERT_TRUE(opened.ok()) << beneath_error_text(opened.error);
    root_fd = std::move(opened.fd);
  }
};

TEST_P(Beneath, OpensOnlyPlainPathsBeneathTheRoot) {
  struct Case {
    const char* relative;
    int error;  // 0 when the open succeeds and reads "inside"
  };
  const Case cases[] = {
      {"dir/file.txt", 0},
      {"./dir//file.txt", 0},
      {"to-outside/file.txt", kPathChanged},  // a linked folder leading out
      {"to-dir/file.txt", kPathChanged},      // a linked folder even inside the root
      {"dir/file-link", kPathChanged},        // the final name a link
      {"dir/../dir/file.txt", kPathChanged},
      {"../outside/file.txt", kPathChanged},
      {"/etc/hostname", kPathChanged},
      {"missing/file.txt", ENOENT},
      {"dir/missing.txt", ENOENT},
      {"dir/file.txt/more", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const OpenedFd opened = open_beneath(root_fd.get(), c.relative, O_RDONLY);
    EXPECT_EQ(opened.error, c.error) << beneath_error_text(opened.error);
    if (c.error == 0 && opened.ok()) {
      EXPECT_EQ(content_of(opened.fd.get()), "inside");
    }
    EXPECT_EQ(opened.ok(), c.error == 0);
  }
}

TEST_P(Beneath, OpensFoldersAndNeverALinkInTheirPlace) {
  struct Case {
    const char* relative;
    int error;
  };
  const Case cases[] = {
      {"", 0},
      {"dir/sub", 0},
      {"to-outside", kPathChanged},
      {"to-dir/sub", kPathChanged},
      {"dir/file.txt", ENOTDIR},
      {"dir/nothing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(open_folder_beneath(root_fd.get(), c.relative).error, c.error);
  }
  // O_PATH and O_DIRECTORY opens of a link are refused too, though the kernel would hand out the
  // link itself or say "not a folder".
  const OpenedFd dir = open_folder_beneath(root_fd.get(), "dir");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(open_entry(dir.fd.get(), "file-link", O_PATH).error, kPathChanged);
  EXPECT_EQ(open_entry(root_fd.get(), "to-outside", O_RDONLY | O_DIRECTORY).error, kPathChanged);
  EXPECT_EQ(open_entry(dir.fd.get(), "sub/x", O_RDONLY).error, kPathChanged);

  EXPECT_TRUE(open_real_folder(root / "dir").ok());
  EXPECT_EQ(open_real_folder(root / "to-dir").error, kPathChanged);
  EXPECT_EQ(beneath_error_text(kPathChanged), "The path changed while it was being opened; try again.");
}

TEST_P(Beneath, MakesMissingFoldersWithTheModeGivenAndKeepsExistingOnes) {
  const mode_t old_mask = ::umask(022);
  fs::permissions(root / "dir", fs::perms(0755));
  EXPECT_TRUE(make_folders_beneath(root_fd.get(), "dir/new/deeper", 0700).ok());
  EXPECT_EQ(mode_of(root / "dir"), 0755u);
  EXPECT_EQ(mode_of(root / "dir" / "new"), 0700u);
  EXPECT_EQ(mode_of(root / "dir" / "new" / "deeper"), 0700u);
  EXPECT_TRUE(make_folders_beneath(root_fd.get(), "dir/new/deeper", 0700).ok());

  EXPECT_EQ(make_folders_beneath(root_fd.get(), "to-outside/new", 0700).error, kPathChanged);
  EXPECT_EQ(make_folders_beneath(root_fd.get(), "dir/file-link/new", 0700).error, kPathChanged);
  EXPECT_EQ(make_folders_beneath(root_fd.get(), "dir/file.txt/new", 0700).error, ENOTDIR);
  EXPECT_EQ(testing::names_in(outside), (std::set<std::string>{"file.txt"}));
  ::umask(old_mask);
}

TEST_P(Beneath, WritesReplaceTheNameInItsFolderAndNothingElse) {
  const OpenedFd dir = open_folder_beneath(root_fd.get(), "dir");
  ASSERT_TRUE(dir.ok());
  AtomicWrite how;
  how.mode = 0640;

  how.temp_name = ".new.tmp";
  ASSERT_TRUE(write_file_at(dir.fd.get(), "new.txt", "fresh", how, root / "dir" / "new.txt").ok());
  EXPECT_EQ(testing::slurp(root / "dir" / "new.txt"), "fresh");
  EXPECT_EQ(mode_of(root / "dir" / "new.txt"), 0640u);

  // A link at the name is replaced itself; what it pointed to stays.
  how.temp_name = ".link.tmp";
  ASSERT_TRUE(write_file_at(dir.fd.get(), "file-link", "replaced", how, root / "dir" / "file-link").ok());
  EXPECT_FALSE(fs::is_symlink(root / "dir" / "file-link"));
  EXPECT_EQ(testing::slurp(outside / "file.txt"), "outside");

  how.temp_name = ".sub.tmp";
  const auto refused = write_file_at(dir.fd.get(), "sub", "x", how, root / "dir" / "sub");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to atomically replace " + (root / "dir" / "sub").string() + ": Is a directory");
  EXPECT_EQ(testing::names_in(root / "dir"), (std::set<std::string>{"file.txt", "file-link", "new.txt", "sub"}));
}

// Another thread exchanges a real folder of the root with a link to an outside folder as fast as
// it can; every open through that folder either lands inside or is refused as changed.
TEST_P(Beneath, AFolderSwappedForALinkIsNeverFollowed) {
  testing::put(root / "swap" / "f.txt", "inside");
  testing::put(outside / "f.txt", "outside");
  fs::create_directory_symlink(outside, root / "swap-link");
  // Stops and joins the swapping thread on every way out of the test.
  struct Swapper {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Swapper() {
      stop = true;
      thread.join();
    }
  } swapper;
  const std::string a = (root / "swap").string();
  const std::string b = (root / "swap-link").string();
  swapper.thread = std::thread([&] {
    while (!swapper.stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  int changed = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    const OpenedFd opened = open_beneath(root_fd.get(), "swap/f.txt", O_RDONLY);
    if (opened.ok()) {
      ASSERT_EQ(content_of(opened.fd.get()), "inside");
      ++inside;
    } else {
      ASSERT_EQ(opened.error, kPathChanged) << beneath_error_text(opened.error);
      ++changed;
    }
    const OpenedFd made = make_folders_beneath(root_fd.get(), "swap/made", 0700);
    ASSERT_TRUE(made.ok() || made.error == kPathChanged) << beneath_error_text(made.error);
  }
  EXPECT_GT(inside, 0) << changed << " refused";
  EXPECT_EQ(testing::names_in(outside), (std::set<std::string>{"f.txt", "file.txt"}));
  EXPECT_EQ(testing::slurp(outside / "f.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Beneath, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("OpenatWalk") : std::string("Openat2");
});

}  // namespace
}  // namespace velkor::os
