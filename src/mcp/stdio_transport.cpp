#include "mcp/stdio_transport.h"

namespace velkor::mcp {

McpStdioFraming mcp_framing_for(const McpServerConfig&) { return McpStdioFraming::kNewlineDelimited; }

Result<Json> mcp_stdio_exchange(const McpServerConfig&, std::chrono::seconds, std::string_view, std::string_view,
                                const Json&, const std::string&) {
  return err("Local MCP servers are not available in this build.");
}

}  // namespace velkor::mcp
