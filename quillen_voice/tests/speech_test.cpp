// Pure parts of one-shot speech: the cache, its key and the reply header texts.
#include "quillen_voice/speech.h"

#include <gtest/gtest.h>

namespace quillen::voice {
namespace {

// The second member stays empty, because these tests tell entries apart by the wav text alone.
SharedSpokenText spoken(const std::string& wav) { return std::make_shared<const SpokenText>(SpokenText{wav, {}}); }

TEST(SpeechCache, DropsTheLeastRecentlyUsed) {
  SpeechCache cache;
  // The limit comes with each store, and the generation says which state of the cache the speech
  // was made for.
  cache.store("a", spoken("A"), 2, cache.generation());
  cache.store("b", spoken("B"), 2, cache.generation());
  ASSERT_TRUE(cache.find("a"));  // "a" is now the most recent
  // This third entry exceeds the limit of 2. The find above refreshed "a", so "b" has gone unused
  // longest and is dropped, although "a" was stored first.
  cache.store("c", spoken("C"), 2, cache.generation());
  EXPECT_FALSE(cache.find("b"));
  EXPECT_EQ(cache.find("a")->wav, "A");
  EXPECT_EQ(cache.find("c")->wav, "C");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(SpeechCache, StoringAgainReplacesWithoutASecondEntry) {
  SpeechCache cache;
  cache.store("a", spoken("1"), 300, cache.generation());
  cache.store("a", spoken("2"), 300, cache.generation());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("a")->wav, "2");
  // The limit of 1 applies to what is already held as well: "a" and "b" would make two, so "a"
  // goes.
  cache.store("b", spoken("B"), 1, cache.generation());  // "a" was used least recently
  EXPECT_FALSE(cache.find("a"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.find("b"));
}

TEST(SpeechCache, AfterCapacityOthersTheFirstIsGone) {
  SpeechCache cache;
  cache.store("first", spoken("F"), 300, cache.generation());
  // With "first" this makes 301 stores under a limit of 300, so exactly one entry has to go.
  for (int i = 0; i < 300; ++i) cache.store("other" + std::to_string(i), spoken("O"), 300, cache.generation());
  EXPECT_FALSE(cache.find("first"));
  EXPECT_EQ(cache.size(), 300u);
}

// A synthesis that began before the pronunciation list changed finishes after the
// change emptied the cache: keeping it would serve the old list's speech.
TEST(SpeechCache, SpeechMadeBeforeAClearIsNotStored) {
  SpeechCache cache;
  std::uint64_t before = cache.generation();
  cache.store("kept", spoken("K"), 300, before);
  cache.clear();
  // The clear moved the generation on, so a store that still carries the old number is ignored.
  cache.store("stale", spoken("S"), 300, before);
  EXPECT_FALSE(cache.find("stale"));
  EXPECT_EQ(cache.size(), 0u);
  // A store with the current generation is accepted again, so a clear refuses only older work.
  cache.store("fresh", spoken("F"), 300, cache.generation());
  EXPECT_EQ(cache.find("fresh")->wav, "F");
}

TEST(SpeechCacheKey, RatesThatPrintAlikeShareAKey) {
  // The key holds the rate with two decimals: 1.001 and 1.004 both print as 1.00, while 1.006
  // prints as 1.01.
  EXPECT_EQ(speechCacheKey("hi", "jon", 1.001, std::nullopt), speechCacheKey("hi", "jon", 1.004, std::nullopt));
  EXPECT_NE(speechCacheKey("hi", "jon", 1.001, std::nullopt), speechCacheKey("hi", "jon", 1.006, std::nullopt));
  // The length must be given, since a string built from a bare literal would end at the first NUL.
  // It is 4 + 5 + 5 + 2 = 16. The literal is split because "\01" in one piece would be read as a
  // single octal escape.
  EXPECT_EQ(speechCacheKey("hi", "jon", 1, std::nullopt), std::string("jon\0"
                                                                      "1.00\0"
                                                                      "auto\0"
                                                                      "hi",
                                                                      16));
  // A named language takes the place of "auto", so the length is 4 + 5 + 3 + 2 = 14.
  EXPECT_EQ(speechCacheKey("hi", "jon", 1, "en"), std::string("jon\0"
                                                              "1.00\0"
                                                              "en\0"
                                                              "hi",
                                                              14));
  // The separators keep fields apart.
  EXPECT_NE(speechCacheKey("a", "jon", 1, std::nullopt), speechCacheKey("", "jon", 1, "auto\0a"));
}

TEST(RateText, PrintsLikePercentG) {
  // Six significant digits are kept and trailing zeros dropped, unlike the two fixed decimals in
  // the cache key.
  const std::vector<std::pair<double, std::string>> cases = {{1, "1"}, {1.25, "1.25"},     {0.5, "0.5"},
                                                             {2, "2"}, {1.0005, "1.0005"}, {0.3333333333, "0.333333"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(rateText(rate), text);
}

TEST(WordsHeader, ShiftedOffsetsAndThreeDecimals) {
  EXPECT_EQ(wordsHeader({}, 3), "[]");
  // With a shift of 3, offsets 0 to 5 become 3 to 8 and 6 to 11 become 9 to 14. The time 1.0005
  // prints as 1.000 because the nearest double lies just below the halfway point.
  std::vector<WordTime> words = {{0, 5, 0.0, 0.41234}, {6, 11, 0.5, 1.0005}};
  EXPECT_EQ(wordsHeader(words, 3),
            "[{\"s\":3,\"e\":8,\"t0\":0.000,\"t1\":0.412},{\"s\":9,\"e\":14,\"t0\":0.500,\"t1\":1.000}]");
}

}  // namespace
}  // namespace quillen::voice
