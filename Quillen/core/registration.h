// When to register the launch agent, re-register it or leave it alone.
//
//   bool ok = installVoiceHelper(manager, defaults, bundle, logger);
//
// The registration stamp is the bundle's path, a blank and the helper executable's
// modification time in seconds since 1970 (shortest double form, ".0" for whole
// numbers, "0.0" when unreadable); the last successful one is kept in the user
// defaults under "registeredVoiceHelper".
// Threads: main thread. Nothing throws except std::bad_alloc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Quillen/core/bundle.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/service_manager.h"
#include "common/defaults.h"

namespace quillen::app {

inline constexpr const char* registeredVoiceHelperKey = "registeredVoiceHelper";

// `seconds` in its shortest decimal form that reads back the same, with ".0" for a
// whole number ("1700000000.0", "1700000000.25", "0.0"). Pure.
std::string shortestSeconds(double seconds);

// The helper's content modification time in seconds since 1970; none when unreadable.
std::optional<double> modificationTime(const std::filesystem::path& file);

// The stamp for `bundlePath` and a helper modified at `helperTime` (none: "0.0"). Pure.
std::string registrationStamp(const std::filesystem::path& bundlePath, std::optional<double> helperTime);

// Registers the agent unless it is enabled for this very bundle and helper. True when
// it was already registered so, or has just been registered; false when registering
// failed (logged as "Quillen: voice helper not registered: " and the reason; the
// stored stamp is kept as it was). A stamp that can't be saved is logged.
bool installVoiceHelper(ServiceManager& manager, common::UserDefaults& defaults, const Bundle& bundle, Logger& logger);

}  // namespace quillen::app
