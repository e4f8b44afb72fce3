// The service's log: one line "HH:mm:ss message" (local time) on standard error.
#pragma once

#include <string_view>

namespace quillen::voice {

// Writes "HH:mm:ss", a blank, the message and a line feed to standard error in one
// write, so lines from different threads never interleave. Any thread may call it.
void log(std::string_view message);

}  // namespace quillen::voice
