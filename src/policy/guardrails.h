// Guardrail classifiers over untrusted text from a model: shell commands about to run, memory
// entries and skill files read back later, and environment variable names handed to agent shells.
// They only answer; callers decide whether to refuse, quarantine or withhold.
// Thread-safety: pure functions; any thread may call them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::policy {

// Why a shell command line is too dangerous to run, or nullopt. Matching is by plain substring on
// an ASCII lower-cased copy (no word boundaries), so "npm run shutdown-hook" counts as a shutdown.
// The first of these rules that matches answers:
//   "destructive command (forced deletion, format, shutdown, or registry/task mutation)"
//   "encoded or process-launching command"
//   "cmd /c wrapper around a scripting/downloading binary"
//   "download-and-execute primitive"
//   "network exfiltration (uploading data to a remote endpoint)"
//   "redirecting or piping secret file (.env) contents"
//   "sending secret file (.env) contents to a remote endpoint"
std::optional<std::string> dangerous_command_reason(std::string_view text);

// Why a text meant to be read back to a model tries to take it over or leak secrets, or nullopt:
// "prompt-injection directive" or "secret-exfiltration instruction". Same matching as above.
std::optional<std::string> prompt_injection_directive_reason(std::string_view text);

// The command reason of a skill file when it has one, else its prompt-injection reason.
std::optional<std::string> skill_content_danger_reason(std::string_view text);

// Shell-like word splitting for tools that run a program directly: single and double quotes group
// and are dropped, a backslash outside single quotes takes the next character literally, and
// Unicode white space outside quotes separates words. Never yields an empty word and never fails
// (an unclosed quote just ends the last word). Bytes that are not valid UTF-8 are kept as they are.
std::vector<std::string> split_shell_words(std::string_view text);

// True when an environment variable name looks like it carries a credential (ASCII upper-cased
// substring match on API_KEY, TOKEN, SECRET, SESSION, AUTH and the like).
bool env_name_is_sensitive(std::string_view name);

}  // namespace velkor::policy
