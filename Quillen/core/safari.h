// The Safari extension's state and settings page, behind an interface so the app's
// watch runs the same with any answer. This system has no Safari: `UnavailableSafari`
// answers every request with the error `safariUnavailable`, so the page gets null and
// the settings request only logs.
//
//   UnavailableSafari safari;
//   safari.extensionState(safariExtensionIdentifier, [](SafariExtensionState state) {
//     // state.enabled is none whenever state.error is set
//   });
//
// The callbacks may run on any thread (this implementation runs them before returning);
// callers hand what they need to their own thread. Nothing throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillen::app {

inline constexpr std::string_view safariExtensionIdentifier = "dev.varlo.Quillen.Extension";
inline constexpr std::string_view safariUnavailable = "Safari isn't available on this system";

struct SafariExtensionState {
  std::optional<bool> enabled;  // none when the query failed or gave no state
  std::string error;            // the failure's description; empty when none
};

class SafariServices {
 public:
  virtual ~SafariServices() = default;
  // Asks for the extension's state; `done` gets it once.
  virtual void extensionState(std::string_view identifier, std::function<void(SafariExtensionState)> done) = 0;
  // Asks Safari to show the extension's settings; `done` gets the error, or none.
  virtual void showSettings(std::string_view identifier,
                            std::function<void(std::optional<std::string> error)> done) = 0;
};

class UnavailableSafari final : public SafariServices {
 public:
  void extensionState(std::string_view identifier, std::function<void(SafariExtensionState)> done) override;
  void showSettings(std::string_view identifier, std::function<void(std::optional<std::string> error)> done) override;
};

}  // namespace quillen::app
