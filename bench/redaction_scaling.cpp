// Whether each pass of the worker log's redaction reads its text in time linear in its length: each
// pass alone (ungated by its quick check), the word pass, and the whole redaction, on inputs of
// 16 KiB and 64 KiB made of one adversarial piece over and over (the starts of what the passes
// look for, label words without values, quotes, brackets, backslashes, runs of base64). A linear
// pass takes about four times as long on the larger input; one that reads the text again from each
// start takes about sixteen. Prints, per pass, the piece with the highest ratio, and exits 1 when
// a ratio passes kMostRatio; `make bench`'s table gets the worst pass's row.
//
//   redaction_scaling            every pass
//   redaction_scaling NAME...    the passes whose name holds one of the words
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "redaction/passes.h"
#include "redaction/redaction.h"
#include "redaction/vendors.h"
#include "support/redaction_pieces.h"

namespace {

namespace rd = velkor::redaction;
using Clock = std::chrono::steady_clock;

volatile size_t kept_size = 0;

constexpr size_t kSmall = 16 * 1024;
constexpr size_t kLarge = 64 * 1024;
// Four is linear; sixteen is quadratic. Between them lies the noise of a busy machine and the
// cache: a pass past this is reported as not linear.
constexpr double kMostRatio = 7.0;
constexpr int kMeasuresAgain = 3;
// Times under this on the large input are too short to tell a shape from noise (in the sanitizer
// build, allocating a copy of 64 KiB alone costs some 50 us more than one of 16 KiB): a pass that
// reads its text again from each start takes hundreds of times longer on 64 KiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kShortestJudgedMicros = 500.0;
#else
constexpr double kShortestJudgedMicros = 50.0;
#endif

struct Pass {
  std::string name;
  std::function<std::string(std::string_view)> run;
};

std::vector<Pass> passes() {
  std::vector<Pass> out;
  for (const rd::RedactionPass& pass : rd::redaction_passes()) out.push_back({std::string(pass.name), pass.run});
  out.push_back({"labels, one by one", [](std::string_view text) {
                   std::string current(text);
                   for (const std::string_view label : rd::kRedactionLabels) {
                     current = rd::redact_label_value(current, label);
                   }
                   return current;
                 }});
  out.push_back({"words", rd::redact_words});
  out.push_back({"whole redaction", rd::redact_text});
  return out;
}

std::string repeated(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

// The shortest of several runs, in microseconds: each run repeats the pass until it has taken a
// few milliseconds, so that a pass of microseconds is timed as well as a slow one.
double fastest_micros(const Pass& pass, const std::string& input) {
  constexpr int kRuns = 3;
  constexpr auto kLeast = std::chrono::milliseconds(2);
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    size_t calls = 0;
    const auto started = Clock::now();
    auto elapsed = Clock::duration::zero();
    do {
      kept_size = pass.run(input).size();  // a store the optimiser must keep, and so the call
      ++calls;
      elapsed = Clock::now() - started;
    } while (elapsed < kLeast);
    const double micros = std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(calls);
    best = run == 0 ? micros : std::min(best, micros);
  }
  return best;
}

struct Worst {
  double ratio = 0;
  double small_micros = 0;
  double large_micros = 0;
  std::string piece;
};

std::string shown(std::string_view piece) {
  std::string out;
  for (const char c : piece.substr(0, 24)) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

bool chosen(const Pass& pass, std::span<char*> words) {
  if (words.empty()) return true;
  return std::any_of(words.begin(), words.end(),
                     [&pass](const char* word) { return pass.name.find(word) != std::string::npos; });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> pieces;
  for (const auto& table : velkor::testing::redaction_piece_tables())
    pieces.insert(pieces.end(), table.begin(), table.end());
  bool linear = true;
  Worst worst_of_all;
  std::string worst_pass;
  std::printf("%-34s %-26s %10s %10s %6s\n", "pass", "worst piece", "16KiB us", "64KiB us", "ratio");
  for (const Pass& pass : passes()) {
    if (!chosen(pass, std::span<char*>(argv + 1, static_cast<size_t>(argc - 1)))) continue;
    Worst worst;
    for (const std::string_view piece : pieces) {
      const std::string large_input = repeated(piece, kLarge);
      const std::string small_input = repeated(piece, kSmall);
      double large = fastest_micros(pass, large_input);
      if (large < kShortestJudgedMicros) continue;
      double small = fastest_micros(pass, small_input);
      // Other work on the machine slows some runs: a ratio past the bound is measured again, each
      // size keeping its fastest time, before it counts.
      for (int again = 0; again < kMeasuresAgain && large > kMostRatio * small; ++again) {
        large = std::min(large, fastest_micros(pass, large_input));
        small = std::min(small, fastest_micros(pass, small_input));
      }
      const double ratio = large / std::max(small, 1e-3);
      if (ratio > worst.ratio) worst = {ratio, small, large, std::string(piece)};
    }
    const bool ok = worst.ratio <= kMostRatio;
    linear = linear && ok;
    if (worst.ratio > worst_of_all.ratio) {
      worst_of_all = worst;
      worst_pass = pass.name;
    }
    if (worst.piece.empty()) {
      std::printf("%-34s under %.0f us on 64 KiB of every piece\n", pass.name.c_str(), kShortestJudgedMicros);
      continue;
    }
    std::printf("%-34s %-26s %10.1f %10.1f %6.2f%s\n", pass.name.c_str(), ("\"" + shown(worst.piece) + "\"").c_str(),
                worst.small_micros, worst.large_micros, worst.ratio, ok ? "" : "  NOT LINEAR");
    std::fflush(stdout);
  }
  std::printf("%s\n", linear ? "every pass is linear" : "a pass is not linear");
  if (!worst_pass.empty()) {
    const double ratio = worst_of_all.ratio;
    velkor::bench::report_row("redaction, worst pass 64 KiB vs 16 KiB (" + worst_pass + ")", worst_of_all.large_micros,
                              worst_of_all.small_micros, "us", {ratio, ratio, ratio}, kMostRatio);
  }
  return linear ? 0 : 1;
}
