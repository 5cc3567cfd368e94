// A host in the benchmark's own process with one worker started, for benchmarks that measure
// worker tools without the socket between.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "os/async_runtime.h"
#include "router/router.h"
#include "support/fake_shell.h"

namespace velkor::bench {

// Worker "w1" (manager "m1", board "b1") on an app whose data lies in `data`.
class InProcessWorker {
 public:
  explicit InProcessWorker(const std::filesystem::path& data)
      : app_(std::make_shared<testing::FakeShell>(data), std::make_shared<os::AsyncRuntime>()) {}

  // Starts the worker in `workspace`; why it could not, or "".
  std::string start(const std::filesystem::path& workspace) {
    auto r = router::desktop_invoke_sync(app_, {"worker.start", with_ids({{"workspaceRoot", workspace.string()}})});
    return r ? std::string() : r.error();
  }

  // A tool call as the front end makes it, through the router.
  Result<Json> call(const std::string& tool, const Json& args) {
    return router::desktop_invoke_sync(app_, {"worker.tool.call", with_ids({{"toolName", tool}, {"args", args}})});
  }

  app::App& app() { return app_; }

  // `payload` with the worker's ids, as a call about this worker carries them.
  static Json with_ids(Json payload) {
    payload["workerId"] = "w1";
    payload["managerId"] = "m1";
    payload["boardId"] = "b1";
    return payload;
  }

 private:
  app::App app_;
};

}  // namespace velkor::bench
