/*
 * Writes the text of a JSON-RPC request straight into one string, with the braces and keys spelled
 * out by hand and the values encoded in place. One shared routine writes the envelope and takes
 * the params writer as an argument: the lossy one always succeeds, the compact one may fail and
 * stops the writing.
 */
#include "mcp/request_params.h"

namespace velkor::mcp {
namespace {

const Json& empty_object() {
  // Static because McpParams keeps only a pointer; a local object would be gone once tool_call
  // returned.
  static const Json kEmpty = Json::object();
  return kEmpty;
}

Result<void> append_compact_value(std::string& out, const Json& value) {
  TRY(const std::string text, dump_compact(value));
  out += text;
  return ok();
}

// Writes the members of the request (and of a tool call's params) in key order, the order every
// object of the host is written in, so the text is byte for byte the object's.
template <class Append>
Result<void> write_request(std::string& out, std::string_view id, std::string_view method, const McpParams& params,
                           Append append_params) {
  out += "{\"id\":";
  append_json_lossy(out, Json(std::string(id)));
  out += ",\"jsonrpc\":\"2.0\",\"method\":";
  append_json_lossy(out, Json(std::string(method)));
  out += ",\"params\":";
  TRY_VOID(append_params(params));
  out += '}';
  return ok();
}

}  // namespace

McpParams McpParams::tool_call(const Json& arguments, std::string_view name) {
  McpParams params;
  params.value_ = arguments.is_object() ? &arguments : &empty_object();
  params.name_ = Json(std::string(name));
  return params;
}

void McpParams::append_lossy(std::string& out) const {
  // An absent name marks plain params, written as they are. With a name, {} and "x" become
  // {"arguments":{},"name":"x"}.
  if (!name_) {
    append_json_lossy(out, *value_);
    return;
  }
  out += "{\"arguments\":";
  append_json_lossy(out, *value_);
  out += ",\"name\":";
  append_json_lossy(out, *name_);
  out += '}';
}

Result<void> McpParams::append_compact(std::string& out) const {
  if (!name_) return append_compact_value(out, *value_);
  out += "{\"arguments\":";
  TRY_VOID(append_compact_value(out, *value_));
  out += ",\"name\":";
  TRY_VOID(append_compact_value(out, *name_));
  out += '}';
  return ok();
}

std::string mcp_request_text(std::string_view id, std::string_view method, const McpParams& params) {
  std::string out;
  (void)write_request(out, id, method, params, [&out](const McpParams& p) -> Result<void> {
    p.append_lossy(out);
    return ok();
  });
  return out;
}

Result<std::string> mcp_request_text_compact(std::string_view id, std::string_view method, const McpParams& params) {
  std::string out;
  // On failure the error returns in place of `out`, so a half-written request never reaches the
  // caller.
  TRY_VOID(write_request(out, id, method, params, [&out](const McpParams& p) { return p.append_compact(out); }));
  return out;
}

}  // namespace velkor::mcp
