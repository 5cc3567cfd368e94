#include "common/unicode_case.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "common/text.h"

namespace velkor {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

using Mapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps well-formed UTF-8; the text itself when the case map cannot be used.
std::string map_valid(Mapping mapping, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  // Case mapping rarely grows a text much; the first pass reports the size when it does.
  std::string out(text.size() + 16, '\0');
  int32_t written = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = mapping(map.get(), out.data(), written, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Maps the well-formed runs and keeps every ill-formed byte exactly as it is.
std::string map_text(Mapping mapping, std::string_view text) {
  if (utf8_valid(text)) return map_valid(mapping, text);
  std::string out;
  size_t run_start = 0;
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    const size_t n = decode_utf8(text, pos, cp);
    if (n != 0) {
      pos += n;
      continue;
    }
    out += map_valid(mapping, text.substr(run_start, pos - run_start));
    out += text[pos];
    run_start = ++pos;
  }
  out += map_valid(mapping, text.substr(run_start));
  return out;
}

}  // namespace

std::string unicode_to_lower(std::string_view text) { return map_text(ucasemap_utf8ToLower, text); }

std::string unicode_to_upper(std::string_view text) { return map_text(ucasemap_utf8ToUpper, text); }

std::string unicode_fold_case(std::string_view text) { return map_text(ucasemap_utf8FoldCase, text); }

}  // namespace velkor
