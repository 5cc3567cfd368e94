// Reading a call's arguments into locals and answering it from a result, the two steps every IPC
// command body shares.
// Thread-safety: each call is used by one thread at a time (the main thread, its task or its
// blocking job).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/window_shell.h"
#include "common/json.h"
#include "common/result.h"
#include "ipc/owned_reply.h"
#include "os/heap_release.h"

namespace velkor::shell {

inline void answer(app::IpcCall& call, const Result<Json>& result) {
  if (result.ok()) {
    call.reply->resolve(result.value());
  } else {
    call.reply->reject(result.error());
  }
}

inline void answer_null(app::IpcCall& call, const Result<void>& result) {
  if (result.ok()) {
    call.reply->resolve(nullptr);
  } else {
    call.reply->reject(result.error());
  }
}

// Reads one argument into `out`; on a refusal answers the call and returns false.
template <class T>
bool read_arg(app::IpcCall& call, Result<T> r, T& out) {
  if (!r.ok()) {
    call.reply->reject(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

// Runs one job on the blocking pool and answers the call from that same thread once it ends: a
// value resolves (after `shape`, when given), an error text rejects unchanged, and a job that did
// not complete rejects with `panic_prefix` and the run time's description, leaving the host running.
inline void answer_from_blocking_job(app::App& app, std::shared_ptr<app::IpcReply> reply,
                                     std::function<Result<Json>()> job, std::string panic_prefix,
                                     std::function<Json(Json)> shape = nullptr) {
  app.runtime().spawn_blocking<Result<Json>>(std::move(job),
                                             [reply = std::move(reply), panic_prefix = std::move(panic_prefix),
                                              shape = std::move(shape)](os::Joined<Result<Json>> joined) {
                                               if (!joined.completed()) {
                                                 reply->reject(panic_prefix + joined.failure);
                                               } else if (!joined.value->ok()) {
                                                 reply->reject(joined.value->error());
                                               } else {
                                                 std::size_t answered = 0;
                                                 {
                                                   Json value = std::move(*joined.value).value();
                                                   if (shape) value = shape(std::move(value));
                                                   answered = json_text_bytes(value, os::kLargeAnswerBytes);
                                                   ipc::resolve_handing_over(*reply, std::move(value));
                                                 }
                                                 // After a large answer, once its value is gone.
                                                 os::release_heap_after(answered);
                                               }
                                             });
}

inline void answer_from_blocking_job(app::App& app, app::IpcCall& call, std::function<Result<Json>()> job,
                                     std::string panic_prefix, std::function<Json(Json)> shape = nullptr) {
  answer_from_blocking_job(app, call.reply, std::move(job), std::move(panic_prefix), std::move(shape));
}

}  // namespace velkor::shell
