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

// The next block of the text from `pos` on, moving `pos` past it; none once the text is used up.
std::optional<MarkdownBlockReader::Block> next_text_block(std::string_view text, std::size_t& pos) {
  if (const auto found = next_trimmed_line(text, pos)) {
    const std::string_view line = *found;
    MarkdownBlockReader::Block block;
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
    block.text = trim_unicode(rest);
    return block;
  }
  return std::nullopt;
}

}  // namespace

MarkdownBlockReader::MarkdownBlockReader(std::string_view title, std::string_view text)
    : title_(trim_unicode(title)), text_(text) {
  // The title leads unless the text has a level-1 heading of its own; it also stands alone for a
  // text without blocks.
  bool any = false;
  bool has_h1 = false;
  std::size_t pos = 0;
  while (!has_h1) {
    const auto block = next_text_block(text_, pos);
    if (!block) break;
    any = true;
    has_h1 = block->kind == BlockKind::H1;
  }
  title_first_ = (!title_.empty() && !has_h1) || !any;
}

std::optional<MarkdownBlockReader::Block> MarkdownBlockReader::next() {
  if (title_first_) {
    title_first_ = false;
    return Block{title_, BlockKind::H1};
  }
  return next_text_block(text_, pos_);
}

std::vector<TextBlock> parse_markdown_blocks(std::string_view title, std::string_view text) {
  std::vector<TextBlock> blocks;
  MarkdownBlockReader reader(title, text);
  while (const auto block = reader.next()) blocks.push_back(TextBlock{std::string(block->text), block->kind});
  return blocks;
}

namespace {

// The entity for a character XML markup needs escaped, or none.
std::string_view xml_entity(char32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return {};
  }
}

}  // namespace

void append_escaped_xml(std::string& out, std::string_view text) {
  for_each_xml_char(text, [&out](char32_t c, std::string_view bytes) {
    const std::string_view entity = xml_entity(c);
    out += entity.empty() ? bytes : entity;
  });
}

std::size_t escaped_xml_size(std::string_view text) {
  std::size_t size = 0;
  for_each_xml_char(text, [&size](char32_t c, std::string_view bytes) {
    const std::string_view entity = xml_entity(c);
    size += entity.empty() ? bytes.size() : entity.size();
  });
  return size;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(out, text);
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
