// Where the service finds its bundle keys, its per-user container and its log folder.
// Every function reads the environment at each call (never cached); any thread may call.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/bundle_info.h"
#include "common/paths.h"

namespace quillen::voice::platform {

using common::bundleInfoFor;
using common::environmentValue;
using common::executablePath;
using common::homeFolder;

// The bundle keys: <prefix>/share/quillen/Info.json, where the program lives in
// <prefix>/libexec/quillen or <prefix>/bin. An empty object when the file is
// missing or is not a JSON object.
nlohmann::json bundleInfo();

// The per-user container shared by the service and the app: $XDG_DATA_HOME/Quillen
// (default ~/.local/share/Quillen), created with mode 0700 when missing. None when
// there is no home folder or the folder can't be made.
std::optional<std::filesystem::path> containerFolder();

// The log folder: $QUILLEN_LOGS when set and not empty, else $XDG_STATE_HOME/Quillen
// (default ~/.local/state/Quillen). Not created here.
std::optional<std::filesystem::path> logFolder();

}  // namespace quillen::voice::platform
