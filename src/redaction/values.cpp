#include "redaction/values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "common/text.h"
#include "redaction/ranges.h"

namespace velkor::redaction {
namespace {

// Last words that name something beside the secret: its id, where it is kept, what it is called.
constexpr std::string_view kOtherThings[] = {
    "id",    "ids",    "path",      "file",       "dir",    "name",    "type",      "size",      "rule",
    "rules", "regex",  "pattern",   "policy",     "hint",   "prompt",  "label",     "length",    "placeholder",
    "field", "format", "validator", "validators", "hasher", "hashers", "algorithm", "algorithms"};
// Words before "token" in the name of a paging cursor.
constexpr std::string_view kPagingWords[] = {"page", "next", "continuation", "cursor", "resume", "sync"};

// Words that name a secret by themselves as a name's last word.
constexpr std::string_view kSecretWords[] = {
    "password", "passwd",   "passphrase",     "pass",        "secret",        "secrets",
    "token",    "auth",     "bearer",         "signature",   "apikey",        "creds",
    "psk",      "pat",      "credential",     "credentials", "authorization", "cookie",
    "sshpass",  "passcode", "authentication", "sessionid",   "jsessionid",    "phpsessid",
};

// Endings of one-word compounds that name a secret ("PGPASSWORD", "authtoken", "clientsecret").
constexpr std::string_view kSecretEndings[] = {
    "password", "passwd", "passphrase", "token", "secret", "apikey", "authkey", "accesskey", "privatekey", "secretkey",
};

// Words that make the "key" after them a credential ("API_KEY", "accountKey", "signing-key").
constexpr std::string_view kKeyQualifiers[] = {
    "api",        "access",    "secret",     "private",        "auth",      "client",  "signing",  "sign",
    "encryption", "encrypt",   "decryption", "master",         "account",   "license", "licence",  "subscription",
    "function",   "functions", "app",        "application",    "service",   "session", "shared",   "deploy",
    "webhook",    "admin",     "root",       "write",          "ingest",    "sdk",     "server",   "storage",
    "hmac",       "jwt",       "crypto",     "cipher",         "aes",       "rsa",     "user",     "personal",
    "rest",       "live",      "prod",       "authentication", "preshared", "unseal",  "recovery",
};

// Words that make the "key" after them a name in a store, an index or a map ("cache_key",
// "sort_key", "partition-key", "idempotencyKey"), not a credential.
constexpr std::string_view kKeyOfData[] = {
    "cache",  "sort", "primary", "foreign", "partition", "idempotency", "object", "hash",   "lookup",    "map",
    "dedup",  "row",  "index",   "group",   "message",   "public",      "pub",    "unique", "composite", "range",
    "bucket", "dict", "field",   "column",  "shard",     "cluster",     "join",   "order",
};

// The heads of one-word compounds ending in "pass" that name a password ("dnpass", "bindpass",
// "rootpass"); "bypass" and "compass" end alike.
constexpr std::string_view kPassCompoundHeads[] = {
    "dn",    "bind",       "root", "admin", "db",   "user", "smtp",   "imap", "pop",    "ldap",  "mail",
    "ftp",   "sql",        "vnc",  "wifi",  "auth", "api",  "app",    "sa",   "master", "store", "keystore",
    "trust", "truststore", "rpc",  "web",   "sftp", "ssh",  "radius", "snmp", "bmc",    "ipmi",  "vpn",
};

// Plural secret words that name a list of secrets by themselves ("passwords", "api_keys" by their
// "key" rule, "authTokens"); "secrets" and "credentials" are secret words already.
constexpr std::string_view kSecretPlurals[] = {"passwords", "passwds", "passphrases", "passcodes"};

// Words before a plural "tokens" that make it a count of a model's or a parser's tokens
// ("max_tokens", "input_tokens", "prompt_tokens"), not a list of credentials.
constexpr std::string_view kCountWords[] = {
    "max",    "min",        "num",       "number",    "total", "count", "input", "output", "prompt",
    "cached", "completion", "reasoning", "remaining", "used",  "limit", "all",   "new",    "word",
};

// Words before "tokens" that make them credentials ("auth_tokens", "accessTokens", "refresh-tokens").
constexpr std::string_view kTokenQualifiers[] = {
    "auth",   "access", "api",      "refresh", "bearer",   "oauth",   "id",      "session", "bot", "user",
    "client", "app",    "personal", "service", "security", "csrf",    "xsrf",    "reset",   "jwt", "deploy",
    "github", "gitlab", "slack",    "npm",     "pypi",     "discord", "webhook", "secret",
};

enum class WordSecrecy { kNone, kLikely, kCertain };

WordSecrecy word_secrecy(const std::vector<std::string>& words, size_t at) {
  const std::string& word = words[at];
  if (one_of(word, kSecretWords) || one_of(word, kSecretPlurals)) return WordSecrecy::kCertain;
  if (word == "tokens") {
    return at > 0 && one_of(words[at - 1], kTokenQualifiers) ? WordSecrecy::kCertain : WordSecrecy::kNone;
  }
  if (word.ends_with("tokens") && !one_of(std::string_view(word).substr(0, word.size() - 6), kCountWords)) {
    return WordSecrecy::kCertain;  // "authtokens", "accesstokens"
  }
  if (word.ends_with("keys")) {
    // "api_keys", "apikeys", "sort_keys": a list of what the singular names.
    std::vector<std::string> singular(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    singular.back().pop_back();
    return word_secrecy(singular, at);
  }
  for (const std::string_view ending : kSecretEndings) {
    if (word.ends_with(ending)) return WordSecrecy::kCertain;
  }
  if (word == "pwd") return words.size() > 1 ? WordSecrecy::kCertain : WordSecrecy::kLikely;
  // "olcRootPW", "BIND_PW": "pw" after another word.
  if (word == "pw" && at > 0) return WordSecrecy::kCertain;
  // "userpwd", "dbpwd"; the shell's "OLDPWD" is a folder.
  if (word.size() > 3 && word.ends_with("pwd") && word != "oldpwd") return WordSecrecy::kCertain;
  // A compound ending in "pw" ("bindpw", "rootpw", "SMTPPW") is a password's name.
  if (word.size() > 3 && word.ends_with("pw")) return WordSecrecy::kCertain;
  // A session's value is its bearer's credential ("BW_SESSION", "OP_SESSION_team"), though most
  // names with it choose a setting ("SESSION_TIMEOUT=1800").
  if (word == "session") return WordSecrecy::kLikely;
  // SNMP's community string is its password; "community" also names a project's people.
  if (word == "community") return WordSecrecy::kLikely;
  // "SIGNING" alone names a signing key; "SIGNING_ALG" names its algorithm.
  if (word == "signing" && words.size() == 1) return WordSecrecy::kLikely;
  // "appid" is some services' API key as a query parameter ("?appid=..."); others' numeric id.
  if (word == "appid" && words.size() == 1) return WordSecrecy::kLikely;
  if (word == "team" && words.front() == "x" && words.size() >= 3) return WordSecrecy::kCertain;
  if (word.size() > 4 && word.ends_with("pass") &&
      one_of(std::string_view(word).substr(0, word.size() - 4), kPassCompoundHeads)) {
    return WordSecrecy::kCertain;
  }
  if (word.ends_with("key")) {
    const std::string_view head = std::string_view(word).substr(0, word.size() - 3);
    const std::string_view before = head.empty() && at > 0 ? std::string_view(words[at - 1]) : head;
    if (one_of(before, kKeyOfData)) return WordSecrecy::kNone;
    return one_of(before, kKeyQualifiers) ? WordSecrecy::kCertain : WordSecrecy::kLikely;
  }
  return WordSecrecy::kNone;
}

// "256", "2", "v2": a number or version after what a name names.
bool is_number_word(std::string_view word) {
  if (word.starts_with('v') && word.size() > 1) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_ascii_digit);
}

std::string_view strip_around(std::string_view value) {
  while (!value.empty() && std::string_view("\"'([{<`").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  while (!value.empty() && std::string_view("\"')]}>`,.;:!?").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  return value;
}

bool is_number(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    return std::all_of(v.begin() + 2, v.end(), is_ascii_hex_digit);
  }
  if (v.empty() || !is_ascii_digit(v.front())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c) || c == '.' || c == ',' || c == '_'; });
}

// "30s", "1h", "3600ms", "10MB", "2.5GiB": a number and a short unit.
bool is_duration(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (is_ascii_digit(v[i]) || v[i] == '.')) ++i;
  if (i == 0 || !is_ascii_digit(v.front())) return false;
  const size_t unit = v.size() - i;
  return unit >= 1 && unit <= 7 && std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), is_ascii_alpha);
}

// Letters with inner "-", "_", "." or "'", and few upper-case humps for their length: words,
// names and camelCase identifiers, not mixed-case random letters.
bool is_plain_word(std::string_view v) {
  if (v.empty() || !is_ascii_alpha(v.front())) return false;
  size_t humps = 0;
  size_t letters = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (is_ascii_alpha(c)) {
      ++letters;
      if (is_ascii_upper(c) && i > 0 && is_ascii_lower(v[i - 1])) ++humps;
      continue;
    }
    if (c != '-' && c != '_' && c != '.' && c != '\'') return false;
  }
  return humps * 4 <= letters;
}

// A name piece that reads as made by hand: its parts (split at "_" and "-") do not switch between
// letters and digits over and over, nor mix both cases with digits.
bool looks_generated(std::string_view piece) {
  size_t start = 0;
  while (start <= piece.size()) {
    size_t end = piece.find_first_of("_-", start);
    if (end == std::string_view::npos) end = piece.size();
    const std::string_view part = piece.substr(start, end - start);
    size_t switches = 0;
    size_t humps = 0;
    bool digit = false;
    bool upper = false;
    bool lower = false;
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      digit = digit || is_ascii_digit(c);
      upper = upper || is_ascii_upper(c);
      lower = lower || is_ascii_lower(c);
      if (i == 0) continue;
      const char p = part[i - 1];
      if ((is_ascii_alpha(p) && is_ascii_digit(c)) || (is_ascii_digit(p) && is_ascii_alpha(c))) ++switches;
      if (is_ascii_lower(p) && is_ascii_upper(c)) ++humps;
    }
    if (part.size() >= 6 && switches >= 2) return true;
    if (part.size() >= 8 && digit && upper && lower) return true;
    if (part.size() >= 8 && humps * 4 > part.size()) return true;
    start = end + 1;
  }
  return false;
}

bool is_ordinary_piece(std::string_view piece) {
  if (piece.empty() || is_plain_word(piece) || is_number(piece) || is_duration(piece)) return true;
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; })) {
    return false;
  }
  return !looks_generated(piece);
}

double entropy_bits(std::string_view text) {
  std::array<size_t, 256> counts{};
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (const size_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(text.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

}  // namespace

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_ascii_upper(c) && i > 0 && (is_ascii_lower(name[i - 1]) || is_ascii_digit(name[i - 1])) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word += is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool names_secret_file(std::string_view path) {
  while (!path.empty() && (is_quote(path.back()) || path.back() == ')' || path.back() == ';')) path.remove_suffix(1);
  if (const size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::vector<std::string> words = name_words(path);
  constexpr std::string_view kHeld[] = {"pass", "secret", "token", "pwd", "cred"};
  constexpr std::string_view kWhole[] = {"apikey", "auth", "authinfo", "key", "keys"};
  bool secret = false;
  for (const std::string& word : words) {
    if (word == "pub" || word == "public") return false;
    secret = secret || one_of(word, kWhole) ||
             std::any_of(std::begin(kHeld), std::end(kHeld),
                         [&word](std::string_view held) { return word.find(held) != std::string::npos; });
  }
  return secret;
}

NameSecrecy name_secrecy(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  while (words.size() > 1 && is_number_word(words.back())) words.pop_back();
  // Rails's "SECRET_KEY_BASE" is the key itself.
  if (words.size() > 2 && words.back() == "base" && words[words.size() - 2] == "key") words.pop_back();
  if (words.empty() || one_of(words.back(), kOtherThings)) return NameSecrecy::kNone;
  // A digest of what the name goes on to name ("checksum/secret", "sha256_password_file").
  constexpr std::string_view kDigestWords[] = {"checksum", "digest", "sha", "sha1", "sha256", "sha512", "md5", "etag"};
  if (words.size() > 1 && one_of(std::string_view(words.front()), kDigestWords)) return NameSecrecy::kNone;
  // A mail's DKIM or ARC signature is public, as is what signs it in DNS.
  if (words.size() > 1 && (words.front() == "dkim" || words.front() == "arc")) return NameSecrecy::kNone;
  // A secret kept elsewhere, named to be found there ("existingSecret: app-db-credentials").
  if (words.size() > 1 && std::find(words.begin(), words.end() - 1, "existing") != words.end() - 1) {
    return NameSecrecy::kNone;
  }
  // A paging cursor ("nextPageToken", "continuation_token") only tells where a listing goes on.
  if (words.size() > 1 && words.back() == "token" &&
      std::any_of(words.begin(), words.end() - 1, [](const std::string& word) { return one_of(word, kPagingWords); })) {
    return NameSecrecy::kNone;
  }
  WordSecrecy last = word_secrecy(words, words.size() - 1);
  if (last == WordSecrecy::kCertain) return NameSecrecy::kCertain;
  if (last == WordSecrecy::kLikely) return NameSecrecy::kLikely;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (word_secrecy(words, i) != WordSecrecy::kNone) return NameSecrecy::kLikely;
  }
  return NameSecrecy::kNone;
}

namespace {

bool is_ordinary_word(std::string_view value) {
  const std::string_view v = strip_around(value);
  if (v.empty() || v.front() == '-') return true;
  // A word of letters beyond ASCII ("läuft", "пароль"), as a sentence in another language has.
  if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      std::all_of(v.begin(), v.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || is_ascii_alpha(c) || c == '-' || c == '\'';
      })) {
    return true;
  }
  constexpr std::string_view kSeparators = "/.:,=@?&#;+~";
  if (v.find_first_of(kSeparators) == std::string_view::npos) return is_ordinary_piece(v);
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = v.size();
    if (!is_ordinary_piece(v.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_ordinary_value(std::string_view value) {
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start && !is_ordinary_word(value.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool is_token_shaped(std::string_view value) {
  const std::string_view v = strip_around(value);
  if (v.size() < 20) return false;
  bool digit = false;
  bool upper = false;
  bool lower = false;
  for (const char c : v) {
    if (!is_ascii_alnum(c) && std::string_view("+/=_.~-").find(c) == std::string_view::npos) return false;
    digit = digit || is_ascii_digit(c);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  if ((digit ? 1 : 0) + (upper ? 1 : 0) + (lower ? 1 : 0) < 2) return false;
  return entropy_bits(v) >= 3.5 && !is_ordinary_value(v);
}

namespace {

// Values that choose a setting rather than hold a secret: "auth: none", "Authorization: required",
// "PASSWORD_HASHER=argon2id", "token_signing: RS256" (lower case).
constexpr std::string_view kSettingWords[] = {
    "none",
    "null",
    "nil",
    "undefined",
    "true",
    "false",
    "yes",
    "no",
    "on",
    "off",
    "required",
    "optional",
    "enabled",
    "disabled",
    "enable",
    "disable",
    "empty",
    "unset",
    "auto",
    "inherit",
    "ignore",
    "~",
    "oauth",
    "oauth2",
    "oidc",
    "saml",
    "ldap",
    "kerberos",
    "ntlm",
    "mtls",
    "sso",
    "argon2",
    "argon2id",
    "argon2i",
    "argon2d",
    "bcrypt",
    "scrypt",
    "pbkdf2",
    "md5",
    "sha1",
    "sha224",
    "sha256",
    "sha384",
    "sha512",
    "sha3",
    "blake2b",
    "blake3",
    "hs256",
    "hs384",
    "hs512",
    "rs256",
    "rs384",
    "rs512",
    "es256",
    "es384",
    "es512",
    "ps256",
    "ps384",
    "ps512",
    "eddsa",
    "ed25519",
    "hmac",
    "aes",
    "aes128",
    "aes256",
    "aes-128-gcm",
    "aes-256-gcm",
    "rsa",
    "plain",
    "pbkdf2_sha256",
    "pbkdf2_sha512",
    "read",
    "write",
    "read-write",
    "read-only",
    "public",
    "private",
    // Ways of authenticating that a setting chooses ("authentication: KUBERNETES", pg_hba's
    // "scram-sha-256").
    "kubernetes",
    "approle",
    "userpass",
    "iam",
    "cert",
    "jwt",
    "radius",
    "trust",
    "peer",
    "ident",
    "scram-sha-256",
    "cram-md5",
};

// Types that a declaration names after a secret's name ("password: str", "token: string;",
// "apiKey?: String", "secret: &str").
constexpr std::string_view kTypeNames[] = {
    "str",     "&str",   "string",   "String",    "bytes",        "int",         "bool", "boolean", "number", "any",
    "unknown", "Option", "Optional", "SecretStr", "SecretString", "SecretBytes", "char", "Secret",  "object",
};

}  // namespace

bool is_type_name(std::string_view value) {
  // GraphQL's non-null "String!" and a list of one ("[String!]!") name the same type.
  while (!value.empty() && (value.back() == ')' || value.back() == '?' || value.back() == ';' || value.back() == '!' ||
                            value.back() == ']')) {
    value.remove_suffix(1);
  }
  if (!value.empty() && value.front() == '[') value.remove_prefix(1);
  return one_of(value, kTypeNames);
}

namespace {

// Names of variables that hold a secret, as a value of their own ("self.password = password").
constexpr std::string_view kSecretVariables[] = {"password", "passwd",     "pwd",         "secret",
                                                 "token",    "passphrase", "credentials", "creds"};

// How far a value is read to tell code from a literal: a value is judged by how it opens.
constexpr size_t kValueCodeReach = 256;

// The verbs PowerShell's commands are named by ("Read-Host", "Get-Content", "Invoke-RestMethod").
constexpr std::string_view kPowerShellVerbs[] = {
    "add",     "approve",  "assert",     "backup",  "block",      "build",     "checkpoint",  "clear",     "close",
    "compare", "complete", "compress",   "confirm", "connect",    "convert",   "convertfrom", "convertto", "copy",
    "debug",   "deny",     "deploy",     "disable", "disconnect", "dismount",  "edit",        "enable",    "enter",
    "exit",    "expand",   "export",     "find",    "foreach",    "format",    "get",         "grant",     "group",
    "hide",    "import",   "initialize", "install", "invoke",     "join",      "limit",       "lock",      "measure",
    "merge",   "mount",    "move",       "new",     "open",       "optimize",  "out",         "ping",      "pop",
    "protect", "publish",  "push",       "read",    "receive",    "redo",      "register",    "remove",    "rename",
    "repair",  "request",  "reset",      "resize",  "resolve",    "restart",   "restore",     "resume",    "revoke",
    "save",    "search",   "select",     "send",    "set",        "show",      "skip",        "sort",      "split",
    "start",   "step",     "stop",       "submit",  "suspend",    "switch",    "sync",        "test",      "trace",
    "unblock", "undo",     "uninstall",  "unlock",  "unprotect",  "unpublish", "unregister",  "update",    "use",
    "wait",    "watch",    "where",      "write",
};

// "Read-Host -AsSecureString", "Get-Content secret.txt", "ConvertTo-SecureString $x": a command
// of PowerShell, named by an approved verb, "-" and a noun of letters, that a blank, a bracket or
// the end follows.
bool is_powershell_command(std::string_view v) {
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 16) return false;
  const std::string verb = ascii_lower(v.substr(0, dash));
  if (!is_ascii_upper(v.front()) || !one_of(std::string_view(verb), kPowerShellVerbs)) return false;
  size_t end = dash + 1;
  while (end < v.size() && is_ascii_alpha(v[end])) ++end;
  if (end - dash - 1 < 2 || !is_ascii_upper(v[dash + 1])) return false;
  return end == v.size() || std::string_view(" \t\r\n();|").find(v[end]) != std::string_view::npos;
}

bool is_quote_char(char c) { return c == '"' || c == '\''; }
bool is_identifier_start(char c) { return is_ascii_alpha(c) || c == '_' || c == '$'; }
bool is_identifier_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '$'; }

// "GITHUB_TOKEN", "db.password", "spring.datasource.password", "app-secret": the name of a
// variable, setting or key rather than its value: an upper-case name of two words or more, or a
// name of two words or more that names a secret.
bool names_a_key(std::string_view content) {
  if (content.empty() || content.size() > 128 || !is_ascii_alpha(content.front())) return false;
  bool upper = true;
  for (const char c : content) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != ':') return false;
    upper = upper && !is_ascii_lower(c);
  }
  if (name_words(content).size() < 2) return false;
  if (upper && content.find('_') != std::string_view::npos) return true;
  return name_secrecy(content) != NameSecrecy::kNone && content.find_first_of("._:") != std::string_view::npos &&
         is_ordinary_value(content);
}

// Programs that print a secret from where it is kept, as a command in backticks runs them.
constexpr std::string_view kSecretPrinters[] = {"pass",
                                                "gopass",
                                                "op",
                                                "bw",
                                                "lpass",
                                                "rbw",
                                                "security",
                                                "secret-tool",
                                                "keyring",
                                                "vault",
                                                "aws",
                                                "gcloud",
                                                "az",
                                                "cat",
                                                "gpg",
                                                "sops",
                                                "kubectl",
                                                "head",
                                                "kwallet-query",
                                                "systemd-creds",
                                                "doppler",
                                                "infisical",
                                                "pass-cli",
                                                "keepassxc-cli",
                                                "openssl",
                                                "tr",
                                                "base64",
                                                "jq",
                                                "yq",
                                                "awk",
                                                "sed"};

// A command in backticks, as the shell, mutt and Perl run one for its output ("`pass show
// mail/work`"): a program that prints a secret and its arguments.
bool is_backtick_command(std::string_view v) {
  if (v.size() < 4 || v.front() != '`') return false;
  const size_t close = v.find('`', 1);
  if (close == std::string_view::npos) return false;
  const std::string_view command = v.substr(1, close - 1);
  const size_t blank = command.find(' ');
  return blank != std::string_view::npos && one_of(command.substr(0, blank), kSecretPrinters);
}

// A variable of the shell, of a template or of Windows: "$PASS", "${PASS}", "$(cat pw.txt)",
// "%PASS%", "{{ secrets.PASS }}", "${{ secrets.PASS }}"; a placeholder of a format ("%s", "{0}")
// or a bind parameter of SQL ("$1", "?", ":pw").
bool is_reference(std::string_view v) {
  if (v.empty()) return false;
  if (v.starts_with("${") || v.starts_with("$(") || v.starts_with("{{") || v.starts_with("<%")) return true;
  if (is_backtick_command(v)) return true;
  // Swift's interpolation ("\\(token)").
  if (v.size() > 2 && v[0] == '\\' && v[1] == '(') return true;
  // make's "$$NAME" is the shell's "$NAME" in a recipe.
  if (v.size() > 2 && v[0] == '$' && v[1] == '$' && is_identifier_start(v[2])) return true;
  // A placeholder of a format: "{}", "{token}", "{0}", "{user.token!r}", "%s", "%(token)s".
  if (v.front() == '{') {
    size_t end = 1;
    while (end < v.size() && (is_identifier_char(v[end]) || v[end] == '.')) ++end;
    return end < v.size() && (v[end] == '}' || v[end] == '!' || v[end] == ':');
  }
  // The verbs of printf and of Go's fmt ("%s", "%w", "%+v", "%#x").
  if (v.size() >= 2 && v.front() == '%') {
    const size_t verb = (v[1] == '+' || v[1] == '#' || v[1] == '-') && v.size() >= 3 ? 2 : 1;
    if (v[1] == '(' || (std::string_view("sdrvqiwxXtpfgeuco").find(v[verb]) != std::string_view::npos &&
                        (v.size() == verb + 1 || !is_ascii_alnum(v[verb + 1])))) {
      return true;
    }
  }
  // Bind parameters of SQL: "$1", "?", ":name" ("WHERE password = $1").
  if (v.front() == '$' || v.front() == '?') {
    size_t end = 1;
    while (v.front() == '$' && end < v.size() && is_ascii_digit(v[end])) ++end;
    if ((v.front() == '?' || end > 1) && (end == v.size() || !is_ascii_alnum(v[end])) &&
        (end == v.size() || v[end] != '$')) {
      return true;
    }
  }
  // psql's variables in quotes (":'new_password'", ":\"name\"").
  if (v.size() >= 3 && v.front() == ':' && (v[1] == '\'' || v[1] == '"') && is_identifier_start(v[2])) return true;
  if (v.size() >= 2 && v.front() == ':' && is_identifier_start(v[1])) {
    size_t end = 1;
    while (end < v.size() && is_identifier_char(v[end])) ++end;
    if (is_ordinary_piece(v.substr(1, end - 1))) return true;
  }
  if (v.size() >= 2 && v.front() == '$' && is_identifier_start(v[1])) {
    size_t end = 1;
    while (end < v.size() && is_identifier_char(v[end])) ++end;
    return is_ordinary_piece(v.substr(1, end - 1));
  }
  if (v.size() >= 3 && v.front() == '%' && is_identifier_start(v[1])) {
    size_t end = 1;
    while (end < v.size() && (is_identifier_char(v[end]) || v[end] == '.')) ++end;
    return end < v.size() && v[end] == '%';
  }
  return false;
}

}  // namespace

// The small words that join a sentence, in English and in the languages people write labels in:
// a value of words with one of them is prose ("token: jeszcze nie wygenerowany").
constexpr std::string_view kJoiningWords[] = {
    "the",
    "a",
    "an",
    "to",
    "your",
    "our",
    "my",
    "its",
    "this",
    "that",
    "of",
    "for",
    "in",
    "on",
    "at",
    "by",
    "and",
    "or",
    "is",
    "are",
    "was",
    "be",
    "with",
    "from",
    "into",
    "as",
    "it",
    "we",
    "you",
    "if",
    "then",
    "not",
    "no",
    "here",
    "there",
    "will",
    "can",
    "should",
    "must",
    "all",
    "has",
    "have",
    "been",
    "were",
    "when",
    "which",
    "but",
    "please",
    "every",
    // The same small words of other languages people write labels in.
    "de",
    "het",
    "een",
    "van",
    "wordt",
    "niet",
    "und",
    "der",
    "die",
    "das",
    "ist",
    "nicht",
    "wird",
    "le",
    "la",
    "les",
    "et",
    "est",
    "pas",
    "el",
    "los",
    "es",
    "y",
    "il",
    "di",
    "che",
    "non",
    "o",
    "do",
    "da",
    "em",
    "que",
    "não",
    "nie",
    "jest",
    "się",
    "w",
    "na",
    "az",
    "egy",
    "és",
    "nem",
    "je",
    "ne",
    "se",
    "ei",
    "och",
    "inte",
    "är",
    "ikke",
    "er",
    "og",
    "ve",
    "bir",
    "değil",
    "và",
    "không",
    "не",
    "и",
    "в",
    "на",
};

bool reads_as_prose(std::string_view text, size_t start) {
  constexpr size_t kMostWords = 12;
  size_t words = 0;
  bool joined = false;
  size_t i = start;
  while (i < text.size() && text[i] != '\n' && text[i] != '\r' && words < kMostWords) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const size_t word_start = i;
    // Letters of any script ("lejárt", "не") make words as ASCII ones do.
    while (i < text.size() && (is_ascii_alpha(text[i]) || static_cast<unsigned char>(text[i]) >= 0x80)) ++i;
    if (i == word_start) {
      while (i < text.size() && is_ascii_digit(text[i])) ++i;  // a number ("every 30 days")
    }
    const std::string word = ascii_lower(text.substr(word_start, i - word_start));
    if (i < text.size() && (text[i] == ',' || text[i] == '.' || text[i] == '!' || text[i] == '?')) ++i;
    // A word that is no plain word ends what is read: a sentence of plain words before it counts
    // ("token: unexpected status from GET request to https://...").
    if (word.empty() || (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\r')) break;
    ++words;
    joined = joined || one_of(std::string_view(word), kJoiningWords);
  }
  return words >= 2 && joined;
}

bool is_setting_word(std::string_view value) {
  const std::string lower = ascii_lower(strip_around(value));
  return one_of(std::string_view(lower), kSettingWords);
}

bool is_reference_value(std::string_view text, size_t start) {
  std::string_view v = text.substr(start, kValueCodeReach);
  if (!v.empty() && is_quote_char(v.front())) v.remove_prefix(1);
  return is_reference(v);
}

namespace {

// How a value that opens with a bracket or a quote reads: a .NET type's member, a string literal
// that builds or names its value, a tuple of names; nothing when it opens otherwise.
std::optional<bool> judge_opening(std::string_view v) {
  // A .NET type's member ("[System.Environment]::GetEnvironmentVariable(...)").
  if (v.front() == '[') {
    size_t close = 1;
    while (close < v.size() && (is_identifier_char(v[close]) || v[close] == '.')) ++close;
    if (close > 1 && v.substr(close, 3) == "]::") return true;
  }
  size_t i = 0;
  // A string literal, with Python's and C#'s prefixes ("f'...'", "b\"...\"", "$\"...\"").
  while (i < v.size() && i < 2 && std::string_view("fFbBrRuU$@").find(v[i]) != std::string_view::npos) ++i;
  if (i < v.size() && (is_quote_char(v[i]) || v[i] == '`')) {
    const char quote = v[i];
    const size_t close = v.find(quote, i + 1);
    const std::string_view content =
        v.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    const bool template_literal = (quote == '`' || i > 0) && (content.find('{') != std::string_view::npos);
    return template_literal || is_reference(content) || (i == 0 && names_a_key(content));
  }
  // A tuple of names ("(user, password)").
  if (v.front() == '(') {
    const size_t close = v.find(')');
    const std::string_view inside = v.substr(1, close == std::string_view::npos ? 0 : close - 1);
    return inside.find(',') != std::string_view::npos && std::all_of(inside.begin(), inside.end(), [](char c) {
             return is_identifier_char(c) || c == '.' || c == ',' || c == ' ';
           });
  }
  return std::nullopt;
}

}  // namespace

bool is_code_value(std::string_view text, size_t start) {
  const std::string_view v = text.substr(start, kValueCodeReach);
  if (v.empty()) return false;
  if (is_reference(v) || is_powershell_command(v)) return true;
  if (const std::optional<bool> judged = judge_opening(v)) return *judged;
  size_t i = 0;
  while (i < v.size() && (v[i] == '&' || v[i] == '*' || v[i] == '!')) ++i;  // "&cfg.token", "!token"
  if (i >= v.size() || !is_identifier_start(v[i])) return false;
  const bool negated = v.front() == '!';
  // "new Token(...)", "await fetchToken()", "lambda: ...": an expression whatever follows.
  for (const std::string_view keyword : {"new ", "await ", "lambda ", "lambda:", "function ", "function(", "typeof ",
                                         "match ", "if ", "try ", "yield ", "return ", "raise ", "throw "}) {
    if (v.substr(i).starts_with(keyword)) return true;
  }
  // A chain of names ("a.b?.c::d->e") that a call, an index or a generic type follows, or that
  // has two names or more, all of them words rather than generated text.
  size_t names = 0;
  bool plain = true;
  while (i < v.size()) {
    const size_t name_start = i;
    while (i < v.size() && is_identifier_char(v[i])) ++i;
    const std::string_view name = v.substr(name_start, i - name_start);
    ++names;
    plain = plain && is_ordinary_piece(name) && !is_number(name);
    if (i >= v.size()) break;
    if (v[i] == '(' || v[i] == '[') return plain || names > 1;
    // A struct literal ("Token { kind }", "Credentials{...}").
    if (names == 1 && is_ascii_upper(name.front()) && plain &&
        (v[i] == '{' || (v[i] == ' ' && i + 1 < v.size() && v[i + 1] == '{'))) {
      return true;
    }
    if (v[i] == '<' && (is_ascii_upper(name.front()) || names > 1)) return plain;
    size_t next = i;
    if (v.substr(i, 2) == "?." || v.substr(i, 2) == "::" || v.substr(i, 2) == "->") {
      next = i + 2;
    } else if (v[i] == '.') {
      next = i + 1;
    } else {
      break;
    }
    // A dot before a digit goes on a word, not a chain ("Quince.Ledger.72" is a passphrase).
    if (next < v.size() && is_ascii_digit(v[next])) return false;
    if (next >= v.size() || !is_identifier_start(v[next])) break;
    i = next;
  }
  if (names > 1) return plain;
  if (names == 1 && one_of(v.substr(0, i), kTypeNames) && (i == v.size() || !is_ascii_alnum(v[i]))) return true;
  const std::string_view name = v.substr(negated ? 1 : 0, i - (negated ? 1 : 0));
  const bool letters = std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alpha(c); });
  const bool blank_after = i == v.size() || v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r';
  // A negation or a YAML tag ("!token", "!vault |").
  if (negated && letters && blank_after) return true;
  // A type after a field's name ("token: Token,", "auth: Auth | None").
  const bool type_follows =
      i < v.size() &&
      (std::string_view(",;)>").find(v[i]) != std::string_view::npos ||
       (v[i] == ' ' && i + 1 < v.size() && std::string_view("|={").find(v[i + 1]) != std::string_view::npos));
  if (letters && is_ascii_upper(name.front()) && plain && type_follows) return true;
  // A name that names a secret is a variable holding it ("api_key = apiKey;", "token =
  // access_token", "self.password = password"), not its value.
  const bool ends = i == v.size() || std::string_view(";,)\r\n").find(v[i]) != std::string_view::npos;
  if (ends && one_of(name, kSecretVariables)) return true;
  return ends && plain && name_words(name).size() > 1 && name_secrecy(name) != NameSecrecy::kNone;
}

size_t literal_prefix_length(std::string_view text, size_t start) {
  // Python's ("b", "f", "rb", "Rb"...), C#'s ("$", "@", "$@"), C++'s ("L", "u8", "LR").
  constexpr std::string_view kPrefixChars = "bBfFrRuUL8$@";
  constexpr size_t kLongestPrefix = 3;
  if (start > 0 && is_identifier_char(text[start - 1])) return 0;
  size_t i = start;
  while (i < text.size() && i - start < kLongestPrefix && kPrefixChars.find(text[i]) != std::string_view::npos) ++i;
  if (i == start || i >= text.size() || !is_quote_char(text[i])) return 0;
  if (text[start] == '8' || (i - start == kLongestPrefix && text.substr(start, 2) != "u8")) return 0;
  return i - start;
}

bool reads_as_path(std::string_view value) {
  if (!value.empty() && is_quote_char(value.front())) value.remove_prefix(1);
  if (value.starts_with("./") || value.starts_with("../") || value.starts_with("~/")) return true;
  if (!value.starts_with("/")) return false;
  // "/run/secrets/db_password", "/etc/app/password:ro", "/tmp": named folders, not one generated
  // word.
  size_t segments = 0;
  size_t start = 1;
  while (start < value.size()) {
    size_t end = start;
    while (end < value.size() &&
           (is_ascii_alnum(value[end]) || std::string_view("._-").find(value[end]) != std::string_view::npos)) {
      ++end;
    }
    if (end == start || !is_ordinary_piece(value.substr(start, end - start))) break;
    if (segments == 0 && is_plain_word(value.substr(start, end - start)) &&
        (end == value.size() || value[end] == '/' || value[end] == ':')) {
      ++segments;  // "/tmp", "/home/": a folder by its name
    }
    ++segments;
    if (end >= value.size() || value[end] != '/') break;
    start = end + 1;
  }
  return segments >= 2;
}

bool is_generated_body(std::string_view body) {
  constexpr size_t kMinBody = 30;
  if (body.size() < kMinBody) return false;
  size_t switches = 0;
  size_t letters = 0;
  size_t vowels = 0;
  bool digit = false;
  bool beyond_hex = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!is_ascii_alnum(c)) return false;
    digit = digit || is_ascii_digit(c);
    if (is_ascii_alpha(c)) {
      ++letters;
      if (std::string_view("aeiouAEIOU").find(c) != std::string_view::npos) ++vowels;
      beyond_hex = beyond_hex || !is_ascii_hex_digit(c);
    }
    if (i > 0 && is_ascii_digit(c) != is_ascii_digit(body[i - 1])) ++switches;
  }
  // A hash is hex alone. Names ("handlesLongNamesWithMoreThan30Characters2") switch between letters
  // and digits seldom and hold a word's share of vowels; generated letters hold about one in five.
  const bool reads_as_words = switches <= 3 && vowels * 4 >= letters;
  return digit && letters > 0 && beyond_hex && !reads_as_words && entropy_bits(body) >= 3.5;
}

}  // namespace velkor::redaction
