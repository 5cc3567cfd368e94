/*
 * Joins text and line feed into one buffer, so one write carries both.
 */
#include "common/log.h"

#include <cstdio>
#include <string>

namespace velkor {

void log_line(std::string_view line) {
  std::string with_newline(line);
  with_newline += '\n';
  std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velkor
