// The loopback stub (tests/mcp/http_stub.py) as a child of the test, with its control endpoints,
// and an application over a temporary folder for the remote MCP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "mcp/registry.h"
#include "store/http_client.h"
#include "support/child_process.h"
#include "support/env_guard.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace velkor::testing {

class HttpStub {
 public:
  explicit HttpStub(const std::string& role)
      : child_("exec /usr/bin/python3 " + std::string(VELKOR_TESTS_DIR) + "/mcp/http_stub.py --role " + role) {
    const std::string line = child_.read_line();
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    auto client = store::HttpClient::build({.timeout_seconds = 30});
    if (client.ok()) client_ = *client;
  }

  bool ready() const { return port_ > 0 && client_ != nullptr; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Every request the stub answered since the last reset, control requests aside.
  std::vector<Json> requests() const {
    const auto body = control("GET", "/__stub/requests", "");
    auto parsed = parse_json(body);
    std::vector<Json> out;
    if (parsed.ok() && parsed->is_array()) {
      for (auto& r : *parsed) out.push_back(r);
    }
    return out;
  }
  // The recorded requests whose JSON-RPC method is `method` ("" for all).
  std::vector<Json> requests_for(const std::string& method) const {
    std::vector<Json> out;
    for (auto& r : requests()) {
      auto body = parse_json(r.value("body", ""));
      const std::string got = body.ok() && body->is_object() ? body->value("method", "") : "";
      if (method.empty() || got == method) out.push_back(r);
    }
    return out;
  }
  void script(const Json& steps) const { control("POST", "/__stub/script", steps.dump()); }
  void reset() const { control("POST", "/__stub/reset", "{}"); }

  // The value of the first header line named `name` (any letter case) of a recorded request.
  static std::optional<std::string> header(const Json& request, const std::string& name) {
    for (const auto& pair : request.at("headers")) {
      const std::string got = pair.at(0).get<std::string>();
      if (got.size() == name.size() && std::equal(got.begin(), got.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return pair.at(1).get<std::string>();
      }
    }
    return std::nullopt;
  }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body) const {
    store::HttpRequest request;
    request.method = method;
    request.url = url(path);
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
    const auto response = client_->perform(request);
    EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error());
    return response.ok() ? response->body : "";
  }

  ChildProcess child_;
  int port_ = 0;
  std::shared_ptr<store::HttpClient> client_;
};

// An application over a temporary folder, with proxies turned off for loopback requests.
class RemoteMcpFixture : public ::testing::Test {
 protected:
  RemoteMcpFixture()
      : shell_(std::make_shared<FakeShell>(tmp_.path())), app_(shell_, std::make_shared<os::AsyncRuntime>()) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.unset(name);
    }
    store::http_global_init();
  }

  // A streamable HTTP entry named "Stub" for the URL, with a generous time-out that only bounds
  // a broken test.
  static mcp::McpServerConfig remote_server(const std::string& id, const std::string& url) {
    mcp::McpServerConfig server;
    server.id = id;
    server.name = "Stub";
    server.transport = mcp::kTransportStreamableHttp;
    server.url = url;
    server.timeout_ms = 30000;
    return server;
  }

  EnvGuard env_;
  TempDir tmp_;
  std::shared_ptr<FakeShell> shell_;
  app::App app_;
};

}  // namespace velkor::testing
