#include "safari-extension/native_message.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quillen::extension {
namespace {

constexpr std::size_t kLengthWordBytes = sizeof(std::uint32_t);

// Printing JSON recurses once per level, so a message of a million "[" would overflow
// the stack; browsers themselves stop well below this depth.
constexpr int kMaxNestingDepth = 512;

struct TooDeep {};

std::optional<nlohmann::json> parseMessage(std::string_view payload) {
  auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxNestingDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    nlohmann::json message = nlohmann::json::parse(payload.begin(), payload.end(), limitDepth);
    return message;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

// The first `limit` characters (code points) of `text`, with "…" when it was longer:
// the journal keeps standard error in the clear, and a page's message may be long.
std::string logPreview(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (characters == limit) return text.substr(0, at) + "\xE2\x80\xA6";
    ++characters;
  }
  return text;
}

}  // namespace

Frame readFrame(std::string_view bytes, std::uint32_t maxLength) {
  Frame frame;
  if (bytes.size() < kLengthWordBytes) return frame;
  std::memcpy(&frame.declaredLength, bytes.data(), kLengthWordBytes);
  if (frame.declaredLength > maxLength) {
    frame.status = FrameStatus::tooLong;
    return frame;
  }
  if (bytes.size() - kLengthWordBytes < frame.declaredLength) return frame;
  frame.status = FrameStatus::complete;
  frame.payload = bytes.substr(kLengthWordBytes, frame.declaredLength);
  frame.consumed = kLengthWordBytes + frame.declaredLength;
  return frame;
}

std::string frameMessage(std::string_view payload, std::uint32_t maxLength) {
  if (payload.size() > maxLength) {
    throw std::length_error("message of " + std::to_string(payload.size()) + " bytes is larger than the limit of " +
                            std::to_string(maxLength));
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string framed(kLengthWordBytes, '\0');
  std::memcpy(framed.data(), &length, kLengthWordBytes);
  framed.append(payload);
  return framed;
}

Echo echoMessage(std::string_view payload) {
  const std::optional<nlohmann::json> message = parseMessage(payload);
  const auto dump = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  Echo echo;
  echo.reply = dump(nlohmann::json{{"echo", message ? *message : nlohmann::json(nullptr)}});
  // The message is shown as an optional that is present, or as the absent value;
  // this host has no browser profile to name.
  echo.logLine = "Received message from browser.runtime.sendNativeMessage: " +
                 (message ? "Optional(" + logPreview(dump(*message), kMaxLoggedCharacters) + ")" : std::string("nil")) +
                 " (profile: none)";
  return echo;
}

}  // namespace quillen::extension
