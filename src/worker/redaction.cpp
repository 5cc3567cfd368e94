#include "worker/redaction.h"

#include <cstddef>
#include <vector>

#include "common/text.h"

namespace velkor::worker {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedPrivateKey = "[REDACTED PRIVATE KEY]";
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemDashes = "-----";

// Members whose whole value is a credential even when their text carries no label of its own.
constexpr std::string_view kExtraSensitiveKeyWords[] = {"cookie"};

constexpr std::string_view kBulkyKeys[] = {"content", "new_string", "old_string", "patch"};

struct CredentialShape {
  std::string_view prefix;
  size_t min_length;
};

// Published prefixes of long-lived credentials, with the shortest word that can be one.
constexpr CredentialShape kCredentialShapes[] = {
    {"eyJ", 20},          // JSON Web Token: base64url of `{"`
    {"sk-", 8},           // model providers' secret API keys
    {"sk_", 8},           // payment providers' secret keys
    {"AKIA", 9},          // AWS long-term access key id
    {"ghp_", 9},          // GitHub personal access token, classic
    {"github_pat_", 16},  // GitHub personal access token, fine-grained
    {"glpat-", 11},       // GitLab personal access token
    {"xoxb-", 10},        // Slack bot token
    {"xoxp-", 10},        // Slack user token
    {"xoxa-", 10},        // Slack app token
    {"xoxr-", 10},        // Slack refresh token
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_value_delimiter(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '&': case '\'': case ')': case ',': case ';':
    case '<': case '>': case ']': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool starts_with_ascii_ci(std::string_view text, size_t pos, std::string_view lower_word) {
  if (pos + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != lower_word[i]) return false;
  }
  return true;
}

bool key_is_sensitive(const std::string& key) {
  const std::string lower = ascii_lowered(key);
  for (const std::string_view label : kRedactionLabels) {
    if (lower.find(label) != std::string::npos) return true;
  }
  for (const std::string_view word : kExtraSensitiveKeyWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The words of the text split at Unicode white space, joined by single blanks, each passed through
// the credential-shape check.
std::string redact_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out += redact_standalone_tokens(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t n = decode_utf8(text, pos, cp);
    if (n != 0 && is_unicode_whitespace(cp)) {
      flush(pos);
      pos += n;
      continue;
    }
    if (word_start == std::string_view::npos) word_start = pos;
    pos += n == 0 ? 1 : n;
  }
  flush(text.size());
  return out;
}

}  // namespace

std::string redact_label_value(std::string_view text, std::string_view label) {
  if (label.empty()) return std::string(text);
  const std::string lower = ascii_lowered(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;  // everything before pos has been copied to out
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(label, search);
    if (found == std::string::npos) break;
    const size_t label_end = found + label.size();
    size_t i = label_end;
    // A label that runs on into a longer word ("tokens") is not a label.
    if (i < text.size() && is_word_char(text[i])) {
      search = label_end;
      continue;
    }
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;  // the closing quote of a quoted key
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
      ++i;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    if (starts_with_ascii_ci(text, i, "bearer") && i + 6 < text.size() && is_blank_or_tab(text[i + 6])) {
      i += 6;
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    const size_t value_start = i;
    size_t value_end = value_start;
    if (value_start < text.size() && (text[value_start] == '"' || text[value_start] == '\'')) {
      const size_t close = text.find(text[value_start], value_start + 1);
      value_end = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      while (value_end < text.size() && !is_value_delimiter(text[value_end])) ++value_end;
    }
    if (value_end == value_start) {
      search = label_end;
      continue;
    }
    // A value that is already a marker (from a longer label such as "auth_token" before "token")
    // is left as it is instead of being wrapped a second time.
    const size_t marker_end = value_start + kRedacted.size();
    if (text.substr(value_start, kRedacted.size()) == kRedacted &&
        (marker_end == text.size() || is_value_delimiter(text[marker_end]))) {
      search = marker_end;
      continue;
    }
    out.append(text.substr(pos, value_start - pos));
    out.append(kRedacted);
    pos = value_end;
    search = value_end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_standalone_tokens(std::string_view word) {
  if (word.size() >= 3) {
    for (const auto& shape : kCredentialShapes) {
      if (word.size() >= shape.min_length && word.substr(0, shape.prefix.size()) == shape.prefix) {
        return std::string(kRedacted);
      }
    }
  }
  return std::string(word);
}

std::string redact_private_key_blocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) break;
    out.append(text.substr(pos, begin - pos));
    out.append(kRedactedPrivateKey);
    size_t stop = text.size();
    const size_t end = text.find(kPemEnd, begin + kPemBegin.size());
    if (end != std::string_view::npos) {
      const size_t dashes = text.find(kPemDashes, end + kPemEnd.size());
      if (dashes != std::string_view::npos) {
        // An end boundary that never closes must not swallow the start of the next block.
        if (text.substr(dashes, kPemBegin.size()) == kPemBegin) {
          stop = dashes;
        } else {
          stop = dashes + kPemDashes.size();
          while (stop < text.size() && text[stop] == '-') ++stop;
        }
      }
    }
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redact_text(std::string_view text) {
  std::string current(text);
  for (const std::string_view label : kRedactionLabels) current = redact_label_value(current, label);
  current = redact_words(current);
  return redact_private_key_blocks(current);
}

Json redact_json_value(const Json& value) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_json_value(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = key_is_sensitive(key) ? Json(std::string(kRedacted)) : redact_json_value(member);
    }
    return out;
  }
  return value;
}

Json redact_tool_args_for_log(const Json& args) {
  Json out = redact_json_value(args);
  if (!out.is_object()) return out;
  for (const std::string_view key : kBulkyKeys) {
    auto it = out.find(std::string(key));
    if (it == out.end() || !it->is_string()) continue;
    const size_t bytes = it->get_ref<const std::string&>().size();
    *it = std::string(kRedacted) + " (" + std::to_string(bytes) + " bytes)";
  }
  return out;
}

}  // namespace velkor::worker
