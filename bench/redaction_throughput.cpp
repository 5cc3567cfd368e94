// The worker log's redaction at speed, in one run:
//   - redact_text over a mixed corpus (code, configuration and logs, each with and without
//     secrets, as 2 KB texts and as 8 MiB texts) in MB/s, beside a plain copy of the same bytes;
//   - a tool call with a ~2 KB argument through "worker.tool.call" in process (the worker's log
//     and session written as the router writes them), a shell script, a JSON configuration and a
//     log excerpt, against the same tool run by the executor alone;
//   - "fs.write" of 8 MiB of code through "worker.tool.call" against the same write by the
//     executor alone, plus the quarter second the log may add.
// Pairs alternate (A, B, B, A...) so a busy moment of the machine weighs on both sides alike.
//
//   redaction_throughput [ROUNDS]          everything
//   redaction_throughput ROUNDS texts      redact_text alone (2 KB and 8 MiB texts)
//   redaction_throughput ROUNDS small      redact_text alone on the 2 KB texts (for a profiler)
//   redaction_throughput ROUNDS passes [NAME [BYTES]]  each pass of the table (or those whose name holds
//                                          NAME) alone on 1 MiB (or BYTES) of each large text
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_support.h"
#include "in_process_worker.h"
#include "os/async_runtime.h"
#include "redaction/passes.h"
#include "redaction/redaction.h"
#include "redaction/unfolded.h"
#include "redaction/vendors.h"
#include "router/router.h"
#include "support/fake_shell.h"
#include "worker/executor.h"

namespace {

namespace fs = std::filesystem;
using velkor::Json;
using velkor::bench::median;
using velkor::bench::paired_ratio;
using velkor::bench::report_row;
using Clock = std::chrono::steady_clock;

volatile size_t kept_size = 0;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "redaction_throughput: %s\n", why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Lines of each kind of text, ordinary ones, and secrets a worker's arguments carry among them.
constexpr const char* kCodeLines[] = {
    "  for (size_t i = 0; i < items.size(); ++i) total += items[i].weight * scale;",
    "def parse_tokens(stream, limit=None):",
    "    return [tok for tok in stream if tok.kind != TokenKind.COMMENT]",
    "const session = await client.connect({ host: cfg.host, port: cfg.port });",
    "  if (!response.ok) throw new Error(`request failed: ${response.status}`);",
    "fn next_key(&mut self) -> Option<&str> { self.keys.pop_front().as_deref() }",
    "# Reads the password from the keyring; never from the command line.",
    "  let tokenizer = Tokenizer::new(&source, options.clone());",
    "    private final Map<String, Integer> counts = new HashMap<>();",
    "}",
    "",
};
constexpr const char* kConfigLines[] = {
    "server:",
    "  listen: 0.0.0.0:8443",
    "  workers: 4",
    "  read_timeout: 30s",
    "[database]",
    "host = db.internal.example",
    "pool_size = 20",
    "\"retry\": {\"attempts\": 5, \"backoff_ms\": 250, \"jitter\": true},",
    "log_level=info",
    "cache.ttl_seconds=3600",
    "",
};
constexpr const char* kLogLines[] = {
    "2026-12-18T08:41:07.112Z INFO  http: GET /api/v2/items?page=3 200 12ms ip=10.0.4.17",
    "2026-12-18T08:41:07.431Z WARN  pool: connection 7 idle for 301s, closing",
    "2026-12-18T08:41:08.002Z DEBUG scheduler: job 5f0c2a1e-9b7d-4c1e-8a55-2b9f61d0c7aa queued",
    "Dec 18 08:41:09 host sshd[2211]: Accepted publickey for deploy from 10.0.0.5 port 52144",
    "E1218 08:41:10.551 worker.cc:212] retrying upload of shard 12 (attempt 2/5)",
    "2026-12-18T08:41:11.900Z INFO  auth: token refreshed for user 4411, expires in 3600s",
};
constexpr const char* kSecretLines[] = {
    "export DB_PASSWORD='s3cr3t-Pa55w0rd!'",
    "api_key: 9f8e7d6c5b4a39281706f5e4d3c2b1a0",
    "curl -u deploy:Tr0ub4dor&3 https://ci.example.invalid/api",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLWJ5dGVz",
    "git clone https://alice:hunter2hunter2@git.example.invalid/team/repo.git",
    "GITHUB_TOKEN=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
    "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "mysql -uroot -pR00tPassw0rd shop < dump.sql",
};

struct Kind {
  const char* name;
  std::vector<std::string> lines;
};

std::vector<Kind> kinds() {
  auto of = [](const auto& lines) { return std::vector<std::string>(std::begin(lines), std::end(lines)); };
  return {{"code", of(kCodeLines)}, {"configuration", of(kConfigLines)}, {"logs", of(kLogLines)}};
}

// A text of about `bytes` of one kind's lines in a fixed random order; with secrets, one line in
// forty is a secret line.
std::string text_of(const Kind& kind, bool secrets, size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  out.reserve(bytes + 200);
  size_t n = 0;
  while (out.size() < bytes) {
    const bool secret = secrets && ++n % 40 == 0;
    out += secret ? kSecretLines[random() % std::size(kSecretLines)] : kind.lines[random() % kind.lines.size()];
    out += '\n';
  }
  return out;
}

struct Corpus {
  std::string name;
  std::vector<std::string> texts;
  size_t bytes() const {
    size_t total = 0;
    for (const std::string& text : texts) total += text.size();
    return total;
  }
};

// Redaction and copy over the corpus, alternated; rows of MB/s for each.
void throughput_row(const Corpus& corpus, int rounds) {
  const double megabytes = static_cast<double>(corpus.bytes()) / 1e6;
  const std::function<void()> redact = [&] {
    for (const std::string& text : corpus.texts) kept_size = kept_size + velkor::redaction::redact_text(text).size();
  };
  const std::function<void()> copy = [&] {
    for (const std::string& text : corpus.texts) {
      std::string copied(text);
      kept_size = kept_size + copied.size() + static_cast<unsigned char>(copied[copied.size() / 2]);
    }
  };
  std::vector<double> redact_ms;
  std::vector<double> copy_ms;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool host_turn = (k == 0) == (i % 2 == 0);
      const auto t0 = Clock::now();
      (host_turn ? redact : copy)();
      (host_turn ? redact_ms : copy_ms).push_back(ms_since(t0));
    }
  }
  const double host_rate = megabytes / (median(redact_ms) / 1000);
  const double floor_rate = megabytes / (median(copy_ms) / 1000);
  std::printf("%-44s redaction %8.1f MB/s   copy %10.1f MB/s\n", corpus.name.c_str(), host_rate, floor_rate);
  report_row("redact_text, " + corpus.name + " / a copy of the same bytes", host_rate, floor_rate, "MB/s",
             paired_ratio(redact_ms, copy_ms), 0);
  // The redaction's own goal: at least 50 MB/s on one core (ratio = 50 MB/s over the rate).
  std::vector<double> wanted_ms(redact_ms.size(), megabytes / 50.0 * 1000);
  report_row("redact_text, " + corpus.name + " / 50 MB/s", host_rate, 50, "MB/s", paired_ratio(redact_ms, wanted_ms),
             1);
  std::fflush(stdout);
}

// Each pass of the table alone, ungated, on the first MiB of each large text: where the time goes.
void print_pass_rates(const Corpus& large, const std::string& chosen, size_t bytes) {
  std::vector<std::string> texts;
  for (const std::string& text : large.texts) texts.push_back(text.substr(0, bytes));
  const double megabytes = static_cast<double>(texts.size() * bytes) / 1e6;
  const auto rate = [&](const char* name, const std::function<size_t(std::string_view)>& run) {
    if (std::string(name).find(chosen) == std::string::npos) return;
    const auto t0 = Clock::now();
    for (const std::string& text : texts) kept_size = kept_size + run(text);
    std::printf("%-36s %9.1f MB/s\n", name, megabytes / (ms_since(t0) / 1000));
  };
  for (const velkor::redaction::RedactionPass& pass : velkor::redaction::redaction_passes()) {
    rate(std::string(pass.name).c_str(), [&pass](std::string_view text) { return pass.run(text).size(); });
  }
  rate("unfold", [](std::string_view text) { return velkor::redaction::unfold(text).text.size(); });
  rate("words", [](std::string_view text) { return velkor::redaction::redact_words(text).size(); });
  rate("whole redaction", [](std::string_view text) { return velkor::redaction::redact_text(text).size(); });
}

// Rounds of host and floor, alternated and in turn first, after one warm-up of each.
std::pair<std::vector<double>, std::vector<double>> alternate(int rounds, const std::function<void()>& host,
                                                              const std::function<void()>& floor) {
  host();
  floor();
  std::vector<double> host_ms;
  std::vector<double> floor_ms;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool host_turn = (k == 0) == (i % 2 == 0);
      const auto t0 = Clock::now();
      (host_turn ? host : floor)();
      (host_turn ? host_ms : floor_ms).push_back(ms_since(t0));
    }
  }
  return {host_ms, floor_ms};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string only = argc > 2 ? argv[2] : "";
  constexpr size_t kSmall = 2 * 1024;
  constexpr size_t kLarge = 8 * 1024 * 1024;

  // ---- redact_text alone ----
  Corpus small{"mixed 2 KB texts", {}};
  Corpus large{"mixed 8 MiB texts", {}};
  unsigned seed = 1;
  for (const Kind& kind : kinds()) {
    for (const bool secrets : {false, true}) {
      for (int n = 0; n < 64; ++n) small.texts.push_back(text_of(kind, secrets, kSmall, seed++));
      large.texts.push_back(text_of(kind, secrets, kLarge, seed++));
    }
  }
  if (only == "passes") {
    print_pass_rates(large, argc > 3 ? argv[3] : "", argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1 << 20);
    return 0;
  }
  Corpus mixed{"mixed corpus (2 KB and 8 MiB texts)", small.texts};
  // The small texts weigh as much as the large ones: each of them four times over.
  for (int copy = 0; copy < 3; ++copy) mixed.texts.insert(mixed.texts.end(), small.texts.begin(), small.texts.end());
  mixed.texts.insert(mixed.texts.end(), large.texts.begin(), large.texts.end());
  throughput_row(small, rounds);
  if (only == "small") return 0;
  throughput_row(large, std::max(1, rounds / 3));
  throughput_row(mixed, std::max(1, rounds / 3));
  if (only == "texts") return 0;

  // ---- tool calls in process ----
  const velkor::bench::IsolatedHostEnv env = velkor::bench::isolated_host_env();
  const fs::path root = fs::canonical(env.root);
  const fs::path ws = root / "home" / "ws";
  fs::create_directories(ws);
  velkor::bench::InProcessWorker worker(root / "app");
  if (const std::string failed = worker.start(ws); !failed.empty()) fail("worker.start: " + failed);
  velkor::app::App& app = worker.app();
  fs::create_directories(ws / "small");
  const auto call = [&](const std::string& tool, const Json& args) {
    auto r = worker.call(tool, args);
    if (!r) fail(tool + ": " + r.error());
  };
  const auto alone = [&](const std::string& tool, const Json& args) {
    auto r = velkor::worker::execute_worker_tool(app, "w1", tool, args);
    if (!r) fail(tool + ": " + r.error());
  };
  // A ~2 KB argument the log redacts: a listing's call carrying a script, a configuration or a log
  // excerpt beside its path.
  const Kind shell{"shell script",
                   {"set -euo pipefail", "cd \"$(dirname \"$0\")\"", "make -j4 build",
                    "rsync -a dist/ deploy@web:/srv/app/", "echo done"}};
  const std::vector<std::pair<std::string, std::string>> arguments = {
      {"a shell script", text_of(shell, false, kSmall, 91)},
      {"a JSON configuration", text_of(kinds()[1], false, kSmall, 92)},
      {"a log excerpt", text_of(kinds()[2], false, kSmall, 93)},
  };
  std::vector<double> call_ms;
  std::vector<double> alone_ms;
  for (const auto& [name, argument] : arguments) {
    const Json args = {{"path", "small"}, {"note", argument}};
    auto [host, floor] = alternate(
        rounds * 10, [&] { call("fs.list", args); }, [&] { alone("fs.list", args); });
    std::printf("fs.list with %-22s worker.tool.call %.3f ms, executor alone %.3f ms\n", name.c_str(), median(host),
                median(floor));
    call_ms.insert(call_ms.end(), host.begin(), host.end());
    alone_ms.insert(alone_ms.end(), floor.begin(), floor.end());
  }
  report_row("worker.tool.call with a ~2 KB argument / the tool alone", median(call_ms), median(alone_ms), "ms",
             paired_ratio(call_ms, alone_ms), 0);

  const std::string code = text_of(kinds()[0], false, kLarge, 94).substr(0, kLarge);
  const Json write_args = {{"path", "big.txt"}, {"content", code}};
  auto [host, floor] = alternate(
      std::max(3, rounds / 2), [&] { call("fs.write", write_args); }, [&] { alone("fs.write", write_args); });
  std::vector<double> allowed(floor);
  for (double& ms : allowed) ms += 250;
  std::printf("fs.write 8 MiB: worker.tool.call %.1f ms, executor alone %.1f ms\n", median(host), median(floor));
  report_row("fs.write 8 MiB, worker.tool.call / the write alone", median(host), median(floor), "ms",
             paired_ratio(host, floor), 0);
  report_row("fs.write 8 MiB, worker.tool.call / the write alone + 250 ms", median(host), median(allowed), "ms",
             paired_ratio(host, allowed), 1);
  return 0;
}
