// The size the worker log gives a bulky text argument ("content", "new_string", "old_string",
// "patch") in place of its text: measured in one linear pass, never redacted.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::redaction {

// The byte length the text would have after the three passes that define a bulky argument's
// logged size, computed without building that text (each pass as the log's contract words it):
// - the label pass: for each label of kRedactionLabels in order, each occurrence in any case
//   (also inside a longer word) not followed by a letter, digit, "-" or "_" takes a value: past a
//   closing quote, blanks and tabs, a ":" or "=" and the blanks and tabs after it, and a "bearer"
//   scheme word with the blanks after it, the value runs through the matching quote when it opens
//   with one (or to the end when the quote does not close), else up to the first value delimiter;
//   a value that is not empty becomes "[REDACTED]" and the search goes on after it;
// - the word pass: the words between runs of Unicode white space, each through
//   redact_standalone_tokens, joined by single blanks;
// - the private-key pass: from the first "-----BEGIN" up to 25 bytes past the start of the last
//   "-----END" after it (moved back to the start of the character it falls in; the text's end when
//   there is no such end boundary or the text ends sooner) becomes "[REDACTED PRIVATE KEY]".
size_t bulky_text_size(std::string_view text);

}  // namespace velkor::redaction
