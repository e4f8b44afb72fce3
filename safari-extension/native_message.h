// Native messages from a browser extension, and their echo replies.
//
// The browser starts `hollin-extension` and speaks to it over stdin/stdout: each
// message is a 4-byte length in native byte order followed by that many bytes of
// UTF-8 JSON. Every message is answered with {"echo": message}; a message that is
// not JSON is answered with {"echo": null}. One line per message goes to the log.
//
//   quillen::extension::Echo echo = quillen::extension::echoMessage(R"({"a":1})");
//   // echo.reply == R"({"echo":{"a":1}})"
//   // echo.logLine == R"(Received message from browser.runtime.sendNativeMessage: Optional({"a":1}) (profile: none))"
//
// Everything here is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillen::extension {

// Largest message accepted or sent, in bytes (the length word not counted). Browsers
// refuse host replies above 1 MiB, and a bound keeps a bad length from costing memory.
inline constexpr std::uint32_t kMaxMessageBytes = 1024 * 1024;

// Characters of a message that its log line shows; a longer one ends in "…".
inline constexpr std::size_t kMaxLoggedCharacters = 256;

enum class FrameStatus {
  complete,  // `payload` holds one whole message; `consumed` bytes belong to it
  needMore,  // the bytes end inside a length word or a message
  tooLong,   // the length word declares more than the cap; `declaredLength` says how much
};

struct Frame {
  FrameStatus status = FrameStatus::needMore;
  std::string_view payload;          // a view into the bytes given; valid only when complete
  std::size_t consumed = 0;          // 4 + payload size when complete, else 0
  std::uint32_t declaredLength = 0;  // the length word, once all 4 bytes of it are there
};

// Reads the first message framed at the front of `bytes`. Never throws.
Frame readFrame(std::string_view bytes, std::uint32_t maxLength = kMaxMessageBytes);

// Frames `payload` as one message: length word then bytes. Throws std::length_error
// when the payload is larger than `maxLength`.
std::string frameMessage(std::string_view payload, std::uint32_t maxLength = kMaxMessageBytes);

struct Echo {
  std::string reply;    // {"echo": message} as compact JSON
  std::string logLine;  // the log entry for this message, without a newline, its message cut
                        // to kMaxLoggedCharacters
};

// Answers one message payload. Never throws: a payload that is not JSON is treated
// as no message at all.
Echo echoMessage(std::string_view payload);

}  // namespace quillen::extension
