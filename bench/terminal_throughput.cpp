// Output throughput of an interactive terminal session to the IPC client: `cat` of a large file
// in a bash session started with "console_start", its output read back as "console:data" events
// over the host's socket; beside `script -q -c 'cat FILE' /dev/null` read through a pipe in the
// same run, which puts the same file through a pseudo-terminal with nothing else in the way. The
// ratio is the host's own cost of carrying terminal output to the front end.
//
//   terminal_throughput PATH_TO_HOST [MEGABYTES] [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/json.h"

extern char** environ;

namespace {

using velkor::bench::connect_to;
using velkor::bench::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using velkor::Json;

// What the shell prints once `cat` is done. It is typed as `__BENCH_""END__`, so the terminal's
// echo of the typed line never holds the marker itself.
constexpr std::string_view kEndMarker = "__BENCH_END__";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "terminal_throughput: %s\n", what.c_str());
  std::exit(1);
}

// Text lines of 80 bytes with a line number, never holding the marker.
void generate_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  for (std::size_t n = 0, written = 0; written < bytes; ++n) {
    char head[24];
    std::snprintf(head, sizeof head, "%010zu ", n);
    line = head;
    while (line.size() < 79) line += static_cast<char>('a' + (n + line.size()) % 26);
    line += '\n';
    out << line;
    written += line.size();
  }
  if (!out) fail("cannot write " + path.string());
}

std::string base64_decode(std::string_view text) {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
    return v;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) break;  // padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The IPC client: JSON lines in both directions, terminal output picked out of "console:data"
// events without a full JSON parse (the payload's "data" is base64, so it holds no quote).
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }

  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) fail("send failed");
  }

  // Calls `on_line` for every line until it answers true.
  template <class F>
  void read_until(F&& on_line) {
    while (true) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (on_line(std::string_view(buf_).substr(start, nl - start))) {
          buf_.erase(0, nl + 1);
          return;
        }
      }
      buf_.erase(0, start);
      char chunk[1 << 16];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("the host closed the connection");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Invokes a command and answers its "ok" value; events that come first are skipped.
  Json invoke(const std::string& cmd, const Json& args) {
    const int id = next_id_++;
    send({{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
    Json answer;
    read_until([&](std::string_view line) {
      if (line.find("\"type\":\"reply\"") == std::string_view::npos) return false;
      auto reply = Json::parse(line);
      if (reply.value("id", Json()) != Json(id)) return false;
      if (reply.contains("error")) fail(cmd + ": " + reply["error"].dump());
      answer = reply["ok"];
      return true;
    });
    return answer;
  }

  // Terminal output of one session's "stdout" events, until the marker shows; answers the bytes.
  std::size_t read_output_until_marker(const std::string& session_id) {
    const std::string session_key = "\"sessionId\":\"" + session_id + "\"";
    std::size_t bytes = 0;
    std::string tail;
    read_until([&](std::string_view line) {
      // A refused write would otherwise leave this waiting for output that never comes.
      if (line.starts_with("{\"error\"")) fail(std::string(line));
      if (!line.starts_with("{\"event\":\"console:data\"")) return false;
      if (line.find(session_key) == std::string_view::npos) return false;
      if (line.find("\"stream\":\"stdout\"") == std::string_view::npos) return false;
      const auto at = line.find("\"data\":\"");
      if (at == std::string_view::npos) fail("console:data without data");
      const auto from = at + 8;
      const std::string data = base64_decode(line.substr(from, line.find('"', from) - from));
      bytes += data.size();
      tail += data;
      if (tail.find(kEndMarker) != std::string::npos) return true;
      tail.erase(0, tail.size() > kEndMarker.size() ? tail.size() - kEndMarker.size() : 0);
      return false;
    });
    return bytes;
  }

 private:
  int fd_;
  int next_id_ = 1;
  std::string buf_;
};

struct Sample {
  double seconds;
  std::size_t bytes;
};

Sample through_host(Client& client, const std::string& session_id, const fs::path& file) {
  const auto t0 = Clock::now();
  client.send({{"type", "invoke"},
               {"id", 0},
               {"cmd", "console_write"},
               {"args",
                {{"boardId", "bench"},
                 {"sessionId", session_id},
                 {"data", "cat '" + file.string() + "'; echo __BENCH_\"\"END__\n"}}}});
  const std::size_t bytes = client.read_output_until_marker(session_id);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), bytes};
}

Sample through_script(const fs::path& file) {
  int pipe_fd[2];
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
  const std::string command = "cat '" + file.string() + "'";
  const char* argv[] = {"script", "-q", "-c", command.c_str(), "/dev/null", nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "script", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fd[1]);
  if (spawned != 0) fail("cannot start script");
  std::size_t bytes = 0;
  char chunk[1 << 16];
  for (ssize_t n; (n = ::read(pipe_fd[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0) fail("read from script failed");
    bytes += static_cast<std::size_t>(n);
  }
  ::close(pipe_fd[0]);
  ::waitpid(pid, nullptr, 0);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_HOST [MEGABYTES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("cannot make a temporary folder");
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "zdot");
  std::ofstream(root / "zdot" / ".zshrc").flush();
  const fs::path file = root / "output.txt";
  const std::string host_socket = (root / "host.sock").string();
  generate_file(file, megabytes * 1000 * 1000);
  const double file_mb = static_cast<double>(fs::file_size(file)) / 1e6;

  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("VELKOR_IPC_SOCKET", host_socket.c_str(), 1);
  setenv("ZDOTDIR", (root / "zdot").c_str(), 1);
  pid_t host = -1;
  char* host_argv[] = {argv[1], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&host, argv[1], &actions, nullptr, host_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail(std::string("cannot start ") + argv[1]);
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = connect_to(host_socket);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) {
    ::kill(host, SIGKILL);
    fail("host did not open its socket");
  }

  std::vector<double> host_mbps, script_mbps;
  std::size_t host_bytes = 0, script_bytes = 0;
  {
    Client client(fd);
    const Json session = client.invoke("console_start", {{"boardId", "bench"}, {"shell", "bash"}});
    const std::string session_id = session.at("id").get<std::string>();
    // Warm-up: the shell's start and the page cache, on both sides.
    through_host(client, session_id, file);
    through_script(file);
    for (int i = 0; i < rounds; ++i) {
      // Every other round runs them in reverse order, so neither side always runs first.
      Sample h{}, s{};
      if (i % 2 == 0) {
        h = through_host(client, session_id, file);
        s = through_script(file);
      } else {
        s = through_script(file);
        h = through_host(client, session_id, file);
      }
      host_mbps.push_back(file_mb / h.seconds);
      script_mbps.push_back(file_mb / s.seconds);
      host_bytes = h.bytes;
      script_bytes = s.bytes;
    }
    client.invoke("console_stop", {{"boardId", "bench"}, {"sessionId", session_id}});
  }

  std::printf("file: %.1f MB   rounds: %d, medians\n", file_mb, rounds);
  std::printf("%-40s %8.1f MB/s   %10zu bytes read\n", "console session -> console:data events", median(host_mbps),
              host_bytes);
  std::printf("%-40s %8.1f MB/s   %10zu bytes read\n", "script -q -c 'cat FILE' | pipe", median(script_mbps),
              script_bytes);
  // A throughput row is a ratio of costs like every other: the floor's throughput over the host's.
  velkor::bench::report_row("console output to the IPC client / script", median(host_mbps), median(script_mbps), "MB/s",
                            velkor::bench::paired_ratio(script_mbps, host_mbps), 0);

  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
