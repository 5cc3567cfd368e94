/*
 * Checks how parts become a zip archive and how finished bytes replace a file on disk. Archives
 * are read back through libzip, with its consistency checks on, and compared entry by entry. The
 * disk tests each get a fresh folder and list it afterwards, so a leftover temporary file shows up
 * as an extra name. Failures are compared by their message, which joins the caller's words, the
 * target path and the system's reason.
 */
#include "document_artifacts/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string text;
  // The compression method recorded in the archive, kept so that a test can tell deflated entries
  // from stored ones.
  std::uint16_t method = 0;
};

// Reads an archive back with libzip.
std::vector<Entry> read_archive(const std::string& bytes) {
  std::vector<Entry> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means that libzip neither copies nor frees the buffer, so bytes must stay alive until
  // the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller. After a successful one the archive owns it
    // and zip_close releases it.
    zip_source_free(source);
    ADD_FAILURE() << zip_error_strerror(&error);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // st.size is the uncompressed size, so the string is made that long here and zip_fread fills
    // it in place.
    Entry entry{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.text.data(), st.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PackageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vk-package-test-XXXXXX";
    folder_ = ::mkdtemp(templ);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path folder_;
};

TEST(ZipPackage, PartsInOrderDeflatedWithoutFolders) {
  const std::vector<PackagePart> parts = {
      {"[Content_Types].xml", "types"}, {"_rels/.rels", "rels"}, {"a/b/c.xml", std::string(5000, 'x')}};
  const auto archive = zip_package(parts);
  ASSERT_TRUE(archive.ok()) << archive.error();
  const auto entries = read_archive(*archive);
  // Exactly three entries: a/b/c.xml must not bring entries for the folders a and a/b.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].name, parts[i].path);
    EXPECT_EQ(entries[i].text, parts[i].text);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE);
  }
  // The third part alone is 5000 bytes, so a total below 1000 shows that its data really was
  // compressed.
  EXPECT_LT(archive->size(), 1000u);
}

TEST(ZipPackage, DuplicatePartIsAZipFailure) {
  const auto archive = zip_package({{"a.xml", "1"}, {"a.xml", "2"}});
  ASSERT_FALSE(archive.ok());
  EXPECT_TRUE(archive.error().starts_with("Failed to create zip package: ")) << archive.error();
}

TEST_F(PackageFolder, ReplaceKeepsModeAndLeavesNoTemporaryFile) {
  const fs::path target = folder_ / "r.docx";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  // A neighbour whose name is the target's plus a suffix, the kind a temporary file might take. It
  // must come through with its bytes unchanged.
  std::ofstream(folder_ / "r.docx.zip") << "mine";
  ASSERT_TRUE(replace_target(target, "new bytes", "Failed to replace ").ok());
  EXPECT_EQ(read_file(target), "new bytes");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask keeps the permission bits and drops the file type. The target had 0640 before, so the
  // new file must take over the mode of the one it replaces.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(folder_ / "r.docx.zip"), "mine");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.docx", "r.docx.zip"}));
}

TEST_F(PackageFolder, AFolderAtTheTargetIsRefusedAndKept) {
  fs::create_directory(folder_ / "r.docx");
  // The file inside makes the folder non-empty and shows that its content survives the refusal.
  std::ofstream(folder_ / "r.docx" / "inside") << "x";
  const auto result = write_package({{"a.xml", "1"}}, folder_ / "r.docx");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to replace " + (folder_ / "r.docx").string() + ": Is a directory");
  EXPECT_EQ(read_file(folder_ / "r.docx" / "inside"), "x");
  // Besides the folder nothing may be left, so a temporary file written before the refusal has to
  // be gone too.
  EXPECT_EQ(names(), (std::vector<std::string>{"r.docx"}));
}

TEST_F(PackageFolder, AMissingFolderIsReportedWithTheTarget) {
  const fs::path target = folder_ / "gone" / "r.html";
  const auto result = replace_target(target, "x", "Failed to write ");
  ASSERT_FALSE(result.ok());
  // The prefix comes from the caller, and the path named is the target, not a temporary file
  // beside it.
  EXPECT_EQ(result.error(), "Failed to write " + target.string() + ": No such file or directory");
}

TEST(PackageTempDir, FreshPrivateFoldersWithThePrefix) {
  const auto first = create_temp_dir("velkor-pdf");
  const auto second = create_temp_dir("velkor-pdf");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // The process id follows the prefix, which keeps folders of different processes apart; what
  // comes after it tells two calls of one process apart.
  EXPECT_TRUE(first->filename().string().starts_with("velkor-pdf-" + std::to_string(::getpid()) + "-"));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // Only the owner may enter, whatever the umask would have left to others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove(*first);
  fs::remove(*second);
}

TEST(PackageRelationships, GeneratedPartIsOneLine) {
  // The short type "styles" is joined to the common base address. After the declaration everything
  // stands on one line, with no line feed at the end.
  EXPECT_EQ(generated_relationships_xml({{"rId1", "styles", "styles.xml"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
            R"(styles" Target="styles.xml"/></Relationships>)");
}

}  // namespace
}  // namespace velkor::document_artifacts
