// The voice set-up watcher: polls the voice service's GET "/health" once a second,
// turns the reply into a VoiceStatus and reports every change, until the voice is
// ready; `retry` asks the service to start its set-up again and polls again.
//
//   VoiceInstaller installer(queue, http);
//   installer.onChange = [&](const VoiceStatus& status) { page.call("voice", status.json()); };
//   installer.start();
//
// Each polling run has a generation: answers of a finished run are dropped, so a slow
// answer arriving after "ready" can't overwrite it; `retry` starts a new run.
// Threads: main thread only (answers arrive through the main queue). The queue and
// the client outlive the installer. Nothing throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Quillen/core/http_client.h"
#include "Quillen/core/main_queue.h"

namespace quillen::app {

struct VoiceStatus {
  enum class Phase { checking, downloading, verifying, installing, ready, failed };

  Phase phase = Phase::checking;
  std::int64_t received = 0;           // archive bytes so far; 0 unless downloading, verifying or installing
  std::int64_t total = 0;              // expected archive size; 0 when unknown
  std::optional<std::string> message;  // for the user, in the failed phase only

  // The page's form: {"phase", "received", "total", "message" (text or null)}.
  nlohmann::json json() const;
  bool operator==(const VoiceStatus&) const = default;
};

// The phase's text ("checking" … "failed").
const char* phaseText(VoiceStatus::Phase phase);
// The phase a text names; none for any other text.
std::optional<VoiceStatus::Phase> phaseNamed(const std::string& text);

class VoiceInstaller {
 public:
  static constexpr const char* defaultBase = "http://127.0.0.1:47213";

  VoiceInstaller(MainQueue& queue, HttpClient& http, std::string base = defaultBase);
  ~VoiceInstaller();
  VoiceInstaller(const VoiceInstaller&) = delete;
  VoiceInstaller& operator=(const VoiceInstaller&) = delete;

  std::function<void(const VoiceStatus&)> onChange;  // set by the page host

  // The last status handed out (checking, 0, 0, none at first).
  const VoiceStatus& status() const { return status_; }

  // Starts polling: one poll now and one every second. Nothing when polling runs.
  void start();

  // Reports checking, asks the service to set up again (POST "/setup/retry", not
  // awaited) and starts polling unless it runs.
  void retry();

  // Whether the poll timer runs.
  bool polling() const { return timer_ != 0; }

  // The health reply mapped to a status; `reply` is none when no JSON object arrived.
  // Pure.
  static VoiceStatus statusFrom(const std::optional<nlohmann::json>& reply);

 private:
  void poll();
  void apply(std::uint64_t generation, const VoiceStatus& status);

  MainQueue& queue_;
  HttpClient& http_;
  std::string base_;
  VoiceStatus status_;
  TimerId timer_ = 0;
  std::uint64_t generation_ = 0;                                // of the current polling run
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // answers after destruction are dropped
};

}  // namespace quillen::app
