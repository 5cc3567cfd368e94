// The bring-your-own-key relay "byok.fetch": the front end hands over a whole HTTP request to a
// model provider (its key already in the headers), the host sends it through the shared key-relay
// client and answers the reply whole, or relays it line by line as "byok-stream-chunk" events.
// Thread-safety: a call keeps all its state on its own stack; many calls run at once on
// blocking-pool threads and share the one client, whose transfers need no lock of ours.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "router/handlers.h"
#include "store/host_helpers.h"
#include "store/http_client.h"

namespace velkor::router {
namespace {

// The text one streamed call may relay, line endings included.
constexpr std::size_t kStreamLimitBytes = 4 * 1024 * 1024;
// A reply read whole is held in memory; a provider that never ends its reply must not be able to
// exhaust it.
constexpr std::size_t kBodyLimitBytes = 64 * 1024 * 1024;

constexpr std::string_view kStreamLimitError = "Model stream exceeded the 4 MB response limit";
constexpr std::string_view kBodyTooLarge = "the reply is larger than 64 MiB";
constexpr std::string_view kLineNotUtf8 = "the line is not valid UTF-8";

// Upper-cases the method the way full Unicode case mapping would, as far as that can matter: the
// ASCII letters, and the few other characters whose capitals are ASCII letters of an accepted
// method ("ſ" is "S", the ligatures "ﬅ" and "ﬆ" are "ST"). Anything else stays as it is and can
// only fail the check that follows.
std::string upper_method(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    const std::string_view rest = method.substr(i);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (rest.starts_with("\u017F")) {
      out += 'S', i += 1;
    } else if (rest.starts_with("\uFB05") || rest.starts_with("\uFB06")) {
      out += "ST", i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The request's header list, or the reason it cannot be sent. Values never appear in the reason:
// they carry the provider's key.
Result<store::HttpHeaders> build_headers(const Json* headers) {
  store::HttpHeaders out;
  if (headers == nullptr) return out;
  // The object's keys are already in ascending byte order.
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) continue;
    if (!store::is_http_token(name)) return err("invalid HTTP header name");
    const auto& text = value.get_ref<const std::string&>();
    if (!store::is_http_header_value(text)) return err("invalid HTTP header value for " + name);
    out.push_back({name, text});
  }
  return out;
}

// A reply body as text, undecodable bytes replaced by U+FFFD. Most replies are valid UTF-8
// already and are kept without a copy.
std::string body_text(std::string bytes) {
  if (utf8_valid(bytes)) return bytes;
  return utf8_lossy(bytes);
}

// Collects a reply read whole, up to kBodyLimitBytes.
struct BodyReader {
  std::string bytes;
  bool too_large = false;

  bool feed(std::string_view chunk) {
    if (chunk.size() > kBodyLimitBytes - bytes.size()) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    return true;
  }
};

// Splits a streamed reply into lines (each ends after its "\n"; the last may have none) and emits
// each as an event. Holds at most kStreamLimitBytes of relayed text plus one unfinished line
// that is itself kept under the same limit.
class LineRelay {
 public:
  LineRelay(const app::App& app, std::string request_id) : app_(app), request_id_(std::move(request_id)) {}

  // False when the relay must end; error() then says why. The lines completed by one read go to
  // the windows together, each still its own event, before the next read.
  bool feed(std::string_view bytes) {
    const bool fed = split(bytes);
    send_batch();
    return fed;
  }

  // The body has ended: its last line may lack a "\n".
  bool finish() {
    if (partial_.empty()) return true;
    const bool delivered = deliver(partial_);
    partial_.clear();
    send_batch();
    return delivered;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::string take_text() { return std::move(text_); }

 private:
  bool split(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) {
        // An unfinished line that can no longer fit will not fit once finished either.
        if (text_.size() + partial_.size() + bytes.size() > kStreamLimitBytes)
          return fail(std::string(kStreamLimitError));
        partial_.append(bytes);
        return true;
      }
      const std::string_view piece = bytes.substr(0, end + 1);
      bytes.remove_prefix(end + 1);
      if (partial_.empty()) {
        if (!deliver(piece)) return false;
      } else {
        partial_.append(piece);
        const bool delivered = deliver(partial_);
        partial_.clear();
        if (!delivered) return false;
      }
    }
    return true;
  }

  bool deliver(std::string_view line) {
    if (!utf8_valid(line)) return fail("Failed to read stream line: " + std::string(kLineNotUtf8));
    if (line.size() > kStreamLimitBytes - text_.size()) return fail(std::string(kStreamLimitError));
    text_.append(line);
    batch_.push_back(Json{{"chunk", std::string(line)}, {"requestId", request_id_}});
    return true;
  }

  void send_batch() {
    if (batch_.empty()) return;
    static const std::string kStreamChunkEvent = "byok-stream-chunk";
    app_.emit_each(kStreamChunkEvent, batch_);
    batch_.clear();
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const app::App& app_;
  const std::string request_id_;
  std::string text_;
  std::string partial_;
  std::vector<Json> batch_;  // completed lines of the current read, not yet sent
  std::optional<std::string> error_;
};

}  // namespace

Result<Json> byok_fetch(app::App& app, const Json& payload) {
  const auto url = store::value_as_string(payload, "url");
  if (!url) return err("Missing url parameter");
  const std::string method = store::value_as_string(payload, "method").value_or("POST");
  const Json* headers = json_member(payload, "headers");
  if (headers != nullptr && !headers->is_object()) headers = nullptr;
  const Json* body = json_member(payload, "body");
  const std::optional<std::string> request_id = store::value_as_string(payload, "requestId");

  TRY(const auto client,
      store::shared_http_client(store::HttpSlot::Byok, store::kByokHttpClientLabel, store::kByokHttpTimeoutSeconds));

  const std::string upper = upper_method(method);
  if (upper != "GET" && upper != "PUT" && upper != "POST" && upper != "DELETE") {
    return err("Unsupported HTTP method: " + method);
  }

  store::HttpRequest request;
  request.method = upper;
  request.url = *url;
  auto built_headers = build_headers(headers);
  if (!built_headers.ok()) return err("Failed to send request: " + built_headers.error());
  request.headers = std::move(built_headers).value();
  if (body != nullptr) {
    if (body->is_string()) {
      request.body = body->get<std::string>();
    } else {
      request.body = dump_lossy(*body);
      if (!store::has_header(request.headers, "Content-Type")) {
        request.headers.push_back({"Content-Type", "application/json"});
      }
    }
  }

  long status = 0;
  bool head_seen = false;
  bool streaming = false;
  BodyReader whole;
  LineRelay lines(app, request_id.value_or(""));
  request.on_head = [&](const store::HttpResponse& head) {
    head_seen = true;
    status = head.status;
    streaming = request_id.has_value() && status >= 200 && status <= 299;
    return true;
  };
  request.on_chunk = [&](std::string_view bytes) { return streaming ? lines.feed(bytes) : whole.feed(bytes); };

  const auto performed = client->perform(request);
  if (!performed.ok() && !head_seen) return err("Failed to send request: " + performed.error());

  if (status < 200 || status > 299) {
    const bool readable = performed.ok() && !whole.too_large;
    return err("HTTP error " + std::to_string(status) + ": " +
               (readable ? body_text(std::move(whole.bytes)) : "Unknown error"));
  }

  if (!streaming) {
    if (whole.too_large) return err("Failed to read response body: " + std::string(kBodyTooLarge));
    if (!performed.ok()) return err("Failed to read response body: " + performed.error());
    return Json{{"status", status}, {"text", body_text(std::move(whole.bytes))}};
  }

  if (lines.error()) return err(*lines.error());
  if (!performed.ok()) return err("Failed to read stream line: " + performed.error());
  if (!lines.finish()) return err(*lines.error());
  return Json{{"done", true}, {"status", status}, {"streamText", lines.take_text()}};
}

}  // namespace velkor::router
