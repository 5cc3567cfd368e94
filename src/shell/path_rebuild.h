// Rebuilds PATH at start-up so that every program the host starts later finds the tools the
// user installed through package and version managers. rebuild_path only reads the file system
// and runs the login shell; augment_path_from_login_shell also writes the process environment
// and must run before any other thread exists; start_path_rebuild does the same on a thread of its
// own while the host goes on starting, and children wait for it (os/process.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::shell {

struct PathRebuildInputs {
  // The PATH the host was started with; empty when unset.
  std::string inherited;
  // The user's home folder; empty when unknown, which switches off every home-relative folder.
  std::string home;
  // Program (and leading arguments) of the login shell whose PATH is read; empty skips it.
  std::vector<std::string> login_shell;
  // A login profile that takes longer than this is killed and contributes nothing.
  // Zero waits without a limit.
  std::chrono::milliseconds probe_timeout{5000};
  // Folders to try after the login shell and node versions; nullopt uses fixed_path_folders(home).
  std::optional<std::vector<std::string>> fixed_folders;
};

// The well-known tool folders, in the order they are tried. Home-relative rows are the home text
// followed by the row ("/home/ann" + "/.local/bin"); with an empty home they are left out, so only
// the absolute rows remain.
std::vector<std::string> fixed_path_folders(const std::string& home);

// The login shell to ask for the user's PATH: `preferred` when it exists, else the shell of the
// current user in the password database; empty when neither is known.
std::vector<std::string> default_login_shell(const std::filesystem::path& preferred = "/bin/zsh");

// The new PATH: the inherited value with every newly found folder put in front of it, so the
// folder found last comes first. A folder already on the path (same bytes) is not added again.
// Folders come from, in order: the login shell's PATH (those that exist), the "bin" folder of
// each node version under {home}/.nvm/versions/node, and the fixed folders (those that exist).
// Every failure only drops the folder or source concerned.
std::string rebuild_path(const PathRebuildInputs& inputs);

// Reads PATH and HOME from the environment (each empty when unset or not valid UTF-8), rebuilds
// the path with the default login shell and writes it back as PATH, also when it did not change.
void augment_path_from_login_shell();

// As augment_path_from_login_shell, with the login shell run and PATH written on a thread of its
// own; until PATH is written every start of a child waits for it. PATH and HOME are read here,
// and PATH is given a value here when it has none, so the later write only replaces a value that
// other threads may be reading, never grows the environment under them. Call once from main,
// before any other thread could start a child or change the environment.
void start_path_rebuild();

}  // namespace velkor::shell
