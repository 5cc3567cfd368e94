/*
 * Builds Word, PowerPoint and Excel documents as lists of named parts and hands them to
 * write_package. Word text is streamed block by block into one part, while slides and sheets are
 * first chosen from the request: the structured value, then its JSON text, then a fallback made
 * from the title and text. A source that does not fit yields nullopt, which sends the choice on to
 * the next one. Part names, relationship ids and content type lines are generated separately from
 * the same count, numbered from 1, so they have to change together.
 */
#include "document_artifacts/office_documents.h"

#include <charconv>
#include <set>

#include "common/text.h"
#include "common/unicode_case.h"
#include "document_artifacts/document_artifact.h"
#include "document_artifacts/fragments.h"
#include "document_artifacts/text_blocks.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

std::string numbered(std::string_view prefix, std::size_t n) { return std::string(prefix) + std::to_string(n); }

// The trimmed, non-blank lines of a text, as strings the document keeps.
std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  // The lines are views into the text, so each is copied into a string that can outlive it.
  for (const std::string_view line : trimmed_lines(text)) lines.emplace_back(line);
  return lines;
}

// A JSON text parsed by the host's bounded parser: deeper nesting, or more than a document holds
// (which the entry refuses first, in words), is a parse failure.
std::optional<Json> parse_member_json(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  // A missing member, one that is not a string and one that fails to parse all give nullopt, so
  // the callers treat them alike and try their next source.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  auto parsed = parse_json_bounded(member->get_ref<const std::string&>(), {.limits = kDocumentJsonLimits});
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Lives as long as the program, so member_or_null can return a reference to it. Null is not an
// array, so slides_from_value and sheets_from_value turn it down just like a value of the wrong
// type.
const Json kNull;

const Json& member_or_null(const Json& args, std::string_view key) {
  const Json* member = json_member(args, key);
  return member != nullptr ? *member : kNull;
}

// ---- DOCX ----

std::string_view docx_style(BlockKind kind) {
  // Each id has to exist as a styleId in kDocxStyles. Headings shift by one level, because the top
  // one becomes the document's Title: H2 is Heading1 and H3 is Heading2.
  switch (kind) {
    case BlockKind::H1:
      return "Title";
    case BlockKind::H2:
      return "Heading1";
    case BlockKind::H3:
      return "Heading2";
    case BlockKind::Paragraph:
      return "BodyText";
    case BlockKind::Bullet:
      return "ListParagraph";
  }
  return "BodyText";
}

// Written block by block from the text, never holding its blocks, in a string of the exact size
// counted first: a long document costs its markup once, without a copy while the string grows.
std::string docx_document_xml(std::string_view title, std::string_view text) {
  // Starts a new reader for each call, so the counting pass and the writing pass see the same
  // blocks in the same order.
  const auto each_block = [&](auto&& write) {
    MarkdownBlockReader reader(title, text);
    while (const auto block = reader.next()) write(*block);
  };
  std::size_t size = fragments::kDocxDocumentHead.size() + fragments::kDocxDocumentTail.size();
  each_block([&size](const MarkdownBlockReader::Block& block) {
    // Mirrors the appends of the second pass piece by piece; a piece added there has to be counted
    // here, or the string grows and is copied after all. The 2 is the length of "- ". A bullet
    // "abc" adds 13 for "ListParagraph", 2 and 3, so 18 besides the fixed pieces.
    size += fragments::kDocxParagraphHead.size() + docx_style(block.kind).size() +
            fragments::kDocxParagraphMiddle.size() + (block.kind == BlockKind::Bullet ? 2 : 0) +
            escaped_xml_size(block.text) + fragments::kDocxParagraphTail.size();
  });
  std::string out;
  out.reserve(size);
  out += fragments::kDocxDocumentHead;
  each_block([&out](const MarkdownBlockReader::Block& block) {
    out += fragments::kDocxParagraphHead;
    out += docx_style(block.kind);
    out += fragments::kDocxParagraphMiddle;
    // The marker is plain text because the ListParagraph style sets just spacing and indent, with
    // no numbering.
    if (block.kind == BlockKind::Bullet) out += "- ";
    append_escaped_xml(out, block.text);
    out += fragments::kDocxParagraphTail;
  });
  out += fragments::kDocxDocumentTail;
  return out;
}

// ---- PPTX ----

std::vector<Slide> slides_from_text(std::string_view title, std::string_view text) {
  std::vector<Slide> slides;
  // The title heads the first slide until an H1 or H2 replaces it. The other kinds, H3 included,
  // become bullets of the current slide. The blocks H1 "T", paragraph "x", H2 "A", bullet "y" give
  // two slides: T with x, and A with y.
  Slide current{std::string(title), {}};
  for (TextBlock& block : parse_markdown_blocks(title, text)) {
    if (block.kind == BlockKind::H1 || block.kind == BlockKind::H2) {
      // A heading with nothing under it before the first real slide is dropped.
      if (!current.bullets.empty() || !slides.empty()) slides.push_back(std::move(current));
      // Assigning a whole new slide also resets the one that may just have been moved from.
      current = Slide{std::move(block.text), {}};
    } else {
      current.bullets.push_back(std::move(block.text));
    }
  }
  // The last slide has no heading after it to push it, so it is added here, even without bullets.
  slides.push_back(std::move(current));
  // A slide with a blank title but some bullets stays; pptx_slide_xml gives it a numbered title.
  std::erase_if(slides, [](const Slide& slide) { return is_blank(slide.title) && slide.bullets.empty(); });
  // Keeps the result non-empty: when nothing is left, the whole trimmed text becomes one bullet.
  if (slides.empty()) slides.push_back(Slide{std::string(title), {std::string(trim_unicode(text))}});
  return slides;
}

std::string pptx_presentation_xml(std::size_t count) {
  std::string out(fragments::kPptxPresentationHead);
  for (std::size_t n = 1; n <= count; ++n) {
    // Slide ids have to be 256 or more, so slide 1 gets 256. Its relationship is rId2, because
    // rId1 belongs to the slide master; pptx_parts_of gives out the same ids.
    out += R"(<p:sldId id=")" + std::to_string(255 + n) + R"(" r:id="rId)" + std::to_string(n + 1) + R"("/>)";
  }
  out += fragments::kPptxPresentationTail;
  return out;
}

std::string pptx_content_types(std::size_t count) {
  std::string out(fragments::kPptxContentTypesHead);
  for (std::size_t n = 1; n <= count; ++n) {
    out += fragments::kPptxSlideOverrideHead;
    out += std::to_string(n);
    out += fragments::kPptxSlideOverrideTail;
  }
  out += fragments::kContentTypesTail;
  return out;
}

// ---- XLSX ----

std::optional<std::vector<Sheet>> one_sheet(std::string name, std::optional<std::vector<Json>> rows) {
  // Passes a refusal of the rows on, so the caller can try its next source. An empty list of rows
  // is accepted and makes a sheet without rows.
  if (!rows) return std::nullopt;
  std::vector<Sheet> sheets;
  sheets.push_back(Sheet{std::move(name), std::move(*rows)});
  return sheets;
}

std::string sheet_name(const Json& item, std::size_t n) {
  const Json* name = json_member(item, "name");
  // The number is the sheet's position in the request, so an unnamed third sheet is "Sheet3" even
  // when the first two have names of their own. A clash with a given name is settled later by
  // make_sheet_names_unique.
  const std::string fallback = numbered("Sheet", n);
  // What XML cannot hold goes first, so the cut, the blank test and the comparison of names all
  // see the name as it will be written.
  std::string cleaned =
      name != nullptr && name->is_string() ? xml_clean(name->get_ref<const std::string&>()) : fallback;
  // Forbidden characters go before the cut, so they do not use up the byte limit. A name such as
  // "***" ends up empty and takes the fallback.
  cleaned = cut_to_bytes(sanitize_sheet_name(cleaned), kMaxSheetNameBytes);
  return is_blank(cleaned) ? fallback : cleaned;
}

void append_cell(std::string& out, const Json& cell, std::uint64_t column, std::size_t row) {
  // Column and row both count from 1: column 28 in row 3 is "AB3".
  const std::string ref = column_letters(column) + std::to_string(row);
  if (cell.is_boolean()) {
    out += R"(<c r=")" + ref + R"(" t="b"><v>)" + (cell.get<bool>() ? "1" : "0") + "</v></c>";
    return;
  }
  if (cell.is_number()) {
    // The number passes through a double, the form in which spreadsheets keep numbers, so whole
    // numbers beyond 2^53 may lose their last digits.
    out += R"(<c r=")" + ref + R"("><v>)" + number_text(cell.get<double>()) + "</v></c>";
    return;
  }
  // Inline strings keep the text in the cell itself, so the package needs no shared string part. A
  // null cell is written as an empty text, and an array or object as its JSON text.
  out += R"(<c r=")" + ref + R"(" t="inlineStr"><is><t>)";
  if (cell.is_string()) {
    out += escape_xml(cell.get_ref<const std::string&>());
  } else if (!cell.is_null()) {
    out += escape_xml(dump_lossy(cell));
  }
  out += "</t></is></c>";
}

std::string xlsx_content_types(std::size_t count) {
  std::string out(fragments::kXlsxContentTypesHead);
  for (std::size_t n = 1; n <= count; ++n) {
    out += fragments::kXlsxSheetOverrideHead;
    out += std::to_string(n);
    out += fragments::kXlsxSheetOverrideTail;
  }
  out += fragments::kContentTypesTail;
  return out;
}

std::string xlsx_workbook_xml(const std::vector<Sheet>& sheets) {
  std::string out(fragments::kXlsxWorkbookHead);
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    const std::string number = std::to_string(n);
    // The name stands in an attribute and comes from the request, hence the escaping. Sheet n uses
    // n for both ids, and xlsx_parts_of gives relationship rId n to the same sheet.
    out += R"(<sheet name=")" + escape_xml(sheets[n - 1].name) + R"(" sheetId=")" + number + R"(" r:id="rId)" + number +
           R"("/>)";
  }
  out += fragments::kXlsxWorkbookTail;
  return out;
}

}  // namespace

// ---- DOCX ----

std::vector<PackagePart> docx_parts(std::string_view title, std::string_view text) {
  std::vector<PackagePart> parts;
  // These names have to agree with the Override lines and relationship targets in the fragments; a
  // reader finds the parts through those.
  parts.push_back({"[Content_Types].xml", std::string(fragments::kDocxContentTypes)});
  parts.push_back({"_rels/.rels", std::string(fragments::kDocxPackageRels)});
  parts.push_back({"word/styles.xml", std::string(fragments::kDocxStyles)});
  parts.push_back({"word/_rels/document.xml.rels", std::string(fragments::kDocxDocumentRels)});
  parts.push_back({"word/document.xml", docx_document_xml(title, text)});
  return parts;
}

Result<void> write_docx(std::string_view title, std::string_view text, const fs::path& target) {
  return write_package(docx_parts(title, text), target);
}

// ---- PPTX ----

std::optional<std::vector<Slide>> slides_from_value(const Json& value) {
  // An empty array counts as no slides, so the choice moves on. In a non-empty one each item makes
  // a slide, whatever its type: a number, for instance, gives an empty slide titled by its
  // position.
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<Slide> slides;
  std::size_t n = 0;
  for (const Json& item : value) {
    ++n;
    Slide slide{numbered("Slide ", n), {}};
    if (item.is_string()) {
      // A string item becomes a single bullet as it stands, neither split into lines nor trimmed.
      slide.bullets.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      if (const Json* title = json_member(item, "title"); title != nullptr && title->is_string()) {
        slide.title = title->get<std::string>();
      }
      if (const Json* body = json_member(item, "body"); body != nullptr && body->is_string()) {
        // The body's lines come first and the bullets are added after them. A body of "a", a blank
        // line and "b" with the bullets "c", 5 and " " gives a, b, c: items that are not strings
        // or are blank are skipped.
        slide.bullets = non_blank_lines(body->get_ref<const std::string&>());
      }
      if (const Json* bullets = json_member(item, "bullets"); bullets != nullptr && bullets->is_array()) {
        for (const Json& bullet : *bullets) {
          if (!bullet.is_string()) continue;
          const std::string_view trimmed = trim_unicode(bullet.get_ref<const std::string&>());
          if (!trimmed.empty()) slide.bullets.emplace_back(trimmed);
        }
      }
    }
    slides.push_back(std::move(slide));
  }
  return slides;
}

std::vector<Slide> choose_slides(const Json& args, std::string_view title, std::string_view text) {
  // Falls through on a refusal, so a "slides" value that is empty or no array does not stop
  // "slides_json" or the text from being used.
  if (auto slides = slides_from_value(member_or_null(args, "slides"))) return std::move(*slides);
  if (auto parsed = parse_member_json(args, "slides_json")) {
    if (auto slides = slides_from_value(*parsed)) return std::move(*slides);
  }
  return slides_from_text(title, text);
}

std::string pptx_slide_xml(const Slide& slide, std::size_t n) {
  std::string out(fragments::kPptxSlideHead);
  out += escape_xml(is_blank(slide.title) ? numbered("Slide ", n) : slide.title);
  out += fragments::kPptxSlideMiddle;
  // Static, so that the reference below can bind to it. The empty bullet supplies the one
  // paragraph a text body must have.
  static const std::vector<std::string> kOneEmptyBullet{std::string()};
  const std::vector<std::string>& bullets = slide.bullets.empty() ? kOneEmptyBullet : slide.bullets;
  // Bullets past the limit are left out, and the call reports nothing about it.
  for (std::size_t i = 0; i < bullets.size() && i < kMaxBulletsPerSlide; ++i) {
    out += fragments::kPptxBulletHead;
    out += escape_xml(bullets[i]);
    out += fragments::kPptxBulletTail;
  }
  out += fragments::kPptxSlideTail;
  return out;
}

namespace {

std::vector<PackagePart> pptx_parts_of(const std::vector<Slide>& slides) {
  // The master takes rId1, the id that kPptxPresentationHead names, so slide n gets rId n + 1: the
  // first slide is rId2, as in pptx_presentation_xml.
  std::vector<Relationship> presentation_rels{{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"}};
  for (std::size_t n = 1; n <= slides.size(); ++n) {
    presentation_rels.push_back({numbered("rId", n + 1), "slide", "slides/" + numbered("slide", n) + ".xml"});
  }
  std::vector<PackagePart> parts;
  parts.push_back({"[Content_Types].xml", pptx_content_types(slides.size())});
  parts.push_back({"_rels/.rels", std::string(fragments::kPptxPackageRels)});
  parts.push_back({"ppt/presentation.xml", pptx_presentation_xml(slides.size())});
  parts.push_back({"ppt/_rels/presentation.xml.rels", generated_relationships_xml(presentation_rels)});
  parts.push_back({"ppt/slideMasters/slideMaster1.xml", std::string(fragments::kPptxSlideMaster)});
  parts.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels", std::string(fragments::kPptxSlideMasterRels)});
  parts.push_back({"ppt/slideLayouts/slideLayout1.xml", std::string(fragments::kPptxSlideLayout)});
  parts.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels", std::string(fragments::kPptxSlideLayoutRels)});
  parts.push_back({"ppt/theme/theme1.xml", std::string(fragments::kPptxTheme)});
  for (std::size_t n = 1; n <= slides.size(); ++n) {
    parts.push_back({"ppt/slides/" + numbered("slide", n) + ".xml", pptx_slide_xml(slides[n - 1], n)});
    parts.push_back({"ppt/slides/_rels/" + numbered("slide", n) + ".xml.rels", std::string(fragments::kPptxSlideRels)});
  }
  return parts;
}

}  // namespace

std::vector<PackagePart> pptx_parts(const Json& args, std::string_view title, std::string_view text) {
  return pptx_parts_of(choose_slides(args, title, text));
}

Result<void> write_pptx(const Json& args, std::string_view title, std::string_view text, const fs::path& target) {
  const std::vector<Slide> slides = choose_slides(args, title, text);
  // Checked between choosing and building, so a refused request costs no slide markup. pptx_parts
  // skips this check.
  if (slides.size() > kMaxSlides) {
    return err("The presentation has more than " + std::to_string(kMaxSlides) +
               " slides, the most the host accepts in one document.");
  }
  return write_package(pptx_parts_of(slides), target);
}

// ---- XLSX ----

std::string column_letters(std::uint64_t column) {
  std::string letters;
  // Letters have no zero digit, so 1 is taken off before each division. For 28: 27 % 26 = 1 gives
  // B, 27 / 26 = 1 goes round again and gives A in front, so "AB". 26 gives Z and stops, and 0
  // gives an empty string.
  for (std::uint64_t k = column; k != 0; k = (k - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (k - 1) % 26));
  }
  return letters;
}

std::string number_text(double value) {
  // Shortest round-trip digits in fixed notation: 1e21 is written with its 21 zeros.
  char buffer[400];
  // The largest double has 309 digits before the point, and the smallest ones need fewer than 330
  // characters with sign and leading zeros, so the buffer holds any finite value.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string sanitize_sheet_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // Spreadsheets forbid these seven characters in sheet names. They are dropped, not replaced:
    // "Q1/Q2" becomes "Q1Q2". Testing single bytes is enough, because no byte of a longer UTF-8
    // character is in the ASCII range.
    if (std::string_view("*/:?[\\]").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string cut_to_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t c = 0;
    std::size_t n = decode_utf8(text, end, c);
    if (n == 0) n = 1;  // a stray byte counts as one character of its own
    // Stops before a character that would cross the limit, so none is split: "aé" is 3 bytes, and
    // a limit of 2 leaves "a". The result can therefore be shorter than the limit.
    if (end + n > limit) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

void make_sheet_names_unique(std::vector<Sheet>& sheets) {
  // Holds the names with their case folded, because spreadsheets treat sheet names that differ
  // just in case as the same.
  std::set<std::string> taken;
  for (Sheet& sheet : sheets) {
    std::string name = sheet.name;
    for (std::size_t k = 2; taken.contains(unicode_fold_case(name)); ++k) {
      const std::string suffix = " (" + std::to_string(k) + ")";
      // Each try starts from the sheet's own name, so suffixes do not pile up, and the name is cut
      // to leave room for the suffix. "Data", "data", "Data" become "Data", "data (2)", "Data
      // (3)". The limit has to stay above the suffix's length, as the subtraction is unsigned.
      name = cut_to_bytes(sheet.name, kMaxSheetNameBytes - suffix.size()) + suffix;
    }
    taken.insert(unicode_fold_case(name));
    sheet.name = std::move(name);
  }
}

std::optional<std::vector<Json>> rows_from_value(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Json> rows;
  for (const Json& row : value) {
    // One row that is not an array refuses the whole value instead of being skipped, so no sheet
    // is written with rows missing.
    if (!row.is_array()) return std::nullopt;
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<Sheet>> sheets_from_value(const Json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  // The first item decides the form: if it is an array, the whole value is read as the rows of a
  // single sheet. The emptiness test above has to come first, since front() needs an element.
  if (value.front().is_array()) return one_sheet("Sheet1", rows_from_value(value));
  std::vector<Sheet> sheets;
  std::size_t n = 0;
  for (const Json& item : value) {
    ++n;
    const Json* rows_member = json_member(item, "rows");
    // An item without usable rows refuses the complete list, the sheets already read included, and
    // the caller goes on to its next source.
    if (rows_member == nullptr) return std::nullopt;
    auto rows = rows_from_value(*rows_member);
    if (!rows) return std::nullopt;
    sheets.push_back(Sheet{sheet_name(item, n), std::move(*rows)});
  }
  return sheets;
}

std::vector<Sheet> choose_sheets(const Json& args, std::string_view title, std::string_view text) {
  std::optional<std::vector<Sheet>> sheets = sheets_from_value(member_or_null(args, "sheets"));
  if (!sheets) {
    if (auto parsed = parse_member_json(args, "sheets_json")) sheets = sheets_from_value(*parsed);
  }
  if (!sheets) {
    // Here the JSON text is just the rows of one sheet, so it skips sheets_from_value; an empty
    // array is accepted and gives an empty sheet.
    if (auto parsed = parse_member_json(args, "rows_json")) sheets = one_sheet("Sheet1", rows_from_value(*parsed));
  }
  if (!sheets) {
    sheets.emplace();
    sheets->push_back(
        Sheet{"Summary",
              {Json::array({"Title", std::string(title)}), Json::array({"Content", std::string(trim_unicode(text))})}});
  }
  // Runs for each source, after the choice, so clashes between given, shortened and fallback names
  // are all settled before the workbook is written.
  make_sheet_names_unique(*sheets);
  return std::move(*sheets);
}

std::string xlsx_sheet_xml(const Sheet& sheet) {
  std::string out(fragments::kXlsxWorksheetHead);
  for (std::size_t r = 1; r <= sheet.rows.size(); ++r) {
    // An empty row still gets its element and number, so the rows after it keep their places.
    out += R"(<row r=")" + std::to_string(r) + R"(">)";
    std::uint64_t column = 0;
    // The column is raised before use, so the first cell is column 1, or A.
    for (const Json& cell : sheet.rows[r - 1]) append_cell(out, cell, ++column, r);
    out += "</row>";
  }
  out += fragments::kXlsxWorksheetTail;
  return out;
}

namespace {

std::vector<PackagePart> xlsx_parts_of(const std::vector<Sheet>& sheets) {
  std::vector<Relationship> workbook_rels;
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    workbook_rels.push_back({numbered("rId", n), "worksheet", "worksheets/" + numbered("sheet", n) + ".xml"});
  }
  // The sheets take rId1 up to their count, as the workbook part expects, and the styles get the
  // next id: with three sheets, rId4.
  workbook_rels.push_back({numbered("rId", sheets.size() + 1), "styles", "styles.xml"});
  std::vector<PackagePart> parts;
  parts.push_back({"[Content_Types].xml", xlsx_content_types(sheets.size())});
  parts.push_back({"_rels/.rels", std::string(fragments::kXlsxPackageRels)});
  parts.push_back({"xl/workbook.xml", xlsx_workbook_xml(sheets)});
  parts.push_back({"xl/_rels/workbook.xml.rels", generated_relationships_xml(workbook_rels)});
  parts.push_back({"xl/styles.xml", std::string(fragments::kXlsxStyles)});
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    parts.push_back({"xl/worksheets/" + numbered("sheet", n) + ".xml", xlsx_sheet_xml(sheets[n - 1])});
  }
  return parts;
}

}  // namespace

std::vector<PackagePart> xlsx_parts(const Json& args, std::string_view title, std::string_view text) {
  return xlsx_parts_of(choose_sheets(args, title, text));
}

Result<void> write_xlsx(const Json& args, std::string_view title, std::string_view text, const fs::path& target) {
  const std::vector<Sheet> sheets = choose_sheets(args, title, text);
  // As with slides, the count is checked before a worksheet is built, and xlsx_parts leaves the
  // check out.
  if (sheets.size() > kMaxSheets) {
    return err("The workbook has more than " + std::to_string(kMaxSheets) +
               " sheets, the most the host accepts in one document.");
  }
  return write_package(xlsx_parts_of(sheets), target);
}

}  // namespace velkor::document_artifacts
