// Helpers for tests of terminal sessions: the text a session streamed through "console:data",
// its events in order, and bounded waits for output that arrives from other threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/base64.h"
#include "support/fake_shell.h"

namespace velkor::testing {

// The "console:data" payloads of one session (all sessions when id is empty), in order.
inline std::vector<Json> data_events(const FakeShell& shell, const std::string& id, const std::string& stream = "") {
  std::vector<Json> out;
  for (const auto& [name, payload] : shell.events()) {
    if (name != "console:data") continue;
    if (!id.empty() && payload.value("sessionId", "") != id) continue;
    if (!stream.empty() && payload.value("stream", "") != stream) continue;
    out.push_back(payload);
  }
  return out;
}

inline std::string streamed_text(const FakeShell& shell, const std::string& id, const std::string& stream = "") {
  std::string text;
  for (const auto& e : data_events(shell, id, stream)) text += base64_decode(e.value("data", ""));
  return text;
}

inline std::vector<Json> session_events(const FakeShell& shell, const std::string& id) {
  std::vector<Json> out;
  for (const auto& [name, payload] : shell.events()) {
    if (name == "console:session" && payload.value("id", "") == id) out.push_back(payload);
  }
  return out;
}

// Polls the condition until it holds or the limit passes; answers its last reading.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace velkor::testing
