#include "mcp/remote_transport.h"

namespace velkor::mcp {
namespace {
// Until the streamable HTTP client is part of the build, remote entries fail with a plain text
// that the callers record as the server's error.
constexpr const char* kRemoteUnavailable = "Remote MCP servers are not available in this build.";
}  // namespace

Result<void> mcp_remote_initialize(const platform::App&, const McpServerConfig&, McpRemoteFailureInfo*) {
  return err(kRemoteUnavailable);
}

Result<Json> mcp_remote_request_with_reinitialize(const platform::App&, const McpServerConfig&, std::string_view,
                                                  std::string_view, const Json&, McpRemoteFailureInfo*) {
  return err(kRemoteUnavailable);
}

}  // namespace velkor::mcp
