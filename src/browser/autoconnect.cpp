#include "browser/autoconnect.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "browser/chrome_tools.h"
#include "browser/session_ids.h"
#include "common/keyed_locks.h"
#include "common/text.h"
#include "mcp/stdio_transport.h"
#include "mcp/tools.h"
#include "os/process.h"
#include "os/resources.h"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProviderFamily = "chrome-devtools";
constexpr std::uint64_t kServerTimeoutMs = 60000;
constexpr auto kInitializeLimit = 30s;
constexpr auto kCallLimit = 120s;
constexpr auto kExitShowsWithin = 200ms;
constexpr std::string_view kSpawnAdvice =
    ". Open Google Chrome first and enable chrome://inspect/#remote-debugging before selecting Personal Chrome.";
constexpr std::string_view kInitializeAdvice =
    ". Open Google Chrome first, enable chrome://inspect/#remote-debugging, and allow the Chrome DevTools MCP "
    "connection prompt.";

// One kept chrome-devtools-mcp child. The table and the callers that found it share it; whoever
// drops it last closes the connection (shutdown, kill, reap), so a session taken out of the table
// while a call still uses its pipes is reaped once that call lets go.
struct BrowserAutoConnectSession {
  // Held by a tool call for its whole sequence of requests, and by whoever closes the connection:
  // the requests of one session never interleave on its pipes.
  std::mutex pipes;
  // Set under `pipes` once the session has been ended; a call that waited for the pipes finds it.
  bool ended = false;
  std::unique_ptr<mcp::McpStdioConnection> connection;  // none for a test stand-in
  std::uint32_t pid = 0;
  std::function<void()> on_stop;  // a test stand-in's ending
  // The id's child ended by itself and was let go: the entry keeps the id a Personal Chrome
  // session, whose calls answer that it exited, until the next start or stop of the id.
  bool exited = false;
};

using SessionPtr = std::shared_ptr<BrowserAutoConnectSession>;

// BROWSER_AUTOCONNECT_SESSIONS. Its lock is held for map operations and the non-blocking check
// whether a child has ended, never across input, output, a start or a stop.
struct Sessions {
  std::mutex mutex;
  std::map<std::string, SessionPtr, std::less<>> map;
  // Counts the takes of the whole table, so a start that began before one registers nothing.
  std::uint64_t cleanups = 0;
};

// Never destroyed: a session may still be stopped by a thread that outlives static destruction.
Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

// The per-id lifecycle locks: starts and stops of one id, one at a time.
KeyedLocks& lifecycle_locks() {
  static auto* l = new KeyedLocks();
  return *l;
}

std::atomic<std::uint64_t> BROWSER_MCP_REQUEST_SEQUENCE{1};

// Test overrides of the two bounds, in seconds; zero keeps the bound.
std::atomic<long long> INITIALIZE_LIMIT_OVERRIDE{0};
std::atomic<long long> CALL_LIMIT_OVERRIDE{0};

std::chrono::seconds initialize_limit() {
  const long long s = INITIALIZE_LIMIT_OVERRIDE.load();
  if (s > 0) return std::chrono::seconds(s);
#ifdef VELKOR_TEST_HOOKS
  // Node starting the server on a loaded two-core machine beside sanitizer-built hosts has taken
  // longer than a user's machine ever should; release builds never read it.
  if (const auto seconds = positive_decimal_from_environment("VELKOR_TEST_DEVTOOLS_INITIALIZE_S")) {
    return std::chrono::seconds(*seconds);
  }
#endif
  return kInitializeLimit;
}

std::chrono::seconds call_limit() {
  const long long s = CALL_LIMIT_OVERRIDE.load();
  return s > 0 ? std::chrono::seconds(s) : kCallLimit;
}

std::string normalize_id(std::string_view id) { return normalize_browser_session_id(std::string(id)); }

std::string timed_out_text(std::string_view method, std::chrono::seconds limit, const std::string& id) {
  return "Chrome DevTools MCP did not answer " + std::string(method) + " within " + std::to_string(limit.count()) +
         " s; Personal Chrome session " + id + " was stopped.";
}

std::string inspect_failed_text(const std::string& cause) {
  return "Failed to inspect Personal Chrome MCP session: " + cause;
}

std::string not_started_text(const std::string& id) {
  return "Personal Chrome auto-connect session " + id + " is not started.";
}

std::string exited_text(const std::string& id) {
  return "Personal Chrome auto-connect session " + id +
         " exited. Open Google Chrome, enable chrome://inspect/#remote-debugging, then restart browser automation.";
}

// A sentence followed by the advice, without a doubled full stop.
std::string with_advice(std::string cause, std::string_view advice) {
  if (!cause.empty() && cause.back() == '.') cause.pop_back();
  return cause + std::string(advice);
}

Result<bool> session_ended(const BrowserAutoConnectSession& session) {
  if (session.exited) return true;
  if (!session.connection) return false;
  return session.connection->has_ended();
}

// Ends a session taken out of the table: a call using its pipes is cut short by killing the child
// (group and tree) first, without the session's lock; then, with the lock, shutdown and exit are
// written, the child killed again and reaped. An idle session gets shutdown and exit first.
void end_session(const SessionPtr& session) {
  if (!session) return;
  if (!session->connection) {
    if (!session->on_stop) return;
    try {
      session->on_stop();
    } catch (...) {
      // A stop never fails: the stand-in is gone from the table all the same.
    }
    return;
  }
  std::unique_lock pipes(session->pipes, std::try_to_lock);
  if (!pipes.owns_lock()) {
    session->connection->kill_now();
    pipes.lock();
  }
  session->ended = true;
  session->connection->close();
}

// A session found with its child ended: its group is killed, so nothing it started stays behind,
// and the last holder reaps it. A call still on its pipes is not waited for.
void discard_ended(SessionPtr session) {
  if (session && session->connection) session->connection->kill_now();
}

// Puts an exited entry in the place of a table session whose child has ended (the caller holds
// the table's lock) and answers the ended session for discard_ended, after the lock; none when the
// entry already was one.
SessionPtr mark_exited(SessionPtr& slot) {
  if (slot->exited) return nullptr;
  auto exited = std::make_shared<BrowserAutoConnectSession>();
  exited->pid = slot->pid;
  exited->exited = true;
  return std::exchange(slot, std::move(exited));
}

// Whether the child of a session still in the table died under a call: its end shows a moment
// after its stream closes, so it is waited for briefly. Such a session turns into an exited entry.
bool exited_under_call(const std::string& id, const SessionPtr& session) {
  const auto until = Clock::now() + kExitShowsWithin;
  for (;;) {
    const auto finished = session->connection->has_ended();
    if (!finished.ok()) return false;
    if (*finished) break;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  SessionPtr dropped;
  {
    auto& table = sessions();
    const std::lock_guard lock(table.mutex);
    const auto it = table.map.find(id);
    if (it == table.map.end() || it->second != session) return false;
    dropped = mark_exited(it->second);
  }
  discard_ended(std::move(dropped));
  return true;
}

// The candidates of one kind: the first existing regular file.
std::optional<fs::path> first_file(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The folder above `path`; none above a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || (path.has_root_path() && path == path.root_path())) return std::nullopt;
  return path.parent_path();
}

std::optional<fs::path> fifth_ancestor(fs::path path) {
  for (int level = 0; level < 5; ++level) {
    auto parent = parent_of(path);
    if (!parent) return std::nullopt;
    path = std::move(*parent);
  }
  return path;
}

mcp::McpServerConfig common_config() {
  mcp::McpServerConfig config;
  config.id = kAutoconnectServerId;
  config.name = kAutoconnectServerName;
  config.enabled = true;
  config.transport = mcp::kTransportStdio;
  config.env = {{"NO_COLOR", "1"}};
  config.timeout_ms = kServerTimeoutMs;
  config.preset_id = kAutoconnectServerId;
  config.provider_family = kProviderFamily;
  return config;
}

Json raw_of(const mcp::McpServerConfig& config) {
  return Json{{"args", config.args}, {"command", config.command}, {"enabled", true},
              {"id", config.id},     {"name", config.name},       {"transport", config.transport}};
}

mcp::McpServerConfig fallback_config() {
  mcp::McpServerConfig config = common_config();
  config.command = "npx";
  config.args = {"-y", kAutoconnectPackage, "--autoConnect"};
  config.raw = raw_of(config);
  config.raw["runtimeFallback"] = true;
  return config;
}

}  // namespace

mcp::McpServerConfig browser_autoconnect_config(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return fallback_config();
  const fs::path& r = *resource_dir;
  std::optional<fs::path> package;
  for (const auto& candidate : {r / "chrome-devtools-mcp", r / "resources" / "chrome-devtools-mcp"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      package = candidate;
      break;
    }
  }
  if (!package) return fallback_config();
  auto node =
      first_file({r / "nodejs" / "node.exe", r / "nodejs" / "node", r / "node" / "node.exe", r / "node" / "node",
                  r / "resources" / "nodejs" / "node.exe", r / "resources" / "nodejs" / "node",
                  r / "resources" / "node" / "node.exe", r / "resources" / "node" / "node"});
  if (!node) node = find_executable_in_path("node");
  if (!node) return fallback_config();
  const fs::path& p = *package;
  const auto script =
      first_file({p / "node_modules" / "chrome-devtools-mcp" / "build" / "src" / "bin" / "chrome-devtools-mcp.js",
                  p / "build" / "src" / "bin" / "chrome-devtools-mcp.js", p / "build" / "index.js"});
  if (!script) return fallback_config();

  mcp::McpServerConfig config = common_config();
  config.command = node->string();
  config.args = {script->string(), "--autoConnect"};
  if (const auto cwd = fifth_ancestor(*script)) config.cwd = cwd->string();
  config.raw = raw_of(config);
  config.raw["bundled"] = true;
  return config;
}

std::optional<fs::path> find_executable_in_path(const std::string& name) {
  std::error_code ec;
  const fs::path given(name);
  if (given.is_absolute() && fs::is_regular_file(given, ec)) return given;
  if (auto found = os::first_file_on_path(name)) return fs::path(std::move(*found));
  return std::nullopt;
}

Result<std::uint32_t> browser_autoconnect_start(std::string_view session_id,
                                                const std::function<bool()>& still_wanted) {
  const std::string id = normalize_id(session_id);
  const auto lifecycle = lifecycle_locks().lock_for(id);
  const std::lock_guard hold(*lifecycle);
  if (still_wanted && !still_wanted()) return err(ErrorKind::kCancelled, std::string(kAutoconnectStartWithdrawnText));

  auto& table = sessions();
  std::uint64_t cleanups = 0;
  SessionPtr ended;
  {
    const std::lock_guard lock(table.mutex);
    cleanups = table.cleanups;
    if (const auto it = table.map.find(id); it != table.map.end()) {
      const auto finished = session_ended(*it->second);
      if (!finished.ok()) return err(inspect_failed_text(finished.error()));
      if (!*finished) return it->second->pid;
      ended = std::move(it->second);
      table.map.erase(it);
    }
  }
  discard_ended(std::move(ended));

  const mcp::McpServerConfig config = browser_autoconnect_config(os::resource_dir());
  auto spawned = mcp::mcp_spawn_server(config);
  if (!spawned.ok()) return err(with_advice(spawned.error(), kSpawnAdvice));
  const bool has_stdin = spawned->input.valid();
  const bool has_stdout = spawned->output.valid();
  auto connection =
      std::make_unique<mcp::McpStdioConnection>(std::move(spawned).value(), mcp::McpStdioFraming::kNewlineDelimited);
  if (!has_stdin) return err("Chrome DevTools MCP did not expose stdin.");
  if (!has_stdout) return err("Chrome DevTools MCP did not expose stdout.");

  const auto limit = initialize_limit();
  const auto deadline = Clock::now() + limit;
  connection->reader().set_deadline(deadline);
  auto initialized = connection->request("init-1", "initialize", mcp::mcp_initialize_params());
  Result<void> ready = initialized.ok() ? connection->notify("notifications/initialized", Json::object())
                                        : Result<void>(Err{initialized.error()});
  if (!ready.ok()) {
    const bool timed_out = connection->reader().deadline_passed() || Clock::now() >= deadline;
    const std::string cause = timed_out ? timed_out_text("initialize", limit, id) : ready.error();
    connection->close();
    return err(with_advice(cause, kInitializeAdvice));
  }
  connection->reader().set_deadline(std::nullopt);

  // A stop of the id waits for this start; a cleanup of every session does not, and a front-end
  // stop withdraws the start through `still_wanted`. Either way the new child must not outlive it.
  if (still_wanted && !still_wanted()) {
    connection->close();
    return err(ErrorKind::kCancelled, std::string(kAutoconnectStartWithdrawnText));
  }
  auto session = std::make_shared<BrowserAutoConnectSession>();
  session->pid = static_cast<std::uint32_t>(connection->pid());
  session->connection = std::move(connection);
  SessionPtr replaced;
  {
    const std::lock_guard lock(table.mutex);
    if (table.cleanups != cleanups) {
      replaced = std::move(session);
    } else {
      auto& slot = table.map[id];
      replaced = std::exchange(slot, session);
    }
  }
  end_session(replaced);
  if (!session) return err(ErrorKind::kCancelled, std::string(kAutoconnectStartWithdrawnText));
  return session->pid;
}

std::optional<std::uint32_t> browser_autoconnect_status(std::string_view session_id) {
  const std::string id = normalize_id(session_id);
  SessionPtr dropped;
  {
    auto& table = sessions();
    const std::lock_guard lock(table.mutex);
    const auto it = table.map.find(id);
    if (it == table.map.end()) return std::nullopt;
    const auto finished = session_ended(*it->second);
    if (finished.ok() && !*finished) return it->second->pid;
    dropped = mark_exited(it->second);
  }
  discard_ended(std::move(dropped));
  return std::nullopt;
}

void browser_autoconnect_stop(std::string_view session_id) {
  const std::string id = normalize_id(session_id);
  const auto lifecycle = lifecycle_locks().lock_for(id);
  const std::lock_guard hold(*lifecycle);
  SessionPtr taken;
  {
    auto& table = sessions();
    const std::lock_guard lock(table.mutex);
    const auto it = table.map.find(id);
    if (it == table.map.end()) return;
    taken = std::move(it->second);
    table.map.erase(it);
  }
  end_session(taken);
}

void browser_autoconnect_stop_all() {
  if (auto end_taken = take_all_autoconnect_sessions()) end_taken();
}

std::function<void()> take_all_autoconnect_sessions() {
  std::vector<SessionPtr> taken;
  {
    auto& table = sessions();
    const std::lock_guard lock(table.mutex);
    ++table.cleanups;
    for (auto& [id, session] : table.map) taken.push_back(std::move(session));
    table.map.clear();
  }
  if (taken.empty()) return {};
  return [taken = std::move(taken)] {
    for (const auto& session : taken) end_session(session);
  };
}

bool autoconnect_session_registered(std::string_view session_id) {
  const std::string id = normalize_id(session_id);
  auto& table = sessions();
  const std::lock_guard lock(table.mutex);
  return table.map.count(id) != 0;
}

Result<Json> call_autoconnect_tool(std::string_view session_id, std::string_view tool_name, const Json& args) {
  const std::string id = normalize_id(session_id);
  auto& table = sessions();
  SessionPtr session;
  {
    std::unique_lock lock(table.mutex);
    const auto it = table.map.find(id);
    if (it == table.map.end()) return err(not_started_text(id));
    const auto finished = session_ended(*it->second);
    if (!finished.ok()) return err(inspect_failed_text(finished.error()));
    if (*finished) {
      SessionPtr dropped = mark_exited(it->second);
      lock.unlock();
      discard_ended(std::move(dropped));
      return err(exited_text(id));
    }
    session = it->second;
  }
  TRY(const std::vector<ChromeToolCall> calls, chrome_devtools_tool_calls(tool_name, args));
  if (!session->connection) {
    return err("Personal Chrome auto-connect session " + id + " is a stand-in without a process.");
  }

  std::unique_lock pipes(session->pipes);
  // A stop may have ended the session while this call waited for the pipes.
  if (session->ended) return err(not_started_text(id));
  auto& connection = *session->connection;
  std::vector<std::string> texts;
  bool is_error = false;
  Json last = nullptr;
  for (const auto& call : calls) {
    const std::uint64_t n = BROWSER_MCP_REQUEST_SEQUENCE.fetch_add(1);
    const auto limit = call_limit();
    const auto deadline = Clock::now() + limit;
    connection.reader().set_deadline(deadline);
    // The arguments are written where they are, not copied into a params object to wait with the call.
    auto reply = connection.request("browser-call-" + std::to_string(n), "tools/call",
                                    mcp::McpParams::tool_call(call.arguments, call.name));
    connection.reader().set_deadline(std::nullopt);
    if (!reply.ok()) {
      if (!connection.reader().deadline_passed() && Clock::now() < deadline) {
        if (exited_under_call(id, session)) return err(exited_text(id));
        return err(reply.error());
      }
      // A child that keeps the pipes past the bound is stopped: its session goes, and the next
      // start of the id begins afresh.
      {
        const std::lock_guard lock(table.mutex);
        const auto it = table.map.find(id);
        if (it != table.map.end() && it->second == session) table.map.erase(it);
      }
      session->ended = true;
      connection.close();
      return err(timed_out_text("tools/call", limit, id));
    }
    const auto result_it = reply->find("result");
    Json result = result_it != reply->end() ? *result_it : Json(nullptr);
    if (!is_error && result.is_object()) {
      const auto flag = result.find("isError");
      is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
    }
    texts.push_back(mcp::mcp_result_output(result));
    last = std::move(result);
  }
  std::string output;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) output += "\n";
    output += texts[i];
  }
  return Json{{"data", std::move(last)}, {"ok", !is_error}, {"output", std::move(output)}};
}

#ifdef VELKOR_TEST_HOOKS
void set_autoconnect_limits_for_testing(std::chrono::seconds initialize, std::chrono::seconds call) {
  INITIALIZE_LIMIT_OVERRIDE.store(initialize.count());
  CALL_LIMIT_OVERRIDE.store(call.count());
}

bool register_autoconnect_session_for_testing(std::string_view session_id, std::function<void()> on_stop,
                                              std::uint32_t pid) {
  auto session = std::make_shared<BrowserAutoConnectSession>();
  session->pid = pid;
  session->on_stop = std::move(on_stop);
  auto& table = sessions();
  const std::lock_guard lock(table.mutex);
  return table.map.try_emplace(normalize_id(session_id), std::move(session)).second;
}
#endif

}  // namespace velkor::browser
