/*
 * Picks the application's links out of launch arguments, passes them to the windows and reports a
 * later launch on standard output. install_launch_handlers ties the shell's two handlers and the
 * host's own arguments to the same forwarding step, so links from all three sources leave as one
 * kind of event. The printed report takes a separate path: its arguments are redacted and then
 * quoted, while the event carries the full addresses.
 */
#include "shell/single_instance.h"

#include <cstdio>

#include "shell/setup.h"

namespace velkor::shell {

namespace {

constexpr std::string_view kLinkSchemes[] = {"velkor:", "velkor-dev:"};

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// One element in double quotes, the quote, the backslash and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Compared as unsigned: where char is signed, a UTF-8 byte from 0x80 up would be negative,
    // pass the `< 0x20` test and be escaped instead of copied.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

bool is_deep_link(std::string_view argument) {
  for (const auto scheme : kLinkSchemes) {
    if (starts_with_ascii_nocase(argument, scheme)) return true;
  }
  return false;
}

std::vector<std::string> deep_links(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (is_deep_link(argument)) links.push_back(argument);
  }
  return links;
}

std::string redact_deep_link(std::string_view argument) {
  if (!is_deep_link(argument)) return std::string(argument);
  const size_t cut = argument.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(argument);
  return std::string(argument.substr(0, cut)) + "?[redacted]";
}

std::string launch_arguments_text(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, redact_deep_link(arguments[i]));
  }
  out += ']';
  return out;
}

void on_second_instance(app::App& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
  app::WindowShell& shell = app.shell();
  if (shell.window_state(kMainWindow)) {
    shell.show_window(kMainWindow);
    shell.focus_window(kMainWindow);
  }
  // Quoting escapes line breaks inside the arguments, so one launch stays one line of output.
  const std::string line = "single-instance: new instance opened with " + launch_arguments_text(argv) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void forward_deep_links(app::App& app, const std::vector<std::string>& arguments) {
  auto links = deep_links(arguments);
  if (links.empty()) return;
  app.shell().emit_when_listened(kDeepLinkEvent, Json{{"urls", std::move(links)}});
}

void install_launch_handlers(app::App& app, const std::vector<std::string>& args) {
  app::WindowShell& shell = app.shell();
  shell.set_second_instance_handler([&app](const std::vector<std::string>& argv, const std::string& cwd) {
    on_second_instance(app, argv, cwd);
    forward_deep_links(app, argv);
  });
  // Both handlers hold the application by reference, so it must outlive them.
  shell.set_deep_link_handler([&app](const std::vector<std::string>& urls) { forward_deep_links(app, urls); });
  forward_deep_links(app, args);
}

}  // namespace velkor::shell
