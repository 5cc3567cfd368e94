// Helpers for tests of terminal sessions: the text a session streamed through "console:data",
// its events in order, and bounded waits for output that arrives from other threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/fake_shell.h"

namespace velkor::testing {

inline std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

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
