// The values of cookie headers and cookie options.
#include "redaction/cookies.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

constexpr std::string_view kCookieFlags[] = {"secure", "httponly", "partitioned"};
constexpr std::string_view kCookieAttributes[] = {"path", "domain", "expires", "max-age", "samesite", "priority"};

// Whether a cookie header's value is only settings: "name=value" pairs whose names say nothing of
// a session or a secret and whose values are short words without digits or ordinary values
// ("theme=dark; lang=de; consent=analytics:false").
bool holds_only_settings(std::string_view value) {
  constexpr size_t kLongestSetting = 24;
  constexpr std::string_view kSessionWords[] = {"sess", "sid", "auth", "token", "login", "user", "csrf", "xsrf"};
  size_t from = 0;
  while (from < value.size()) {
    size_t to = value.find(';', from);
    if (to == std::string_view::npos) to = value.size();
    const std::string_view pair = trim_unicode(value.substr(from, to - from));
    from = to + 1;
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    // A Set-Cookie header's flags ("Secure", "HttpOnly") set nothing of their own.
    if (equals == std::string_view::npos && one_of(std::string_view(ascii_lower(pair)), kCookieFlags)) continue;
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string name = ascii_lower(pair.substr(0, equals));
    const std::string_view setting = pair.substr(equals + 1);
    // A Set-Cookie header's attributes, a cookie being deleted (no value) and one already hidden.
    if (one_of(std::string_view(name), kCookieAttributes) || setting.empty() || setting == kRedactionMarker ||
        setting == "deleted") {
      continue;
    }
    if (name_secrecy(name) != NameSecrecy::kNone ||
        std::any_of(std::begin(kSessionWords), std::end(kSessionWords),
                    [&name](std::string_view word) { return name.find(word) != std::string::npos; })) {
      return false;
    }
    // "%3D" and "%3A" of a setting written inside a cookie ("consent=analytics%3Dfalse") are its signs.
    std::string decoded;
    for (size_t at = 0; at < setting.size(); ++at) {
      const char kind = at + 2 < setting.size() && setting[at] == '%' && setting[at + 1] == '3'
                            ? static_cast<char>(ascii_lower(setting[at + 2]))
                            : '\0';
      if (kind == 'd' || kind == 'a') {
        decoded += kind == 'd' ? '=' : ':';
        at += 2;
      } else {
        decoded += setting[at];
      }
    }
    const bool word = decoded.size() <= kLongestSetting && std::all_of(decoded.begin(), decoded.end(), [](char c) {
                        return is_ascii_alpha(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '=';
                      });
    if (!word && !(is_ordinary_value(setting) && !is_value_shaped(setting))) return false;
  }
  return true;
}

}  // namespace

std::string redact_cookie_values(std::string_view text) {
  constexpr std::string_view kCookie = "cookie";
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(kCookie, search);
    if (found == std::string::npos) break;
    search = found + kCookie.size();
    size_t i = search;
    if (i < text.size() && is_word_char(text[i])) continue;  // "cookies", "cookie_jar"
    if (i < text.size() && is_quote(text[i])) ++i;
    const bool flag = found >= 2 && text.substr(found - 2, 2) == "--";
    const size_t before_separator = i;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    bool header = false;
    if (i < text.size() && text[i] == ':') {
      header = true;
      ++i;
    } else if (i < text.size() && text[i] == '=') {
      ++i;
    } else if (!flag || i == before_separator) {
      continue;
    }
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    const size_t value_start = i;
    // A map ("cookie: { secure: true }" of a session's settings) is the cookie map pass's.
    if (value_start < text.size() && text[value_start] == '{') continue;
    size_t value_end = value_start;
    if (value_start < text.size() && is_quote(text[value_start])) {
      value_end = quoted_value_end(text, value_start);
    } else if (header) {
      while (value_end < text.size() && text[value_end] != '\n' && text[value_end] != '\r' &&
             !is_quote(text[value_end])) {
        ++value_end;
      }
      while (value_end > value_start && is_blank_or_tab(text[value_end - 1])) --value_end;
    } else {
      while (value_end < text.size() && !is_value_delimiter(text[value_end])) ++value_end;
    }
    if (value_end == value_start || is_marker_at(text, value_start)) continue;
    if (header && holds_only_settings(text.substr(value_start, value_end - value_start))) continue;
    hidden.add(text, value_start, value_end);
    search = value_end;
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
