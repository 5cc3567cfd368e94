// The URL parser and serialiser: whatever parses must serialise to a URL that parses again to the
// same record and the same text, with or without a base.
#include "common/url.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_support.h"

namespace {

using velkor::url::Url;

// Feeds each fuzz input to the URL parser three times, with no base and then against two fixed
// bases, and puts every accepted result through a second parse. Records are compared field by
// field as well as by text, so a component that moved to another field shows even if the text
// stayed equal.
bool same_record(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.has_opaque_path == b.has_opaque_path && a.opaque_path == b.opaque_path &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void round_trip(std::string_view input, const Url* base) {
  auto first = velkor::url::parse(input, base);
  // Rejected input is a normal outcome; only accepted URLs have anything to check.
  if (!first) return;
  const std::string href = first->href();
  // No base is passed here, so the text must be absolute even when the input was relative.
  auto second = velkor::url::parse(href);
  // Comes before the checks that dereference `second`.
  velkor::fuzz::check(static_cast<bool>(second), "a serialised URL does not parse again", href);
  velkor::fuzz::check(same_record(*first, *second), "a serialised URL parses to another record", href);
  velkor::fuzz::check(second->href() == href, "a serialised URL serialises differently", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = velkor::fuzz::as_text(data, size);
  round_trip(input, nullptr);
  // Parsed once, on the first input, and shared by later ones; the dereference relies on the
  // literal parsing.
  static const Url special_base = *velkor::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  // A non-special scheme with a host and a slash-separated path, so relative inputs can resolve
  // against it.
  static const Url opaque_base = *velkor::url::parse("web+x://h/p/q?z");
  round_trip(input, &special_base);
  round_trip(input, &opaque_base);
  // The result is dropped: this only exercises the form decoder on the same bytes.
  velkor::url::parse_form_urlencoded(input);
  return 0;
}
