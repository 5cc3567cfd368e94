// The pieces every document writer shares: the line-based text blocks of a request's
// markdown-like text and the escaping of texts placed into XML and HTML.
// Pure functions; safe from any thread.
#pragma once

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

// The text for XML character data and attribute values: "&", "<", ">", the double quote and the
// apostrophe as entities; characters XML 1.0 cannot hold (the C0 controls but tab, line feed and
// carriage return, U+FFFE, U+FFFF) dropped; bytes that are not UTF-8 as U+FFFD. Terminal output
// with escape sequences therefore still gives a well-formed part.
std::string escape_xml(std::string_view text);

// The text as XML can hold it, without entity escaping: escape_xml's dropping and replacing
// alone. Used where a name is cut or compared before it is escaped.
std::string xml_clean(std::string_view text);

// The text for HTML: the same five characters as entities, the apostrophe as "&#39;".
std::string escape_html(std::string_view text);

}  // namespace velkor::document_artifacts
