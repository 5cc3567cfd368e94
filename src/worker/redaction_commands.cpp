#include "worker/redaction_commands.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/text.h"
#include "worker/redaction.h"
#include "worker/redaction_ranges.h"

namespace velkor::worker {

namespace {

constexpr std::string_view kPassPrefix = "pass:";

// Which part of an option's value is the password.
enum class Take {
  kWhole,         // "-p S3cret"
  kAfterColon,    // "-u user:S3cret"; a value without a colon names the user alone
  kAfterPercent,  // "-U user%S3cret"
  kAfterComma,    // "-u user,S3cret"
};

struct PasswordOption {
  std::string_view option;
  Take take;
  bool glued;     // "-pS3cret", or "--user=name:S3cret" for a long option
  bool separate;  // "-p S3cret"
};

enum class Family {
  kNone,
  kMysql,      // mysql, mysqldump, mariadb...: "-pS3cret" only; a lone "-p" asks for the password
  kSshpass,    // sshpass -p
  kLogin,      // docker, podman, az, oc...: "-p" once the command holds "login"
  kCurl,       // curl -u / --user / -U / --proxy-user / --pass / --oauth2-bearer
  kHttpie,     // http, xh: -a / --auth
  kHtpasswd,   // htpasswd -b: the password is a positional word
  kOpenssl,    // openssl enc -k
  kZip,        // zip, unzip: -P
  kSevenZip,   // 7z, rar: "-pS3cret"
  kRedis,      // redis-cli -a / --pass
  kSqlcmd,     // sqlcmd, bcp: -P
  kMongo,      // mongosh, mongodump...: -p
  kSmb,        // smbclient, rpcclient: -U user%S3cret
  kLdap,       // ldapsearch and the other OpenLDAP clients: -w
  kSshKeygen,  // ssh-keygen -N / -P
  kLftp,       // lftp, and its "open" command: -u user,S3cret
  kEcho,       // echo, printf: what they print may be piped into "sudo -S"
  kSudo,       // sudo -S / --stdin reads the password from what is piped in
};

struct ProgramName {
  std::string_view name;
  Family family;
};

constexpr ProgramName kPrograms[] = {
    {"sshpass", Family::kSshpass},
    {"docker", Family::kLogin},
    {"podman", Family::kLogin},
    {"nerdctl", Family::kLogin},
    {"buildah", Family::kLogin},
    {"skopeo", Family::kLogin},
    {"helm", Family::kLogin},
    {"oras", Family::kLogin},
    {"finch", Family::kLogin},
    {"az", Family::kLogin},
    {"oc", Family::kLogin},
    {"cf", Family::kLogin},
    {"curl", Family::kCurl},
    {"http", Family::kHttpie},
    {"https", Family::kHttpie},
    {"xh", Family::kHttpie},
    {"xhs", Family::kHttpie},
    {"htpasswd", Family::kHtpasswd},
    {"openssl", Family::kOpenssl},
    {"zip", Family::kZip},
    {"unzip", Family::kZip},
    {"7z", Family::kSevenZip},
    {"7za", Family::kSevenZip},
    {"7zz", Family::kSevenZip},
    {"7zr", Family::kSevenZip},
    {"rar", Family::kSevenZip},
    {"unrar", Family::kSevenZip},
    {"redis-cli", Family::kRedis},
    {"sqlcmd", Family::kSqlcmd},
    {"bcp", Family::kSqlcmd},
    {"mongo", Family::kMongo},
    {"mongosh", Family::kMongo},
    {"mongodump", Family::kMongo},
    {"mongorestore", Family::kMongo},
    {"mongoexport", Family::kMongo},
    {"mongoimport", Family::kMongo},
    {"smbclient", Family::kSmb},
    {"rpcclient", Family::kSmb},
    {"ldapsearch", Family::kLdap},
    {"ldapadd", Family::kLdap},
    {"ldapmodify", Family::kLdap},
    {"ldapdelete", Family::kLdap},
    {"ldapwhoami", Family::kLdap},
    {"ldappasswd", Family::kLdap},
    {"ldapcompare", Family::kLdap},
    {"ldapmodrdn", Family::kLdap},
    {"ssh-keygen", Family::kSshKeygen},
    {"lftp", Family::kLftp},
    {"echo", Family::kEcho},
    {"printf", Family::kEcho},
    {"sudo", Family::kSudo},
};

// Database clients whose "-p" takes the password glued to it; the family's other programs
// ("mysqldump", "mysqladmin", "mariadb-dump") start with these names.
constexpr std::string_view kGluedPasswordClients[] = {"mysql", "mariadb"};

constexpr PasswordOption kMysqlOptions[] = {{"-p", Take::kWhole, true, false}};
constexpr PasswordOption kSshpassOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kLoginOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kCurlOptions[] = {
    {"-u", Take::kAfterColon, true, true}, {"--user", Take::kAfterColon, true, true},
    {"-U", Take::kAfterColon, true, true}, {"--proxy-user", Take::kAfterColon, true, true},
    {"--pass", Take::kWhole, true, true},  {"--oauth2-bearer", Take::kWhole, true, true},
};
constexpr PasswordOption kHttpieOptions[] = {{"-a", Take::kAfterColon, true, true},
                                             {"--auth", Take::kAfterColon, true, true}};
constexpr PasswordOption kOpensslOptions[] = {{"-k", Take::kWhole, false, true}};
constexpr PasswordOption kZipOptions[] = {{"-P", Take::kWhole, false, true}};
constexpr PasswordOption kSevenZipOptions[] = {{"-p", Take::kWhole, true, false}};
constexpr PasswordOption kRedisOptions[] = {{"-a", Take::kWhole, false, true}, {"--pass", Take::kWhole, true, true}};
constexpr PasswordOption kSqlcmdOptions[] = {{"-P", Take::kWhole, true, true}};
constexpr PasswordOption kMongoOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kSmbOptions[] = {{"-U", Take::kAfterPercent, true, true},
                                          {"--user", Take::kAfterPercent, true, true}};
constexpr PasswordOption kLdapOptions[] = {{"-w", Take::kWhole, true, true}};
constexpr PasswordOption kSshKeygenOptions[] = {{"-N", Take::kWhole, true, true}, {"-P", Take::kWhole, true, true}};
constexpr PasswordOption kLftpOptions[] = {{"-u", Take::kAfterComma, true, true},
                                           {"--user", Take::kAfterComma, true, true}};
// Java's keytool and jarsigner, whatever runs them.
constexpr PasswordOption kAnyProgramOptions[] = {
    {"-storepass", Take::kWhole, false, true},    {"-keypass", Take::kWhole, false, true},
    {"-srcstorepass", Take::kWhole, false, true}, {"-deststorepass", Take::kWhole, false, true},
    {"-srckeypass", Take::kWhole, false, true},   {"-destkeypass", Take::kWhole, false, true},
};

std::span<const PasswordOption> options_of(Family family) {
  switch (family) {
    case Family::kMysql:
      return kMysqlOptions;
    case Family::kSshpass:
      return kSshpassOptions;
    case Family::kLogin:
      return kLoginOptions;
    case Family::kCurl:
      return kCurlOptions;
    case Family::kHttpie:
      return kHttpieOptions;
    case Family::kOpenssl:
      return kOpensslOptions;
    case Family::kZip:
      return kZipOptions;
    case Family::kSevenZip:
      return kSevenZipOptions;
    case Family::kRedis:
      return kRedisOptions;
    case Family::kSqlcmd:
      return kSqlcmdOptions;
    case Family::kMongo:
      return kMongoOptions;
    case Family::kSmb:
      return kSmbOptions;
    case Family::kLdap:
      return kLdapOptions;
    case Family::kSshKeygen:
      return kSshKeygenOptions;
    case Family::kLftp:
      return kLftpOptions;
    case Family::kNone:
    case Family::kEcho:
    case Family::kSudo:
    case Family::kHtpasswd:
      break;
  }
  return {};
}

bool ends_shell_command(char c) { return c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r'; }
bool ends_word(char c) { return is_blank_or_tab(c) || ends_shell_command(c); }

bool names_glued_password_client(std::string_view name) {
  for (const std::string_view client : kGluedPasswordClients) {
    if (!name.starts_with(client)) continue;
    // "mysqldump", "mysqladmin", "mariadb-dump": the client family, not any word starting alike.
    const std::string_view tail = name.substr(client.size());
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return is_ascii_lower(c) || c == '-' || c == '_'; })) {
      return true;
    }
  }
  return false;
}

// The program a word names, without quotes, brackets, folders or a query or assignment before it.
Family family_named_by(std::string_view word) {
  while (!word.empty() && (is_quote(word.front()) || word.front() == '(' || word.front() == '`')) word.remove_prefix(1);
  while (!word.empty() && (is_quote(word.back()) || word.back() == ')' || word.back() == '`')) word.remove_suffix(1);
  if (const size_t cut = word.find_last_of("/=?"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  if (word.empty()) return Family::kNone;
  if (names_glued_password_client(word)) return Family::kMysql;
  for (const auto& program : kPrograms) {
    if (program.name == word) return program.family;
  }
  return Family::kNone;
}

// The end of a value starting at `start`. Inside a word that opened with `opened` (a quote), the
// value runs to that quote's partner; a value opening with a quote runs through its closing quote;
// otherwise to the end of the word, where a lone quote closing an outer string ("sh -c 'mysql
// -pX'") stays out.
size_t value_end(std::string_view text, size_t start, char opened) {
  if (opened != 0) {
    const size_t close = text.find(opened, start);
    return close == std::string_view::npos ? text.size() : close;
  }
  if (start < text.size() && is_quote(text[start])) {
    const size_t close = text.find(text[start], start + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  size_t end = start;
  while (end < text.size() && !ends_word(text[end])) {
    if (is_quote(text[end])) {
      if (end + 1 == text.size() || ends_word(text[end + 1])) break;
      const size_t close = text.find(text[end], end + 1);
      end = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    ++end;
  }
  return end;
}

class Redactor {
 public:
  explicit Redactor(std::string_view text) : text_(text) {}

  std::string run() {
    size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (ends_shell_command(c)) {
        // What echo or printf printed reaches the next command only through a single "|".
        const bool pipe = c == '|' && (i + 1 == text_.size() || text_[i + 1] != '|') && (i == 0 || text_[i - 1] != '|');
        piped_ = pipe && command_.family == Family::kEcho ? command_.printed : Range{};
        command_ = {};
        ++i;
        continue;
      }
      if (is_blank_or_tab(c)) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text_.size() && !ends_word(text_[end])) ++end;
      i = std::max(end, word(i, end));
    }
    return apply();
  }

 private:
  struct Range {
    size_t from = 0;
    size_t to = 0;
  };

  // What the words read so far in the current command say about the next ones.
  struct Command {
    Range printed;  // echo, printf: the words after the program's name
    Family family = Family::kNone;
    bool login = false;                       // the "login" of a kLogin program was seen
    const PasswordOption* pending = nullptr;  // the last word was an option whose value is the next word
    // htpasswd: "-b" seen, "-n" seen, the next word is a number ("-C 12"), positional words so far.
    bool batch = false;
    bool no_file = false;
    bool skip_next = false;
    int positional = 0;
  };

  // Reads the word [start, end); returns where reading goes on (past a quoted value that ran on).
  size_t word(size_t start, size_t end) {
    const std::string_view raw = text_.substr(start, end - start);
    const char opened = is_quote(raw.front()) ? raw.front() : 0;
    const size_t body = start + (opened != 0 ? 1 : 0);
    const bool option = body < end && text_[body] == '-';

    if (command_.pending != nullptr) {
      const PasswordOption* pending = std::exchange(command_.pending, nullptr);
      if (!option) return take(start, 0, pending->take);
    }
    if (command_.family == Family::kEcho && !(option && command_.printed.to == 0)) {
      if (command_.printed.to == 0) command_.printed.from = start;
      command_.printed.to = end;
      return end;
    }
    if (command_.family == Family::kSudo && option && piped_.to > piped_.from) {
      const std::string_view flags = text_.substr(body, end - body);
      const bool stdin_option =
          flags == "--stdin" || (!flags.starts_with("--") && flags.find('S') != std::string_view::npos);
      if (stdin_option) {
        hidden_.cover(text_, piped_.from, piped_.to);
        piped_ = {};
        return end;
      }
    }
    if (command_.family == Family::kHtpasswd && !option) {
      if (std::exchange(command_.skip_next, false)) return end;
      ++command_.positional;
      if (command_.batch && command_.positional == (command_.no_file ? 2 : 3)) return take(start, 0, Take::kWhole);
    }
    if (option) {
      if (command_.family == Family::kHtpasswd) {
        const std::string_view flags = text_.substr(body + 1, end - body - 1);
        command_.batch = command_.batch || flags.find('b') != std::string_view::npos;
        command_.no_file = command_.no_file || flags.find('n') != std::string_view::npos;
        command_.skip_next = !flags.empty() && (flags.back() == 'C' || flags.back() == 'r');
        return end;
      }
      const bool login_needed = command_.family == Family::kLogin && !command_.login;
      if (!login_needed) {
        if (const size_t next = option_word(end, body, opened, options_of(command_.family)); next != 0) {
          if (command_.family == Family::kSshpass) command_.family = Family::kNone;  // the program it runs follows
          return next;
        }
      }
      if (const size_t next = option_word(end, body, opened, kAnyProgramOptions); next != 0) return next;
    } else if (const Family family = family_named_by(raw); family != Family::kNone) {
      command_ = {};
      command_.family = family;
      return end;
    } else if (command_.family == Family::kLogin && raw == "login") {
      command_.login = true;
      return end;
    }
    return pass_value(start, end, opened);
  }

  // An option word of `options`: a value glued to it is taken at once, a separate one waits for
  // the next word. Returns where reading goes on, or 0 when the word is none of the options.
  size_t option_word(size_t end, size_t body, char opened, std::span<const PasswordOption> options) {
    size_t body_end = end;
    if (opened != 0 && body_end > body && text_[body_end - 1] == opened) --body_end;
    const std::string_view name = text_.substr(body, body_end - body);
    for (const PasswordOption& candidate : options) {
      if (name == candidate.option) {
        if (!candidate.separate) return 0;
        command_.pending = &candidate;
        return end;
      }
      if (!candidate.glued || !name.starts_with(candidate.option) || name.size() == candidate.option.size()) continue;
      size_t value_start = body + candidate.option.size();
      if (candidate.option.starts_with("--")) {
        if (text_[value_start] != '=') continue;  // "--user-agent" is another option
        ++value_start;
      }
      return take(value_start, opened, candidate.take);
    }
    return 0;
  }

  // OpenSSL's password arguments ("pass:S3cret"), at the start of a word or after a "=".
  size_t pass_value(size_t start, size_t end, char opened) {
    const std::string_view raw = text_.substr(start, end - start);
    size_t at = std::string_view::npos;
    const size_t body = opened != 0 ? 1 : 0;
    if (raw.substr(body).starts_with(kPassPrefix)) {
      at = body;
    } else if (const size_t assigned = raw.find("=pass:"); assigned != std::string_view::npos) {
      at = assigned + 1;
    }
    if (at == std::string_view::npos) return end;
    return take(start + at + kPassPrefix.size(), opened, Take::kWhole);
  }

  // Hides the password of the value starting at `start`; returns the value's end.
  size_t take(size_t start, char opened, Take how) {
    const size_t end = value_end(text_, start, opened);
    size_t from = start;
    size_t to = end;
    if (how != Take::kWhole) {
      // Inside a quoted value the closing quote stays: "-u 'user:S3cret'" keeps both quotes.
      if (opened == 0 && is_quote(text_[start]) && to > start + 1 && text_[to - 1] == text_[start]) --to;
      // Only the value itself is searched: a value without its separator must not cost a scan of
      // the rest of the text, once per value.
      const char mark = how == Take::kAfterColon ? ':' : how == Take::kAfterComma ? ',' : '%';
      const size_t separator = text_.substr(start, to - start).find(mark);
      if (separator == std::string_view::npos) return end;
      from = start + separator + 1;
    }
    hide(from, to);
    return end;
  }

  void hide(size_t from, size_t to) {
    if (to == from + 2 && is_quote(text_[from]) && text_[from + 1] == text_[from]) return;  // '' is no password
    hidden_.add(text_, from, to);
  }

  std::string apply() const { return hidden_.applied(text_); }

  std::string_view text_;
  Command command_;
  Range piped_;  // what the command before a "|" printed, when it was echo or printf
  HiddenRanges hidden_;
};

}  // namespace

bool may_hold_command_password(std::string_view text) {
  return text.find('-') != std::string_view::npos || text.find(kPassPrefix) != std::string_view::npos;
}

std::string redact_command_passwords(std::string_view text) { return Redactor(text).run(); }

}  // namespace velkor::worker
