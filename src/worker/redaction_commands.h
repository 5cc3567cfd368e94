// Passwords that command lines carry as program options, for the worker log's redaction:
// "mysql -pS3cret", "sshpass -p S3cret", "docker login -p S3cret", "curl -u user:S3cret",
// "lftp -u user,S3cret", "echo S3cret | sudo -S", "htpasswd -b file user S3cret",
// "openssl ... -pass pass:S3cret" and the like keep their program,
// options and user names while the password becomes "[REDACTED]". Other programs' same-looking
// options ("ssh -p 22", "mkdir -p", "git log -p") stay as they are.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "worker/redaction.h"

namespace velkor::worker {

// The text with each range (ascending, apart) replaced by the marker; shared by every pass of the
// log's redaction.
std::string replace_ranges(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges,
                           std::string_view marker = kRedactionMarker);

// Whether a marker an earlier pass left starts at `pos`.
bool is_marker_at(std::string_view text, size_t pos);

// The ranges one pass hides, ascending and apart: an empty range, one that starts on a marker
// and one that starts inside the last are passed over.
class HiddenRanges {
 public:
  void add(std::string_view text, size_t from, size_t to) {
    if (to <= from || is_marker_at(text, from)) return;
    if (!ranges_.empty() && from < ranges_.back().second) return;
    ranges_.emplace_back(from, to);
  }
  // Adds a range that may cover ranges added before it, which it takes the place of.
  void cover(std::string_view text, size_t from, size_t to) {
    while (!ranges_.empty() && ranges_.back().first >= from) ranges_.pop_back();
    if (!ranges_.empty() && from < ranges_.back().second) from = ranges_.back().second;
    add(text, from, to);
  }
  std::string applied(std::string_view text) const { return replace_ranges(text, ranges_); }
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<size_t, size_t>> ranges_;
};

inline bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }

// False only when the text holds no such option for sure: without a "-" or "pass:" it holds none.
bool may_hold_command_password(std::string_view text);

// The text with the password of each recognised option replaced by "[REDACTED]". The text is read
// as commands separated by ";", "&", "|" or line ends, each a list of blank-separated words; a
// word names its program once its folders, quotes and anything up to a "=" or "?" are set aside
// ("/usr/bin/mysql", "'mysql", "?cmd=mysql"), and the options after it are read as that program
// reads them. A value that opens with a quote runs to its closing quote, blanks and all.
std::string redact_command_passwords(std::string_view text);

}  // namespace velkor::worker
