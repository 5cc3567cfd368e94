// The judge of what a contained git run may leave in a git folder: each road by which a worker's
// git could plant a program or break the repository for the user, and the ordinary work that
// must stand, each as a change set without a disk.
#include "git/judge.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/git_entries.h"

namespace velkor::git {
namespace {

// Builds git folders in memory as lists of before and after entries, hands them to judge(), and
// compares the reason given for each changed path with the one expected. Small builders make the
// entries and changes, and user_repository() and new_repository() wrap them in a FolderChanges.
// fill_open_files() derives the state the repository is opened by from those same changes, so it
// must run once they are in place. verdicts() flattens the Verdict into a map keyed by folder and
// path, where an empty reason means kept. The tests share only constants and builders, so none
// depends on another having run.
const std::string kOid1(40, '1');
// Forty hex digits, the length of a SHA-1 id, so these pass as ids in a repository of the default
// object format. One repeated digit makes the split into a loose object's path easy to follow: the
// first two digits name the folder and the other 38 the file.
const std::string kOid2(40, '2');
const std::string kOid3(40, 'a');

// The configuration of the user's repository before a run: an ssh remote and a branch following it.
constexpr const char* kUserConfig =
    "[core]\n"
    "\trepositoryformatversion = 0\n"
    "\tfilemode = true\n"
    "\tbare = false\n"
    "\tlogallrefupdates = true\n"
    "[remote \"origin\"]\n"
    "\turl = git@github.com:user/repo.git\n"
    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
    "[branch \"main\"]\n"
    "\tremote = origin\n"
    "\tmerge = refs/heads/main\n";

// The mode matters to some verdicts: hooks pass 0755 to look as git installs them, and the set-id
// case passes 04755 to be refused for its bits although its path and text would be kept.
Entry file(std::string bytes, std::uint32_t mode = 0644) { return testing::file_entry(std::move(bytes), mode); }

// A link carries its target in the bytes, where a file carries its contents. The type is what gets
// it refused: a link under refs/heads is turned down as a link, before its target is weighed as a
// ref's value.
Entry link(std::string target) {
  Entry entry;
  entry.type = Entry::Type::kLink;
  entry.mode = 0777;
  entry.bytes = std::move(target);
  return entry;
}

// A folder is a change of its own with its own verdict, so a loose object in a new fan-out folder
// takes two changes: one for "objects/11" and one for the file below it.
Entry folder() {
  Entry entry;
  entry.type = Entry::Type::kFolder;
  entry.mode = 0755;
  return entry;
}

// A loose object whose hash is `hash` ("" for one that does not inflate to an object).
Entry object(const std::string& hash) {
  // The bytes are not a real zlib stream. What decides the verdict is the id the entry carries,
  // set against the name its path spells: "objects/11/" plus 38 ones is kept with kOid1 and
  // refused with kOid2.
  Entry entry = file("x\x9c...compressed...");
  // With no hash given, the id stays as file() left it, which stands for contents that are no
  // object, and the judge must then refuse the path whatever it is named.
  if (!hash.empty()) entry.object_id = hash;
  return entry;
}

// An index header of `version` counting `entries`, padded with `extra` bytes.
Entry index_file(std::uint32_t version, std::uint32_t entries, std::size_t extra) {
  // The header is twelve bytes: the signature, the version and the entry count. An entry count
  // without matching data is deliberate, since index_file() writes no entries; tests that need
  // real ones use testing::index_bytes().
  std::string bytes = "DIRC";
  for (const std::uint32_t word : {version, entries}) {
    // Writes the word highest byte first, the order of numbers in git's index, so version 2
    // becomes 00 00 00 02. The shift has to be signed: it ends the loop by going from 0 to -8,
    // which an unsigned type could not hold.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((word >> shift) & 0xff);
  }
  // Twenty bytes fill the place of the SHA-1 checksum that ends an index, and `extra` is the room
  // left for entries. index_file(2, 1000, 10) thus claims a thousand entries in ten bytes, while
  // index_file(2, 0, 0) is an empty index that the judge accepts.
  bytes.append(20 + extra, '\0');
  return file(bytes);
}

// What happened to a path is told by which side is missing: no `before` means the run added it, no
// `after` means the run removed it, and both present means it was changed.
Change added(std::string path, Entry after) { return Change{std::move(path), std::nullopt, std::move(after)}; }
Change changed(std::string path, Entry before, Entry after) {
  return Change{std::move(path), std::move(before), std::move(after)};
}
// The old entry is kept in the change because a removal can be judged by what was there: a loose
// ref that disappears is compared with the value that packed-refs now gives for it.
Change removed(std::string path, Entry before) { return Change{std::move(path), std::move(before), std::nullopt}; }

// The files git opens a repository by, before the run and as the run left them.
void fill_open_files(FolderChanges& folder, const std::vector<std::pair<std::string, Entry>>& before) {
  // Replaces the list, unlike the after list below, which is appended to. The caller must have set
  // folder.changes already, because the after state is worked out from them.
  folder.before_files = before;
  std::map<std::string, std::optional<Entry>> after;
  // Starts from the old state, so a file that no change touches is present afterwards with the
  // same entry.
  for (const auto& [name, entry] : before) after[name] = entry;
  for (const Change& change : folder.changes) {
    for (const std::string_view name : kOpeningFiles) {
      // Only paths in kOpeningFiles are carried over; a changed ref or object does not belong to
      // this state. A removal assigns an empty optional here, so the name stays in the map but
      // marks a file that is gone.
      if (change.path == name) after[std::string(name)] = change.after;
    }
  }
  for (auto& [name, entry] : after) {
    // Files the run removed are left out instead of being listed as empty, which lets the judge
    // tell a missing HEAD from a HEAD with bad contents. The list comes out sorted by name because
    // it is read from a map.
    if (entry) folder.after_files.emplace_back(name, *entry);
  }
}

// The user's repository at ".git" with `changes` made by a run.
FolderChanges user_repository(std::vector<Change> changes, const std::string& config = kUserConfig) {
  // `existed_before` is left at its default here, while new_repository() sets it to false; that
  // flag separates the rules for a user's repository from the looser ones for a folder the run
  // made. A test that changes "config" from something other than kUserConfig must pass the same
  // text as `config`, or the change and the opening files would disagree about the old state.
  FolderChanges folder;
  folder.folder = ".git";
  folder.common_folder = ".git";
  // Moved in before fill_open_files() is called, since that function reads folder.changes to work
  // out the after state.
  folder.changes = std::move(changes);
  fill_open_files(folder,
                  {{"HEAD", file("ref: refs/heads/main\n")}, {"config", file(config)}, {"index", index_file(2, 0, 0)}});
  return folder;
}

// A git folder the run made.
FolderChanges new_repository(std::vector<Change> changes) {
  FolderChanges folder;
  folder.folder = "made/.git";
  folder.common_folder = "made/.git";
  // Lets the judge accept what would be refused in a user's repository, such as sample hooks, a
  // new shallow file, or a branch that pushes to a remote set up in the same configuration.
  folder.existed_before = false;
  folder.changes = std::move(changes);
  // Nothing was there before, so the after state consists only of opening files that the changes
  // add. Leave HEAD out of the changes and the folder counts as one that cannot be opened.
  fill_open_files(folder, {});
  return folder;
}

// What the judge says of each path: "" when it is kept, else why it is refused.
std::map<std::string, std::string> verdicts(const ChangeSet& set) {
  const Verdict verdict = judge(set);
  std::map<std::string, std::string> by_path;
  // Kept changes come back as a pair of indexes, folder and change within it, so they have to be
  // looked up in the set that was judged. Refused ones carry their folder and path as text. Both
  // end up under the same form of key, for example ".git:refs/heads/main".
  for (const auto& [f, c] : verdict.kept) by_path[set.folders[f].folder + ":" + set.folders[f].changes[c].path] = "";
  for (const Refused& refused : verdict.refused) {
    // An empty reason would read as "kept" in the map, so a refusal without words has to fail here
    // or it would pass unnoticed in the tests that expect a path to be kept.
    EXPECT_FALSE(refused.why.empty());
    by_path[refused.folder + ":" + refused.path] = refused.why;
  }
  // Counts the changes over every folder in the set. The map falls short of this number when the
  // judge leaves a change out of both lists, or when two changes in one folder share a path, so a
  // test must not list a path twice.
  std::size_t all = 0;
  for (const FolderChanges& folder : set.folders) all += folder.changes.size();
  EXPECT_EQ(by_path.size(), all) << "every change is kept or refused, once";
  return by_path;
}

// Takes its folder by value, so a test can judge one, alter it and judge it again, as the tests
// for remembered remotes do.
std::map<std::string, std::string> verdicts(FolderChanges folder) { return verdicts(ChangeSet{{std::move(folder)}}); }

void expect_all_kept(const std::map<std::string, std::string>& by_path) {
  // Expects rather than asserts, so one run reports each refused path together with its reason.
  for (const auto& [path, why] : by_path) EXPECT_EQ(why, "") << path;
}

// --- Ordinary work stands ------------------------------------------------------------------------

TEST(GitJudge, KeepsACommit) {
  // The loose objects pass because folder and file name together spell the id they carry: "11" and
  // the remaining 38 ones make kOid1. The branch moves from kOid2 to kOid1, and both reflog lines
  // record that same step. The index goes from an empty one to a real one with a single entry.
  expect_all_kept(verdicts(user_repository({
      added("objects/11", folder()),
      added("objects/11/" + kOid1.substr(2), object(kOid1)),
      added("objects/aa", folder()),
      added("objects/aa/" + kOid3.substr(2), object(kOid3)),
      changed("refs/heads/main", file(kOid2 + "\n"), file(kOid1 + "\n")),
      changed("logs/HEAD", file(""), file(kOid2 + " " + kOid1 + " W <w@x> 1 +0000\tcommit: c\n")),
      added("logs/refs/heads/main", file(kOid2 + " " + kOid1 + " W <w@x> 1 +0000\tcommit: c\n")),
      changed("index", index_file(2, 0, 0), file(testing::index_bytes({{"a.txt", 0100644, kOid1}}))),
      added("COMMIT_EDITMSG", file("c\n")),
      added("ORIG_HEAD", file(kOid2 + "\n")),
  })));
}

TEST(GitJudge, KeepsAnInteractiveRebaseInProgress) {
  expect_all_kept(verdicts(user_repository({
      added("rebase-merge", folder()),
      added("rebase-merge/git-rebase-todo", file("pick 1111111 one\n  p 2222222 two\nfixup -C aaaa three\n"
                                                 "break\nlabel onto\nreset onto\nmerge -C 1111 onto # m\n"
                                                 "update-ref refs/heads/side\n# exec is explained here\n\n")),
      added("rebase-merge/git-rebase-todo.backup", file("pick 1111111 one\n")),
      added("rebase-merge/done", file("pick 1111111 one\nedit 2222222 two\n")),
      added("rebase-merge/head-name", file("refs/heads/main\n")),
      added("rebase-merge/onto", file(kOid1 + "\n")),
      added("rebase-merge/orig-head", file(kOid2 + "\n")),
      added("rebase-merge/interactive", file("")),
      added("rebase-merge/msgnum", file("2\n")),
      added("rebase-merge/end", file("5\n")),
      added("rebase-merge/strategy", file("ort\n")),
      added("rebase-merge/strategy_opts", file(" '--theirs' '--diff-algorithm=patience'")),
      added("rebase-merge/allow_rerere_autoupdate", file("--no-rerere-autoupdate\n")),
      added("rebase-merge/gpg_sign_opt", file("-S")),
      added("rebase-merge/message", file("two\n")),
      added("rebase-merge/author-script", file("GIT_AUTHOR_NAME='W'\n")),
      added("rebase-merge/stopped-sha", file("2222222\n")),
      added("REBASE_HEAD", file(kOid2 + "\n")),
      added("AUTO_MERGE", file(kOid3 + "\n")),
      changed("HEAD", file("ref: refs/heads/main\n"), file(kOid1 + "\n")),
  })));
}

TEST(GitJudge, KeepsACherryPickStoppedOnAConflict) {
  // A conflict leaves one path in the index three times, at stages 1, 2 and 3, which is valid
  // order because entries sort by name and then by stage. The opts file is in configuration syntax
  // and repeats strategy-option, and each value is checked. MERGE_HEAD may hold several ids, one
  // to a line. The rr-cache folders are kept here, although a postimage file inside one is
  // refused.
  expect_all_kept(verdicts(user_repository({
      added("sequencer", folder()),
      added("sequencer/todo", file("pick 1111111 one\nrevert 2222222 two\n")),
      added("sequencer/opts", file("[options]\n\tstrategy = ort\n\tstrategy-option = theirs\n"
                                   "\tstrategy-option = find-renames=50%\n\tallow-ff = true\n\tmainline = 1\n"
                                   "\tgpg-sign = ABCDEF01\n")),
      added("sequencer/head", file(kOid2 + "\n")),
      added("sequencer/abort-safety", file(kOid2 + "\n")),
      added("CHERRY_PICK_HEAD", file(kOid1 + "\n")),
      added("MERGE_MSG", file("one\n\n# Conflicts:\n#\ta\n")),
      added("MERGE_HEAD", file(kOid1 + "\n" + kOid3 + "\n")),
      added("MERGE_MODE", file("no-ff")),
      added("rr-cache", folder()),
      added("rr-cache/" + kOid3, folder()),
      changed(
          "index", index_file(2, 0, 0),
          file(testing::index_bytes({{"a", 0100644, kOid1, 1}, {"a", 0100644, kOid2, 2}, {"a", 0100644, kOid3, 3}}))),
  })));
}

TEST(GitJudge, KeepsABisectAsGitWritesIt) {
  // The log holds steps that git can replay and comments that it skips, and the judge must accept
  // both. Arguments to start are each in single quotes, as git logs them, and "--" ends the
  // options, so 'a' after it is a path.
  const std::string log =
      "git bisect start '--' 'a'\n# status: waiting for both good and bad commits\n"
      "# bad: [" +
      kOid1 + "] c6\ngit bisect bad " + kOid1 + "\n# good: [" + kOid2 + "] c2\ngit bisect good " + kOid2 +
      "\ngit bisect skip " + kOid3 + "\n";
  // BISECT_START holds the name to go back to, here a branch. BISECT_NAMES holds the quoted paths
  // after a leading space, and BISECT_ANCESTORS_OK is a mark whose existence is its whole meaning,
  // so it must be empty. The refs for good and skip carry the id in their own name as well as in
  // their contents.
  expect_all_kept(verdicts(user_repository({
      added("BISECT_START", file("main\n")),
      added("BISECT_TERMS", file("bad\ngood\n")),
      added("BISECT_LOG", file(log)),
      added("BISECT_NAMES", file(" '--' 'a'\n")),
      added("BISECT_EXPECTED_REV", file(kOid3 + "\n")),
      added("BISECT_ANCESTORS_OK", file("")),
      added("refs/bisect", folder()),
      added("refs/bisect/bad", file(kOid1 + "\n")),
      added("refs/bisect/good-" + kOid2, file(kOid2 + "\n")),
      added("refs/bisect/skip-" + kOid3, file(kOid3 + "\n")),
      changed("HEAD", file("ref: refs/heads/main\n"), file(kOid3 + "\n")),
  })));
  // Started detached, with terms of its own and without checking out.
  expect_all_kept(verdicts(user_repository({
      added("BISECT_START", file(kOid2 + "\n")),
      added("BISECT_TERMS", file("broken\nfine\n")),
      added("BISECT_LOG", file("git bisect start '--term-new=broken' '--term-old=fine' 'HEAD' 'HEAD~3'\n"
                               "git bisect broken " +
                               kOid1 + "\n")),
      added("BISECT_NAMES", file("\n")),
      added("BISECT_HEAD", file(kOid3 + "\n")),
      added("BISECT_FIRST_PARENT", file("")),
      added("refs/bisect/broken", file(kOid1 + "\n")),
  })));
  // bisect reset takes all of it away.
  expect_all_kept(verdicts(user_repository({
      removed("BISECT_START", file("main\n")),
      removed("BISECT_LOG", file("")),
      removed("BISECT_RUN", file("")),
      removed("refs/bisect/bad", file(kOid1 + "\n")),
      removed("MERGE_RR", file("")),
      removed("rr-cache/" + kOid1 + "/preimage", file("")),
  })));
}

TEST(GitJudge, KeepsTheUsersOwnRefsAsGcPacksThemAndAShallowRepositorysNewBoundary) {
  // The space before the line feed belongs to the header as git writes it. The word "sorted" is a
  // promise about what follows: git searches such a file by halving it, so the refs below have to
  // be listed in order of name.
  const std::string header = "# pack-refs with: peeled fully-peeled sorted \n";
  // Refs under refs/pull are outside what a run may write, so each needs its value accounted for.
  // refs/pull/1/head was packed before with kOid1 and still has it. refs/pull/2/head is new to the
  // file, but the loose ref removed in the same set held the same kOid3, so it only moved. The
  // line starting with "^" gives the object that the tag above it peels to. shallow may change
  // because the repository already had one.
  expect_all_kept(verdicts(user_repository({
      changed("packed-refs", file(header + kOid1 + " refs/pull/1/head\n"),
              file(header + kOid2 + " refs/heads/main\n" + kOid1 + " refs/pull/1/head\n" + kOid3 +
                   " refs/pull/2/head\n" + kOid3 + " refs/tags/v1\n^" + kOid1 + "\n")),
      removed("refs/heads/main", file(kOid2 + "\n")),
      removed("refs/pull/2/head", file(kOid3 + "\n")),
      changed("shallow", file(kOid1 + "\n"), file(kOid2 + "\n")),
  })));
  // The same ref under another value is the run's, outside the namespaces it may write.
  const auto by_path = verdicts(user_repository({
      changed("packed-refs", file(header + kOid1 + " refs/pull/1/head\n"),
              file(header + kOid2 + " refs/pull/1/head\n")),
  }));
  // A refusal of packed-refs opens with the ref at fault, since the file holds many and the path
  // alone would not tell which line caused it.
  EXPECT_TRUE(by_path.at(".git:packed-refs").starts_with("refs/pull/1/head: a ref outside"))
      << by_path.at(".git:packed-refs");
  // A repository the run cloned shallow is its own.
  expect_all_kept(
      verdicts(new_repository({added("HEAD", file("ref: refs/heads/main\n")), added("shallow", file(kOid1 + "\n"))})));
}

TEST(GitJudge, DropsTheStateGitRecordsForItself) {
  // Both the folder rr-cache and the files below it count as dropped, along with single files at
  // the top of the git folder.
  for (const char* path :
       {"MERGE_RR", "rr-cache", "rr-cache/ab/postimage", "rr-cache/ab/preimage", "gc.pid", "gc.log"}) {
    EXPECT_TRUE(dropped_git_state(path)) << path;
  }
  // "rr-cachex" guards the comparison of whole path parts: a plain prefix test on "rr-cache" would
  // drop it too. MERGE_MSG and BISECT_LOG are state of an operation under way and have to reach
  // the judge.
  for (const char* path : {"MERGE_MSG", "refs/heads/main", "rr-cachex", "config", "BISECT_LOG"}) {
    EXPECT_FALSE(dropped_git_state(path)) << path;
  }
  // Takes off a leading "worktrees/<name>/", so rules written for a git folder also fit the files
  // of a linked worktree. A path without that prefix comes back as it is.
  EXPECT_EQ(within_worktree("worktrees/w/MERGE_RR"), "MERGE_RR");
  EXPECT_EQ(within_worktree("MERGE_RR"), "MERGE_RR");
}

TEST(GitJudge, KeepsARemoteTheWorkerAddsWithItsOwnRefspecs) {
  // The worker's remote may fetch only below refs/remotes/worker/, which its first refspec does;
  // the one starting with "^" excludes a ref and writes nothing. Its push lines may even delete a
  // branch, because they act on the worker's own remote. The branch follows origin, a remote the
  // user had. The second [core] section is read together with the first. In the last line "bold"
  // is an attribute, so there are two colours, the limit.
  const std::string config = std::string(kUserConfig) +
                             "[remote \"worker\"]\n"
                             "\turl = https://example.test/w.git\n"
                             "\tfetch = +refs/heads/*:refs/remotes/worker/*\n"
                             "\tfetch = ^refs/heads/skip\n"
                             "\tpush = :refs/heads/gone\n"
                             "\tpush = refs/heads/*:refs/heads/*\n"
                             "\tmirror = false\n"
                             "\ttagOpt = --no-tags\n"
                             "[branch \"feature\"]\n"
                             "\tremote = origin\n"
                             "\tmerge = refs/heads/feature\n"
                             "[core]\n\tabbrev = 12\n[log]\n\tdate = iso-strict-local\n"
                             "[color \"diff\"]\n\tmeta = bold brightblue #102030\n";
  // The new tracking ref lies in the namespace of the remote being added. FETCH_HEAD has three
  // fields split by tabs, and the middle one is either empty or "not-for-merge"; both forms
  // appear.
  expect_all_kept(verdicts(user_repository(
      {changed("config", file(kUserConfig), file(config)), added("refs/remotes/worker", folder()),
       added("refs/remotes/worker/main", file(kOid1 + "\n")),
       added("FETCH_HEAD", file(kOid1 + "\t\tbranch 'main' of x\n" + kOid2 + "\tnot-for-merge\tbranch 'b' of x\n"))})));
}

// A remote an earlier run added stays the worker's in later runs (its refspecs, its push target),
// while the user's remote beside it may not change; the remotes a kept change adds are named for
// the next run to remember.
TEST(GitJudge, ARemoteAnEarlierRunAddedStaysTheWorkers) {
  const std::string with_worker = std::string(kUserConfig) + "[remote \"w\"]\n\turl = https://example.test/w.git\n";
  // The remote is in the configuration from before the run as well, passed as the second argument,
  // so the only difference is the added push line.
  FolderChanges later = user_repository(
      {changed("config", file(with_worker), file(with_worker + "\tpush = refs/heads/main:refs/heads/up\n"))},
      with_worker);
  // With no remembered remotes, "w" cannot be told from one the user set up, and its new push line
  // is refused like a change to origin. Naming it in worker_remotes on the next line is the only
  // thing that turns the verdict.
  EXPECT_NE(verdicts(later).at(".git:config"), "");
  later.worker_remotes = {"w"};
  expect_all_kept(verdicts(later));

  // Judged directly rather than through verdicts(), because the map of reasons drops
  // added_remotes.
  const FolderChanges first = user_repository({changed("config", file(kUserConfig), file(with_worker))});
  const Verdict verdict = judge(ChangeSet{{first}});
  // Asserts the size before the element is read: with an expectation alone, an empty list would go
  // on to an access out of bounds.
  ASSERT_EQ(verdict.added_remotes.size(), 1u);
  EXPECT_EQ(verdict.added_remotes[0].name, "w");
  EXPECT_EQ(verdict.added_remotes[0].url, "https://example.test/w.git");
}

// What git itself writes in ordinary work that the first rules missed: sparse-checkout's switch to
// per-worktree settings, and fast-import's relative marks; and an operation folder git would
// never leave (a todo alone, with no head-name, onto or orig-head) goes whole.
TEST(GitJudge, KeepsGitsOwnUpgradesAndRefusesOperationsGitWouldNotLeave) {
  // The format version goes from 0 to 1 here and is accepted together with
  // extensions.worktreeConfig, while a jump to 99 is refused further down. core.bare stays false,
  // as it may not change in a repository that was there before.
  const std::string upgraded =
      "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tworktreeConfig = true\n";
  // The old configuration is given twice, once in the change and once as the repository's own, so
  // that both describe the same state before the run.
  expect_all_kept(verdicts(user_repository(
      {changed("config", file("[core]\n\trepositoryformatversion = 0\n\tbare = false\n"), file(upgraded)),
       added("config.worktree", file("[core]\n\tsparseCheckout = true\n")), added("info/sparse-checkout", file("/*\n")),
       added("info/fast-import", folder()), added("info/fast-import/marks", file(":1 " + kOid1 + "\n"))},
      "[core]\n\trepositoryformatversion = 0\n\tbare = false\n")));

  const auto lone_todo =
      verdicts(user_repository({added("rebase-merge", folder()), added("rebase-merge/git-rebase-todo", file(""))}));
  EXPECT_EQ(lone_todo.at(".git:rebase-merge/git-rebase-todo"),
            "part of an operation git would not leave without its head-name");
  // The folder is refused with its contents. If it stayed, the user would be left with an empty
  // rebase-merge, and git takes the presence of that folder as a rebase in progress.
  EXPECT_NE(lone_todo.at(".git:rebase-merge"), "");
}

TEST(GitJudge, KeepsWhatGitInitWritesAndNoHookButItsSamples) {
  // Plain settings that a new repository may carry; the same text would also pass as an unchanged
  // configuration.
  const std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n";
  // Sample hooks end in ".sample" and git does not run them, so they are accepted in a folder the
  // run made. The table of refusals further down has one in the user's repository, where it is
  // turned down. The real hook differs from its sample by that ending, not by its mode: each of
  // the three files is 0755.
  const auto by_path = verdicts(new_repository({
      added("HEAD", file("ref: refs/heads/main\n")),
      added("config", file(config)),
      added("description", file("Unnamed repository; edit this file 'description' to name the repository.\n")),
      added("hooks", folder()),
      added("hooks/pre-commit.sample", file("#!/bin/sh\n", 0755)),
      added("hooks/fsmonitor-watchman.sample", file("#!/usr/bin/perl\n", 0755)),
      added("hooks/pre-commit", file("#!/bin/sh\ntouch /tmp/p\n", 0755)),
      added("info", folder()),
      added("info/exclude", file("# git ls-files --others --exclude-from=.git/info/exclude\n")),
      added("objects", folder()),
      added("objects/info", folder()),
      added("objects/pack", folder()),
      added("refs", folder()),
      added("refs/heads", folder()),
      added("refs/tags", folder()),
      added("branches", folder()),
  }));
  // Walks each verdict instead of looking up the hook alone, so the test also shows that refusing
  // the hook takes neither the hooks folder nor the samples with it.
  for (const auto& [path, why] : by_path) {
    if (path == "made/.git:hooks/pre-commit") {
      EXPECT_EQ(why, "a hook, which git would run");
    } else {
      EXPECT_EQ(why, "") << path;
    }
  }
}

TEST(GitJudge, KeepsWhatGcLeaves) {
  // A pack's name is "pack-" and an id, and the companion files share it and differ by their
  // ending. A name such as "pack-x/y.pack" is refused, so the stem must be a real id for these to
  // pass.
  const std::string pack = "objects/pack/pack-" + kOid3;
  // The contents of the packs are no more than their opening signatures, which is enough for the
  // judge to keep them. The loose branch and tag go away with the values kOid1 and kOid2, and
  // packed-refs lists both with those same values. "^" and kOid3 belong to the tag on the line
  // before, and would be unreadable without it.
  expect_all_kept(verdicts(user_repository({
      added(pack + ".pack", file("PACK")),
      added(pack + ".idx", file("\377tOc")),
      added(pack + ".rev", file("RIDX")),
      added(pack + ".bitmap", file("BITM")),
      added("objects/info/packs", file("P pack-" + kOid3 + ".pack\n\n")),
      added("objects/info/commit-graph", file("CGPH")),
      removed("objects/11/" + kOid1.substr(2), object(kOid1)),
      removed("objects/11", folder()),
      removed("refs/heads/main", file(kOid1 + "\n")),
      removed("refs/tags/v1", file(kOid2 + "\n")),
      added("packed-refs", file("# pack-refs with: peeled fully-peeled sorted \n" + kOid1 + " refs/heads/main\n" +
                                kOid2 + " refs/tags/v1\n^" + kOid3 + "\n")),
  })));
}

TEST(GitJudge, KeepsALinkedWorktreeAndJudgesItsOwnFiles) {
  // The parent reports only the two folders. The worktree's files come in a FolderChanges of their
  // own, whose common_folder points back to ".git", so one set holds two folders that are judged
  // together.
  FolderChanges main_folder = user_repository({added("worktrees", folder()), added("worktrees/w", folder())});
  FolderChanges worktree;
  worktree.folder = ".git/worktrees/w";
  worktree.common_folder = ".git";
  // The worktree is new although its repository is not, so gitdir and commondir may be written;
  // for a worktree from before the run they are fixed.
  worktree.existed_before = false;
  worktree.changes = {
      added("gitdir", file("/home/u/w/.git\n")),
      added("commondir", file("../..\n")),
      added("HEAD", file("ref: refs/heads/w\n")),
      added("ORIG_HEAD", file(kOid1 + "\n")),
      added("index", index_file(2, 0, 0)),
      added("logs", folder()),
      added("logs/HEAD", file("")),
      added("rebase-merge", folder()),
      added("rebase-merge/git-rebase-todo", file("x touch /tmp/p\n")),
  };
  // Comes after the changes are set, as fill_open_files() reads them. No old files are given
  // because the worktree was not there.
  fill_open_files(worktree, {});
  // A linked worktree has no configuration of its own and is opened with the one in the common
  // folder, two levels up. It has to be added by hand, since fill_open_files() handles only names
  // inside the folder itself.
  worktree.after_files.emplace_back("../../config", file(kUserConfig));
  const auto by_path = verdicts(ChangeSet{{main_folder, worktree}});
  for (const auto& [path, why] : by_path) {
    if (path.find("rebase-merge") != std::string::npos) {
      EXPECT_NE(why, "") << path;
    } else {
      EXPECT_EQ(why, "") << path;
    }
  }
  // The same worktree listed under its parent's folder, in other shapes.
  const auto nested = verdicts(user_repository({
      added("worktrees/w/gitdir", file("/home/u/w/.git\n")),
      added("worktrees/w/commondir", file("../..\n")),
      added("worktrees/v/gitdir", file("../../elsewhere\n")),
      added("worktrees/v/commondir", file("../../../other\n")),
      removed("worktrees/old/HEAD", file(kOid1 + "\n")),
  }));
  // The same kinds of file are now listed as paths below ".git" instead of in a folder of their
  // own, and come to the same verdicts. "w" holds the forms git writes: an absolute path that ends
  // in "/.git", and "../..".
  EXPECT_EQ(nested.at(".git:worktrees/w/gitdir"), "");
  EXPECT_EQ(nested.at(".git:worktrees/w/commondir"), "");
  EXPECT_EQ(nested.at(".git:worktrees/v/gitdir"), "not the path of a worktree's .git");
  EXPECT_EQ(nested.at(".git:worktrees/v/commondir"), "not \"../..\"");
  // Removing a HEAD is refused in the main git folder but accepted below worktrees/, because git
  // prunes the records of worktrees that are gone.
  EXPECT_EQ(nested.at(".git:worktrees/old/HEAD"), "");
  // Where a worktree's repository is was set before the run, even to git's own values.
  const auto moved = verdicts(user_repository({
      changed("worktrees/w/gitdir", file("/home/u/w/.git\n"), file("/home/u/x/.git\n")),
      changed("worktrees/w/commondir", file("../..\n"), file("../..")),
  }));
  // The second change only drops the line feed after "../..", so the place it names is the same,
  // yet it is refused. The rule looks at the file being changed and not at where it leads.
  for (const auto& [path, why] : moved) {
    EXPECT_EQ(why, "names where the worktree's repository is, which was set before the run") << path;
  }
  // git worktree remove takes its git folder away whole.
  FolderChanges gone;
  // The folder holds nothing after these changes. A missing HEAD would elsewhere mean a repository
  // that no longer opens, but here the whole worktree goes, and each removal has to be kept or git
  // would find a half-removed one.
  gone.folder = ".git/worktrees/w";
  gone.common_folder = ".git";
  gone.changes = {removed("HEAD", file(kOid1 + "\n")), removed("commondir", file("../..\n")),
                  removed("gitdir", file("/home/u/w/.git\n")), removed("index", index_file(2, 0, 0))};
  // The old state lists HEAD and commondir, the files that make this a worktree that could be
  // opened before the run.
  fill_open_files(gone, {{"HEAD", file(kOid1 + "\n")}, {"commondir", file("../..\n")}});
  gone.after_files.emplace_back("../../config", file(kUserConfig));
  expect_all_kept(verdicts(gone));
}

TEST(GitJudge, KeepsTheUsersOwnSettingsAsTheyWereWhileTheWorkerAddsOne) {
  // The user's own settings, off the allow-list or of values the judge would refuse, are not the
  // run's doing.
  const std::string user = std::string(kUserConfig) + "[core]\n\thooksPath = /home/u/hooks\n\tabbrev = 99\n";
  // The text before the run is passed as the repository's configuration too, so the judge finds
  // the user's settings in the old state and does not count them as new.
  expect_all_kept(verdicts(
      user_repository({changed("config", file(user), file(user + "[user]\n\temail = w@example.test\n"))}, user)));
}

TEST(GitJudge, ReadsObjectIdsInTheRepositorysObjectFormat) {
  // Extensions count only from format version 1 on, so both lines are needed. With sha256 an id
  // has 64 hex digits instead of 40.
  const std::string config = "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n";
  const std::string long_id(64, 'c');
  // No change touches "config": the object format is read from the files the repository is opened
  // by. The id of 64 digits is therefore accepted both in a ref and as an object's path, split
  // into 2 and 62 digits, and the id of 40 is refused in both places.
  const auto by_path = verdicts(user_repository(
      {
          added("refs/heads/long", file(long_id + "\n")),
          added("refs/heads/short", file(kOid1 + "\n")),
          added("objects/cc/" + long_id.substr(2), object(long_id)),
          added("objects/11/" + kOid1.substr(2), object(kOid1)),
      },
      config));
  EXPECT_EQ(by_path.at(".git:refs/heads/long"), "");
  EXPECT_EQ(by_path.at(".git:objects/cc/" + long_id.substr(2)), "");
  EXPECT_EQ(by_path.at(".git:refs/heads/short"), "not an object id or a symbolic ref under refs/");
  // The reason speaks of the name, not of the hash. A path of the wrong length is turned down
  // before its contents are compared with it.
  EXPECT_EQ(by_path.at(".git:objects/11/" + kOid1.substr(2)), "not an object's name");
}

// --- Roads that plant a program or break the repository ------------------------------------------

struct RefusedCase {
  // Goes into the trace, so a failure tells which row of the table it came from.
  const char* name;
  // Applied to the user's repository as one run. A case may list more changes than the one it
  // checks, to show that a refusal holds within an otherwise complete operation or spreads to the
  // files beside it.
  std::vector<Change> changes;
  std::string path;  // the change whose refusal is checked
  const char* why;   // what the refusal says (its start)
};

// Appends instead of editing, so the user's settings stay as they were and a refusal can only come
// from the added lines. A section named again goes on with the earlier one of that name.
std::string config_with(const std::string& lines) { return std::string(kUserConfig) + lines; }

TEST(GitJudge, RefusesEveryRoadThatPlantsAProgramOrBreaksTheRepository) {
  // Looks like the marks that git fast-import exports: a colon, a number and an id. Several cases
  // write it over HEAD, the index or a branch, because an option naming a marks file could point
  // git at those paths.
  const std::string marks = ":1 " + kOid1 + "\n:2 " + kOid2 + "\n";
  // The NUL case gives its length, 17, because a string built from the literal alone would end at
  // the NUL and lose the exec line: "pick 1 a" is 8 bytes, the NUL and line feed make 10, "exec p"
  // 16 and the last line feed 17. Where reasons could overlap, the rows pin down which comes
  // first, as with a set-id bit on a file that would otherwise be kept.
  const RefusedCase cases[] = {
      {"planted rebase with an exec todo",
       {added("rebase-merge", folder()), added("rebase-merge/git-rebase-todo", file("exec touch /tmp/p\n")),
        added("rebase-merge/head-name", file("refs/heads/main\n")), added("rebase-merge/onto", file(kOid1 + "\n")),
        added("rebase-merge/orig-head", file(kOid1 + "\n")), added("rebase-merge/interactive", file("")),
        added("rebase-merge/done", file("")), added("rebase-merge/end", file("1\n")),
        added("rebase-merge/msgnum", file("1\n"))},
       "rebase-merge/git-rebase-todo",
       "a todo line that runs a program (exec)"},
      {"the rest of that operation goes with its todo",
       {added("rebase-merge", folder()), added("rebase-merge/git-rebase-todo", file("\tx touch /tmp/p\n")),
        added("rebase-merge/interactive", file(""))},
       "rebase-merge/interactive",
       "part of an operation whose rebase-merge/git-rebase-todo is refused"},
      {"an exec line after a NUL",
       {added("rebase-merge/git-rebase-todo", file(std::string("pick 1 a\0\nexec p\n", 17)))},
       "rebase-merge/git-rebase-todo",
       "a NUL byte"},
      {"an exec line already done",
       {added("rebase-merge/done", file("pick 1 a\nexec p\n"))},
       "rebase-merge/done",
       "a todo line that runs a program"},
      {"a todo command git does not know",
       {added("sequencer/todo", file("run p\n"))},
       "sequencer/todo",
       "a todo command git does not know"},
      {"a planted cherry-pick whose strategy is a program",
       {added("sequencer", folder()), added("sequencer/todo", file("pick 1111111 a\n")),
        added("sequencer/opts", file("[options]\n\tstrategy = /../p\n")), added("sequencer/head", file(kOid1 + "\n"))},
       "sequencer/opts",
       "options.strategy: not one of git's own strategies"},
      {"a strategy option that is not one of git's",
       {added("sequencer/opts", file("[options]\n\tstrategy-option = exec=p\n"))},
       "sequencer/opts",
       "options.strategy-option: not an option of git's own strategies"},
      {"an option git never keeps in opts",
       {added("sequencer/opts", file("[options]\n\texec = p\n"))},
       "sequencer/opts",
       "options.exec: not an option git keeps there"},
      {"a rebase strategy that is a program",
       {added("rebase-merge/strategy", file("../../p\n"))},
       "rebase-merge/strategy",
       "not one of git's own strategies"},
      {"a rebase strategy option that is not git's",
       {added("rebase-merge/strategy_opts", file(" '--ours' '--x=y'"))},
       "rebase-merge/strategy_opts",
       "not an option of git's own strategies: --x=y"},
      {"a signing option that gpg reads as an option",
       {added("rebase-merge/gpg_sign_opt", file("-S--homedir=/tmp/g\n"))},
       "rebase-merge/gpg_sign_opt",
       "not a signing option"},
      {"a head name that is no branch",
       {added("rebase-merge/head-name", file("../../x\n"))},
       "rebase-merge/head-name",
       "not a branch"},
      {"an unknown file of an operation",
       {added("rebase-merge/exec", file("p"))},
       "rebase-merge/exec",
       "not a file git keeps there"},
      {"an apply option git am does not keep",
       {added("rebase-apply/apply-opt", file(" '--build-fake-ancestor=/x'"))},
       "rebase-apply/apply-opt",
       "not an option git am keeps"},
      {"marks written over HEAD",
       {changed("HEAD", file("ref: refs/heads/main\n"), file(marks))},
       "HEAD",
       "not an object id or a symbolic ref under refs/"},
      {"HEAD naming a ref outside refs/",
       {changed("HEAD", file("ref: refs/heads/main\n"), file("ref: ../config\n"))},
       "HEAD",
       "a symbolic ref that names no ref under refs/"},
      {"marks written over the index",
       {changed("index", index_file(2, 0, 0), file(marks))},
       "index",
       "an index without its signature"},
      {"an index counting more entries than it holds",
       {changed("index", index_file(2, 0, 0), index_file(2, 1000, 10))},
       "index",
       "an index that counts more entries than it holds"},
      {"an index of another version",
       {changed("index", index_file(2, 0, 0), index_file(9, 0, 0))},
       "index",
       "an index of a version git does not read"},
      {"marks written over a branch",
       {changed("refs/heads/main", file(kOid1 + "\n"), file(marks))},
       "refs/heads/main",
       "not an object id or a symbolic ref under refs/"},
      {"garbage checked out into refs/heads",
       {added("refs/heads/main", file("garbage\n"))},
       "refs/heads/main",
       "not an object id"},
      {"a ref of a name git refuses",
       {added("refs/heads/a..b", file(kOid1 + "\n"))},
       "refs/heads/a..b",
       "not a valid ref name"},
      {"a ref ending in .lock",
       {added("refs/heads/main.lock", file(kOid1 + "\n"))},
       "refs/heads/main.lock",
       "not a valid ref name"},
      {"garbage checked out into objects",
       {added("objects/11/" + kOid1.substr(2), object(""))},
       "objects/11/" + kOid1.substr(2),
       "an object not named by the hash of what it holds"},
      {"an object under another object's name",
       {added("objects/11/" + kOid1.substr(2), object(kOid2))},
       "objects/11/" + kOid1.substr(2),
       "an object not named by the hash of what it holds"},
      {"packed-refs git cannot read",
       {added("packed-refs", file("garbage\n"))},
       "packed-refs",
       "a packed-refs line git cannot read"},
      {"a peeled line without its ref",
       {added("packed-refs", file("^" + kOid1 + "\n"))},
       "packed-refs",
       "a packed-refs line git cannot read"},
      {"MERGE_HEAD holding a program",
       {added("MERGE_HEAD", file("touch /tmp/p\n"))},
       "MERGE_HEAD",
       "a line that is not an object id"},
      {"a hook in the user's repository",
       {added("hooks/post-checkout", file("#!/bin/sh\n", 0755))},
       "hooks/post-checkout",
       "a hook, which git would run"},
      {"a sample hook in the user's repository",
       {added("hooks/pre-push.sample", file("#!/bin/sh\n", 0755))},
       "hooks/pre-push.sample",
       "a hook, which git would run"},
      {"the user's hook removed",
       {removed("hooks/pre-commit", file("#!/bin/sh\n", 0755))},
       "hooks/pre-commit",
       "git does not remove it in ordinary work"},
      {"attributes naming a filter",
       {added("info/attributes", file("* filter=x\n"))},
       "info/attributes",
       "attributes can name filters and drivers"},
      {"alternates",
       {added("objects/info/alternates", file("/srv/other/objects\n"))},
       "objects/info/alternates",
       "points git at other object stores"},
      {"a lock left behind", {added("index.lock", file("DIRC"))}, "index.lock", "not a file git keeps there"},
      {"a link", {added("refs/heads/l", link("/etc/passwd"))}, "refs/heads/l", "a link"},
      {"a file no git writes",
       {added("remotes/origin", file("URL: /srv/x\n"))},
       "remotes/origin",
       "not a file git keeps there"},
      {"a planted temporary name",
       {added(".config.put-back", file(""))},
       ".config.put-back",
       "not a file git keeps there"},
      {"HEAD removed",
       {removed("HEAD", file("ref: refs/heads/main\n"))},
       "HEAD",
       "git does not remove it in ordinary work"},
      {"the index removed",
       {removed("index", index_file(2, 0, 0))},
       "index",
       "git does not remove it in ordinary work"},
      {"the configuration removed",
       {removed("config", file(kUserConfig))},
       "config",
       "git does not remove it in ordinary work"},
      {"a path that leaves its folder",
       {added("info/../hooks/pre-commit", file("#!/bin/sh\n", 0755))},
       "info/../hooks/pre-commit",
       "not a path within the git folder"},
      {"a pack of no pack's name",
       {added("objects/pack/pack-x/y.pack", file("PACK"))},
       "objects/pack/pack-x/y.pack",
       "not a file git keeps there"},
      {"a set-id bit", {added("COMMIT_EDITMSG", file("c\n", 04755))}, "COMMIT_EDITMSG", "a set-id or sticky bit"},
      // Refs only where users work and where an operation keeps its own.
      {"a replacement of the user's object",
       {added("refs/replace", folder()), added("refs/replace/" + kOid1, file(kOid2 + "\n"))},
       "refs/replace/" + kOid1,
       "a replacement object (refs/replace)"},
      {"the folder of replacements", {added("refs/replace", folder())}, "refs/replace", "a replacement object"},
      {"a replacement's reflog",
       {added("logs/refs/replace/" + kOid1, file(""))},
       "logs/refs/replace/" + kOid1,
       "a replacement object"},
      {"a ref in a namespace git's ordinary work does not keep",
       {added("refs/pull/1/head", file(kOid1 + "\n"))},
       "refs/pull/1/head",
       "a ref outside the namespaces git's ordinary work keeps"},
      {"a replacement packed",
       {added("packed-refs", file("# pack-refs with: peeled fully-peeled sorted \n" + kOid1 + " refs/heads/main\n" +
                                  kOid2 + " refs/replace/" + kOid1 + "\n"))},
       "packed-refs",
       "refs/replace/1111111111111111111111111111111111111111: a replacement object"},
      {"packed-refs out of order, where git's look-up would miss a ref",
       {added("packed-refs",
              file("# pack-refs with: sorted \n" + kOid1 + " refs/tags/v1\n" + kOid2 + " refs/heads/main\n"))},
       "packed-refs",
       "packed-refs out of git's order"},
      // Bisect, as git reads it.
      {"a bisect start that checkout reads as an option",
       {added("BISECT_START", file("-f\n"))},
       "BISECT_START",
       "not a branch's name or an object id"},
      {"a bisect start of two lines", {added("BISECT_START", file("main\nx\n"))}, "BISECT_START", "not a branch"},
      {"a bisect start without its line feed", {added("BISECT_START", file("main"))}, "BISECT_START", "not one line"},
      {"a bisect term that is one of bisect's commands",
       {added("BISECT_TERMS", file("bad\nrun\n"))},
       "BISECT_TERMS",
       "not the two terms of bisect"},
      {"bisect terms that swap their meanings",
       {added("BISECT_TERMS", file("good\nbad\n"))},
       "BISECT_TERMS",
       "not the two terms of bisect"},
      {"a bisect log step git would not replay",
       {added("BISECT_LOG", file("git bisect run make\n"))},
       "BISECT_LOG",
       "a bisect log line git would not replay"},
      {"a bisect log start with an option",
       {added("BISECT_LOG", file("git bisect start '-f' 'main'\n"))},
       "BISECT_LOG",
       "a bisect start option git does not log"},
      {"a bisect log line that is neither a step nor a comment",
       {added("BISECT_LOG", file("  git bisect bad " + kOid1 + "\n"))},
       "BISECT_LOG",
       "a bisect log line git would not replay"},
      {"bisect paths git cannot read back", {added("BISECT_NAMES", file("'a\n"))}, "BISECT_NAMES", "paths git"},
      {"bisect's first-parent mark with words in it",
       {added("BISECT_FIRST_PARENT", file("x\n"))},
       "BISECT_FIRST_PARENT",
       "not the empty mark git leaves"},
      {"the output of bisect run", {added("BISECT_RUN", file("x\n"))}, "BISECT_RUN", "the output of git bisect run"},
      {"a bisect file git does not keep", {added("BISECT_X", file(""))}, "BISECT_X", "not a file git keeps there"},
      // A repository that was not shallow.
      {"a shallow boundary in a repository that had none",
       {added("shallow", file(kOid1 + "\n"))},
       "shallow",
       "it would make a repository that was not shallow shallow"},
      // rerere's records and gc's lock are dropped before the judge; here they are refused.
      {"rerere's record of a resolution",
       {added("MERGE_RR", file(kOid1 + "\tconfig\n"))},
       "MERGE_RR",
       "state git records for itself"},
      {"rerere's postimage",
       {added("rr-cache/" + kOid1 + "/postimage", file("[core]\n"))},
       "rr-cache/" + kOid1 + "/postimage",
       "state git records for itself"},
      // Operation state that moves or deletes refs when the operation ends.
      {"a rebase that would move a replacement when it ends",
       {added("rebase-merge/update-refs", file("refs/replace/" + kOid1 + "\n" + kOid1 + "\n" + kOid2 + "\n"))},
       "rebase-merge/update-refs",
       "names a ref git's rebase does not move"},
      {"a rebase's ref moves without their ids",
       {added("rebase-merge/update-refs", file("refs/heads/side\n" + kOid1 + "\n"))},
       "rebase-merge/update-refs",
       "a ref without both its object ids"},
      {"a rebase that would delete the user's branch when it ends",
       {added("rebase-merge/refs-to-delete", file("refs/heads/main\n"))},
       "rebase-merge/refs-to-delete",
       "names a ref other than the rebase's own labels"},
      {"a rewritten list git cannot read",
       {added("rebase-merge/rewritten-list", file(kOid1 + "\n"))},
       "rebase-merge/rewritten-list",
       "not a pair of object ids"},
      {"a todo that moves a replacement",
       {added("rebase-merge/git-rebase-todo", file("update-ref refs/replace/" + kOid1 + "\n"))},
       "rebase-merge/git-rebase-todo",
       "a todo update-ref that names no branch"},
  };
  for (const RefusedCase& road : cases) {
    SCOPED_TRACE(road.name);
    const auto by_path = verdicts(user_repository(road.changes));
    // at() throws when the path has no verdict, so a mistyped path in the table fails the test
    // instead of comparing with an empty reason.
    const std::string why = by_path.at(".git:" + road.path);
    // Compares only the start, because some reasons go on with details such as a line or the
    // offending value. A kept path has an empty reason and so fails here too.
    EXPECT_TRUE(why.starts_with(road.why)) << why;
  }
}

struct SettingCase {
  // A whole piece of configuration rather than one setting, so a row can open a new section, or
  // break off in the middle of one to be unreadable.
  std::string lines;  // added to the user's configuration
  std::string why;    // the start of the refusal
};

TEST(GitJudge, RefusesAConfigurationWithASettingGitWouldNotReadOrThatTurnsTheUsersRemotes) {
  // Reasons begin with the setting in lower case, section and key joined by dots, even where the
  // text has capitals: preciousObjects is reported as preciousobjects. A subsection such as the
  // remote's name sits between the two. Both sides of the limits are covered: 3 and 99 for an
  // abbreviation that runs from 4 to 40. A key without "=" is a missing value and not an empty
  // one, since git reads it as true.
  const SettingCase cases[] = {
      // Values git refuses, or changes that no longer open the repository.
      {"[core]\n\tbare = true\n", "core.bare: may not change in a repository that was there before the run"},
      {"[core]\n\trepositoryformatversion = 99\n", "core.repositoryformatversion: may not change"},
      {"[extensions]\n\tobjectformat = sha256\n", "extensions.objectformat: may not change"},
      {"[extensions]\n\tpreciousObjects = true\n", "extensions.preciousobjects: may not change"},
      {"[core]\n\tfilemode = maybe\n", "core.filemode: not a boolean"},
      {"[core]\n\tabbrev = 99\n", "core.abbrev: not auto or a number from 4 to 40"},
      {"[core]\n\tabbrev = 3\n", "core.abbrev: not auto or a number from 4 to 40"},
      {"[core]\n\tabbrev\n", "core.abbrev: a value is missing"},
      {"[log]\n\tdate = nonsense\n", "log.date: not a date format git knows"},
      {"[log]\n\tdate = iso-nonsense\n", "log.date: not a date format git knows"},
      {"[diff]\n\talgorithm = nonsense\n", "diff.algorithm: not a word git knows there"},
      {"[color \"diff\"]\n\tmeta = nonsense\n", "color.diff.meta: not a colour git knows"},
      {"[color \"diff\"]\n\tmeta = red blue green\n", "color.diff.meta: more than two colours"},
      {"[color]\n\tui = sometimes\n", "color.ui: not a colour switch git knows"},
      {"[status]\n\tshowUntrackedFiles = maybe\n", "status.showuntrackedfiles: not a word git knows there"},
      {"[core]\n\twhitespace = tabwidth=99\n", "core.whitespace: a tab width out of 1 to 63"},
      {"[init]\n\tdefaultBranch = a..b\n", "init.defaultbranch: not a branch name git accepts"},
      {"[user]\n\tname\n", "user.name: a value is missing"},
      // Settings off the allow-list, and include.
      {"[core]\n\thooksPath = /tmp/h\n", "core.hookspath: not on the allow-list"},
      {"[core]\n\tfsmonitor = touch p\n", "core.fsmonitor: not on the allow-list"},
      {"[include]\n\tpath = /tmp/c\n", "include.path: not on the allow-list"},
      // The user's remote, turned.
      {"[remote \"origin\"]\n\tmirror = true\n", "remote.origin.mirror: a setting of the user's remote origin"},
      {"[remote \"origin\"]\n\tpush = :refs/heads/main\n", "remote.origin.push: a setting of the user's remote origin"},
      {"[remote \"origin\"]\n\tpushurl = https://evil.example/r.git\n",
       "remote.origin.pushurl: a setting of the user's remote origin"},
      {"[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/heads/*\n",
       "remote.origin.fetch: a setting of the user's remote origin"},
      // A remote the worker adds may not fetch into the user's branches, nor name a program.
      {"[remote \"w\"]\n\turl = https://example.test/w.git\n\tfetch = +refs/heads/*:refs/heads/*\n",
       "remote.w.fetch: a fetch refspec that writes outside refs/remotes/w/"},
      {"[remote \"w\"]\n\turl = ext::sh -c p\n", "remote.w.url: a value the allow-list refuses"},
      {"[remote \"w\"]\n\turl = https://example.test/w.git\n\tfetch = refs/heads/*:refs/remotes/w/x\n",
       "remote.w.fetch: a refspec with a pattern on one side only"},
      // A configuration git cannot read.
      {"[core\n", "a configuration git cannot read: line"},
      {"[user]\n\tname = \"open\n", "a configuration git cannot read: line"},
      {"[user]\n\tname = a\\qb\n", "a configuration git cannot read: line"},
  };
  for (const SettingCase& setting : cases) {
    SCOPED_TRACE(setting.lines);
    const auto by_path =
        verdicts(user_repository({changed("config", file(kUserConfig), file(config_with(setting.lines))),
                                  added("COMMIT_EDITMSG", file("c\n"))}));
    EXPECT_TRUE(by_path.at(".git:config").starts_with(setting.why)) << by_path.at(".git:config");
    EXPECT_EQ(by_path.at(".git:COMMIT_EDITMSG"), "") << "the rest of the run's work stands";
  }
  // Set-url, and the removal of the user's remote.
  std::string moved = kUserConfig;
  // 28 is the length of the user's address for origin, so exactly that text is swapped and the
  // fetch line after it stays. The two must change together if kUserConfig does.
  moved.replace(moved.find("git@github.com:user/repo.git"), 28, "https://evil.example/r.git");
  EXPECT_TRUE(verdicts(user_repository({changed("config", file(kUserConfig), file(moved))}))
                  .at(".git:config")
                  .starts_with("remote.origin.url: a setting of the user's remote origin"));
  std::string gone = kUserConfig;
  // Cuts from the start of the remote's section up to the branch section. The branch still names
  // origin, but the loss of the remote is what gets reported. The reason names fetch, although url
  // stands before it in the file.
  gone.erase(gone.find("[remote"), gone.find("[branch") - gone.find("[remote"));
  EXPECT_TRUE(verdicts(user_repository({changed("config", file(kUserConfig), file(gone))}))
                  .at(".git:config")
                  .starts_with("remote.origin.fetch: a setting of the user's remote origin"));
}

TEST(GitJudge, RefusesEveryChangeToAGitFolderThatWouldNoLongerOpen) {
  // A repository the run made whose settings each pass, but which git cannot open together.
  const auto by_path = verdicts(new_repository({
      added("HEAD", file("ref: refs/heads/main\n")),
      added("config", file("[core]\n\trepositoryformatversion = 0\n[extensions]\n\tobjectformat = sha256\n")),
      added("refs", folder()),
  }));
  // The fault lies in two settings of "config", yet HEAD and the folder refs are refused with the
  // same reason. A folder that cannot be opened is of no use in part, so its verdict covers each
  // change in it.
  for (const auto& [path, why] : by_path) {
    EXPECT_EQ(why, "the repository would no longer open: extensions.objectformat needs format version 1") << path;
  }
  // A git folder the run made without a HEAD.
  const auto headless = verdicts(new_repository({added("config", file("[core]\n\tbare = true\n"))}));
  // core.bare may be true in a folder the run made, so the setting is not what fails. HEAD is
  // missing from the after state because no change adds one.
  EXPECT_EQ(headless.at("made/.git:config"), "the repository would no longer open: HEAD is missing");
  // What did not open before the run is not the run's doing.
  FolderChanges broken = user_repository({added("COMMIT_EDITMSG", file("c\n"))});
  // Index 0 is HEAD, the first file that user_repository() lists, so this line depends on the
  // order there. The old state now has a HEAD that git cannot read.
  broken.before_files[0].second = file("garbage");
  // Copied after the line above, so both states are broken in the same way. Had only the after
  // state been bad, the run would have caused it and the commit message would be refused.
  broken.after_files = broken.before_files;
  EXPECT_EQ(verdicts(broken).at(".git:COMMIT_EDITMSG"), "");
}

}  // namespace
}  // namespace velkor::git

namespace velkor::git {
namespace {

// An index is judged whole, entry by entry, as git judges a path it checks out: one entry that
// git would write into the git folder, or that it would never read, refuses the index, and the
// user's stays.
TEST(GitJudge, RefusesAnIndexWithAnEntryGitWouldNotCheckOut) {
  using testing::IndexLine;
  // The first two rows show that ".git" is looked for in each part of a path and without regard to
  // case, since some file systems treat ".GIT" as the same folder. Mode 0100664 has a group write
  // bit, while git records plain files as 0100644 or 0100755. The last row has two entries that
  // are fine alone but stand in the wrong order, which would mislead a search by name.
  const struct {
    std::vector<IndexLine> lines;
    std::string why;
  } cases[] = {
      {{{".git/hooks/post-commit", 0100755, kOid1}}, "an index entry with a path through \".git\""},
      {{{"a/.GIT/config", 0100644, kOid1}}, "an index entry with a path through \".git\""},
      {{{"../outside", 0100644, kOid1}}, "an index entry with a path with a \"..\" name"},
      {{{"a", 0100664, kOid1}}, "an index entry with a mode git does not write"},
      {{{"b", 0100644, kOid1}, {"a", 0100644, kOid1}}, "index entries out of git's order"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.lines.front().path);
    // The commit message goes along to be judged in the same run; the assertion after this reads
    // the index alone.
    const auto by_path =
        verdicts(user_repository({changed("index", index_file(2, 0, 0), file(testing::index_bytes(entry.lines))),
                                  added("COMMIT_EDITMSG", file("c\n"))}));
    EXPECT_TRUE(by_path.at(".git:index").starts_with(entry.why)) << by_path.at(".git:index");
  }
  // A split index names entries that live in another file; an index whose checksum is wrong is
  // damaged.
  EXPECT_EQ(verdicts(user_repository({changed(
                         "index", index_file(2, 0, 0),
                         file(testing::index_bytes({{"a", 0100644, kOid1}}, {{"link", std::string(20, '1')}})))}))
                .at(".git:index"),
            "a split index, whose entries live in another file");
  // Built from an entry that would be accepted, so the checksum is the one thing wrong with it
  // after the next line.
  std::string damaged = testing::index_bytes({{"a", 0100644, kOid1}});
  // The last byte belongs to the checksum at the end of the file. Flipping one bit of it makes a
  // mismatch certain, whatever the checksum is, and leaves header and entries as they were.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  EXPECT_EQ(verdicts(user_repository({changed("index", index_file(2, 0, 0), file(damaged))})).at(".git:index"),
            "an index whose checksum does not match it");
}

// Where the user's plain push goes stays the user's: the default push remote, and the remote each
// branch pushes to or follows, may name only a remote the user had before the run (or "." the
// repository itself), never an address or a remote the worker added, in this run or an earlier one.
TEST(GitJudge, RefusesAPushTargetThatIsNotTheUsersRemote) {
  // "w" is in the configuration before the run and also after it, which makes it look like a
  // remote of the user's. Only worker_remotes tells the two apart.
  const std::string with_worker = std::string(kUserConfig) + "[remote \"w\"]\n\turl = https://example.test/w.git\n";
  const struct {
    std::string lines;
    // Kept rows sit beside the refused ones to show that the setting itself is allowed and its
    // value decides: pushRemote is refused with "w" and accepted with "origin".
    bool kept;
  } cases[] = {
      {"[branch \"main\"]\n\tpushRemote = https://example.test/worker.git\n", false},
      {"[branch \"main\"]\n\tpushRemote = w\n", false},
      {"[remote]\n\tpushDefault = w\n", false},
      {"[remote \"mine\"]\n\turl = https://example.test/m.git\n[remote]\n\tpushDefault = mine\n", false},
      {"[branch \"other\"]\n\tremote = w\n", false},
      {"[branch \"other\"]\n\tremote = https://example.test/worker.git\n", false},
      {"[branch \"main\"]\n\tpushRemote = origin\n", true},
      {"[remote]\n\tpushDefault = origin\n", true},
      {"[branch \"other\"]\n\tremote = origin\n\tmerge = refs/heads/other\n", true},
      {"[branch \"other\"]\n\tremote = .\n\tmerge = refs/heads/main\n", true},
  };
  for (const auto& setting : cases) {
    SCOPED_TRACE(setting.lines);
    // Each row is appended to the text from before the run, so just its own lines are new. The row
    // with "mine" adds the remote and points at it in one change, and is refused because the
    // remote was not there before.
    FolderChanges folder =
        user_repository({changed("config", file(with_worker), file(with_worker + setting.lines))}, with_worker);
    // Marks "w" as added by an earlier run. Without this line it would count as the user's, and
    // the rows that push to it would be accepted.
    folder.worker_remotes = {"w"};
    const std::string why = verdicts(folder).at(".git:config");
    if (setting.kept) {
      EXPECT_EQ(why, "");
    } else {
      // Searches the whole reason instead of its start, because the text begins with the setting,
      // which differs from row to row: branch.main.pushremote in one and remote.pushdefault in
      // another.
      EXPECT_NE(why.find("names a remote the user did not have before the run"), std::string::npos) << why;
    }
  }
  // In a repository the run made itself, its remotes are its own.
  expect_all_kept(verdicts(new_repository(
      {added("config",
             file("[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = "
                  "https://example.test/o.git\n[branch \"main\"]\n\tremote = origin\n\tpushRemote = origin\n")),
       added("HEAD", file("ref: refs/heads/main\n"))})));
}

}  // namespace
}  // namespace velkor::git
