// Blocking HTTP clients over libcurl and the two process-wide client slots (the key relay's and
// the fetch tool's), each filled once on first use and shared by every later caller.
// Thread-safety: an HttpClient may perform requests from any number of threads at once; the slots
// are once-filled cells safe to race on.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct Curl_URL;

namespace velkor::store {

// A URL parsed once by libcurl's URL API, so that what is judged and what is requested are the same
// parse. Host names come out as written (IPv4 numbers in any spelling become dotted quads); the
// host of an IPv6 literal keeps its brackets.
// Thread-safety: a handle is a value; distinct handles may be used from any threads.
class UrlHandle {
 public:
  // An absolute URL of any scheme. Errors: libcurl's text ("Bad hostname", ...).
  static Result<UrlHandle> parse(const std::string& text);
  UrlHandle(UrlHandle&&) noexcept;
  UrlHandle& operator=(UrlHandle&&) noexcept;
  ~UrlHandle();

  // The reference (relative, or an absolute URL) taken against this URL, as a new handle.
  Result<UrlHandle> join(const std::string& reference) const;
  UrlHandle clone() const;

  std::string scheme() const;
  // Empty when the URL has none (file:///x).
  std::string host() const;
  Result<void> set_host(const std::string& host);
  // The explicit port, else the scheme's default; 0 when the scheme has none.
  long port() const;
  std::string text() const;

  Curl_URL* raw() const { return url_; }

 private:
  explicit UrlHandle(Curl_URL* url) : url_(url) {}
  Curl_URL* url_ = nullptr;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpResponse {
  long status = 0;
  // In the order received, names lower-cased; only the final response's after redirects.
  HttpHeaders headers;
  // The whole body, or empty when the request streamed it to on_chunk.
  std::string body;
  // True when on_head or on_chunk declined the rest of the response.
  bool stopped_early = false;
};

struct HttpRequest {
  // Sent as given ("GET", "POST", ...). A body is sent whenever it is non-empty, and always
  // (possibly empty) for POST, PUT and PATCH.
  std::string method = "GET";
  std::string url;
  // Sent in this order, duplicates kept. No Content-Type is added for a body the headers leave
  // untyped.
  HttpHeaders headers;
  std::string body;
  // Called once with the status and headers of the final response, before its first body chunk
  // (after the transfer when the body is empty); body is empty there. Returning false stops.
  std::function<bool(const HttpResponse& head)> on_head;
  // When set, receives the body as it arrives instead of HttpResponse::body. Returning false
  // stops the transfer; perform then answers what it has with stopped_early set.
  std::function<bool(std::string_view bytes)> on_chunk;

  // When set, requested in place of `url` (which is then ignored); it must outlive the call.
  const UrlHandle* parsed_url = nullptr;
  // Off: a redirect is answered like any other response.
  bool follow_redirects = true;
  // When set (and redirects are followed), a redirect is followed only to the same scheme, host and
  // port, and only when the method and body stay as they are: 307 and 308 always, the others for
  // GET and HEAD alone. Any other redirect fails the request before it is followed, so headers and
  // bodies meant for the configured host never reach another. The failure reads
  // "Redirect refused: ..." and names at most the other origin, never a path or query.
  bool same_origin_redirects_only = false;
  // When set, a final response whose body (as announced by Content-Length, or as received) holds
  // more bytes than this fails the request with "Response body is larger than {n} bytes", after
  // on_head has seen its status.
  std::optional<std::size_t> max_body_bytes;
  // When set, libcurl connects to these addresses for that host and port instead of resolving the
  // name. The entries live only in this transfer, never in the DNS cache other requests share.
  struct Pin {
    std::string host;
    long port = 0;
    std::vector<std::string> addresses;  // IPv4 dotted, IPv6 without brackets
  };
  std::optional<Pin> pin;
  // When set, asked with the address of every socket libcurl is about to connect (target or proxy);
  // false refuses it before connect(), and the request fails with "Connection to {address} refused".
  std::function<bool(const sockaddr* address, socklen_t length)> allow_connect;
  // When set, the proxy URL to use ("" for none) in place of what the environment names, its
  // no_proxy included.
  std::optional<std::string> proxy;
  // When set, the whole transfer ends by then, if that is sooner than the client's overall time-out.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set, a body that went out is sent again only to follow a redirect. libcurl would otherwise
  // repeat a request on a fresh connection by itself when a kept connection closes before any
  // answer, though the server may already have acted on it; the request fails with
  // kHttpClosedWithoutAnswer instead.
  bool never_resend = false;
};

// The failure of a never_resend request whose connection closed after its body went out and
// before any answer came back.
inline constexpr std::string_view kHttpClosedWithoutAnswer =
    "The server closed the connection without an answer after the request was sent";

struct HttpClientSettings {
  // Whole request, connect to last body byte; 0 means no limit.
  long timeout_seconds = 0;
  long connect_timeout_seconds = 12;
  // A pooled connection idle for longer than this is closed instead of reused.
  long pool_idle_timeout_seconds = 90;
  // When set, a kept connection is reused only within this long of the end of its last exchange
  // (measured to the millisecond, where pool_idle_timeout_seconds counts whole seconds).
  std::optional<std::chrono::milliseconds> reuse_within;
  // TCP keep-alive probes start after this much idle time and repeat at the same interval.
  long tcp_keepalive_seconds = 60;
};

// Sends no User-Agent and no headers of its own beyond what HTTP needs (Host, Content-Length,
// libcurl's "Accept: */*"). Follows up to 10 redirects (unless the request turns them off), over
// http and https only; honours the usual proxy variables; asks for no compression.
//
// Connection reuse: each transfer borrows a libcurl easy handle from the client's pool and gives
// it back afterwards; every handle keeps its own live connections, so a later request, from any
// thread, reuses them. A handle is reused only within the window after its last exchange: the
// settings' (reuse_within, else pool_idle_timeout_seconds), shortened to the idle time-out the
// server announced with that answer ("Keep-Alive: timeout=N", less half a second) when it
// announced one; and only while the server has not closed its connection. Past that the handle is
// freed with its connections and the request goes out on a fresh one, so a request is not sent
// just as the server closes the connection it would travel on. Handles are never shared by two
// transfers at once, which keeps clear of libcurl's unsafe cross-thread connection sharing. DNS
// and TLS-session caches are shared by all handles of the client through a locked share object. A
// request that pins addresses or checks its connections runs on an easy handle of its own, used
// once and freed, so neither its pins nor its connections outlive it.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build(const HttpClientSettings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }
  long timeout_seconds() const { return settings_.timeout_seconds; }

  // Blocks until the response has been read (or streamed). A URL without a scheme is refused
  // ("relative URL without a base") rather than guessed to be http. A status of 400 or more is still a
  // response; errors are failures to send or receive, described by libcurl. Kinds: kUnreachable
  // when nothing was sent (the host name did not resolve, or the connection failed or was refused
  // before a byte of the request went out), kTimedOut when the time-out or deadline passed,
  // kTooLarge when the body passed max_body_bytes.
  Result<HttpResponse> perform(const HttpRequest& request) const;

 private:
  struct Shared;
  HttpClient(const HttpClientSettings& settings, std::unique_ptr<Shared> shared);
  // Until when the connection left open by a transfer whose final answer carried these headers may
  // be reused.
  std::chrono::steady_clock::time_point reuse_deadline(const HttpHeaders& final_headers) const;

  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// An HTTP token (a method or a header name): one or more of the characters RFC 9110 allows.
bool is_http_token(std::string_view text);
// A header value that cannot end its line early: no control byte but the tab, and no DEL. A value
// with a line break would otherwise smuggle further headers or requests.
bool is_http_header_value(std::string_view text);
// Whether a header of that name (compared without regard to ASCII case) is in the list.
bool has_header(const HttpHeaders& headers, std::string_view name);

// libcurl's process-wide set-up, done by the first client built (libcurl is loaded then, not at
// start); later calls do nothing. Any thread: the libcurl built against sets itself up
// thread-safely.
void http_global_init();

// A cell that holds at most one client: the first client offered stays for good.
class HttpClientCell {
 public:
  std::shared_ptr<HttpClient> get() const;
  // Keeps the client when the cell is empty; answers the cell's client either way (null only when
  // the cell is still empty, i.e. a null client was offered).
  std::shared_ptr<HttpClient> offer(std::shared_ptr<HttpClient> client);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<HttpClient> client_;
};

enum class HttpSlot { Byok, LocalFetch };

inline constexpr std::string_view kByokHttpClientLabel = "BYOK";
inline constexpr long kByokHttpTimeoutSeconds = 180;
inline constexpr std::string_view kLocalFetchHttpClientLabel = "fetch";
inline constexpr long kLocalFetchHttpTimeoutSeconds = 45;

// The slot's client, built with the given overall time-out on first use. Once a slot holds a
// client, later time-outs are ignored.
// Errors: "Failed to build {label} HTTP client: {error}" (the slot stays empty, so a later call
// tries again) and "Failed to initialize {label} HTTP client.".
Result<std::shared_ptr<HttpClient>> shared_http_client(HttpSlot slot, std::string_view label, long timeout_seconds);

namespace detail {
using HttpClientBuilder = std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientSettings&)>;
// shared_http_client over any cell and builder.
Result<std::shared_ptr<HttpClient>> shared_http_client(HttpClientCell& cell, std::string_view label,
                                                       long timeout_seconds, const HttpClientBuilder& build);
}  // namespace detail

}  // namespace velkor::store
