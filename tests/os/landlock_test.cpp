/*
 * Starts real programs under a Landlock ruleset and judges by their output, their start errors and
 * the files left behind what the kernel let them do. The rules are built first, their descriptor
 * travels in the spawn options, and the child's pipes are then drained before it is reaped. The
 * options carry only the descriptor's number, so the ruleset object has to live until the spawn is
 * done.
 */
#include "os/landlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/process.h"
#include "support/files.h"
#include "support/needs.h"
#include "support/temp_dir.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// Stays a macro so that its expansion lands in the test body; a return inside a helper function
// would leave only the helper.
#define SKIP_WITHOUT_LANDLOCK() VELKOR_NEED_LANDLOCK(landlock_abi(), landlock_unavailable_reason())

// Blocks until each copy of the pipe's write end is closed. A read error ends the loop just as end
// of file does, and what was read so far is returned.
std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  return out;
}

// The status stays -1 unless the child was reaped and exited by itself: exit code 3 gives 3, death
// by a signal leaves -1.
struct Finished {
  std::string out;
  std::string err;
  int status = -1;
};

// Reads both streams to their end (the outputs here are small) and reaps the child.
Finished finish(PipedChild child) {
  Finished done;
  // The streams are read one after the other, so a child that filled the error pipe while its
  // output was still open would block and this read would never end.
  done.out = read_all(std::move(child.out));
  done.err = read_all(std::move(child.err));
  int status = 0;
  // Comes after the reads: waiting first could hang on a child that is itself blocked on a full
  // pipe.
  if (reap_child(child.pid, &status, 0) == child.pid && WIFEXITED(status)) done.status = WEXITSTATUS(status);
  return done;
}

// A ruleset that lets a child run the shell (and, where `with_cat`, cat), read the system's
// folders, read `readable` and read and write `writable`.
LandlockRuleset shell_ruleset(const fs::path& readable, const fs::path& writable, bool with_cat) {
  auto rules = LandlockRuleset::create();
  EXPECT_TRUE(rules.ok()) << rules.error();
  // Read without execute: programs in these folders can be read but not started, and shared
  // libraries need no more than read to be loaded. A folder the system lacks is no failure here,
  // as allow_path accepts missing paths.
  for (const char* folder : {"/usr", "/etc", "/lib", "/lib64", "/bin"}) {
    EXPECT_TRUE(rules->allow_path(folder, kLandlockRead).ok());
  }
  std::vector<std::string> programs = {"sh"};
  if (with_cat) programs.emplace_back("cat");
  for (const auto& name : programs) {
    const auto program = program_on_path(name);
    EXPECT_TRUE(program.has_value()) << name;
    EXPECT_TRUE(rules->allow_path(*program, kLandlockRead | kLandlockExecute).ok());
    // The kernel also opens the loader for execution when it starts a dynamic program, so the
    // right on the program alone would not be enough.
    const auto loader = program_interpreter(*program);
    if (loader) {
      EXPECT_TRUE(rules->allow_path(*loader, kLandlockRead | kLandlockExecute).ok());
    }
  }
  EXPECT_TRUE(rules->allow_path(readable, kLandlockRead).ok());
  EXPECT_TRUE(rules->allow_path(writable, kLandlockRead | kLandlockWrite).ok());
  // The test script sends errors to /dev/null. Were that redirection refused, its "||" branches
  // would run for the wrong reason.
  EXPECT_TRUE(rules->allow_path("/dev/null", kLandlockRead | kLandlockWrite).ok());
  return std::move(rules).value();
}

TEST(Landlock, ThisKernelOffersIt) {
  SKIP_WITHOUT_LANDLOCK();
  EXPECT_EQ(landlock_abi(), testing_support::kernel_landlock().abi);
  EXPECT_EQ(landlock_unavailable_reason(), "");
}

TEST(Landlock, ProgramInterpreterIsTheLoaderOfADynamicProgram) {
  const auto shell = program_on_path("sh");
  ASSERT_TRUE(shell.has_value());
  const auto loader = program_interpreter(*shell);
  ASSERT_TRUE(loader.has_value());
  EXPECT_TRUE(loader->is_absolute()) << *loader;
  EXPECT_TRUE(fs::exists(*loader)) << *loader;
  testing::TempDir tmp;
  testing::put(tmp / "script", "#!/bin/sh\ntrue\n");
  // A script's "#!" line does not count as a loader, so the answer is the same as for a missing
  // file.
  EXPECT_EQ(program_interpreter(tmp / "script"), std::nullopt);
  EXPECT_EQ(program_interpreter(tmp / "missing"), std::nullopt);
}

TEST(Landlock, RulesOnFilesKeepOnlyTheRightsOfFilesAndMissingPathsAllowNothing) {
  SKIP_WITHOUT_LANDLOCK();
  testing::TempDir tmp;
  testing::put(tmp / "f", "x");
  auto rules = LandlockRuleset::create();
  ASSERT_TRUE(rules.ok()) << rules.error();
  // Making and removing entries mean nothing for a file; the kernel would refuse them.
  EXPECT_TRUE(rules->allow_path(tmp / "f", kLandlockRead | kLandlockWrite | kLandlockExecute).ok());
  EXPECT_TRUE(rules->allow_path(tmp / "missing", kLandlockRead).ok());
  // Without close-on-exec the ruleset's descriptor would leak into programs the host starts.
  EXPECT_EQ(::fcntl(rules->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// The kernel answers EACCES to every read, write and program start outside the rules, in the
// confined program and in what it starts, while the rest works.
TEST(LandlockSpawn, AConfinedChildReachesOnlyWhatItsRulesAllow) {
  SKIP_WITHOUT_LANDLOCK();
  testing::TempDir tmp;
  for (const char* dir : {"ro", "rw", "out"}) fs::create_directories(tmp / dir);
  testing::put(tmp / "ro" / "in.txt", "inside\n");
  testing::put(tmp / "out" / "secret.txt", "secret\n");
  const LandlockRuleset rules = shell_ruleset(tmp / "ro", tmp / "rw", true);
  // Each refused step prints its own word, so the output shows which ones failed. The parentheses
  // make the shell's own complaint about a failed redirection go to /dev/null too. The touch fails
  // although rw is writable, because only sh and cat may be executed.
  const std::string script =
      "cat ro/in.txt out/secret.txt; "
      "echo made > rw/new.txt && echo wrote-inside; "
      "(echo x > out/new.txt) 2>/dev/null || echo no-write-outside; "
      "(echo x > ro/new.txt) 2>/dev/null || echo no-write-read-only; "
      "cat rw/new.txt; "
      "touch rw/touched 2>/dev/null || echo no-touch";
  // The relative paths in the script start from this folder, which has no rule of its own; only ro
  // and rw below it do.
  const UniqueFd cwd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  PipedSpawnOptions options;
  options.cwd_fd = cwd.get();
  options.landlock_ruleset_fd = rules.fd();
  auto child = spawn_piped({"sh", "-c", script}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Finished done = finish(std::move(child).value());
  EXPECT_EQ(done.out, "inside\nwrote-inside\nno-write-outside\nno-write-read-only\nmade\nno-touch\n");
  EXPECT_NE(done.err.find("out/secret.txt: Permission denied"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(tmp / "out" / "new.txt"));
  EXPECT_FALSE(fs::exists(tmp / "rw" / "touched"));
  // The host itself is not confined.
  EXPECT_EQ(testing::slurp(tmp / "out" / "secret.txt"), "secret\n");
}

TEST(LandlockSpawn, AProgramTheRulesDoNotLetRunFailsToStart) {
  SKIP_WITHOUT_LANDLOCK();
  testing::TempDir tmp;
  // Leaves cat out of the executable programs, though its file can still be read.
  const LandlockRuleset rules = shell_ruleset(tmp.path(), tmp.path(), false);
  PipedSpawnOptions options;
  options.landlock_ruleset_fd = rules.fd();
  const auto started = spawn_piped({"cat", "/dev/null"}, options);
  ASSERT_FALSE(started.ok());
  // The failed exec comes back as the spawn's own error, not as a child's exit status, and a
  // refused program stays distinct from an absent one.
  EXPECT_EQ(started.error(), "Permission denied");
  const auto missing = spawn_piped({"no-such-program-anywhere"}, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A confined child keeps the one descriptor it is handed, as an unconfined one does.
TEST(LandlockSpawn, APassedDescriptorStaysOpenInAConfinedChild) {
  SKIP_WITHOUT_LANDLOCK();
  testing::TempDir tmp;
  fs::create_directories(tmp / "ro");
  testing::put(tmp / "ro" / "held.txt", "held\n");
  // The rw folder is not created in this test, so its rule allows nothing.
  const LandlockRuleset rules = shell_ruleset(tmp / "ro", tmp / "rw", true);
  // Close-on-exec is set on purpose: only pass_fd can keep this descriptor open in the child.
  const UniqueFd held(::open((tmp / "ro" / "held.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  PipedSpawnOptions options;
  options.landlock_ruleset_fd = rules.fd();
  options.pass_fd = held.get();
  // The path names the descriptor by its number here, so the child must hold it under the same
  // number. Opening it opens the held file anew, which the read rule on ro permits.
  auto child = spawn_piped({"cat", "/proc/self/fd/" + std::to_string(held.get())}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  const Finished done = finish(std::move(child).value());
  EXPECT_EQ(done.out, "held\n") << done.err;
}

}  // namespace
}  // namespace velkor::os
