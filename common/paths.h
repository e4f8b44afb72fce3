// Where a program of this system finds itself, its user's home and the XDG folders.
// Every function reads the environment at each call (never cached); any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillen::common {

// The environment variable when it is set and not empty.
std::optional<std::string> environmentValue(const char* name);

// The running program's own file (/proc/self/exe); empty when it can't be read.
std::filesystem::path executablePath();

// $HOME when set and not empty, else the account's home from the user database.
std::optional<std::filesystem::path> homeFolder();

// $<variable> when it is an absolute path (relative ones are ignored, as the XDG
// base-directory rules ask), else <home>/<fallback>; none without a home folder.
std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallback);

}  // namespace quillen::common
