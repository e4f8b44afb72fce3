// The app's log: single lines, each beginning "Quillen: ", to the system log.
// On Linux that is standard error, which the journal or the terminal keeps.
// Threads: any thread may log. Nothing throws.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillen::app {

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line; `line` already begins "Quillen: " and holds no newline.
  virtual void log(std::string_view line) = 0;
};

class StandardErrorLogger final : public Logger {
 public:
  void log(std::string_view line) override;
};

// Keeps the lines, for tests.
class RecordingLogger final : public Logger {
 public:
  void log(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace quillen::app
