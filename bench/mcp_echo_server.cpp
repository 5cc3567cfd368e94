// The smallest MCP stdio server the benchmark can drive: newline-delimited JSON-RPC with one tool,
// "echo", that answers "Echo: {message}". It stands for a server whose own start-up costs nothing,
// so the host's overhead over a bare client shows.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
  std::ios::sync_with_stdio(false);
  using Json = nlohmann::json;
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) {
      if (request.is_object() && request.value("method", "") == "exit") return 0;
      continue;  // a notification
    }
    const std::string method = request.value("method", "");
    Json result = Json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2024-11-05"},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "bench-echo"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      std::string message;
      if (request.contains("params") && request["params"].contains("arguments")) {
        message = request["params"]["arguments"].value("message", "");
      }
      result = {{"content", Json::array({{{"type", "text"}, {"text", "Echo: " + message}}})}};
    }
    std::cout << Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump() << '\n' << std::flush;
  }
  return 0;
}
