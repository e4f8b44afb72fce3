// The bundle keys: share/quillen/Info.json of the install prefix, which every
// program of the system finds from its own path.
//
//   nlohmann::json info = common::bundleInfoFor(common::executablePath());
//   auto version = info.value("CFBundleShortVersionString", "");
//
// Pure functions of their arguments and the file system; any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillen::common {

// Info.json is a few keys; a larger file is not ours to trust.
inline constexpr std::size_t maxBundleInfoBytes = 1 << 20;

// The keys in `bytes`: the JSON object they hold, or an empty object for anything
// else (not JSON, not an object, nested deeper than a bundle ever is, larger than
// `maxBundleInfoBytes`). Never throws.
nlohmann::json parseBundleInfo(std::string_view bytes);

// The install prefix of a program at `executable`: <prefix>/libexec/quillen/<program>
// or <prefix>/bin/<program>. None for a program elsewhere.
std::optional<std::filesystem::path> installPrefixOf(const std::filesystem::path& executable);

// The keys of the Info.json that belongs to a program at `executable`; an empty
// object when the file is missing or unreadable.
nlohmann::json bundleInfoFor(const std::filesystem::path& executable);

}  // namespace quillen::common
