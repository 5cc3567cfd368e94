// The three office packages: DOCX from the text blocks, PPTX from slides given as JSON or from the
// text, XLSX from sheets or rows given as JSON or a summary of the text. Each builds its parts in
// memory and places the zipped package at the target atomically (package.h).
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "document_artifacts/package.h"

namespace velkor::document_artifacts {

// ---- DOCX ----

// The parts of the document, in archive order.
std::vector<PackagePart> docx_parts(std::string_view title, std::string_view text);
Result<void> write_docx(std::string_view title, std::string_view text, const std::filesystem::path& target);

// ---- PPTX ----

struct Slide {
  std::string title;
  std::vector<std::string> bullets;
  bool operator==(const Slide&) const = default;
};

// A slide shows at most this many bullets.
inline constexpr std::size_t kMaxBulletsPerSlide = 9;
// A presentation holds at most this many slides, a workbook this many sheets: each is a part of
// its own of a few kilobytes, so a short text of headings must not make a hundred thousand.
inline constexpr std::size_t kMaxSlides = 1000;
inline constexpr std::size_t kMaxSheets = 1000;

// The slides of a JSON value, or none when it is not a non-empty array.
std::optional<std::vector<Slide>> slides_from_value(const Json& value);
// The slides of a request: "slides", else "slides_json", else the text's headings and blocks.
std::vector<Slide> choose_slides(const Json& args, std::string_view title, std::string_view text);
// The part of slide number n (from 1).
std::string pptx_slide_xml(const Slide& slide, std::size_t n);
std::vector<PackagePart> pptx_parts(const Json& args, std::string_view title, std::string_view text);
// Fails with "The presentation has more than 1000 slides, the most the host accepts in one
// document." past kMaxSlides.
Result<void> write_pptx(const Json& args, std::string_view title, std::string_view text,
                        const std::filesystem::path& target);

// ---- XLSX ----

struct Sheet {
  std::string name;
  std::vector<Json> rows;  // each an array of cells
};

// A sheet name holds at most this many bytes.
inline constexpr std::size_t kMaxSheetNameBytes = 31;

// The column letters of column c (from 1): 1 "A", 27 "AA", 16384 "XFD".
std::string column_letters(std::uint64_t column);
// A number as a cell holds it: the shortest decimal digits that read back to the same 64-bit
// float, without exponent.
std::string number_text(double value);
// The sheet name with "*", "/", ":", "?", "[", "\" and "]" removed.
std::string sanitize_sheet_name(std::string_view name);
// The longest start of the text, in whole characters, within `limit` bytes.
std::string cut_to_bytes(std::string_view text, std::size_t limit);
// Names made unique ignoring case (full Unicode folding): a repeated name gets " (2)", " (3)"...,
// its base shortened on a character boundary to stay within the 31 bytes.
void make_sheet_names_unique(std::vector<Sheet>& sheets);

std::optional<std::vector<Json>> rows_from_value(const Json& value);
std::optional<std::vector<Sheet>> sheets_from_value(const Json& value);
// The sheets of a request: "sheets", else "sheets_json", else "rows_json", else "Summary"; names
// made unique.
std::vector<Sheet> choose_sheets(const Json& args, std::string_view title, std::string_view text);
std::string xlsx_sheet_xml(const Sheet& sheet);
std::vector<PackagePart> xlsx_parts(const Json& args, std::string_view title, std::string_view text);
// Fails with "The workbook has more than 1000 sheets, the most the host accepts in one document."
// past kMaxSheets.
Result<void> write_xlsx(const Json& args, std::string_view title, std::string_view text,
                        const std::filesystem::path& target);

}  // namespace velkor::document_artifacts
