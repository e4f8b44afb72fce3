// The parts of the service that the health reply and the routes consult but that
// live in their own components: the voice downloader, the playback channels, the
// update check and the "/say" handler. Each is an interface; the No* versions
// report nothing (idle, no items, no update), so the replies keep their full shape
// while a component is absent. Implementations guard their own state with their
// own lock and may be called from any connection thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillen_voice/http.h"

namespace quillen::voice {

enum class DownloadPhase { idle, downloading, verifying, unpacking, failed };

// The downloader's "progress" and "download" values of the health reply.
struct DownloadReport {
  std::optional<double> progress;  // none while idle or failed
  std::optional<json> report;      // {"phase", "received", "total", "error"}; none while idle
};

class VoiceDownloader {
 public:
  virtual ~VoiceDownloader() = default;
  virtual DownloadPhase phase() = 0;
  // The installed voice is the configured one.
  virtual bool installedIsCurrent() = 0;
  // Starts a download attempt when one is due; returns at once.
  virtual void startIfNeeded(bool now) = 0;
  virtual DownloadReport report() = 0;
};

class PlaybackChannels {
 public:
  virtual ~PlaybackChannels() = default;
  // Any playback channel holds an item.
  virtual bool busy() = 0;
  // The say status reply for an item id, or for every channel without one.
  virtual json status(const std::optional<std::string>& id) = 0;
  // Stops the matching items (an absent id or channel matches any); returns their count.
  virtual int stop(const std::optional<std::string>& id, const std::optional<std::string>& channel) = 0;
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Starts a check of the feed when one is due; returns at once.
  virtual void checkForUpdate() = 0;
  // {"version": text} when the last check found a newer build.
  virtual std::optional<json> availableUpdate() = 0;
};

class NoDownloader final : public VoiceDownloader {
 public:
  DownloadPhase phase() override { return DownloadPhase::idle; }
  bool installedIsCurrent() override { return true; }
  void startIfNeeded(bool) override {}
  DownloadReport report() override { return {}; }
};

class NoPlayer final : public PlaybackChannels {
 public:
  bool busy() override { return false; }
  json status(const std::optional<std::string>& id) override {
    if (!id) return {{"channels", json::object()}};
    return {{"id", *id}, {"state", "unknown"}, {"error", nullptr}};
  }
  int stop(const std::optional<std::string>&, const std::optional<std::string>&) override { return 0; }
};

class NoUpdateCheck final : public UpdateCheck {
 public:
  void checkForUpdate() override {}
  std::optional<json> availableUpdate() override { return std::nullopt; }
};

// Answers POST "/say" after the access and no-Origin checks.
using SayHandler = std::function<Response(const Request& request)>;

// The components a service consults; not owned, they outlive the service.
struct Collaborators {
  VoiceDownloader* downloader = nullptr;
  PlaybackChannels* player = nullptr;
  UpdateCheck* updates = nullptr;
  SayHandler say;  // empty: "/say" is answered 503 until playback exists
};

}  // namespace quillen::voice
