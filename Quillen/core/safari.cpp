/*
 * Answers both requests before returning, on the caller's thread, with the fixed error text and no
 * enabled state.
 */
#include "Quillen/core/safari.h"

namespace quillen::app {

void UnavailableSafari::extensionState(std::string_view, std::function<void(SafariExtensionState)> done) {
  done({std::nullopt, std::string(safariUnavailable)});
}

void UnavailableSafari::showSettings(std::string_view, std::function<void(std::optional<std::string>)> done) {
  done(std::string(safariUnavailable));
}

}  // namespace quillen::app
