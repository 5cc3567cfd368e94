#include "worker/git_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "console/process_runner.h"
#include "os/beneath.h"
#include "os/landlock.h"
#include "os/process.h"
#include "os/user_account.h"
#include "policy/path_rules.h"
#include "store/documents.h"
#include "worker/containment.h"
#include "worker/git_control_check.h"
#include "worker/git_sandbox.h"
#include "worker/permission_gate.h"
#include "worker/process_registry.h"

namespace velkor::worker {
namespace {

using namespace std::chrono_literals;

struct Setting {
  std::string_view key;
  std::string_view value;
};

// Settings git reads last (as command-line settings, above every configuration file), each
// switching off a way git starts a program. Where git has no "off" value, the value is one git
// cannot run: an empty program fails to start instead of starting anything.
constexpr std::array<Setting, 19> kContainedSettings = {{
    {"core.hooksPath", "/dev/null"},  // no hook is found under a path that is no folder
    {"core.fsmonitor", "false"},
    {"core.pager", "cat"},  // git treats "cat" as no pager at all
    {"core.editor", ":"},   // git treats ":" as an editor that leaves the text as it is
    {"sequence.editor", ":"},
    {"core.askPass", ""},       // empty: no password program, not even SSH_ASKPASS
    {"credential.helper", ""},  // empty clears every helper configured before, per URL too
    {"gpg.program", ""},
    {"gpg.openpgp.program", ""},
    {"gpg.x509.program", ""},
    {"gpg.ssh.program", ""},
    {"gpg.ssh.defaultKeyCommand", ""},
    {"init.templateDir", ""},                // a template folder would bring its own configuration file along
    {"add.interactive.useBuiltin", "true"},  // the other one is a Perl program
    // A submodule is a repository of its own whose configuration is never checked, so git is
    // kept from running there as far as settings can: it neither looks into submodules for
    // changes nor goes down into them to fetch, push or check out.
    {"diff.ignoreSubmodules", "all"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
    {"push.recurseSubmodules", "no"},
    // A folder that merely looks like a repository (one the worker's file tools could have laid
    // out, configuration and all) is never taken for one unless named as such.
    {"safe.bareRepository", "explicit"},
}};

// Host variables that would outrank the settings above or name a program themselves.
constexpr std::array<std::string_view, 11> kDroppedVariables = {
    "GIT_CONFIG_PARAMETERS", "GIT_SSH",           "GIT_SSH_COMMAND", "GIT_SSH_VARIANT",  "GIT_ASKPASS", "SSH_ASKPASS",
    "GIT_EXTERNAL_DIFF",     "GIT_PROXY_COMMAND", "GIT_EXEC_PATH",   "GIT_TEMPLATE_DIR", "GIT_CONFIG",
};

// Variables git reads before its configuration. Only transports that git carries out itself
// stay allowed: ssh starts the ssh program (or core.sshCommand), git:// may start
// core.gitProxy, "ext::" runs its command, and any other name starts a "git-remote-*" program.
// Unlike the protocol settings, this list overrides every configuration file.
constexpr std::array<Setting, 6> kContainedVariables = {{
    {"GIT_ALLOW_PROTOCOL", "file:http:https"},
    {"GIT_PAGER", "cat"},
    {"PAGER", "cat"},
    {"GIT_EDITOR", ":"},
    {"GIT_SEQUENCE_EDITOR", ":"},
    {"GIT_TERMINAL_PROMPT", "0"},
}};

// Configuration keys (git's lower-case spelling, any subsection) that name a program git starts
// when a file's attributes, a merge, a remote or a command asks for it, and that no single
// setting above can switch off; the merge strategy keys among them do when a strategy is not
// git's own, the aliases when git would look one up for a program it lacks, the remote addresses
// when they name a remote helper. The includes name another file for git to read, which the
// worker may be able to write after the check. git matches the pattern as an extended regular
// expression.
constexpr std::string_view kProgramKeysPattern =
    "^(filter\\..*\\.(clean|smudge|process)|merge\\..*\\.driver|diff\\..*\\.textconv"
    "|submodule\\..*\\.update|remote\\..*\\.(uploadpack|receivepack)|trailer\\..*\\.(cmd|command)"
    "|tar\\..*\\.command|hook\\..*\\.command|core\\.alternaterefscommand|uploadpack\\.packobjectshook"
    "|interactive\\.difffilter|pull\\.(twohead|octopus)|branch\\..*\\.mergeoptions"
    "|diff\\.external|diff\\..*\\.command|include\\.path|includeif\\..*\\.path|alias\\..*"
    "|remote\\..*\\.(url|pushurl|vcs)|url\\..*\\.(insteadof|pushinsteadof))$";

// Commands that take a merge strategy, and the short letters that take a value there ("" when
// the strategy has no short form: "-s" means --signoff).
struct StrategyCommand {
  std::string_view command;
  std::string_view value_letters;
};
constexpr std::array<StrategyCommand, 5> kStrategyCommands = {
    {{"merge", "XmFS"}, {"pull", "XSjo"}, {"rebase", "XxCS"}, {"cherry-pick", ""}, {"revert", ""}}};

constexpr std::array<std::string_view, 6> kGitStrategies = {"ort",     "recursive", "resolve",
                                                            "octopus", "ours",      "subtree"};

bool git_strategy(std::string_view name) {
  return std::find(kGitStrategies.begin(), kGitStrategies.end(), name) != kGitStrategies.end();
}

// The names of pull.twohead and pull.octopus, which git splits at each single space.
bool only_git_strategies(std::string_view names) {
  for (std::size_t at = 0;;) {
    const std::size_t space = names.find(' ', at);
    if (!git_strategy(names.substr(at, space - at))) return false;
    if (space == std::string_view::npos) return true;
    at = space + 1;
  }
}

// git's white space, narrower than the C library's: no vertical tab, no form feed.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A branch's mergeOptions split into words as git splits them before it reads them as merge's
// options, so that no word git sees is cut in two here: at runs of git's white space outside
// quotes (an empty word where the value starts or ends with one), single and double quotes
// grouping, a backslash outside single quotes taking the next character as it is. nullopt where
// git refuses the value (an open quote, a backslash at the end).
std::optional<std::vector<std::string>> split_like_git(std::string_view text) {
  std::vector<std::string> words(1);
  char quote = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (quote == 0 && git_space(c)) {
      while (at + 1 < text.size() && git_space(text[at + 1])) ++at;
      words.emplace_back();
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      if (c == '\\' && quote != '\'') {
        if (++at == text.size()) return std::nullopt;
        c = text[at];
      }
      words.back() += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return words;
}

// Far below what the process runner keeps whole, so an answer this long may have lost entries.
constexpr std::size_t kMaxProgramListingBytes = 16000;

const char* const kNeedsApproval = " while shell commands need approval.";

namespace fs = std::filesystem;

// The environment changes that contain git: the host's variables that could undo the settings
// removed, the contained variables and settings set.
console::EnvironmentChanges contained_environment() {
  console::EnvironmentChanges changes;
  changes.keep = kept_git_variables();
  for (const auto name : kDroppedVariables) changes.remove.emplace_back(name);
  for (const auto& [name, value] : kContainedVariables) changes.set.emplace_back(name, value);
  // Passed as variables rather than "-c" words, so that the words a worker gives stay git's only
  // arguments.
  changes.set.emplace_back("GIT_CONFIG_COUNT", std::to_string(kContainedSettings.size()));
  for (std::size_t i = 0; i < kContainedSettings.size(); ++i) {
    changes.set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), kContainedSettings[i].key);
    changes.set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), kContainedSettings[i].value);
  }
  return changes;
}

// Where git keeps the programs it starts itself ("git --exec-path"); empty when git cannot say.
// Asked in the environment a contained git gets, without the host's GIT_EXEC_PATH: a host started
// with one would otherwise open that folder to contained git and keep the one contained git looks
// in shut. Only an answer is kept: a look-up that failed (git missing or busy for a moment) is
// asked again next time rather than leaving every later contained run without git's helpers.
fs::path git_exec_path() {
  static std::mutex lock;
  static fs::path known;
  const std::lock_guard held(lock);
  if (!known.empty()) return known;
  const auto run = console::run_program_with_timeout("git", {"--exec-path"},
                                                     {.timeout_ms = 30000, .environment = contained_environment()});
  if (run.ok() && !is_blank(*run)) known = fs::path(*run);
  return known;
}

// The tree a contained git may read and write: the workspace root's real path, when the working
// folder lies within it and it holds none of the application's own folders (its documents, among
// them the permissions, and the skills), which the worker must never reach.
Result<fs::path> contained_tree(const Json& session, const fs::path& cwd) {
  std::optional<fs::path> tree;
  if (const auto workspace = resolve_workspace_root_path(session)) {
    if (auto real = policy::canonicalize_existing_path(*workspace); real.ok()) tree = std::move(real).value();
  }
  if (!tree || !policy::path_is_within(cwd, *tree)) {
    return err("Working directory is not accessible: git tools run only inside the workspace" +
               std::string(kNeedsApproval));
  }
  for (const auto& denied : policy::extra_denied_roots()) {
    const auto landing = policy::resolve_landing(denied);
    if (policy::path_is_within(denied, *tree) || (landing.ok() && policy::path_is_within(landing->joined(), *tree))) {
      return err("Working directory is not accessible: the workspace holds the application's own folder " +
                 utf8_lossy(denied.native()) + ", which git tools cannot reach" + kNeedsApproval);
    }
  }
  return *tree;
}

// At most this much of a file the host reads as data: the user's git configuration, a
// repository's state files.
constexpr std::size_t kMaxDataFileBytes = 1 << 20;

// The bytes of a regular file of at most kMaxDataFileBytes; nullopt for anything else (missing, a
// pipe or device, too large). Opened without blocking, so a pipe put there answers at once.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
  const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDataFileBytes) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxDataFileBytes) return std::nullopt;
  }
  return bytes;
}

// The user's own settings contained git carries (git's lower-case spelling): the identity a
// commit needs and settings that only shape what git does with the repository or shows. None of
// them names a program, a file or a folder; a program-naming one (core.editor, core.pager,
// *.command, *.tool, credential.*, gpg.*, core.sshCommand, core.fsmonitor, core.hooksPath,
// diff.external, filter.*, alias.*, include.*, url.*...) is never among them. core.ignoreCase is
// left out: git sets it for each repository from what its file system does, and a home value
// that says otherwise makes git misread the work tree.
constexpr std::string_view kHomeSettingsPattern =
    "^(user\\.(name|email)|init\\.defaultbranch|core\\.(autocrlf|eol|safecrlf)|pull\\.(rebase|ff)"
    "|merge\\.(conflictstyle|ff)|push\\.default|rebase\\.autostash|fetch\\.prune|color\\..*"
    "|diff\\.(renames|algorithm)|log\\.date|commit\\.verbose|column\\.ui|advice\\..*)$";

// The longest value of a home setting carried; none of them needs more.
constexpr std::size_t kMaxHomeValueBytes = 1024;

// What contained git takes from the user's own git configuration, which it never reads itself:
// the settings above in the order git read them (the later winning), each a key and its value
// (nullopt for a bare key, which git reads as true), and the names of the user's aliases (to say
// why they do not run).
struct HomeGitConfig {
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  std::vector<std::string> aliases;
};

// Whether a home setting's value may be carried: one line of printable text, short. Quoting
// keeps any value to its own setting, so this only keeps out what no setting here takes.
bool carried_home_value(std::string_view value) {
  if (value.size() > kMaxHomeValueBytes) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The user's configuration files (as git reads them: the XDG one, then ~/.gitconfig, the later
// winning), read as data: regular files only, bounded, their includes not followed. git itself
// parses a copy in the private folder, unconfined but with nothing to run: it only reads.
HomeGitConfig read_home_git_config(const fs::path& private_folder) {
  HomeGitConfig out;
  const auto home = os::resolve_home_dir();
  if (!home) return out;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path xdg_config =
      (xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path(*home) / ".config") / "git" / "config";
  std::string bytes;
  for (const fs::path& file : std::array<fs::path, 2>{xdg_config, fs::path(*home) / ".gitconfig"}) {
    if (auto text = read_small_regular_file(file)) bytes += *text + "\n";
  }
  if (bytes.empty()) return out;
  const fs::path copy = private_folder / "home-config";
  {
    const os::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return out;
    }
  }
  const std::string pattern = "(" + std::string(kHomeSettingsPattern) + ")|^alias\\..*$";
  const auto listing =
      console::run_program_with_timeout("git", {"config", "--file", copy.string(), "--get-regexp", "-z", pattern},
                                        {.timeout_ms = 30000, .environment = contained_environment()});
  std::error_code ignored;
  fs::remove(copy, ignored);
  if (!listing.ok()) return out;
  static const std::regex kCarried(std::string(kHomeSettingsPattern), std::regex::extended);
  for (std::size_t at = 0; at < listing->size();) {
    const std::size_t end = std::min(listing->find('\0', at), listing->size());
    const std::string_view entry = std::string_view(*listing).substr(at, end - at);
    at = end + 1;
    const std::size_t newline = entry.find('\n');
    const std::string key(entry.substr(0, newline));
    if (key.starts_with("alias.")) {
      out.aliases.emplace_back(key.substr(6));
      continue;
    }
    if (!std::regex_match(key, kCarried)) continue;
    if (newline == std::string_view::npos) {
      out.settings.emplace_back(key, std::nullopt);
      continue;
    }
    const std::string_view value = entry.substr(newline + 1);
    if (carried_home_value(value)) out.settings.emplace_back(key, std::string(value));
  }
  return out;
}

// A value as git's configuration files quote it.
std::string quoted_config_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One setting as a configuration file holds it ("section.sub.name" under [section "sub"]); empty
// when the key cannot be written back as it was read.
std::string config_file_entry(std::string_view key, const std::optional<std::string>& value) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return {};
  std::string header = "[" + std::string(key.substr(0, first));
  if (last > first) {
    header += " \"";
    for (const char c : key.substr(first + 1, last - first - 1)) {
      if (c == '\n') return {};
      if (c == '\\' || c == '"') header += '\\';
      header += c;
    }
    header += '"';
  }
  std::string line = header + "]\n\t" + std::string(key.substr(last + 1));
  if (value) line += " = " + quoted_config_value(*value);
  return line + "\n";
}

struct PrivateFolder {
  fs::path path;
  std::vector<std::string> home_aliases;
};

Result<PrivateFolder> make_private_folder(app::App& app) {
  const auto fail = [](const std::string& why) { return err("Failed to create a private folder for git: " + why); };
  auto runtime = store::runtime_dir(app);
  if (!runtime.ok()) return fail(runtime.error());
  // The runtime folder may have been removed while the host runs.
  if (auto made = store::make_private_dirs(*runtime); !made.ok()) return fail(made.error());
  std::string pattern = (*runtime / "git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  PrivateFolder folder{fs::path(pattern), {}};
  // The global configuration contained git reads instead of the user's: the user's identity, so
  // that a commit is made under the name it would have had, and the settings that name no program.
  HomeGitConfig home = read_home_git_config(folder.path);
  std::string text;
  for (const auto& [key, value] : home.settings) text += config_file_entry(key, value);
  folder.home_aliases = std::move(home.aliases);
  const os::UniqueFd config(
      ::open((folder.path / "config").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!config.valid() || ::write(config.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int code = errno;
    std::error_code ignored;
    fs::remove_all(folder.path, ignored);
    return fail(std::strerror(code));
  }
  return folder;
}

// Folders that hold a ".git" entry (a repository's own folder, or a file naming one), beneath the
// tree held by `fd` (`relative` from the tree's top), the tree's top included; false when the
// search ran out of `budget` folders. Links are never followed, and no ".git" folder is entered.
bool find_repositories(int fd, const fs::path& relative, std::vector<fs::path>& found, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return true;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return true;
  }
  std::vector<std::string> children;
  bool repository = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      repository = true;
      continue;
    }
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) children.emplace_back(name);
  }
  ::closedir(dir);
  if (repository) found.push_back(relative);
  for (const auto& child : children) {
    const os::UniqueFd child_fd(
        ::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child_fd.valid()) continue;
    if (!find_repositories(child_fd.get(), relative / child, found, budget)) return false;
  }
  return true;
}

// How many folders the search for repositories inside the workspace looks through at most.
constexpr std::size_t kMaxFoldersSearched = 100000;

Err refused_configuration(const std::string& whose, const std::string& key) {
  return err(whose + " git configuration names a program for git to run (" + key +
             "); git tools cannot run it while shell commands need approval.");
}

// The check of one repository's configuration listing; `whose` starts the refusal. git config
// answers "no such setting" with status 1 and no text; any other failure leaves the
// configuration unchecked, and so refuses: git killed or crashed, git never started, or (for a
// repository inside, where git's own words are about a configuration it went into) git's
// complaint. For the working folder's repository git's own words are the answer, as git's run
// would have given them.
Result<void> check_program_listing(const Result<std::string>& listing, const WorkerGit::Ending& ending,
                                   const std::string& whose, bool own_words) {
  if (listing.ok()) {
    if (listing->size() >= kMaxProgramListingBytes) {
      return err(whose +
                 " git configuration has too many program settings to check; git tools cannot run while "
                 "shell commands need approval.");
    }
    if (const auto key = configured_program_key(*listing)) return refused_configuration(whose, *key);
    return ok();
  }
  const bool exited = ending.seen && !ending.signalled;
  if (exited && ending.code == 1 && listing.error_kind() == ErrorKind::kFailedSilently) return ok();
  if (exited && own_words && !listing.error().empty()) return err(listing.error());
  std::string why;
  if (ending.seen && ending.signalled) {
    why = "git was ended by signal " + std::to_string(ending.code);
    if (const char* name = ::strsignal(ending.code)) why += std::string(" (") + name + ")";
  } else if (!listing.error().empty()) {
    why = listing.error();
  } else if (exited) {
    why = "git ended with status " + std::to_string(ending.code) + " without a word";
  } else {
    why = "how git ended is unknown";
  }
  return err(whose + " git configuration could not be checked (" + why + "); git tools cannot run" + kNeedsApproval);
}

#ifdef VELKOR_TEST_HOOKS
struct CheckFault {
  std::mutex lock;
  std::string folder;
  int signal = 0;
};
CheckFault& check_fault() {
  static CheckFault fault;
  return fault;
}
#endif

}  // namespace

bool shell_runs_unasked(const app::App& app) {
  return require_permission_not_denied(app, "shell", "Shell access").ok();
}

Result<WorkerGit> WorkerGit::open(app::App& app, const std::string& worker_id, const Json& session, const Json& args) {
  WorkerGit git;
  git.worker_id_ = worker_id;
  TRY(git.cwd_, resolve_session_cwd(session, args));
  git.contained_ = !shell_runs_unasked(app);
  if (!git.contained_) return git;

  const auto inaccessible = [](const std::string& why) { return err("Working directory is not accessible: " + why); };
  const fs::path cwd(git.cwd_);
  TRY(git.tree_, contained_tree(session, cwd));
  // Both opened without following a link, so git starts in the folder that was judged, or not at
  // all, whatever another process renames meanwhile.
  os::OpenedFd root = os::open_real_folder(git.tree_);
  if (!root.ok()) return inaccessible(os::beneath_error_text(root.error));
  os::OpenedFd folder = os::open_folder_beneath(root.fd.get(), cwd.lexically_relative(git.tree_));
  if (!folder.ok()) return inaccessible(os::beneath_error_text(folder.error));
  git.tree_fd_ = std::move(root.fd);
  git.cwd_fd_ = std::move(folder.fd);
  TRY(PrivateFolder made, make_private_folder(app));
  git.private_folder_ = std::move(made.path);
  git.home_aliases_ = std::move(made.home_aliases);
  return git;
}

WorkerGit::WorkerGit(WorkerGit&& other) noexcept
    : worker_id_(std::move(other.worker_id_)),
      cwd_(std::move(other.cwd_)),
      contained_(other.contained_),
      tree_(std::move(other.tree_)),
      cwd_fd_(std::move(other.cwd_fd_)),
      tree_fd_(std::move(other.tree_fd_)),
      private_folder_(std::exchange(other.private_folder_, fs::path())),
      home_aliases_(std::move(other.home_aliases_)) {}

WorkerGit::~WorkerGit() {
  if (private_folder_.empty()) return;
  // git and everything it started have ended by now (the runner ends the child's process group),
  // so nothing writes there any more; links inside are removed, never followed.
  std::error_code ignored;
  fs::remove_all(private_folder_, ignored);
}

Result<std::string> WorkerGit::run(const std::vector<std::string>& args) const {
  if (!contained_) {
    return console::run_program_with_timeout("git", args, {.cwd = cwd_, .watch = worker_process_watch(worker_id_)});
  }
  // Whatever road git takes to a git folder's configuration or hooks (links, ref names, marks
  // files, patch contents, none of which the words show), what it left there is judged once it
  // has ended, and put back; the check runs even when git fails or is ended.
  TRY(ControlCheck check, ControlCheck::before(tree_fd_.get(), tree_, private_folder_));
  auto answer = run_at(cwd_fd_.get(), cwd_, args);
  const std::vector<std::string> undone = check.after();
  if (undone.empty()) return answer;
  const auto named =
      std::find_if(args.begin(), args.end(), [](const std::string& word) { return !word.starts_with('-'); });
  std::string text = "git " + (named == args.end() ? std::string() : *named + " ") +
                     "changed what workers' git commands cannot change" + kNeedsApproval + " It was put back: ";
  for (std::size_t i = 0; i < undone.size(); ++i) text += (i > 0 ? "; " : "") + undone[i];
  return err(text + ".");
}

Result<std::string> WorkerGit::run_at(int folder_fd, const std::string& folder_path,
                                      const std::vector<std::string>& args, Ending* ending) const {
  console::ChildWatch watch = worker_process_watch(worker_id_);
  if (ending != nullptr) {
    // The runner tells its watch of the child's end just before it reaps it, so the status can
    // still be read then, without reaping.
    int fault = 0;
#ifdef VELKOR_TEST_HOOKS
    {
      CheckFault& armed = check_fault();
      const std::lock_guard held(armed.lock);
      if (folder_path.ends_with(armed.folder)) fault = armed.signal;
    }
#endif
    watch = [inner = std::move(watch), ending, fault](std::uint32_t pid, bool running) {
      if (!running) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == static_cast<pid_t>(pid)) {
          ending->seen = true;
          ending->signalled = info.si_code != CLD_EXITED;
          ending->code = info.si_status;
        }
      }
      if (inner) inner(pid, running);
      if (running && fault != 0) ::kill(static_cast<pid_t>(pid), fault);
    };
  }
  static const console::EnvironmentChanges kContained = contained_environment();
  console::EnvironmentChanges changes = kContained;
  // No configuration of the user's or the system's: a global file the worker could write (the
  // home folder is one of its roots) never reaches git.
  changes.set.emplace_back("GIT_CONFIG_GLOBAL", (private_folder_ / "config").string());
  changes.set.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  // git's default ignore and attributes files live under this folder: none there.
  changes.set.emplace_back("XDG_CONFIG_HOME", private_folder_.string());
  changes.set.emplace_back("TMPDIR", private_folder_.string());
  // git looks for the repository no higher than the tree it may use.
  if (tree_.has_relative_path()) changes.set.emplace_back("GIT_CEILING_DIRECTORIES", tree_.parent_path().string());
  changes.set.emplace_back("HOME", private_folder_.string());
  auto sandbox = build_contained_sandbox({.tree_fd = tree_fd_.get(),
                                          .tree = tree_,
                                          .private_folder = private_folder_,
                                          .cwd = folder_path,
                                          .cwd_fd = folder_fd,
                                          .network = git_command_needs_network(args),
                                          .exec_path = git_exec_path(),
                                          .extra_programs = {}});
  if (!sandbox.ok()) return err("Failed to run git: " + sandbox.error());
  return console::run_program_with_timeout(
      "git", args, {.watch = watch, .environment = std::move(changes), .confinement = sandbox->confinement()});
}

void report_git_containment() {
  if (os::landlock_abi() > 0) return;
  std::fprintf(stderr,
               "[git] Landlock is unavailable (%s); while shell commands need approval, git tools are kept from "
               "starting programs by their settings and checks alone, not by the kernel.\n",
               os::landlock_unavailable_reason().c_str());
}

std::optional<std::string> configured_program_key(std::string_view listing) {
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = std::min(listing.find('\0', at), listing.size());
    const std::string_view entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
    if (key.empty()) continue;
    // Strategies first: git looks an empty name up as a program too.
    if (key == "pull.twohead" || key == "pull.octopus") {
      if (only_git_strategies(value)) continue;
      return std::string(key);
    }
    if (key.starts_with("branch.") && key.ends_with(".mergeoptions")) {
      // A value git refuses to split is refused here too, rather than read another way.
      const auto options = split_like_git(value);
      if (options && !foreign_merge_strategy("merge", *options)) continue;
      return std::string(key);
    }
    if (key.starts_with("alias.")) {
      // Contained git runs only built-in commands, so an alias runs only where git looks up a
      // program it lacks by a dashed name of its own making: a remote helper, a merge strategy,
      // a credential helper. An alias that is a shell command names a program outright.
      const std::string_view name = key.substr(6);
      if (value.starts_with('!') || name.starts_with("remote-") || name.starts_with("merge-") ||
          name.starts_with("credential-")) {
        return std::string(key);
      }
      continue;
    }
    if (key.starts_with("remote.") && key.ends_with(".vcs")) {  // the remote helper by its name alone
      if (value.empty() || value == "http" || value == "https") continue;
      return std::string(key);
    }
    if (key.starts_with("remote.") && (key.ends_with(".url") || key.ends_with(".pushurl"))) {
      // An address: a program only as "{helper}::..."
      if (foreign_remote_helper(value)) return std::string(key);
      continue;
    }
    if (key.starts_with("url.")) {  // the address that replaces a prefix is the subsection
      const std::size_t dot = key.rfind('.');
      if (dot > 4 && foreign_remote_helper(key.substr(4, dot - 4))) return std::string(key);
      continue;
    }
    if (value.empty()) continue;
    // checkout, rebase, merge and none are git's own ways to update a submodule.
    if (key.starts_with("submodule.") && key.ends_with(".update") && !value.starts_with('!')) continue;
    return std::string(key);
  }
  return std::nullopt;
}

Result<void> refuse_configured_programs(const WorkerGit& git) {
  const std::vector<std::string> listing = {"config", "--get-regexp", "-z", std::string(kProgramKeysPattern)};
  if (!git.contained()) {
    const auto found = git.run(listing);
    if (!found.ok()) return found.error_kind() == ErrorKind::kFailedSilently ? ok() : Result<void>(found.failure());
    return check_program_listing(found, {}, "This repository's", true);
  }
  WorkerGit::Ending ending;
  const auto own = git.run_at(git.cwd_fd_.get(), git.cwd_, listing, &ending);
  TRY_VOID(check_program_listing(own, ending, "This repository's", true));
  // git goes into the repositories inside this one (submodules, or any repository added as one)
  // and runs there under their own configuration: each is checked as the working folder's is.
  // The top of the working folder's work tree, found as git finds it: the nearest folder up from
  // the working folder, within the tree, that holds a ".git". None: nothing inside to go into.
  std::optional<fs::path> top_relative;
  for (fs::path at = fs::path(git.cwd_).lexically_relative(git.tree_);; at = at.parent_path()) {
    struct stat st {};
    const fs::path entry = (at.empty() || at == "." ? fs::path(".git") : at / ".git");
    if (::fstatat(git.tree_fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      top_relative = at;
      break;
    }
    if (at.empty() || at == ".") break;
  }
  if (!top_relative) return ok();
  // A folder that is gone is one git cannot go into either; one that cannot be opened for any
  // other reason leaves what is inside it unchecked.
  const auto unopened = [](const std::string& whose, int error) -> Result<void> {
    if (error == ENOENT) return ok();
    return err(whose + " git configuration could not be checked (" + os::beneath_error_text(error) +
               "); git tools cannot run" + kNeedsApproval);
  };
  const os::OpenedFd top_folder = os::open_folder_beneath(git.tree_fd_.get(), *top_relative);
  if (!top_folder.ok()) return unopened("This repository's", top_folder.error);
  std::vector<fs::path> repositories;
  std::size_t budget = kMaxFoldersSearched;
  if (!find_repositories(top_folder.fd.get(), fs::path(), repositories, budget)) {
    return err(
        "This repository has too many folders to look through for the repositories inside it; git tools cannot "
        "run while shell commands need approval.");
  }
  for (const auto& inside : repositories) {
    if (inside.empty()) continue;  // the repository itself, checked above
    const std::string whose = "The repository " + utf8_lossy(inside.native()) + "'s";
    const fs::path relative = *top_relative / inside;
    const os::OpenedFd folder = os::open_folder_beneath(git.tree_fd_.get(), relative);
    if (!folder.ok()) {
      TRY_VOID(unopened(whose, folder.error));
      continue;
    }
    WorkerGit::Ending inner_ending;
    const auto found = git.run_at(folder.fd.get(), (git.tree_ / relative).string(), listing, &inner_ending);
    TRY_VOID(check_program_listing(found, inner_ending, whose, false));
  }
  return ok();
}

Result<std::optional<std::string>> WorkerGit::read_state_file(std::string_view name) const {
  const auto where = run({"rev-parse", "--git-path", std::string(name)});
  if (!where.ok()) return std::optional<std::string>();  // no repository: the command fails by itself
  const std::string shown(name);
  const auto fail = [&shown](const std::string& why) { return err(shown + ": " + why); };
  fs::path path(*where);
  if (path.is_relative()) path = fs::path(cwd_) / path;
  path = path.lexically_normal();
  if (!contained_ || !policy::path_is_within(path, tree_)) return fail("it lies outside the workspace");
  const os::OpenedFd opened =
      os::open_beneath(tree_fd_.get(), path.lexically_relative(tree_), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return std::optional<std::string>();
    if (opened.error == os::kPathChanged) return fail("it is a link, or is reached through one");
    return fail("it cannot be opened: " + os::beneath_error_text(opened.error));
  }
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) return fail("it cannot be examined: " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(os::not_regular_text(st.st_mode));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(opened.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("it cannot be read: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxDataFileBytes) return fail("it is over the 1 MiB a state file may hold");
  }
  return std::optional<std::string>(std::move(text));
}

bool WorkerGit::home_alias(std::string_view name) const {
  return std::find(home_aliases_.begin(), home_aliases_.end(), name) != home_aliases_.end();
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool entry_exists(const fs::path& path, bool folder) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (!folder || S_ISDIR(st.st_mode));
}

// A folder named ".git", or one git takes for a repository's own folder wherever it lies: HEAD
// with objects and refs, or a linked worktree's HEAD with commondir.
bool git_folder(const fs::path& folder) {
  if (ascii_iequal(folder.filename().native(), ".git")) return true;
  if (!entry_exists(folder / "HEAD", false)) return false;
  return entry_exists(folder / "commondir", false) ||
         (entry_exists(folder / "objects", true) && entry_exists(folder / "refs", true));
}

// The entries of a git folder that git reads as configuration (config, config.worktree, and the
// old remote definitions under remotes/ and branches/), runs as hooks, follows to another folder's
// configuration (commondir), or that hold more of the same: the attributes and excludes under
// info/, and the git folders, configuration and all, of submodules under modules/ and of linked
// worktrees under worktrees/. Compared without regard to case, as the file tools compare ".git".
constexpr std::array<std::string_view, 9> kControlEntries = {
    "config", "config.worktree", "commondir", "hooks", "info", "modules", "worktrees", "remotes", "branches"};

bool control_entry(std::string_view name) {
  return std::any_of(kControlEntries.begin(), kControlEntries.end(),
                     [&](std::string_view entry) { return ascii_iequal(entry, name); });
}

bool ascii_istarts_with(std::string_view text, std::string_view start) {
  return start.size() <= text.size() && ascii_iequal(text.substr(0, start.size()), start);
}

// The git folder whose control entries `path` (absolute and normal) is, or lies among, or nullopt.
// A git folder itself counts, since what is put into it keeps its name ("config" among them), and
// so does a path named ".git" that is not there yet; not, when `read_from` is set, a git folder
// that exists: the commands that only read a repository name it so.
std::optional<fs::path> control_folder_of(const fs::path& path, bool read_from) {
  for (fs::path at = path; at.has_relative_path(); at = at.parent_path()) {
    if (!git_folder(at)) continue;
    const fs::path below = path.lexically_relative(at);
    if (below.empty() || below == ".") {
      if (read_from && entry_exists(at, true)) continue;
      return at;
    }
    if (control_entry(below.begin()->native())) return at;
  }
  return std::nullopt;
}

// The same for a string git puts in front of names of its own making (checkout-index --prefix):
// `folder` is where they go, and each begins with `start`, a name's first characters, which
// a name may complete into ".git" or, in a git folder, into one of its control entries.
std::optional<fs::path> prefix_control_folder(const fs::path& folder, std::string_view start) {
  if (start.empty()) return control_folder_of(folder, false);
  if (auto hit = control_folder_of(folder / std::string(start), false)) return hit;
  if (ascii_istarts_with(".git", start)) return folder / ".git";
  if (git_folder(folder) && std::any_of(kControlEntries.begin(), kControlEntries.end(),
                                        [&](std::string_view entry) { return ascii_istarts_with(entry, start); })) {
    return folder;
  }
  return std::nullopt;
}

// A git folder's own configuration file, which git config writes (its settings judged first).
bool configuration_file(const fs::path& path) {
  const std::string name = path.filename().native();
  return (name == "config" || name == "config.worktree") && git_folder(path.parent_path());
}

// A path as it may be met: its lexical form with ".." taken away, and where the kernel would land
// it (links followed). A trailing "/" is dropped.
std::vector<fs::path> landings(const fs::path& absolute) {
  const auto normal = [](fs::path path) {
    path = path.lexically_normal();
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
  };
  std::vector<fs::path> out = {normal(absolute)};
  if (const auto landed = policy::resolve_landing(absolute); landed.ok()) {
    fs::path real = normal(landed->joined());
    if (real != out.front()) out.push_back(std::move(real));
  }
  return out;
}

// What in a word of git's arguments may be a path: the word; the value of "--name=value"; what
// follows each letter of a cluster of short options ("-o.git/hooks", "-ko.git/hooks"); the path
// of a pathspec after its magic (":(top)x", ":/x"). `prefix` marks the value of an option that
// abbreviates --prefix, which git may put in front of names without a "/" between.
struct PathText {
  std::string_view text;
  bool prefix;
};

std::vector<PathText> path_texts(std::string_view word, bool after_prefix_option, bool& prefix_option) {
  std::vector<PathText> out;
  prefix_option = false;
  if (word.starts_with("--") && word.size() > 2) {
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(2, equals == std::string_view::npos ? equals : equals - 2);
    const bool prefix = !name.empty() && std::string_view("prefix").starts_with(name);
    if (equals != std::string_view::npos) {
      out.push_back({word.substr(equals + 1), prefix});
    } else {
      prefix_option = prefix;
    }
  } else if (word.size() > 2 && word[0] == '-') {
    for (std::size_t at = 2; at < word.size() && is_ascii_alnum(word[at - 1]); ++at)
      out.push_back({word.substr(at), false});
  }
  if (word.starts_with(":(")) {
    if (const std::size_t close = word.find(')'); close != std::string_view::npos) {
      out.push_back({word.substr(close + 1), false});
    }
  } else if (word.starts_with(':')) {
    const std::size_t magic_end = word.find_first_not_of("/!^", 1);
    out.push_back({magic_end == std::string_view::npos ? std::string_view() : word.substr(magic_end), false});
  }
  // The word itself last, so that a refusal names the part of an option word that is the path.
  out.push_back({word, after_prefix_option});
  return out;
}

// A path as git, not the host, resolves it: git's own "/proc/self/cwd" (or any process's, as
// git's process is not the host's to name) is its working folder, and a process's "root" is "/".
fs::path as_git_sees_it(const std::string& text, const fs::path& cwd) {
  const fs::path path(text);
  if (!path.is_absolute()) return path;
  std::vector<fs::path> parts;  // "proc", "{pid}", ["task", "{tid}"], "cwd" or "root", the rest
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() < 3 || parts[0] != "proc") return path;
  const std::size_t at = parts.size() > 4 && parts[2] == "task" ? 4 : 2;
  if (parts[at] != "cwd" && parts[at] != "root") return path;
  fs::path out = parts[at] == "cwd" ? cwd : fs::path("/");
  for (std::size_t i = at + 1; i < parts.size(); ++i) out /= parts[i];
  return out;
}

// The commands that only read from a repository they are given by its git folder's path.
constexpr std::array<std::string_view, 7> kReadingCommands = {"fetch",  "pull",  "push",  "ls-remote",
                                                              "remote", "clone", "config"};

}  // namespace

std::optional<std::string> git_folder_change_refusal(const fs::path& path) {
  const fs::path tidy = policy::tidy_path(path);
  for (fs::path at = tidy; at.has_relative_path(); at = at.parent_path()) {
    if (git_folder(at)) {
      return "Refusing to change " + utf8_lossy(tidy.native()) + ": " + utf8_lossy(at.native()) +
             " is a git repository's own folder, which only git's commands change.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> WorkerGit::control_file_refusal(std::span<const std::string> words,
                                                           std::string_view subcommand) const {
  const std::string sub(subcommand);
  const fs::path cwd(cwd_);
  for (fs::path at = cwd; policy::path_is_within(at, tree_) && at.has_relative_path(); at = at.parent_path()) {
    if (git_folder(at)) {
      return "Refusing git " + sub + ": its working folder " + utf8_lossy(cwd.native()) +
             " lies in the git repository folder " + utf8_lossy(at.native()) +
             ", where workers' git commands cannot run" + kNeedsApproval;
    }
  }
  // Where a relative path may start from: git reads most from the working folder, and some (the
  // prefix of checkout-index) from the top of the work tree, which lies between it and the tree.
  std::vector<fs::path> bases;
  for (fs::path at = cwd;; at = at.parent_path()) {
    bases.push_back(at);
    if (!policy::path_is_within(at, tree_) || at == tree_ || !at.has_relative_path()) break;
  }
  const bool reading =
      std::find(kReadingCommands.begin(), kReadingCommands.end(), subcommand) != kReadingCommands.end();
  const auto refusal = [&](std::string_view text, const fs::path& folder) {
    return "Refusing git " + sub + ": " + utf8_lossy(text) + " reaches the configuration and hooks of the git " +
           "repository folder " + utf8_lossy(folder.native()) + ", which workers' git commands cannot change" +
           kNeedsApproval;
  };
  const auto judge = [&](const PathText& candidate) -> std::optional<std::string> {
    const std::string_view text = candidate.text;
    // Longer than any path the kernel takes: git cannot open it.
    if (text.size() > PATH_MAX || (text.empty() && !candidate.prefix)) return std::nullopt;
    // A prefix is a string: its last part begins the names git makes ("--prefix=.gi" and a file
    // "t/config" make ".git/config"), and what comes before the last "/" is their folder.
    const bool string_prefix = candidate.prefix && !text.ends_with('/');
    const std::size_t slash = string_prefix ? text.rfind('/') : std::string_view::npos;
    const std::string_view start = !string_prefix                    ? std::string_view()
                                   : slash == std::string_view::npos ? text
                                                                     : text.substr(slash + 1);
    const fs::path written = as_git_sees_it(std::string(!string_prefix                    ? text
                                                        : slash == std::string_view::npos ? std::string_view()
                                                                                          : text.substr(0, slash + 1)),
                                            cwd);
    for (const fs::path& base : bases) {
      const fs::path absolute = written.is_absolute() ? written : base / written;
      for (const fs::path& landing : landings(absolute)) {
        const fs::path named = string_prefix ? landing / std::string(start) : landing;
        // The configuration git reads in place of the user's, and the folder of its attributes.
        if (!private_folder_.empty() && subcommand != "config" &&
            (policy::path_is_within(named, private_folder_ / "config") ||
             policy::path_is_within(named, private_folder_ / "git"))) {
          return refusal(text, private_folder_);
        }
        if (subcommand == "config" && configuration_file(named)) continue;
        const auto hit = string_prefix ? prefix_control_folder(landing, start)
                                       : control_folder_of(landing, reading && !candidate.prefix);
        if (hit) return refusal(text, *hit);
      }
      if (written.is_absolute()) break;
    }
    return std::nullopt;
  };
  bool after_prefix_option = false;
  for (const std::string& word : words) {
    bool prefix_option = false;
    for (const PathText& candidate : path_texts(word, after_prefix_option, prefix_option)) {
      if (auto refused = judge(candidate)) return refused;
    }
    after_prefix_option = prefix_option;
  }
  return std::nullopt;
}

bool program_setting_key(std::string_view key) {
  static const std::regex kPattern(std::string(kProgramKeysPattern), std::regex::extended);
  return std::regex_match(key.begin(), key.end(), kPattern);
}

std::optional<std::string> foreign_remote_helper(std::string_view address) {
  // git's own reading: a letter, then letters, digits, "+", "-" and ".", up to "::".
  std::size_t at = 0;
  while (at < address.size()) {
    const char c = address[at];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(letter || (at > 0 && other))) break;
    ++at;
  }
  if (at == 0 || address.substr(at, 2) != "::") return std::nullopt;
  const std::string name(address.substr(0, at));
  if (name == "http" || name == "https") return std::nullopt;
  return name;
}

std::optional<std::string> foreign_merge_strategy(std::string_view command, std::span<const std::string> options) {
  const auto found = std::find_if(kStrategyCommands.begin(), kStrategyCommands.end(),
                                  [&](const StrategyCommand& c) { return c.command == command; });
  if (found == kStrategyCommands.end()) return std::nullopt;
  const std::string_view letters = found->value_letters;
  for (std::size_t at = 0; at < options.size(); ++at) {
    const std::string_view word = options[at];
    std::optional<std::string_view> value;
    if (word.starts_with("--strategy=")) {
      value = word.substr(11);
    } else if (word == "--strategy" || (!letters.empty() && short_cluster_value(word, 's', letters) == "")) {
      value = at + 1 < options.size() ? std::string_view(options[++at]) : std::string_view();
    } else if (!letters.empty()) {
      value = short_cluster_value(word, 's', letters);
    }
    if (value && !git_strategy(*value)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string_view> short_cluster_value(std::string_view word, char letter,
                                                    std::string_view value_letters) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return std::nullopt;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == letter) return word.substr(i + 1);
    if (value_letters.find(word[i]) != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

bool git_builtin_command(std::string_view name) {
  // Kept only once git has answered: a failed look-up would otherwise refuse every contained
  // command until the host restarts.
  static std::mutex lock;
  static std::vector<std::string> known;
  const std::lock_guard held(lock);
  if (known.empty()) {
    os::RunOptions options;
    options.timeout = 30s;
    options.env = scrubbed_git_environment();
    const auto run = os::run_captured({"git", "--list-cmds=builtins"}, options);
    if (!run.ok() || run->exit_code != 0) return false;
    std::size_t at = 0;
    const std::string& out = run->out;
    while (at < out.size()) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      if (end > at) known.emplace_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::sort(known.begin(), known.end());
  }
  return std::binary_search(known.begin(), known.end(), name);
}

#ifdef VELKOR_TEST_HOOKS
void set_configuration_check_fault(std::string folder, int signal) {
  CheckFault& armed = check_fault();
  const std::lock_guard held(armed.lock);
  armed.folder = std::move(folder);
  armed.signal = signal;
}
#endif

}  // namespace velkor::worker
