// The worker tool "artifact.create_document": confines the target to the worker's workspace,
// makes its folder, and hands the request to the document generator.
// Thread-safety: a stateless handler on the executor's calling thread.
#pragma once

#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// Answers the generator's result unchanged, or the first error text: "Missing path", the
// containment texts, "Document artifact target must include a file name: {}", "Document artifact
// target must have a parent directory: {}", "Failed to create parent dir: {}", or the generator's.
Result<Json> create_document_tool(app::App& app, const std::string& worker_id, const std::string& tool_name,
                                  const Json& args, const Json& session);

}  // namespace velkor::worker
