// Literals that code hands a call as a secret: by the secret's name before them, by their place
// among a credential call's arguments, or as PowerShell's secure string.
#include "redaction/arguments.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/literals.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// Whether the call whose "(" is at `open` reads a value with a default rather than setting one
// ("os.environ.get('SECRET_KEY', 'dev')", "getenv(...)", "env('DB_PASSWORD', '')").
bool calls_a_getter(std::string_view text, size_t open) {
  constexpr size_t kLongestCallee = 64;
  size_t start = open;
  while (start > 0 && open - start < kLongestCallee && (is_ascii_alnum(text[start - 1]) || text[start - 1] == '_')) {
    --start;
  }
  const std::string callee = ascii_lower(text.substr(start, open - start));
  return callee.starts_with("get") || callee == "env" || callee == "config";
}

// Calls that take a credential as a positional argument: the callee's name and the argument
// (from 0) that is the password or key.
struct CredentialCall {
  std::string_view callee;
  size_t argument;
};
constexpr CredentialCall kCredentialCalls[] = {
    {"Fernet", 0},
    {"hmacShaKeyFor", 0},  // jjwt's signing key from its bytes
    {"SecretKeySpec", 0},  // Java's key from its bytes
    {"NetworkCredential", 1},
    {"PSCredential", 1},
    {"HTTPBasicAuth", 1},
    {"HTTPDigestAuth", 1},
    {"HttpBasicAuth", 1},
    {"BasicAuth", 1},
    {"SetBasicAuth", 1},
    {"basic_auth", 1},
    {"UsernamePasswordCredentials", 1},
    {"PasswordAuthentication", 1},
    {"UsernamePasswordAuthenticationToken", 1},
    {"login", 1},
    {"auth", 1},
    {"PlainAuth", 2},
    {"getConnection", 2},
    {"PDO", 2},
    {"mysqli", 2},
    {"mysqli_connect", 2},
    {"changeUserPassword", 1},
    {"mysql_connect", 2},
    {"SimpleCredentials", 1},
    {"Credentials", 3},  // sbt: realm, host, user, password
    {"simple_bind_s", 1},
    {"simple_bind", 1},
};

// The callee whose "(" is at `open`: the name just before it, or the name a tuple is assigned to
// ("auth=('user', 'pw')").
std::string_view callee_before(std::string_view text, size_t open) {
  constexpr size_t kLongestCallee = 64;
  size_t end = open;
  while (end > 0 && open - end < kLongestCallee && is_blank_or_tab(text[end - 1])) --end;
  const bool assigned = end > 0 && (text[end - 1] == '=' || text[end - 1] == ':');
  if (assigned) {
    --end;
    while (end > 0 && open - end < kLongestCallee && is_blank_or_tab(text[end - 1])) --end;
  } else if (end != open) {
    return {};
  }
  size_t start = end;
  while (start > 0 && end - start < kLongestCallee && (is_ascii_alnum(text[start - 1]) || text[start - 1] == '_')) {
    --start;
  }
  const std::string_view name = text.substr(start, end - start);
  return assigned && name != "auth" ? std::string_view() : name;
}

// The arguments of the call whose "(" is at `open`, split at the commas outside quotes and
// brackets, each without the blanks before it, and where reading them ended.
struct CallArguments {
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t end = 0;
};

CallArguments call_arguments(std::string_view text, size_t open) {
  constexpr size_t kReach = 512;  // how far a call's arguments are read
  constexpr size_t kMostArguments = 8;
  CallArguments arguments;
  const size_t reach = std::min(text.size(), open + kReach);
  size_t depth = 0;
  size_t i = open + 1;
  size_t argument_start = i;
  while (i < reach && arguments.ranges.size() < kMostArguments) {
    const char c = text[i];
    if (is_quote(c)) {
      const size_t close = text.substr(0, reach).find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      size_t from = argument_start;
      while (from < i && (is_blank_or_tab(text[from]) || text[from] == '\n' || text[from] == '\r')) ++from;
      arguments.ranges.emplace_back(from, i);
      if (c == ')') break;
      argument_start = i + 1;
    }
    ++i;
  }
  arguments.end = i;
  return arguments;
}

// The text of the string literal an argument is ("'x'", "b\"x\"", "String::from(\"x\")"), or an
// empty range at 0 when it is none.
std::pair<size_t, size_t> literal_text(std::string_view text, std::pair<size_t, size_t> argument) {
  size_t from = argument.first;
  while (from < argument.second && is_blank_or_tab(text[from])) ++from;
  if (const size_t inner = wrapped_literal_start(text, from); inner != std::string_view::npos) from = inner;
  const size_t prefix = literal_prefix_length(text, from);
  if (from + prefix >= argument.second || !is_quote(text[from + prefix])) return {0, 0};
  const auto [value_from, value_to] = prefixed_literal_text(text, from, prefix);
  if (value_to > argument.second || value_to <= value_from || is_reference_value(text, value_from)) return {0, 0};
  return {value_from, value_to};
}

void hide_literal_argument(std::string_view text, std::pair<size_t, size_t> argument, HiddenRanges& hidden) {
  const auto [from, to] = literal_text(text, argument);
  if (to > from) hidden.add(text, from, to);
}

// The literal without the backslashes before its signs ("Camel\\@Oasis99" is "Camel@Oasis99").
std::string without_sign_escapes(std::string_view literal) {
  std::string plain;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size() && !is_ascii_alnum(literal[i + 1])) continue;
    plain += literal[i];
  }
  return plain;
}

// Setters of a configuration by a key's name ("spark.conf.set(\"fs.azure.account.key.lake...\", X)",
// "props.setProperty(\"mail.smtp.password\", X)").
constexpr std::string_view kKeyedSetters[] = {"set", "setProperty", "put", "setString", "setConf", "Set", "SetString"};

// Hides the value such a setter gives a key whose name says it is a secret, when it reads as one.
void hide_keyed_setting(std::string_view text, size_t open, std::string_view callee, HiddenRanges& hidden) {
  if (!one_of(callee, kKeyedSetters)) return;
  const CallArguments arguments = call_arguments(text, open);
  if (arguments.ranges.size() != 2) return;
  const auto [name_from, name_to] = literal_text(text, arguments.ranges[0]);
  const auto [from, to] = literal_text(text, arguments.ranges[1]);
  if (name_to <= name_from || to <= from) return;
  const std::string_view name = text.substr(name_from, name_to - name_from);
  const std::string_view value = text.substr(from, to - from);
  if (name_secrecy(name) != NameSecrecy::kNone && reads_as_told_value(value)) {
    hidden.add(text, from, to);
  }
}

// Calls that encode what Basic authentication sends ("base64Encode(utf8.encode('user:pw'))",
// "btoa('user:pw')", "b64encode(b'user:pw')").
constexpr std::string_view kEncoders[] = {"encode",         "base64Encode",   "btoa",           "b64encode",
                                          "encodeToString", "EncodeToString", "encodebytes",    "strict_encode64",
                                          "encode64",       "base64_encode",  "ToBase64String", "encodeBase64"};

// Hides the password of a "user:password" literal that such a call encodes, when it reads as one.
void hide_encoded_user_pair(std::string_view text, size_t open, std::string_view callee, HiddenRanges& hidden) {
  if (!one_of(callee, kEncoders)) return;
  const CallArguments arguments = call_arguments(text, open);
  if (arguments.ranges.empty()) return;
  const auto [from, to] = literal_text(text, arguments.ranges[0]);
  const std::string_view literal = text.substr(from, to - from);
  const size_t colon = literal.find(':');
  if (to <= from || colon == 0 || colon == std::string_view::npos ||
      literal.find_first_of(" /") != std::string_view::npos) {
    return;
  }
  const std::string_view secret = literal.substr(colon + 1);
  if (reads_as_told_value(secret)) hidden.add(text, from + colon + 1, to);
}

// Whether a callee sets a secret from its one argument: a setter or a builder's step named for it
// ("setPassword", "set_password", "withApiKey", ".password(...)", ".apiKey(...)").
bool sets_a_secret(std::string_view callee) {
  constexpr std::string_view kBuilderNames[] = {"password", "passphrase", "secret", "token", "apiKey", "api_key"};
  if (one_of(callee, kBuilderNames)) return true;
  // Go's and C#'s capitalised names ("ssh.Password(...)", "new ApiKey(...)").
  if (!callee.empty() && is_ascii_upper(callee.front())) {
    std::string lowered(callee);
    lowered.front() = ascii_lower(lowered.front());
    if (one_of(std::string_view(lowered), kBuilderNames)) return true;
  }
  for (const std::string_view prefix : {"set", "with"}) {
    if (!callee.starts_with(prefix) || callee.size() <= prefix.size()) continue;
    std::string_view rest = callee.substr(prefix.size());
    if (rest.front() == '_') rest.remove_prefix(1);
    if (!rest.empty() && (is_ascii_upper(rest.front()) || callee[prefix.size()] == '_') &&
        name_secrecy(rest) == NameSecrecy::kCertain) {
      return true;
    }
  }
  return false;
}

// Whether the call whose "(" is at `open` opens a connection or a session with a user's
// credentials: "connect", "login", "authenticate", "bind", or a "new", "start" or "basic" of a name
// that says so ("Net::SMTP.start", "Credentials::new", "Credentials.basic").
bool is_connecting_call(std::string_view text, size_t open, std::string_view callee) {
  constexpr std::string_view kConnecting[] = {"connect", "login", "authenticate", "bind",
                                              "signin",  "logon", "newdialer",    "dialer"};
  constexpr std::string_view kMaking[] = {"new", "start", "basic", "create"};
  constexpr std::string_view kSaysSo[] = {"cred", "auth", "login", "smtp", "imap",  "ftp",
                                          "ldap", "mail", "sql",   "db",   "client"};
  constexpr size_t kQualifierReach = 40;
  const std::string lower = ascii_lower(callee);
  // A type named for credentials ("BasicAWSCredentials", "NetworkCredential") takes them.
  if (one_of(lower, kConnecting) || lower.ends_with("credentials") || lower.ends_with("credential") ||
      lower.ends_with("connection")) {
    return true;  // "openConnection host vhost user pass" of Haskell's amqp too
  }
  if (!one_of(lower, kMaking)) return false;
  const size_t callee_start = open - callee.size();
  const size_t from = callee_start > kQualifierReach ? callee_start - kQualifierReach : 0;
  std::string qualifier = ascii_lower(text.substr(from, callee_start - from));
  if (const size_t line = qualifier.find_last_of("\n ("); line != std::string::npos) qualifier.erase(0, line + 1);
  return std::any_of(std::begin(kSaysSo), std::end(kSaysSo),
                     [&qualifier](std::string_view word) { return qualifier.find(word) != std::string::npos; });
}

// An option's value by the option's name: "curl_easy_setopt(h, CURLOPT_USERPWD, \"u:X\")" (the
// name as the argument before), or "addValue(X, forHTTPHeaderField: \"X-Api-Key\")" and
// "setValue(X, forKey: \"password\")" (the name labelled after the value, `keyed`).
void hide_named_option_values(std::string_view text, const CallArguments& arguments, bool keyed, HiddenRanges& hidden) {
  for (size_t i = 1; i < arguments.ranges.size(); ++i) {
    const auto [from, to] = arguments.ranges[i - 1];
    if (!keyed) {
      const std::string_view name = text.substr(from, to - from);
      if (std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; }) &&
          name_secrecy(name) == NameSecrecy::kCertain) {
        hide_literal_argument(text, arguments.ranges[i], hidden);
      }
      continue;
    }
    std::string_view label =
        text.substr(arguments.ranges[i].first, arguments.ranges[i].second - arguments.ranges[i].first);
    if (!label.starts_with("forHTTPHeaderField:") && !label.starts_with("forKey:")) continue;
    const auto [name_from, name_to] =
        literal_text(text, {arguments.ranges[i].first + label.find(':') + 1, arguments.ranges[i].second});
    if (name_to > name_from && name_secrecy(text.substr(name_from, name_to - name_from)) == NameSecrecy::kCertain) {
      hide_literal_argument(text, arguments.ranges[0], hidden);
    }
  }
}

}  // namespace

std::string redact_secret_arguments(std::string_view text) {
  constexpr size_t kLongestName = 128;
  HiddenRanges hidden;
  size_t open = text.find('(');
  while (open != std::string_view::npos) {
    if (calls_a_getter(text, open)) {
      open = text.find('(', open + 1);
      continue;
    }
    size_t i = open + 1;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    size_t next = i;
    if (i < text.size() && is_quote(text[i])) {
      const char quote = text[i];
      const size_t name_start = i + 1;
      size_t name_end = name_start;
      while (name_end < text.size() && name_end - name_start <= kLongestName &&
             (is_name_char(text[name_end]) || text[name_end] == '.' || text[name_end] == ':')) {
        ++name_end;
      }
      size_t j = name_end + 1;
      while (j < text.size() && is_blank_or_tab(text[j])) ++j;
      const bool named = name_end > name_start && name_end < text.size() && text[name_end] == quote &&
                         j < text.size() && text[j] == ',';
      const NameSecrecy secrecy =
          named ? name_secrecy(text.substr(name_start, name_end - name_start)) : NameSecrecy::kNone;
      next = name_end;
      if (secrecy != NameSecrecy::kNone) {
        ++j;
        while (j < text.size() && is_blank_or_tab(text[j])) ++j;
        if (j < text.size() && is_quote(text[j])) {
          // The literal's text, unless the literal is the start of a concatenation.
          const size_t close = text.find(text[j], j + 1);
          const size_t to = close == std::string_view::npos ? text.size() : close;
          size_t after = std::min(to + 1, text.size());
          while (after < text.size() && is_blank_or_tab(text[after])) ++after;
          const bool joined = after < text.size() && (text[after] == '+' || text[after] == '.');
          if (!joined && !is_code_value(text, j) && hides_named_literal(text, j + 1, to, secrecy)) {
            hidden.add(text, j + 1, to);
          }
          next = to;
        }
      }
    }
    open = text.find('(', std::max(next, open + 1));
  }
  return hidden.applied(text);
}

std::string redact_credential_arguments(std::string_view text) {
  HiddenRanges hidden;
  size_t open = text.find('(');
  while (open != std::string_view::npos) {
    const std::string_view callee = callee_before(text, open);
    hide_encoded_user_pair(text, open, callee, hidden);
    hide_keyed_setting(text, open, callee, hidden);
    const CredentialCall* call = nullptr;
    for (const CredentialCall& candidate : kCredentialCalls) {
      if (candidate.callee == callee) call = &candidate;
    }
    size_t next = open + 1;
    const bool option_call = ascii_lower(callee).find("opt") != std::string::npos;
    const bool keyed_call = callee == "addValue" || callee == "setValue";
    const bool setter = sets_a_secret(callee);
    if (call != nullptr || option_call || keyed_call || setter || is_connecting_call(text, open, callee)) {
      const CallArguments arguments = call_arguments(text, open);
      if (setter) {
        if (arguments.ranges.size() == 1) hide_literal_argument(text, arguments.ranges[0], hidden);
      } else if (call != nullptr && call->argument < arguments.ranges.size()) {
        hide_literal_argument(text, arguments.ranges[call->argument], hidden);
      } else if (call != nullptr && arguments.ranges.size() == 1 && call->argument == 1) {
        // A password alone ("red:auth(\"X\")", Redis's AUTH without a user) when it reads as one.
        const auto [from, to] = literal_text(text, arguments.ranges[0]);
        if (to > from && is_value_shaped(text.substr(from, to - from))) hidden.add(text, from, to);
      } else if (option_call || keyed_call) {
        hide_named_option_values(text, arguments, keyed_call, hidden);
      } else if (call == nullptr) {
        // The user's name, then the password: a generated-looking literal right after a literal
        // (judged without the escapes of its signs: Perl writes "Camel\@Oasis99").
        for (size_t i = 1; i < arguments.ranges.size(); ++i) {
          const auto [from, to] = literal_text(text, arguments.ranges[i]);
          const std::string literal = without_sign_escapes(text.substr(from, to - from));
          if (to > from && literal_text(text, arguments.ranges[i - 1]).second > 0 && reads_as_told_value(literal)) {
            hide_literal_argument(text, arguments.ranges[i], hidden);
          }
        }
      }
      next = std::max(next, arguments.end);
    }
    open = text.find('(', next);
  }
  return hidden.applied(text);
}

std::string redact_secure_string_literals(std::string_view text) {
  constexpr std::string_view kCommand = "convertto-securestring";
  constexpr std::string_view kStringParameter = "-string";
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  for (size_t at = lower.find(kCommand); at != std::string::npos; at = lower.find(kCommand, at + 1)) {
    size_t i = at + kCommand.size();
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (lower.compare(i, kStringParameter.size(), kStringParameter) == 0) {
      i += kStringParameter.size();
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    }
    // A literal piped into it ("'...' | ConvertTo-SecureString -AsPlainText").
    size_t pipe = at;
    while (pipe > 0 && is_blank_or_tab(text[pipe - 1])) --pipe;
    if (pipe > 0 && text[pipe - 1] == '|') {
      size_t close = pipe - 1;
      while (close > 0 && is_blank_or_tab(text[close - 1])) --close;
      if (close > 0 && is_quote(text[close - 1])) {
        constexpr size_t kLongestLiteral = 256;
        const size_t from = close > kLongestLiteral ? close - kLongestLiteral : 0;
        const size_t open = text.substr(from, close - 1 - from).rfind(text[close - 1]);
        if (open != std::string_view::npos && from + open + 1 < close - 1 &&
            !is_reference_value(text, from + open + 1)) {
          hidden.add(text, from + open + 1, close - 1);
        }
      }
    }
    const size_t prefix = literal_prefix_length(text, i);
    if (i + prefix >= text.size() || !is_quote(text[i + prefix])) continue;
    const auto [from, to] = prefixed_literal_text(text, i, prefix);
    if (to > from && !is_reference_value(text, from)) hidden.add(text, from, to);
    at = std::max(at, to);
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
