/*
 * Checks framing and echoing in memory, without a process or pipes. Frames for readFrame are
 * mostly built by hand, so that their length word can disagree with the bytes behind it, and one
 * round trip ties readFrame to frameMessage. The echo tests compare the reply and the log line
 * separately, because the log is cut and tells apart cases that the reply does not.
 */
#include "safari-extension/native_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace quillen::extension {
namespace {

// Unlike frameMessage it takes any number, so a case can declare 5 bytes and supply 4, or declare
// more than the limit.
std::string lengthWord(std::uint32_t length) {
  std::string word(4, '\0');
  std::memcpy(word.data(), &length, 4);  // the browser writes it in native byte order
  return word;
}

// One input and every field readFrame should return for it. Unless the status is complete, payload
// is empty and consumed is 0.
struct FrameCase {
  const char* name;
  std::string bytes;
  FrameStatus status;
  std::string payload;
  std::size_t consumed;
  // Stays 0 until all 4 length bytes are present; from then on it is reported even when the
  // message is unfinished or refused.
  std::uint32_t declaredLength;
};

TEST(ReadFrame, TableOfCases) {
  // Two complete messages in a row give consumed 6, 4 + 2, so the caller can drop that much and
  // read the next. The limit itself is accepted and still awaited, while one byte more is refused
  // from the length word alone.
  const FrameCase cases[] = {
      {"no bytes", "", FrameStatus::needMore, "", 0, 0},
      {"part of the length word", lengthWord(2).substr(0, 3), FrameStatus::needMore, "", 0, 0},
      {"length word only", lengthWord(2), FrameStatus::needMore, "", 0, 2},
      {"part of the message", lengthWord(5) + "[1,2", FrameStatus::needMore, "", 0, 5},
      {"whole message", lengthWord(2) + "{}", FrameStatus::complete, "{}", 6, 2},
      {"next message follows", lengthWord(2) + "{}" + lengthWord(1) + "1", FrameStatus::complete, "{}", 6, 2},
      {"empty message", lengthWord(0), FrameStatus::complete, "", 4, 0},
      {"message at the limit still awaited", lengthWord(kMaxMessageBytes), FrameStatus::needMore, "", 0,
       kMaxMessageBytes},
      {"one byte over the limit", lengthWord(kMaxMessageBytes + 1), FrameStatus::tooLong, "", 0, kMaxMessageBytes + 1},
      {"largest length word", lengthWord(0xFFFFFFFFu), FrameStatus::tooLong, "", 0, 0xFFFFFFFFu},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is a view into `c.bytes`, which outlives the frame here; a temporary string
    // would leave it dangling.
    const Frame frame = readFrame(c.bytes);
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(frame.payload, c.payload);
    EXPECT_EQ(frame.consumed, c.consumed);
    EXPECT_EQ(frame.declaredLength, c.declaredLength);
  }
}

TEST(ReadFrame, ReadsBackWhatFrameMessageWrote) {
  // The é takes two bytes, so this text of 16 characters must be framed with length 17.
  const std::string payload = "{\"text\":\"h\xC3\xA9llo\"}";
  const std::string framed = frameMessage(payload);
  ASSERT_EQ(framed.size(), 4 + payload.size());
  const Frame frame = readFrame(framed);
  ASSERT_EQ(frame.status, FrameStatus::complete);
  EXPECT_EQ(frame.payload, payload);
  EXPECT_EQ(frame.consumed, framed.size());
}

TEST(FrameMessage, RefusesAPayloadOverTheLimit) {
  // The limit is inclusive: 16 bytes pass at a limit of 16, and 17 throw.
  EXPECT_NO_THROW(frameMessage(std::string(16, 'x'), 16));
  EXPECT_THROW(frameMessage(std::string(17, 'x'), 16), std::length_error);
}

struct EchoCase {
  const char* name;
  std::string payload;
  std::string reply;
  // Only the part between the fixed start of the log line and " (profile: none)".
  std::string loggedMessage;
};

TEST(EchoMessage, TableOfCases) {
  // A JSON null and an unparsable payload get the same reply and differ only in the log:
  // Optional(null) against nil. The 100 nested arrays stay below the depth limit of 512, and their
  // 200 characters below the log's 256, so they appear whole in both places.
  const EchoCase cases[] = {
      {"object", R"({"a": 1})", R"({"echo":{"a":1}})", R"(Optional({"a":1}))"},
      {"text with non-ASCII", "\"h\xC3\xA9llo\"", "{\"echo\":\"h\xC3\xA9llo\"}", "Optional(\"h\xC3\xA9llo\")"},
      {"JSON null is a message", "null", R"({"echo":null})", "Optional(null)"},
      {"empty payload", "", R"({"echo":null})", "nil"},
      {"not JSON", "{", R"({"echo":null})", "nil"},
      {"trailing bytes after the value", "{} x", R"({"echo":null})", "nil"},
      {"ill-formed UTF-8", "\"\xFF\"", R"({"echo":null})", "nil"},
      {"nesting browsers send", std::string(100, '[') + std::string(100, ']'),
       "{\"echo\":" + std::string(100, '[') + std::string(100, ']') + "}",
       "Optional(" + std::string(100, '[') + std::string(100, ']') + ")"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Echo echo = echoMessage(c.payload);
    EXPECT_EQ(echo.reply, c.reply);
    EXPECT_EQ(echo.logLine,
              "Received message from browser.runtime.sendNativeMessage: " + c.loggedMessage + " (profile: none)");
  }
}

TEST(EchoMessage, DeepNestingIsAnsweredWithNullInsteadOfOverflowingTheStack) {
  // The message is 1,000,000 bytes, within the 1,048,576 allowed, so the size limit would let it
  // through and only the nesting limit turns it away.
  const std::size_t depth = 500000;
  const Echo echo = echoMessage(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(echo.reply, R"({"echo":null})");
}

TEST(EchoMessage, ALongMessageIsLoggedCutButEchoedWhole) {
  const std::string longText = "\"" + std::string(10000, 'x') + "\"";
  std::string twoByteText = "\"";
  // Gives 600 bytes but, with the quotes, 302 characters. The log keeps the opening quote and 255
  // é, which is 510 bytes, so a cut counted in bytes would fail.
  for (int i = 0; i < 300; ++i) twoByteText += "\xC3\xA9";
  twoByteText += "\"";
  // Quotes count towards the 256 characters: 254 letters and two quotes fit exactly, while 255
  // letters make 257 and lose the closing quote to the "…".
  const struct {
    const char* name;
    std::string payload;
    std::string logged;
  } cases[] = {
      {"10,000 characters", longText, "\"" + std::string(255, 'x') + "\xE2\x80\xA6"},
      {"two-byte characters cut whole", twoByteText, "\"" + twoByteText.substr(1, 255 * 2) + "\xE2\x80\xA6"},
      {"exactly the limit", "\"" + std::string(254, 'y') + "\"", "\"" + std::string(254, 'y') + "\""},
      {"one over the limit", "\"" + std::string(255, 'y') + "\"", "\"" + std::string(255, 'y') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Echo echo = echoMessage(c.payload);
    EXPECT_EQ(echo.reply, "{\"echo\":" + c.payload + "}");
    EXPECT_EQ(echo.logLine,
              "Received message from browser.runtime.sendNativeMessage: Optional(" + c.logged + ") (profile: none)");
  }
}

TEST(EchoMessage, LogLineStaysOneLineWhateverTheMessageHolds) {
  // In this raw string the escapes are JSON's own. Parsing turns them into real control
  // characters, and printing escapes the newline and carriage return again, which keeps the log
  // entry on one line.
  const Echo echo = echoMessage(R"({"a":"line one\nline two\r\u2028"})");
  EXPECT_EQ(echo.logLine.find('\n'), std::string::npos);
  EXPECT_EQ(echo.logLine.find('\r'), std::string::npos);
  // U+2028 comes back as its three UTF-8 bytes, because the printer is not asked for ASCII-only
  // output.
  EXPECT_EQ(echo.reply, "{\"echo\":{\"a\":\"line one\\nline two\\r\xE2\x80\xA8\"}}");
}

}  // namespace
}  // namespace quillen::extension
