// The text a document is written as, refused where no reader could open the document again.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velkor::store {

// Whether the value nests arrays and objects no deeper than the reader accepts (kJsonMaxDepth), so
// that a document holding it can be read again. Looks no further down than that.
bool json_depth_within_limit(const Json& value);

// Two-space indented (`pretty`) or with no white space outside strings. Fails with "Failed to
// serialize JSON: {}" on text that is not UTF-8, and on nesting deeper than the reader accepts
// (with the reader's own words, "recursion limit exceeded"): such a document, once written, would
// fail every read until someone replaced it by hand.
Result<std::string> document_text(const Json& value, bool pretty);

}  // namespace velkor::store
