// A request's "params" as the transports write them: a value, or a tool call's object whose
// arguments stay where the caller holds them. A call's arguments may run to megabytes and wait as
// long as the server takes; written out where they are, they are never copied into a new object
// (several times over, on the way down) for the length of that wait.
// Thread-safety: a view; what it points to must outlive it and not change while it is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velkor::mcp {

class McpParams {
 public:
  // Any value as it is.
  McpParams(const Json& value) : value_(&value) {}  // NOLINT(google-explicit-constructor): a value is params
  // {"arguments": arguments, "name": name}; arguments that are not an object go as {}.
  static McpParams tool_call(const Json& arguments, std::string_view name);

  // The text dump_lossy writes for the params as one value.
  void append_lossy(std::string& out) const;
  // The text dump_compact writes for them; fails where it fails (text that is not UTF-8).
  Result<void> append_compact(std::string& out) const;

 private:
  McpParams() = default;

  const Json* value_ = nullptr;  // the whole params, or a tool call's arguments
  std::optional<Json> name_;     // a tool call's name
};

// The request {"id", "jsonrpc": "2.0", "method", "params"} as dump_lossy writes that object.
std::string mcp_request_text(std::string_view id, std::string_view method, const McpParams& params);
// As dump_compact writes it; fails where it fails.
Result<std::string> mcp_request_text_compact(std::string_view id, std::string_view method, const McpParams& params);

}  // namespace velkor::mcp
