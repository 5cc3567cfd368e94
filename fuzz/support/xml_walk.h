// A small XML 1.0 well-formedness walk for targets whose entry points write XML: UTF-8 decoded on
// its own (strictly: no overlong forms, no surrogates, nothing past U+10FFFF), characters limited
// to XML's Char production, elements that nest and close with their own names, attributes quoted
// and unique per element, entity references limited to the five predefined ones and character
// references to allowed characters, comments, CDATA sections and processing instructions in their
// plain forms. Document type declarations are not read: the documents checked never carry one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// nullopt when the text is valid UTF-8 (strict), else where and why not.
std::optional<std::string> utf8_fault(std::string_view text);

// nullopt when every character of the valid UTF-8 text is one XML 1.0 allows, else the first other.
std::optional<std::string> xml_char_fault(std::string_view text);

// nullopt when the text is a well-formed XML document: an optional XML declaration, one root
// element, and only white space, comments and processing instructions around it.
std::optional<std::string> xml_document_fault(std::string_view text);

// nullopt when the text is well-formed element content: character data, references, elements,
// comments, CDATA sections and processing instructions, every element closed within it.
std::optional<std::string> xml_content_fault(std::string_view text);

}  // namespace velkor::fuzz
