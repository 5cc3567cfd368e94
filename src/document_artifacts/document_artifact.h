// The document generator's entry: picks and checks the format, derives the title and the text,
// runs the format's writer and reports what was written. The worker tool "artifact.create_document"
// calls it with a target already confined to the worker's workspace.
// Stateless; runs on the caller's thread; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_limits.h"
#include "common/result.h"

namespace velkor::document_artifacts {

// The format of the request: "format" when it is a string, else the target's extension,
// normalised (trimmed, leading dots removed, ASCII lower case, "htm" as "html") and checked
// against the five names and the target's extension. Fails with the entry's texts.
Result<std::string> document_format(const Json& args, const std::filesystem::path& target);
// What one request may hold, so that writing a document cannot take the host's memory: the parts
// are built in memory, and each block of text, cell or slide costs up to a hundred bytes of markup
// besides its text (and an escaped character up to six).
inline constexpr std::size_t kMaxDocumentTextBytes = 16u << 20;
inline constexpr std::size_t kMaxDocumentBlocks = 100'000;
inline constexpr std::size_t kMaxDocumentValues = 1'000'000;
// Slides and sheets given as JSON text are parsed within these.
inline constexpr JsonLimits kDocumentJsonLimits{.max_values = kMaxDocumentValues, .max_parsed_bytes = 128u << 20};

// Refuses a request past those limits, naming the limit:
//   "Document text is larger than 16 MiB, the most the host accepts in one document." (the title
//   and the text together)
//   "Document text has more than 100000 blocks (headings, paragraphs and bullets), the most the
//   host accepts in one document."
//   "{slides|sheets} holds more than 16 MiB of text, the most the host accepts in one document."
//   "{slides|sheets} has more than 1000000 JSON values, the most the host accepts."
//   "{slides_json|sheets_json|rows_json} is larger than 16 MiB, the most the host accepts in one
//   document."
//   and for those texts as JSON the refusals of parse_json_bounded (common/json_limits.h) with
//   the values above and 128 MiB once parsed.
Result<void> check_document_content(const Json& args);

// "title" when it is a non-blank string, else the target's stem with "-" and "_" as spaces, else
// "Document".
std::string document_title(const Json& args, const std::filesystem::path& target);
// The first of "markdown", "content", "body" that is a string, else "": a view into the arguments.
std::string_view document_text(const Json& args);
// The renderer reported for a format: "html", "chromium-print", "ooxml-docx", "ooxml-pptx",
// "ooxml-xlsx".
std::string_view renderer_name(std::string_view format);

// Writes the document at the target (an absolute path whose folder is real, or is made here) and
// answers {"data": {"bytes", "format", "path", "renderer"}, "ok": true, "output": "Created {format}
// artifact at {path}"}, or an error text (document_format's, then check_document_content's). The
// target is replaced atomically or left as it was.
Result<Json> create_document_artifact(const Json& args, const std::filesystem::path& target);

}  // namespace velkor::document_artifacts
