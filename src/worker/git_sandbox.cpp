#include "worker/git_sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "os/process.h"
#include "os/unique_fd.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Data git's programs read beside their libraries: git's own (templates), the C library's
// locales and message catalogues, time zones, and the certificates of https remotes. None holds a
// program.
constexpr std::array<std::string_view, 7> kDataFolders = {
    "/usr/share/git-core",        "/usr/lib/locale", "/usr/share/locale",      "/usr/share/zoneinfo",
    "/usr/share/ca-certificates", "/usr/lib/ssl",    "/sys/devices/system/cpu"};

// Of /etc only what git and the C library read (the loader's cache, the user and name-service
// databases, the time zone, name resolution and the certificates of https remotes), so that a
// host run as root does not hand the password hashes beside them to a worker's git. Of /etc/ssl
// only the certificates (links into /usr/share/ca-certificates) and OpenSSL's configuration:
// /etc/ssl/private beside them holds the machine's TLS keys. A missing one is passed over.
constexpr std::array<std::string_view, 17> kSystemFiles = {
    "/etc/ld.so.cache",         "/etc/passwd",          "/etc/group",           "/etc/nsswitch.conf",
    "/etc/localtime",           "/etc/timezone",        "/etc/resolv.conf",     "/etc/hosts",
    "/etc/host.conf",           "/etc/gai.conf",        "/etc/services",        "/etc/protocols",
    "/etc/ssl/certs",           "/etc/ssl/openssl.cnf", "/etc/ca-certificates", "/etc/alternatives",
    "/etc/ca-certificates.conf"};

constexpr std::array<std::string_view, 8> kProxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

constexpr std::array<std::uint16_t, 3> kGitPorts = {80, 443, 9418};

// Commands that talk to other machines.
constexpr std::array<std::string_view, 9> kNetworkCommands = {
    "fetch", "pull", "push", "clone", "ls-remote", "remote", "archive", "fetch-pack", "send-pack"};

bool is_elf(const fs::path& file) {
  const os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  char magic[4] = {};
  return ::pread(fd.get(), magic, sizeof magic, 0) == 4 && std::memcmp(magic,
                                                                       "\x7f"
                                                                       "ELF",
                                                                       4) == 0;
}

// The libraries the loader maps for `program`, as its --list mode names them, found with no
// variable of the host's (contained git gets none that moves the loader's search).
std::vector<fs::path> libraries_of(const fs::path& loader, const fs::path& program) {
  std::vector<fs::path> out;
  os::RunOptions options;
  options.timeout = 30s;
  options.env = std::vector<std::string>{};
  const auto run = os::run_captured({loader.string(), "--list", program.string()}, options);
  if (!run.ok() || run->exit_code != 0) return out;
  std::size_t at = 0;
  const std::string& text = run->out;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // "\tname => /path (0x...)", "\t/path (0x...)" or "\tname (0x...)" for the kernel's vDSO.
    if (const auto arrow = line.find(" => "); arrow != std::string_view::npos) line.remove_prefix(arrow + 4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (!line.starts_with('/')) continue;
    const auto paren = line.rfind(" (");
    if (paren != std::string_view::npos) line = line.substr(0, paren);
    out.emplace_back(std::string(line));
  }
  return out;
}

GitClosure read_closure(const fs::path& exec_path) {
  GitClosure closure;
  const auto git = os::program_on_path("git");
  if (!git) return closure;
  const fs::path program(*git);
  closure.programs.push_back(program);
  const auto loader = os::program_interpreter(program);
  if (loader) closure.programs.push_back(*loader);
  std::vector<fs::path> elves = {program};
  if (!exec_path.empty()) {
    closure.programs.push_back(exec_path);
    // Most of the folder is links to git itself: each distinct file is listed once.
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0) seen.emplace(st.st_dev, st.st_ino);
    std::error_code ec;
    for (fs::directory_iterator it(exec_path, ec), end; !ec && it != end; it.increment(ec)) {
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      if (is_elf(it->path())) elves.push_back(it->path());
    }
  }
  std::set<fs::path> libraries;
  if (loader) {
    for (const auto& elf : elves) {
      for (auto& library : libraries_of(*loader, elf)) libraries.insert(std::move(library));
    }
  }
  for (const auto& library : libraries) {
    closure.reads.push_back(library);
    // The C library loads its character-set converters from beside it.
    if (library.filename() == "libc.so.6") {
      std::error_code ec;
      const fs::path real = fs::canonical(library, ec);
      closure.reads.push_back((ec ? library : real).parent_path() / "gconv");
    }
  }
  for (const auto folder : kDataFolders) closure.reads.emplace_back(folder);
  for (const auto file : kSystemFiles) closure.reads.emplace_back(file);
  return closure;
}

// The port of a proxy address ("[scheme://][user@]host[:port][/]"); 1080 when it names none.
std::optional<std::uint16_t> proxy_port(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find('/'));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  if (address.empty()) return std::nullopt;
  std::string_view port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    port = address.substr(colon + 1);
  }
  if (port.empty()) return 1080;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

const std::vector<std::string>& kept_git_variables() {
  static const std::vector<std::string> kKept = [] {
    std::vector<std::string> names = {"PATH", "LANG", "LANGUAGE", "LC_*", "TZ"};
    for (const auto name : kProxyVariables) names.emplace_back(name);
    return names;
  }();
  return kKept;
}

std::vector<std::string> scrubbed_git_environment() { return console::kept_host_environment(kept_git_variables()); }

std::vector<std::uint16_t> git_network_ports() {
  std::vector<std::uint16_t> ports(kGitPorts.begin(), kGitPorts.end());
  for (const auto name : kProxyVariables) {
    if (name.ends_with("no_proxy") || name.ends_with("NO_PROXY")) continue;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') continue;
    if (const auto port = proxy_port(value)) ports.push_back(*port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

bool git_command_needs_network(const std::vector<std::string>& args) {
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view word = args[at];
    if (word.starts_with('-')) {
      // Global options whose value may be the next word.
      if (word == "--super-prefix" || word == "--attr-source" || word == "-c" || word == "-C") ++at;
      continue;
    }
    return std::find(kNetworkCommands.begin(), kNetworkCommands.end(), word) != kNetworkCommands.end();
  }
  return false;
}

GitClosure git_closure(const fs::path& exec_path) {
  // Asked again only if git's exec-path is named differently (known after an earlier failure).
  static std::mutex mu;
  static std::optional<std::pair<fs::path, GitClosure>> cached;
  std::lock_guard lock(mu);
  if (!cached || cached->first != exec_path || cached->second.programs.empty()) {
    cached.emplace(exec_path, read_closure(exec_path));
  }
  return cached->second;
}

console::ChildConfinement ContainedSandbox::confinement() const {
  console::ChildConfinement out;
  out.cwd_fd = cwd_fd;
  if (rules) out.landlock_ruleset_fd = rules->fd();
  if (namespaces) out.namespaces = &*namespaces;
  out.syscall_filter = filter;
  return out;
}

Result<ContainedSandbox> build_contained_sandbox(const SandboxRequest& request) {
  ContainedSandbox box;
  box.cwd_fd = request.cwd_fd;
  const int abi = os::landlock_abi();
  if (abi > 0) {
    TRY(os::LandlockRuleset rules, os::LandlockRuleset::create(true));
    const unsigned run = os::kLandlockRead | os::kLandlockExecute;
    const GitClosure closure = git_closure(request.exec_path);
    for (const auto& program : closure.programs) TRY_VOID(rules.allow_path(program, run));
    for (const auto& file : closure.reads) TRY_VOID(rules.allow_path(file, os::kLandlockRead));
    for (const auto& program : request.extra_programs) {
      TRY_VOID(rules.allow_path(program, run));
      if (const auto loader = os::program_interpreter(program)) TRY_VOID(rules.allow_path(*loader, run));
    }
    const unsigned read_write = os::kLandlockRead | os::kLandlockWrite;
    TRY_VOID(rules.allow(request.tree_fd, read_write));
    TRY_VOID(rules.allow_path(request.private_folder, read_write));
    TRY_VOID(rules.allow_path("/dev/null", read_write));
    // git reads it to name its temporary files (new objects among them).
    TRY_VOID(rules.allow_path("/dev/urandom", os::kLandlockRead));
    for (const std::uint16_t port : git_network_ports()) TRY_VOID(rules.allow_tcp_connect(port));
    box.rules.emplace(std::move(rules));
  }
  if (os::private_namespaces_available()) {
    // Without Landlock's network rules, a command that needs no network gets none at all.
    const bool own_network = !request.network && abi < 4;
    box.namespaces =
        os::plan_private_namespaces({request.tree, request.private_folder}, own_network, request.cwd);
  }
  TRY(box.filter, os::SyscallFilter::contained());
  return box;
}

void report_kernel_hold() {
  if (!os::private_namespaces_available()) {
    std::fprintf(stderr,
                 "[git] Private namespaces are unavailable (%s); while shell commands need approval, the program "
                 "loader can still map files that git writes in the workspace or its temporary folder as code%s.\n",
                 os::private_namespaces_unavailable_reason().c_str(),
                 os::landlock_abi() < 4 ? ", and git reaches services on this machine" : "");
  }
  if (const auto filter = os::SyscallFilter::contained(); !filter.ok()) {
    std::fprintf(stderr,
                 "[git] The system-call filter cannot be built (%s); git tools cannot run while shell "
                 "commands need approval.\n",
                 filter.error().c_str());
  }
}

}  // namespace velkor::worker
