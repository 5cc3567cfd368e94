/*
 * Turns a JSON request into one html, pdf, docx, pptx or xlsx file at a given path and reports
 * what was written. The request is settled first: the format is matched against the path's
 * extension, then text sizes, block counts and JSON value counts are held to fixed limits. Title
 * and text are then picked from the arguments, with the file name as fallback for the title, and
 * handed to the renderer of that format. The finished file is finally measured on disk, so success
 * rests on a non-empty result.
 */
#include "document_artifacts/document_artifact.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "document_artifacts/html_document.h"
#include "document_artifacts/office_documents.h"
#include "document_artifacts/package.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

// The last branches of renderer_name and create_document_artifact take whatever is not named
// before them as xlsx, so a format added here needs its own branch in both.
constexpr std::array<std::string_view, 5> kFormats = {"html", "pdf", "docx", "pptx", "xlsx"};

// The text after the last "." of the file name; a name whose only "." leads it has none.
std::optional<std::string> extension_of(const fs::path& target) {
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks no extension, so ".pdf" yields nothing, while "a.tar.gz" yields "gz" and
  // "report." yields an empty string.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The file name without its extension.
std::string stem_of(const fs::path& target) {
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Null stands for a missing key and for a value of another type alike, so "format": 5 counts as
// not given. The pointer refers into args and must not outlive it.
const std::string* string_member(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

constexpr std::string_view kInOneDocument = ", the most the host accepts in one document.";

// Whether the value holds more than `left` values, counting down; stops as soon as it does.
bool more_values_than(const Json& value, std::size_t& left) {
  // The budget is shared by the whole recursion, and a container counts as a value itself: with 3
  // left, [1,2,3] uses one for the array and two for its first items, then returns true at the
  // third. Object keys are not counted.
  if (left == 0) return true;
  --left;
  if (!value.is_structured()) return false;
  for (const Json& item : value) {
    if (more_values_than(item, left)) return true;
  }
  return false;
}

// The blocks the text makes (its non-blank lines, as the documents split them), counted until
// there are more than `most`.
std::size_t count_blocks(std::string_view text, std::size_t most) {
  std::size_t blocks = 0;
  std::size_t pos = 0;
  while (blocks <= most && next_trimmed_line(text, pos)) ++blocks;
  // The result stops at most + 1, enough for the caller to see the limit passed without walking
  // the rest of a huge text.
  return blocks;
}

}  // namespace

Result<void> check_document_content(const Json& args) {
  const std::string* title = string_member(args, "title");
  const std::string_view text = document_text(args);
  if ((title != nullptr ? title->size() : 0) + text.size() > kMaxDocumentTextBytes) {
    return err("Document text is larger than 16 MiB" + std::string(kInOneDocument));
  }
  if (count_blocks(text, kMaxDocumentBlocks) > kMaxDocumentBlocks) {
    return err("Document text has more than " + std::to_string(kMaxDocumentBlocks) +
               " blocks (headings, paragraphs and bullets)" + std::string(kInOneDocument));
  }
  // These limits hold whatever the format, so an html request with oversized slides is refused
  // too. Each key is measured on its own, not as a sum.
  for (const char* key : {"slides", "sheets"}) {
    const Json* value = json_member(args, key);
    if (value == nullptr) continue;
    if (json_text_bytes(*value, kMaxDocumentTextBytes + 1) > kMaxDocumentTextBytes) {
      return err(std::string(key) + " holds more than 16 MiB of text" + std::string(kInOneDocument));
    }
    // The count-down starts afresh for each key, because more_values_than uses it up.
    if (std::size_t left = kMaxDocumentValues; more_values_than(*value, left)) {
      return err(std::string(key) + " has more than " + std::to_string(kMaxDocumentValues) +
                 " JSON values, the most the host accepts.");
    }
  }
  for (const char* key : {"slides_json", "sheets_json", "rows_json"}) {
    const std::string* json_text = string_member(args, key);
    if (json_text == nullptr) continue;
    // The plain size test comes first, so the limits check never has to go through text beyond 16
    // MiB.
    if (json_text->size() > kMaxDocumentTextBytes) {
      return err(std::string(key) + " is larger than 16 MiB" + std::string(kInOneDocument));
    }
    if (auto refused = json_limits_refusal(*json_text, {.subject = key, .limits = kDocumentJsonLimits})) {
      return err(std::move(*refused));
    }
  }
  return ok();
}

Result<std::string> document_format(const Json& args, const fs::path& target) {
  const std::optional<std::string> extension = extension_of(target);
  std::string source;
  // A given format wins over the extension even when blank; it then fails the list check below
  // instead of falling back.
  if (const std::string* format = string_member(args, "format")) {
    source = *format;
  } else if (extension && utf8_valid(*extension)) {
    source = *extension;
  } else {
    return err("artifact.create_document requires format or a file extension.");
  }
  std::string_view trimmed = trim_unicode(source);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // Trimming, dot removal and lower-casing make " .PDF" into "pdf".
  std::string format = ascii_lower(trimmed);
  if (format == "htm") format = "html";
  if (std::find(kFormats.begin(), kFormats.end(), format) == kFormats.end()) {
    return err("format must be one of html, pdf, docx, pptx, or xlsx.");
  }
  if (!extension || !utf8_valid(*extension)) return err("Output path must include an extension matching the format.");
  const std::string lowered = ascii_lower(*extension);
  // Since "htm" was folded into "html" above, report.htm must be let through here explicitly.
  if (lowered != format && !(format == "html" && lowered == "htm")) {
    return err("Output extension ." + lowered + " does not match requested format " + format + ".");
  }
  return format;
}

std::string document_title(const Json& args, const fs::path& target) {
  // A blank title counts as none, but a usable one is returned untrimmed.
  if (const std::string* title = string_member(args, "title"); title != nullptr && !is_blank(*title)) return *title;
  std::string stem = stem_of(target);
  if (stem.empty() || !utf8_valid(stem)) return "Document";
  // For example, q3-sales_report.docx gives the title "q3 sales report".
  std::replace(stem.begin(), stem.end(), '-', ' ');
  std::replace(stem.begin(), stem.end(), '_', ' ');
  return stem;
}

// The first key holding a string wins even if that string is empty, so an empty "markdown" hides a
// filled "content". The view points into args, which must outlive it.
std::string_view document_text(const Json& args) {
  for (const std::string_view key : {"markdown", "content", "body"}) {
    if (const std::string* text = string_member(args, key)) return *text;
  }
  return "";
}

std::string_view renderer_name(std::string_view format) {
  if (format == "html") return "html";
  if (format == "pdf") return "chromium-print";
  if (format == "docx") return "ooxml-docx";
  if (format == "pptx") return "ooxml-pptx";
  return "ooxml-xlsx";
}

Result<Json> create_document_artifact(const Json& args, const fs::path& target) {
  // Both checks run before the file system is touched, so a refused request leaves no new
  // directory behind.
  TRY(const std::string format, document_format(args, target));
  TRY_VOID(check_document_content(args));
  const std::string title = document_title(args, target);
  const std::string_view text = document_text(args);

  std::error_code ec;
  // A bare name such as report.pdf has no parent path, hence no directory to create.
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err("Failed to create output directory: " + ec.message());
  }

  if (format == "html") {
    TRY_VOID(replace_target(target, render_html(title, text), "Failed to write "));
  } else if (format == "pdf") {
    TRY_VOID(render_pdf(title, text, target));
  } else if (format == "docx") {
    TRY_VOID(write_docx(title, text, target));
  } else if (format == "pptx") {
    // The pptx and xlsx writers also receive args, whereas the other formats are built from title
    // and text alone.
    TRY_VOID(write_pptx(args, title, text, target));
  } else {
    TRY_VOID(write_xlsx(args, title, text, target));
  }

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return err("Failed to inspect " + display_path(target) + ": " + os_error_text(errno));
  }
  if (st.st_size == 0) return err("Generated file is empty: " + display_path(target));
  const std::string shown = display_path(target);
  // The JSON library reads a brace list as an object only while each element is a pair starting
  // with a string; any other element would turn it into an array.
  return Json{{"data",
               {{"bytes", static_cast<std::uint64_t>(st.st_size)},
                {"format", format},
                {"path", shown},
                {"renderer", renderer_name(format)}}},
              {"ok", true},
              {"output", "Created " + format + " artifact at " + shown}};
}

}  // namespace velkor::document_artifacts
