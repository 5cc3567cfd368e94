// The text of an argument as its reader reads it, for the worker log's redaction: the escapes of
// quoted and JSON-escaped text read through ("\n", "\r", "\t", "\"", "\\", "\uXXXX"), a line
// continued by a backslash joined, adjacent string literals made one, and a token of a known
// prefix whose line ends mid-token joined with its rest. Every byte of the unfolded text knows
// where it came from, so that what the passes hide there is hidden in the text as sent.
// Pure functions; safe from any thread. Every function reads its text in time linear in its length.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::redaction {

// A text as read, and for each of its bytes (and its end) the offset in the text as sent where
// that byte's source starts.
struct Unfolded {
  std::string text;
  std::vector<size_t> origin;
};

// Whether the text holds anything unfold reads differently: a backslash, or a quote or a line
// break that may join two pieces of one value.
bool may_unfold(std::string_view text);

// The text as read (see the header).
Unfolded unfold(std::string_view text);

// The text as sent with what `passes` hides in its unfolded form hidden too: each marker the
// passes put into the unfolded text is laid back onto the bytes it came from. The text comes back
// as it was when unfolding changes nothing, or when the passes' answer cannot be laid back.
std::string redact_unfolded(std::string_view text, const std::function<std::string(std::string_view)>& passes);

}  // namespace velkor::redaction
