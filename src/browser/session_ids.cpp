#include "browser/session_ids.h"

#include <algorithm>

#include "common/text.h"

namespace velkor::browser {
namespace {

bool is_profile_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Bytes in the UTF-8 sequence that starts with `lead`; 1 for ASCII and for bytes that cannot lead
// one, so each stray byte counts as a character of its own.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// A settings member that is a JSON string; anything else counts as absent.
std::optional<std::string> string_setting(const Json& settings, std::string_view key) {
  const Json* value = json_member(settings, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> board_id(const Json& settings) {
  const auto board = string_setting(settings, "boardId");
  if (!board) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*board);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> normalize_browser_mode_for_runtime(const std::optional<std::string>& mode) {
  if (!mode) return std::nullopt;
  const std::string folded = ascii_lower(trim_unicode(*mode));
  if (folded == "personal" || folded == "user-chrome" || folded == "user-browser") return std::string(kModeUserChrome);
  return std::string(kModeStealthHeadless);
}

std::string normalize_browser_session_id(const std::optional<std::string>& session_id) {
  if (!session_id) return kDefaultSessionId;
  const std::string_view trimmed = trim_unicode(*session_id);
  if (trimmed.empty()) return kDefaultSessionId;
  return std::string(trimmed);
}

std::string browser_session_id_for_mode(const std::optional<std::string>& session_id, std::string_view mode) {
  std::string id = normalize_browser_session_id(session_id);
  // Personal Chrome has no managed profile; every other runtime is Camoufox, whose unnamed
  // session is the managed one.
  if (mode != kModeUserChrome && id == kDefaultSessionId) return kManagedSessionId;
  return id;
}

std::optional<std::string> normalize_browser_profile_id(const std::optional<std::string>& profile_id) {
  if (!profile_id) return std::nullopt;
  const std::string folded = ascii_lower(trim_unicode(*profile_id));
  std::string out;
  for (size_t i = 0; i < folded.size();) {
    if (is_profile_char(folded[i])) {
      out.push_back(folded[i]);
      ++i;
      continue;
    }
    // One "-" per character, however many bytes encode it.
    out.push_back('-');
    const size_t length = sequence_length(static_cast<unsigned char>(folded[i]));
    size_t used = 1;
    while (used < length && i + used < folded.size() && (static_cast<unsigned char>(folded[i + used]) & 0xC0) == 0x80) {
      ++used;
    }
    i += used;
  }
  const size_t first = out.find_first_not_of("-._");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = out.find_last_not_of("-._");
  return out.substr(first, last - first + 1);
}

std::string worker_scoped_browser_session_id(std::string_view worker_session_id, const Json& settings) {
  const auto board = board_id(settings);
  std::string candidate = board ? *board + "::" + std::string(worker_session_id) : std::string(worker_session_id);
  return normalize_browser_session_id(candidate);
}

std::string worker_browser_session_id(std::string_view worker_session_id, const Json& settings) {
  std::optional<std::string> requested_mode;
  if (auto mode = string_setting(settings, "browserMode"); mode && !is_blank(*mode)) {
    requested_mode = std::string(trim_unicode(*mode));
  }
  const std::string mode = normalize_browser_mode_for_runtime(requested_mode).value_or(kModeStealthHeadless);
  const bool personal = mode == kModeUserChrome;
  const auto profile = normalize_browser_profile_id(string_setting(settings, "browserProfileId"));
  const auto board = board_id(settings);
  const std::string worker(worker_session_id);

  if (profile) {
    // Personal Chrome opens the saved profile itself; Camoufox gives each worker its own copy.
    if (personal) return browser_session_id_for_mode(profile, mode);
    const std::string candidate = board ? *profile + "::" + *board + "::" + worker : *profile + "::" + worker;
    return browser_session_id_for_mode(candidate, mode);
  }
  if (personal) return browser_session_id_for_mode(worker_scoped_browser_session_id(worker_session_id, settings), mode);

  std::string candidate = kManagedSessionId;
  // Appended piece by piece: GCC 12 at -O2 warns of an overflow in `"-" + std::string(piece)`.
  if (board) {
    candidate += '-';
    candidate.append(*board);
  } else if (const std::string_view trimmed = trim_unicode(worker); !trimmed.empty()) {
    candidate += '-';
    candidate.append(trimmed);
  }
  return browser_session_id_for_mode(candidate, mode);
}

std::vector<std::string> worker_browser_cleanup_session_ids(std::string_view worker_session_id, const Json& settings) {
  const std::string candidates[] = {
      worker_browser_session_id(worker_session_id, settings),
      kManagedSessionId,
      worker_scoped_browser_session_id(worker_session_id, settings),
      normalize_browser_session_id(std::string(worker_session_id)),
  };
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  return out;
}

}  // namespace velkor::browser
