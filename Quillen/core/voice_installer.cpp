/*
 * Follows the setup of the voice by asking "/health" once a second and reporting each changed
 * status through onChange. poll sends the request, statusFrom turns the reply into a VoiceStatus,
 * and apply stores it and stops the timer at ready. A failed status keeps the polling going, so a
 * later recovery is still noticed. generation_ marks which run a request belongs to, so that late
 * answers can be told apart, and alive_ covers answers that come after destruction.
 */
#include "Quillen/core/voice_installer.h"

#include <cmath>
#include <limits>

namespace quillen::app {

using nlohmann::json;

namespace {

// Indexed by the numeric value of VoiceStatus::Phase, so the order must follow that enum, and the
// bound in phaseNamed must follow the number of entries.
constexpr const char* phaseTexts[] = {"checking", "downloading", "verifying", "installing", "ready", "failed"};

// A JSON number as a 64-bit integer, cut towards zero; anything else is 0.
std::int64_t integerOf(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  if (found->is_number_integer()) {
    // Read as a signed number, an unsigned value above the signed maximum would turn negative, so
    // it is held at the maximum.
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return found->get<std::int64_t>();
  }
  double value = std::trunc(found->get<double>());
  if (!(value > -9.2e18))
    return value > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // 9.2e18 lies just below 2^63 (about 9.223e18), so a double that passes both bounds fits the
  // cast: 12.7 becomes 12.
  if (!(value < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// The result points into `object`, so it is valid only while that object lives unchanged.
const json* textAt(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

const char* phaseText(VoiceStatus::Phase phase) { return phaseTexts[static_cast<int>(phase)]; }

std::optional<VoiceStatus::Phase> phaseNamed(const std::string& text) {
  for (int i = 0; i < 6; ++i) {
    if (text == phaseTexts[i]) return static_cast<VoiceStatus::Phase>(i);
  }
  return std::nullopt;
}

json VoiceStatus::json() const {
  return {{"phase", phaseText(phase)},
          {"received", received},
          {"total", total},
          {"message", message ? nlohmann::json(*message) : nlohmann::json(nullptr)}};
}

// The order of the tests decides: a text in "setup" wins over a top-level "error", and an object
// with neither counts as ready, even an empty one. No reply, or one that isn't an object, gives
// the default status.
VoiceStatus VoiceInstaller::statusFrom(const std::optional<json>& reply) {
  using Phase = VoiceStatus::Phase;
  VoiceStatus status;
  if (!reply || !reply->is_object()) return status;
  const json* setup = textAt(*reply, "setup");
  auto download = reply->find("download");
  const json* downloadObject = download != reply->end() && download->is_object() ? &*download : nullptr;
  if (setup && *setup == "failed") {
    const json* error = downloadObject ? textAt(*downloadObject, "error") : nullptr;
    status.phase = Phase::failed;
    status.message =
        "The voice couldn\u2019t be set up: " + (error ? error->get<std::string>() : "the download failed") +
        ". Try again.";
    return status;
  }
  if (setup && *setup == "downloading") {
    status.phase = Phase::downloading;
    if (downloadObject) {
      // The finer phase refines "downloading": with "unpacking", received 50 and total 200, the
      // status is installing, 50 of 200. An unknown phase stays at downloading.
      const json* phase = textAt(*downloadObject, "phase");
      if (phase && *phase == "verifying") status.phase = Phase::verifying;
      if (phase && *phase == "unpacking") status.phase = Phase::installing;
      status.received = integerOf(*downloadObject, "received");
      status.total = integerOf(*downloadObject, "total");
    }
    return status;
  }
  if (setup) return status;  // any other text: still checking
  if (const json* error = textAt(*reply, "error")) {
    status.phase = Phase::failed;
    status.message = "The voice couldn\u2019t start (" + error->get<std::string>() + ").";
    return status;
  }
  status.phase = Phase::ready;
  return status;
}

VoiceInstaller::VoiceInstaller(MainQueue& queue, HttpClient& http, std::string base)
    : queue_(queue), http_(http), base_(std::move(base)) {}

VoiceInstaller::~VoiceInstaller() {
  *alive_ = false;
  if (timer_ != 0) queue_.cancel(timer_);
}

void VoiceInstaller::start() {
  if (timer_ != 0) return;
  ++generation_;
  // Set before the first poll, because apply ignores answers while timer_ is 0.
  timer_ = queue_.repeat(std::chrono::seconds(1), [this] { poll(); });
  poll();
}

void VoiceInstaller::retry() {
  status_ = VoiceStatus{};
  if (onChange) onChange(status_);
  HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/setup/retry";
  request.headers = {{"X-Quillen", "1"}};
  request.timeout = std::chrono::seconds(60);
  // The answer isn't looked at, since the polls show how the retry goes. The callback captures
  // nothing, so it may run after this object is gone.
  http_.send(std::move(request), [](const HttpResponse&) {});
  // Answers to polls sent before the retry describe the old attempt.
  ++generation_;
  // While the timer still runs, start returns at once and the next tick polls; after ready, it
  // sets a new timer and polls immediately.
  start();
}

void VoiceInstaller::poll() {
  HttpRequest request;
  request.url = base_ + "/health";
  request.headers = {{"X-Quillen", "1"}};
  request.timeout = std::chrono::seconds(5);
  std::weak_ptr<bool> alive = alive_;
  // Copied when the request is sent, so that apply can compare it with the generation current when
  // the answer arrives.
  const std::uint64_t generation = generation_;
  http_.send(std::move(request), [this, alive, generation](const HttpResponse& response) {
    if (alive.expired() || !*alive.lock()) return;
    // Only the body counts: the status and transport errors are not looked at.
    std::optional<json> reply;
    // With exceptions turned off, a body that isn't JSON, such as an empty one, gives a discarded
    // value; reply then stays empty and statusFrom answers the default status.
    json parsed = json::parse(response.body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) reply = std::move(parsed);
    apply(generation, statusFrom(reply));
  });
}

void VoiceInstaller::apply(std::uint64_t generation, const VoiceStatus& status) {
  // An answer of a finished run (polling stopped at ready, or a retry began since)
  // is stale: applying it could overwrite "ready" for good.
  if (generation != generation_ || timer_ == 0) return;
  // Done before the comparison below, so polling ends even if the status is unchanged, and before
  // onChange, so a retry made from there finds timer_ at 0 and can start a new run.
  if (status.phase == VoiceStatus::Phase::ready) {
    queue_.cancel(timer_);
    timer_ = 0;
  }
  // Polls mostly repeat what is known; comparing the JSON forms means onChange runs only when
  // something the page would see has changed.
  if (status.json() == status_.json()) return;
  status_ = status;
  if (onChange) onChange(status_);
}

}  // namespace quillen::app
