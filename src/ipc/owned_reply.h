// Answers that take over the value they answer with: a reply that can send a large answer's texts
// as they are, never copying them, says so by being an OwnedReply too.
// Thread-safety: as the reply itself (answered once, from any thread).
#pragma once

#include <utility>

#include "app/window_shell.h"
#include "common/json.h"

namespace velkor::ipc {

class OwnedReply {
 public:
  // As IpcReply::resolve, with the value handed over.
  virtual void resolve_owned(Json value) = 0;

 protected:
  ~OwnedReply() = default;
};

// Resolves the reply with a value the caller has no further use for.
inline void resolve_handing_over(app::IpcReply& reply, Json value) {
  if (auto* owned = dynamic_cast<OwnedReply*>(&reply)) {
    owned->resolve_owned(std::move(value));
  } else {
    reply.resolve(value);
  }
}

}  // namespace velkor::ipc
