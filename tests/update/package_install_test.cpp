/*
 * Packs small tar archives with libarchive and installs them over a prepared old install, checking
 * that a good package replaces the whole tree and a refused one changes nothing. The usual path is
 * write_package(), then install_it(), which opens the file and hands its descriptor to
 * install_package(), then a look at the disk, often by comparing snapshots. The install folder and
 * the package share one temporary folder, so leftovers and escaped files show up beside them. File
 * names in archives pass through the thread's locale and file modes through the process's mask, so
 * both are set and put back by scoped objects.
 */
#include "update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "os/unique_fd.h"
#include "support/temp_dir.h"

namespace velkor::update {
namespace {

namespace fs = std::filesystem;

// One archive member, filled in field order: {"a", AE_IFREG, "x"} is a plain file with mode 0644.
// A hard link keeps the type AE_IFREG and sets the flag, as tar marks it apart from the file type;
// its target is a path from the archive's top.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;  // contents, or a link's target
  mode_t perm = 0644;
  bool hardlink = false;
};

// This thread's character set for as long as it lives (the locale's other parts are "C").
class ThreadLocale {
 public:
  // newlocale() gives a null locale when the system lacks the name; the thread's locale is then
  // left alone, the destructor does nothing, and ok() tells the test.
  explicit ThreadLocale(const char* name) : locale_(::newlocale(LC_CTYPE_MASK, name, locale_t{})) {
    if (locale_ != locale_t{}) previous_ = ::uselocale(locale_);
  }
  ~ThreadLocale() {
    // The thread must be switched back before the locale is freed, since freeing one still in use
    // is undefined.
    if (locale_ == locale_t{}) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  bool ok() const { return locale_ != locale_t{}; }

 private:
  locale_t locale_;
  // Also what uselocale() returns for a thread that never set a locale of its own.
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

// Writes a .tar.gz (or a bare .tar) of the entries with libarchive, as packaging does: in a UTF-8
// locale, so names beyond ASCII go into pax headers as UTF-8.
void write_package(const fs::path& file, const std::vector<Entry>& entries, bool gzip = true) {
  // Must outlive the loop below, where libarchive reads the names in the thread's current
  // character set.
  const ThreadLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  // Restricted pax adds an extended header only where the plain one cannot hold an entry, so ASCII
  // names stay in the plain header and "café.txt" gets a pax path record.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.type == AE_IFCHR) {
      // Only describes a device in the archive's header; no node is made, so the test needs no
      // privileges.
      archive_entry_set_rdev(entry, makedev(1, 3));
    }
    // The header states how many bytes follow it, so the size is settled before it is written.
    // Links, folders and special files have no body; a hard link needs its own check because its
    // type is that of a regular file.
    const bool has_data = e.type == AE_IFREG && !e.hardlink;
    archive_entry_set_size(entry, has_data ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, entry);
    if (has_data) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Opening follows symbolic links, so a link reads as its target's contents. A missing file reads
// as empty text.
std::string installed_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a .velkor-install file: marker("0.21.0") gives {"version": "0.21.0", "platform":
// "linux-x86_64"}.
std::string marker(const std::string& version) {
  return R"({"version": ")" + version + R"(", "platform": "linux-x86_64"})";
}

// Everything under a folder: relative path to contents ("->target" for links, "/" for folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Modes are not recorded, so two equal snapshots say nothing about permissions.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    // Asked first, because is_directory() follows links and would record a link to a folder as a
    // plain folder. The iterator itself does not descend into linked folders.
    if (e.is_symlink()) {
      out[rel] = "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = installed_text(e.path());
    }
  }
  return out;
}

// An old install of version 0.20.7 in app, with the package to install beside it. The two paths
// are built from tmp, so tmp must stay declared before them.
class PackageInstall : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const fs::path install = tmp / "app";
  const fs::path package = tmp / "pkg.tar.gz";

  void SetUp() override {
    fs::create_directories(install / "bin");
    std::ofstream(install / ".velkor-install") << marker("0.20.7");
    std::ofstream(install / "bin" / "velkor-desktop") << "old program";
  }

  os::UniqueFd open_package() { return os::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)); }

  // Opens the package anew each time, so a test can install the same file twice and each run reads
  // from its first byte. The descriptor stays open until install_package() has returned.
  Result<void> install_it(const std::string& version, const UnpackLimits& limits = {}) {
    auto fd = open_package();
    return install_package(fd.get(), install, version, limits);
  }
};

TEST_F(PackageInstall, SwapsInTheNewTreeWhole) {
  // The share folders have no entries of their own and must be made on the way. The link in
  // share/velkor climbs two levels, which reaches the top folder and no further, so it is allowed.
  // The hard link names its target from the archive's top, not from share.
  write_package(package, {{"./", AE_IFDIR, "", 0755},
                          {"./.velkor-install", AE_IFREG, marker("0.21.0")},
                          {"./bin/", AE_IFDIR, "", 0755},
                          {"./bin/velkor-desktop", AE_IFREG, "new program", 0755},
                          {"./share/velkor/readme", AE_IFREG, "notes"},
                          {"./bin/velkor", AE_IFLNK, "velkor-desktop"},
                          {"./share/velkor/program", AE_IFLNK, "../../bin/velkor-desktop"},
                          {"./share/copy", AE_IFREG, "./bin/velkor-desktop", 0755, true}});
  auto r = install_it("0.21.0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_install_marker(install).value().version, "0.21.0");
  EXPECT_EQ(installed_text(install / "bin" / "velkor-desktop"), "new program");
  EXPECT_EQ(installed_text(install / "share" / "velkor" / "program"), "new program");
  EXPECT_EQ(installed_text(install / "share" / "copy"), "new program");
  EXPECT_EQ(fs::read_symlink(install / "bin" / "velkor"), "velkor-desktop");
  EXPECT_EQ(fs::status(install / "bin" / "velkor-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // Nothing but the install folder and the package remains beside it.
  std::set<std::string> siblings;
  // A staging folder or a kept copy of the old tree would appear here as a third name.
  for (const auto& e : fs::directory_iterator(tmp.path())) siblings.insert(e.path().filename().string());
  EXPECT_EQ(siblings, (std::set<std::string>{"app", "pkg.tar.gz"}));
}

TEST_F(PackageInstall, UnsafeOrOversizedPackagesLeaveTheFolderAsItWas) {
  // Put first in the cases that test something else, so a missing or outdated marker cannot be the
  // reason for their refusal.
  const Entry good_marker{".velkor-install", AE_IFREG, marker("0.21.0")};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    UnpackLimits limits;
  };
  const std::string outside = "The update package holds a path outside its folder.";
  const std::string link_out = "The update package holds a link that leads outside its folder.";
  // Links are judged from the folder that holds them: "../../x" in bin climbs once to the top and
  // once out of it. "../bin/../x" in p would end inside by its text, yet it is refused, because a
  // name before ".." may itself be a link. For the limits, four entries exceed 3, and 200 bytes
  // exceed 100 while two entries stay well under their own limit of 100.
  const std::vector<Case> cases = {
      {"dot-dot", {good_marker, {"../x", AE_IFREG, "escaped"}}, outside, {}},
      {"dot-dot inside", {good_marker, {"bin/../../x", AE_IFREG, "escaped"}}, outside, {}},
      {"absolute", {good_marker, {(tmp / "x").string(), AE_IFREG, "escaped"}}, outside, {}},
      {"link out", {good_marker, {"bin/l", AE_IFLNK, "../../x"}}, link_out, {}},
      {"absolute link", {good_marker, {"l", AE_IFLNK, (tmp / "x").string()}}, link_out, {}},
      {"write through link", {good_marker, {"l", AE_IFLNK, "."}, {"l/../../x", AE_IFREG, "escaped"}}, outside, {}},
      {"hard link out", {good_marker, {"h", AE_IFREG, "../x", 0644, true}}, link_out, {}},
      // q leads to the top folder, so q/.. is its parent, whatever the text says.
      {"link climbing out through a link",
       {good_marker, {"p/q", AE_IFLNK, ".."}, {"p/r", AE_IFLNK, "q/.."}},
       link_out,
       {}},
      {"link climbing out through a later link",
       {good_marker, {"p/r", AE_IFLNK, "q/.."}, {"p/q", AE_IFLNK, ".."}},
       link_out,
       {}},
      // A hard link to a symbolic link copies its text, which leads elsewhere from the new place.
      {"hard link to a link",
       {good_marker, {"a/b/l", AE_IFLNK, "../../x"}, {"top", AE_IFREG, "a/b/l", 0644, true}},
       link_out,
       {}},
      {"climb after a name", {good_marker, {"p/r", AE_IFLNK, "../bin/../x"}}, link_out, {}},
      {"device",
       {good_marker, {"null", AE_IFCHR, ""}},
       "The update package holds a device or another special file.",
       {}},
      {"fifo", {good_marker, {"pipe", AE_IFIFO, ""}}, "The update package holds a device or another special file.", {}},
      {"set-uid",
       {good_marker, {"bin/su", AE_IFREG, "x", 04755}},
       "The update package holds a file with set-id bits.",
       {}},
      {"set-gid", {good_marker, {"bin", AE_IFDIR, "", 02755}}, "The update package holds a file with set-id bits.", {}},
      {"entries",
       {good_marker, {"a", AE_IFREG, ""}, {"b", AE_IFREG, ""}, {"c", AE_IFREG, ""}},
       "The update package holds more than 3 entries.",
       {3, 1 << 20}},
      {"bytes",
       {good_marker, {"big", AE_IFREG, std::string(200, 'z')}},
       "The update package unpacks to more than 100 bytes.",
       {100, 100}},
      {"old marker",
       {{".velkor-install", AE_IFREG, marker("0.20.7")}},
       "The update package's .velkor-install marker does not name version 0.21.0 for linux-x86_64.",
       {}},
      {"no marker",
       {{"bin/velkor-desktop", AE_IFREG, "new"}},
       "The update package's .velkor-install marker does not name version 0.21.0 for linux-x86_64.",
       {}},
  };
  // Taken once for all cases: no case may change the folder, so nothing is set up again between
  // them.
  const auto before = snapshot(install);
  for (const auto& c : cases) {
    write_package(package, c.entries);
    auto r = install_it("0.21.0", c.limits);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(install), before) << c.name;
    // The install folder is app, so "../x" written from its top would land here.
    EXPECT_FALSE(fs::exists(tmp / "x")) << c.name;
    // Two names are expected, app and the package; anything left from a refused unpacking would
    // make a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2) << c.name;
  }
}

// Sets the process's file-creation mask for as long as it lives.
class Umask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so other threads are affected as well.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(PackageInstall, NothingInstalledIsWritableByGroupOrOthers) {
  // Read before the install, which replaces the folder's contents and must not carry over the 0777
  // that the package gives "./".
  const auto root_mode = fs::status(install).permissions();
  // With no mask, folders libarchive makes on the way to an entry would be writable by everyone.
  const Umask no_mask(0);
  write_package(package, {{"./", AE_IFDIR, "", 0777},
                          {"./.velkor-install", AE_IFREG, marker("0.21.0"), 0666},
                          {"./bin/", AE_IFDIR, "", 0777},
                          {"./bin/velkor-desktop", AE_IFREG, "new program", 0777},
                          {"./bin/velkor", AE_IFLNK, "velkor-desktop", 0777},
                          {"./share/deep/notes", AE_IFREG, "notes", 0662},
                          {"./share/copy", AE_IFREG, "./bin/velkor-desktop", 0777, true}});
  auto r = install_it("0.21.0");
  ASSERT_TRUE(r.ok()) << r.error();
  // Each mode is the packaged one without the write bits for group and others: 0777 becomes 0755,
  // 0666 becomes 0644, and 0662 becomes 0640. The folders share and share/deep have no entries, so
  // their 0755 is what the installer gives folders it makes itself.
  const std::map<std::string, mode_t> expected = {
      {"bin", 0755},        {"bin/velkor-desktop", 0755}, {".velkor-install", 0644}, {"share", 0755},
      {"share/deep", 0755}, {"share/deep/notes", 0640},   {"share/copy", 0755}};
  std::map<std::string, mode_t> modes;
  for (const auto& e : fs::recursive_directory_iterator(install)) {
    // lstat() looks at a link itself instead of its target. Links are then skipped, as Linux shows
    // them all with mode 0777 and ignores it. The mask 07777 keeps the set-id and sticky bits in
    // the comparison.
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (!S_ISLNK(st.st_mode)) modes[e.path().lexically_relative(install).string()] = st.st_mode & 07777;
  }
  EXPECT_EQ(modes, expected);
  EXPECT_EQ(installed_text(install / "bin" / "velkor-desktop"), "new program");
  // The install folder itself keeps the mode it had.
  EXPECT_EQ(fs::status(install).permissions(), root_mode);
}

TEST_F(PackageInstall, NamesBeyondAsciiInstallWhateverTheLocale) {
  // Link targets hold such names too, one symbolic and one hard, so they have to survive the
  // reading locale just as the paths do.
  write_package(package, {{".velkor-install", AE_IFREG, marker("0.21.0")},
                          {"café.txt", AE_IFREG, "crème"},
                          {"naïve/ünïcode 名前.txt", AE_IFREG, "deep"},
                          {"naïve/à-café", AE_IFLNK, "../café.txt"},
                          {"copié", AE_IFREG, "café.txt", 0644, true}});
  // The old bin folder is absent, since the new tree replaces the old one rather than merging with
  // it. The second round installs over the first one's result and must give the same tree.
  const std::map<std::string, std::string> expected = {{".velkor-install", marker("0.21.0")},
                                                       {"café.txt", "crème"},
                                                       {"copié", "crème"},
                                                       {"naïve", "/"},
                                                       {"naïve/à-café", "->../café.txt"},
                                                       {"naïve/ünïcode 名前.txt", "deep"}};
  // "C" is where a host started with LANG=C (or one that never chose a locale) reads names.
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const ThreadLocale reader(locale);
    ASSERT_TRUE(reader.ok());
    auto r = install_it("0.21.0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(snapshot(install), expected);
  }
}

TEST_F(PackageInstall, AWarningIsTakenOnlyWhenItLosesNothing) {
  // A pax record is its length, a space, the key, "=", the value and a newline, and the length
  // counts its own digits. These are 16 bytes, as "é" takes two in UTF-8, so with two digits the
  // record reads "18 path=café.txt".
  const std::string record = " path=café.txt\n";
  // A package whose pax record for "café.txt" is edited in place: `at` 0 is the record's own
  // length (two digits), 1 its "é".
  const auto edited_package = [&](std::size_t at, const std::string& bytes) {
    // Written without gzip so the record can be found and changed as plain bytes. It is installed
    // uncompressed under the .tar.gz name, as the format is told from the contents.
    const fs::path tar = tmp / "pkg.tar";
    write_package(tar, {{".velkor-install", AE_IFREG, marker("0.21.0")}, {"café.txt", AE_IFREG, "x"}}, false);
    std::string text = installed_text(tar);
    const auto found = text.find(record);
    ASSERT_NE(found, std::string::npos);
    // Makes sure the two bytes before the record are its length, 18, before they are overwritten.
    ASSERT_EQ(text.substr(found - 2, 2), std::to_string(2 + record.size()));
    // Both edits swap two bytes for two, so the file's blocks stay where they were. They fall in
    // the extended header's body, which tar's header checksum does not cover.
    text.replace(at == 0 ? found - 2 : text.find("é", found), 2, bytes);
    std::ofstream(package, std::ios::binary | std::ios::trunc) << text;
    fs::remove(tar);
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const ThreadLocale reader(locale);
    // A name that is not UTF-8 cannot be turned into the reader's character set: libarchive warns
    // and keeps the archive's own bytes, which install as they are.
    edited_package(1, "\xE9Z");
    // The byte E9 opens a three-byte UTF-8 sequence, and Z cannot continue it, so the name is
    // invalid in UTF-8.
    auto r = install_it("0.21.0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(installed_text(install / "caf\xE9Z.txt"), "x");
    // A record whose length runs past its header: libarchive passes over the header's names with
    // a warning, and the entry would be installed under the name of its plain header.
    edited_package(0, "99");
    // Holds the tree the first half of this round just installed, which the refused package must
    // leave in place.
    const auto before = snapshot(install);
    r = install_it("0.21.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The update package is not a valid archive: Ignoring malformed pax extended attribute.");
    EXPECT_EQ(snapshot(install), before);
  }
}

TEST_F(PackageInstall, ANonArchiveIsRefused) {
  std::ofstream(package) << "this is not a tar.gz file at all";
  auto r = install_it("0.21.0");
  ASSERT_FALSE(r.ok());
  // The words after the colon are libarchive's own, here and for the malformed record above, so a
  // library that phrases them otherwise fails these checks.
  EXPECT_EQ(r.error(), "The update package is not a valid archive: Unrecognized archive format.");
  EXPECT_EQ(installed_text(install / "bin" / "velkor-desktop"), "old program");
}

TEST_F(PackageInstall, TheInstallFolderIsTheOneHoldingTheMarker) {
  // bin/ and share/ layout: the marker sits in the executable's parent.
  EXPECT_EQ(find_install_dir(install / "bin" / "velkor-desktop").value(), fs::canonical(install));
  // Flat layout: the marker beside the executable.
  std::ofstream(install / "bin" / ".velkor-install") << marker("0.20.7");
  // Both folders hold a marker now, and the one beside the program wins over its parent's. The
  // check above has to run before this second marker is written.
  EXPECT_EQ(find_install_dir(install / "bin" / "velkor-desktop").value(), fs::canonical(install / "bin"));
  // A build tree or a distribution's package has none.
  fs::create_directories(tmp / "build" / "out");
  // The program file exists, so the error can only be about the marker, which neither out nor
  // build has. The install in app next to them must not be picked up.
  std::ofstream(tmp / "build" / "out" / "velkor-desktop") << "x";
  const std::string no_marker =
      "Velkor cannot update itself here: no .velkor-install marker beside the program (only a release install "
      "updates itself).";
  EXPECT_EQ(find_install_dir(tmp / "build" / "out" / "velkor-desktop").error(), no_marker);
  // A marker that cannot be parsed counts as none and gives the same message.
  std::ofstream(tmp / "build" / ".velkor-install") << "{not json";
  EXPECT_EQ(check_install_dir(tmp / "build").error(), no_marker);
}

}  // namespace
}  // namespace velkor::update
