// The log's redaction as a whole: the passes over one text in their order, each run only when a
// quick check finds a start of what it looks for, and the walk over a tool's JSON arguments straight
// to the compact text the log keeps.
#include "redaction/redaction.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/arguments.h"
#include "redaction/bulky_sizes.h"
#include "redaction/clauses.h"
#include "redaction/columns.h"
#include "redaction/commands.h"
#include "redaction/cookies.h"
#include "redaction/declarations.h"
#include "redaction/foreign_labels.h"
#include "redaction/formats.h"
#include "redaction/key_blocks.h"
#include "redaction/labelled.h"
#include "redaction/markup.h"
#include "redaction/named_values.h"
#include "redaction/netrc.h"
#include "redaction/passes.h"
#include "redaction/placeholders.h"
#include "redaction/protocols.h"
#include "redaction/ranges.h"
#include "redaction/repeats.h"
#include "redaction/secret_files.h"
#include "redaction/sql.h"
#include "redaction/unfolded.h"
#include "redaction/urls.h"
#include "redaction/values.h"
#include "redaction/vendors.h"

namespace velkor::redaction {
namespace {

constexpr std::string_view kRedacted = kRedactionMarker;

constexpr std::string_view kBulkyKeys[] = {"content", "new_string", "old_string", "patch"};

// Objects whose members are environment variables or HTTP headers, named as the tools name them
// (lower case, without "_" and "-").
constexpr std::string_view kNamedValueLists[] = {
    "env",         "envs",         "environment",    "envvars",       "environmentvariables", "headers",
    "httpheaders", "extraheaders", "requestheaders", "customheaders", "defaultheaders",
};

size_t count_colons(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), ':')); }

bool holds(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

std::string redact_labels(std::string_view text) {
  // A label's pass changes only a text that holds the label, and the passes put in markers alone,
  // which hold no label's characters: a label absent from the text as sent is passed over.
  const std::string lower = ascii_lower(text);
  std::string current(text);
  for (const std::string_view label : kRedactionLabels) {
    if (lower.find(label) != std::string::npos) current = redact_label_value(current, label);
  }
  return current;
}

std::string redact_url_passes(std::string_view text) {
  std::string current = redact_url_passwords(text);
  if (holds(ascii_lower(text), "hook")) current = redact_webhook_paths(current);
  return current;
}

std::string redact_call_arguments(std::string_view text) {
  return redact_credential_arguments(redact_secret_arguments(text));
}

using std::string_view;

// Each pass gives back a text that lacks what it looks for unchanged, and most texts (cells,
// names, code) lack it, so a pass runs only when its quick check on the text as sent finds a start
// of what it looks for. Earlier passes only ever put markers in, and no quick-check word holds a
// marker's characters, so a pass whose check fails on the text as sent would find nothing on the
// text it is handed either.
constexpr RedactionPass kPasses[] = {
    {"private key blocks", [](string_view text, string_view) { return may_hold_private_key(text); },
     redact_private_key_blocks},
    {"private key block tails", [](string_view text, string_view) { return holds(text, "-----END "); },
     redact_key_block_tails},
    // Before the labels: a seed's "secret:" label would take its first group alone.
    {"one-time password seeds", [](string_view, string_view lower) { return may_hold_otp_seed(lower); },
     redact_otp_seeds},
    {"URL passwords and webhook paths", [](string_view text, string_view) { return holds(text, "://"); },
     redact_url_passes},
    {"passwords before a host", [](string_view text, string_view) { return holds(text, "@") && holds(text, ":"); },
     redact_schemeless_userinfo},
    {"secret URL paths",
     [](string_view, string_view lower) {
       return holds(lower, "hooks.") || holds(lower, "discord") || holds(lower, "webhook") ||
              holds(lower, "/with/key/") || holds(lower, "ifttt");
     },
     redact_secret_url_paths},
    {"signature parameters", [](string_view, string_view lower) { return holds(lower, "sig"); },
     redact_signature_parameters},
    {"password hashes", [](string_view text, string_view) { return holds(text, "$") || holds(text, "{"); },
     redact_password_hashes},
    {"cookie jar lines",
     [](string_view text, string_view) { return holds(text, "\t") && (holds(text, "TRUE") || holds(text, "FALSE")); },
     redact_cookie_jar_lines},
    {"cookie maps",
     [](string_view text, string_view lower) {
       return holds(lower, "cookie") && text.find_first_of("{[(") != string_view::npos;
     },
     redact_cookie_maps},
    {"Kubernetes Secret data",
     [](string_view text, string_view lower) { return holds(text, "Secret") && holds(lower, "kind"); },
     redact_kubernetes_secret_data},
    {"secret YAML lists",
     [](string_view text, string_view lower) { return holds(text, "\n") && holds_secret_name_word(lower); },
     redact_secret_yaml_lists},
    {"secret columns", [](string_view text, string_view) { return may_hold_secret_column(text); },
     redact_secret_columns},
    {"inserted secrets", [](string_view, string_view lower) { return holds(lower, "insert into"); },
     redact_inserted_secrets},
    {"labels", [](string_view, string_view lower) { return text_may_hold_label(lower); }, redact_labels},
    {"foreign labels", [](string_view text, string_view lower) { return may_hold_foreign_label(text, lower); },
     redact_foreign_label_values},
    {"named values", [](string_view text, string_view) { return holds(text, "=") || holds(text, ":"); },
     redact_named_values},
    {"secret attributes", [](string_view, string_view lower) { return holds(lower, "key=") || holds(lower, "name="); },
     redact_secret_attributes},
    {"call arguments", [](string_view text, string_view) { return holds(text, "("); }, redact_call_arguments},
    {"secure string literals", [](string_view, string_view lower) { return holds(lower, "convertto-securestring"); },
     redact_secure_string_literals},
    {"cookie values", [](string_view, string_view lower) { return holds(lower, "cookie"); }, redact_cookie_values},
    {"command passwords", [](string_view text, string_view) { return may_hold_command_password(text); },
     redact_command_passwords},
    {"expect sends", [](string_view, string_view lower) { return may_hold_expect_send(lower); }, redact_expect_sends},
    {"secret entries", [](string_view, string_view lower) { return may_hold_secret_entry(lower); },
     redact_secret_entries},
    {"secret file bodies", [](string_view text, string_view) { return may_hold_secret_file_body(text); },
     redact_secret_file_bodies},
    {"values on their own line", [](string_view, string_view lower) { return may_hold_value_on_its_own_line(lower); },
     redact_values_on_their_own_line},
    {"netrc passwords", [](string_view, string_view lower) { return may_hold_netrc_entry(lower); },
     redact_netrc_passwords},
    {"SQL passwords", [](string_view, string_view lower) { return may_hold_sql_password(lower); },
     redact_sql_passwords},
    {"procedure passwords", [](string_view, string_view lower) { return holds(lower, "sp_"); },
     redact_procedure_passwords},
    {"user pairs", [](string_view text, string_view) { return holds(text, "="); }, redact_user_pairs},
    {"protocol secrets", [](string_view, string_view lower) { return may_hold_protocol_secret(lower); },
     redact_protocol_secrets},
    {"fallback literals", [](string_view, string_view lower) { return may_hold_secret_declaration(lower); },
     redact_fallback_literals},
    {"declared literals", [](string_view, string_view lower) { return may_hold_secret_declaration(lower); },
     redact_declared_literals},
    {"connection string Pwd", [](string_view, string_view lower) { return holds(lower, "pwd"); },
     redact_connection_string_pwd},
    {"substituted secret files", [](string_view text, string_view) { return holds(text, "<("); },
     redact_substituted_secret_files},
    {"told passwords", [](string_view, string_view lower) { return may_hold_told_password(lower); },
     redact_told_passwords},
    {"clause values", [](string_view, string_view lower) { return may_hold_clause_label(lower); },
     redact_clause_values},
    {"pgpass lines", [](string_view text, string_view) { return count_colons(text) >= 4; }, redact_pgpass_lines},
    {"secret elements", [](string_view text, string_view) { return holds(text, "</"); }, redact_secret_elements},
    {"Terraform Cloud tokens", [](string_view, string_view lower) { return holds(lower, kAtlasInfix); },
     redact_atlas_tokens},
    {"embedded tokens", [](string_view text, string_view) { return text_holds_embedded_token(text); },
     redact_embedded_tokens},
    {"tokens near secret words", [](string_view, string_view lower) { return holds_secret_name_word(lower); },
     redact_tokens_near_secret_words},
};

std::string redact_passes(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string current(text);
  for (const RedactionPass& pass : kPasses) {
    if (pass.may_find(text, lower)) current = pass.run(current);
  }
  return current;
}

}  // namespace

std::span<const RedactionPass> redaction_passes() { return kPasses; }

std::string redact_text(std::string_view text) {
  // What the passes find in the text as its reader reads it (escapes read through, split values
  // joined) is hidden in the text as sent first; the passes then read the text as sent.
  std::string current = may_unfold(text) ? redact_unfolded(text, redact_passes) : std::string(text);
  current = redact_passes(current);
  if (current.find("://") != std::string::npos) current = redact_encoded_urls(current, redact_passes);
  current = hide_repeated_values(text, std::move(current));
  if (!words_unchanged(current)) current = redact_words(current);
  return current;
}

namespace {

// Whether an object's members are environment variables or headers, by the name of its member.
enum class Members { kPlain, kNamed };

Members members_under(std::string_view key) {
  std::string folded;
  for (const char c : key) {
    if (c != '_' && c != '-') folded += ascii_lower(c);
  }
  return one_of(folded, kNamedValueLists) ? Members::kNamed : Members::kPlain;
}

size_t count_markers(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find(kRedacted.substr(0, 9)); at != std::string_view::npos;
       at = text.find(kRedacted.substr(0, 9), at + 1)) {
    ++count;
  }
  return count;
}

// The key as the log shows it: its redacted text when redaction hides something in it.
std::string logged_key(const std::string& key) {
  std::string redacted = redact_text(key);
  return count_markers(redacted) > count_markers(key) ? redacted : key;
}

// Whether a member, variable or header of that name is logged as a marker with that value: always
// when the name is certain to name a secret ("password", "Authorization", "DB_PASS", "auth"), and
// when it is likely to, a text that reads as no ordinary text and that the text passes leave as it
// is ("key": "Xk7Qp2Lm9..."; "key": "Enter" and a private key block under "key" go their own way).
bool hides_value(std::string_view name, const Json& value) {
  switch (name_secrecy(name)) {
    case NameSecrecy::kNone:
      return false;
    case NameSecrecy::kCertain:
      // A placeholder or a mask under a secret's name ("password": "********") is no secret.
      return !value.is_string() ||
             !is_never_secret(value.get_ref<const std::string&>(), 0, value.get_ref<const std::string&>().size());
    case NameSecrecy::kLikely:
      break;
  }
  constexpr size_t kJudgedBytes = 64 * 1024;  // past it the log keeps the member's size alone
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= kJudgedBytes && !is_ordinary_value(text) && redact_text(text) == text;
}

// An entry of an environment or header list that names its variable: ["NAME", value] or
// {"name"/"key": NAME, "value": value}. Whether its value is hidden by its name.
bool names_secret_entry(const Json::object_t& object) {
  const auto value = object.find("value");
  if (value == object.end()) return false;
  for (const char* field : {"name", "key"}) {
    const auto name = object.find(field);
    if (name != object.end() && name->second.is_string() &&
        hides_value(name->second.get_ref<const std::string&>(), value->second)) {
      return true;
    }
  }
  return false;
}

bool is_secret_pair(const Json& element) {
  if (!element.is_array() || element.size() != 2 || !element[0].is_string()) return false;
  return hides_value(element[0].get_ref<const std::string&>(), element[1]);
}

struct LoggedMember {
  const std::string* key;  // as sent
  std::string name;        // as logged
  const Json* value;
  bool hidden;      // the value is logged as a marker
  Members members;  // what the value's own members are, when it is an object
};

// The members of an object as the log keeps them, in the log's order: names redacted (and
// numbered apart when redaction makes two alike), values to hide marked.
std::vector<LoggedMember> logged_members(const Json::object_t& object, Members members) {
  std::vector<LoggedMember> out;
  out.reserve(object.size());
  const bool entry = members == Members::kNamed && names_secret_entry(object);
  bool renamed = false;
  for (const auto& [key, value] : object) {
    const bool hidden = hides_value(key, value) || (entry && key == "value");
    out.push_back(LoggedMember{&key, logged_key(key), &value, hidden, members_under(key)});
    renamed = renamed || out.back().name != key;
  }
  if (!renamed) return out;
  std::set<std::string> used;
  for (const LoggedMember& member : out) {
    if (member.name == *member.key) used.insert(member.name);
  }
  for (LoggedMember& member : out) {
    if (member.name == *member.key) continue;
    std::string name = member.name;
    for (int n = 2; used.count(name) != 0; ++n) name = member.name + " (" + std::to_string(n) + ")";
    used.insert(name);
    member.name = std::move(name);
  }
  std::sort(out.begin(), out.end(), [](const LoggedMember& a, const LoggedMember& b) { return a.name < b.name; });
  return out;
}

void append_text(std::string& out, std::string text) { append_json_lossy(out, Json(std::move(text))); }

// Writes an object as the log keeps it: a hidden value as the marker, every other member through
// `member(key, value, members)` with the key as sent.
template <class WriteMember>
void append_redacted_object(std::string& out, const Json::object_t& object, Members members, WriteMember&& member) {
  out += '{';
  bool first = true;
  for (const LoggedMember& logged : logged_members(object, members)) {
    if (!first) out += ',';
    first = false;
    append_text(out, logged.name);
    out += ':';
    if (logged.hidden) {
      append_text(out, std::string(kRedacted));
    } else {
      member(*logged.key, *logged.value, logged.members);
    }
  }
  out += '}';
}

// Appends the compact text of a value as the log keeps it: strings through redact_text, arrays
// and objects walked (an object's members by logged_members, an environment or header list's
// ["NAME", value] pairs by their name), null, booleans and numbers as they are.
void append_redacted(std::string& out, const Json& value, Members members) {
  switch (value.type()) {
    case Json::value_t::string:
      append_text(out, redact_text(value.get_ref<const std::string&>()));
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (members == Members::kNamed && is_secret_pair(element)) {
          out += '[';
          append_text(out, redact_text(element[0].get_ref<const std::string&>()));
          out += ',';
          append_text(out, std::string(kRedacted));
          out += ']';
        } else {
          append_redacted(out, element, members);
        }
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
  append_redacted_object(
      out, value.get_ref<const Json::object_t&>(), members,
      [&out](const std::string&, const Json& member, Members inner) { append_redacted(out, member, inner); });
}

// The log keeps up to 300 entries and is rewritten whole on every append, so a call's arguments
// are held to a size a log can carry: a member past the first bound is logged by its size alone,
// like the bulky file contents (a workbook's rows run to megabytes), and arguments still past the
// second bound are logged as one size marker.
constexpr std::size_t kLoggedMemberLimit = 64 * 1024;
constexpr std::size_t kLoggedArgsLimit = 256 * 1024;

std::string size_marker(std::size_t bytes) { return std::string(kRedacted) + " (" + std::to_string(bytes) + " bytes)"; }

// One member of the logged arguments, held to kLoggedMemberLimit. A bulky text is measured, never
// redacted: its size is bulky_text_size's, whatever its length. Any other member already past the
// bound as sent is not redacted at all (nothing of it is logged): its size is that of its compact
// text as sent (a text's own bytes); one that only redaction takes past the bound, that of its
// redacted text.
void append_logged_member(std::string& out, const Json& member, bool bulky, Members members) {
  if (bulky) {
    append_text(out, size_marker(bulky_text_size(member.get_ref<const std::string&>())));
    return;
  }
  if (json_text_bytes(member, kLoggedMemberLimit + 1) > kLoggedMemberLimit) {
    append_text(
        out, size_marker(member.is_string() ? member.get_ref<const std::string&>().size() : dump_lossy(member).size()));
    return;
  }
  if (member.is_string()) {
    std::string redacted = redact_text(member.get_ref<const std::string&>());
    if (redacted.size() > kLoggedMemberLimit) redacted = size_marker(redacted.size());
    append_text(out, std::move(redacted));
    return;
  }
  const std::size_t mark = out.size();
  append_redacted(out, member, members);
  const std::size_t written = out.size() - mark;
  if (written <= kLoggedMemberLimit) return;
  out.resize(mark);
  append_text(out, size_marker(written));
}

}  // namespace

std::string redact_tool_args_log_text(const Json& args) {
  std::string out;
  if (!args.is_object()) {
    append_logged_member(out, args, false, Members::kPlain);
    return out;
  }
  append_redacted_object(out, args.get_ref<const Json::object_t&>(), Members::kPlain,
                         [&out](const std::string& key, const Json& member, Members members) {
                           const bool bulky = member.is_string() && one_of(key, kBulkyKeys);
                           append_logged_member(out, member, bulky, members);
                         });
  if (out.size() > kLoggedArgsLimit) {
    const std::size_t written = out.size();
    out.clear();
    append_text(out, size_marker(written));
  }
  return out;
}

}  // namespace velkor::redaction
