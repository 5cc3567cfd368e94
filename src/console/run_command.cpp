/*
 * Turns a shell name and one command text into an argument list, then runs that list as a child
 * through the process runner. The list carries the program first and the command text last, and a
 * shell name outside the accepted ones ends the call before a child is started.
 */
#include "console/run_command.h"

#include <vector>

#include "common/text.h"
#include "common/unicode_case.h"

namespace velkor::console {

Result<std::vector<std::string>> one_shot_command_argv(std::string_view shell, const std::string& command) {
  std::string name = unicode_to_lower(trim_unicode(shell));
  if (name.empty()) name = "bash";
  if (name == "bash") return std::vector<std::string>{"bash", "-lc", command};
  if (name == "cmd") return std::vector<std::string>{"cmd", "/C", command};
  if (name == "powershell" || name == "pwsh") return std::vector<std::string>{name, "-NoProfile", "-Command", command};
  return err("Unsupported shell '" + name + "'. Use one of: cmd, powershell, pwsh, bash.");
}

Result<std::string> run_terminal_command(const std::string& command, std::string_view shell,
                                         const std::filesystem::path& cwd, std::optional<std::uint64_t> timeout_ms,
                                         const ChildWatch& watch, std::string_view worker_id) {
  TRY(std::vector<std::string> argv, one_shot_command_argv(shell, command));
  // The runner takes the program apart from its arguments, so it is copied out before its element
  // is erased.
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return run_program_with_timeout(
      program, argv, {.cwd = cwd, .timeout_ms = timeout_ms, .watch = watch, .worker_id = std::string(worker_id)});
}

}  // namespace velkor::console
