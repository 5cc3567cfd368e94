#include "common/json_limits.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json_reader.h"

namespace velkor {
namespace {

static_assert(sizeof(Json) == 16, "the estimate counts 16 bytes a value");

// ---- what a value costs ----

// What the heap takes for a block of `n` bytes, measured in the build's own allocator (the unit
// tests hold it to the process's peak memory for values of every shape).
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator: a redzone before each block that grows with the block, sizes
// rounded up to its classes (sixteen bytes apart up to 256, then four to each doubling), large
// blocks a mapping of their own with a page for its header; and a byte of shadow memory for every
// eight the heap touches.
constexpr std::size_t heap_block(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t redzone = n <= 48      ? 16
                              : n <= 96    ? 32
                              : n <= 448   ? 64
                              : n <= 3968  ? 128
                              : n <= 16128 ? 256
                              : n <= 32256 ? 512
                              : n <= 64512 ? 1024
                                           : 2048;
  const std::size_t needed = ((std::max<std::size_t>(n, 16) + 7) & ~std::size_t{7}) + redzone;
  std::size_t block = 0;
  if (needed <= 256) {
    block = (needed + 15) & ~std::size_t{15};
  } else if (needed <= (std::size_t{1} << 17)) {
    const std::size_t step = std::bit_floor(needed) / 4;
    block = (needed + step - 1) / step * step;
  } else {
    block = ((needed + 4095) & ~std::size_t{4095}) + 4096;
  }
  return block + block / 8;
}
#else
// glibc's allocator: eight bytes of header, rounded up to sixteen, at least thirty-two; a large
// block a mapping of whole pages.
constexpr std::size_t heap_block(std::size_t n) {
  if (n == 0) return 0;
  if (n >= (std::size_t{128} << 10)) return (n + 16 + 4095) & ~std::size_t{4095};
  return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}
#endif

// A std::string keeps up to fifteen characters inside itself.
constexpr std::size_t kInlineChars = 15;

constexpr std::size_t kStringBytes = heap_block(sizeof(Json::string_t));
constexpr std::size_t kArrayBytes = heap_block(sizeof(Json::array_t));
constexpr std::size_t kObjectBytes = heap_block(sizeof(Json::object_t));
// A map node: colour and three links, then the key and the value.
constexpr std::size_t kMemberBytes = heap_block(32 + sizeof(Json::string_t) + sizeof(Json));
static_assert(sizeof(std::_Rb_tree_node<Json::object_t::value_type>) == 32 + sizeof(Json::string_t) + sizeof(Json),
              "a member costs a map node of this size");

// What a string's own characters take beyond the string, for a buffer of `capacity`.
constexpr std::size_t text_bytes(std::size_t capacity) {
  return capacity > kInlineChars ? heap_block(capacity + 1) : 0;
}

constexpr std::size_t string_bytes(std::size_t capacity) { return kStringBytes + text_bytes(capacity); }

constexpr std::size_t elements_bytes(std::size_t capacity) { return heap_block(capacity * sizeof(Json)); }

// The capacity of the buffer the reader reserves for a string written in `raw` bytes: the raw
// bytes themselves (the text is never longer), or the string's growth from its fifteen inline
// characters, which at least doubles.
constexpr std::size_t reserved_capacity(std::size_t raw) {
  if (raw <= kInlineChars) return kInlineChars;
  return std::max(raw, 2 * kInlineChars);
}

// What the reader holds apart from the value while it reads a token of `raw` bytes: a number's
// digits, copied to be converted (grown to at most twice the longest).
std::size_t reading_bytes(std::size_t raw) { return heap_block(2 * raw + 1); }

// A size as the refusals give it: whole mebibytes as "N MiB", anything else in bytes.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// ---- refusals ----

enum class Passed { kNothing, kValues, kBytes };

std::string refusal(const JsonBounds& bounds, Passed passed) {
  if (passed == Passed::kValues) {
    return std::string(bounds.subject) + " has more than " + std::to_string(bounds.limits.max_values) +
           " JSON values, the most the host accepts.";
  }
  return std::string(bounds.subject) + " would take more than " + size_text(bounds.limits.max_parsed_bytes) +
         " once parsed, the most the host accepts.";
}

// ---- counting before building ----

struct Count {
  std::size_t values = 0;
  std::size_t bytes = 0;
  std::size_t longest_number = 0;  // bytes
  std::size_t largest_array = 0;   // elements
  std::size_t element_blocks = 0;  // bytes of all arrays' element blocks
  Passed passed = Passed::kNothing;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the text as JSON's grammar reads it, building nothing, and counts what the built value would
// hold. For text that is JSON every figure is at least the builder's; text that is not JSON stops
// the walk where it goes wrong, and the builder then reports the fault in the library's words. The
// walk stops early once past a limit.
Count count_json(std::string_view text, const JsonLimits& limits) {
  struct Open {
    bool object;
    std::size_t count;  // elements of an array
  };
  std::vector<Open> open;
  Count count;
  count.bytes = sizeof(Json);  // the value itself
  bool expect_key = false;
  const char* p = text.data();
  const char* const end = p + text.size();

  const auto value = [&] {
    ++count.values;
    if (!open.empty() && !open.back().object) ++open.back().count;
  };
  const auto over = [&] {
    if (count.values > limits.max_values) {
      count.passed = Passed::kValues;
    } else if (count.bytes > limits.max_parsed_bytes) {
      count.passed = Passed::kBytes;
    }
    return count.passed != Passed::kNothing;
  };

  while (p < end) {
    const char c = *p;
    if (is_space(c)) {
      ++p;
      continue;
    }
    const char* const start = p;
    switch (c) {
      case '{':
      case '[':
        if (open.size() >= static_cast<std::size_t>(kJsonMaxDepth)) return count;
        value();
        open.push_back(Open{c == '{', 0});
        count.bytes += c == '{' ? kObjectBytes : kArrayBytes;
        expect_key = c == '{';
        ++p;
        break;
      case '}':
      case ']':
        if (open.empty()) return count;
        if (!open.back().object) {
          const std::size_t elements = open.back().count;
          const std::size_t block = elements_bytes(elements == 0 ? 0 : std::bit_ceil(elements));
          count.bytes += block;
          count.element_blocks += block;
          count.largest_array = std::max(count.largest_array, elements);
        }
        open.pop_back();
        expect_key = false;
        ++p;
        break;
      case ',':
        expect_key = !open.empty() && open.back().object;
        ++p;
        break;
      case ':':
        expect_key = false;
        ++p;
        break;
      case '"': {
        // The closing quote is the first one after an even run of backslashes (found by memchr:
        // a long string is most of a large message).
        const char* close = start + 1;
        while (true) {
          close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end - close)));
          if (close == nullptr) return count;
          const char* run = close;
          while (run > start + 1 && run[-1] == '\\') --run;
          if ((close - run) % 2 == 0) break;
          ++close;
        }
        const std::size_t raw = static_cast<std::size_t>(close - start) - 1;
        p = close + 1;
        if (expect_key && !open.empty() && open.back().object) {
          count.bytes += kMemberBytes + text_bytes(reserved_capacity(raw));
          expect_key = false;
        } else {
          value();
          count.bytes += string_bytes(reserved_capacity(raw));
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
          // A number or a literal: one value, whatever its characters.
          value();
          while (p < end && !is_space(*p) && *p != ',' && *p != ']' && *p != '}' && *p != ':') ++p;
          count.longest_number = std::max(count.longest_number, static_cast<std::size_t>(p - start));
          break;
        }
        return count;
    }
    if (over()) return count;
  }
  return count;
}

// What the arrays' growth holds beside their final element blocks: the block the largest was last
// copied from, while it is copied; under AddressSanitizer every block any array grew out of, which
// its quarantine keeps (they add up to less than the final blocks).
std::size_t growth_bytes(const Count& count) {
#if defined(__SANITIZE_ADDRESS__)
  return count.element_blocks;
#else
  return count.largest_array < 2 ? 0 : elements_bytes(std::bit_ceil(count.largest_array) / 2);
#endif
}

// ---- building ----

// Builds the value from the reader's events, counting every value and every block as it makes it,
// and stops at the first limit passed or past kJsonMaxDepth levels.
class BoundedBuilder final : public JsonEvents {
 public:
  // With `share`, every block is charged to it before it is made, a step at a time.
  BoundedBuilder(Json& root, const JsonLimits& limits, JsonParseBudget::Share* share = nullptr)
      : root_(root), limits_(limits), share_(share) {}

  bool null() override { return put(Json(nullptr), 0) != nullptr; }
  bool boolean(bool v) override { return put(Json(v), 0) != nullptr; }
  bool integer(std::int64_t v) override { return put(Json(v), 0) != nullptr; }
  bool unsigned_integer(std::uint64_t v) override { return put(Json(v), 0) != nullptr; }
  bool floating(double v) override { return put(Json(v), 0) != nullptr; }
  bool string(std::string&& v) override {
    const std::size_t bytes = string_bytes(v.capacity());
    return put(Json(std::move(v)), bytes) != nullptr;
  }
  bool start_object() override { return open(Json::value_t::object, kObjectBytes); }
  bool key(std::string&& k) override {
    if (!charge(0, kMemberBytes + text_bytes(k.capacity()))) return false;
    member_ = &open_.back()->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array() override { return open(Json::value_t::array, kArrayBytes); }
  bool end_array() override { return close(); }

  Passed passed() const { return passed_; }
  bool too_deep() const { return too_deep_; }
  bool out_of_budget() const { return out_of_budget_; }
  std::size_t bytes() const { return bytes_; }

 private:
  // The share grows by at least this much at a time, so a message of megabytes takes the budget's
  // lock a few dozen times, not once a value.
  static constexpr std::size_t kShareStep = 64u << 10;

  bool charge(std::size_t values, std::size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.max_values) {
      passed_ = Passed::kValues;
    } else if (bytes_ > limits_.max_parsed_bytes) {
      passed_ = Passed::kBytes;
    }
    if (passed_ != Passed::kNothing) return false;
    if (share_ != nullptr && bytes_ > share_->bytes() &&
        !share_->grow(std::max(bytes_ - share_->bytes(), kShareStep))) {
      out_of_budget_ = true;
      return false;
    }
    return true;
  }

  // Counts a value, and the larger element block its array needs first, before either is made;
  // then places it in the array or member being built (or as the root). Answers where it went, or
  // null once past a limit.
  Json* put(Json&& value, std::size_t bytes) {
    if (open_.empty()) {
      if (!charge(1, bytes)) return nullptr;
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      if (elements.size() == elements.capacity()) {
        const std::size_t grown = std::max<std::size_t>(1, 2 * elements.capacity());
        if (!charge(0, elements_bytes(grown) - elements_bytes(elements.capacity()))) return nullptr;
        elements.reserve(grown);
      }
      if (!charge(1, bytes)) return nullptr;
      elements.push_back(std::move(value));
      return &elements.back();
    }
    if (!charge(1, bytes)) return nullptr;
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json::value_t type, std::size_t bytes) {
    if (open_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    Json* placed = put(Json(type), bytes);
    if (placed == nullptr) return false;
    open_.push_back(placed);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  const JsonLimits& limits_;
  JsonParseBudget::Share* share_;
  std::vector<Json*> open_;  // the arrays and objects being built, outermost first
  Json* member_ = nullptr;   // where the value after the last key goes
  std::size_t values_ = 0;
  std::size_t bytes_ = sizeof(Json);
  Passed passed_ = Passed::kNothing;
  bool too_deep_ = false;
  bool out_of_budget_ = false;
};

std::size_t add_parsed_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return string_bytes(value.get_ref<const Json::string_t&>().capacity());
    case Json::value_t::binary:
      return heap_block(sizeof(Json::binary_t)) + heap_block(value.get_binary().capacity());
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      std::size_t bytes = kArrayBytes + elements_bytes(elements.capacity());
      for (const Json& item : elements) bytes += add_parsed_bytes(item);
      return bytes;
    }
    case Json::value_t::object: {
      std::size_t bytes = kObjectBytes;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        bytes += kMemberBytes + text_bytes(key.capacity()) + add_parsed_bytes(item);
      }
      return bytes;
    }
    default:
      return 0;
  }
}

}  // namespace

// ---- the budget ----

std::optional<JsonParseBudget::Share> JsonParseBudget::take(std::size_t bytes) { return take(bytes, wait_); }

std::optional<JsonParseBudget::Share> JsonParseBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  bytes = std::min(bytes, total_);
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, wait, [&] { return total_ - held_ >= bytes; })) return std::nullopt;
  held_ += bytes;
  note_held_locked();
  return Share(this, bytes);
}

bool JsonParseBudget::take_now(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (total_ - held_ < bytes) return false;
  held_ += bytes;
  note_held_locked();
  return true;
}

void JsonParseBudget::note_held_locked() {
  if (drained_ && held_ >= drain_mark_) past_mark_ = true;
}

void JsonParseBudget::on_drained(std::size_t mark, std::function<void()> drained) {
  std::lock_guard lock(mu_);
  drain_mark_ = mark;
  drained_ = std::move(drained);
  past_mark_ = false;
}

bool JsonParseBudget::Share::grow(std::size_t more) {
  if (budget_ == nullptr || !budget_->take_now(more)) return false;
  bytes_ += more;
  return true;
}

void JsonParseBudget::Share::shrink_to(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

std::size_t JsonParseBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void JsonParseBudget::give_back(std::size_t bytes) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    // A quarter rather than nothing: a few messages that wait long (a tool that runs for minutes)
    // must not keep the memory of the many answered around them.
    if (past_mark_ && held_ <= drain_mark_ / 4) {
      past_mark_ = false;
      drained = drained_;
    }
  }
  freed_.notify_all();
  if (drained) drained();
}

JsonParseBudget& json_parse_budget() {
  static JsonParseBudget budget(kJsonParseBudgetBytes, kJsonParseBudgetWait);
  return budget;
}

// ---- parsing ----

BoundedJson parse_json_bounded(std::string_view text, const JsonBounds& bounds) {
  const auto refuse = [](std::string text) { return BoundedJson(err(ErrorKind::kTooLarge, std::move(text))); };
  const auto invalid = [&bounds](std::string_view why) {
    return BoundedJson(err(std::string(bounds.invalid_prefix) + std::string(why)));
  };
  JsonParseBudget& budget = bounds.budget != nullptr ? *bounds.budget : json_parse_budget();
  const auto busy = [&bounds, &budget] {
    return BoundedJson(
        err(ErrorKind::kUnavailable, std::string(bounds.subject) +
                                         " was not parsed: large messages being parsed at the same time hold the " +
                                         size_text(budget.total()) + " the host allows for them; try again."));
  };
  std::optional<JsonParseBudget::Share> share;
  const bool counted_first = text.size() >= bounds.limits.count_first_from_bytes;
  if (counted_first) {
    const Count count = count_json(text, bounds.limits);
    if (count.passed != Passed::kNothing) return refuse(refusal(bounds, count.passed));
    // The value, the reader's copy of its longest number, and what arrays leave behind as they grow.
    const std::size_t bytes = count.bytes + reading_bytes(count.longest_number) + growth_bytes(count);
    share = bounds.wait_for_budget ? budget.take(bytes) : budget.take(bytes, std::chrono::milliseconds::zero());
    if (!share) return busy();
  } else if (bounds.charge_small_messages) {
    share = budget.empty_share();
  }
  Json out;
  BoundedBuilder builder(out, bounds.limits, counted_first || !share ? nullptr : &*share);
  std::string error;
  JsonReadEnd end = JsonReadEnd::kInvalid;
  try {
    end = read_json(text, true, builder, error);
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  if (builder.passed() != Passed::kNothing) return refuse(refusal(bounds, builder.passed()));
  if (builder.out_of_budget()) return busy();
  if (builder.too_deep()) return invalid("recursion limit exceeded");
  if (end != JsonReadEnd::kRead) return invalid(error.empty() ? "invalid JSON" : error);
  // A share taken step by step keeps what the value was counted at, no more.
  if (share && !counted_first) share->shrink_to(builder.bytes());
  // The share stays with the value: what it holds is held until its reader is done with it.
  return BoundedJson(std::move(out), std::move(share));
}

std::optional<std::string> json_limits_refusal(std::string_view text, const JsonBounds& bounds) {
  const Count count = count_json(text, bounds.limits);
  if (count.passed == Passed::kNothing) return std::nullopt;
  return refusal(bounds, count.passed);
}

std::size_t json_parsed_bytes(const Json& value) { return sizeof(Json) + add_parsed_bytes(value); }

}  // namespace velkor
