/*
 * Sorts terminal command lines by plain text matching and runs one command line in a terminal
 * session of its own. A start passes the policy check, launches the shell, registers the record
 * and then hands the session to two threads. The reader sends output out as events and into a
 * capture shared with the caller. The waiter collects the child, gives the reader a limited time
 * to drain, finishes the record and sends the completion last, so a caller that receives it finds
 * the record already dealt with.
 */
#include "console/command_sessions.h"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "common/unicode_case.h"
#include "console/session_launch.h"
#include "console/shells.h"
#include "os/pty.h"
#include "policy/guardrails.h"

namespace velkor::console {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Unicode white-space split.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, pos, c);
    // A length of 0 marks a byte that does not decode. It is copied alone into the current word,
    // so malformed input still moves the loop forward.
    const std::size_t step = len == 0 ? 1 : len;
    if (len != 0 && is_unicode_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value; the clear makes it empty for the next word.
      current.clear();
    } else {
      current.append(text.substr(pos, step));
    }
    pos += step;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// Matches against the words in lower case joined by single spaces, so "  NPM   run dev" is
// compared as "npm run dev".
bool is_long_running_terminal_command(std::string_view command) {
  const auto words = split_words(unicode_to_lower(trim_unicode(command)));
  if (words.empty()) return false;
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  static constexpr std::array<std::string_view, 15> kPhrases = {
      "npm run dev", "npm start", "npm run start", "pnpm dev", "pnpm run dev", "pnpm start", "yarn dev", "yarn run dev",
      "yarn start",  "bun dev",   "bun run dev",   "next dev", "nuxt dev",     "astro dev",  "vite"};
  for (const auto phrase : kPhrases) {
    // The added space keeps the match on a word boundary: "vite --port 3000" matches "vite", but
    // "vitest" does not.
    if (s == phrase || starts_with(s, std::string(phrase) + " ")) return true;
  }
  if (s == "bun start") return true;
  // These names count at any position, so "npx serve dist" matches on its second word.
  for (const auto& w : words) {
    if (w == "serve" || w == "http-server" || w == "live-server" || w == "nodemon") return true;
  }
  if (starts_with(s, "nodemon")) return true;
  if (starts_with(s, "tsc ") && (contains(s, " -w") || contains(s, " --watch"))) return true;
  if (starts_with(s, "jest ") && contains(s, "--watch")) return true;
  // Plain vitest keeps watching, while "vitest run" makes a single pass and ends.
  if ((s == "vitest" || starts_with(s, "vitest ")) && !starts_with(s, "vitest run")) return true;
  if (contains(s, "tailwindcss") && (contains(s, " -w") || contains(s, " --watch"))) return true;
  // The text is already in lower case, so "tail -F" is caught here too.
  if (starts_with(s, "tail ") && contains(s, " -f")) return true;
  if (starts_with(s, "get-content ") && contains(s, " -wait")) return true;
  if ((starts_with(s, "docker logs ") || starts_with(s, "kubectl logs ")) && contains(s, " -f")) return true;
  if (starts_with(s, "ping ") && contains(s, " -t")) return true;
  return false;
}

// Reduces the line to bare tokens and lets the first one choose the rule. For "sudo CC=gcc make
// -j4", "sudo" and "CC=gcc" are dropped, "make" comes first and the answer is true.
bool command_is_naturally_slow(std::string_view command) {
  std::vector<std::string> tokens;
  for (auto word : split_words(command)) {
    const auto strip = [](char c) { return c == '"' || c == '\'' || c == '&' || c == ';' || c == '|'; };
    std::size_t b = 0, e = word.size();
    while (b < e && strip(word[b])) ++b;
    while (e > b && strip(word[e - 1])) --e;
    std::string t = word.substr(b, e - b);
    for (auto& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A word made only of stripped characters, such as "&&", is empty by now and is dropped with
    // the prefixes and assignments.
    if (t.empty() || t == "sudo" || t == "env" || contains(t, "=")) continue;
    tokens.push_back(std::move(t));
  }
  if (tokens.empty()) return false;
  const std::string& first = tokens[0];
  static constexpr std::array<std::string_view, 11> kSlowTools = {
      "uv", "pip", "pip3", "mvn", "make", "cargo", "cmake", "poetry", "bundle", "gradle", "composer"};
  for (const auto tool : kSlowTools) {
    if (first == tool) return true;
  }
  if (first == "git") {
    static constexpr std::array<std::string_view, 6> kWithValue = {"-c",          "--git-dir",   "--work-tree",
                                                                   "--namespace", "--exec-path", "--config-env"};
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      bool takes_value = false;
      for (const auto o : kWithValue) takes_value = takes_value || t == o;
      // Steps over the option's separate value as well. In "git -C repo status" the lower-cased
      // "-c" is at index 1, the two increments lead to index 3, and "status" answers true.
      if (takes_value) {
        ++i;
        continue;
      }
      if (starts_with(t, "-")) continue;
      static constexpr std::array<std::string_view, 14> kSlowGit = {
          "log",    "diff",     "show",     "blame",    "stash",    "status",    "branch",
          "remote", "ls-files", "rev-list", "cat-file", "describe", "rev-parse", "submodule"};
      for (const auto sub : kSlowGit) {
        if (t == sub) return true;
      }
      // The first word that is not an option settles the answer, so "git commit -m log" is not
      // slow because of its "log".
      return false;
    }
    return false;
  }
  if (first == "npm" || first == "pnpm" || first == "yarn" || first == "bun") {
    // The verb may follow options, as in "npm --prefix web install", so every later token is
    // tried.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      if (t == "i" || t == "ci" || t == "add" || t == "fetch" || t == "install") return true;
    }
  }
  return false;
}

std::uint64_t default_terminal_timeout_ms(std::string_view command) {
  return command_is_naturally_slow(command) ? 600000 : 120000;
}

Result<CommandSession> start_console_command_session(app::App& app, const std::string& board_id,
                                                     const std::optional<std::string>& cwd,
                                                     const std::optional<std::string>& shell,
                                                     const std::string& command,
                                                     const std::optional<std::string>& owner_agent_id,
                                                     const std::optional<std::string>& banner) {
  if (auto reason = policy::dangerous_command_reason(command)) {
    return err("Command blocked by security policy (" + *reason + ").");
  }
  auto& manager = app.state().get<ConsoleManager>();
  std::optional<std::string_view> shell_view;
  if (shell) shell_view = *shell;
  TRY(auto argv, console_command_shell_argv(shell_view, command));
  TRY(auto launched, launch_console_session(manager, board_id, argv, cwd, true, owner_agent_id));
  auto& session = launched.session;
  const std::string id = session->id;
  const int reader_fd = launched.reader_fd;
  // Filled in before add_session, so a thread that finds the record sees these fields set.
  session->title = std::string(trim_unicode(command));
  session->owner_agent_id = owner_agent_id;
  session->command = command;
  // Taken before the threads start, so the caller gets the session as it began, even if the
  // command ends at once.
  Json value = console_session_value(*session);
  manager.add_session(session);
  // Sent before the reader exists, so the banner comes ahead of any command output.
  if (banner) emit_console_data_payload(app, manager, board_id, id, owner_agent_id, "system", *banner);

  // Shared by the reader and the returned CommandSession, so the capture lives until both let go.
  // The caller must hold the mutex to read it, since the reader may still be appending.
  auto capture_mu = std::make_shared<std::mutex>();
  auto capture = std::make_shared<BoundedProcessOutput>();
  auto [done_tx, done_rx] = make_channel<bool>();
  auto [completion_tx, completion_rx] = make_channel<SessionCompletion>();
  const pid_t pid = launched.pid;
  manager.child_started(pid);
  spawn_session_thread(manager, [&app, &manager, id, fd = std::make_shared<os::UniqueFd>(reader_fd), capture_mu,
                                 capture, tx = std::make_shared<Sender<bool>>(std::move(done_tx))] {
    while (auto chunk = os::read_pty(fd->get(), manager.wake_fd(), kReadChunkBytes)) {
      // The event goes out before the lock is taken, so a caller reading the capture never waits
      // for event delivery.
      emit_console_chunk(app, manager, id, "stdout", *chunk);
      std::lock_guard lock(*capture_mu);
      append_bounded_process_output(*capture, *chunk);
    }
    tx->send(true);
  });
  spawn_session_thread(manager, [&app, &manager, id, pid, rx = std::make_shared<Receiver<bool>>(std::move(done_rx)),
                                 ctx = std::make_shared<Sender<SessionCompletion>>(std::move(completion_tx))] {
    const ChildEnd end = wait_for_session_child(pid, id);
    manager.child_reaped(pid);
    // A background process can keep the terminal open after the shell has exited, so the wait for
    // the reader has a limit.
    rx->recv_for(kReaderGrace);
    finish_ended_session(app, manager, id, end);
    ctx->send(SessionCompletion{end.status, end.code});
  });
  // Looks the record up again by id and emits nothing if it has already left the registry.
  emit_console_session(app, manager, id);
  return CommandSession{std::move(value), std::move(completion_rx), std::move(capture_mu), std::move(capture)};
}

}  // namespace velkor::console
