// Worker tools compiled into test builds only. They go through the executor's whole frame (session,
// gate, path pre-check) so tests can exercise it, a crash and a slow call without depending on
// any real tool.
#ifdef VELKOR_TEST_HOOKS

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "store/host_helpers.h"
#include "worker/containment.h"
#include "worker/executor.h"
#include "worker/tool_args.h"
#include "worker/worker_documents.h"

namespace velkor::worker {
namespace {

using namespace std::chrono_literals;

// Answers its arguments: as compact JSON text in "output" and unchanged in "data".
Result<Json> test_echo(app::App&, const std::string&, const std::string&, const Json& args, const Json&) {
  return worker_tool_result(true, dump_lossy(args), args);
}

// {"ms": N} sleeps N milliseconds, at most a minute. With "untilStopped": true it wakes early once
// the worker's session counts as stopped, so a test can stop a worker mid-call without guessing
// how long the stop takes.
Result<Json> test_sleep(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                        const Json&) {
  const auto ms = std::clamp<std::int64_t>(store::i64_arg(args, {"ms"}).value_or(0), 0, 60000);
  const bool until_stopped = store::bool_arg(args, {"untilStopped"}).value_or(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool woken = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (until_stopped) {
      const auto session = read_worker_session(app, worker_id);
      if (session.ok() && session_is_stopped(*session)) {
        woken = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        10ms, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0ms)));
  }
  return worker_tool_result(true, woken ? "woken by stop" : "slept", Json{{"ms", ms}});
}

Result<Json> test_throw(app::App&, const std::string&, const std::string&, const Json&, const Json&) {
  throw std::runtime_error("test tool failure requested");
}

// {"path": P, "line": L}: appends L and a line feed to the file P inside the worker's roots and
// answers how many lines the file now holds, so a test can count how often a call ran.
Result<Json> test_record(app::App&, const std::string&, const std::string&, const Json& args, const Json& session) {
  TRY(const std::string raw, required_text(args, "path", "Missing path"));
  TRY(const auto target, canonicalize_target_worker_path(session, raw));
  {
    std::ofstream out(target, std::ios::binary | std::ios::app);
    out << store::value_as_string(args, "line").value_or("ran") << '\n';
    if (!out) return err("Failed to write " + target.string());
  }
  std::ifstream in(target, std::ios::binary);
  const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  return worker_tool_result(true, "recorded", Json{{"lines", lines}});
}

// {"tool": T, "args": A}: runs T for the same worker as a nested call, the way the desktop bridges
// re-enter the executor, and answers its answer.
Result<Json> test_nested(app::App& app, const std::string& worker_id, const std::string&, const Json& args,
                         const Json&) {
  TRY(const std::string tool, required_text(args, "tool", "Missing tool"));
  const Json* inner = json_member(args, "args");
  return execute_worker_tool(app, worker_id, tool, inner != nullptr ? *inner : Json::object());
}

constexpr WorkerToolEntry kTestTools[] = {
    {"test.echo", PathPrecheck::kNone, false, test_echo},
    {"test.sleep", PathPrecheck::kNone, false, test_sleep},
    {"test.throw", PathPrecheck::kNone, false, test_throw},
    {"test.record", PathPrecheck::kNewFile, false, test_record},
    {"test.nested", PathPrecheck::kNone, false, test_nested},
};

}  // namespace

const WorkerToolEntry* find_test_worker_tool(std::string_view name) {
  for (const auto& row : kTestTools) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace velkor::worker

#endif
