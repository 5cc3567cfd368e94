#include "document_artifacts/text_blocks.h"

#include "common/text.h"

namespace velkor::document_artifacts {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether XML 1.0 allows the character in a document.
bool xml_allowed(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

// Calls `emit` with every character of the text that XML can hold, ill-formed bytes given as
// U+FFFD by the same rule as everywhere else in the host.
template <class Emit>
void for_each_xml_char(std::string_view text, Emit&& emit) {
  std::string repaired;
  if (!utf8_valid(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, pos, c);
    if (xml_allowed(c)) emit(c, text.substr(pos, n));
    pos += n;
  }
}

}  // namespace

std::vector<TextBlock> parse_markdown_blocks(std::string_view title, std::string_view text) {
  std::vector<TextBlock> blocks;
  bool has_h1 = false;
  for (const std::string_view line : trimmed_lines(text)) {
    TextBlock block;
    std::string_view rest;
    if (starts_with(line, "### ")) {
      block.kind = BlockKind::H3;
      rest = line.substr(4);
    } else if (starts_with(line, "## ")) {
      block.kind = BlockKind::H2;
      rest = line.substr(3);
    } else if (starts_with(line, "# ")) {
      block.kind = BlockKind::H1;
      rest = line.substr(2);
    } else if (starts_with(line, "- ") || starts_with(line, "* ")) {
      block.kind = BlockKind::Bullet;
      rest = line.substr(2);
    } else {
      block.kind = BlockKind::Paragraph;
      rest = line;
    }
    block.text = std::string(trim_unicode(rest));
    has_h1 = has_h1 || block.kind == BlockKind::H1;
    blocks.push_back(std::move(block));
  }
  const std::string_view trimmed_title = trim_unicode(title);
  if ((!trimmed_title.empty() && !has_h1) || blocks.empty()) {
    blocks.insert(blocks.begin(), TextBlock{std::string(trimmed_title), BlockKind::H1});
  }
  return blocks;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_xml_char(text, [&out](char32_t c, std::string_view bytes) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += bytes;
    }
  });
  return out;
}

std::string xml_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_xml_char(text, [&out](char32_t, std::string_view bytes) { out += bytes; });
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace velkor::document_artifacts
