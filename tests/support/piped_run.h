// A program run to its end through os::spawn_piped, for tests of what a child's set-up holds it
// to: what it wrote on each stream, and how it ended.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/process.h"

namespace velkor::testing {

struct PipedRun {
  bool started = false;
  std::string out;
  std::string err;  // the start's error text when it did not start
  int wait_status = 0;
};

inline PipedRun run_piped_to_end(const std::vector<std::string>& argv, const os::PipedSpawnOptions& options) {
  PipedRun run;
  auto child = os::spawn_piped(argv, options);
  if (!child.ok()) {
    run.err = child.error();
    return run;
  }
  char buf[4096];
  ssize_t got = 0;
  while ((got = ::read(child->out.get(), buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(got));
  while ((got = ::read(child->err.get(), buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(got));
  run.started = os::reap_child(child->pid, &run.wait_status, 0) == child->pid;
  return run;
}

}  // namespace velkor::testing
