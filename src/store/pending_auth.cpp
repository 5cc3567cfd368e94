#include "store/pending_auth.h"

#include "common/text.h"

namespace velkor::store {

std::optional<std::string> normalize_convex_site_url(std::string_view text) {
  std::string_view url = trim_unicode(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  std::string out;
  out.reserve(url.size());
  for (size_t at = 0;;) {
    const size_t hit = url.find(kBackendApiSuffix, at);
    if (hit == std::string_view::npos) {
      out.append(url.substr(at));
      break;
    }
    out.append(url.substr(at, hit - at)).append(kBackendSiteSuffix);
    at = hit + kBackendApiSuffix.size();
  }
  return out;
}

}  // namespace velkor::store
