#include "Quillen/core/logger.h"

#include <unistd.h>

namespace quillen::app {

void StandardErrorLogger::log(std::string_view line) {
  // One write per line, so lines of several threads never interleave.
  std::string text(line);
  text.push_back('\n');
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (wrote <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void RecordingLogger::log(std::string_view line) {
  std::lock_guard hold(lock_);
  lines_.emplace_back(line);
}

std::vector<std::string> RecordingLogger::lines() const {
  std::lock_guard hold(lock_);
  return lines_;
}

}  // namespace quillen::app
