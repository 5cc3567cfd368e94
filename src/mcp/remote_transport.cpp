/*
 * Sends JSON-RPC messages to a remote MCP server and turns each exchange into a value or an
 * McpRemoteError. The work is layered: one prepared POST, then a repeat without the streamable
 * headers on certain statuses, then a handshake and one more attempt. The error's flags travel up
 * through these layers and decide whether a tools/call may go out again. The stored session id
 * links the exchanges: streamable replies store it, its presence skips the handshake, and a failed
 * request drops it.
 */
#include "mcp/remote_transport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/json_limits.h"
#include "common/text.h"
#include "mcp/bounded_text.h"
#include "mcp/remote_headers.h"
#include "mcp/remote_sessions.h"
#include "mcp/stdio_transport.h"
#include "store/http_client.h"

namespace velkor::mcp {
namespace {

constexpr const char* kNotificationMethod = "notifications/initialized";
constexpr std::uint16_t kLegacyFallbackStatuses[] = {400, 404, 405, 406, 409, 410, 415, 426, 501};
// A reply within the byte limit is refused all the same when it would cost too much once parsed.
constexpr JsonBounds kRemoteReplyBounds{.subject = "MCP remote response"};

// An error without a status never qualifies, so a time-out or a refused connection is not followed
// by a legacy attempt. Neither is a status outside the list, such as 401 or 500.
bool is_legacy_fallback(const McpRemoteError& error) {
  return error.status && std::find(std::begin(kLegacyFallbackStatuses), std::end(kLegacyFallbackStatuses),
                                   *error.status) != std::end(kLegacyFallbackStatuses);
}

// The flags stay false, which is the cautious reading: the server may have run the request. A
// caller sets them only on proof.
McpRemoteError failure(std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  McpRemoteError e;
  e.status = status;
  e.message = std::move(message);
  return e;
}

// The status stays empty, so is_legacy_fallback turns these failures away and the same preparation
// is not tried a second time.
McpRemoteError never_sent(std::string message) {
  McpRemoteError e = failure(std::move(message));
  e.never_sent = true;
  e.provably_not_run = true;
  return e;
}

// A header value made only of visible ASCII and tabs, or nothing.
std::optional<std::string> visible_header(const store::HttpHeaders& headers, std::string_view name) {
  // The first header with this name decides, even when its value is refused and a later one would
  // pass. Names are compared exactly, so callers pass them in the lower case the headers are
  // expected to hold.
  for (const auto& h : headers) {
    if (h.name != name) continue;
    for (const char c : h.value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    return h.value;
  }
  return std::nullopt;
}

// A reply without an id that carries a result: the answer to the one request of the exchange.
Json rebuilt_reply(std::string_view id, const Json& reply) {
  // Callers test has_result_without_id first, because "result" must be present here. Other members
  // of the reply are dropped.
  return Json{{"id", std::string(id)}, {"jsonrpc", "2.0"}, {"result", reply.at("result")}};
}

// An "id" that is present but null counts as an id: {"result":{}} passes, {"id":null,"result":{}}
// does not.
bool has_result_without_id(const Json& reply) {
  return reply.is_object() && !reply.contains("id") && reply.contains("result");
}

// The text with leading Unicode white space removed.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // Text of white space alone returns here, since the pointer of an empty view need not lie within
  // the text and the subtraction below needs one that does. For "  a b " the offset is 2 and the
  // answer "a b ", with its trailing space kept.
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::string error_detail(const store::HttpResponse& response, const std::string& body) {
  if (is_blank(body)) return "HTTP " + std::to_string(response.status);
  return mcp_bounded_text(body, kMaxMcpErrorTextBytes);
}

// A POST prepared up to sending: the client, the request with its body and headers, and whether it
// carries a session id.
struct PreparedPost {
  // Shared ownership keeps the client alive for this exchange even if the session table gives it
  // up in the meantime.
  std::shared_ptr<store::HttpClient> client;
  store::HttpRequest request;
  bool carried_session = false;
};

// Steps shared by requests and notifications: URL, client, body, headers. `send_failed` is the
// text a header that cannot be sent is reported under, like any other send failure.
McpRemoteOutcome<PreparedPost> prepare_post(const app::App& app, const McpServerConfig& server,
                                            Result<std::string> body, bool streamable, const std::string& send_failed) {
  McpRemoteOutcome<PreparedPost> out;
  if (!server.url) {
    out.error = never_sent("MCP server '" + server.name + "' is missing a remote URL");
    return out;
  }
  // The server's kept client: a warm call goes out on the connection the last one used.
  auto client = mcp_remote_http_client(server);
  if (!client.ok()) {
    out.error = never_sent("Failed to build HTTP client for MCP server '" + server.name + "': " + client.error());
    return out;
  }
  // The body was serialised before this function was entered, but its failure is looked at only
  // now, so a missing URL or a client that cannot be built is reported ahead of it.
  if (!body.ok()) {
    out.error = never_sent("Failed to serialize MCP remote payload for '" + server.name + "': " + body.error());
    return out;
  }
  PreparedPost post;
  post.client = std::move(*client);
  post.request.method = "POST";
  post.request.url = *server.url;
  post.request.body = std::move(*body);
  // Headers and tokens meant for the configured server never follow a redirect to another.
  post.request.same_origin_redirects_only = true;
  post.request.max_body_bytes = kMaxMcpRemoteReplyBytes;
  // A tool may act on a request the server never answered: a kept connection that closed under it
  // fails the exchange rather than carrying the request a second time.
  post.request.never_resend = true;
  if (auto applied = mcp_remote_apply_headers(app, post.request, server, streamable); !applied.ok()) {
    out.error = never_sent(std::move(applied).error());
    return out;
  }
  // Has to follow mcp_remote_apply_headers, which fills in the headers being checked.
  if (auto unsendable = mcp_unsendable_header(post.request.headers)) {
    out.error = never_sent(send_failed + *unsendable);
    return out;
  }
  // Read from the headers about to go out rather than from the session table, which another thread
  // may change meanwhile. The meaning of a 400 answer depends on what this very request carried.
  post.carried_session = store::has_header(post.request.headers, "mcp-session-id");
  out.value = std::move(post);
  return out;
}

// Sends the prepared POST within the entry's time-out. `head_status` is set once the status line
// of the final reply has been read.
Result<store::HttpResponse> send_post(PreparedPost& post, const McpServerConfig& server,
                                      std::optional<std::uint16_t>& head_status,
                                      const std::function<bool(const store::HttpResponse&)>& at_head = {}) {
  // The deadline is fixed at sending, so preparation does not use it up, and each POST gets its
  // own: with timeout_ms at 30000, a request and its legacy repeat may take up to 60 seconds
  // together.
  post.request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(server.timeout_ms);
  // The callback refers to this call's parameters and stays in post.request after the return. The
  // request must therefore be performed only through this function, which installs a new callback
  // each time.
  post.request.on_head = [&](const store::HttpResponse& head) {
    head_status = static_cast<std::uint16_t>(head.status);
    return at_head ? at_head(head) : true;
  };
  return post.client->perform(post.request);
}

// A missing, unprintable or blank id leaves the stored one as it was; only a usable id replaces
// it.
void keep_session_id(const McpServerConfig& server, const store::HttpResponse& response) {
  const auto id = visible_header(response.headers, "mcp-session-id");
  if (!id) return;
  std::string trimmed(trim_unicode(*id));
  if (!trimmed.empty()) mcp_remote_set_session_id(server, trimmed);
}

}  // namespace

// Needs the whole body, since it scans finished text: line ends are unified, blank lines split it
// into events, and each event's data lines are joined and parsed until one answers the request.
Result<Json> mcp_parse_sse_response(std::string_view body, std::string_view id) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Dropping the '\r' of each "\r\n" turns "\r\n\r\n" into "\n\n", so the one search below finds
    // the end of an event with either kind of line end.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  std::size_t start = 0;
  // The last event needs no blank line after it. For "data: 1" (7 characters) end becomes 7 and
  // start 9, which ends the loop; with "\n\n" added, start 9 equals the size and one empty block
  // is passed over first.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view block(text.data() + start, end - start);
    start = end + 2;

    std::string data;
    bool any_data = false;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = block.size();
      std::string_view line = block.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_unicode(line);
      // Other fields, such as "event:" or "id:", are ignored, so an event's type has no say in
      // whether it is the answer.
      if (!line.starts_with("data:")) continue;
      // A message may be spread over several data lines: "data: {" followed by "data: }" gives
      // "{\n}", which parses as one object.
      if (any_data) data += '\n';
      data += trim_start(line.substr(5));
      any_data = true;
    }
    if (!any_data) continue;
    const std::string_view joined = trim_unicode(data);
    if (joined.empty() || joined == "[DONE]") continue;
    auto value = parse_json_bounded(joined, kRemoteReplyBounds);
    // A refusal by the bounds ends the search with an error, while data that is merely not valid
    // JSON is skipped, as a later event may still hold the answer.
    if (value.refused()) return err(value.error());
    if (!value.ok()) continue;
    // An event that passes neither test, such as a progress notification, is passed over and the
    // search goes on.
    if (mcp_response_matches_id(*value, id)) return std::move(*value);
    if (has_result_without_id(*value)) return rebuilt_reply(id, *value);
  }
  return err("MCP stream did not include a response for request id '" + std::string(id) + "'");
}

McpRemoteOutcome<Json> mcp_remote_request_single(const app::App& app, const McpServerConfig& server,
                                                 std::string_view id, std::string_view method, const McpParams& params,
                                                 bool streamable) {
  McpRemoteOutcome<Json> out;
  const std::string method_text(method);
  const std::string send_failed = "Failed MCP remote request '" + method_text + "' for server '" + server.name + "': ";
  // The body is written from the params where they are, not from a copy of them in a new object.
  auto prepared = prepare_post(app, server, mcp_request_text_compact(id, method, params), streamable, send_failed);
  if (!prepared.ok()) {
    out.error = std::move(prepared.error);
    return out;
  }
  PreparedPost& post = *prepared.value;
  const auto with_status = [&](std::string text, std::optional<std::uint16_t> status) {
    McpRemoteError e = failure(std::move(text), status);
    e.carried_session = post.carried_session;
    // An empty status equals neither number, so an exchange without a status line leaves this
    // false unless the unreachable case below sets it.
    e.provably_not_run = status == 404 || (status == 400 && post.carried_session);
    return e;
  };

  std::optional<std::uint16_t> status;
  auto response = send_post(post, server, status);
  if (!response.ok()) {
    // The status line arrived but the body did not. The status is kept because it still counts: a
    // 404 whose body breaks off proves that the request was not run and still leads to the legacy
    // attempt.
    if (status) {
      out.error = with_status(
          "Failed to read MCP remote response body from server '" + server.name + "': " + response.error(), status);
    } else {
      out.error = with_status(send_failed + response.error(), std::nullopt);
      // Only this kind proves that nothing was delivered. After a time-out or a connection lost
      // midway the server may have acted, so the flags stay false.
      if (response.error_kind() == ErrorKind::kUnreachable) {
        out.error.never_sent = true;
        out.error.provably_not_run = true;
      }
    }
    return out;
  }
  status = static_cast<std::uint16_t>(response->status);
  // Done before the status is judged, so an error reply can store an id as well. A legacy exchange
  // leaves the session table alone.
  if (streamable) keep_session_id(server, *response);
  // Media types ignore case and may carry parameters, so "Text/Event-Stream; charset=utf-8" must
  // match too. Without a usable header the body is read as plain JSON.
  const std::string content_type = ascii_lower(visible_header(response->headers, "content-type").value_or(""));
  const std::string body = utf8_lossy(response->body);

  if (response->status < 200 || response->status > 299) {
    out.error = with_status("MCP remote request '" + method_text + "' for server '" + server.name +
                                "' failed: " + error_detail(*response, body),
                            status);
    return out;
  }
  Json reply;
  if (content_type.find("text/event-stream") != std::string::npos) {
    auto streamed = mcp_parse_sse_response(body, id);
    if (!streamed.ok()) {
      out.error = with_status(mcp_bounded_text(streamed.error(), kMaxMcpErrorTextBytes), status);
      return out;
    }
    reply = std::move(*streamed);
  } else {
    auto parsed = parse_json_bounded(body, kRemoteReplyBounds);
    if (!parsed.ok()) {
      // A refusal by the bounds is passed on in its own words; for other parse failures the method
      // and server are put in front.
      out.error = with_status(
          mcp_bounded_text(parsed.refused() ? parsed.error()
                                            : "Failed to parse MCP remote JSON response for '" + method_text +
                                                  "' from server '" + server.name + "': " + parsed.error(),
                           kMaxMcpErrorTextBytes),
          status);
      return out;
    }
    reply = std::move(*parsed);
  }
  // Tested before the id, because JSON-RPC answers with a null id when the server could not read
  // the request's own. With a 2xx status the error is not marked as provably not run, so a tool
  // call that ends here is not repeated.
  if (const Json* error = json_member(reply, "error")) {
    out.error = with_status(
        mcp_bounded_text("MCP " + method_text + " failed: " + dump_lossy(*error), kMaxMcpErrorTextBytes), status);
    return out;
  }
  // A plain JSON body has had no id check until now; an event-stream reply was already chosen by
  // its id or rebuilt with it.
  if (mcp_response_matches_id(reply, id)) {
    out.value = std::move(reply);
    return out;
  }
  if (has_result_without_id(reply)) {
    out.value = rebuilt_reply(id, reply);
    return out;
  }
  out.error = with_status("MCP remote response for method '" + method_text + "' on server '" + server.name +
                              "' did not match request id '" + std::string(id) + "'.",
                          status);
  return out;
}

McpRemoteOutcome<bool> mcp_remote_notify_single(const app::App& app, const McpServerConfig& server, const Json& params,
                                                bool streamable) {
  McpRemoteOutcome<bool> out;
  const std::string label = std::string("notification '") + kNotificationMethod + "' for server '" + server.name + "'";
  const std::string send_failed = "Failed MCP remote " + label + ": ";
  // The message has no id, which is what makes it a notification in JSON-RPC, so no reply is
  // matched against it.
  const Json message = {{"jsonrpc", "2.0"}, {"method", kNotificationMethod}, {"params", params}};
  auto prepared = prepare_post(app, server, dump_compact(message), streamable, send_failed);
  if (!prepared.ok()) {
    out.error = std::move(prepared.error);
    return out;
  }
  PreparedPost& post = *prepared.value;
  std::optional<std::uint16_t> status;
  // A 2xx answers the notification whole: its body is not waited for.
  auto response = send_post(post, server, status,
                            [](const store::HttpResponse& head) { return head.status < 200 || head.status > 299; });
  // Once a status line is in, the status alone decides. After a 202 the callback stops the
  // exchange at the head, and the result is success whether or not perform reports that as an
  // error.
  if (!response.ok() && !status) {
    out.error = failure(send_failed + response.error());
    out.error.carried_session = post.carried_session;
    if (response.error_kind() == ErrorKind::kUnreachable) {
      out.error.never_sent = true;
      out.error.provably_not_run = true;
    }
    return out;
  }
  const long code = response.ok() ? response->status : *status;
  if (streamable && response.ok()) keep_session_id(server, *response);
  if (code >= 200 && code <= 299) {
    out.value = true;
    return out;
  }
  // An unreadable body counts as an empty one.
  const std::string body = response.ok() ? utf8_lossy(response->body) : std::string();
  out.error =
      failure("MCP remote " + label + " failed: " +
                  (is_blank(body) ? "HTTP " + std::to_string(code) : mcp_bounded_text(body, kMaxMcpErrorTextBytes)),
              static_cast<std::uint16_t>(code));
  out.error.carried_session = post.carried_session;
  return out;
}

McpRemoteOutcome<Json> mcp_remote_request(const app::App& app, const McpServerConfig& server, std::string_view id,
                                          std::string_view method, const McpParams& params) {
  auto first = mcp_remote_request_single(app, server, id, method, params, true);
  // Success and statuses outside the fallback list end here, with the first exchange's error
  // untouched.
  if (first.ok() || !is_legacy_fallback(first.error)) return first;
  auto second = mcp_remote_request_single(app, server, id, method, params, false);
  if (second.ok()) return second;
  // A reference into `second`, so the changes below reach the caller. The status is left as the
  // second exchange's.
  McpRemoteError& last = second.error;
  // The repeat of a request that carried a session id is answered 400 by a server that forgot
  // that session just as the first was.
  const bool second_not_run =
      last.never_sent || last.status == 404 || (last.status == 400 && first.error.carried_session);
  // Both exchanges must be harmless: 405 then 404 gives false, because the first proves nothing. A
  // 400 that carried a session followed by a 400 without one gives true, although the second alone
  // would not qualify.
  last.provably_not_run = first.error.provably_not_run && second_not_run;
  last.carried_session = first.error.carried_session;
  last.message = first.error.message + " Legacy fallback failed: " + last.message;
  return second;
}

Result<void> mcp_remote_initialize(const app::App& app, const McpServerConfig& server,
                                   McpRemoteFailureInfo* failure_info) {
  // A server that hands out no session id never passes this test, so each call performs the full
  // handshake for it.
  if (mcp_remote_get_session_id(server)) return {};
  const auto report = [&](const McpRemoteError& e) -> Result<void> {
    // Written only on failure; success leaves whatever the caller had there.
    if (failure_info != nullptr) failure_info->status = e.status;
    return err(e.message);
  };
  // The fixed id is enough because a reply is matched only within its own POST. The reply's
  // content is not examined; what matters later is the session id stored on the way.
  auto initialized = mcp_remote_request(app, server, "init-1", "initialize", mcp_initialize_params());
  if (!initialized.ok()) return report(initialized.error);
  // Must follow "initialize", so that the notification can carry the session id just stored. The
  // streamable form is tried first even if "initialize" itself got through only by the legacy
  // attempt.
  auto notified = mcp_remote_notify_single(app, server, Json::object(), true);
  if (notified.ok()) return {};
  if (!is_legacy_fallback(notified.error)) return report(notified.error);
  auto legacy = mcp_remote_notify_single(app, server, Json::object(), false);
  if (legacy.ok()) return {};
  legacy.error.message = notified.error.message + " Legacy fallback failed: " + legacy.error.message;
  return report(legacy.error);
}

Result<Json> mcp_remote_request_with_reinitialize(const app::App& app, const McpServerConfig& server,
                                                  std::string_view id, std::string_view method, const McpParams& params,
                                                  McpRemoteFailureInfo* failure_info) {
  const auto report = [&](const McpRemoteError& e) -> Result<Json> {
    if (failure_info != nullptr) failure_info->status = e.status;
    return err(e.message);
  };
  // No handshake comes first: a server that accepts the request as it stands costs one exchange,
  // and one that wants a session is served by the repeat below.
  auto first = mcp_remote_request(app, server, id, method, params);
  if (first.ok()) return std::move(*first.value);
  // Whatever failed, the stored session may be the cause: the next attempt starts afresh.
  mcp_remote_clear_session_id(server);
  // A tool may already have acted (sent mail, written a file): it goes out again only when the
  // server provably never ran it.
  if (method == "tools/call" && !first.error.provably_not_run) return report(first.error);
  // Methods other than tools/call get here after any failure, a time-out included. Clearing the
  // session id above is what makes this run a handshake instead of returning at once. If it fails,
  // its error replaces the first one.
  if (auto handshake = mcp_remote_initialize(app, server, failure_info); !handshake.ok())
    return err(std::move(handshake).error());
  // The body is written anew from `params`, so what they point to must stay unchanged until this
  // attempt ends. There is no third attempt.
  auto second = mcp_remote_request(app, server, id, method, params);
  if (second.ok()) return std::move(*second.value);
  return report(second.error);
}

}  // namespace velkor::mcp
