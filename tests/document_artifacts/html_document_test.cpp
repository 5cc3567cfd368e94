/*
 * Compares whole HTML pages with expected ones and checks how PDF rendering fails. The expected
 * pages are joined from the fixed fragments, so these tests cover only what varies: the title, the
 * body and their escaping. The PDF tests run with TMPDIR pointing into a fresh folder, which lets
 * them count what rendering leaves behind. That variable belongs to the whole process, so these
 * tests must not share it with other threads.
 */
#include "document_artifacts/html_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "document_artifacts/fragments.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

// Takes text that is already escaped, so the expected page never depends on the escaping under
// test. The title goes between head and style, the body between style and tail.
std::string page(std::string_view escaped_title, std::string_view body) {
  return std::string(fragments::kHtmlHead) + std::string(escaped_title) + std::string(fragments::kHtmlStyle) +
         std::string(body) + std::string(fragments::kHtmlTail);
}

TEST(HtmlDocument, PagesForTheEdgeCases) {
  struct Case {
    std::string title;
    std::string text;
    std::string escaped_title;
    std::string body;
  };
  // In the second row the paragraph x ends the first list, so c opens another. In the third the
  // page title keeps its outer spaces while the h1 is trimmed. An empty title still gives an h1.
  const Case cases[] = {
      {"A & B", "", "A &amp; B", "<h1>A &amp; B</h1>\n"},
      {"T", "- a\n- b\nx\n- c", "T",
       "<h1>T</h1>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<p>x</p>\n<ul>\n<li>c</li>\n</ul>\n"},
      {" it's ", "## <b>bold</b>\n### h3 'q' \"d\"", " it&#39;s ",
       "<h1>it&#39;s</h1>\n<h2>&lt;b&gt;bold&lt;/b&gt;</h2>\n<h3>h3 &#39;q&#39; &quot;d&quot;</h3>\n"},
      {"", "", "", "<h1></h1>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_html(c.title, c.text), page(c.escaped_title, c.body)) << c.title;
  // The text ends inside a list, which must be closed before the body is.
  EXPECT_TRUE(render_html("T", "- last").ends_with("<li>last</li>\n</ul>\n</body>\n</html>\n"));
}

// A private TMPDIR for the call, restored afterwards.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/vk-pdf-test-XXXXXX";
    folder_ = ::mkdtemp(templ);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    fs::remove_all(folder_, ignored);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  // Empty when TMPDIR was not set at all, which the destructor restores with unsetenv instead of
  // an empty value.
  std::optional<std::string> old_;
};

TEST(PdfDocument, AlwaysFailsLeavingNoFolderAndTheTargetAlone) {
  const PrivateTmpdir tmp;
  const fs::path target = tmp.folder() / "a.pdf";
  // The unnamed stream closes at the end of the statement, so the old bytes are on disk before
  // rendering starts.
  std::ofstream(target) << "old";
  const auto result = render_pdf("T", "x", target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No Chromium or Edge browser was found for PDF generation.");
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.folder())) ++entries;
  // The one entry is a.pdf itself; a working folder left in TMPDIR would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST(PdfDocument, AnUnusableTemporaryFolderIsReported) {
  const PrivateTmpdir tmp;
  ::setenv("TMPDIR", (tmp.folder() / "missing").c_str(), 1);
  // The target's own folder exists, so the error can only concern TMPDIR. It differs from the
  // message of the test above, which shows that the temporary folder is needed before a browser is
  // reported as not found.
  const auto result = render_pdf("T", "x", tmp.folder() / "a.pdf");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to create temporary directory: No such file or directory");
}

}  // namespace
}  // namespace velkor::document_artifacts
