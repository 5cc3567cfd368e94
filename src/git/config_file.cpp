/*
 * Turns the text of a git configuration file into an ordered list of settings and answers
 * questions about their keys. One reader hands out normalized characters, and the section,
 * subsection and value helpers share it by reference, each going on exactly where the last one
 * stopped. A section header sets a key stem that holds for the settings after it until the next
 * header. The first error ends the parse and drops the settings gathered so far.
 */
#include "git/config_file.h"

#include "common/text.h"
#include "git/formats.h"

namespace velkor::git {
namespace {

// A key's characters, as git reads them: letters, digits and "-".
bool config_key_char(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-'; }

// The characters of a file as git's reader hands them on: "\r\n" as one "\n", and a "\n" once the
// text is used up, with `eof` set.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {
    // A UTF-8 byte order mark is three bytes and belongs to no line, so reading starts behind it.
    if (text_.starts_with("\xef\xbb\xbf")) pos_ = 3;
  }

  char next() {
    // The count moves on only with the character after a line feed, so an error found on reading
    // the line feed still names the line it ends.
    if (after_line_feed_) {
      ++line_;
      after_line_feed_ = false;
    }
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    char c = text_[pos_++];
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') c = text_[pos_++];
    after_line_feed_ = c == '\n';
    return c;
  }
  bool eof() const { return eof_; }
  // The line of the character read last.
  std::size_t line() const { return line_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  bool after_line_feed_ = false;
  bool eof_ = false;
};

Err config_error(const ConfigReader& reader, std::string_view what) {
  return err("line " + std::to_string(reader.line()) + ": " + std::string(what));
}

// The rest of a `[section "sub"]` header after the space that ends its section's name.
Result<void> read_subsection(ConfigReader& reader, std::string& key) {
  char c = ' ';
  while (c == ' ' || c == '\t') c = reader.next();
  if (c != '"') return config_error(reader, "a section header whose subsection is not quoted");
  key += '.';
  for (;;) {
    c = reader.next();
    if (c == '\n') return config_error(reader, "a section header that does not close");
    if (c == '"') break;
    // A backslash keeps the next character as it is: `a\"b` gives `a"b`. The end of the text
    // arrives as a line feed, so it is refused here too.
    if (c == '\\') {
      c = reader.next();
      if (c == '\n') return config_error(reader, "a section header that does not close");
    }
    key += c;
  }
  if (reader.next() != ']') return config_error(reader, "a section header that does not close");
  return {};
}

// A section header after its "[": the key's stem ("core", "remote.origin").
Result<std::string> read_section(ConfigReader& reader) {
  std::string key;
  for (;;) {
    const char c = reader.next();
    // Tested before the character is classed, since the end looks like an ordinary line feed.
    if (reader.eof()) return config_error(reader, "a section header that does not close");
    if (c == ']') break;
    if (git_space(c)) {
      if (auto done = read_subsection(reader, key); !done) return std::move(done).failure();
      // read_subsection has already taken the "]".
      break;
    }
    if (!config_key_char(c) && c != '.') return config_error(reader, "a section header git cannot read");
    key += ascii_lower(c);
  }
  if (key.empty() || key.front() == '.' || key.back() == '.')
    return config_error(reader, "a section header git cannot read");
  return key;
}

// A value after its "=", as git unquotes and unescapes it, up to the end of its (last) line.
Result<std::string> read_value(ConfigReader& reader) {
  std::string value;
  bool quoted = false;
  bool comment = false;
  // Whitespace seen but not yet added. It goes in as plain spaces once more text follows, so `  a
  // b  # c` gives "a  b": inner runs keep their length, both ends are dropped.
  std::size_t spaces = 0;
  for (;;) {
    char c = reader.next();
    if (c == '\n') {
      if (quoted) return config_error(reader, "a quoted value that does not close");
      return value;
    }
    if (comment) continue;
    if (git_space(c) && !quoted) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quoted && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = reader.next();
      // A continued line: neither the backslash nor the line feed enters the value. At the end of
      // the text the next read gives another line feed, which ends the loop.
      if (c == '\n') continue;
      switch (c) {
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return config_error(reader, "an escape git does not know");
      }
      value += c;
      continue;
    }
    if (c == '"') {
      // Quotes may open and close mid-value and are not kept: `a"b;c"d` gives "ab;cd".
      quoted = !quoted;
      continue;
    }
    value += c;
  }
}

}  // namespace

Result<std::vector<ConfigSetting>> parse_config(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return err("a NUL byte");
  ConfigReader reader(text);
  std::vector<ConfigSetting> settings;
  std::string stem;
  bool comment = false;
  for (;;) {
    char c = reader.next();
    if (c == '\n') {
      if (reader.eof()) return settings;
      comment = false;
      continue;
    }
    if (comment || git_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      auto section = read_section(reader);
      if (!section) return std::move(section).failure();
      stem = std::move(*section);
      // No line feed is required after the header, so `[core] bare = true` on one line works.
      continue;
    }
    if (!is_ascii_alpha(static_cast<unsigned char>(c))) return config_error(reader, "a line git cannot read");
    if (stem.empty()) return config_error(reader, "a setting outside any section");
    ConfigSetting setting;
    // Only the name is lowered here; the stem keeps its subsection's case: `URL` under `[remote
    // "Origin"]` becomes "remote.Origin.url".
    setting.key = stem + '.' + ascii_lower(c);
    for (;;) {
      c = reader.next();
      if (reader.eof() || !config_key_char(c)) break;
      setting.key += ascii_lower(c);
    }
    while (c == ' ' || c == '\t') c = reader.next();
    // A name ended by its line keeps nullopt, unlike `name =`, which holds an empty string.
    if (c != '\n') {
      if (c != '=') return config_error(reader, "a setting git cannot read");
      auto value = read_value(reader);
      if (!value) return std::move(value).failure();
      setting.value = std::move(*value);
    }
    // Repeated keys stay as separate entries, so callers can apply their own rule for duplicates.
    settings.push_back(std::move(setting));
    if (reader.eof()) return settings;
  }
}

// Splits at the first and last dot, as a subsection may hold dots itself: "remote.my.host.url"
// gives "remote", "my.host" and "url". A key without a dot is all name. The parts are views into
// `key`, which must outlive them.
ConfigKey split_config_key(std::string_view key) {
  ConfigKey parts;
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) {
    parts.name = key;
    return parts;
  }
  parts.section = key.substr(0, first);
  parts.name = key.substr(last + 1);
  parts.has_subsection = last > first;
  if (parts.has_subsection) parts.subsection = key.substr(first + 1, last - first - 1);
  return parts;
}

std::size_t object_hex_length(const std::vector<ConfigSetting>& settings) {
  std::size_t hex_length = kSha1Hex;
  for (const ConfigSetting& setting : settings) {
    if (setting.key == "extensions.objectformat" && setting.value && ascii_iequals(*setting.value, "sha256")) {
      hex_length = kSha256Hex;
    } else if (setting.key == "extensions.objectformat") {
      // A later value other than "sha256", or none, undoes an earlier "sha256", so the loop must
      // run to the end.
      hex_length = kSha1Hex;
    }
  }
  return hex_length;
}

std::size_t config_object_hex_length(std::string_view text) {
  const auto settings = parse_config(text);
  return settings.ok() ? object_hex_length(*settings) : kSha1Hex;
}

}  // namespace velkor::git
