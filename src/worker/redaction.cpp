#include "worker/redaction.h"

#include <algorithm>
#include <array>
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
    {"gho_", 9},          // GitHub OAuth access token
    {"ghu_", 9},          // GitHub App user-to-server token
    {"ghs_", 9},          // GitHub App server-to-server token
    {"ghr_", 9},          // GitHub refresh token
    {"github_pat_", 16},  // GitHub personal access token, fine-grained
    {"glpat-", 11},       // GitLab personal access token
    {"xoxb-", 10},        // Slack bot token
    {"xoxp-", 10},        // Slack user token
    {"xoxa-", 10},        // Slack app token
    {"xoxr-", 10},        // Slack refresh token
    {"xoxs-", 10},        // Slack session token
};

// The characters a credential's body is drawn from.
enum class TokenBody { kUpperDigit, kAlnum, kWord, kBase64Url, kBase64UrlDot, kHex };

struct EmbeddedShape {
  std::string_view prefix;
  TokenBody body;
  size_t min_body;
  // Generated keys mix digits with both cases; requiring that keeps long hyphenated names
  // ("sk-learn-...") out of a loose prefix.
  bool mixed = false;
};

// Credentials recognised wherever they start a token, also glued after "=", ":", a quote or a
// bracket. The bodies are as long as the issuers make them (give or take), so that a short
// lookalike inside ordinary text stays.
constexpr EmbeddedShape kEmbeddedShapes[] = {
    {"AKIA", TokenBody::kUpperDigit, 16},                 // AWS access key id, long-term
    {"ASIA", TokenBody::kUpperDigit, 16},                 // AWS access key id, temporary
    {"ABIA", TokenBody::kUpperDigit, 16},                 // AWS STS service bearer token id
    {"ACCA", TokenBody::kUpperDigit, 16},                 // AWS context-specific credential id
    {"ghp_", TokenBody::kAlnum, 20},                      // GitHub personal access token, classic
    {"gho_", TokenBody::kAlnum, 20},                      // GitHub OAuth access token
    {"ghu_", TokenBody::kAlnum, 20},                      // GitHub App user-to-server token
    {"ghs_", TokenBody::kAlnum, 20},                      // GitHub App server-to-server token
    {"ghr_", TokenBody::kAlnum, 20},                      // GitHub refresh token
    {"github_pat_", TokenBody::kWord, 20},                // GitHub personal access token, fine-grained
    {"glpat-", TokenBody::kBase64Url, 20},                // GitLab personal access token
    {"xoxb-", TokenBody::kBase64Url, 10},                 // Slack bot token
    {"xoxp-", TokenBody::kBase64Url, 10},                 // Slack user token
    {"xoxa-", TokenBody::kBase64Url, 10},                 // Slack app token
    {"xoxr-", TokenBody::kBase64Url, 10},                 // Slack refresh token
    {"xoxs-", TokenBody::kBase64Url, 10},                 // Slack session token
    {"xoxe-", TokenBody::kBase64Url, 10},                 // Slack rotating token
    {"xapp-", TokenBody::kBase64Url, 10, true},           // Slack app-level token
    {"AIza", TokenBody::kBase64Url, 35},                  // Google API key
    {"sk_live_", TokenBody::kAlnum, 10},                  // Stripe secret key
    {"sk_test_", TokenBody::kAlnum, 10},                  // Stripe secret key, test mode
    {"rk_live_", TokenBody::kAlnum, 10},                  // Stripe restricted key
    {"rk_test_", TokenBody::kAlnum, 10},                  // Stripe restricted key, test mode
    {"whsec_", TokenBody::kAlnum, 20},                    // Stripe webhook signing secret
    {"sk-", TokenBody::kBase64Url, 32, true},             // model providers' secret API keys
    {"npm_", TokenBody::kAlnum, 36},                      // npm access token
    {"pypi-AgEIcHlwaS5vcmc", TokenBody::kBase64Url, 50},  // PyPI upload token
    {"SG.", TokenBody::kBase64UrlDot, 60},                // SendGrid API key
    {"shpat_", TokenBody::kHex, 32},                      // Shopify access tokens
    {"shpss_", TokenBody::kHex, 32},
    {"shpca_", TokenBody::kHex, 32},
    {"shppa_", TokenBody::kHex, 32},
    {"dop_v1_", TokenBody::kHex, 64},  // DigitalOcean personal access token
};

// URL paths whose rest is the credential itself: whoever has the path can post as the owner.
constexpr std::string_view kSecretUrlPaths[] = {
    "hooks.slack.com/services/", "hooks.slack.com/workflows/",   "hooks.slack.com/triggers/",
    "discord.com/api/webhooks/", "discordapp.com/api/webhooks/",
};

// Authorization schemes kept in front of the hidden credential, the way "Bearer" always was.
constexpr std::string_view kAuthSchemes[] = {"bearer", "basic"};

// Database clients whose "-p" takes the password glued to it ("mysql -uroot -pS3cret").
constexpr std::string_view kGluedPasswordClients[] = {"mysql", "mariadb"};

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_value_delimiter(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case ']':
    case '|':
    case '}':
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
  const std::string lower = ascii_lower(key);
  for (const std::string_view label : kRedactionLabels) {
    if (lower.find(label) != std::string::npos) return true;
  }
  for (const std::string_view word : kExtraSensitiveKeyWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_standalone_credential(std::string_view word) {
  if (word.size() < 3) return false;
  for (const auto& shape : kCredentialShapes) {
    if (word.size() >= shape.min_length && word.substr(0, shape.prefix.size()) == shape.prefix) return true;
  }
  return false;
}

// Whether the word pass would give the text back as it is: ASCII words that are no credential,
// separated by single blanks, with no white space before the first or after the last.
bool words_unchanged(std::string_view text) {
  bool word_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c >= 0x09 && c <= 0x0D)) return false;
    if (c == ' ') {
      if (word_start) return false;  // leading, or a second blank in a row
      word_start = true;
      continue;
    }
    if (word_start) {
      word_start = false;
      if (is_standalone_credential(text.substr(i, text.find(' ', i) - i))) return false;
    }
  }
  return text.empty() || text.back() != ' ';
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

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_base64url_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool in_token_body(char c, TokenBody body) {
  switch (body) {
    case TokenBody::kUpperDigit:
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    case TokenBody::kAlnum:
      return is_ascii_alnum(c);
    case TokenBody::kWord:
      return is_ascii_alnum(c) || c == '_';
    case TokenBody::kBase64Url:
      return is_base64url_char(c);
    case TokenBody::kBase64UrlDot:
      return is_base64url_char(c) || c == '.';
    case TokenBody::kHex:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return false;
}

bool mixes_digits_and_cases(std::string_view body) {
  bool digit = false;
  bool upper = false;
  bool lower = false;
  for (const char c : body) {
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  return digit && upper && lower;
}

// The end of a value that opens with a quote at `start`: just past its closing quote, or the end
// of the text when it never closes (blanks and all belong to it).
size_t quoted_value_end(std::string_view text, size_t start) {
  const size_t close = text.find(text[start], start + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

bool is_marker_at(std::string_view text, size_t pos) { return text.substr(pos, kRedacted.size()) == kRedacted; }

size_t base64url_run_end(std::string_view text, size_t pos) {
  while (pos < text.size() && is_base64url_char(text[pos])) ++pos;
  return pos;
}

// The end of a JSON Web Token starting at `start` (header "eyJ...", payload, signature, each
// separated by "."; an unsigned token ends at its second dot), or npos.
size_t json_web_token_end(std::string_view text, size_t start) {
  constexpr size_t kMinPart = 8;
  if (text.substr(start, 3) != "eyJ") return std::string_view::npos;
  const size_t header_end = base64url_run_end(text, start);
  if (header_end - start < kMinPart || header_end >= text.size() || text[header_end] != '.') {
    return std::string_view::npos;
  }
  const size_t payload_end = base64url_run_end(text, header_end + 1);
  if (payload_end - (header_end + 1) < kMinPart || payload_end >= text.size() || text[payload_end] != '.') {
    return std::string_view::npos;
  }
  size_t end = base64url_run_end(text, payload_end + 1);
  // An encrypted token has five parts.
  while (end + 1 < text.size() && text[end] == '.' && is_base64url_char(text[end + 1])) {
    end = base64url_run_end(text, end + 1);
  }
  return end;
}

// The end of the credential of a known shape starting at `start`, or npos.
size_t embedded_token_end(std::string_view text, size_t start) {
  if (const size_t jwt_end = json_web_token_end(text, start); jwt_end != std::string_view::npos) return jwt_end;
  for (const auto& shape : kEmbeddedShapes) {
    if (text.substr(start, shape.prefix.size()) != shape.prefix) continue;
    const size_t body_start = start + shape.prefix.size();
    size_t end = body_start;
    while (end < text.size() && in_token_body(text[end], shape.body)) ++end;
    // Running on into a longer word (lower case after an upper-case id, say) is no match.
    if (end < text.size() && is_ascii_alnum(text[end])) continue;
    const std::string_view body = text.substr(body_start, end - body_start);
    if (body.size() < shape.min_body) continue;
    if (shape.mixed && !mixes_digits_and_cases(body)) continue;
    return end;
  }
  return std::string_view::npos;
}

// Replaces each credential of a known shape that starts a token, wherever the token sits.
std::string redact_embedded_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (i == 0 || !is_word_char(text[i - 1])) {
      const size_t end = embedded_token_end(text, i);
      if (end != std::string_view::npos) {
        out.append(text.substr(pos, i - pos));
        out.append(kRedacted);
        pos = i = end;
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(pos));
  return out;
}

bool ends_url_authority(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '#':
    case '\'':
    case '/':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '`':
      return true;
    default:
      return false;
  }
}

// "scheme://user:PASSWORD@host" keeps everything but the password; a user name alone is kept.
std::string redact_url_passwords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  while (true) {
    const size_t found = text.find("://", search);
    if (found == std::string_view::npos) break;
    const size_t authority_start = found + 3;
    size_t authority_end = authority_start;
    while (authority_end < text.size() && !ends_url_authority(text[authority_end])) ++authority_end;
    search = authority_end == authority_start ? authority_start : authority_end;
    if (found == 0 || !is_ascii_alnum(text[found - 1])) continue;
    const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    // The last "@" ends the user part: a password typed without escaping may hold one itself.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    const size_t password_start = authority_start + colon + 1;
    if (text.substr(password_start, at - colon - 1) == kRedacted) continue;
    out.append(text.substr(pos, password_start - pos));
    out.append(kRedacted);
    pos = authority_start + at;
  }
  out.append(text.substr(pos));
  return out;
}

// Webhook URLs keep their host and route; the rest of the path is the credential.
std::string redact_secret_url_paths(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  while (true) {
    size_t found = std::string::npos;
    std::string_view route;
    for (const std::string_view candidate : kSecretUrlPaths) {
      const size_t at = lower.find(candidate, search);
      if (at < found) {
        found = at;
        route = candidate;
      }
    }
    if (found == std::string::npos) break;
    const size_t secret_start = found + route.size();
    size_t secret_end = secret_start;
    while (secret_end < text.size() && (is_base64url_char(text[secret_end]) || text[secret_end] == '/')) {
      ++secret_end;
    }
    search = secret_start;
    if (secret_end == secret_start || is_marker_at(text, secret_start)) continue;
    out.append(text.substr(pos, secret_start - pos));
    out.append(kRedacted);
    pos = search = secret_end;
  }
  out.append(text.substr(pos));
  return out;
}

// The value of a cookie header ("Cookie: a=1; b=2", "Set-Cookie: ...") runs to the end of its line
// or a quote and goes whole, every cookie in it; "cookie=..." and curl's "--cookie ..." lose their
// value up to white space, or their quoted value.
std::string redact_cookie_values(std::string_view text) {
  constexpr std::string_view kCookie = "cookie";
  const std::string lower = ascii_lower(text);
  std::string out;
  size_t pos = 0;
  size_t search = 0;
  while (true) {
    const size_t found = lower.find(kCookie, search);
    if (found == std::string::npos) break;
    search = found + kCookie.size();
    size_t i = search;
    if (i < text.size() && is_word_char(text[i])) continue;  // "cookies", "cookie_jar"
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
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
    size_t value_end = value_start;
    if (value_start < text.size() && (text[value_start] == '"' || text[value_start] == '\'')) {
      value_end = quoted_value_end(text, value_start);
    } else if (header) {
      while (value_end < text.size() && text[value_end] != '\n' && text[value_end] != '\r' && text[value_end] != '"' &&
             text[value_end] != '\'') {
        ++value_end;
      }
      while (value_end > value_start && is_blank_or_tab(text[value_end - 1])) --value_end;
    } else {
      while (value_end < text.size() && !is_value_delimiter(text[value_end])) ++value_end;
    }
    if (value_end == value_start || text.substr(value_start, value_end - value_start) == kRedacted) continue;
    out.append(text.substr(pos, value_start - pos));
    out.append(kRedacted);
    pos = search = value_end;
  }
  out.append(text.substr(pos));
  return out;
}

bool ends_shell_command(char c) { return c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r'; }

// Whether the word, without quotes and folders, names a MySQL or MariaDB client program.
bool names_glued_password_client(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '(')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  for (const std::string_view client : kGluedPasswordClients) {
    if (word.substr(0, client.size()) != client) continue;
    // "mysqldump", "mysqladmin", "mariadb-dump": the client family, not any word starting alike.
    bool tail_is_name = true;
    for (const char c : word.substr(client.size())) {
      tail_is_name = tail_is_name && ((c >= 'a' && c <= 'z') || c == '-' || c == '_');
    }
    if (tail_is_name) return true;
  }
  return false;
}

// In a command run by a MySQL or MariaDB client, "-pPASSWORD" keeps its "-p". The "-p" of any
// other program ("mkdir -p", "ssh -p 22", "git log -p") is an ordinary option.
std::string redact_glued_client_passwords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool in_client = false;
  size_t i = 0;
  while (i < text.size()) {
    if (ends_shell_command(text[i])) {
      in_client = false;
      ++i;
      continue;
    }
    if (is_blank_or_tab(text[i])) {
      ++i;
      continue;
    }
    size_t word_end = i;
    while (word_end < text.size() && !is_blank_or_tab(text[word_end]) && !ends_shell_command(text[word_end])) {
      ++word_end;
    }
    const std::string_view word = text.substr(i, word_end - i);
    const bool quoted = word.front() == '"' || word.front() == '\'';
    const size_t quote = quoted ? 1 : 0;
    if (names_glued_password_client(word)) {
      in_client = true;
    } else if (in_client && word.size() > quote + 2 && word.substr(quote, 2) == "-p") {
      const size_t value_start = i + quote + 2;
      size_t value_end = word_end;
      if (quoted && word.size() > 3 && word.back() == word.front()) {
        --value_end;  // the closing quote of a quoted "'-p...'" word stays
      } else if (text[value_start] == '"' || text[value_start] == '\'') {
        // "-p'two words'": the quoted password runs to its closing quote, blanks and all.
        value_end = quoted_value_end(text, value_start);
        word_end = std::max(word_end, value_end);
      }
      if (value_end > value_start && !is_marker_at(text, value_start)) {
        out.append(text.substr(pos, value_start - pos));
        out.append(kRedacted);
        pos = value_end;
      }
    }
    i = word_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_label_value(std::string_view text, std::string_view label) {
  if (label.empty()) return std::string(text);
  const std::string lower = ascii_lower(text);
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
    for (const std::string_view scheme : kAuthSchemes) {
      const size_t after = i + scheme.size();
      if (starts_with_ascii_ci(text, i, scheme) && after < text.size() && is_blank_or_tab(text[after])) {
        i = after;
        while (i < text.size() && is_blank_or_tab(text[i])) ++i;
        break;
      }
    }
    const size_t value_start = i;
    size_t value_end = value_start;
    if (value_start < text.size() && (text[value_start] == '"' || text[value_start] == '\'')) {
      value_end = quoted_value_end(text, value_start);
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
  return is_standalone_credential(word) ? std::string(kRedacted) : std::string(word);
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

bool text_may_hold_label(std::string_view lower) {
  for (const std::string_view word : kLabelQuickWords) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a credential of a known shape starts some token of the text: the embedded-token pass
// changes nothing otherwise. Only token starts whose first character begins some shape are tried.
bool text_holds_embedded_token(std::string_view text) {
  static const auto kFirstChars = [] {
    std::array<bool, 256> first{};
    first[static_cast<unsigned char>('e')] = true;  // "eyJ", a JSON Web Token
    for (const auto& shape : kEmbeddedShapes) first[static_cast<unsigned char>(shape.prefix.front())] = true;
    return first;
  }();
  for (size_t i = 0; i < text.size(); ++i) {
    if (!kFirstChars[static_cast<unsigned char>(text[i])]) continue;
    if (i > 0 && is_word_char(text[i - 1])) continue;
    if (embedded_token_end(text, i) != std::string_view::npos) return true;
  }
  return false;
}

std::string redact_text(std::string_view text) {
  // Each pass gives back a text that lacks what it looks for unchanged, and most texts (cells,
  // names, code) lack it, so a pass runs only when its quick check on the text as sent finds a
  // start of what it looks for. Earlier passes only ever put markers in, and no quick-check word
  // holds a marker's characters, so a pass whose check fails on the text as sent would find
  // nothing on the text it is handed either.
  const std::string lower = ascii_lower(text);
  std::string current(text);
  if (text.find("://") != std::string_view::npos) current = redact_url_passwords(current);
  if (lower.find("hooks.slack.com/") != std::string::npos || lower.find("discord") != std::string::npos) {
    current = redact_secret_url_paths(current);
  }
  if (text_may_hold_label(lower)) {
    for (const std::string_view label : kRedactionLabels) current = redact_label_value(current, label);
  }
  if (lower.find("cookie") != std::string::npos) current = redact_cookie_values(current);
  if (text.find("mysql") != std::string_view::npos || text.find("mariadb") != std::string_view::npos) {
    current = redact_glued_client_passwords(current);
  }
  if (text_holds_embedded_token(current)) current = redact_embedded_tokens(current);
  if (!words_unchanged(current)) current = redact_words(current);
  if (current.find(kPemBegin) == std::string::npos) return current;
  return redact_private_key_blocks(current);
}

Json redact_json_value(const Json& value) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(redact_json_value(element));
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

namespace {

void append_text(std::string& out, std::string text) { append_json_lossy(out, Json(std::move(text))); }

// Writes an object of the redacted copy: a sensitive key's value as the marker, every other
// member through `member(key, value)`.
template <class WriteMember>
void append_redacted_object(std::string& out, const Json::object_t& object, WriteMember&& member) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    append_text(out, key);
    out += ':';
    if (key_is_sensitive(key)) {
      append_text(out, std::string(kRedacted));
    } else {
      member(key, value);
    }
  }
  out += '}';
}

// Appends the compact text of redact_json_value(value), or, for a bulky member of the top-level
// object, of its size marker.
void append_redacted(std::string& out, const Json& value, bool bulky) {
  switch (value.type()) {
    case Json::value_t::string: {
      std::string redacted = redact_text(value.get_ref<const std::string&>());
      if (bulky) redacted = std::string(kRedacted) + " (" + std::to_string(redacted.size()) + " bytes)";
      append_text(out, std::move(redacted));
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_redacted(out, element, false);
      }
      out += ']';
      return;
    }
    case Json::value_t::object:
      break;  // below
    default:
      append_json_lossy(out, value);
      return;
  }
  append_redacted_object(out, value.get_ref<const Json::object_t&>(),
                         [&out](const std::string&, const Json& member) { append_redacted(out, member, false); });
}

}  // namespace

namespace {

// The log keeps up to 300 entries and is rewritten whole on every append, so a call's arguments
// are held to a size a log can carry: a member past the first bound is logged by its size alone,
// like the bulky file contents (a workbook's rows run to megabytes), and arguments still past the
// second bound are logged as one size marker.
constexpr std::size_t kLoggedMemberLimit = 64 * 1024;
constexpr std::size_t kLoggedArgsLimit = 256 * 1024;

std::string size_marker(std::size_t bytes) { return std::string(kRedacted) + " (" + std::to_string(bytes) + " bytes)"; }

// One member of the logged arguments, held to kLoggedMemberLimit. A bulky text's size is that of
// the redacted text, whatever its length. Any other member already past the bound as sent is not
// redacted at all (nothing of it is logged): its size is that of its compact text as sent (a
// text's own bytes); one that only redaction takes past the bound, that of its redacted text.
void append_logged_member(std::string& out, const Json& member, bool bulky) {
  if (!bulky && json_text_bytes(member, kLoggedMemberLimit + 1) > kLoggedMemberLimit) {
    append_text(
        out, size_marker(member.is_string() ? member.get_ref<const std::string&>().size() : dump_lossy(member).size()));
    return;
  }
  if (member.is_string()) {
    std::string redacted = redact_text(member.get_ref<const std::string&>());
    if (bulky || redacted.size() > kLoggedMemberLimit) redacted = size_marker(redacted.size());
    append_text(out, std::move(redacted));
    return;
  }
  const std::size_t mark = out.size();
  append_redacted(out, member, false);
  const std::size_t written = out.size() - mark;
  if (written <= kLoggedMemberLimit) return;
  out.resize(mark);
  append_text(out, size_marker(written));
}

}  // namespace

std::string redact_tool_args_log_text(const Json& args) {
  std::string out;
  if (!args.is_object()) {
    append_logged_member(out, args, false);
    return out;
  }
  append_redacted_object(
      out, args.get_ref<const Json::object_t&>(), [&out](const std::string& key, const Json& member) {
        const bool bulky =
            member.is_string() && std::find(std::begin(kBulkyKeys), std::end(kBulkyKeys), key) != std::end(kBulkyKeys);
        append_logged_member(out, member, bulky);
      });
  if (out.size() > kLoggedArgsLimit) {
    const std::size_t written = out.size();
    out.clear();
    append_text(out, size_marker(written));
  }
  return out;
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
