// The parser for JSON that arrives from outside in large pieces (IPC lines, MCP messages, JSON given
// as text inside a request): it bounds what a message costs once parsed, not only its bytes. A line
// of 60 MB may be one string (about 60 MB parsed) or 30 million numbers (about a gigabyte parsed),
// so the values are counted, and the memory they would take estimated, before or while they are
// built, and a message past a limit is refused before it is built whole.
//
// Contract of parse_json_bounded:
// - The value is the one parse_json gives for the same text, and text that is not JSON fails with
//   the same words as parse_json, after `invalid_prefix` ("recursion limit exceeded" past
//   kJsonMaxDepth levels among them).
// - Every value counts one (a string, number, true, false, null, array or object; an object's keys
//   are not values of their own). A message with more than `max_values` fails with
//   "{subject} has more than {max_values} JSON values, the most the host accepts."
// - Its memory once parsed is what the heap takes for it in this build (glibc's allocator, or
//   AddressSanitizer's with its redzones and shadow), block by block: 16 bytes a value in its
//   array's element block (grown by doubling) or map node, plus a string's own block and its
//   characters' buffer, an array's and an object's own blocks, and a map node per member with its
//   key. The unit tests hold the figure to the process's measured peak for values of every shape. A
//   message above `max_parsed_bytes` fails with
//   "{subject} would take more than {max_parsed_bytes} once parsed, the most the host accepts.",
//   a size written "256 MiB" when it is whole mebibytes and "8192 bytes" otherwise.
// - A text of at least `count_first_from_bytes` is counted first by a walk that builds nothing (its
//   figures are upper bounds of the built value's), refused on those figures, and then built only
//   once it holds its share of the process-wide parse budget (the figure plus what the reader holds
//   apart from the value), which stays with the parsed value (BoundedJson::take_share) until its
//   holder is done with it. A message that cannot get its share within the budget's wait (or at
//   once, when the bounds say not to wait) fails with "{subject} was not parsed: large messages
//   being parsed at the same time hold the {budget's total} the host allows for them; try again."
//   Smaller texts are counted while they are built, and stop being built at the limit. Where the
//   bounds say a message's value is held while it waits for its answer (charge_small_messages),
//   such a text takes budget too, as it is built, a step ahead of what it has built and never
//   waiting, and is refused with the same text once the budget has no room for its next step; its
//   share is then exactly the built value's figure.
// - Text that is not JSON is answered in a few hundred bytes however long it is: the parser's words
//   quote at most a short excerpt of it (read_json in common/json.h).
//
// Thread-safety: parse_json_bounded is safe from any thread; a JsonParseBudget is shared by all
// threads, and the process-wide one by every caller that names none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace velkor {

// The defaults for one message: IPC lines and MCP messages are at most 64 MiB, and a message may
// take at most twice that once parsed: room for the longest text, while a line of small values
// (two million members of an object take more than seven times their bytes) is refused.
inline constexpr std::size_t kMaxJsonMessageValues = 4'000'000;
inline constexpr std::size_t kMaxJsonMessageParsedBytes = 128u << 20;
// Texts from this size are counted before they are built and take budget; below it a message cannot
// take more than about 8 MiB however it is written (thirty times its bytes, "[{},{},...]" and the
// like).
inline constexpr std::size_t kJsonCountFirstFromBytes = 256u << 10;
// What all large messages being parsed at once may hold, and how long one waits for its share.
inline constexpr std::size_t kJsonParseBudgetBytes = 512u << 20;
inline constexpr std::chrono::milliseconds kJsonParseBudgetWait{10'000};

struct JsonLimits {
  std::size_t max_values = kMaxJsonMessageValues;
  std::size_t max_parsed_bytes = kMaxJsonMessageParsedBytes;
  std::size_t count_first_from_bytes = kJsonCountFirstFromBytes;
};

// Memory that parses hold while they build large values, shared by the threads that parse.
class JsonParseBudget {
 public:
  JsonParseBudget(std::size_t total_bytes, std::chrono::milliseconds wait) : total_(total_bytes), wait_(wait) {}
  JsonParseBudget(const JsonParseBudget&) = delete;
  JsonParseBudget& operator=(const JsonParseBudget&) = delete;

  // A share held until it is destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        give_back();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Share() { give_back(); }
    std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes besides those held, at once or not at all.
    bool grow(std::size_t more);
    // Gives back what is held beyond `bytes`.
    void shrink_to(std::size_t bytes);

   private:
    friend class JsonParseBudget;
    Share(JsonParseBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back() {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(bytes_);
    }
    JsonParseBudget* budget_;
    std::size_t bytes_;
  };

  // A share of `bytes` (at most the whole budget), once the others hold little enough; none when
  // they did not give back enough within the budget's wait, or the one given (zero: at once).
  std::optional<Share> take(std::size_t bytes);
  std::optional<Share> take(std::size_t bytes, std::chrono::milliseconds wait);
  // A share holding nothing yet, for a holder that grows it as it goes.
  Share empty_share() { return Share(this, 0); }
  std::size_t held() const;
  std::size_t total() const { return total_; }

  // Calls `drained` each time what is held falls to a quarter of `mark` or less after having
  // reached `mark` since it last did: the memory of that many messages has just been freed. Called
  // on the thread whose share came home, outside the budget's lock, so it must return at once (the
  // thread may serve connections). Set before the budget is shared; an empty one calls nothing.
  void on_drained(std::size_t mark, std::function<void()> drained);

 private:
  void give_back(std::size_t bytes);
  bool take_now(std::size_t bytes);
  void note_held_locked();

  const std::size_t total_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t drain_mark_ = 0;
  bool past_mark_ = false;
  std::function<void()> drained_;
};

// The budget every parse shares unless it names another: kJsonParseBudgetBytes, kJsonParseBudgetWait.
JsonParseBudget& json_parse_budget();

// How one kind of message is parsed and how its failures read.
struct JsonBounds {
  std::string_view subject;         // begins a refusal's text: "IPC message"
  std::string_view invalid_prefix;  // goes before the parser's words on text that is not JSON
  JsonLimits limits{};
  JsonParseBudget* budget = nullptr;  // the process-wide one when none
  // False on a thread that serves others (a connection loop, a window's main loop): a message that
  // finds the budget held is refused at once instead of waiting for it there.
  bool wait_for_budget = true;
  // True where the value is held until its message is answered (a call that may wait a long while
  // for a slow server): a text below count_first_from_bytes takes budget too, while it is built.
  bool charge_small_messages = false;
};

// A bounded parse's answer. Its error's kind tells a refusal from text that is not JSON (kOther):
// kTooLarge by a limit, kUnavailable when the budget is held by others.
class [[nodiscard]] BoundedJson : public Result<Json> {
 public:
  explicit BoundedJson(Result<Json> result, std::optional<JsonParseBudget::Share> share = std::nullopt)
      : Result<Json>(std::move(result)), share_(std::move(share)) {}
  // Whether the error is a refusal's text rather than the parser's words.
  bool refused() const {
    return !ok() && (error_kind() == ErrorKind::kTooLarge || error_kind() == ErrorKind::kUnavailable);
  }
  // The budget share a large value holds (none for a small one unless its bounds charge small
  // messages), for a reader that moves the value on: kept with it until the value is done with, so
  // the budget counts what it holds.
  std::optional<JsonParseBudget::Share> take_share() { return std::exchange(share_, std::nullopt); }

 private:
  std::optional<JsonParseBudget::Share> share_;
};

// Exactly one JSON value with nothing but white space after it, bounded as the contract above says.
BoundedJson parse_json_bounded(std::string_view text, const JsonBounds& bounds);

// The refusal parse_json_bounded would give the text on its limits, found by the walk that builds
// nothing, whatever the text's size, and without taking budget; none when the text is within them
// (or is not JSON where it would pass them).
std::optional<std::string> json_limits_refusal(std::string_view text, const JsonBounds& bounds);

// The estimate of what a parsed value holds, in bytes, by the rules of the contract; for tests and
// for callers that weigh a value they already hold.
std::size_t json_parsed_bytes(const Json& value);

}  // namespace velkor
