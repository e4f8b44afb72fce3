/*
 * Pins down the bytes wavData produces and the pieces readingSentences cuts a text into. The
 * wavData tests build a file in memory from float samples and a rate, then decode its
 * little-endian fields through two small helpers, so header and samples are judged by their stored
 * bytes. The sentence test runs a table of texts against the expected lists. No state is shared,
 * so the tests can run in any order.
 */
#include "engine/model/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillen {
namespace {

// Only the top byte needs the cast: a byte of 128 or more, promoted to int and shifted by 24,
// would not fit a signed int.
uint32_t read32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

int16_t sampleAt(const std::vector<uint8_t>& b, size_t index) {
  const size_t at = wavHeaderSize + 2 * index;
  return static_cast<int16_t>(b[at] | b[at + 1] << 8);
}

// The size field holds 36 because it leaves out the first 8 of the 44 header bytes.
TEST(WavData, EmptyInputIsExactlyTheHeader) {
  const std::vector<uint8_t> expected = {'R',  'I',  'F', 'F', 36,   0,    0,   0,   'W', 'A', 'V', 'E',
                                         'f',  'm',  't', ' ', 16,   0,    0,   0,   1,   0,   1,   0,
                                         0xC0, 0x5D, 0,   0,   0x80, 0xBB, 0,   0,  // 24000 Hz, 48000 bytes/s
                                         2,    0,    16,  0,   'd',  'a',  't', 'a', 0,   0,   0,   0};
  EXPECT_EQ(wavData({}, 24000), expected);
}

// 1001 samples of two bytes give 2002 data bytes, and 16000 samples per second give 32000 bytes
// per second.
TEST(WavData, SizesCountTheSamples) {
  const std::vector<float> samples(1001, 0.25f);
  const std::vector<uint8_t> bytes = wavData(samples, 16000);
  ASSERT_EQ(bytes.size(), 44u + 2002u);
  EXPECT_EQ(read32(bytes, 4), 36u + 2002u);
  EXPECT_EQ(read32(bytes, 24), 16000u);
  EXPECT_EQ(read32(bytes, 28), 32000u);
  EXPECT_EQ(read32(bytes, 40), 2002u);
}

TEST(WavData, SamplesAreScaledClippedAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t out;
  };
  const std::vector<Case> cases = {
      {0.0f, 0},       {0.5f, 16383},   {-0.5f, -16383}, {1.0f, 32767},     {2.0f, 32767}, {nan, 32767}, {inf, 32767},
      {-1.0f, -32767}, {-2.0f, -32767}, {-inf, -32767},  {0.99999f, 32766}, {1e-5f, 0},    {-1e-5f, 0},  {0.25f, 8191},
  };
  std::vector<float> samples;
  for (const Case& c : cases) samples.push_back(c.in);
  const std::vector<uint8_t> bytes = wavData(samples, 24000);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sampleAt(bytes, i), cases[i].out) << "sample " << cases[i].in;
  // Low byte first.
  EXPECT_EQ(bytes[44 + 2], 0xFF);
  // Sample 1 is 16383, or 0x3FFF, so FF comes before 3F.
  EXPECT_EQ(bytes[44 + 3], 0x3F);
}

// The largest int rate must still pass, since its byte rate, 2 * 2147483647 = 4294967294, just
// fits 32 unsigned bits.
TEST(WavData, RefusesASampleRateTheHeaderCannotHold) {
  EXPECT_THROW(wavData({}, 0), std::invalid_argument);
  EXPECT_THROW(wavData({}, -24000), std::invalid_argument);
  EXPECT_EQ(read32(wavData({}, 2147483647), 28), 4294967294u);
}

TEST(ReadingSentences, LineByLineThenSentenceBySentence) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List expected;
  };
  // The literal with \x0B and \x0C is split because a hex escape would swallow the following d or
  // e as further digits.
  const std::vector<Case> cases = {
      {"One.\n\nTwo. Three.", {"One.", "Two.", "Three."}},
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
      {"Dr.\nSmith", {"Dr.", "Smith"}},  // sentences never join across lines
      {"a\r\nb\rc\x0B"
       "d\x0C"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"\n\nno terminator\n", {"no terminator"}},
      {"   \nWord.", {"Word."}},  // a line of spaces gives no sentence
      {"", {}},
      {"\n\r\n\u2028", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(readingSentences(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quillen
