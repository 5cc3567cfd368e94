#include "redaction/commands.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"
#include "redaction/values.h"

namespace velkor::redaction {

namespace {

constexpr std::string_view kPassPrefix = "pass:";

// Which part of an option's value is the password.
enum class Take {
  kWhole,         // "-p S3cret"
  kAfterColon,    // "-u user:S3cret"; a value without a colon names the user alone
  kAfterPercent,  // "-U user%S3cret"
  kAfterComma,    // "-u user,S3cret"
  kCookies,       // "-b 'sid=S3cret'": a value with "=" is cookies, one without names a cookie file
  kUserinfo,      // "--uri user:S3cret@host": between the user's ":" and the host's "@"
};

struct PasswordOption {
  std::string_view option;
  Take take;
  bool glued;     // "-pS3cret", or "--user=name:S3cret" for a long option
  bool separate;  // "-p S3cret"
};

enum class Family {
  kNone,
  kMysql,          // mysql, mysqldump, mariadb...: "-pS3cret" only; a lone "-p" asks for the password
  kSshpass,        // sshpass -p
  kLogin,          // docker, podman, az, oc...: "-p" once the command holds "login"
  kCurl,           // curl -u / --user / -U / --proxy-user / --pass / --oauth2-bearer
  kHttpie,         // http, xh: -a / --auth
  kHtpasswd,       // htpasswd -b: the password is a positional word
  kZip,            // zip, unzip: -P
  kSevenZip,       // 7z, rar: "-pS3cret"
  kRedis,          // redis-cli -a / --pass
  kSqlcmd,         // sqlcmd, bcp: -P
  kMongo,          // mongosh, mongodump...: -p
  kSmb,            // smbclient, rpcclient: -U user%S3cret
  kLdap,           // ldapsearch and the other OpenLDAP clients: -w
  kSshKeygen,      // ssh-keygen -N / -P
  kLftp,           // lftp, and its "open" command: -u user,S3cret
  kEcho,           // echo, printf: what they print may be piped into "sudo -S"
  kSudo,           // sudo -S / --stdin reads the password from what is piped in
  kMysqladmin,     // mysqladmin: as mysql, and "password NEW" sets a new password
  kMosquitto,      // mosquitto_pub, mosquitto_sub: -P / --pw
  kRdesktop,       // rdesktop -p
  kFreerdp,        // xfreerdp and the other FreeRDP clients: /p:S3cret, /gp:S3cret
  kCmdkey,         // cmdkey /pass:S3cret
  kSqlplus,        // sqlplus, rman, expdp...: "user/S3cret@db" connect strings
  kMinio,          // mc alias set NAME URL ACCESS SECRET
  kNet,            // net use \\host\share S3cret /user:u; net user NAME S3cret
  kConfig,         // aws configure set, git config, npm config set, rclone config create: "<secret name> S3cret"
  kPasswd,         // passwd --stdin reads the password from what is piped in
  kChpasswd,       // chpasswd reads "user:S3cret" lines from what is piped in
  kUseradd,        // useradd, usermod: -p
  kVault,          // vault login TOKEN
  kIpmi,           // ipmitool -P, -k, -y
  kSnmp,           // snmpwalk and the other Net-SNMP tools: -A (authentication), -X (privacy)
  kNmcli,          // nmcli ... password X, wifi-sec.psk X
  kDotnet,         // dotnet user-secrets set NAME VALUE
  kRabbitmq,       // rabbitmqctl add_user NAME PASSWORD, change_password NAME PASSWORD
  kRabbitmqAdmin,  // rabbitmqadmin -p PASSWORD
  kWpa,            // wpa_passphrase SSID PASSPHRASE
  kSetx,           // a directive setting a variable: setx NAME VALUE (with /P PASSWORD), SetEnv, ENV, fastcgi_param
  kTable,          // a program of kProgramPasswords: its options and keywords as data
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
    {"mysqladmin", Family::kMysqladmin},
    {"mariadb-admin", Family::kMysqladmin},
    {"mosquitto_pub", Family::kMosquitto},
    {"mosquitto_sub", Family::kMosquitto},
    {"mosquitto_rr", Family::kMosquitto},
    {"rdesktop", Family::kRdesktop},
    {"xfreerdp", Family::kFreerdp},
    {"xfreerdp3", Family::kFreerdp},
    {"wlfreerdp", Family::kFreerdp},
    {"wlfreerdp3", Family::kFreerdp},
    {"sdl-freerdp", Family::kFreerdp},
    {"sdl-freerdp3", Family::kFreerdp},
    {"wfreerdp", Family::kFreerdp},
    {"cmdkey", Family::kCmdkey},
    {"sqlplus", Family::kSqlplus},
    {"rman", Family::kSqlplus},
    {"expdp", Family::kSqlplus},
    {"impdp", Family::kSqlplus},
    {"sqlldr", Family::kSqlplus},
    {"dgmgrl", Family::kSqlplus},
    // SQL*Plus's own command inside a script or a heredoc ("CONNECT app/X@//host:1521/PDB").
    {"CONNECT", Family::kSqlplus},
    {"connect", Family::kSqlplus},
    {"CONN", Family::kSqlplus},
    {"conn", Family::kSqlplus},
    {"mc", Family::kMinio},
    {"mcli", Family::kMinio},
    {"net", Family::kNet},
    {"net.exe", Family::kNet},
    {"aws", Family::kConfig},
    {"rclone", Family::kConfig},
    {"git", Family::kConfig},
    {"npm", Family::kConfig},
    {"yarn", Family::kConfig},
    {"pnpm", Family::kConfig},
    {"gh", Family::kConfig},
    {"glab", Family::kConfig},
    {"pip", Family::kConfig},
    {"pip3", Family::kConfig},
    {"poetry", Family::kConfig},
    {"conda", Family::kConfig},
    {"passwd", Family::kPasswd},
    {"chpasswd", Family::kChpasswd},
    {"useradd", Family::kUseradd},
    {"usermod", Family::kUseradd},
    {"vault", Family::kVault},
    {"bao", Family::kVault},
    {"ipmitool", Family::kIpmi},
    {"snmpwalk", Family::kSnmp},
    {"snmpbulkwalk", Family::kSnmp},
    {"snmpget", Family::kSnmp},
    {"snmpgetnext", Family::kSnmp},
    {"snmpbulkget", Family::kSnmp},
    {"snmpset", Family::kSnmp},
    {"snmptable", Family::kSnmp},
    {"snmptrap", Family::kSnmp},
    {"snmpinform", Family::kSnmp},
    {"snmpdelta", Family::kSnmp},
    {"snmpdf", Family::kSnmp},
    {"snmpstatus", Family::kSnmp},
    {"snmpusm", Family::kSnmp},
    {"snmpvacm", Family::kSnmp},
    {"snmptest", Family::kSnmp},
    {"snmpnetstat", Family::kSnmp},
    {"nmcli", Family::kNmcli},
    {"dotnet", Family::kDotnet},
    {"rabbitmqctl", Family::kRabbitmq},
    {"rabbitmqctl.bat", Family::kRabbitmq},
    {"rabbitmqadmin", Family::kRabbitmqAdmin},
    {"wpa_passphrase", Family::kWpa},
    {"setx", Family::kSetx},
    {"setx.exe", Family::kSetx},
    {"SetEnv", Family::kSetx},
    {"ENV", Family::kSetx},
    {"fastcgi_param", Family::kSetx},
    {"uwsgi_param", Family::kSetx},
    {"scgi_param", Family::kSetx},
};

// Programs whose password goes by an option or a keyword of their own, as data: an option
// ("-p", "-pw", "/rp", "/password:") takes its value as PasswordOption says, a keyword ("using",
// "user_pw", "unlock") the word after it. Slash options are Windows-style, matched in any case,
// their value after a ":" or as the next word.
struct ProgramPasswords {
  std::string_view program;
  std::array<PasswordOption, 3> options;
  std::array<std::string_view, 2> keywords;
  bool reads_stdin = false;  // what is piped or fed into it is its secret
  // The place of a positional password among the words that are no options (1 for the first),
  // counted after `subcommand` when there is one ("mkpasswd X", "openssl passwd X"); the options
  // of `valued` take the next word as theirs ("-m sha-512").
  size_t positional = 0;
  std::string_view subcommand = {};
  std::array<std::string_view, 4> valued = {};
  // How many words after a keyword are passwords ("qpdf --encrypt USER OWNER").
  int keyword_values = 1;
};

constexpr PasswordOption kSeparate(std::string_view option) { return {option, Take::kWhole, false, true}; }
constexpr PasswordOption kGluedOrSeparate(std::string_view option) { return {option, Take::kWhole, true, true}; }

constexpr ProgramPasswords kProgramPasswords[] = {
    {"psexec", {kSeparate("-p")}, {}},
    {"psexec.exe", {kSeparate("-p")}, {}},
    {"paexec", {kSeparate("-p")}, {}},
    {"plink", {kSeparate("-pw")}, {}},
    {"pscp", {kSeparate("-pw")}, {}},
    {"psftp", {kSeparate("-pw")}, {}},
    {"vsql", {kGluedOrSeparate("-w")}, {}},
    {"hdbsql", {kSeparate("-p")}, {}},
    {"ncftp", {kSeparate("-p")}, {}},
    {"ncftpput", {kSeparate("-p")}, {}},
    {"ncftpget", {kSeparate("-p")}, {}},
    {"ncftpls", {kSeparate("-p")}, {}},
    {"racadm", {kSeparate("-p")}, {}},
    {"cqlsh", {kSeparate("-p"), kSeparate("--password")}, {}},
    {"ldappasswd", {kGluedOrSeparate("-w"), kGluedOrSeparate("-s"), kGluedOrSeparate("-a")}, {}},
    {"x11vnc", {kSeparate("-passwd"), kSeparate("-viewpasswd")}, {}},
    {"vncviewer", {kSeparate("-passwd")}, {}},
    {"certutil", {kSeparate("-p")}, {}},
    {"certutil.exe", {kSeparate("-p")}, {}},
    {"signtool", {kSeparate("/p")}, {}},
    {"signtool.exe", {kSeparate("/p")}, {}},
    {"schtasks", {kSeparate("/rp"), kSeparate("/p")}, {}},
    {"schtasks.exe", {kSeparate("/rp"), kSeparate("/p")}, {}},
    {"wmic", {kGluedOrSeparate("/password:")}, {}},
    {"db2", {}, {"using"}},
    {"pdftk", {}, {"user_pw", "owner_pw"}},
    {"qpdf", {}, {"--encrypt"}, false, 0, {}, {}, 2},
    {"mkpasswd", {}, {}, false, 1, {}, {"-m", "-S", "-R", "-P"}},
    {"openssl", {kSeparate("-k")}, {}, false, 1, "passwd", {"-salt", "-in"}},
    {"ansible-vault", {}, {}, false, 1, "encrypt_string", {"--name", "-n", "--vault-id", "--vault-password-file"}},
    {"rclone", {}, {}, false, 1, "obscure", {}},
    {"isql", {}, {}, false, 3, {}, {}},
    {"slappasswd", {kSeparate("-s")}, {}},
    {"doveadm", {kSeparate("-p")}, {}},
    {"influx", {kSeparate("-p"), kSeparate("--password"), kSeparate("-t")}, {}},
    {"caddy", {kSeparate("--plaintext")}, {}},
    {"systemd-creds", {}, {}, true},
    {"op", {}, {}, true},
    {"mega-login", {}, {}, false, 2, {}, {}},
    {"bw", {}, {"unlock"}},
    {"neo4j-admin", {}, {"set-initial-password"}},
    {"kinit", {}, {}, true},
    {"cryptsetup", {}, {}, true},
    {"keepassxc-cli", {}, {}, true},
    {"wg", {}, {}, true},  // "wg pubkey" and "wg set ... private-key /dev/stdin" read a private key
    {"saslpasswd2", {}, {}, true},
    {"smbpasswd", {}, {}, true},
    {"vncpasswd", {}, {}, true},
    {"grafana-cli", {}, {"reset-admin-password"}},
};

const ProgramPasswords* program_passwords(std::string_view name) {
  for (const ProgramPasswords& program : kProgramPasswords) {
    if (program.program == name) return &program;
  }
  return nullptr;
}

// The options of a table program, up to the first empty slot.
std::span<const PasswordOption> table_options(const ProgramPasswords& program) {
  size_t count = 0;
  while (count < program.options.size() && !program.options[count].option.empty()) ++count;
  return std::span<const PasswordOption>(program.options.data(), count);
}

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
    {"-b", Take::kCookies, true, true},    {"--cookie", Take::kCookies, true, true},
};
constexpr PasswordOption kHttpieOptions[] = {{"-a", Take::kAfterColon, true, true},
                                             {"--auth", Take::kAfterColon, true, true}};
constexpr PasswordOption kZipOptions[] = {{"-P", Take::kWhole, false, true}};
constexpr PasswordOption kSevenZipOptions[] = {{"-p", Take::kWhole, true, false}, {"-hp", Take::kWhole, true, false}};
constexpr PasswordOption kRedisOptions[] = {{"-a", Take::kWhole, false, true}, {"--pass", Take::kWhole, true, true}};
constexpr PasswordOption kRabbitmqAdminOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kSqlcmdOptions[] = {{"-P", Take::kWhole, true, true}};
constexpr PasswordOption kMongoOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kSmbOptions[] = {{"-U", Take::kAfterPercent, true, true},
                                          {"--user", Take::kAfterPercent, true, true}};
constexpr PasswordOption kLdapOptions[] = {{"-w", Take::kWhole, true, true}};
constexpr PasswordOption kSshKeygenOptions[] = {{"-N", Take::kWhole, true, true}, {"-P", Take::kWhole, true, true}};
constexpr PasswordOption kLftpOptions[] = {{"-u", Take::kAfterComma, true, true},
                                           {"--user", Take::kAfterComma, true, true}};
constexpr PasswordOption kMosquittoOptions[] = {{"-P", Take::kWhole, false, true}, {"--pw", Take::kWhole, false, true}};
constexpr PasswordOption kRdesktopOptions[] = {{"-p", Take::kWhole, true, true}};
constexpr PasswordOption kUseraddOptions[] = {{"-p", Take::kWhole, false, true}};
constexpr PasswordOption kIpmiOptions[] = {
    {"-P", Take::kWhole, true, true}, {"-k", Take::kWhole, false, true}, {"-y", Take::kWhole, false, true}};
// "-c" is the community string of SNMP v1 and v2c, a password in all but name.
constexpr PasswordOption kSnmpOptions[] = {
    {"-A", Take::kWhole, true, true}, {"-X", Take::kWhole, true, true}, {"-c", Take::kWhole, true, true}};
constexpr std::string_view kFromLiteral = "--from-literal=";
// Options that make a program read a secret from its standard input: what echo or printf pipes
// into it, or a here-string ("<<< S3cret"), is that secret.
constexpr std::string_view kStdinSecretOptions[] = {
    "--password-stdin",      "--with-token",   "--token-stdin",     "--stdin-password",
    "--password-from-stdin", "--secret-stdin", "--passwd-on-stdin", "--passphrase-stdin",
    "--passphrase-fd",  // gpg's "--passphrase-fd 0" reads it from standard input
};
// Windows-style options, glued to their value after a ":".
constexpr std::string_view kFreerdpSlashOptions[] = {"/p:", "/gp:", "/password:"};
constexpr std::string_view kCmdkeySlashOptions[] = {"/pass:"};
// A word whose value is the next word, whatever it reads like: "mysqladmin password NEW", a
// long option named as a secret ("--sftp-pass X").
constexpr PasswordOption kNextWord = {"", Take::kWhole, false, true};
// The same for a "user:secret" pair: the part after the colon.
constexpr PasswordOption kNextWordAfterColon = {"", Take::kAfterColon, false, true};
// "-p" of a program the table does not know, once a user was named ("-u release@acme.io -p X"):
// its value is judged, as "-p" is a port or a flag to many programs.
constexpr PasswordOption kPasswordAfterUser = {"-p", Take::kWhole, false, true};
// The options that name a user, with the user as the next word.
constexpr std::string_view kUserOptions[] = {"-u", "-U", "--user", "--username", "-user", "-username"};
// A word whose value is the next word, a URI without a scheme ("--uri user:S3cret@host").
constexpr PasswordOption kUserinfoValue = {"", Take::kUserinfo, false, true};

// Words of Redis's settings whose value is a password, in any command and in redis.conf:
// "redis-server --requirepass X", "CONFIG SET requirepass X", "masterauth X".
constexpr std::string_view kRedisPasswordSettings[] = {"requirepass", "masterauth"};
// Options that carry a secret's value for any program ("aws secretsmanager create-secret
// --secret-string X").
constexpr std::string_view kSecretValueOptions[] = {"--secret-string"};
// Options whose value is a URI without a scheme, its password in "user:password@host" ("mysqlsh
// --uri root:S3cret@localhost:3306").
constexpr std::string_view kUserinfoOptions[] = {"--uri"};
// Options that carry the value once the command works on a secret ("az keyvault secret set
// --value X", "gh secret set NAME --body X").
constexpr std::string_view kSecretCommandValueOptions[] = {"--value", "--body"};
// The rabbitmqctl commands whose second word is a password.
constexpr std::string_view kRabbitmqPasswordCommands[] = {"add_user", "change_password", "authenticate_user"};

// First words of a long option named as a secret that make it a switch with no value of its own
// ("--ask-pass", "--no-password", "--show-token").
constexpr std::string_view kSwitchWords[] = {
    "ask",   "no",     "skip",   "without",  "disable",  "enable", "prompt", "require", "show", "print",
    "read",  "check",  "verify", "validate", "use",      "allow",  "keep",   "forget",  "save", "store",
    "reset", "rotate", "revoke", "list",     "generate", "clear",  "remove", "delete",  "with", "has",
};
// Whether an option's value is what the command reads from its standard input: "$(cat)",
// "\"$(cat -)\"", "$(</dev/stdin)".
bool reads_standard_input(std::string_view value) {
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return value == "$(cat)" || value == "$(cat -)" || value == "$(cat /dev/stdin)" || value == "$(</dev/stdin)" ||
         value == "`cat`";
}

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
    case Family::kMysqladmin:
      return kMysqlOptions;
    case Family::kMosquitto:
      return kMosquittoOptions;
    case Family::kRdesktop:
      return kRdesktopOptions;
    case Family::kUseradd:
      return kUseraddOptions;
    case Family::kIpmi:
      return kIpmiOptions;
    case Family::kSnmp:
      return kSnmpOptions;
    case Family::kRabbitmqAdmin:
      return kRabbitmqAdminOptions;
    case Family::kNone:
    case Family::kVault:
    case Family::kNmcli:
    case Family::kDotnet:
    case Family::kRabbitmq:
    case Family::kWpa:
    case Family::kSetx:
    case Family::kTable:
    case Family::kEcho:
    case Family::kSudo:
    case Family::kHtpasswd:
    case Family::kFreerdp:
    case Family::kCmdkey:
    case Family::kSqlplus:
    case Family::kMinio:
    case Family::kNet:
    case Family::kConfig:
    case Family::kPasswd:
    case Family::kChpasswd:
      break;
  }
  return {};
}

// A variable's name that says it holds a secret, written as variables are (upper case, or with
// "_"): "DB_PASS", "API_TOKEN", "stripe_secret_key"; "password" and "token" alone are words.
bool names_secret_variable(std::string_view word) {
  if (word.size() < 4 || !std::all_of(word.begin(), word.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; })) {
    return false;
  }
  const bool variable = word.find('_') != std::string_view::npos ||
                        std::none_of(word.begin(), word.end(), [](char c) { return is_ascii_lower(c); });
  return variable && name_secrecy(word) == NameSecrecy::kCertain;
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

// The name of the program a word names: without quotes, brackets, folders or a query or
// assignment before it.
std::string_view program_name(std::string_view word) {
  while (!word.empty() && (is_quote(word.back()) || word.back() == ')' || word.back() == '`' || word.back() == ',')) {
    word.remove_suffix(1);
  }
  // A list of settings names no program ("cn=svc,dc=net" is an LDAP name, not Windows's net).
  if (word.find(',') != std::string_view::npos) return {};
  if (const size_t cut = word.find_last_of("/\\=?"); cut != std::string_view::npos) word.remove_prefix(cut + 1);
  // An array's item ("[\"redis-server\",") and a command substitution ("\"$(bw", "x=\"$(bw") name
  // their program as a word does.
  while (!word.empty() && (is_quote(word.front()) || word.front() == '(' || word.front() == '`' ||
                           word.front() == '[' || (word.front() == '$' && word.size() > 1 && word[1] == '('))) {
    word.remove_prefix(1);
  }
  return word;
}

// The program's name as the tables spell it: a Windows program named with ".exe" is named in any
// case ("PsExec.exe" is "psexec"); other names are matched as written.
std::string program_key(std::string_view word) {
  const std::string_view name = program_name(word);
  std::string lower = ascii_lower(name);
  if (!lower.ends_with(".exe")) return std::string(name);
  lower.resize(lower.size() - 4);
  return lower;
}

// Whether the word is a command of a tool's own script ("CONNECT" of SQL*Plus), which names it
// only where a command starts: in "db2 connect to ..." or "nmcli dev wifi connect ..." it is a word
// of another program's command.
bool names_script_command(std::string_view raw) {
  const std::string name = ascii_lower(program_name(raw));
  return name == "connect" || name == "conn";
}

// The family of the program a word names.
Family family_named_by(std::string_view raw) {
  const std::string word = program_key(raw);
  if (word.empty()) return Family::kNone;
  for (const auto& program : kPrograms) {
    if (program.name == word) return program.family;
  }
  if (program_passwords(word) != nullptr) return Family::kTable;
  if (names_glued_password_client(word)) return Family::kMysql;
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
        read_printed_command();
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
    read_printed_command();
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
    bool login = false;                       // the "login" of a kLogin program, the "config" of a kConfig one was seen
    const PasswordOption* pending = nullptr;  // the last word was an option whose value is the next word
    // htpasswd: "-b" seen, "-n" seen, the next word is a number ("-C 12"), positional words so far.
    bool batch = false;
    bool no_file = false;
    bool skip_next = false;
    int positional = 0;
    // mc: "alias" (1), "alias set" (2: its words follow), "config" (3), "config host" (4).
    // net: "use" (1), "user" (2), the share of "use" seen (3), done (4).
    int stage = 0;
    bool reads_secret = false;                // an option made the program read a secret from its standard input
    Range here;                               // the value of a here-string ("<<< X")
    bool here_pending = false;                // a "<<<" word of its own: the next word is its value
    bool secret = false;                      // "secret" was a word of the command ("kubectl create secret generic")
    bool redirect_pending = false;            // a ">" word of its own: the file's name follows
    bool tee_pending = false;                 // "tee" was read: the next word that is no option names its file
    bool secret_named = false;                // a word of the command names a variable that holds a secret
    bool secret_name = false;                 // setx: the variable set is named as a secret
    const ProgramPasswords* table = nullptr;  // the program of a kTable command
    int more_values = 0;                      // words the pending value runs on for ("--encrypt U O")
    bool user_pending = false;                // the last word was an option that names a user
    bool user_named = false;                  // a user was named by an option
    int after_login = 0;                      // words left to read after "login", "auth", "unlock" or "unseal"
  };

  // Reads the word [start, end); returns where reading goes on (past a quoted value that ran on).
  size_t word(size_t start, size_t end) {
    const std::string_view raw = text_.substr(start, end - start);
    const char opened = is_quote(raw.front()) ? raw.front() : 0;
    const size_t body = start + (opened != 0 ? 1 : 0);
    const bool option = body < end && text_[body] == '-';

    if (const size_t next = value_word(start, end, raw, option); next != 0) return next;
    if (const size_t next = positional_credential_word(start, end, raw, option); next != 0) return next;
    if (const size_t next = secret_command_word(end, body, opened, option); next != 0) return next;
    if (command_.family == Family::kEcho && command_.printed.to > command_.printed.from &&
        (raw.starts_with(">") || command_.redirect_pending)) {
      return redirect_word(raw);
    }
    if (command_.family != Family::kEcho) {
      if (const size_t next = piped_file_word(raw, bare_word(body, end, opened), option); next != 0) return next;
      if (const size_t next = secret_setting_word(end, body, opened, option); next != 0) return next;
    }
    if (command_.family == Family::kEcho && !(option && command_.printed.to == 0)) {
      if (command_.printed.to == 0) command_.printed.from = start;
      command_.printed.to = end;
      return end;
    }
    if ((command_.family == Family::kSudo || command_.family == Family::kPasswd) && option && piped_.to > piped_.from) {
      const std::string_view flags = text_.substr(body, end - body);
      const bool stdin_option = flags == "--stdin" || (command_.family == Family::kSudo && !flags.starts_with("--") &&
                                                       flags.find('S') != std::string_view::npos);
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
    if (const size_t next = program_word(start, end, body, opened, option); next != 0) return next;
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
        const std::span<const PasswordOption> options =
            command_.table != nullptr ? table_options(*command_.table) : options_of(command_.family);
        if (const size_t next = option_word(end, body, opened, options); next != 0) {
          if (command_.family == Family::kSshpass) command_.family = Family::kNone;  // the program it runs follows
          return next;
        }
      }
      if (const size_t next = option_word(end, body, opened, kAnyProgramOptions); next != 0) return next;
      if (const size_t next = secret_option(end, body, opened); next != 0) return next;
    } else if (const Family family = family_named_by(raw);
               family != Family::kNone && !(command_.family != Family::kNone && names_script_command(raw))) {
      command_ = {};
      command_.family = family;
      if (family == Family::kTable) {
        command_.table = program_passwords(program_key(raw));
        command_.reads_secret = command_.table->reads_stdin;
        if (command_.reads_secret && piped_.to > piped_.from) hide_piped_literal();
      }
      if (family == Family::kChpasswd && piped_.to > piped_.from) {
        hidden_.cover(text_, piped_.from, piped_.to);
        piped_ = {};
      }
      return end;
    } else if (command_.family == Family::kLogin && raw == "login") {
      command_.login = true;
      return end;
    }
    // A lone quote at the end of the text is a word with no body.
    if (body < end && text_[body] == '/') {
      if (const size_t next = secret_option(end, body, opened); next != 0) return next;
    }
    return pass_value(start, end, opened);
  }

  // A word that is a value the command waits for: the value of the last option, or of a
  // here-string ("<<< X", "<<<X"). Returns where reading goes on, or 0 when the word is none.
  size_t value_word(size_t start, size_t end, std::string_view raw, bool option) {
    if (command_.pending != nullptr) {
      const PasswordOption* pending = std::exchange(command_.pending, nullptr);
      const bool judged = pending == &kNextWord || pending == &kNextWordAfterColon;
      if (!option) {
        if (command_.more_values > 0 && --command_.more_values > 0) command_.pending = pending;
        // An argument list ("POST /token (client_id, code)") is no value; a comment's value is
        // one only when it reads as one ("# requirepass foobared" shows a default).
        const std::string_view word = text_.substr(start, end - start);
        if ((word.starts_with('(') && word.find(')') == std::string_view::npos) ||
            (in_comment_line(start) && !is_value_shaped(word))) {
          return end;
        }
        if (pending == &kPasswordAfterUser && !reads_as_password_after_user(word)) return end;
        return (!judged || is_literal(start, end)) ? take(start, 0, pending->take) : end;
      }
    }
    if (std::exchange(command_.here_pending, false)) {
      here_string(start, value_end(text_, start, 0));
      return std::max(start + 1, value_end(text_, start, 0));
    }
    if (!raw.starts_with("<<<")) return 0;
    if (raw.size() == 3) {
      command_.here_pending = true;
      return end;
    }
    here_string(start + 3, value_end(text_, start + 3, 0));
    return std::max(end, value_end(text_, start + 3, 0));
  }

  // A user named by an option, and then "-p" (unless a table says what "-p" is): the password
  // given with the user ("xcrun altool -u dev@acme.io -p X", "cqlsh -u admin -p X"). Returns
  // where reading goes on, or 0.
  size_t user_pair_word(size_t end, std::string_view raw, bool option) {
    if (std::exchange(command_.user_pending, false) && !option) command_.user_named = true;
    if (!option) return 0;
    if (one_of(raw, kUserOptions)) {
      command_.user_pending = true;
      return 0;
    }
    const bool table_knows_p = command_.family != Family::kNone && command_.family != Family::kTable;
    if (raw != "-p" || !command_.user_named || table_knows_p ||
        (command_.table != nullptr && !table_options(*command_.table).empty())) {
      return 0;
    }
    command_.pending = &kPasswordAfterUser;
    return end;
  }

  // A password after a user named by an option, or a key given to "login" and its kin.
  size_t positional_credential_word(size_t start, size_t end, std::string_view raw, bool option) {
    if (const size_t next = user_pair_word(end, raw, option); next != 0) return next;
    return login_token_word(start, end, raw, option);
  }

  // A generated key given to a program's "login", "auth", "unlock" or "unseal" as its argument ("wandb
  // login 9f3c...", "foo auth Xk29..."): a token by its shape, whatever the program. Returns where
  // reading goes on, or 0.
  size_t login_token_word(size_t start, size_t end, std::string_view raw, bool option) {
    constexpr int kWordsAfter = 3;  // "cargo login --registry crates-io TOKEN": an option's value comes first
    if (option) return 0;
    if (raw == "login" || raw == "auth" || raw == "unlock" || raw == "unseal") {
      command_.after_login = kWordsAfter;
      return 0;
    }
    // A "name=value" pair is no argument given by place ("login ok user_id=4 trace_id=609c...").
    if (raw.find('=') != std::string_view::npos) command_.after_login = 0;
    if (command_.after_login == 0) return 0;
    --command_.after_login;
    if (!is_token_shaped(raw) || !is_literal(start, end)) return 0;
    command_.after_login = 0;
    return take(start, 0, Take::kWhole);
  }

  // Words of a command that works on a secret ("kubectl create secret generic NAME
  // --from-literal=KEY=VALUE": every value is a secret's) or makes its program read one from
  // standard input ("--password-stdin"). Returns where reading goes on, or 0.
  size_t secret_command_word(size_t end, size_t body, char opened, bool option) {
    const std::string_view bare = bare_word(body, end, opened);
    if (!option && (bare == "secret" || bare == "secrets")) command_.secret = true;
    // A command that sets a variable named as a secret ("vercel env add DB_PASS production <<<
    // X", "echo X | netlify env:set API_TOKEN") is fed its value.
    if (!option && !command_.secret_named && names_secret_variable(bare)) {
      command_.secret_named = true;
      if (piped_.to > piped_.from) hide_piped_literal();
      if (command_.here.to > command_.here.from) hide(command_.here.from, command_.here.to);
    }
    if (option && command_.secret && bare.starts_with(kFromLiteral)) {
      const size_t key = body + kFromLiteral.size();
      const size_t equals = text_.substr(key, end - key).find('=');
      if (equals == std::string_view::npos || key + equals + 1 >= end) return end;
      // A key that names no secret with a value of words ("username=shop") is no secret's.
      const std::string_view value = text_.substr(key + equals + 1, end - key - equals - 1);
      if (name_secrecy(text_.substr(key, equals)) == NameSecrecy::kNone && is_ordinary_value(value) &&
          !is_value_shaped(value)) {
        return end;
      }
      return take(key + equals + 1, opened, Take::kWhole);
    }
    if (!option || !one_of(bare, kStdinSecretOptions)) return 0;
    command_.reads_secret = true;
    if (piped_.to > piped_.from) hide_piped_literal();
    if (command_.here.to > command_.here.from) hide(command_.here.from, command_.here.to);
    return end;
  }

  // Whether what echo or printf printed over `printed` is a literal rather than a variable: "echo
  // \"$PW\"", "printf '%s' \"$PW\"" and "echo ${{ secrets.PW }}" print none (a format's "%s" first
  // is no variable).
  bool printed_literal(Range printed) const {
    const size_t last_blank = text_.substr(printed.from, printed.to - printed.from).rfind(' ');
    const size_t last_word = last_blank == std::string_view::npos ? printed.from : printed.from + last_blank + 1;
    const size_t first = printed.from + (is_quote(text_[printed.from]) ? 1 : 0);
    const bool first_variable = first < printed.to && text_[first] != '%' && is_reference_value(text_, printed.from);
    return !first_variable && !is_reference_value(text_, last_word);
  }

  // What echo or printf piped into a command that reads a secret from it is that secret: hidden
  // when it was a literal; either way the pipe is spent.
  void hide_piped_literal() {
    if (printed_literal(piped_)) hidden_.cover(text_, piped_.from, piped_.to);
    piped_ = {};
  }

  // A redirection of what echo or printf prints ("> ~/.vault_pass", ">>", ">file"): into a file
  // named as a secret's, what it prints is that secret.
  size_t redirect_word(std::string_view raw) {
    const size_t end = static_cast<size_t>(raw.data() - text_.data()) + raw.size();
    const std::string_view target = redirect_target(raw);
    if (command_.redirect_pending) return end;
    if (names_secret_file(target) && printed_literal(command_.printed)) {
      hidden_.cover(text_, command_.printed.from, command_.printed.to);
    }
    command_.printed = {};
    return end;
  }

  // The file a redirection word names ("> FILE", ">>FILE", or the word after a ">" of its own);
  // empty, with the redirection left pending, when the word is a ">" alone.
  std::string_view redirect_target(std::string_view raw) {
    if (std::exchange(command_.redirect_pending, false)) return raw;
    while (!raw.empty() && raw.front() == '>') raw.remove_prefix(1);
    command_.redirect_pending = raw.empty();
    return raw;
  }

  // Whether `pos` is on a comment line: one whose first word starts with "#". Read back no further
  // than a line's reach, so that many values on one long line cost one walk.
  bool in_comment_line(size_t pos) const {
    constexpr size_t kLineReach = 256;
    const size_t low = pos > kLineReach ? pos - kLineReach : 0;
    const size_t line = text_.substr(low, pos - low).find_last_of("\n\r");
    if (line == std::string_view::npos && low > 0) return false;
    size_t first = line == std::string_view::npos ? 0 : low + line + 1;
    while (first < pos && is_blank_or_tab(text_[first])) ++first;
    return first < pos && text_[first] == '#';
  }

  // What echo or printf piped into a command that writes it to a file named as a secret's, as it
  // is or decoded ("| base64 -d > ~/.deploy-creds", "| sudo tee /etc/app/token"), is that secret.
  // Returns where reading goes on, or 0 when nothing was piped or the word is no such file's name.
  size_t piped_file_word(std::string_view raw, std::string_view bare, bool option) {
    if (piped_.to <= piped_.from) return 0;
    const size_t end = static_cast<size_t>(raw.data() - text_.data()) + raw.size();
    std::string_view target;
    if (raw.starts_with(">") || command_.redirect_pending) {
      target = redirect_target(raw);
      if (command_.redirect_pending) return end;
    } else if (command_.tee_pending && !option) {
      command_.tee_pending = false;
      target = bare;
    } else {
      if (bare == "tee") command_.tee_pending = true;
      return 0;
    }
    if (names_secret_file(target)) hide_piped_literal();
    return end;
  }

  // Words and options that carry a secret for any program: Redis's "requirepass X" and
  // "masterauth X" (as options or settings), "--secret-string X", the value of "--value X" or
  // "--body X" once the command works on a secret ("az keyvault secret set", "gh secret set"), and
  // what echo or printf piped into a command that makes or sets a secret ("printf X | docker secret
  // create NAME -"). Returns where reading goes on, or 0 when the word is none of them.
  size_t secret_setting_word(size_t end, size_t body, char opened, bool option) {
    const std::string_view name = bare_word(body, end, opened);
    if (!option && command_.secret && (name == "create" || name == "set") && piped_.to > piped_.from) {
      hide_piped_literal();
      return end;
    }
    const size_t equals = name.find('=');
    const std::string_view written = name.substr(0, equals);
    const std::string_view setting = written.starts_with("--") ? written.substr(2) : written;
    if (option && one_of(written, kUserinfoOptions)) {
      if (equals == std::string_view::npos) {
        command_.pending = &kUserinfoValue;
        return end;
      }
      return body + equals + 1 < end ? take(body + equals + 1, opened, Take::kUserinfo) : end;
    }
    const bool takes = one_of(ascii_lower(setting), kRedisPasswordSettings) ||
                       (option && one_of(written, kSecretValueOptions)) ||
                       (option && command_.secret && one_of(written, kSecretCommandValueOptions)) ||
                       (option && command_.secret && command_.family == Family::kConfig && written == "-b");
    if (!takes) return 0;
    if (equals == std::string_view::npos) {
      command_.pending = &kNextWord;
      return end;
    }
    const size_t value_start = body + equals + 1;
    if (value_start >= end || !is_literal(value_start, end)) return end;
    return take(value_start, opened, Take::kWhole);
  }

  // A here-string's value: hidden when the command reads a secret from its standard input, or
  // kept in mind for an option that says so later in the command.
  void here_string(size_t from, size_t to) {
    // A command that works on a secret ("gcloud secrets versions add NAME --data-file=- <<< X") is
    // fed the secret's value.
    if (command_.reads_secret || command_.secret || command_.secret_named || command_.family == Family::kChpasswd ||
        command_.family == Family::kPasswd) {
      hide(from, to);
      return;
    }
    command_.here = {from, to};
  }

  // An option word of `options`: a value glued to it is taken at once, a separate one waits for
  // the next word. Returns where reading goes on, or 0 when the word is none of the options.
  size_t option_word(size_t end, size_t body, char opened, std::span<const PasswordOption> options) {
    const std::string_view name = bare_word(body, end, opened);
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

  // Whether the value of "-p" after a user reads as a password: not a port, a port mapping, a
  // path, a variable or a setting.
  bool reads_as_password_after_user(std::string_view word) const {
    std::string_view bare = word;
    if (bare.size() >= 2 && is_quote(bare.front()) && bare.back() == bare.front())
      bare = bare.substr(1, bare.size() - 2);
    const bool port = std::all_of(bare.begin(), bare.end(), [](char c) { return is_ascii_digit(c) || c == ':'; });
    constexpr size_t kShortest = 6;
    return !port && bare.size() >= kShortest && !reads_as_path(bare) && !is_setting_word(bare) &&
           !is_reference_value(word, 0);
  }

  // The word without the quote that closes it when it opened with one.
  std::string_view bare_word(size_t body, size_t end, char opened) const {
    size_t body_end = end;
    // An item of an argument list written as an array ("[\"redis-server\", \"--requirepass\", ...]").
    if (opened != 0 && body_end > body + 1 && (text_[body_end - 1] == ',' || text_[body_end - 1] == ']') &&
        text_[body_end - 2] == opened) {
      --body_end;
    }
    if (opened != 0 && body_end > body && text_[body_end - 1] == opened) --body_end;
    return text_.substr(body, body_end - body);
  }

  // Whether the value at [start, end) is a literal to hide: no variable or code ("$PW",
  // "\"$(cat pw)\""), no setting ("none") and no path ("--private-key ~/.ssh/id").
  bool is_literal(size_t start, size_t end) const {
    const std::string_view value = text_.substr(start, end - start);
    // Standard input read as the value stands for what a pipe feeds: take() hides that.
    if (piped_.to > piped_.from && reads_standard_input(value)) return true;
    const size_t body = is_quote(value.front()) ? 1 : 0;
    const std::string_view inner = value.substr(body);
    const bool path =
        inner.starts_with("/") || inner.starts_with("~/") || inner.starts_with("./") || inner.starts_with("../");
    return !is_reference_value(text_, start) && !is_setting_word(value) && !path;
  }

  // An option named as a secret, for any program, however it is spelt: "--sftp-pass X",
  // "--user_pass=X", "-auth user:X", "-password X", "/TargetPassword:X". Switches ("--ask-pass",
  // "--no-password") and "--pass" (a count of passes for encoders; curl's is in its table) have no
  // such value, and a one-letter option is a table's. A name that says it holds a user and a secret
  // ("auth", "cred", "user") hides only what follows the colon of "user:X". Returns where reading
  // goes on, or 0.
  size_t secret_option(size_t end, size_t body, char opened) {
    const bool slash = text_[body] == '/';
    const size_t dashes = text_.substr(body, 2) == "--" ? 2 : 1;
    if (!slash && text_[body] != '-') return 0;
    const std::string_view flag = bare_word(body + dashes, end, opened);
    const size_t equals = flag.find_first_of(slash ? ":=" : "=");
    const std::string_view name = flag.substr(0, equals);
    // A Windows-style option glued to its value by ":" is one by its spelling ("/key:X").
    const size_t shortest = slash && equals != std::string_view::npos && flag[equals] == ':' ? 3 : 4;
    const bool long_name = dashes == 2 || (name.size() >= shortest && std::all_of(name.begin(), name.end(), [](char c) {
                                             return is_ascii_alnum(c) || c == '-' || c == '_';
                                           }));
    if (!long_name || name.empty() || name == "pass") return 0;
    const std::vector<std::string> words = name_words(name);
    // A name of dashes alone ("--- a/file" in a diff) holds no word.
    if (words.empty()) return 0;
    // "cred" says so as surely as "creds" does ("--proxy-cred user:X"); a name that only may say
    // so ("--key=", "/key:") hides a glued value that reads as no ordinary text.
    const NameSecrecy secrecy = name_secrecy(name);
    if (secrecy == NameSecrecy::kLikely && equals != std::string_view::npos && words.size() == 1) {
      const size_t value_start = body + dashes + equals + 1;
      const std::string_view value = text_.substr(value_start, end - value_start);
      if (value_start >= end || !is_literal(value_start, end) ||
          (is_ordinary_value(value) && !is_value_shaped(value))) {
        return end;
      }
      return take(value_start, opened, Take::kWhole);
    }
    if (secrecy != NameSecrecy::kCertain && words.back() != "cred") return 0;
    if (words.size() > 1 && one_of(words.front(), kSwitchWords)) {
      return 0;
    }
    const bool pair = std::any_of(words.begin(), words.end(), [](const std::string& word) {
      return word == "auth" || word == "cred" || word == "creds" || word == "user";
    });
    if (equals == std::string_view::npos && dashes == 2 && (name == "secret" || name == "auth")) {
      return last_of_words(end);
    }
    if (equals == std::string_view::npos) {
      command_.pending = pair ? &kNextWordAfterColon : &kNextWord;
      return end;
    }
    const size_t value_start = body + dashes + equals + 1;
    if (value_start >= end || !is_literal(value_start, end)) return end;
    const bool colon = text_.substr(value_start, end - value_start).find(':') != std::string_view::npos;
    return take(value_start, opened, pair && colon ? Take::kAfterColon : Take::kWhole);
  }

  // "--secret NAME VALUE", "--auth KIND HOST USER PASS": the value is the last of the words that
  // follow the option (up to the next option or the command's end), when there are two or more; a
  // lone word is the secret's name. Returns where reading goes on.
  size_t last_of_words(size_t end) {
    constexpr int kMostWords = 5;
    size_t last_start = end;
    size_t last_end = end;
    size_t at = end;
    int count = 0;
    while (count < kMostWords) {
      while (at < text_.size() && is_blank_or_tab(text_[at])) ++at;
      if (at >= text_.size() || ends_shell_command(text_[at]) || text_[at] == '-' || text_[at] == '<' ||
          text_[at] == '>') {
        break;
      }
      last_start = at;
      last_end = value_end(text_, at, 0);
      at = std::max(last_end, at + 1);
      ++count;
    }
    if (count < 2) {
      // A lone "user:secret" ("--auth bob:X") holds its secret after the colon.
      if (count == 1 && is_literal(last_start, last_end)) take(last_start, 0, Take::kAfterColon);
      return std::max(end, last_end);
    }
    if (is_literal(last_start, last_end)) hide(last_start, last_end);
    return last_end;
  }

  // A Windows-style option glued to its password ("/p:S3cret"), of the current program.
  size_t slash_option(size_t body, size_t end, char opened, std::span<const std::string_view> options) {
    if (body >= end || text_[body] != '/') return 0;
    for (const std::string_view option : options) {
      if (starts_with_ascii_ci(text_, body, option) && body + option.size() < end) {
        return take(body + option.size(), opened, Take::kWhole);
      }
    }
    return end;
  }

  // An Oracle connect string ("scott/S3cret@db", "userid=scott/S3cret", "'sys/S3cret@db'"): the
  // part between the user's "/" and the last "@" is the password. Returns where reading goes on,
  // or 0 when the word is none.
  size_t connect_string(size_t start) {
    const size_t word_end = value_end(text_, start, 0);
    const std::string_view word = text_.substr(start, word_end - start);
    size_t offset = starts_with_ascii_ci(word, 0, "userid=") ? 7 : 0;
    const char quote = offset < word.size() && is_quote(word[offset]) ? word[offset] : 0;
    if (quote != 0) ++offset;
    size_t user_end = offset;
    while (user_end < word.size() && (is_ascii_alnum(word[user_end]) || word[user_end] == '_' ||
                                      word[user_end] == '$' || word[user_end] == '#')) {
      ++user_end;
    }
    if (user_end == offset || user_end + 1 >= word.size() || word[user_end] != '/') return 0;
    size_t to = word.size();
    if (quote != 0 && word[to - 1] == quote) --to;
    const size_t at = word.substr(0, to).rfind('@');
    if (at != std::string_view::npos && at > user_end) to = at;
    hide(start + user_end + 1, start + to);
    return word_end;
  }

  // The words of programs whose passwords are positional words or Windows-style options; returns
  // where reading goes on, or 0 when the general rules read the word.
  size_t program_word(size_t start, size_t end, size_t body, char opened, bool option) {
    const std::string_view bare = bare_word(body, end, opened);
    switch (command_.family) {
      case Family::kMysqladmin:
        if (option || bare != "password") return 0;
        command_.pending = &kNextWord;
        return end;
      case Family::kFreerdp:
        return slash_option(body, end, opened, kFreerdpSlashOptions);
      case Family::kCmdkey:
        return slash_option(body, end, opened, kCmdkeySlashOptions);
      case Family::kSqlplus:
        return option ? 0 : connect_string(start);
      case Family::kMinio:
        return minio_word(start, end, bare, option);
      case Family::kNet:
        return net_word(start, end, bare);
      case Family::kConfig:
        return config_word(start, end, bare, option);
      case Family::kVault:
        return vault_word(start, end, bare, option);
      case Family::kNmcli:
        if (option || (bare != "password" &&
                       !(bare.find('.') != std::string_view::npos && name_secrecy(bare) == NameSecrecy::kCertain))) {
          return 0;
        }
        command_.pending = &kNextWord;
        return end;
      case Family::kDotnet:
        return dotnet_word(start, end, bare, option);
      case Family::kRedis:
        return redis_word(start, end, bare, option);
      case Family::kRabbitmq:
        return rabbitmq_word(start, end, bare, option);
      case Family::kWpa:
        if (option) return end;
        return ++command_.positional == 2 && is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
      case Family::kSetx:
        return setx_word(start, end, bare);
      case Family::kTable:
        return table_word(start, end, body, opened, option);
      default:
        return 0;
    }
  }

  // A word of a table program: a Windows-style option of its table ("/rp X", "/password:X"), or a
  // keyword whose next word is the password ("using X").
  size_t table_word(size_t start, size_t end, size_t body, char opened, bool option) {
    const std::string_view bare = bare_word(body, end, opened);
    if (command_.table == nullptr) return 0;
    if (one_of(bare, command_.table->keywords)) {
      command_.pending = &kNextWord;
      command_.more_values = command_.table->keyword_values;
      return end;
    }
    if (command_.table->positional > 0) {
      if (const size_t next = positional_word(start, end, bare, option); next != 0) return next;
    }
    if (bare.empty() || bare.front() != '/') return 0;
    for (const PasswordOption& candidate : table_options(*command_.table)) {
      if (candidate.option.empty() || candidate.option.front() != '/') continue;
      if (candidate.option.back() == ':') {
        if (bare.size() > candidate.option.size() && starts_with_ascii_ci(text_, body, candidate.option)) {
          return take(body + candidate.option.size(), opened, Take::kWhole);
        }
      } else if (ascii_iequals(bare, candidate.option)) {
        command_.pending = &candidate;
        return end;
      }
    }
    return 0;
  }

  // A word of a table program whose password is a positional word: options of `valued` take the
  // next word, the subcommand opens the count, and the word at the table's place is the password.
  // Returns where reading goes on past the password, or 0 when the general rules read the word.
  size_t positional_word(size_t start, size_t end, std::string_view bare, bool option) {
    constexpr int kCounting = 1;
    constexpr int kOtherSubcommand = 2;
    const ProgramPasswords& table = *command_.table;
    if (option) {
      command_.skip_next = one_of(bare, table.valued);
      return 0;
    }
    // Words that are not the password go on to the general rules ("openssl pkcs12 -passin pass:X").
    if (std::exchange(command_.skip_next, false) || command_.stage == kOtherSubcommand) return 0;
    if (command_.stage != kCounting && !table.subcommand.empty()) {
      command_.stage = bare == table.subcommand ? kCounting : kOtherSubcommand;
      return 0;
    }
    command_.stage = kCounting;
    if (++command_.positional != static_cast<int>(table.positional)) return 0;
    return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
  }

  // "mc alias set NAME URL ACCESS SECRET", "mc config host add NAME URL ACCESS SECRET": the fourth
  // word after the subcommand is the secret key ("--api S3v4" and "--path on" take a word too).
  size_t minio_word(size_t start, size_t end, std::string_view bare, bool option) {
    if (option) {
      command_.skip_next = bare == "--api" || bare == "--path";
      return end;
    }
    if (std::exchange(command_.skip_next, false)) return end;
    switch (command_.stage) {
      case 0:
        command_.stage = bare == "alias" ? 1 : bare == "config" ? 3 : 5;
        return end;
      case 1:
        command_.stage = bare == "set" || bare == "add" ? 2 : 5;
        return end;
      case 3:
        command_.stage = bare == "host" ? 4 : 5;
        return end;
      case 4:
        command_.stage = bare == "add" ? 2 : 5;
        return end;
      case 2:
        if (++command_.positional == 4) {
          command_.stage = 5;
          return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
        }
        return end;
      default:
        return end;
    }
  }

  // "aws configure set aws_secret_access_key S3cret", "git config user.password S3cret", "rclone
  // config create r sftp user u pass S3cret": once the command configures, a word that names a
  // secret is followed by its value. Poetry's "http-basic.REPO USER PASSWORD" takes its password
  // second, "pypi-token.REPO TOKEN" its token first.
  size_t config_word(size_t start, size_t end, std::string_view bare, bool option) {
    constexpr int kHttpBasicUser = 1;
    constexpr int kHttpBasicPassword = 2;
    if (option) return 0;
    if (!command_.login) {
      command_.login = bare.starts_with("config");
      return 0;
    }
    if (command_.stage == kHttpBasicUser) {
      command_.stage = kHttpBasicPassword;
      return end;
    }
    if (command_.stage == kHttpBasicPassword) {
      command_.stage = 0;
      return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
    }
    if (bare.starts_with("http-basic.")) {
      command_.stage = kHttpBasicUser;
      return end;
    }
    if (bare.starts_with("pypi-token.")) {
      command_.pending = &kNextWord;
      return end;
    }
    if (bare.find('=') != std::string_view::npos || name_secrecy(bare) != NameSecrecy::kCertain) return 0;
    command_.pending = &kNextWord;
    return end;
  }

  // "vault login TOKEN": the first word after "login" that is neither an option nor a
  // "key=value" of an auth method ("-method=userpass username=u password=p" has its own labels);
  // "-" reads the token from standard input.
  size_t vault_word(size_t start, size_t end, std::string_view bare, bool option) {
    if (option) return command_.stage == 1 ? end : 0;
    switch (command_.stage) {
      case 0:
        command_.stage = bare == "login" ? 1 : 2;
        return end;
      case 1:
        command_.stage = 2;
        // "-" reads the token from standard input; "[options]" and "<token>" are a usage line's.
        if (bare == "-" || bare.find('=') != std::string_view::npos || bare.starts_with('[') || bare.starts_with('<')) {
          return end;
        }
        return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
      default:
        return 0;
    }
  }

  // "dotnet user-secrets set NAME VALUE": the second word after "set" ("--project P" and the
  // like take a word of their own).
  size_t dotnet_word(size_t start, size_t end, std::string_view bare, bool option) {
    if (option) {
      command_.skip_next = bare.find('=') == std::string_view::npos && command_.stage >= 1;
      return end;
    }
    if (std::exchange(command_.skip_next, false)) return end;
    switch (command_.stage) {
      case 0:
        command_.stage = bare == "user-secrets" ? 1 : 3;
        return end;
      case 1:
        command_.stage = bare == "set" ? 2 : 3;
        return end;
      case 2:
        if (++command_.positional == 2) {
          command_.stage = 3;
          return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
        }
        return end;
      default:
        return end;
    }
  }

  // "net use [DEVICE] \\host\share PASSWORD /user:NAME" and "net user NAME PASSWORD /add": "*"
  // asks for the password instead, and "/..." words are options.
  size_t net_word(size_t start, size_t end, std::string_view bare) {
    if (bare.starts_with("/")) return end;
    switch (command_.stage) {
      case 0:
        command_.stage = ascii_iequals(bare, "use") ? 1 : ascii_iequals(bare, "user") ? 2 : 4;
        return end;
      case 1:
        if (bare.starts_with("\\\\")) command_.stage = 3;
        return end;
      case 2:
        if (++command_.positional < 2) return end;
        command_.stage = 4;
        return bare != "*" && is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
      case 3:
        command_.stage = 4;
        return bare != "*" && is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
      default:
        return end;
    }
  }

  // "redis-cli AUTH PASSWORD", "AUTH USER PASSWORD": the words after AUTH.
  size_t redis_word(size_t start, size_t end, std::string_view bare, bool option) {
    if (option) return 0;
    if (command_.stage == 1) {
      command_.stage = 2;
      return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
    }
    if (command_.stage == 0 && ascii_iequals(bare, "auth")) {
      command_.stage = 1;
      command_.pending = &kNextWord;
      return end;
    }
    return 0;
  }

  // "rabbitmqctl add_user NAME PASSWORD", "change_password NAME PASSWORD": the second word after
  // the command ("-n NODE" and the like take a word of their own).
  size_t rabbitmq_word(size_t start, size_t end, std::string_view bare, bool option) {
    if (option) {
      command_.skip_next =
          bare.find('=') == std::string_view::npos && (bare == "-n" || bare == "--node" || bare == "-t" ||
                                                       bare == "--timeout" || bare == "-p" || bare == "--vhost");
      return end;
    }
    if (std::exchange(command_.skip_next, false)) return end;
    switch (command_.stage) {
      case 0:
        command_.stage = one_of(bare, kRabbitmqPasswordCommands) ? 1 : 3;
        return end;
      case 1:
        if (++command_.positional < 2) return end;
        command_.stage = 3;
        return is_literal(start, end) ? take(start, 0, Take::kWhole) : end;
      default:
        return end;
    }
  }

  // "setx NAME VALUE" with a name that names a secret, and "/P PASSWORD" of a remote setx ("/S
  // HOST" and "/U USER" take a word of their own).
  size_t setx_word(size_t start, size_t end, std::string_view bare) {
    if (bare.starts_with("/")) {
      if (ascii_iequals(bare, "/p")) {
        command_.pending = &kNextWord;
      } else {
        command_.skip_next = ascii_iequals(bare, "/s") || ascii_iequals(bare, "/u");
      }
      return end;
    }
    if (std::exchange(command_.skip_next, false)) return end;
    if (++command_.positional == 1) {
      command_.secret_name = name_secrecy(bare) == NameSecrecy::kCertain;
      return end;
    }
    return command_.positional == 2 && command_.secret_name && is_literal(start, end) ? take(start, 0, Take::kWhole)
                                                                                      : end;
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
    // A value read from standard input ("--password=\"$(cat)\""): what a pipe feeds the command.
    if (piped_.to > piped_.from && reads_standard_input(text_.substr(start, end - start))) {
      hide_piped_literal();
      return end;
    }
    size_t from = start;
    size_t to = end;
    if (how == Take::kCookies) {
      // Cookies are "name=value" pairs; a bare word names the file they are read from.
      if (text_.substr(start, end - start).find('=') == std::string_view::npos) return end;
      how = Take::kWhole;
    }
    if (how == Take::kUserinfo) {
      // "user:S3cret@host:port/db": a URI with a scheme is the URL pass's.
      const std::string_view value = text_.substr(start, end - start);
      const size_t at = value.rfind('@');
      const size_t colon = value.substr(0, at == std::string_view::npos ? 0 : at).find(':');
      if (at == std::string_view::npos || colon == std::string_view::npos ||
          value.find("://") != std::string_view::npos) {
        return end;
      }
      hide(start + colon + 1, start + at);
      return end;
    }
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
    if (from < to && is_reference_value(text_, from)) return;  // "-p\"$MYSQL_PWD\"" names a variable
    hidden_.add(text_, from, to);
  }

  std::string apply() const { return hidden_.applied(text_); }

  // A credential option is read in every argument list, echoed or not: what echo or printf prints
  // is read as a command of its own ("echo curl -u alice:X https://..." shows the password as
  // typed). The words it prints are read once more, and no further.
  void read_printed_command() {
    if (printed_ || command_.family != Family::kEcho || command_.printed.to <= command_.printed.from) return;
    const size_t from = command_.printed.from;
    Redactor printed(text_.substr(from, command_.printed.to - from));
    printed.printed_ = true;
    printed.run();
    for (const auto& [start, end] : printed.hidden_.ranges()) hidden_.add(text_, from + start, from + end);
  }

  std::string_view text_;
  bool printed_ = false;  // the text is what an echo printed
  Command command_;
  Range piped_;  // what the command before a "|" printed, when it was echo or printf
  HiddenRanges hidden_;
};

}  // namespace

bool may_hold_command_password(std::string_view text) {
  // Options start with "-" or "/"; the positional passwords follow "password" (mysqladmin, nmcli),
  // "config" (aws, git, rclone), "net", "mc" and "login" (vault), here-strings feed them, and
  // chpasswd reads its own, with no option at all.
  for (const std::string_view start : {kPassPrefix,
                                       std::string_view("config"),
                                       std::string_view("password"),
                                       std::string_view("passwd"),
                                       std::string_view("net "),
                                       std::string_view("mc "),
                                       std::string_view("login "),
                                       std::string_view("<<<"),
                                       std::string_view("requirepass"),
                                       std::string_view("masterauth"),
                                       std::string_view("AUTH"),
                                       std::string_view("auth "),
                                       std::string_view("rabbitmqctl"),
                                       std::string_view("wpa_passphrase"),
                                       std::string_view("setx"),
                                       std::string_view(">"),
                                       std::string_view("|"),
                                       std::string_view("secret"),
                                       std::string_view("SetEnv"),
                                       std::string_view("ENV "),
                                       std::string_view("_param")}) {
    if (text.find(start) != std::string_view::npos) return true;
  }
  // The programs of the table go by their keywords and standard input too.
  if (std::any_of(std::begin(kProgramPasswords), std::end(kProgramPasswords), [&text](const ProgramPasswords& program) {
        return text.find(program.program) != std::string_view::npos;
      })) {
    return true;
  }
  return text.find_first_of("-/") != std::string_view::npos;
}

std::string redact_command_passwords(std::string_view text) { return Redactor(text).run(); }

bool may_hold_expect_send(std::string_view lower) {
  return lower.find("send") != std::string_view::npos && lower.find("expect") != std::string_view::npos;
}

std::string redact_expect_sends(std::string_view text) {
  constexpr std::string_view kExpect = "expect";
  constexpr std::string_view kSend = "send";
  constexpr size_t kMostOptions = 3;
  // "assword:" is how scripts match "Password:" and "password:" alike.
  constexpr std::string_view kSecretPrompts[] = {"pass", "assword", "secret", "token", "pin", "phrase", "key"};
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  bool asks_secret = false;  // the last pattern expected was a prompt for a secret
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t expect = lower.find(kExpect, pos);
    const size_t send = lower.find(kSend, pos);
    if (expect == std::string::npos && send == std::string::npos) break;
    const bool expecting = expect < send;
    const size_t at = expecting ? expect : send;
    const size_t word_end = at + (expecting ? kExpect.size() : kSend.size());
    pos = word_end;
    if ((at > 0 && is_word_char(text[at - 1])) || (word_end < text.size() && is_word_char(text[word_end]))) continue;
    size_t i = word_end;
    for (size_t options = 0; options <= kMostOptions; ++options) {
      while (i < text.size() && is_blank_or_tab(text[i])) ++i;
      if (options == kMostOptions || i >= text.size() || text[i] != '-') break;
      while (i < text.size() && !is_blank_or_tab(text[i]) && !ends_shell_command(text[i])) ++i;
    }
    if (i >= text.size() || (text[i] != '"' && text[i] != '{')) continue;
    const char close = text[i] == '{' ? '}' : '"';
    size_t j = i + 1;
    while (j < text.size() && text[j] != close && text[j] != '\n' && text[j] != '\r') j += text[j] == '\\' ? 2 : 1;
    j = std::min(j, text.size());
    pos = std::max(pos, j);
    const std::string_view pattern = std::string_view(lower).substr(i + 1, j - i - 1);
    if (expecting) {
      asks_secret = std::any_of(std::begin(kSecretPrompts), std::end(kSecretPrompts),
                                [&pattern](std::string_view word) { return pattern.find(word) != std::string::npos; });
      continue;
    }
    if (!std::exchange(asks_secret, false)) continue;
    // What is sent ends with the return key ("\r", "\n"), which stays; a variable or a Tcl command
    // ("$pw", "[exec cat pw.txt]") sends no literal.
    size_t to = j;
    while (to >= i + 3 && text[to - 2] == '\\' && (text[to - 1] == 'r' || text[to - 1] == 'n')) to -= 2;
    const size_t from = i + 1;
    if (to > from && text[from] != '$' && text[from] != '[') hidden.add(text, from, to);
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
