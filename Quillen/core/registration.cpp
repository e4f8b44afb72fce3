#include "Quillen/core/registration.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

namespace quillen::app {

std::string shortestSeconds(double seconds) {
  char buffer[400];
  // Plain digits for every time a file can have; exponents only beyond 1e16, as a
  // double's description writes them.
  double magnitude = std::fabs(seconds);
  auto format = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16) ? std::chars_format::fixed
                                                                          : std::chars_format::scientific;
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, format);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // A whole number is written with ".0", as a double's description is.
  if (std::isfinite(seconds) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> modificationTime(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

std::string registrationStamp(const std::filesystem::path& bundlePath, std::optional<double> helperTime) {
  return bundlePath.string() + " " + shortestSeconds(helperTime.value_or(0.0));
}

bool installVoiceHelper(ServiceManager& manager, common::UserDefaults& defaults, const Bundle& bundle, Logger& logger) {
  const std::string stamp = registrationStamp(bundle.prefix, modificationTime(bundle.helperExecutable()));
  const bool enabled = manager.agentEnabled();
  if (enabled && defaults.string(registeredVoiceHelperKey) == stamp) return true;
  // Registered, but for another bundle or helper, or unknown: remove it first.
  if (enabled) manager.unregisterAgent();
  if (auto error = manager.registerAgent()) {
    logger.log("Quillen: voice helper not registered: " + *error);
    return false;
  }
  defaults.assign({{registeredVoiceHelperKey, stamp}});
  try {
    defaults.save();
  } catch (const std::runtime_error& error) {
    logger.log(std::string("Quillen: couldn't remember the voice helper's registration: ") + error.what());
  }
  return true;
}

}  // namespace quillen::app
