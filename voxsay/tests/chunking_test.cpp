// Cutting text into /speak chunks, and reading the samples of a WAV reply.
#include <gtest/gtest.h>

#include "voxsay/audio_file.h"

namespace quillen::voxsay {
namespace {

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Counts the bytes that don't continue a UTF-8 sequence (those not of the form 10xxxxxx), so the
// two bytes of "é" count once.
std::size_t scalarCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

TEST(Pieces, PacksSentencesOfLinesInOrder) {
  // Each full stop ends a sentence, even inside "a.m." or "...", and sentences are joined again
  // with one space; this is why "a.m." comes back as "a. m.". Line breaks and tabs also shrink to
  // one space, and blank text gives no chunks at all.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"Hello there. How are you?", {"Hello there. How are you?"}},
      {"a.m. today", {"a. m. today"}},
      {"  One!\tTwo?  \n\nThree", {"One! Two? Three"}},
      {"Line one\r\nLine two", {"Line one Line two"}},
      {"Dots... then more", {"Dots. . . then more"}},
      {"", {}},
      {" \n \t ", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pieces(text), expected) << text;
  }
}

TEST(Pieces, ALongSentenceIsCutAtSpacesAfterTheChunkBeforeIt) {
  std::string longSentence = repeated("lorem ipsum ", 333) + "end";  // 3999 scalars, no full stop
  std::vector<std::string> chunks = pieces("Short one. Another. " + longSentence);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], "Short one. Another.");
  // Starts at 1 because the first chunk holds the two short sentences; the long one isn't used to
  // fill it up.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(scalarCount(chunks[i]), maxChunkScalars);
    EXPECT_NE(chunks[i].front(), ' ');
    EXPECT_NE(chunks[i].back(), ' ');
  }
  // The piece repeats every 12 characters, so 150 of them end with a space at exactly 1800;
  // dropping that space leaves 1799.
  EXPECT_EQ(chunks[1].size(), 1799u);  // up to the last space within 1800 characters, the 1800th
  std::string joined = chunks[1] + " " + chunks[2] + " " + chunks[3];
  EXPECT_EQ(joined, longSentence);
}

TEST(Pieces, ChunksStayWithinTheLimitWhenPacked) {
  std::string sentence = repeated("x", 99) + ".";  // 100 scalars
  // Forty sentences fall into chunks of 17, 17 and 6, and the last has 5 spaces between its 6
  // sentences.
  std::vector<std::string> chunks = pieces(repeated(sentence + " ", 40));
  ASSERT_EQ(chunks.size(), 3u);  // 17 sentences and 16 spaces make 1716; an 18th would pass 1800
  EXPECT_EQ(scalarCount(chunks[0]), 17u * 100 + 16);
  EXPECT_EQ(scalarCount(chunks[2]), 6u * 100 + 5);
}

TEST(Pieces, AWordLongerThanTheLimitIsCutWhereTheLimitFalls) {
  // 2000 scalars but 4000 bytes: a limit counted in bytes would give more than two chunks.
  std::vector<std::string> chunks = pieces(repeated("é", 2000));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(scalarCount(chunks[0]), 1800u);
  EXPECT_EQ(scalarCount(chunks[1]), 200u);
}

// Walks the text through the chunks: each chunk must stand next in the text, with
// only spaces (where a cut fell at a space) between them.
bool chunksJoinBackTo(const std::vector<std::string>& chunks, const std::string& text) {
  std::size_t at = 0;
  for (const std::string& chunk : chunks) {
    while (at < text.size() && text[at] == ' ') ++at;
    // compare takes at most what is left of the text, so a chunk running past the end is a
    // mismatch. `at` moves only after a match and therefore stays within the text.
    if (text.compare(at, chunk.size(), chunk) != 0) return false;
    at += chunk.size();
  }
  while (at < text.size() && text[at] == ' ') ++at;
  return at == text.size();
}

TEST(Pieces, ACutOfManyScalarCharactersStaysWithinTheServiceLimit) {
  const std::string one = "e";
  const std::string two = "e\xCC\x81";            // e and a combining acute: one character
  const std::string three = "e\xCC\x81\xCC\xA3";  // and a combining dot below
  struct Case {
    std::string name;
    std::string text;
  };
  // The texts mix characters of one, two and three scalars, with and without spaces, so that
  // limits fall at different places within a character. The last is a single character longer than
  // the limit, which can only be obeyed by cutting inside it.
  const Case cases[] = {
      {"one-scalar run", repeated(one, 5000)},
      {"two-scalar run", repeated(two, 1000)},
      {"three-scalar run", repeated(three, 1000)},
      {"three-scalar words", repeated(repeated(three, 7) + " ", 400)},
      {"two-scalar words", repeated(repeated(two, 11) + " ", 300)},
      {"mixed run", repeated(one + two + three, 700)},
      {"mixed words", repeated(one + " " + three + three + " " + two, 500)},
      {"one character of 2500 scalars", "e" + repeated("\xCC\x81", 2499)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> chunks = pieces(test.text);
    // Each text is over the limit, so a single chunk would mean that no cut was tested.
    ASSERT_GT(chunks.size(), 1u);
    for (const std::string& chunk : chunks) {
      EXPECT_FALSE(chunk.empty());
      EXPECT_LE(scalarCount(chunk), maxChunkScalars);
    }
    EXPECT_TRUE(chunksJoinBackTo(chunks, test.text));
  }
}

TEST(Pieces, ARunWithoutSpacesIsCutBetweenWholeCharacters) {
  const std::string three = "e\xCC\x81\xCC\xA3";
  std::vector<std::string> chunks = pieces(repeated(three, 1000));
  ASSERT_EQ(chunks.size(), 2u);
  // 600 characters of 3 scalars fill the limit of 1800 exactly; the other 400 make the second
  // chunk.
  EXPECT_EQ(chunks[0], repeated(three, 600));  // 1800 scalars
  EXPECT_EQ(chunks[1], repeated(three, 400));
}

TEST(SamplesOfWav, SkipsTheHeaderAndAnOddLastByte) {
  std::string wav(44, 'H');
  // The explicit length keeps the NUL bytes, at which a plain literal would end. The pairs are
  // little-endian: 32767, -32768 and 1, followed by one stray byte.
  wav += std::string("\xff\x7f\x00\x80\x01\x00\x09", 7);
  std::vector<float> samples = samplesOfWav(wav);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_FLOAT_EQ(samples[0], 1.0f);
  // Samples are divided by 32767, so the lowest one lands slightly below -1.
  EXPECT_FLOAT_EQ(samples[1], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ(samples[2], 1.0f / 32767.0f);
  EXPECT_TRUE(samplesOfWav(std::string(44, 'H')).empty());
}

TEST(FormatForPath, ChoosesByTheLowerCasedExtension) {
  // Only the last path component counts, so "dir.aif/out" has no extension. A missing or unknown
  // extension such as ".flac" gives WAV.
  const std::pair<const char*, AudioFileFormat> cases[] = {
      {"out.m4a", AudioFileFormat::m4a},   {"out.aac", AudioFileFormat::aac},     {"OUT.AIF", AudioFileFormat::aiff},
      {"a/b.aiff", AudioFileFormat::aiff}, {"out.caf", AudioFileFormat::caf},     {"out.wav", AudioFileFormat::wav},
      {"out", AudioFileFormat::wav},       {"dir.aif/out", AudioFileFormat::wav}, {"out.flac", AudioFileFormat::wav},
  };
  for (auto [path, format] : cases) EXPECT_EQ(formatForPath(path), format) << path;
}

}  // namespace
}  // namespace quillen::voxsay
