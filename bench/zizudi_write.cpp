// Writing one DesktopStateDelta of 120 windows (and one visual change) in both ZizuDI writings,
// against a plain compact dump of an equal nlohmann value built beforehand, in one run:
//   - event text: the "desktop.live.delta" payload, straight from the record in declared order;
//   - value: the record made a JSON value (keys sorted), the form every answer is handed back in.
// The ratios are each writing's cost over the dump alone (the goal is 1.5x at most). For scale,
// the value followed by its own dump (what an answer costs before the socket) is printed too.
//
//   zizudi_write [ROUNDS]
#include "desktop/zizudi_write.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json.h"
#include "desktop/zizudi_types.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkor::Json;
namespace desktop = velkor::desktop;

constexpr int kWindows = 120;
constexpr int kWritesPerSample = 10;

desktop::DesktopStateDelta sample_delta() {
  desktop::DesktopStateDelta delta;
  delta.clock = {9000, 1, 4500};
  for (int i = 0; i < kWindows; ++i) {
    desktop::DesktopWindow w;
    w.id = "x11:0x" + std::to_string(0x1e00000 + i * 7);
    w.revision = static_cast<std::uint64_t>(i + 1);
    w.hwnd = w.id;
    w.process_id = static_cast<std::uint32_t>(1000 + i);
    w.process_name = i % 3 == 0 ? std::optional<std::string>() : std::optional<std::string>("firefox-esr");
    w.title = "Document " + std::to_string(i) + " - a window title of ordinary length";
    w.bounds_physical = {static_cast<double>(i * 10), 40.5, 1280, 720};
    if (i % 2 == 0) w.client_bounds_physical = desktop::DesktopRect{static_cast<double>(i * 10), 64.5, 1280, 696};
    w.dpi = 96;
    w.visible = true;
    w.minimized = i % 17 == 0;
    w.foreground = i == 0;
    delta.changed_windows.push_back(std::move(w));
  }
  delta.visual_changes.push_back({"monitor:0", 4500, {{0, 0, 1920, 1080}}, std::nullopt});
  return delta;
}

struct Stats {
  double median_us;
  double p99_us;
};

Stats stats(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Rounds of one sample of every writing (kWritesPerSample writes, the mean per write), the order
// reversed every other round so each writing stands beside the dump alternately first and second.
std::vector<std::vector<double>> measure(int rounds, const std::vector<std::function<std::size_t()>>& writes) {
  std::vector<std::vector<double>> samples(writes.size());
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < writes.size(); ++k) {
      const std::size_t w = r % 2 == 0 ? k : writes.size() - 1 - k;
      const auto start = Clock::now();
      for (int i = 0; i < kWritesPerSample; ++i) sink += writes[w]();
      const std::chrono::duration<double, std::micro> took = Clock::now() - start;
      samples[w].push_back(took.count() / kWritesPerSample);
    }
  }
  if (sink == 0) std::puts("");  // keeps the writes from being optimised away
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1500;
  const desktop::DesktopStateDelta delta = sample_delta();
  const Json prebuilt = desktop::to_json_value(delta);

  // The three produce the same document; say so before timing them.
  const std::string text = desktop::to_declared_text(delta);
  const auto reparsed = velkor::parse_json(text);
  if (!reparsed.ok() || !velkor::json_same_document(*reparsed, prebuilt)) {
    std::fprintf(stderr, "the two writings disagree\n");
    return 1;
  }

  const auto samples =
      measure(rounds, {[&] { return prebuilt.dump().size(); }, [&] { return desktop::to_declared_text(delta).size(); },
                       [&] { return desktop::to_json_value(delta).size(); },
                       [&] { return desktop::to_json_value(delta).dump().size(); }});
  const Stats dump = stats(samples[0]);
  const Stats event_text = stats(samples[1]);
  const Stats value = stats(samples[2]);
  const Stats answer = stats(samples[3]);

  std::printf("DesktopStateDelta with %d windows, %zu bytes compact, %d rounds of %d writes\n", kWindows, text.size(),
              rounds, kWritesPerSample);
  std::printf("  plain dump of the nlohmann value: median %8.1f us  p99 %8.1f us\n", dump.median_us, dump.p99_us);
  std::printf("  event text (declared order):      median %8.1f us  p99 %8.1f us\n", event_text.median_us,
              event_text.p99_us);
  std::printf("  JSON value (keys sorted):         median %8.1f us  p99 %8.1f us\n", value.median_us, value.p99_us);
  std::printf("  (value then its dump:             median %8.1f us  p99 %8.1f us)\n", answer.median_us, answer.p99_us);
  using velkor::bench::paired_ratio;
  using velkor::bench::report_row;
  report_row("zizudi event text / dump", event_text.median_us, dump.median_us, "us",
             paired_ratio(samples[1], samples[0]), 1.5);
  report_row("zizudi JSON value / dump", value.median_us, dump.median_us, "us", paired_ratio(samples[2], samples[0]),
             1.5);
  report_row("zizudi value then dump / dump", answer.median_us, dump.median_us, "us",
             paired_ratio(samples[3], samples[0]), 0);
  return 0;
}
