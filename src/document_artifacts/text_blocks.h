// The pieces every document writer shares: the line-based text blocks of a request's
// markdown-like text and the escaping of texts placed into XML and HTML.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::document_artifacts {

enum class BlockKind { H1, H2, H3, Paragraph, Bullet };

// One block of the text: its trimmed text and its kind.
struct TextBlock {
  std::string text;
  BlockKind kind = BlockKind::Paragraph;
  bool operator==(const TextBlock&) const = default;
};

// The blocks of the text, one per non-blank line ("# ", "## ", "### " headings, "- " and "* "
// bullets, anything else a paragraph), with the trimmed title as a level-1 heading in front when
// the text has none of its own. Never empty.
std::vector<TextBlock> parse_markdown_blocks(std::string_view title, std::string_view text);

// The same blocks one at a time, each a view into the title or the text, for a writer that need
// not hold them all at once. Views of its arguments; they must outlive it.
class MarkdownBlockReader {
 public:
  struct Block {
    std::string_view text;
    BlockKind kind = BlockKind::Paragraph;
  };

  MarkdownBlockReader(std::string_view title, std::string_view text);
  // The next block, or none after the last.
  std::optional<Block> next();

 private:
  std::string_view title_;
  std::string_view text_;
  std::size_t pos_ = 0;
  bool title_first_;
};

// The text for XML character data and attribute values: "&", "<", ">", the double quote and the
// apostrophe as entities; characters XML 1.0 cannot hold (the C0 controls but tab, line feed and
// carriage return, U+FFFE, U+FFFF) dropped; bytes that are not UTF-8 as U+FFFD. Terminal output
// with escape sequences therefore still gives a well-formed part.
std::string escape_xml(std::string_view text);
// escape_xml's text appended to `out`, and its length.
void append_escaped_xml(std::string& out, std::string_view text);
std::size_t escaped_xml_size(std::string_view text);

// The text as XML can hold it, without entity escaping: escape_xml's dropping and replacing
// alone. Used where a name is cut or compared before it is escaped.
std::string xml_clean(std::string_view text);

// The text for HTML: the same five characters as entities, the apostrophe as "&#39;".
std::string escape_html(std::string_view text);

}  // namespace velkor::document_artifacts
