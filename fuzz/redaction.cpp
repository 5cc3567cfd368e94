// The worker log's redaction over any text a worker may send: every pass on its own and the passes
// in their order, which must finish in time linear in the text (libFuzzer's time-out and slow-unit
// bound catch one that does not) and give back a text of bounded size. The whole text and the same
// text as a tool's argument must come out alike.
#include "redaction/redaction.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "redaction/passes.h"
#include "redaction/vendors.h"
#include "support/fuzz_support.h"

namespace {

using velkor::fuzz::check;
namespace rd = velkor::redaction;

// A marker is at most 22 bytes ("[REDACTED PRIVATE KEY]") and stands for at least one byte after a
// byte that named it, so that no pass can blow a text up by more than this.
constexpr std::size_t kMostGrowth = 12;

void check_size(std::string_view input, const std::string& output, std::string_view pass) {
  check(output.size() <= input.size() * kMostGrowth + 64, pass, input.substr(0, 200));
}

// Each pass of the redaction's table on its own, ungated by the quick checks that keep it from
// texts it would find nothing in, and the word pass.
void run_passes(std::string_view input) {
  for (const rd::RedactionPass& pass : rd::redaction_passes()) {
    check_size(input, pass.run(input), pass.name);
  }
  check_size(input, rd::redact_words(input), "the word pass grew the text past its bound");
  check_size(input, rd::redact_label_value(input, "password"), "the label pass grew the text past its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view input = velkor::fuzz::as_text(data, size);
  run_passes(input);
  const std::string redacted = rd::redact_text(input);
  check_size(input, redacted, "redaction grew the text past its bound");
  // The same text as a tool's argument: the log keeps the text redact_text gives, up to the size
  // past which it keeps the size alone.
  const std::string text = velkor::utf8_lossy(input);
  const std::string expected = text == input ? redacted : rd::redact_text(text);
  const velkor::Json logged = velkor::Json::parse(rd::redact_tool_args_log_text(velkor::Json{{"command", text}}));
  if (text.size() <= 64 * 1024 && expected.size() <= 64 * 1024 && velkor::utf8_valid(expected)) {
    check(logged.at("command") == expected, "the logged argument is not redact_text's", input.substr(0, 200));
  }
  return 0;
}
