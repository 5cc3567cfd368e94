#include "worker/fetch_tool.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "policy/network_addresses.h"
#include "worker/executor.h"

namespace velkor::worker {
namespace {

using policy::IpAddress;
using store::HttpHeaders;
using store::HttpRequest;
using store::HttpResponse;
using store::UrlHandle;

constexpr std::int64_t kDefaultMaxChars = 12000;
constexpr std::int64_t kMinMaxChars = 200;
constexpr std::int64_t kMaxMaxChars = 40000;
constexpr std::size_t kErrorBodyLimit = 4000;
constexpr std::size_t kInitialBodyCapacity = 16384;
constexpr int kMaxRedirects = 10;
// Name lookups that may run at once in the process. A lookup normally takes milliseconds, so only
// lookups a name server leaves unanswered fill these.
constexpr int kMaxRunningLookups = 8;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,application/json;q=0.8,*/*;q=0.7";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";

constexpr std::string_view kLocalhostError = "fetch cannot target localhost.";
constexpr std::string_view kPrivateLiteralError = "fetch cannot target local or private network addresses.";
constexpr std::string_view kPrivateResolvedError =
    "fetch cannot target hosts that resolve to local or private addresses.";

// A proxy the environment names for this URL, as libcurl would read it: http_proxy (lower case
// only) or https_proxy / HTTPS_PROXY by scheme, else all_proxy / ALL_PROXY; none when no_proxy /
// NO_PROXY covers the host.
std::string environment_proxy(const std::string& scheme, const std::string& host) {
  const auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  std::string bare_host = host;
  if (bare_host.size() >= 2 && bare_host.front() == '[') bare_host = bare_host.substr(1, bare_host.size() - 2);
  std::size_t start = 0;
  while (start <= no_proxy.size() && !no_proxy.empty()) {
    const auto comma = no_proxy.find(',', start);
    std::string entry = no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    entry.erase(0, entry.find_first_not_of(" \t"));
    if (const auto end = entry.find_last_not_of(" \t"); end != std::string::npos) entry.erase(end + 1);
    if (entry == "*") return {};
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    entry = ascii_lower(entry);
    if (!entry.empty() && (bare_host == entry || (bare_host.size() > entry.size() && bare_host.ends_with(entry) &&
                                                  bare_host[bare_host.size() - entry.size() - 1] == '.'))) {
      return {};
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string proxy = scheme == "https" ? env("https_proxy") : env("http_proxy");
  if (proxy.empty() && scheme == "https") proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  return proxy;
}

// A lookup's answer: the addresses, or the resolver's reason alone (the caller says which name
// it was for).
Result<std::vector<IpAddress>> resolve_host_now(const std::string& host, long port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return err(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<IpAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto ip = policy::ip_from_sockaddr(a->ai_addr, a->ai_addrlen);
    if (ip && std::find(addresses.begin(), addresses.end(), *ip) == addresses.end()) addresses.push_back(*ip);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return err(gai_strerror(EAI_NONAME));
  return addresses;
}

// Name lookups running now, abandoned ones included: a name server that never answers holds its
// lookup's thread until the resolver's own time-outs end it, so a burst of fetches to such a name
// would otherwise leave a thread behind for each.
struct LookupSlots {
  std::mutex mu;
  std::condition_variable freed;
  int running = 0;
};

// One of kMaxRunningLookups places for a running lookup, given back when the holder goes. It owns
// the process-wide count with it, so a lookup thread that outlives its caller (or static
// destruction at exit) still has it.
class LookupSlot {
 public:
  // A place, waiting for one to free until the deadline; nullopt when none did.
  static std::optional<LookupSlot> take(std::chrono::steady_clock::time_point deadline) {
    static const std::shared_ptr<LookupSlots> kLookupSlots = std::make_shared<LookupSlots>();
    std::unique_lock lock(kLookupSlots->mu);
    if (!kLookupSlots->freed.wait_until(lock, deadline, [] { return kLookupSlots->running < kMaxRunningLookups; })) {
      return std::nullopt;
    }
    ++kLookupSlots->running;
    return LookupSlot(kLookupSlots);
  }
  LookupSlot(LookupSlot&& other) noexcept = default;
  LookupSlot& operator=(LookupSlot&&) = delete;
  ~LookupSlot() {
    if (!slots_) return;
    {
      std::lock_guard lock(slots_->mu);
      --slots_->running;
    }
    slots_->freed.notify_one();
  }

 private:
  explicit LookupSlot(std::shared_ptr<LookupSlots> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<LookupSlots> slots_;
};

// The resolver's own time-outs add up per name server and per hop, so the lookup runs on a thread
// of its own and the call waits for it only until its deadline; a late answer is dropped. The
// thread holds copies of all it uses (the name, the channel's shared state, its slot), never the
// caller's. Errors are the reason alone.
Result<std::vector<IpAddress>> resolve_host(const std::string& host, long port,
                                            std::chrono::steady_clock::time_point deadline) {
  auto slot = LookupSlot::take(deadline);
  if (!slot) return err("too many earlier name lookups are still unanswered");
  auto [answer, answered] = make_channel<Result<std::vector<IpAddress>>>();
  try {
    std::thread([host, port, answer = std::move(answer), held = std::move(*slot)]() mutable {
      pthread_setname_np(pthread_self(), "fetch-lookup");
      answer.send(resolve_host_now(host, port));
    }).detach();
  } catch (const std::system_error&) {
    return resolve_host_now(host, port);
  }
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto got = answered.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (!got) return err("the lookup took too long");
  return std::move(*got);
}

// One judged hop: the parsed URL to send, and the only addresses its sockets may reach.
struct Hop {
  UrlHandle url;
  std::optional<HttpRequest::Pin> pin;
  std::vector<IpAddress> allowed;
  std::string proxy;  // "" for a direct connection
  std::vector<IpAddress> proxy_addresses;
};

// Judges a parsed URL: scheme, host, localhost names, literal addresses, then every address the
// name resolves to. Answers the hop to request or the refusal a direct fetch of it gets.
Result<Hop> judge(UrlHandle url, std::chrono::steady_clock::time_point deadline) {
  const std::string scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return err("fetch only supports http and https URLs.");
  const std::string written_host = url.host();
  if (written_host.empty()) return err("fetch URL must include a host.");
  std::string host = ascii_lower(written_host);
  std::string_view trimmed = host;
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed == "localhost" || trimmed.ends_with(".localhost")) return err(std::string(kLocalhostError));

  Hop hop{std::move(url), std::nullopt, {}, {}, {}};
  const long port = hop.url.port();
  if (const auto literal = policy::parse_ip_address(host)) {
    if (policy::is_blocked_ip(*literal)) return err(std::string(kPrivateLiteralError));
    hop.allowed.push_back(*literal);
  } else {
    if (host != written_host) {
      if (auto set = hop.url.set_host(host); !set.ok()) return err("Invalid URL: " + set.error());
    }
    auto resolved = resolve_host(host, port, deadline);
    if (!resolved.ok()) return err("Failed to resolve fetch host: " + resolved.error());
    auto addresses = std::move(resolved).value();
    for (const auto& address : addresses) {
      if (policy::is_blocked_ip(address)) return err(std::string(kPrivateResolvedError));
    }
    HttpRequest::Pin pin{host, port, {}};
    for (const auto& address : addresses) pin.addresses.push_back(policy::ip_to_string(address));
    hop.pin = std::move(pin);
    hop.allowed = std::move(addresses);
  }

  // The one address outside the target that may be connected: the proxy the user's environment
  // names for this URL, which then resolves the target's name itself. The target has been judged
  // above all the same.
  hop.proxy = environment_proxy(scheme, host);
  if (!hop.proxy.empty()) {
    const std::string proxy_url = hop.proxy.find("://") == std::string::npos ? "http://" + hop.proxy : hop.proxy;
    auto parsed = UrlHandle::parse(proxy_url);
    if (!parsed.ok()) return err("Invalid fetch proxy URL (named by the environment): " + parsed.error());
    const std::string proxy_host = parsed.value().host();
    if (auto literal = policy::parse_ip_address(proxy_host)) {
      hop.proxy_addresses.push_back(*literal);
    } else {
      auto addresses = resolve_host(proxy_host, parsed.value().port(), deadline);
      if (!addresses.ok()) {
        return err("Failed to resolve fetch proxy host " + proxy_host +
                   " (named by the environment): " + addresses.error());
      }
      hop.proxy_addresses = std::move(addresses).value();
    }
  }
  return hop;
}

Json send_failure(std::string_view why) {
  return worker_tool_result(false, "Failed to send request: " + std::string(why));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const UrlHandle& url) {
  return url.scheme() + "://" + ascii_lower(url.host()) + ":" + std::to_string(url.port());
}

void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const store::HttpHeader& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(h.name, n); });
  });
}

}  // namespace

std::string clean_url_text(std::string_view text) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::optional<std::string> accepted_fetch_method(std::string_view written) {
  std::string upper = unicode_to_upper(written);
  if (upper == "GET" || upper == "POST" || upper == "PUT" || upper == "DELETE") return upper;
  return std::nullopt;
}

std::int64_t fetch_max_chars(const Json& args) {
  if (!args.is_object()) return kDefaultMaxChars;
  const auto it = args.find("max_chars");
  if (it == args.end()) return kDefaultMaxChars;
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::clamp(it->get<std::uint64_t>(), static_cast<std::uint64_t>(kMinMaxChars),
                                                static_cast<std::uint64_t>(kMaxMaxChars)));
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), kMinMaxChars, kMaxMaxChars);
  }
  return kDefaultMaxChars;
}

HttpHeaders fetch_request_headers(const Json& args) {
  const Json* headers = nullptr;
  if (args.is_object()) {
    if (const auto it = args.find("headers"); it != args.end() && it->is_object()) headers = &*it;
  }
  const auto named = [&](std::string_view name) {
    if (headers == nullptr) return false;
    for (const auto& [key, value] : headers->items()) {
      if (ascii_iequals(key, name)) return true;
    }
    return false;
  };
  HttpHeaders out;
  if (!named("user-agent")) out.push_back({"User-Agent", std::string(kUserAgent)});
  if (!named("accept")) out.push_back({"Accept", std::string(kAccept)});
  if (!named("accept-language")) out.push_back({"Accept-Language", std::string(kAcceptLanguage)});
  if (headers != nullptr) {
    // The object's members iterate in ascending key order.
    for (const auto& [key, value] : headers->items()) {
      if (value.is_string()) out.push_back({key, value.get<std::string>()});
    }
  }
  return out;
}

std::optional<FetchBody> fetch_request_body(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("body");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return FetchBody{it->get<std::string>(), false};
  return FetchBody{it->dump(-1, ' ', false, Json::error_handler_t::replace), true};
}

BoundedBody::BoundedBody(std::size_t limit) : limit_(limit) { bytes_.reserve(std::min(limit, kInitialBodyCapacity)); }

bool BoundedBody::add(std::string_view bytes) {
  const std::size_t room = limit_ + 1 - std::min(bytes_.size(), limit_ + 1);
  bytes_.append(bytes.substr(0, room));
  return bytes_.size() <= limit_;
}

std::string BoundedBody::text() const { return utf8_lossy(std::string_view(bytes_).substr(0, limit_)); }

Result<Json> call_local_fetch(const Json& args) {
  const auto url_it = args.is_object() ? args.find("url") : args.end();
  if (!args.is_object() || url_it == args.end() || !url_it->is_string()) return err("fetch requires a url.");
  auto parsed = UrlHandle::parse(clean_url_text(url_it->get<std::string>()));
  if (!parsed.ok()) return err("Invalid URL: " + parsed.error());
  // One bound for every hop together, name lookups included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(store::kLocalFetchHttpTimeoutSeconds);
  TRY(Hop hop, judge(std::move(parsed).value(), deadline));

  const std::string written_method = [&] {
    const auto it = args.find("method");
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string("GET");
  }();
  HttpHeaders headers = fetch_request_headers(args);
  std::optional<FetchBody> body = fetch_request_body(args);
  const auto max_chars = static_cast<std::size_t>(fetch_max_chars(args));

  TRY(auto client, store::shared_http_client(store::HttpSlot::LocalFetch, store::kLocalFetchHttpClientLabel,
                                             store::kLocalFetchHttpTimeoutSeconds));
  const auto method_upper = accepted_fetch_method(written_method);
  if (!method_upper) return worker_tool_result(false, "Unsupported HTTP method: " + written_method);
  std::string method = *method_upper;
  if (body && body->json && !store::has_header(headers, "Content-Type")) {
    headers.push_back({"Content-Type", "application/json"});
  }

  for (int redirects = 0;; ++redirects) {
    bool got_head = false;
    long status = 0;
    std::string location;
    BoundedBody read(0);
    HttpRequest request;
    request.method = method;
    request.parsed_url = &hop.url;
    request.headers = headers;
    if (body) request.body = body->bytes;
    request.follow_redirects = false;
    request.pin = hop.pin;
    request.proxy = hop.proxy;
    request.deadline = deadline;
    request.allow_connect = [&hop](const sockaddr* address, socklen_t length) {
      const auto ip = policy::ip_from_sockaddr(address, length);
      if (!ip) return false;
      const auto in = [&](const std::vector<IpAddress>& set) {
        return std::find(set.begin(), set.end(), *ip) != set.end();
      };
      if (!hop.proxy.empty()) return in(hop.proxy_addresses);
      return in(hop.allowed) && !policy::is_blocked_ip(*ip);
    };
    request.on_head = [&](const HttpResponse& head) {
      got_head = true;
      status = head.status;
      if (is_redirect(status)) {
        for (const auto& h : head.headers) {
          if (h.name == "location") location = h.value;
        }
        if (!location.empty()) return false;  // the hop's body is not wanted
      }
      read = BoundedBody(status >= 200 && status <= 299 ? max_chars : kErrorBodyLimit);
      return true;
    };
    request.on_chunk = [&](std::string_view bytes) { return read.add(bytes); };

    auto response = client->perform(request);
    if (!response.ok() && !got_head) return send_failure(response.error());
    const bool success = status >= 200 && status <= 299;
    if (!response.ok() && success) return err("Failed to read response body: " + response.error());
    if (!response.ok()) {
      if (!location.empty()) return send_failure(response.error());
      // The answer's status came, its body broke off: libcurl's reason says how.
      return Json{{"ok", false},
                  {"output", "HTTP error " + std::to_string(status) + ": " + response.error()},
                  {"status", status},
                  {"truncated", false}};
    }

    if (!location.empty()) {
      if (redirects + 1 > kMaxRedirects) return send_failure("too many redirects");
      auto next = hop.url.join(location);
      if (!next.ok()) return err("Invalid URL: " + next.error());
      const std::string from = origin_of(hop.url);
      TRY(Hop next_hop, judge(std::move(next).value(), deadline));
      if (origin_of(next_hop.url) != from) drop_headers(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "GET") method = "GET";
        body.reset();
        drop_headers(headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
      }
      hop = std::move(next_hop);
      continue;
    }

    if (success) return Json{{"ok", true}, {"status", status}, {"text", read.text()}, {"truncated", read.truncated()}};
    std::string output = "HTTP error " + std::to_string(status) + ": " + read.text();
    if (read.truncated()) output += "\n...[truncated]";
    return Json{{"ok", false}, {"output", std::move(output)}, {"status", status}, {"truncated", read.truncated()}};
  }
}

Result<Json> fetch_tool(app::App&, const std::string&, const std::string&, const Json& args, const Json&) {
  return call_local_fetch(args);
}

}  // namespace velkor::worker
