// The Camoufox bridge host: at most one bridge process (the embedded Python program) per browser
// session id. It writes the program out privately, picks the interpreter and the Camoufox runtime
// folder, starts the bridge on a loopback socket it binds itself, waits for a ready browser,
// answers status with a live health probe, forwards tool calls, recycles dead or stuck bridges and
// stops bridges one by one, by profile family, by id prefix or all at once.
// Thread-safety: any thread; every operation blocks (loopback requests, process starts and stops).
// A start or stop of one id holds that id's lifecycle lock for its whole run, taken before the
// session table's lock; the session table's lock is held only for map operations, except by the
// status probe, which holds it across its health requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velkor::browser::camoufox_bridge {

struct BridgeStatus {
  bool running = false;
  std::optional<std::string> mode;  // "stealth-visible" or "stealth-headless" while running
  std::optional<std::uint32_t> pid;
};

// The bridge program, embedded at build time, byte for byte what is written out and run.
std::string_view bridge_program();

// Starts (or keeps) the bridge of the id. Success only when a bridge for the id runs and is
// registered. Errors are the user-facing texts of the start (missing runtime, early exit, never
// ready, fatal launch, cancelled by a cleanup).
// The program is run from a private copy, "velkor-camoufox/camoufox_bridge.py" beside the profile
// base folder (the runtime folder); without a profile base, from a private folder of this user
// ($XDG_RUNTIME_DIR, else a fresh folder made for this process). The copy is compared with the
// embedded bytes before every start and rewritten when different. The bridge gets a fresh access
// token in its environment (VELKOR_CAMOUFOX_TOKEN) and the loopback socket the host bound, as
// descriptor 3; it runs in a process group of its own.
// `still_wanted`, when given, is asked once the id's lifecycle lock is held: a start begun on a
// thread of its own may reach the lock only after a stop of the same id has come and gone, and
// then it starts nothing and answers kStartWithdrawnText, of kind kCancelled.
struct BrowserStartOptions {
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> profile_base;
  std::optional<std::string> template_id;
  bool visible = false;
  std::function<bool()> still_wanted;
};
Result<void> start_browser(std::string_view session_id, const BrowserStartOptions& options = {});

inline constexpr std::string_view kStartWithdrawnText =
    "Camoufox startup was withdrawn because the browser was stopped.";

// Live status: a dead, fatal, unanswering or over-40-s-busy bridge is stopped and reported as not
// running.
BridgeStatus get_status(std::string_view session_id);

// Posts {"args", "toolName"} to the bridge's "/tool" and answers its reply object unchanged
// (also when "ok" is false); an error text when no bridge is registered, on transport failures,
// non-JSON or non-2xx answers, or an answer over 64 MiB.
Result<Json> call_tool(std::string_view session_id, std::string_view tool_name, const Json& args);

// The stops never fail. `stop_browser` waits for a start of the same id in progress.
void stop_browser(std::string_view session_id);
// stop_browser, then `body` run while the id's lifecycle lock is still held: no start of the id
// begins until the body has returned, so the body may replace the id's profile folder. An
// exception from the body is passed on after the lock is released.
void stop_browser_and_hold(std::string_view session_id, const std::function<void()>& body);
std::size_t stop_profile_family(std::string_view session_id);
std::size_t stop_sessions_with_prefix(std::string_view prefix);
void stop_all_browsers();
// stop_all_browsers in two halves, for a cleanup bounded in time: this call cancels the starts in
// progress and takes every bridge out of the table at once; the step it answers stops them (an
// empty function when no bridge was registered).
std::function<void()> take_all_browsers();

// Whether a bridge is registered under the normalised id; no probe.
bool session_registered(std::string_view session_id);

// The Camoufox runtime folder: $VELKOR_CAMOUFOX_RUNTIME_DIR, else the "camoufox" folder of the
// resource folder, whichever is complete first.
std::optional<std::filesystem::path> bundled_camoufox_runtime_dir(const std::filesystem::path& resource_dir);
bool camoufox_runtime_complete(const std::filesystem::path& folder);

#ifdef VELKOR_TEST_HOOKS
// Shortens the 60 s readiness bound of a start and the 30 s bound of a tool request; zero restores
// them.
void set_readiness_limit_for_testing(std::chrono::milliseconds limit);
void set_tool_timeout_for_testing(std::chrono::milliseconds limit);
// Registers a stand-in bridge without a process under the normalised id: stopping it runs
// `on_stop` (an exception from it is passed over). False when the id is taken.
bool register_session_for_testing(std::string_view session_id, std::function<void()> on_stop);
#endif

}  // namespace velkor::browser::camoufox_bridge
