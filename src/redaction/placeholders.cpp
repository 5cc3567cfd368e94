// What is never a secret though it stands where one would: placeholders, masks, help lines'
// argument names, scheme words and public key material.
#include "redaction/placeholders.h"

#include <algorithm>
#include <string>

#include "common/text.h"

namespace velkor::redaction {
namespace {

// How far around a range the question looks.
constexpr size_t kLookAround = 96;

bool is_quote_or_tick(char c) { return c == '"' || c == '\'' || c == '`'; }

// The range without the quotes around it and the punctuation after it.
std::string_view bare_range(std::string_view text, size_t from, size_t to) {
  std::string_view value = text.substr(from, to - from);
  while (!value.empty() && is_quote_or_tick(value.front())) value.remove_prefix(1);
  while (!value.empty() && (is_quote_or_tick(value.back()) || value.back() == ',' || value.back() == ';')) {
    value.remove_suffix(1);
  }
  return value;
}

// A run of one character, ASCII or not: "********", "••••••", "xxxxxxxx".
bool is_mask(std::string_view value) {
  if (value.empty()) return false;
  const auto lead = static_cast<unsigned char>(value.front());
  const size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (value.size() % width != 0 || value.size() / width < 3) return false;
  const std::string_view unit = value.substr(0, width);
  if (width == 1 && is_ascii_alnum(unit.front()) && ascii_lower(unit.front()) != 'x') return false;
  for (size_t i = width; i < value.size(); i += width) {
    if (value.substr(i, width) != unit) return false;
  }
  return true;
}

// The words a bracketed mask says ("(sensitive value)", "[hidden]", "<redacted>", "(not set)").
constexpr std::string_view kMaskWords[] = {"sensitive", "hidden",  "redacted", "masked", "not set",
                                           "omitted",   "removed", "secret",   "none",   "empty"};

// Whether the bracket that opens at `open` (or the one around `from`) holds a few words of letters
// that say a value is kept back.
bool is_bracketed_mask(std::string_view text, size_t from, size_t to) {
  size_t open = from;
  const size_t low = from > 24 ? from - 24 : 0;
  while (open > low && text[open] != '(' && text[open] != '[' && text[open] != '<' && text[open] != '\n') --open;
  if (text[open] != '(' && text[open] != '[' && text[open] != '<') return false;
  const char close = text[open] == '(' ? ')' : text[open] == '[' ? ']' : '>';
  const size_t end = text.substr(0, std::min(text.size(), to + kLookAround)).find(close, open);
  if (end == std::string_view::npos || end + 1 < to || end - open > 32) return false;
  const std::string inner = ascii_lower(text.substr(open + 1, end - open - 1));
  if (!std::all_of(inner.begin(), inner.end(), [](char c) { return is_ascii_alpha(c) || c == ' ' || c == '-'; })) {
    return false;
  }
  return std::any_of(std::begin(kMaskWords), std::end(kMaskWords),
                     [&inner](std::string_view word) { return inner.find(word) != std::string::npos; });
}

// Whether the range lies in a template hole: "<...>" of words, "${...}", "$(...)", "{{...}}",
// "%NAME%", on its own line.
bool is_template_hole(std::string_view value) {
  const bool percent =
      value.size() > 2 && value.front() == '%' && value.back() == '%' &&
      std::all_of(value.begin() + 1, value.end() - 1, [](char c) { return is_ascii_alnum(c) || c == '_'; });
  return percent || (value.starts_with("${") && value.ends_with('}')) ||
         (value.starts_with("$(") && value.ends_with(')')) || (value.starts_with("{{") && value.ends_with("}}")) ||
         (value.size() > 2 && value.front() == '<' && value.back() == '>' &&
          value.find_first_of("<>=\"/", 1) == value.size() - 1);
}

bool is_in_template_hole(std::string_view text, size_t from, size_t to) {
  struct Hole {
    std::string_view open;
    std::string_view close;
  };
  constexpr Hole kHoles[] = {{"${", "}"}, {"$(", ")"}, {"{{", "}}"}, {"<", ">"}};
  const size_t low = from > kLookAround ? from - kLookAround : 0;
  for (const Hole& hole : kHoles) {
    // The opening nearest before the range's end, with no line end between.
    const size_t open = text.substr(low, to - low).rfind(hole.open);
    if (open == std::string_view::npos) continue;
    const size_t at = low + open;
    if (at > from + 1 && !(at < to && at >= from)) continue;
    if (text.substr(at, to - at).find('\n') != std::string_view::npos) continue;
    // Looked for no further than a hole's reach, so that many ranges cost one walk over the text.
    const std::string_view near = text.substr(0, std::min(text.size(), to + kLookAround));
    const size_t close = near.find(hole.close, std::max(at + hole.open.size(), from + 1));
    if (close == std::string_view::npos || close + hole.close.size() < to || close - at > kLookAround) continue;
    const std::string_view inner = text.substr(at + hole.open.size(), close - at - hole.open.size());
    if (inner.empty() || inner.find('\n') != std::string_view::npos) continue;
    if (hole.open == "<") {
      // "<your token>": words, not markup or a comparison.
      const bool words = std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == ' ';
      });
      if (!words) continue;
    }
    return true;
  }
  return false;
}

// "$TOKEN", "$db_password": a shell variable.
bool is_variable(std::string_view value) {
  return value.size() > 1 && value.front() == '$' &&
         std::all_of(value.begin() + 1, value.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// Words that stand for a value to be filled in.
constexpr std::string_view kPlaceholderWords[] = {"changeme",  "change_me",   "change-me",   "replace_me",
                                                  "replaceme", "replace-me",  "placeholder", "your_token",
                                                  "yourtoken", "insert_here", "tbd",         "todo"};

bool is_placeholder_word(std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (std::find(std::begin(kPlaceholderWords), std::end(kPlaceholderWords), lower) != std::end(kPlaceholderWords)) {
    return true;
  }
  const bool your = lower.size() > 5 && lower.starts_with("your") && (lower[4] == '_' || lower[4] == '-');
  const bool here = lower.size() > 5 && (lower.ends_with("_here") || lower.ends_with("-here"));
  return your || here;
}

// The words of an authorization scheme, which name no credential by themselves.
constexpr std::string_view kSchemeWords[] = {"bearer", "basic", "digest", "negotiate", "ntlm", "token"};

// Public key material by its prefix: an age recipient, an OpenSSH public key's type or blob, a
// Nostr public key.
bool has_public_key_prefix(std::string_view value) {
  constexpr std::string_view kPrefixes[] = {
      "age1",           "npub1",   "ssh-ed25519",          "ssh-rsa",         "ecdsa-sha2-",
      "sk-ssh-ed25519", "ssh-dss", "AAAAC3NzaC1lZDI1NTE5", "AAAAB3NzaC1yc2E", "AAAAE2VjZHNhLXNoYTI"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&value](std::string_view prefix) { return value.starts_with(prefix); });
}

// Whether the range follows a public key's label on its line ("PublicKey = ", "\"public_key\": ",
// "public key: ", "pubkey ") or its type word ("ssh-ed25519 ").
bool follows_public_key_label(std::string_view text, size_t from) {
  const size_t low = from > kLookAround ? from - kLookAround : 0;
  std::string_view before = text.substr(low, from - low);
  if (const size_t line = before.rfind('\n'); line != std::string_view::npos) before.remove_prefix(line + 1);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t' || before.back() == ':' ||
                             before.back() == '=' || is_quote_or_tick(before.back()))) {
    before.remove_suffix(1);
  }
  std::string folded;
  for (const char c : before) {
    if (is_ascii_alnum(c)) folded += ascii_lower(c);
  }
  for (const std::string_view label : {"publickey", "pubkey", "publickeys", "publickeypem", "publickeybase64"}) {
    if (folded.ends_with(label)) return true;
  }
  size_t word = before.size();
  while (word > 0 && before[word - 1] != ' ' && before[word - 1] != '\t') --word;
  return has_public_key_prefix(before.substr(word));
}

// Whether an upper-case word after an option is the name of its argument in a help or usage line:
// "--token TOKEN", "-p PASSWORD, --password PASSWORD", "--client-secret SECRET   the secret".
bool is_help_argument(std::string_view text, size_t from, size_t to, std::string_view value) {
  while (value.ends_with(']')) value.remove_suffix(1);
  const bool bracketed = from > 0 && (text[from - 1] == '=' || text[from - 1] == '[') &&
                         text.substr(from > 2 ? from - 2 : 0, 2).find('[') != std::string_view::npos;
  if (!bracketed && (value.empty() || value.size() > 24 || !std::all_of(value.begin(), value.end(), [](char c) {
                       return is_ascii_upper(c) || c == '_' || c == '-';
                     }))) {
    return false;
  }
  // An option right before it: "--name " or "--name=" or "-x ".
  size_t i = from;
  while (i > 0 && (text[i - 1] == '=' || text[i - 1] == '[')) --i;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  size_t word = i;
  while (word > 0 && text[word - 1] != ' ' && text[word - 1] != '\t' && text[word - 1] != '\n') --word;
  if (word == i || text[word] != '-') return false;
  if (bracketed) return true;
  // Then the end of the line, a "," or "]", or a description two blanks on.
  size_t after = to;
  if (after < text.size() && (text[after] == ']' || text[after] == ',')) return true;
  size_t blanks = 0;
  while (after < text.size() && text[after] == ' ') {
    ++after;
    ++blanks;
  }
  return after >= text.size() || text[after] == '\n' || text[after] == '\r' || blanks >= 2;
}

}  // namespace

bool is_never_secret(std::string_view text, size_t from, size_t to) {
  if (to <= from || to > text.size()) return false;
  const std::string_view value = bare_range(text, from, to);
  if (value.empty()) return false;
  if (is_mask(value) || is_variable(value) || is_template_hole(value) || is_placeholder_word(value) ||
      has_public_key_prefix(value))
    return true;
  const std::string lower = ascii_lower(value);
  if (std::find(std::begin(kSchemeWords), std::end(kSchemeWords), lower) != std::end(kSchemeWords)) return true;
  return is_bracketed_mask(text, from, to) || is_in_template_hole(text, from, to) ||
         follows_public_key_label(text, from) || is_help_argument(text, from, to, value);
}

}  // namespace velkor::redaction
