/*
 * Checks the path a document request takes: the format is settled from the request and the
 * target's extension, title and text are picked with fallbacks, content is measured against the
 * host's limits, and a file is written. The first tests call those steps one at a time, mostly
 * through tables of expected answers. The EntryFolder tests run the whole creation in a temporary
 * folder and look at the disk as well as the answer.
 */
#include "document_artifacts/document_artifact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "document_artifacts/office_documents.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

TEST(DocumentEntry, FormatAndExtension) {
  struct Case {
    Json args;
    std::string target;
    std::string answer;  // the format, or the error text
  };
  // A requested format is trimmed, loses its leading dots and is lowercased, and htm counts as
  // html. A non-string format (5) is treated as missing, so the extension decides, but an empty
  // string is refused. /w/.docx has no extension because a lone leading dot belongs to the name.
  // An extension that is not UTF-8 counts as none.
  const Case cases[] = {
      {{{"format", " .PDF "}}, "/w/a.pdf", "pdf"},
      {{{"format", "HTM"}}, "/w/a.html", "html"},
      {{{"format", "html"}}, "/w/A.HTM", "html"},
      {{{"format", "..docx"}}, "/w/a.DocX", "docx"},
      {Json::object(), "/w/a.xlsx", "xlsx"},
      {{{"format", 5}}, "/w/a.pptx", "pptx"},
      {Json::object(), "/w/notes", "artifact.create_document requires format or a file extension."},
      {Json::object(), "/w/.docx", "artifact.create_document requires format or a file extension."},
      {Json::object(), "/w/notes.txt", "format must be one of html, pdf, docx, pptx, or xlsx."},
      {{{"format", ""}}, "/w/a.docx", "format must be one of html, pdf, docx, pptx, or xlsx."},
      {{{"format", "docx"}}, "/w/a.pdf", "Output extension .pdf does not match requested format docx."},
      {{{"format", "docx"}}, "/w/a.", "Output extension . does not match requested format docx."},
      {{{"format", "htm"}}, "/w/a.HTML", "html"},
      {{{"format", "pdf"}}, "/w/a.HTM", "Output extension .htm does not match requested format pdf."},
      {{{"format", "docx"}}, "/w/notes", "Output path must include an extension matching the format."},
      {{{"format", "docx"}}, "/w/a.\xff", "Output path must include an extension matching the format."},
      {Json::object(), "/w/a.\xff", "artifact.create_document requires format or a file extension."},
  };
  for (const auto& c : cases) {
    const auto format = document_format(c.args, c.target);
    EXPECT_EQ(format.ok() ? *format : format.error(), c.answer) << c.args.dump() << " " << c.target;
  }
}

TEST(DocumentEntry, TitleAndText) {
  // A blank or non-string title falls back to the file name without its extension, dashes and
  // underscores turned into spaces; a usable title keeps even its outer spaces. A file name that
  // is not UTF-8 gives the fixed title Document.
  EXPECT_EQ(document_title({{"title", "  "}}, "/w/team-plan_final.docx"), "team plan final");
  EXPECT_EQ(document_title({{"title", " Plan "}}, "/w/x.docx"), " Plan ");
  EXPECT_EQ(document_title({{"title", 3}}, "/w/q3-sales_report.docx"), "q3 sales report");
  EXPECT_EQ(document_title(Json::object(), "/w/\xff.docx"), "Document");
  EXPECT_EQ(document_title(Json::object(), "/w/.hidden.docx"), ".hidden");
  // The first of markdown, content and body that holds a string wins, even an empty one; values of
  // other types are passed over.
  EXPECT_EQ(document_text({{"markdown", ""}, {"content", "c"}}), "");
  EXPECT_EQ(document_text({{"markdown", 1}, {"content", 2}, {"body", " b "}}), " b ");
  EXPECT_EQ(document_text({{"content", "c"}, {"body", "b"}}), "c");
  EXPECT_EQ(document_text(Json::object()), "");
}

// Every limit at its edge: the most a document holds passes, one more is refused in words naming it.
TEST(DocumentContentLimits, EachLimitAtItsEdge) {
  // Each round adds one bullet and one line of spaces. Blank lines are no blocks, so
  // kMaxDocumentBlocks rounds sit exactly on the limit although the text has twice as many lines.
  const auto lines = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "- x\n  \n";
    return text;
  };
  const auto numbers = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  const std::string in_one = ", the most the host accepts in one document.";
  struct Case {
    Json args;
    std::string answer;
  };
  // Text is summed: the title T plus a body at the limit is one byte over, as is the slide a
  // beside a full one. Values are counted with their containers: outer array, inner array and
  // kMaxDocumentValues - 2 numbers make exactly kMaxDocumentValues. The raw size of slides_json
  // counts too, so even pure spaces past the limit are refused.
  const Case cases[] = {
      {{{"markdown", std::string(kMaxDocumentTextBytes, 'x')}}, "ok"},
      {{{"markdown", std::string(kMaxDocumentTextBytes + 1, 'x')}, {"content", "short"}},
       "Document text is larger than 16 MiB" + in_one},
      {{{"title", "T"}, {"body", std::string(kMaxDocumentTextBytes, 'x')}},
       "Document text is larger than 16 MiB" + in_one},
      {{{"content", lines(kMaxDocumentBlocks)}}, "ok"},
      {{{"content", lines(kMaxDocumentBlocks + 1)}},
       "Document text has more than 100000 blocks (headings, paragraphs and bullets)" + in_one},
      {{{"sheets", Json::array({Json::array({std::string(kMaxDocumentTextBytes, 'c')})})}}, "ok"},
      {{{"slides", Json::array({"a", std::string(kMaxDocumentTextBytes, 'c')})}},
       "slides holds more than 16 MiB of text" + in_one},
      // The array itself is a value too.
      {{{"sheets", Json::array({Json(std::vector<int>(kMaxDocumentValues - 2, 1))})}}, "ok"},
      {{{"sheets", Json::array({Json(std::vector<int>(kMaxDocumentValues - 1, 1))})}},
       "sheets has more than 1000000 JSON values, the most the host accepts."},
      {{{"rows_json", "[" + numbers(kMaxDocumentValues - 2) + "]"}}, "ok"},
      {{{"rows_json", "[" + numbers(kMaxDocumentValues - 1) + "]"}},
       "rows_json has more than 1000000 JSON values, the most the host accepts."},
      {{{"slides_json", std::string(kMaxDocumentTextBytes + 1, ' ')}}, "slides_json is larger than 16 MiB" + in_one},
      // Text that is not JSON is left to the writers, which fall back as before.
      {{{"sheets_json", "[[1,2"}}, "ok"},
  };
  for (const Case& c : cases) {
    const auto checked = check_document_content(c.args);
    EXPECT_EQ(checked.ok() ? "ok" : checked.error(), c.answer) << c.args.dump().substr(0, 80);
  }
}

class EntryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char templ[] = "/tmp/vk-entry-test-XXXXXX";
    folder_ = ::mkdtemp(templ);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

TEST_F(EntryFolder, EachFormatReportsWhatItWrote) {
  for (const std::string format : {"html", "docx", "pptx", "xlsx"}) {
    // The folder deep does not exist at first, so the first round also shows that missing parent
    // folders are created. The request names no format; the extension supplies it.
    const fs::path target = folder_ / "deep" / ("r." + format);
    const auto result = create_document_artifact({{"title", "R"}, {"markdown", "- a"}}, target);
    ASSERT_TRUE(result.ok()) << result.error();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    const std::string renderer = format == "html" ? "html" : "ooxml-" + format;
    EXPECT_EQ(*result, (Json{{"data",
                              {{"bytes", static_cast<std::uint64_t>(st.st_size)},
                               {"format", format},
                               {"path", target.string()},
                               {"renderer", renderer}}},
                             {"ok", true},
                             {"output", "Created " + format + " artifact at " + target.string()}}));
  }
}

TEST_F(EntryFolder, APathThatIsNotUtf8IsShownLossily) {
  // The byte FF is legal in a Linux file name but not in UTF-8. The file keeps its raw name on
  // disk, while the answer shows EF BF BD in its place.
  const fs::path target = folder_ / "r\xff.docx";
  const auto result = create_document_artifact({{"format", "docx"}}, target);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string shown = folder_.string() + "/r\xef\xbf\xbd.docx";
  EXPECT_EQ((*result)["output"], "Created docx artifact at " + shown);
  EXPECT_EQ((*result)["data"]["path"], shown);
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(EntryFolder, PdfFailsAndLeavesTheTarget) {
  const fs::path target = folder_ / "a.pdf";
  std::ofstream(target) << "old";
  const auto result = create_document_artifact(Json::object(), target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No Chromium or Edge browser was found for PDF generation.");
  EXPECT_EQ(fs::file_size(target), 3u);
}

TEST_F(EntryFolder, HtmlOverAFolderIsRefused) {
  fs::create_directory(folder_ / "a.html");
  const auto result = create_document_artifact(Json::object(), folder_ / "a.html");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to write " + (folder_ / "a.html").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(folder_ / "a.html"));
}

TEST_F(EntryFolder, AnOutputFolderThatCannotBeMadeIsReported) {
  // A regular file stands where the output folder should be, so creating the folder fails for root
  // as well. The reason after the prefix is left unchecked.
  std::ofstream(folder_ / "file") << "x";
  const auto result = create_document_artifact(Json::object(), folder_ / "file" / "a.docx");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Failed to create output directory: ")) << result.error();
}

// Each slide and sheet is a part of its own: a few bytes of headings or JSON must not make more than
// a thousand, and a refused request writes nothing.
TEST_F(EntryFolder, SlidesAndSheetsPastTheirLimitAreRefused) {
  std::string headings;
  // The <= makes one heading more than kMaxSlides. At 8 bytes a round the text is about 8 KB, far
  // below the text limit, so the slide count is what refuses it.
  for (std::size_t i = 0; i <= kMaxSlides; ++i) headings += "# s\n- b\n";
  const Json sheets(std::vector<Json>(kMaxSheets + 1, Json{{"rows", Json::array()}}));
  struct Case {
    Json args;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {{{"markdown", headings}},
       "deck.pptx",
       "The presentation has more than 1000 slides, the most the host accepts in one document."},
      {{{"slides_json", Json(std::vector<std::string>(kMaxSlides + 1, "s")).dump()}},
       "deck.pptx",
       "The presentation has more than 1000 slides, the most the host accepts in one document."},
      {{{"sheets", sheets}},
       "book.xlsx",
       "The workbook has more than 1000 sheets, the most the host accepts in one document."},
  };
  for (const Case& c : cases) {
    const auto result = create_document_artifact(c.args, folder_ / c.name);
    EXPECT_EQ(result.ok() ? "ok" : result.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(folder_ / c.name));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A user who may not write into the target's folder: the existing document stays byte for byte
// and nothing else appears. Run as an unprivileged user when the tests run as root, who could
// write anyway.
TEST_F(EntryFolder, AnUnwritableFolderLeavesTheOldFile) {
  // mkdtemp gives folder_ to its owner alone, so it is opened to 0755 below for the unprivileged
  // child to pass through. The locked folder gets 0555 once its files exist: they can be read, but
  // no entry can be added, renamed or removed.
  const fs::path folder = folder_ / "locked";
  fs::create_directory(folder);
  // The length is given because a plain C string would end at the zero byte: 12 characters of text
  // and two more bytes make 14.
  const std::string old_bytes("old document\0\x01", 14);
  for (const std::string name : {"r.docx", "r.html"}) std::ofstream(folder / name, std::ios::binary) << old_bytes;
  ::chmod(folder_.c_str(), 0755);
  ::chmod(folder.c_str(), 0555);

  for (const std::string name : {"r.docx", "r.html"}) {
    std::string error;
    // Mode bits do not hold root back, and dropping root fully cannot be undone, so a forked child
    // does that and sends its answer through a pipe. The parent keeps its rights for the checks
    // and the clean-up.
    if (::geteuid() == 0) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        // The group goes first, since a process that has given up root as its user may no longer
        // change groups freely. Exit code 2 makes the parent's status check fail.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const auto result = create_document_artifact({{"markdown", "new"}}, folder / name);
        const std::string answer = result.ok() ? std::string("ok") : result.error();
        [[maybe_unused]] const auto written = ::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
      }
      ::close(fds[1]);
      // The parent has just closed its own write end; while that stayed open, read would never
      // report the end of the answer.
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<std::size_t>(n));
      ::close(fds[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      const auto result = create_document_artifact({{"markdown", "new"}}, folder / name);
      error = result.ok() ? "ok" : result.error();
    }
    const std::string prefix = name == "r.docx" ? "Failed to replace " : "Failed to write ";
    EXPECT_TRUE(error.starts_with(prefix + (folder / name).string() + ": Failed to open temp file ")) << error;
    EXPECT_TRUE(error.ends_with(": Permission denied")) << error;
    EXPECT_EQ(read_file(folder / name), old_bytes);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // The two entries are the old documents, so no temp file was left. The mode is restored
  // afterwards because TearDown cannot empty a read-only folder without root.
  EXPECT_EQ(entries, 2u);
  ::chmod(folder.c_str(), 0755);
}

}  // namespace
}  // namespace velkor::document_artifacts
