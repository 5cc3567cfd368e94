/*
 * Maps a browser session id to one path component and joins it to the profiles folder; the managed
 * session goes through the same function with its fixed id.
 */
#include "browser/profile_dirs.h"

#include "browser/session_ids.h"
#include "store/documents.h"

namespace velkor::browser {
namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale, unlike isalnum.
bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string safe_browser_profile_dir_name(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (keeps(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '_';
    // One "_" per code point: skip the continuation bytes of a multi-byte sequence.
    while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80 && c >= 0xC0) ++i;
  }
  // Trimming means the name can be neither "." nor ".." nor a hidden folder: "../a/b" becomes
  // ".._a_b" above, then "a_b" here.
  const size_t first = out.find_first_not_of("._");
  if (first == std::string::npos) return "default";
  const size_t last = out.find_last_not_of("._");
  return out.substr(first, last - first + 1);
}

Result<std::filesystem::path> camoufox_profile_dir_for_session(const app::App& app, std::string_view session_id) {
  TRY(auto base, store::nested_dir(app, "camoufox-profiles"));
  return base / safe_browser_profile_dir_name(session_id);
}

Result<std::filesystem::path> managed_camoufox_profile_dir(const app::App& app) {
  return camoufox_profile_dir_for_session(app, kManagedSessionId);
}

}  // namespace velkor::browser
