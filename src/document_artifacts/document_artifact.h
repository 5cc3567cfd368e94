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
#include "common/result.h"

namespace velkor::document_artifacts {

// The format of the request: "format" when it is a string, else the target's extension,
// normalised (trimmed, leading dots removed, ASCII lower case, "htm" as "html") and checked
// against the five names and the target's extension. Fails with the entry's texts.
Result<std::string> document_format(const Json& args, const std::filesystem::path& target);
// "title" when it is a non-blank string, else the target's stem with "-" and "_" as spaces, else
// "Document".
std::string document_title(const Json& args, const std::filesystem::path& target);
// The first of "markdown", "content", "body" that is a string, else "".
std::string document_text(const Json& args);
// The renderer reported for a format: "html", "chromium-print", "ooxml-docx", "ooxml-pptx",
// "ooxml-xlsx".
std::string_view renderer_name(std::string_view format);

// Writes the document at the target (an absolute path whose folder is real, or is made here) and
// answers {"data": {"bytes", "format", "path", "renderer"}, "ok": true, "output": "Created {format}
// artifact at {path}"}, or an error text. The target is replaced atomically or left as it was.
Result<Json> create_document_artifact(const Json& args, const std::filesystem::path& target);

}  // namespace velkor::document_artifacts
