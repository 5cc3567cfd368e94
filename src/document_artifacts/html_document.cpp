/*
 * Turns a title and a text into one HTML string, and for a PDF request writes that string into a
 * private temporary folder before answering with an error. render_html splits the text into
 * blocks, wraps runs of bullets in lists and sets the result between the fixed fragments.
 * render_pdf uses the same page; it needs its folder first, and from then on a scope guard removes
 * the folder on each return.
 */
#include "document_artifacts/html_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "document_artifacts/fragments.h"
#include "document_artifacts/package.h"
#include "document_artifacts/text_blocks.h"
#include "os/unique_fd.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

std::string_view element_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::H1:
      return "h1";
    case BlockKind::H2:
      return "h2";
    case BlockKind::H3:
      return "h3";
    case BlockKind::Paragraph:
      return "p";
    case BlockKind::Bullet:
      return "li";
  }
  return "p";
}

// Removes the temporary folder whatever happened in it; a failed removal is ignored.
struct FolderRemover {
  fs::path folder;
  // The overload with an error code reports a failure there instead of throwing, which would end
  // the process from a destructor.
  ~FolderRemover() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

}  // namespace

std::string render_html(std::string_view title, std::string_view text) {
  std::string body;
  bool in_list = false;
  for (const TextBlock& block : parse_markdown_blocks(title, text)) {
    const bool bullet = block.kind == BlockKind::Bullet;
    // The list opens at the first bullet of a run and closes at the next other block, so
    // paragraph, bullet, bullet, paragraph gives one list of two items.
    if (bullet && !in_list) body += "<ul>\n";
    if (!bullet && in_list) body += "</ul>\n";
    in_list = bullet;
    const std::string_view name = element_name(block.kind);
    body += '<';
    body += name;
    body += '>';
    body += escape_html(block.text);
    body += "</";
    body += name;
    body += ">\n";
  }
  // A text that ends in a bullet has no later block to close its list.
  if (in_list) body += "</ul>\n";

  std::string page(fragments::kHtmlHead);
  page += escape_html(title);
  page += fragments::kHtmlStyle;
  page += body;
  page += fragments::kHtmlTail;
  return page;
}

Result<void> render_pdf(std::string_view title, std::string_view text, const fs::path&) {
  TRY(const fs::path folder, create_temp_dir("velkor-pdf"));
  // Declared before the page's descriptor, so it is destroyed after it.
  const FolderRemover remover{folder};
  if (::mkdir((folder / "profile").c_str(), 0700) != 0) {
    return err("Failed to create PDF browser profile: " + os_error_text(errno));
  }
  // The folder is private and new, so the page is created fresh and never written through a link.
  const os::UniqueFd page(
      ::open((folder / "source.html").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!page.valid()) return err("Failed to write temporary HTML: " + os_error_text(errno));
  if (const int code = os::write_all(page.get(), render_html(title, text)); code != 0) {
    return err("Failed to write temporary HTML: " + os_error_text(code));
  }
  return err(std::string(kNoPdfBrowserText));
}

}  // namespace velkor::document_artifacts
