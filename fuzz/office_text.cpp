// The office writers' text handling: XML and HTML escaping, the cleaning and cutting of sheet names,
// the text blocks, and the parts of a DOCX, XLSX and PPTX built in memory from the input. Every
// escaped text must sit well-formed inside an element and an attribute and read back to the cleaned
// text, and every XML part must be a well-formed XML 1.0 document in valid UTF-8.
//
// Input: title, NUL, text, NUL, the tool's arguments as JSON (each part optional).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "document_artifacts/office_documents.h"
#include "document_artifacts/text_blocks.h"
#include "support/fuzz_support.h"
#include "support/xml_walk.h"

namespace {

namespace da = velkor::document_artifacts;
using velkor::fuzz::check;

void no_fault(const std::optional<std::string>& fault, std::string_view what, std::string_view text) {
  if (fault) velkor::fuzz::fail(std::string(what) + ": " + *fault, text);
}

// The text a reader of the escaped form sees: the five entities turned back into characters.
std::string unescape_five(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t end = text.find(';', i);
    check(end != std::string_view::npos, "escaped text has a bare \"&\"", text);
    const std::string_view entity = text.substr(i, end - i + 1);
    if (entity == "&amp;") {
      out += '&';
    } else if (entity == "&lt;") {
      out += '<';
    } else if (entity == "&gt;") {
      out += '>';
    } else if (entity == "&quot;") {
      out += '"';
    } else if (entity == "&apos;" || entity == "&#39;") {
      out += '\'';
    } else {
      velkor::fuzz::fail("escaped text holds an unexpected reference", entity);
    }
    i = end + 1;
  }
  return out;
}

void check_escaping(std::string_view input) {
  const std::string cleaned = da::xml_clean(input);
  no_fault(velkor::fuzz::xml_char_fault(cleaned), "cleaned text XML cannot hold", cleaned);
  if (velkor::utf8_valid(input) && !velkor::fuzz::xml_char_fault(input)) {
    check(cleaned == input, "cleaning changed a text XML can hold", input);
  }
  check(da::xml_clean(cleaned) == cleaned, "cleaning is not idempotent", cleaned);

  const std::string escaped = da::escape_xml(input);
  check(escaped.find_first_of("<>\"'") == std::string::npos, "escaped XML text holds markup", escaped);
  check(unescape_five(escaped) == cleaned, "escaped XML text reads back to another text", escaped);
  no_fault(velkor::fuzz::xml_document_fault("<t>" + escaped + "</t>"), "escaped text in an element", escaped);
  no_fault(velkor::fuzz::xml_document_fault("<t a=\"" + escaped + "\" b='" + escaped + "'/>"),
           "escaped text in an attribute", escaped);

  const std::string html = da::escape_html(input);
  check(html.find_first_of("<>\"'") == std::string::npos, "escaped HTML text holds markup", html);
  check(unescape_five(html) == input, "escaped HTML text reads back to another text", html);
}

void check_sheet_name_rules(std::string_view input) {
  const std::string sanitized = da::sanitize_sheet_name(input);
  check(sanitized.find_first_of("*/:?[\\]") == std::string::npos, "a sheet name keeps a forbidden character",
        sanitized);
  const std::string cut = da::cut_to_bytes(input, da::kMaxSheetNameBytes);
  check(cut.size() <= da::kMaxSheetNameBytes && input.starts_with(cut), "a cut is not a short start", cut);
  if (velkor::utf8_valid(input)) check(velkor::utf8_valid(cut), "a cut splits a character", cut);
}

void check_sheets(const std::vector<da::Sheet>& sheets) {
  std::vector<std::string> folded;
  for (const auto& sheet : sheets) {
    const std::string& name = sheet.name;
    check(!name.empty() && name.size() <= da::kMaxSheetNameBytes, "a sheet name of the wrong size", name);
    check(!velkor::is_blank(name), "a blank sheet name", name);
    check(name.find_first_of("*/:?[\\]") == std::string::npos, "a sheet name with a forbidden character", name);
    no_fault(velkor::fuzz::xml_char_fault(name), "a sheet name XML cannot hold", name);
    const std::string key = velkor::unicode_fold_case(name);
    for (const auto& other : folded) check(other != key, "two sheets share a name", name);
    folded.push_back(key);
  }
}

void check_parts(const std::vector<da::PackagePart>& parts) {
  // Most parts are the same fixed text on every run; each distinct text is walked once (a part
  // whose text is not well-formed fails the run, so only well-formed texts are remembered).
  static std::set<std::string> well_formed;
  for (const auto& part : parts) {
    if (!part.path.ends_with(".xml") && !part.path.ends_with(".rels")) continue;
    if (well_formed.contains(part.text)) continue;
    no_fault(velkor::fuzz::xml_document_fault(part.text), "part " + part.path, part.text);
    if (well_formed.size() < 64) well_formed.insert(part.text);
  }
}

std::string_view take_field(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input = velkor::fuzz::as_text(data, size);
  check_escaping(input);
  check_sheet_name_rules(input);

  std::string_view rest = input;
  const std::string_view title = take_field(rest);
  const std::string_view text = take_field(rest);
  velkor::Json args = velkor::Json::object();
  if (!rest.empty()) {
    velkor::Json parsed = velkor::Json::parse(rest.begin(), rest.end(), nullptr, false);
    if (parsed.is_object()) args = std::move(parsed);
  }

  const auto blocks = da::parse_markdown_blocks(title, text);
  check(!blocks.empty(), "no text blocks");
  for (const auto& block : blocks) {
    check(velkor::trim_unicode(block.text) == block.text, "a text block is not trimmed", block.text);
  }

  check_parts(da::docx_parts(title, text));
  check_sheets(da::choose_sheets(args, title, text));
  check_parts(da::xlsx_parts(args, title, text));
  check_parts(da::pptx_parts(args, title, text));
  return 0;
}
