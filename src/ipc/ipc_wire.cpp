#include "ipc/ipc_wire.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/json_escape.h"
#include "common/json_limits.h"
#include "common/text.h"
#include "ipc/owned_reply.h"

namespace velkor::ipc {

namespace {

// Texts of an answer at least this large are sent as pieces of their own rather than copied into
// the line around them; smaller ones, and the line's framing, collect in pieces of about this size.
constexpr size_t kOwnPieceBytes = 64u << 10;
// How much of a large text taken over whole is escaped at a time, as the socket takes it.
constexpr size_t kEscapeSlice = 256u << 10;

// Builds a line as pieces: JSON text in pieces of about kOwnPieceBytes, each large text in one of
// its own, sized once. A value the line may take from gives its large texts over whole.
class LineBuilder {
 public:
  void text(std::string_view t) { current_ += t; }

  void value(const Json& v) { write(v, nullptr); }
  void value_taking(Json& v) { write(v, &v); }

  IpcOutLine finish() {
    cut();
    return std::move(pieces_);
  }

 private:
  // `owned` is `v` when the builder may take its texts.
  void write(const Json& v, Json* owned) {
    // A member of a value the builder may take from may be taken from too.
    const bool container = append_json_container(
        current_, v, [&](const Json& item) { write(item, owned != nullptr ? const_cast<Json*>(&item) : nullptr); });
    if (!container) {
      const std::string* t = v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
      if (t == nullptr || t->size() < kOwnPieceBytes || !utf8_valid(*t)) {
        append_json_lossy(current_, v);
      } else {
        current_ += '"';
        cut();
        IpcOutPiece piece;
        if (owned != nullptr) {
          piece.text = std::move(owned->get_ref<std::string&>());
        } else {
          piece.bytes.reserve(json_string_body_bytes(*t));
          append_json_string_body(piece.bytes, *t);
        }
        pieces_.push_back(std::move(piece));
        current_ += '"';
      }
    }
    if (current_.size() >= kOwnPieceBytes) cut();
  }

  void cut() {
    if (current_.empty()) return;
    IpcOutPiece piece;
    piece.bytes = std::move(current_);
    pieces_.push_back(std::move(piece));
    current_ = std::string();
  }

  IpcOutLine pieces_;
  std::string current_;
};

}  // namespace

size_t IpcOutPiece::escape_next() {
  const size_t take = std::min(kEscapeSlice, text_left());
  bytes.clear();
  sent = 0;
  append_json_string_body(bytes, std::string_view(text).substr(text_at, take));
  text_at += take;
  if (text_at == text.size()) {
    std::string().swap(text);
    text_at = 0;
  }
  return bytes.size() - take;
}

// The members in the sorted key order every object is written in.
IpcOutLine ipc_reply_pieces(std::string_view id_json, std::string_view key, const Json& value, Json* taking) {
  LineBuilder line;
  const auto member = [&](std::string_view name, const Json& item, Json* owned) {
    line.text("\"");
    line.text(name);
    line.text("\":");
    if (owned != nullptr) {
      line.value_taking(*owned);
    } else {
      line.value(item);
    }
    line.text(",");
  };
  line.text("{");
  if (key < "id") member(key, value, taking);
  line.text("\"id\":");
  line.text(id_json);
  line.text(",");
  if (key > "id") member(key, value, taking);
  line.text("\"type\":\"reply\"}\n");
  return line.finish();
}

IpcOutLine ipc_text_pieces(std::string text) {
  IpcOutLine line(1);
  line[0].bytes = std::move(text);
  return line;
}

void append_ipc_event_line(std::string& out, std::string_view event_json, std::string_view payload_json) {
  out += "{\"event\":";
  out += event_json;
  out += ",\"payload\":";
  out += payload_json;
  out += ",\"type\":\"event\"}\n";
}

namespace {

// Reads JSON text as its grammar goes, building nothing, to find what a line says before anything
// in it goes wrong (see ipc_line_member). Every step answers false at the first fault.
class LineWalk {
 public:
  explicit LineWalk(std::string_view text) : text_(text) {}

  size_t at() const { return at_; }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  // White space, byte order marks and no-break spaces before the first value: what an editor or a
  // careless writer may put there, none of it the caller's id.
  void skip_leading_marks() {
    while (at_ < text_.size()) {
      if (is_space(text_[at_])) {
        ++at_;
      } else if (text_.substr(at_).starts_with("\xef\xbb\xbf")) {
        at_ += 3;
      } else if (text_.substr(at_).starts_with("\xc2\xa0")) {
        at_ += 2;
      } else {
        return;
      }
    }
  }

  // Takes `c` after any white space.
  bool take(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool next_is(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }

  // A string from its opening quote. With `chars`, its characters go there, as far as `keep` of
  // them (a key compared with a short name needs no more).
  bool string(std::string* chars = nullptr, size_t keep = 0) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      char32_t point = 0;
      if (c == '\\') {
        if (!escape(point)) return false;
      } else if (c < 0x20) {
        return false;  // a control character, the NUL byte among them, is never raw in a string
      } else if (c < 0x80) {
        point = c;
        ++at_;
      } else {
        const size_t length = decode_utf8(text_, at_, point);
        if (length == 0) return false;
        at_ += length;
      }
      if (chars != nullptr && chars->size() < keep) append_utf8(*chars, point);
    }
    return false;
  }

  bool number() {
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return false;
    }
    return true;
  }

  // A string, number, true, false or null.
  bool scalar() {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return true;
      }
    }
    return false;
  }

  // Any value, what it holds walked whole, no deeper than the parser goes.
  bool value() {
    std::vector<bool> open;  // the arrays and objects it is inside, true for an object
    while (true) {
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      bool ended = true;  // a whole value was just read
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<size_t>(kJsonMaxDepth)) return false;
        ++at_;
        open.push_back(c == '{');
        if (take(c == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          if (c == '{' && !key()) return false;
          ended = false;
        }
      } else if (!scalar()) {
        return false;
      }
      if (!ended) continue;
      // After a value: containers it ends, then the next item of the one still open.
      while (true) {
        if (open.empty()) return true;
        if (take(',')) {
          if (open.back() && !key()) return false;
          break;
        }
        if (!take(open.back() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon.
  bool key(std::string* chars = nullptr, size_t keep = 0) {
    skip_space();
    return string(chars, keep) && take(':');
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  size_t digits() {
    const size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ - from;
  }

  // Four hex digits after "\u".
  bool hex4(char32_t& out) {
    if (text_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<char32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<char32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<char32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // An escape from its backslash; a surrogate must come in a pair, as the parser wants it.
  bool escape(char32_t& point) {
    ++at_;
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
        point = '"';
        return true;
      case '\\':
        point = '\\';
        return true;
      case '/':
        point = '/';
        return true;
      case 'b':
        point = '\b';
        return true;
      case 'f':
        point = '\f';
        return true;
      case 'n':
        point = '\n';
        return true;
      case 'r':
        point = '\r';
        return true;
      case 't':
        point = '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (!hex4(point)) return false;
    if (point >= 0xDC00 && point <= 0xDFFF) return false;
    if (point < 0xD800 || point > 0xDBFF) return true;
    char32_t low = 0;
    if (!text_.substr(at_).starts_with("\\u")) return false;
    at_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// Read as the parser reads it, in the C locale whatever the host's own (GTK sets it from the
// environment, and a decimal comma would stop the read early).
bool finite_number(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  return std::isfinite(strtod_l(copy.c_str(), nullptr, c_locale));
}

}  // namespace

std::optional<std::string_view> ipc_line_member(std::string_view line, std::string_view name) {
  LineWalk walk(line);
  walk.skip_leading_marks();
  if (!walk.take('{') || walk.next_is('}')) return std::nullopt;
  while (true) {
    // A name written with escapes is still that name; one longer than `name` never is.
    std::string key;
    if (!walk.key(&key, name.size() + 1)) return std::nullopt;
    walk.skip_space();
    if (key == name) {
      const size_t from = walk.at();
      if (!walk.scalar()) return std::nullopt;
      const std::string_view text = line.substr(from, walk.at() - from);
      if (!walk.next_is(',') && !walk.next_is('}')) return std::nullopt;
      if (text.size() > kMaxIpcMemberTextBytes) return std::nullopt;
      // A number past a double's range is what the parser refuses the line for: no answer can
      // carry it that its caller's own reader takes.
      if (!text.starts_with('"') && text != "true" && text != "false" && text != "null" && !finite_number(text)) {
        return std::nullopt;
      }
      return text;
    }
    if (!walk.value() || !walk.take(',')) return std::nullopt;
  }
}

namespace {

// A reply that holds its message's share of the parse budget: given back as soon as the answer is
// written (the first one; later ones are the reply's to ignore), or when the call is dropped
// unanswered. A reply that takes over its value is answered the same way through this one.
class HeldReply final : public app::IpcReply, public OwnedReply {
 public:
  HeldReply(std::shared_ptr<app::IpcReply> reply, std::shared_ptr<void> held)
      : reply_(std::move(reply)), held_(std::move(held)) {}
  ~HeldReply() override {
    reply_.reset();  // answers a call dropped unanswered before its share goes
  }

  void resolve(const Json& value) override {
    reply_->resolve(value);
    give_back();
  }
  void resolve_owned(Json value) override {
    resolve_handing_over(*reply_, std::move(value));
    give_back();
  }
  void reject(const std::string& error) override {
    reply_->reject(error);
    give_back();
  }

 private:
  void give_back() {
    std::shared_ptr<void> gone;
    std::lock_guard lock(mu_);
    gone.swap(held_);
  }

  std::shared_ptr<app::IpcReply> reply_;
  std::mutex mu_;
  std::shared_ptr<void> held_;
};

}  // namespace

std::shared_ptr<app::IpcReply> reply_holding(std::shared_ptr<app::IpcReply> reply, std::shared_ptr<void> held) {
  if (!held) return reply;
  return std::make_shared<HeldReply>(std::move(reply), std::move(held));
}

IpcLine read_ipc_line(std::string_view line) {
  IpcLine read;
  const auto refuse = [&read](std::string text) {
    read.kind = IpcLine::Kind::kRefused;
    read.error = std::move(text);
    return std::move(read);
  };
  // Found before anything else is judged, and as it was written: whatever is wrong with the line
  // after its id (a limit it passes too), its answer carries the id its caller waits on, and a
  // number the parser would round comes back whole.
  const std::optional<std::string_view> written_id = ipc_line_member(line, "id");
  if (written_id) read.id = std::string(*written_id);
  // Bounded in what it costs once parsed, not only in its bytes: a message of too many values is
  // refused in words naming the limit, before any value is built.
  // Never waits for the parse budget: the thread reading serves other connections too, so a line
  // that finds it held is refused at once. Every message takes its share, a small one too: a call
  // holds its arguments until it is answered, and calls a slow server holds add up.
  auto parsed = parse_json_bounded(line, {.subject = "IPC message",
                                          .invalid_prefix = "IPC message is not valid JSON: ",
                                          .wait_for_budget = false,
                                          .charge_small_messages = true});
  if (!parsed.ok()) return refuse(parsed.error());
  if (auto share = parsed.take_share()) read.held = std::make_shared<JsonParseBudget::Share>(std::move(*share));
  Json& msg = *parsed;
  // An id the walk does not give back (an object, a long text) is written as the parser read it.
  if (const Json* id = json_member(msg, "id"); id != nullptr && !written_id) read.id = dump_lossy(*id);
  const Json* type = json_member(msg, "type");
  if (type == nullptr || !type->is_string()) {
    return refuse("IPC message must be a JSON object with a \"type\" of \"invoke\" or \"shell\".");
  }
  if (*type == "invoke") {
    const Json* cmd = json_member(msg, "cmd");
    if (cmd == nullptr || !cmd->is_string()) return refuse("IPC invoke message needs a string \"cmd\".");
    const auto args = msg.find("args");
    if (args != msg.end() && !args->is_object()) return refuse("IPC invoke message \"args\" must be a JSON object.");
    read.kind = IpcLine::Kind::kInvoke;
    read.command = cmd->get<std::string>();
    // Moved, not copied: a call's arguments may run to megabytes.
    if (args != msg.end()) read.args = std::move(*args);
    return read;
  }
  if (*type == "shell") {
    read.kind = IpcLine::Kind::kShell;
    read.message = std::move(msg);
    return read;
  }
  return refuse("Unknown IPC message type: " + type->get<std::string>());
}

std::string ipc_reply_line(std::string_view id_json, std::string_view key, const Json& value) {
  std::string whole;
  for (const IpcOutPiece& piece : ipc_reply_pieces(id_json, key, value)) {
    whole += piece.bytes;
    if (!piece.text.empty()) append_json_string_body(whole, piece.text);
  }
  return whole;
}

}  // namespace velkor::ipc
