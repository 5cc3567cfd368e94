// Secrets taken by place after a protocol's or a stored procedure's command word.
#include "redaction/protocols.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// How many words of a line the protocol pass reads.
constexpr size_t kLineWords = 12;

// A command of a line protocol whose argument at `place` (1 for the first word after it) is a
// secret and the line's last word; `last` takes the last of the words after it instead (up to
// `place` of them), as "IDENTIFY [account] password" does. A command written in upper case (the
// protocols' own spelling) is matched so only, so that "pass" and "login" in prose stay; a tagged
// one follows its tag ("a1 LOGIN").
struct ProtocolCommand {
  std::string_view word;
  size_t place;
  bool last;
  bool upper_only;
  bool tagged;
};

constexpr ProtocolCommand kProtocolCommands[] = {
    {"PASS", 1, false, true, false},  // FTP, POP3, IRC's server password
    {"LOGIN", 2, false, true, true},  // IMAP: tag LOGIN user password
    {"OPER", 2, false, true, false},  // IRC: OPER name password
    {"AUTH", 2, true, true, false},
    {"user", 2, false, true,
     false},  // an ftp script: user name password   // Redis: AUTH [user] password; SMTP: AUTH PLAIN response
    {"/oper", 2, false, false, false},
    // snmpd.conf's community directives ("rocommunity SECRET 10.0.0.0/8", "com2sec name src SECRET").
    {"rocommunity", 1, false, false, false},
    {"rwcommunity", 1, false, false, false},
    {"rocommunity6", 1, false, false, false},
    {"rwcommunity6", 1, false, false, false},
    {"com2sec", 3, false, false, false},
};

// The kinds of secret of a secrets file's line after its ":" (strongSwan's "ids : PSK \"X\"").
constexpr ProtocolCommand kSecretKinds[] = {
    {"PSK", 1, false, true, false},
    {"EAP", 1, false, true, false},
    {"XAUTH", 1, false, true, false},
    {"NTLM", 1, false, true, false},
};

// Commands told to a services bot ("/msg NickServ IDENTIFY X", "/ns identify account X").
constexpr ProtocolCommand kServiceCommands[] = {
    {"identify", 2, true, false, false},
    {"ghost", 2, true, false, false},
    {"recover", 2, true, false, false},
    {"register", 1, false, false, false},
};
constexpr std::string_view kServiceNames[] = {"nickserv", "/ns", "/nickserv", "/msg nickserv"};

// Words before a command that a session's transcript puts there: prompts, client commands, and a
// tag of IMAP's.
constexpr std::string_view kPromptWords[] = {"ftp>", ">>>", ">", "$", "c:", "->", "<-", "quote", "literal", "raw"};

struct Word {
  size_t from;
  size_t to;
};

// The words of the line [from, to): blank-separated, a quoted word running to its closing quote.
std::vector<Word> line_words(std::string_view text, size_t from, size_t to) {
  std::vector<Word> words;
  size_t i = from;
  while (i < to && words.size() < kLineWords) {
    while (i < to && (is_blank_or_tab(text[i]) || text[i] == '\r')) ++i;
    if (i >= to) break;
    size_t end = i + 1;
    if (is_quote(text[i])) {
      const size_t close = text.substr(i + 1, to - i - 1).find(text[i]);
      end = close == std::string_view::npos ? to : i + 2 + close;
    }
    while (end < to && !is_blank_or_tab(text[end]) && text[end] != '\r') ++end;
    words.push_back(Word{i, end});
    i = end;
  }
  return words;
}

std::string_view word_text(std::string_view text, const Word& word) {
  return text.substr(word.from, word.to - word.from);
}

// Hides a word told as a secret: a leading ":" (IRC's last argument) aside; a path, a variable and a
// placeholder stay.
void hide_word(std::string_view text, Word word, HiddenRanges& hidden) {
  if (word.from < word.to && text[word.from] == ':') ++word.from;
  const std::string_view value = word_text(text, word);
  if (value.empty() || value.find('/') != std::string_view::npos || is_reference_value(text, word.from)) return;
  hidden.add(text, word.from, word.to);
}

bool is_command(std::string_view word, const ProtocolCommand& command) {
  if (word.starts_with(':')) word.remove_prefix(1);
  return command.upper_only ? word == command.word : ascii_iequals(word, command.word);
}

// Hides what the command at words[at] takes by place; false when there is no such command.
bool hide_argument(std::string_view text, const std::vector<Word>& words, size_t at, const ProtocolCommand& command,
                   HiddenRanges& hidden) {
  if (!is_command(word_text(text, words[at]), command)) return false;
  // An ftp script's "user NAME X" is no "user = name" setting: its words are no separators, and
  // the password reads as one.
  if (command.word == "user") {
    for (size_t i = at + 1; i < words.size(); ++i) {
      const std::string_view word = word_text(text, words[i]);
      if (word == "=" || word == ":" || word.ends_with(':') || word.starts_with('=')) return true;
    }
    if (words.size() == at + 3 && !is_value_shaped(word_text(text, words[at + 2]))) return true;
  }
  const size_t rest = words.size() - at - 1;
  if (command.last) {
    // A mechanism's name alone ("AUTH LOGIN", "AUTH CRAM-MD5") is no secret.
    const std::string_view last = word_text(text, words.back());
    const bool mechanism = rest == 1 && std::all_of(last.begin(), last.end(), [](char c) {
                             return is_ascii_upper(c) || is_ascii_digit(c) || c == '-' || c == '_';
                           });
    if (rest >= 1 && rest <= command.place && !mechanism) hide_word(text, words.back(), hidden);
  } else if (rest == command.place || (!command.upper_only && rest > command.place)) {
    // A protocol's own command ends its line with the secret, so that a report's "PASS name (3
    // tests)" is none; a directive or a bot's command may go on ("REGISTER X e-mail").
    hide_word(text, words[at + command.place], hidden);
  }
  return true;
}

// A mail relay's host as a SASL password map writes it: "[smtp.example]:587" or "smtp.example".
bool reads_as_relay_host(std::string_view word) {
  if (word.starts_with('[')) {
    const size_t close = word.find(']');
    return close != std::string_view::npos && (close + 1 == word.size() || word[close + 1] == ':');
  }
  const std::string_view host = word.substr(0, word.find(':'));
  const size_t dot = host.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 2 < host.size() &&
         std::all_of(host.begin() + static_cast<std::ptrdiff_t>(dot) + 1, host.end(), is_ascii_alpha) &&
         std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

// "*", an IPv4 address or network: what a PPP secrets file allows a client.
bool reads_as_address_field(std::string_view word) {
  return word == "*" || word == "-" ||
         (!word.empty() && is_ascii_digit(word.front()) && std::count(word.begin(), word.end(), '.') == 3 &&
          std::all_of(word.begin(), word.end(), [](char c) { return is_ascii_digit(c) || c == '.' || c == '/'; }));
}

// The lines of credential files that name no secret: a SASL password map's "host user:SECRET"
// (Postfix's sasl_passwd) and a PPP secrets file's "client server SECRET addresses"
// (chap-secrets, pap-secrets). Returns whether the line was one.
bool read_credential_line(std::string_view text, const std::vector<Word>& words, HiddenRanges& hidden) {
  if (words.size() == 2 && reads_as_relay_host(word_text(text, words[0]))) {
    const std::string_view pair = word_text(text, words[1]);
    const size_t colon = pair.find(':');
    // The user is named ("relay@corp", "apikey"); "443:tcp" is a port and its protocol; a quoted
    // or braced word is code ("flags.json: '{\"a\": 1}'").
    if (colon == std::string_view::npos || colon + 1 == pair.size() ||
        pair.find_first_of("/{}\"'") != std::string_view::npos ||
        std::none_of(pair.begin(), pair.begin() + static_cast<std::ptrdiff_t>(colon), is_ascii_alpha)) {
      return false;
    }
    hidden.add(text, words[1].from + colon + 1, words[1].to);
    return true;
  }
  if (words.size() != 4 || !reads_as_address_field(word_text(text, words[3]))) return false;
  const std::string_view server = word_text(text, words[1]);
  const std::string_view secret = word_text(text, words[2]);
  const bool quoted = secret.size() > 2 && is_quote(secret.front()) && secret.back() == secret.front();
  if (server != "*" &&
      !std::all_of(server.begin(), server.end(), [](char c) { return is_word_char(c) || is_quote(c); })) {
    return false;
  }
  if (!quoted && !is_value_shaped(secret)) return false;
  hidden.add(text, words[2].from + (quoted ? 1 : 0), words[2].to - (quoted ? 1 : 0));
  return true;
}

// A configuration line of a directive named as a secret and its value alone ("rootpw X", "bindpw
// X", "masterauth X"): the value goes unless it is a word of letters ("password required",
// "token expired" stay). Returns whether the line was one.
bool read_directive_line(std::string_view text, const std::vector<Word>& words, HiddenRanges& hidden) {
  // A device's "set" line gives its setting's path first ("set protocols bgp group g neighbor
  // 203.0.113.9 authentication-key \"X\"", "set vpn ipsec ... pre-shared-secret X").
  const bool set_line = words.size() > 2 && ascii_lower(word_text(text, words[0])) == "set";
  // An app password as Google shows it, four groups of four letters ("password wxkq ptzr hvnm ybsd").
  constexpr size_t kAppPasswordGroups = 4;
  if (words.size() == kAppPasswordGroups + 1 && name_secrecy(word_text(text, words[0])) == NameSecrecy::kCertain &&
      std::all_of(words.begin() + 1, words.end(), [&text](const Word& group) {
        const std::string_view letters = word_text(text, group);
        return letters.size() == 4 && std::all_of(letters.begin(), letters.end(), is_ascii_lower);
      })) {
    hidden.add(text, words[1].from, words.back().to);
    return true;
  }
  if (words.size() != 2 && !set_line) return false;
  const std::string_view name = word_text(text, words[words.size() - 2]);
  const std::string_view value = word_text(text, words.back());
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_word_char(c) || c == '.'; }) ||
      name_secrecy(name) != NameSecrecy::kCertain) {
    return false;
  }
  // Words ("token expired") and numbers or versions ("Secrets 2024", "credentials v2") are no value,
  // nor an operator whose value is on the next line ("secret_key_base =").
  if (std::none_of(value.begin(), value.end(), is_ascii_alnum)) return false;
  const std::string_view digits = value.starts_with('v') ? value.substr(1) : value;
  if (std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_alpha(c) || c == '-' || c == '.'; }) ||
      std::all_of(digits.begin(), digits.end(), [](char c) { return is_ascii_digit(c) || c == '.' || c == '-'; })) {
    return false;
  }
  hide_word(text, words.back(), hidden);
  return true;
}

// A network device's configuration line that gives a secret with its encryption type before it
// ("username ops privilege 15 secret 0 X", "enable password 7 0822455D0A16"): the last word after
// "secret" or "password" and a type of one or two digits. Returns whether the line was one.
bool read_typed_secret_line(std::string_view text, const std::vector<Word>& words, HiddenRanges& hidden) {
  if (words.size() < 3) return false;
  const std::string_view type = word_text(text, words[words.size() - 2]);
  const std::string lower = ascii_lower(word_text(text, words[words.size() - 3]));
  if ((lower != "secret" && lower != "password" && lower != "key") || type.empty() || type.size() > 2 ||
      !std::all_of(type.begin(), type.end(), is_ascii_digit)) {
    return false;
  }
  hide_word(text, words.back(), hidden);
  return true;
}

// A configuration line that ends with a word naming a secret and a "user:secret" pair (haproxy's
// "stats auth admin:X", "credentials bob:X"): what follows the colon goes when it reads as a
// value. Returns whether the line was one.
bool read_secret_pair_line(std::string_view text, const std::vector<Word>& words, HiddenRanges& hidden) {
  if (words.size() < 2) return false;
  const std::string_view name = word_text(text, words[words.size() - 2]);
  const std::string_view pair = word_text(text, words.back());
  const size_t colon = pair.find(':');
  if (colon == std::string_view::npos || colon == 0 || name_secrecy(name) != NameSecrecy::kCertain ||
      !std::all_of(pair.begin(), pair.begin() + static_cast<std::ptrdiff_t>(colon),
                   [](char c) { return is_word_char(c) || c == '.' || c == '@'; }) ||
      !is_value_shaped(pair.substr(colon + 1))) {
    return false;
  }
  hidden.add(text, words.back().from + colon + 1, words.back().to);
  return true;
}

// A line of a protocol session: the command after the prompts and an IMAP tag, or a command to a
// services bot anywhere on the line.
void read_protocol_line(std::string_view text, size_t from, size_t to, HiddenRanges& hidden) {
  const std::vector<Word> words = line_words(text, from, to);
  if (read_credential_line(text, words, hidden) || read_directive_line(text, words, hidden) ||
      read_secret_pair_line(text, words, hidden) || read_typed_secret_line(text, words, hidden)) {
    return;
  }
  size_t at = 0;
  while (at < words.size() && one_of(ascii_lower(word_text(text, words[at])), kPromptWords)) ++at;
  // A session typed through printf or echo ("printf 'AUTH x\r\n...' | nc host 6379", its escapes
  // read through): the command follows the program's options and the opening quote.
  if (at < words.size() && (word_text(text, words[at]) == "printf" || word_text(text, words[at]) == "echo")) {
    const size_t program = at++;
    while (at < words.size() && text[words[at].from] == '-') ++at;
    if (at < words.size() && is_quote(text[words[at].from])) {
      const size_t open = words[at].from;
      const size_t close = text.substr(open + 1, to - open - 1).find(text[open]);
      const std::vector<Word> typed =
          line_words(text, open + 1, close == std::string_view::npos ? to : open + 1 + close);
      for (const ProtocolCommand& command : kProtocolCommands) {
        if (!typed.empty() && !command.tagged && hide_argument(text, typed, 0, command, hidden)) return;
      }
    }
    at = program;
  }
  // An IMAP tag is a short word with a digit in it ("a001", "x7").
  const bool tag = at < words.size() && words[at].to - words[at].from <= 8 &&
                   std::any_of(text.begin() + static_cast<std::ptrdiff_t>(words[at].from),
                               text.begin() + static_cast<std::ptrdiff_t>(words[at].to), is_ascii_digit);
  for (const ProtocolCommand& command : kProtocolCommands) {
    if (command.tagged && !tag) continue;
    const size_t first = at + (command.tagged ? 1 : 0);
    if (first < words.size() && hide_argument(text, words, first, command, hidden)) return;
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (word_text(text, words[i]) != ":") continue;
    for (const ProtocolCommand& kind : kSecretKinds) {
      if (hide_argument(text, words, i + 1, kind, hidden)) return;
    }
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string lower = ascii_lower(word_text(text, words[i]));
    if (!one_of(lower, kServiceNames) &&
        !(lower == "/msg" && ascii_iequals(word_text(text, words[i + 1]), "nickserv"))) {
      continue;
    }
    for (size_t j = i + 1; j < std::min(words.size(), i + 3); ++j) {
      for (const ProtocolCommand& command : kServiceCommands) {
        if (hide_argument(text, words, j, command, hidden)) return;
      }
    }
  }
}

// A stored procedure that takes passwords: the places of its password arguments (1 for the first)
// and the names it takes them by.
struct Procedure {
  std::string_view name;
  std::array<size_t, 2> places;
  std::array<std::string_view, 2> names;
};

constexpr Procedure kProcedures[] = {
    {"sp_addlogin", {2, 0}, {"@passwd", ""}},
    {"sp_password", {1, 2}, {"@old", "@new"}},
    {"sp_addapprole", {2, 0}, {"@password", ""}},
    {"sp_setapprole", {2, 0}, {"@password", ""}},
    {"sp_approlepassword", {2, 0}, {"@newpwd", ""}},
    {"sp_change_users_login", {4, 0}, {"@password", ""}},
    {"sp_addlinkedsrvlogin", {5, 0}, {"@rmtpassword", ""}},
};

// The end of one argument of a procedure call: its quoted literal ("N'...'" too), or up to a ","
// or the statement's end.
size_t argument_end(std::string_view text, size_t start) {
  size_t i = start;
  if (i < text.size() && (text[i] == 'N' || text[i] == 'n') && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  if (i < text.size() && is_quote(text[i])) {
    constexpr size_t kArgumentReach = 1024;
    const size_t close = text.substr(i + 1, kArgumentReach).find(text[i]);
    return close == std::string_view::npos ? std::min(text.size(), i + 1 + kArgumentReach) : i + 2 + close;
  }
  while (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != ')' && text[i] != '\n') ++i;
  return i;
}

// Hides an argument when it is a literal: a quoted text; NULL, a variable and a number stay.
void hide_argument_literal(std::string_view text, size_t from, size_t to, HiddenRanges& hidden) {
  size_t at = from;
  if (at < to && (text[at] == 'N' || text[at] == 'n') && at + 1 < to && text[at + 1] == '\'') ++at;
  if (at >= to || !is_quote(text[at]) || to - at < 3) return;
  hidden.add(text, at + 1, to - 1);
}

// Reads the arguments of the procedure call whose name ends at `pos`; returns where reading goes on.
size_t read_procedure(std::string_view text, size_t pos, const Procedure& procedure, HiddenRanges& hidden) {
  size_t place = 1;
  size_t i = pos;
  while (place <= 8 && i < text.size()) {
    while (i < text.size() && (is_blank_or_tab(text[i]) || text[i] == '(')) ++i;
    size_t value = i;
    bool named_secret = false;
    if (i < text.size() && text[i] == '@') {
      size_t name_end = i + 1;
      while (name_end < text.size() && is_word_char(text[name_end])) ++name_end;
      const std::string name = ascii_lower(text.substr(i, name_end - i));
      size_t eq = name_end;
      while (eq < text.size() && is_blank_or_tab(text[eq])) ++eq;
      if (eq < text.size() && text[eq] == '=') {
        named_secret = one_of(name, procedure.names) && !name.empty();
        value = eq + 1;
        while (value < text.size() && is_blank_or_tab(text[value])) ++value;
      }
    }
    const size_t end = argument_end(text, value);
    const bool by_place =
        value == i && std::find(procedure.places.begin(), procedure.places.end(), place) != procedure.places.end();
    if (named_secret || by_place) hide_argument_literal(text, value, end, hidden);
    i = end;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i >= text.size() || text[i] != ',') return i;
    ++i;
    ++place;
  }
  return i;
}

// Keys whose value names a user and, after a colon, the user's secret ("-o user=bob:X", squid's
// "login=bob:X").
constexpr std::string_view kUserPairKeys[] = {"user", "login", "userpass", "credentials", "auth"};

// Hides the secret of the "name:secret" value that starts at `from`; returns where it ends.
size_t hide_pair_secret(std::string_view text, size_t from, HiddenRanges& hidden) {
  size_t end = from;
  while (end < text.size() && !is_value_delimiter(text[end])) ++end;
  const std::string_view value = text.substr(from, end - from);
  const size_t colon = value.find(':');
  // A URL ("user=http://..."), a host and port ("login=db:5432") and a value without a name stay.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size() ||
      value.find("//") != std::string_view::npos ||
      std::all_of(value.begin() + static_cast<std::ptrdiff_t>(colon) + 1, value.end(), is_ascii_digit) ||
      is_reference_value(text, from + colon + 1)) {
    return end;
  }
  hidden.add(text, from + colon + 1, end);
  return end;
}

}  // namespace

bool may_hold_protocol_secret(std::string_view lower) {
  constexpr std::string_view kPieces[] = {"pass ", "login ",   "community", "com2sec", ":",      "*",
                                          "oper ", "nickserv", "/ns ",      "pw",      "secret", "token",
                                          "key",   "auth",     "user ",     "password"};
  return std::any_of(std::begin(kPieces), std::end(kPieces),
                     [&lower](std::string_view piece) { return lower.find(piece) != std::string_view::npos; });
}

std::string redact_protocol_secrets(std::string_view text) {
  HiddenRanges hidden;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    read_protocol_line(text, from, to, hidden);
    // A device's configuration typed as one line of commands ("ssh sw 'configure terminal ;
    // username ops secret 0 X ; end'"): each command between " ; " is a line of its own.
    const std::string_view line = text.substr(from, to - from);
    for (size_t semicolon = line.find(" ; "); semicolon != std::string_view::npos;) {
      const size_t next = line.find(" ; ", semicolon + 3);
      const size_t end = next == std::string_view::npos ? line.size() : next;
      read_typed_secret_line(text, line_words(text, from + semicolon + 3, from + end), hidden);
      semicolon = next;
    }
    from = to + 1;
  }
  return hidden.applied(text);
}

std::string redact_user_pairs(std::string_view text) {
  HiddenRanges hidden;
  size_t next = 0;
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', std::max(next, eq + 1))) {
    size_t start = eq;
    while (start > 0 && eq - start < 16 && is_ascii_alpha(text[start - 1])) --start;
    if (start > 0 && is_word_char(text[start - 1])) continue;
    if (!one_of(ascii_lower(text.substr(start, eq - start)), kUserPairKeys)) continue;
    next = hide_pair_secret(text, eq + 1, hidden);
  }
  return hidden.applied(text);
}

std::string redact_procedure_passwords(std::string_view text) {
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t pos = lower.find("sp_");
  while (pos != std::string::npos) {
    size_t next = pos + 3;
    const bool word_start = pos == 0 || !is_word_char(lower[pos - 1]);
    for (const Procedure& procedure : kProcedures) {
      const size_t end = pos + procedure.name.size();
      if (!word_start || lower.compare(pos, procedure.name.size(), procedure.name) != 0 ||
          (end < lower.size() && is_word_char(lower[end]))) {
        continue;
      }
      next = std::max(next, read_procedure(text, end, procedure, hidden));
      break;
    }
    pos = lower.find("sp_", next);
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
