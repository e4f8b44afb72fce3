// The update check: at most once a day the service fetches the update feed (an
// appcast XML text), remembers its newest release's build and display version in the
// user defaults, and the health reply carries {"version": ...} while that build is
// newer than the service's own.
//
//   FeedUpdateCheck::Options options;
//   options.feedURL = settings.feedURL;  // and ownBuild, ownVersion
//   options.defaults = &defaults;
//   FeedUpdateCheck updates(std::move(options));
//   updates.checkForUpdate();        // on every GET "/health"; returns at once
//   auto notice = updates.availableUpdate();
//
// The feed is read by plain text search, never by an XML parser: no entities, no
// external references, nothing fetched but the feed itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillen_voice/collaborators.h"
#include "common/defaults.h"

namespace quillen::voice {

// The namespace prefix of the feed's version and short-version-string elements.
inline constexpr std::string_view feedNamespacePrefix = "quillen";

// The largest feed body accepted; a longer one fails the check.
inline constexpr std::size_t maxFeedBytes = 4 << 20;

struct Release {
  std::string build;    // the version element's text
  std::string version;  // the short-version-string element's text, else `build`
};

// The parts of a build or version text split at "."; empty parts are dropped and a
// part that is not a decimal integer (or overflows) counts as 0. Pure.
std::vector<long long> versionNumbers(std::string_view text);

// Whether `a` numbers a later release than `than`: part by part from the left, a
// missing part counting as 0. Pure.
bool isNewer(std::string_view a, std::string_view than);

// The release with the greatest build in the feed (the first among equals); none
// when no release has a version element. Invalid UTF-8 in the texts becomes U+FFFD.
std::optional<Release> newestRelease(std::string_view feed);

struct FeedResponse {
  long status = 0;  // 0 when no HTTP response arrived
  std::string body;
  std::string error;  // the transport failure's text, empty when none
};

// Fetches `url` (http or https only) with libcurl: a fresh handle without cookies or
// cache, 30 s in all, the body bounded by `maxFeedBytes`, redirects over http/https.
// Blocking; throws nothing.
FeedResponse fetchFeed(const std::string& url, const std::string& userAgent);

class FeedUpdateCheck final : public UpdateCheck {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Fetch = std::function<FeedResponse(const std::string& url, const std::string& userAgent)>;

  struct Options {
    std::string feedURL;
    std::optional<std::string> ownBuild;  // none: never checks, never reports
    std::string ownVersion = "0";
    common::UserDefaults* defaults = nullptr;  // not owned; outlives the check
    Clock now = [] { return std::chrono::system_clock::now(); };
    Fetch fetch = fetchFeed;
    std::function<void(std::string_view)> log;  // empty: the service's log
  };

  explicit FeedUpdateCheck(Options options);
  // Waits for a check in flight (bounded by the fetch's time-out).
  ~FeedUpdateCheck() override;

  // Starts a check on its own thread when a day has passed since the last one
  // finished and none is running. Any thread.
  void checkForUpdate() override;
  // {"version": text} while the remembered build is newer than ours. Any thread;
  // reads memory only.
  std::optional<json> availableUpdate() override;

  // Blocks until no check is running (for tests).
  void waitForChecks();

 private:
  void runCheck();
  void report(std::string_view message);

  Options options_;
  std::mutex lock_;
  std::condition_variable finished_;
  bool checkingForUpdate_ = false;
  int running_ = 0;  // check threads not yet done with this object
};

}  // namespace quillen::voice
