// The shell-word splitter and the classifiers that read agents' command lines: words never empty,
// each word quoted back into a command line splits to the same words, the substring classifiers
// ignore ASCII case as they promise, and the terminal-output cleaners keep UTF-8 valid and stay
// within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "console/command_sessions.h"
#include "console/persistent_shell.h"
#include "console/process_runner.h"
#include "git/program_checks.h"
#include "git/worker_git.h"
#include "policy/guardrails.h"
#include "support/fuzz_support.h"
#include "worker/git_tools.h"

namespace {

using velkor::fuzz::check;

// A word as a POSIX shell would quote it: inside single quotes, each apostrophe written as '\''.
std::string quote_word(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quote_line(const std::vector<std::string>& words, std::string_view separator) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += separator;
    line += quote_word(word);
  }
  return line;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void check_split(std::string_view input) {
  const std::vector<std::string> words = velkor::policy::split_shell_words(input);
  for (const auto& word : words) check(!word.empty(), "an empty word", input);
  // Plain and Unicode white space between the quoted words, which must separate them alike.
  for (const std::string_view separator : {" ", "\t\n ", "\xE3\x80\x80"}) {
    const std::string line = quote_line(words, separator);
    check(velkor::policy::split_shell_words(line) == words, "quoted words split differently", line);
  }
  if (!words.empty()) velkor::worker::restricted_git_option(words);
}

void check_classifiers(std::string_view input) {
  const std::string lower = velkor::ascii_lower(input);
  const std::string upper = ascii_upper(input);
  using velkor::policy::dangerous_command_reason;
  using velkor::policy::env_name_is_sensitive;
  using velkor::policy::prompt_injection_directive_reason;
  using velkor::policy::skill_content_danger_reason;
  const auto command = dangerous_command_reason(input);
  check(command == dangerous_command_reason(upper) && command == dangerous_command_reason(lower),
        "command reason depends on ASCII case", input);
  const auto injection = prompt_injection_directive_reason(input);
  check(injection == prompt_injection_directive_reason(upper), "injection reason depends on ASCII case", input);
  check(skill_content_danger_reason(input) == (command ? command : injection), "skill reason is not the first reason",
        input);
  check(env_name_is_sensitive(input) == env_name_is_sensitive(lower), "sensitive name depends on ASCII case", input);

  if (const auto key = velkor::git::configured_program_key(input)) {
    check(!key->empty() && input.find(*key) != std::string_view::npos, "a program key not in the listing", *key);
  }

  using velkor::console::command_is_naturally_slow;
  const std::uint64_t timeout = velkor::console::default_terminal_timeout_ms(input);
  check(timeout == (command_is_naturally_slow(input) ? 600000u : 120000u), "a time-out out of its two values", input);
  velkor::console::is_long_running_terminal_command(input);
}

void check_truncation(std::string text) {
  const std::string original = text;
  const std::string cut = velkor::console::truncate_terminal_output(std::move(text));
  const std::string_view view(cut);
  const std::string_view start = view.substr(0, 200);
  if (original.size() <= 24000) {
    check(cut == original, "a short output was changed", start);
  } else {
    // The first 16000 and last 8000 bytes at most, around a marker of a few dozen bytes.
    check(cut.size() <= 24000 + 64, "a cut output is too long", start);
    const std::size_t marker = view.find("\n\n[\u2026");
    check(marker != std::string_view::npos && marker <= 16000 && original.starts_with(view.substr(0, marker)),
          "a cut output does not start with the output's start", start);
    const std::size_t tail = view.rfind("\u2026]\n\n");
    check(tail != std::string_view::npos && tail >= marker && original.ends_with(view.substr(tail + 6)),
          "a cut output does not end with the output's end", start);
  }
  if (velkor::utf8_valid(original)) check(velkor::utf8_valid(cut), "cutting broke UTF-8", start);
}

void check_output_cleaning(std::string_view input) {
  const bool valid = velkor::utf8_valid(input);
  const std::string stripped = velkor::console::strip_ansi_sequences(input);
  check(stripped.size() <= input.size(), "stripping made the text longer", input);
  if (valid) check(velkor::utf8_valid(stripped), "stripping broke UTF-8", stripped);
  const std::string visible = velkor::console::visible_line_text(input);
  check(visible.find('\r') == std::string::npos, "a visible line keeps a carriage return", visible);
  if (valid) check(velkor::utf8_valid(visible), "a visible line broke UTF-8", visible);
  check(velkor::trim_unicode(visible) == visible, "a visible line is not trimmed", visible);

  check_truncation(std::string(input));
  // Long enough to be cut: the input repeated past the bound. Building and reading 24 KB costs
  // far more than the rest, so only inputs whose length leaves 7 when divided by 8 take this road.
  if (!input.empty() && input.size() % 8 == 7) {
    std::string long_text;
    long_text.reserve(24001 + input.size());
    while (long_text.size() <= 24000) long_text += input;
    check_truncation(std::move(long_text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input = velkor::fuzz::as_text(data, size);
  check_split(input);
  check_classifiers(input);
  check_output_cleaning(input);
  return 0;
}
