// The service's process-wide settings, fixed once at start: environment first, then
// the bundle keys of Info.json, then built-in defaults. Read-only afterwards, so any
// thread may read them without a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillen::voice {

// The built-in update feed; the host is a build setting.
#ifndef QUILLEN_DEFAULT_FEED_URL
#define QUILLEN_DEFAULT_FEED_URL "https://updates.varlo.dev/quillen/appcast.xml"
#endif

struct Settings {
  long long port = 47213;  // may lie outside 1-65535: the listener then refuses it
  std::vector<std::string> voices = {"aliya", "jon", "nina", "maya", "omar"};
  std::string defaultVoice = "jon";
  std::size_t maxText = 2000;   // scalar values of a "/speak" text
  std::size_t cacheSize = 300;  // entries of the speech cache
  double idleSeconds = 600;
  std::string appGroup = "T4PNK8WQ2Z.dev.varlo.Quillen";
  std::string feedURL = QUILLEN_DEFAULT_FEED_URL;
  std::optional<std::string> ownBuild;  // bundle "CFBundleVersion"; none turns the update check off
  std::string ownVersion = "0";         // bundle "CFBundleShortVersionString"
  std::size_t maxPronunciations = 500;
  std::size_t maxWritten = 60;
  std::size_t maxSaid = 200;
  std::size_t maxSayText = 100000;
  std::size_t maxChannel = 200;
  nlohmann::json bundle = nlohmann::json::object();  // every bundle key, for the downloader
};

// Looks an environment variable up; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings for this environment and these bundle keys (pure).
Settings makeSettings(const EnvironmentLookup& environment, const nlohmann::json& bundle);

// `QUILLEN_PORT` as the service reads it: an optional sign and decimal digits;
// 47213 when absent, empty, malformed or beyond a 64-bit integer.
long long portFromText(const std::optional<std::string>& text);

// Whether a feed setting is usable as a URL (a scheme, then no blanks or controls).
bool looksLikeURL(const std::string& text);

}  // namespace quillen::voice
