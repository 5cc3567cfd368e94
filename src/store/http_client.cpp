#include "store/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <string>
#include <utility>

#include "common/text.h"
#include "store/curl_descriptors.h"

namespace velkor::store {
namespace {

// Idle easy handles kept per client; each may hold a few live connections. More concurrent
// transfers than this still work, their extra handles are just not kept.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;
// Taken off the idle time-out a server announces: its clock starts when it has sent the answer,
// ours once we have read it, and the next request still has to reach it.
constexpr std::chrono::milliseconds kKeepAliveMargin{500};

using Clock = std::chrono::steady_clock;

std::string_view trim_http_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// libcurl would read a URL without a scheme as plain http; a request goes only where its URL
// names.
bool has_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (const char c : url.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool slist_add(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  bool head_delivered = false;
  bool stopped = false;
  long head_status = 0;          // of the response whose head is being read
  std::size_t body_bytes = 0;    // of the final response, so far
  bool body_too_large = false;   // max_body_bytes was passed
  std::string refused_redirect;  // why a redirect was not followed
  std::string refused_address;   // set when allow_connect refused a socket
  std::size_t body_offset = 0;   // of a never_resend body: how much libcurl has taken to send
  bool body_went_out = false;    // some of a never_resend body was taken to send, at any time
  bool answered = false;         // a status line arrived since the body last started going out
  bool resend_refused = false;   // libcurl wanted to send a never_resend body a second time
  std::exception_ptr failure;    // an exception from a caller's callback, rethrown after the transfer
};

void read_status(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = code;
}

// Hands the final response's head to on_head once; false when the caller wants no more.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  read_status(t);
  if (t.request->on_head && !t.request->on_head(t.response)) {
    t.stopped = true;
    return false;
  }
  return true;
}

const std::string* find_header(const HttpHeaders& headers, std::string_view lower_name) {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

// "scheme://host:port" of a URL, the only part of a refused redirect's target worth naming: its
// path and query may carry codes meant for nobody.
std::string origin_text(const UrlHandle& url) {
  return url.scheme() + "://" + ascii_lower(url.host()) + ":" + std::to_string(url.port());
}

// Why the redirect from the transfer's current URL to `location` must not be followed, or empty.
std::string judge_redirect(const Transfer& t, long status, const std::string& location) {
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  auto from = UrlHandle::parse(current != nullptr ? current : "");
  if (!from.ok()) return "Redirect refused: the request's own URL could not be read";
  auto to = from->join(location);
  if (!to.ok()) return "Redirect refused: the Location header is not a valid URL";
  if (ascii_lower(from->scheme()) != ascii_lower(to->scheme()) ||
      ascii_lower(from->host()) != ascii_lower(to->host()) || from->port() != to->port()) {
    return "Redirect refused: the server sent the request on to " + origin_text(*to) +
           "; only the same scheme, host and port are followed";
  }
  const std::string method = t.request->method.empty() ? "GET" : t.request->method;
  if (status != 307 && status != 308 && method != "GET" && method != "HEAD") {
    return "Redirect refused: a " + std::to_string(status) + " redirect would not keep the " + method +
           " request and its body; only 307 and 308 do";
  }
  return {};
}

// The head of one response has been read. Judges a redirect that is about to be followed, and
// refuses a final response whose announced length passes the body cap. False stops the transfer.
bool on_end_of_head(Transfer& t) {
  const long status = t.head_status;
  if (status < 200) return true;  // an interim response; the real one follows
  const std::string* location = find_header(t.response.headers, "location");
  if (t.request->follow_redirects && status >= 300 && status < 400 && location != nullptr) {
    if (!t.request->same_origin_redirects_only) return true;
    t.refused_redirect = judge_redirect(t, status, *location);
    return t.refused_redirect.empty();
  }
  if (t.request->max_body_bytes) {
    const std::string* length = find_header(t.response.headers, "content-length");
    if (length != nullptr) {
      unsigned long long announced = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (ec == std::errc() && end == length->data() + length->size() && announced > *t.request->max_body_bytes) {
        if (!deliver_head(t)) return false;
        t.body_too_large = true;
        return false;
      }
    }
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t.response.headers;
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a redirect or an interim 1xx): only the last one counts.
      t.answered = true;
      headers.clear();
      t.head_status = 0;
      if (const auto space = line.find(' '); space != std::string_view::npos) {
        const auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.head_status);
      }
    } else if (line.empty()) {
      if (!on_end_of_head(t)) return 0;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!headers.empty()) {  // an old-style folded continuation of the previous header
        headers.back().value += ' ';
        headers.back().value += trim_http_space(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.push_back(
          {ascii_lower(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1)))});
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return total;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  try {
    if (!deliver_head(t)) return 0;
    if (t.request->max_body_bytes && t.body_bytes + total > *t.request->max_body_bytes) {
      t.body_too_large = true;
      return 0;
    }
    t.body_bytes += total;
    if (t.request->on_chunk) {
      if (!t.request->on_chunk(std::string_view(data, total))) {
        t.stopped = true;
        return 0;
      }
    } else {
      t.response.body.append(data, total);
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return total;
}

// A never_resend body is handed to libcurl from here rather than as fixed POST data, so that
// sending it once more needs a rewind that on_body_rewind can refuse.
size_t on_body_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string& body = t.request->body;
  const size_t n = std::min(size * count, body.size() - t.body_offset);
  std::copy_n(body.data() + t.body_offset, n, buffer);
  t.body_offset += n;
  if (n > 0) t.body_went_out = true;
  return n;
}

// libcurl rewinds the body before sending it again: allowed before any of it went out, and after
// an answer (a redirect to follow); refused when the connection closed with no answer at all,
// where libcurl would repeat a request the server may have run.
int on_body_rewind(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (t.body_offset > 0 && !t.answered) {
    t.resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  t.body_offset = 0;
  t.answered = false;
  return CURL_SEEKFUNC_OK;
}

std::string sockaddr_text(const sockaddr* address) {
  char text[64] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else {
    return "an address of another family";
  }
  return text;
}

// Every socket of every transfer is opened here, close-on-exec from the start: libcurl's own
// sockets are not, and a kept connection would pass into every child started while it lives. For
// a checked transfer the address libcurl is about to connect is the one judged, and a refused one
// never gets a socket, let alone a connect().
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.request->allow_connect &&
        !t.request->allow_connect(&address->addr, static_cast<socklen_t>(address->addrlen))) {
      t.refused_address = sockaddr_text(&address->addr);
      return CURL_SOCKET_BAD;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The kind of a transfer's failure, as perform's contract gives it.
ErrorKind curl_error_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kOther;
  }
}

// libcurl's text for the error code, with the transfer's own detail (which names the host, port
// or reason). The detail often already ends with the code's text; it is not repeated then.
std::string describe(CURLcode code, const char* detail) {
  const std::string_view general = curl_easy_strerror(code);
  const auto specific = trim_http_space(detail);
  if (specific.empty()) return std::string(general);
  if (specific.find(general) != std::string_view::npos) return std::string(specific);
  return std::string(general) + ": " + std::string(specific);
}

// The idle time-out a server announces for the connection it answered on ("Keep-Alive: timeout=5,
// max=100"), when it announces one.
std::optional<std::chrono::seconds> announced_idle_timeout(const HttpHeaders& headers) {
  const std::string* value = find_header(headers, "keep-alive");
  if (value == nullptr) return std::nullopt;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = trim_http_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = part.find('=');
    if (equals == std::string_view::npos || !ascii_iequals(trim_http_space(part.substr(0, equals)), "timeout"))
      continue;
    const std::string_view number = trim_http_space(part.substr(equals + 1));
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec != std::errc() || end != number.data() + number.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(std::min<long long>(seconds, 24 * 3600));
  }
  return std::nullopt;
}

// Whether a connection that sat idle has been closed (or sent something unasked, which no request
// could then be matched with): its socket reads as ready.
bool idle_socket_is_spent(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  pollfd pfd{socket, POLLIN | POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace

// The client's shared libcurl state: the share object for DNS and TLS sessions, and the idle
// easy handles that hold the pooled connections.
struct HttpClient::Shared {
  // A handle between transfers, with the connection its last transfer used.
  struct Idle {
    CURL* easy = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    Clock::time_point reusable_until;
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mu;
  std::vector<Idle> idle;

  ~Shared() {
    // Handles first: libcurl refuses to free a share that handles still use.
    for (const Idle& entry : idle) curl_easy_cleanup(entry.easy);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // A handle whose connections may be reused now, else a fresh one. A handle kept past its
  // connection's reuse window, or whose connection the server has closed, is freed with its
  // connections: a request must not go out on a connection the server may be closing.
  CURL* acquire() {
    std::vector<CURL*> spent;
    CURL* found = nullptr;
    {
      std::lock_guard lock(idle_mu);
      const auto now = Clock::now();
      // The most recently used handle has the freshest connections.
      while (found == nullptr && !idle.empty()) {
        const Idle entry = idle.back();
        idle.pop_back();
        if (now < entry.reusable_until && !idle_socket_is_spent(entry.socket)) {
          found = entry.easy;
        } else {
          spent.push_back(entry.easy);
        }
      }
      // Older handles whose window has passed go too, rather than hold their sockets.
      std::erase_if(idle, [&](const Idle& entry) {
        if (now < entry.reusable_until) return false;
        spent.push_back(entry.easy);
        return true;
      });
    }
    for (CURL* easy : spent) curl_easy_cleanup(easy);
    return found != nullptr ? found : curl_easy_init();
  }

  void release(CURL* easy, Clock::time_point reusable_until) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) socket = CURL_SOCKET_BAD;
    // Forget the finished transfer's options and callbacks; live connections stay with the handle.
    curl_easy_reset(easy);
    if (socket != CURL_SOCKET_BAD && Clock::now() < reusable_until) {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back({easy, socket, reusable_until});
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

UrlHandle::UrlHandle(UrlHandle&& other) noexcept : url_(std::exchange(other.url_, nullptr)) {}

UrlHandle& UrlHandle::operator=(UrlHandle&& other) noexcept {
  if (this != &other) {
    if (url_ != nullptr) curl_url_cleanup(url_);
    url_ = std::exchange(other.url_, nullptr);
  }
  return *this;
}

UrlHandle::~UrlHandle() {
  if (url_ != nullptr) curl_url_cleanup(url_);
}

Result<UrlHandle> UrlHandle::parse(const std::string& text) {
  UrlHandle handle(curl_url());
  if (handle.url_ == nullptr) return err("out of memory");
  // Any scheme parses, so that the caller can name the scheme it refuses.
  if (const auto rc = curl_url_set(handle.url_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  return handle;
}

UrlHandle UrlHandle::clone() const { return UrlHandle(curl_url_dup(url_)); }

Result<UrlHandle> UrlHandle::join(const std::string& reference) const {
  UrlHandle joined = clone();
  if (joined.url_ == nullptr) return err("out of memory");
  if (const auto rc = curl_url_set(joined.url_, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  return joined;
}

namespace {
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (url == nullptr || curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}
}  // namespace

std::string UrlHandle::scheme() const { return url_part(url_, CURLUPART_SCHEME); }
std::string UrlHandle::host() const { return url_part(url_, CURLUPART_HOST); }
std::string UrlHandle::text() const { return url_part(url_, CURLUPART_URL); }

long UrlHandle::port() const {
  const std::string text = url_part(url_, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (text.empty()) return 0;
  return std::stol(text);
}

Result<void> UrlHandle::set_host(const std::string& host) {
  if (const auto rc = curl_url_set(url_, CURLUPART_HOST, host.c_str(), 0); rc != CURLUE_OK) {
    return err(curl_url_strerror(rc));
  }
  return {};
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_http_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Links in the definitions that keep libcurl's internal sockets from reaching children.
    (void)curl_descriptors_close_on_exec();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpClient::HttpClient(const HttpClientSettings& settings, std::unique_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientSettings& settings) {
  if (settings.timeout_seconds < 0 || settings.connect_timeout_seconds < 0 || settings.pool_idle_timeout_seconds < 0 ||
      settings.tcp_keepalive_seconds < 0 || (settings.reuse_within && settings.reuse_within->count() < 0)) {
    return err("time-outs must not be negative");
  }
  http_global_init();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return err("could not create the shared connection state");
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const auto rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return err(curl_share_strerror(rc));
    }
  }
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(shared)));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!is_http_token(method)) return err("Invalid HTTP method: " + method);
  if (request.parsed_url == nullptr && !has_scheme(request.url)) return err("relative URL without a base");

  long timeout_ms = settings_.timeout_seconds * 1000;
  if (request.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return err(ErrorKind::kTimedOut, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    if (timeout_ms == 0 || left < timeout_ms) timeout_ms = static_cast<long>(left);
  }
  Slist pins;
  if (request.pin) {
    std::string line = request.pin->host + ":" + std::to_string(request.pin->port) + ":";
    for (std::size_t i = 0; i < request.pin->addresses.size(); ++i) {
      const auto& address = request.pin->addresses[i];
      if (i > 0) line += ',';
      line += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    if (!slist_add(pins, line)) return err("Out of memory building the request");
  }

  Slist header_list;
  for (const auto& h : request.headers) {
    if (!is_http_token(h.name)) return err("Invalid HTTP header name: " + h.name);
    if (!is_http_header_value(h.value)) return err("Invalid HTTP header value for " + h.name);
    // libcurl drops "Name:" lines as a request to remove a header; "Name;" sends it empty.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!slist_add(header_list, line)) return err("Out of memory building the request headers");
  }
  const bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // libcurl would otherwise type every body as a form and hold large ones back for a
  // "100 Continue" round trip.
  if (send_body && !has_header(request.headers, "Content-Type") && !slist_add(header_list, "Content-Type:")) {
    return err("Out of memory building the request headers");
  }
  if (!has_header(request.headers, "Expect") && !slist_add(header_list, "Expect:")) {
    return err("Out of memory building the request headers");
  }

  // A pinned or checked transfer gets a handle of its own: its pins would otherwise stay in the
  // shared DNS cache, and a pooled connection would skip the connect-time check.
  const bool isolated = request.pin.has_value() || static_cast<bool>(request.allow_connect);
  CURL* easy = isolated ? curl_easy_init() : shared_->acquire();
  if (easy == nullptr) return err("Failed to start an HTTP transfer");
  struct Release {
    Shared* shared;
    CURL* easy;
    bool isolated;
    Clock::time_point reusable_until;  // of the connection the transfer leaves open
    ~Release() {
      if (isolated) {
        curl_easy_cleanup(easy);
      } else {
        shared->release(easy, reusable_until);
      }
    }
  } release{shared_.get(), easy, isolated, Clock::now()};

  Transfer t;
  t.request = &request;
  t.easy = easy;
  char error_detail[CURL_ERROR_SIZE] = {};

  if (!isolated) curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (request.parsed_url != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CURLU, request.parsed_url->raw());
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (pins) curl_easy_setopt(easy, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  if (request.proxy) {
    // The caller has settled no_proxy itself; libcurl must not reread it and go direct.
    curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, settings_.connect_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, settings_.pool_idle_timeout_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, settings_.tcp_keepalive_seconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, settings_.tcp_keepalive_seconds);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (send_body && request.never_resend) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_body_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_body_rewind);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (send_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(easy);
  release.reusable_until = reuse_deadline(t.response.headers);
  if (t.failure) std::rethrow_exception(t.failure);
  if (!t.refused_redirect.empty()) return err(t.refused_redirect);
  if (t.body_too_large) {
    return err(ErrorKind::kTooLarge,
               "Response body is larger than " + std::to_string(*request.max_body_bytes) + " bytes");
  }
  if (rc == CURLE_WRITE_ERROR && t.stopped) {
    t.response.stopped_early = true;
    return std::move(t.response);
  }
  // allow_connect's refusal: the socket was never opened.
  if (!t.refused_address.empty()) {
    return err(ErrorKind::kUnreachable, "Connection to " + t.refused_address + " refused");
  }
  if (t.resend_refused) return err(std::string(kHttpClosedWithoutAnswer));
  if (rc != CURLE_OK) {
    const ErrorKind kind = curl_error_kind(rc);
    // libcurl connects afresh to repeat a request whose kept connection closed, and asks to rewind
    // the body only once connected: a connection that fails then still follows a request that went
    // out, and must not read as one that never did.
    if (request.never_resend && t.body_went_out && !t.answered && kind == ErrorKind::kUnreachable) {
      return err(std::string(kHttpClosedWithoutAnswer));
    }
    return err(kind, describe(rc, error_detail));
  }
  read_status(t);
  if (!t.head_delivered) deliver_head(t);  // an empty body: nothing is left that it could decline
  return std::move(t.response);
}

Clock::time_point HttpClient::reuse_deadline(const HttpHeaders& final_headers) const {
  const auto now = Clock::now();
  std::chrono::milliseconds window =
      settings_.reuse_within.value_or(std::chrono::seconds(settings_.pool_idle_timeout_seconds));
  if (const auto announced = announced_idle_timeout(final_headers)) {
    window = std::min(window,
                      std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(*announced) - kKeepAliveMargin));
  }
  return now + window;
}

std::shared_ptr<HttpClient> HttpClientCell::get() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::shared_ptr<HttpClient> HttpClientCell::offer(std::shared_ptr<HttpClient> client) {
  std::lock_guard lock(mu_);
  if (!client_) client_ = std::move(client);
  return client_;
}

namespace detail {

Result<std::shared_ptr<HttpClient>> shared_http_client(HttpClientCell& cell, std::string_view label,
                                                       long timeout_seconds, const HttpClientBuilder& build) {
  if (auto existing = cell.get()) return existing;
  // Built outside the cell's lock: a racing caller may build too, and its client is dropped.
  HttpClientSettings settings;
  settings.timeout_seconds = timeout_seconds;
  auto built = build(settings);
  if (!built.ok()) return err("Failed to build " + std::string(label) + " HTTP client: " + built.error());
  if (auto held = cell.offer(std::move(built).value())) return held;
  return err("Failed to initialize " + std::string(label) + " HTTP client.");
}

}  // namespace detail

Result<std::shared_ptr<HttpClient>> shared_http_client(HttpSlot slot, std::string_view label, long timeout_seconds) {
  // Never destroyed: requests on detached threads may outlive static destruction at exit.
  static HttpClientCell* const BYOK_HTTP_CLIENT = new HttpClientCell;
  static HttpClientCell* const LOCAL_FETCH_HTTP_CLIENT = new HttpClientCell;
  HttpClientCell& cell = slot == HttpSlot::Byok ? *BYOK_HTTP_CLIENT : *LOCAL_FETCH_HTTP_CLIENT;
  return detail::shared_http_client(cell, label, timeout_seconds, &HttpClient::build);
}

}  // namespace velkor::store
