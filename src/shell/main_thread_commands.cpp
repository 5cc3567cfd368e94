// IPC commands that run at once on the main thread.
#include "shell/command_bodies.h"
#include "store/bootstrap.h"

namespace velkor::shell {
namespace {

void answer(platform::IpcCall& call, const Result<Json>& result) {
  if (result.ok()) {
    call.reply->resolve(result.value());
  } else {
    call.reply->reject(result.error());
  }
}

}  // namespace

void desktop_bootstrap_command(platform::App& app, platform::IpcCall& call) { answer(call, store::desktop_bootstrap(app)); }

}  // namespace velkor::shell
