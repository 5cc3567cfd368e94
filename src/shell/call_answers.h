// Reading a call's arguments into locals and answering it from a result, the two steps every IPC
// command body shares.
// Thread-safety: each call is used by one thread at a time (the main thread or its task).
#pragma once

#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "platform/window_shell.h"

namespace velkor::shell {

inline void answer(platform::IpcCall& call, const Result<Json>& result) {
  if (result.ok()) {
    call.reply->resolve(result.value());
  } else {
    call.reply->reject(result.error());
  }
}

inline void answer_null(platform::IpcCall& call, const Result<void>& result) {
  if (result.ok()) {
    call.reply->resolve(nullptr);
  } else {
    call.reply->reject(result.error());
  }
}

// Reads one argument into `out`; on a refusal answers the call and returns false.
template <class T>
bool read_arg(platform::IpcCall& call, Result<T> r, T& out) {
  if (!r.ok()) {
    call.reply->reject(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

}  // namespace velkor::shell
