// The table of the log's redaction passes over one text, in their order: each with its quick check
// on the text as sent, which finds a start of what the pass looks for or rules it out. The
// redaction runs them (redact_text) and the fuzz target runs every one of them ungated.
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::redaction {

struct RedactionPass {
  std::string_view name;
  // False only when the pass finds nothing in the text (`lower` is its ASCII lower case).
  bool (*may_find)(std::string_view text, std::string_view lower);
  std::string (*run)(std::string_view text);
};

// Every pass but the word pass and the decoding of URLs, in the order they run.
std::span<const RedactionPass> redaction_passes();

}  // namespace velkor::redaction
