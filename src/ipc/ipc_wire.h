// The IPC socket's wire format: reading one line a client sent (what it asks, or why it is refused,
// and the id its answer carries), and writing answers and events as lines, in pieces a connection
// sends as the socket takes them. Thread-safety: free functions and values; no shared state.
//
// Wire protocol (one JSON object per line, UTF-8):
//   client -> host  {"type":"invoke","id":ID,"cmd":NAME,"args":{...}}     (args absent = {})
//   host -> client  {"type":"reply","id":ID,"ok":VALUE} | {"type":"reply","id":ID,"error":TEXT}
//   host -> all     {"type":"event","event":NAME,"payload":VALUE}
//   client -> host  {"type":"shell","id":ID,"action":A,...}  (what a person does to windows/tray)
// A line that is not one of these (an empty line too) gets {"type":"reply","id":ID,"error":TEXT};
// the connection stays usable. ID is the message's "id" as the caller wrote it whenever it can be
// told: a message that reads, or a line that is well formed up to a scalar "id" and its value
// (ipc_line_member), whatever is wrong after it, a limit it passes included; null otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_shell.h"
#include "common/json.h"

namespace velkor::ipc {

// One line from a client, read: an invoke with its id, command and arguments (an empty object
// when absent), a shell action with its id and the whole message, or a line refused with the text
// its reply carries. The id is JSON text as the caller wrote it (a number past 64 bits stays that
// number): for a line that reads, the message's "id" member; for a refused one, what
// ipc_line_member finds of it; "null" when there is none.
struct IpcLine {
  enum class Kind { kInvoke, kShell, kRefused };
  Kind kind = Kind::kInvoke;
  std::string id = "null";
  std::string command;         // an invoke's
  Json args = Json::object();  // an invoke's
  Json message;                // a shell action's
  std::string error;           // a refused line's
  std::shared_ptr<void> held;  // the message's share of the parse budget, kept until it is answered
};
IpcLine read_ipc_line(std::string_view line);

// The longest member text ipc_line_member gives back.
inline constexpr size_t kMaxIpcMemberTextBytes = 4096;

// The text, as written, of the line's top-level member `name` when it holds a string, number,
// true, false or null, found without building anything: the line must be a JSON object (after any
// white space, byte order marks or no-break spaces) that is well formed up to that member and
// its value, the value followed by "," or "}"; whatever comes after is not read. So a line that
// is cut short, too large, not JSON further on, or refused by a limit still tells its id. The
// first of several members of that name; none past kMaxIpcMemberTextBytes, for a member whose
// value is an object or array, or when the line goes wrong before it.
std::optional<std::string_view> ipc_line_member(std::string_view line, std::string_view name);

// The reply of a call whose message holds a share of the parse budget (IpcLine::held): the share is
// given back once the call is answered, or once every holder of the reply has dropped it unanswered.
// It answers as `reply` does, an OwnedReply's taking over of its value included.
std::shared_ptr<app::IpcReply> reply_holding(std::shared_ptr<app::IpcReply> reply, std::shared_ptr<void> held);

// A reply line: {"error"|"ok": value, "id": id, "type": "reply"} and a line feed, with `id_json`
// written as it is (JSON text) and any text of the value that is not UTF-8 made so.
std::string ipc_reply_line(std::string_view id_json, std::string_view key, const Json& value);

// Appends {"event":E,"payload":P,"type":"event"} and a line feed, the event name and the payload
// given as JSON text, written straight out rather than by copying the payload into a wrapping
// object first; the members are in the sorted order every JSON object of the host has.
void append_ipc_event_line(std::string& out, std::string_view event_json, std::string_view payload_json);

// Bytes a buffer has taken from the heap: a short string lives inside its own object, and a
// connection that holds nothing more counts nothing.
inline size_t heap_bytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() : 0;
}

// One piece of a connection's output: `bytes` sent as they are, then, for a large text of an
// answer taken over whole, that text written as a JSON string's body a slice at a time as the
// socket takes it, so the text is never held twice.
struct IpcOutPiece {
  std::string bytes;
  size_t sent = 0;
  std::string text;  // valid UTF-8, escaped from text_at on; given back once all escaped
  size_t text_at = 0;

  size_t bytes_left() const { return bytes.size() - sent; }
  size_t text_left() const { return text.size() - text_at; }
  bool done() const { return bytes_left() == 0 && text_left() == 0; }
  size_t held() const { return heap_bytes(bytes) + heap_bytes(text); }
  // The next slice of the text into `bytes`, once they are sent; answers how many bytes it added
  // beyond the text it took (the escapes).
  size_t escape_next();
};

// A line as the pieces it is sent in, in order.
using IpcOutLine = std::vector<IpcOutPiece>;

// The reply line of ipc_reply_line as pieces, so a large value (a screenshot, a whole file) is
// neither copied into a new object nor into one long line; with `taking` (the value itself), its
// large texts are taken over and sent as they are.
IpcOutLine ipc_reply_pieces(std::string_view id_json, std::string_view key, const Json& value, Json* taking = nullptr);

// Lines already written, as one piece.
IpcOutLine ipc_text_pieces(std::string text);

}  // namespace velkor::ipc
