/*
 * Builds the line in memory first, so that time, message and line feed leave together.
 */
#include "quillen_voice/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace quillen::voice {

void log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, where localtime would share one between threads.
  localtime_r(&now, &local);
  // Eight places for the time; the ninth stays blank as the separator.
  std::string line(9, ' ');
  line[0] = static_cast<char>('0' + local.tm_hour / 10);
  line[1] = static_cast<char>('0' + local.tm_hour % 10);
  line[2] = ':';
  line[3] = static_cast<char>('0' + local.tm_min / 10);
  line[4] = static_cast<char>('0' + local.tm_min % 10);
  line[5] = ':';
  // A leap second gives tm_sec 60, written as "60".
  line[6] = static_cast<char>('0' + local.tm_sec / 10 % 10);
  line[7] = static_cast<char>('0' + local.tm_sec % 10);
  line.append(message);
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace quillen::voice
