// The worker tool "fetch": one HTTP or HTTPS request to a public address, its answer read up to a
// bound and handed back as text. Every hop (the first URL and each redirect, which the tool follows
// itself) is parsed once, judged, resolved once, pinned to the addresses judged, and its sockets
// are checked again at connect time, so no name or redirect reaches this machine or a local network.
// Thread-safety: stateless apart from the shared "fetch" HTTP client and a process-wide cap of 8
// name lookups running at once (a fetch past it waits for one to end, within its own bound); any
// number of fetches may run at once, each blocking its thread for at most 45 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "store/http_client.h"

namespace velkor::worker {

// {"ok": true, "status", "text", "truncated"} for a 2xx answer; {"ok": false, "output": "HTTP error
// {status}: {up to 4000 bytes}{"\n...[truncated]"}", "status", "truncated"} for any other final
// status ("HTTP error {status}: {libcurl's reason}" when its body broke off); {"ok": false,
// "output": "Failed to send request: {why}"} or "Unsupported HTTP method: {method}". Errors: "fetch
// requires a url.", "Invalid URL: {}", "fetch only supports http and https URLs.", "fetch URL must
// include a host.", "fetch cannot target localhost.", "fetch cannot target local or private network
// addresses.", "Failed to resolve fetch host: {}" (the resolver's reason, "the lookup took too
// long" or "too many earlier name lookups are still unanswered"), "fetch cannot target hosts that
// resolve to local or private addresses.", "Invalid fetch proxy URL (named by the environment):
// {}", "Failed to resolve fetch proxy host {host} (named by the environment): {}", the client's
// build errors and "Failed to read response body: {}".
Result<Json> call_local_fetch(const Json& args);

// The executor's entry; the arguments alone matter.
Result<Json> fetch_tool(app::App& app, const std::string& worker_id, const std::string& tool_name, const Json& args,
                        const Json& session);

// The URL text as the parser should see it: leading and trailing C0 controls and spaces dropped,
// and every tab, CR and LF removed.
std::string clean_url_text(std::string_view text);

// The method upper-cased by Unicode's full mapping, when that is GET, POST, PUT or DELETE.
std::optional<std::string> accepted_fetch_method(std::string_view written);

// "max_chars": a non-negative integer clamped to 200..40000; anything else 12000.
std::int64_t fetch_max_chars(const Json& args);

// The request headers: the three defaults unless a key names them (any value type), then every
// string-valued member in ascending key order.
store::HttpHeaders fetch_request_headers(const Json& args);

// The body: a string as its bytes, any other present value as JSON (with a JSON content type
// unless the headers already have one); nullopt without "body".
struct FetchBody {
  std::string bytes;
  bool json = false;
};
std::optional<FetchBody> fetch_request_body(const Json& args);

// Collects at most limit + 1 bytes; the text is the first limit bytes with invalid UTF-8 (a
// character cut at the bound too) replaced.
class BoundedBody {
 public:
  explicit BoundedBody(std::size_t limit);
  // False once more than the limit has arrived: the rest is not wanted.
  bool add(std::string_view bytes);
  bool truncated() const { return bytes_.size() > limit_; }
  std::string text() const;
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  std::size_t limit_;
  std::string bytes_;
};

}  // namespace velkor::worker
