// One command text run to completion by a named shell as a plain child (no terminal), through the
// process runner: the one-shot command of the worker tools "run_command" and "run_terminal_command".
// Thread-safety: any thread; each call owns its child and blocks its caller until the child ends
// or its time-out is up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "console/process_runner.h"

namespace velkor::console {

// Program and arguments for a shell name (trimmed, lower-cased, blank meaning "bash"): "bash" with
// "-lc", "cmd" with "/C", "powershell" and "pwsh" with "-NoProfile" "-Command"; the command is the
// last argument, unchanged. Any other name: "Unsupported shell '{name}'. Use one of: cmd,
// powershell, pwsh, bash." with the normalised name.
Result<std::vector<std::string>> one_shot_command_argv(std::string_view shell, const std::string& command);

// Runs the command in that shell in the working folder with run_program_with_timeout: the
// combined output on exit status 0, the same text as the error otherwise, or the runner's own
// failure texts (start failure, time-out). The watch hears of the shell's process as the runner
// reports it; a non-empty `worker_id` tags the shell's environment with its owner
// (tag_child_environment), so that stopping the worker also ends what the command left running.
Result<std::string> run_terminal_command(const std::string& command, std::string_view shell,
                                         const std::filesystem::path& cwd, std::optional<std::uint64_t> timeout_ms,
                                         const ChildWatch& watch = {}, std::string_view worker_id = {});

}  // namespace velkor::console
