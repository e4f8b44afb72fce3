// The engine end to end on a tiny generated test voice.
#include "engine/model/orvel_tts.h"

#include "engine/array/pool.h"
#include "engine/array/runtime.h"
#include "engine/frontend/unicode_text.h"
#include "engine/model/aligner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_folder.h"
#include "testing/test_voice.h"

namespace quillen {
namespace {

namespace fs = std::filesystem;

using quillen::testing::TempFolder;
using quillen::testing::TestVoiceOptions;

// Writes a tiny test voice of seed 3 whose generation ends at `endAtFrame` or is
// biased by `endCodeBias`.
::testing::AssertionResult makeTestVoice(const fs::path& folder, std::optional<int> endAtFrame,
                                         std::optional<float> endCodeBias = std::nullopt) {
  TestVoiceOptions options;
  options.folder = folder;
  options.seed = 3;
  options.endAtFrame = endAtFrame;
  options.endCodeBias = endCodeBias;
  // A thrown error becomes a failed assertion result, so the caller's ASSERT_TRUE stops its test
  // with the reason in the message.
  try {
    quillen::testing::makeTestVoice(options);
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "cannot write the test voice: " << error.what();
  }
  return ::testing::AssertionSuccess();
}

// Runs first, before the array layer starts any thread: it changes the environment.
TEST(OrvelTTSLoad, NoFolderAndNoHubCacheIsModelNotFound) {
  const TempFolder temporary("quillen-hub");
  const fs::path& empty = temporary.path();
  const char* saved = std::getenv("HF_HOME");
  // The value is copied because the setenv below may overwrite or free the storage that getenv
  // returned.
  const std::string previous = saved ? saved : "";
  setenv("HF_HOME", empty.c_str(), 1);
  try {
    OrvelTTS tts;
    // Reached only when the constructor throws nothing; without it a successful load would pass
    // the test unnoticed.
    ADD_FAILURE() << "loaded without a model";
  } catch (const OrvelError& e) {
    EXPECT_EQ(e.kind(), OrvelError::Kind::modelNotFound);
    EXPECT_STREQ(e.what(), "Orvel-TTS model not found in the Hugging Face cache (models--Tovik--Orvel-TTS)");
  }
  // An unset variable and an empty one both leave `previous` empty, so `saved` decides whether to
  // set the variable again or remove it.
  if (saved)
    setenv("HF_HOME", previous.c_str(), 1);
  else
    unsetenv("HF_HOME");
}

TEST(OrvelTTSLoad, MissingFilesPassTheirErrorsOn) {
  const TempFolder temporary("quillen-voice");
  const fs::path& empty = temporary.path();
  EXPECT_THROW(OrvelTTS{empty}, std::exception);
}

// One voice and one engine serve all tests of this fixture, so the voice is written and loaded
// once. The pronunciation list is engine state that outlives a test, which is why SetUp clears it
// before each one.
class OrvelTTSTest : public ::testing::Test {
 protected:
  static constexpr int framesPerUtterance = 12;

  static void SetUpTestSuite() {
    folder = new TempFolder("quillen-test-voice");
    const ::testing::AssertionResult made = makeTestVoice(folder->path(), framesPerUtterance);
    // A failure here returns at once and leaves `tts` null, which SetUp checks before it uses the
    // engine.
    ASSERT_TRUE(made);
    tts = new OrvelTTS(folder->path(), 8);
  }
  static void TearDownTestSuite() {
    // The engine goes before the folder, so its files exist for as long as it does. Both pointers
    // may be null after a failed setup, and deleting null does nothing.
    delete tts;
    delete folder;
  }
  void SetUp() override {
    ASSERT_NE(tts, nullptr) << "the test voice did not load";
    tts->setUserPronunciations({});
  }

  static TempFolder* folder;
  static OrvelTTS* tts;
};

TempFolder* OrvelTTSTest::folder = nullptr;
OrvelTTS* OrvelTTSTest::tts = nullptr;

TEST_F(OrvelTTSTest, SameTextAndSeedGiveIdenticalSamplesAndWords) {
  const std::string text = "Hello there, my friend. How are you today?";
  const SpeechWithWords first = tts->synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt);
  const SpeechWithWords second = tts->synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt);
  ASSERT_FALSE(first.samples.empty());
  // Exact float equality is meant: equal text, voice and seed must repeat every sample, not merely
  // come close.
  EXPECT_EQ(first.samples, second.samples);
  EXPECT_EQ(first.words, second.words);
  // The voice name is matched lower-cased.
  EXPECT_EQ(tts->synthesizeWithWords(text, "JON", 0, 0.3, std::nullopt).samples, first.samples);
  // Another seed draws other codes.
  EXPECT_NE(tts->generate(text, "jon", 1, std::nullopt)[0].codes, tts->generate(text, "jon", 0, std::nullopt)[0].codes);
}

TEST_F(OrvelTTSTest, WordsAreInTextOrderWithinTheTextAndTheAudio) {
  const std::string text = "One two three four five six.";
  const SpeechWithWords speech = tts->synthesizeWithWords(text, std::nullopt, 0, 0.3, "en");
  const double duration = static_cast<double>(speech.samples.size()) / tts->cfg.sampleRate;
  ASSERT_FALSE(speech.words.empty());
  // Starting at -1 lets the first word begin at offset 0 and still pass the strict comparison,
  // which also rules out two entries with the same start.
  int previousStart = -1;
  for (const WordTime& w : speech.words) {
    EXPECT_GT(w.start, previousStart);
    EXPECT_LT(w.start, w.end);
    // `end` is exclusive, so it may equal the text's length. The text is ASCII, so its byte count
    // is also its character count.
    EXPECT_LE(w.end, static_cast<int>(text.size()));
    EXPECT_NE(text[static_cast<size_t>(w.start)], ' ');
    EXPECT_LE(w.t0, w.t1);
    EXPECT_GE(w.t0, 0);
    EXPECT_LE(w.t0, duration + 0.1);  // a crowded final run may reach 0.08 s past the end
    previousStart = w.start;
  }
}

TEST_F(OrvelTTSTest, UtterancesAreJoinedByTheGapAndWordTimesShiftedByIt) {
  // Two languages: two utterances.
  const std::string text = "Hello there. Привет, мир.";
  const std::vector<Utterance> utterances = tts->generate(text, "jon", 0, std::nullopt);
  ASSERT_EQ(utterances.size(), 2u);
  // Each utterance decoded alone is the reference for its stretch of the joined speech.
  const std::vector<float> first = tts->decode(utterances[0]);
  const std::vector<float> second = tts->decode(utterances[1]);

  const SpeechWithWords speech = tts->synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt);
  // The gap is 0.3 s * 24000 = 7200 zero samples, placed between the utterances and not before the
  // first or after the last. The size is asserted first because the checks below index by it.
  ASSERT_EQ(speech.samples.size(), first.size() + 7200 + second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), speech.samples.begin()));
  for (size_t i = first.size(); i < first.size() + 7200; ++i) ASSERT_EQ(speech.samples[i], 0.0f) << i;
  EXPECT_TRUE(std::equal(second.begin(), second.end(), speech.samples.begin() + first.size() + 7200));
  // Words of the second utterance start after the first one and the gap.
  const double secondStart = (first.size() + 7200) / 24000.0;
  for (const WordTime& w : speech.words) {
    // "Hello there. " takes 13 characters, so words from offset 13 on belong to the second
    // utterance.
    if (w.start >= 13) {
      EXPECT_GE(w.t0, secondStart) << w.start;
    }
  }

  // A gap of 0 is valid and joins the utterances with no silence between them.
  const SpeechWithWords noGap = tts->synthesizeWithWords(text, "jon", 0, 0, std::nullopt);
  EXPECT_EQ(noGap.samples.size(), first.size() + second.size());
}

TEST_F(OrvelTTSTest, WordTimesAreTheAlignerTimesShiftedByTheTrimmedAudioAndGapBefore) {
  // "Hello there. Привет, мир." is two utterances; its words, and the words
  // that follow punctuation ("Привет," after "there.", "мир." after "Привет,").
  const std::string text = "Hello there. Привет, мир.";
  // Each range is a start and a length in characters, not UTF-8 bytes: "Привет," starts at 13 and
  // has 7 characters, and "мир." starts at 21, after the space at 20.
  const std::vector<TextRange> words = {{0, 5}, {6, 6}, {13, 7}, {21, 4}};
  const std::set<int> afterPunctuation = {2, 3};
  const std::vector<Utterance> utterances = tts->generate(text, "jon", 0, std::nullopt);
  ASSERT_EQ(utterances.size(), 2u);

  std::vector<WordTime> expected;
  // Counts the samples of the joined speech before the current utterance, gaps included.
  size_t offset = 0;
  for (const Utterance& u : utterances) {
    if (offset > 0) offset += 7200;  // 0.3 s at 24 kHz
    const std::vector<float> samples = tts->decode(u);
    // The aligner gets the whole word list for each utterance and returns times measured from the
    // start of that utterance's samples; `t.word` is an index into `words`.
    for (const AlignedWord& t : Aligner::align(u.attention, u.tokenStarts, u.text.length(), u.source, words,
                                               afterPunctuation, samples, 24000, tts->cfg.frameRate)) {
      const TextRange& r = words[static_cast<size_t>(t.word)];
      // Dividing the offset by the rate gives the utterance's start in seconds. If the first
      // utterance had 24000 samples, the second would start at 31200 / 24000 = 1.3 s, and a word
      // at 0.2 s in it would be expected at 1.5 s.
      expected.push_back({r.location, r.location + r.length, offset / 24000.0 + t.t0, offset / 24000.0 + t.t1});
    }
    offset += samples.size();
  }
  ASSERT_EQ(expected.size(), 4u) << "every word is timed once";
  EXPECT_EQ(tts->synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt).words, expected);
}

TEST_F(OrvelTTSTest, EachUtteranceGetsItsOwnSeed) {
  // "Hello there." drawn first (seed 0) matches it alone; drawn second (seed 7919) it differs.
  const std::vector<Utterance> alone = tts->generate("Hello there.", "jon", 0, std::nullopt);
  // The same sentence is placed first in one text and second in the other, so its position is what
  // changes its seed.
  const std::vector<Utterance> first = tts->generate("Hello there. Привет.", "jon", 0, std::nullopt);
  const std::vector<Utterance> second = tts->generate("Привет. Hello there.", "jon", 0, std::nullopt);
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].codes, alone[0].codes);
  // Equal spoken text shows that the differing codes below come from the seed and not from another
  // reading of the sentence.
  EXPECT_EQ(second[1].text, alone[0].text);
  EXPECT_NE(second[1].codes, alone[0].codes);
}

TEST_F(OrvelTTSTest, UnknownVoiceAndLanguageGiveTheirExactTexts) {
  struct Case {
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::string message;
  };
  // The messages also fix how names are normalised: the voice is reported in lower case, while the
  // language loses its outer spaces but keeps its case.
  const std::vector<Case> cases = {
      {"Bob", std::nullopt, "unknown voice bob; one of aliya, jon, nina, maya, omar"},
      {"Bob", "xx", "unknown voice bob; one of aliya, jon, nina, maya, omar"},  // the voice is checked first
      {"jon", " Xx-YY ", "unknown language Xx-YY"},
  };
  for (const Case& c : cases) {
    try {
      tts->synthesizeWithWords("Hello.", c.voice, 0, 0.3, c.language);
      // ADD_FAILURE records the miss and lets the remaining cases run.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const OrvelError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // NaN has a case of its own because it compares false with every bound, so a check written as
  // "below 0 or above the limit" would let it through.
  for (double gap : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 3601.0})
    EXPECT_THROW(tts->synthesizeWithWords("Hello.", "jon", 0, gap, std::nullopt), std::invalid_argument) << gap;
}

TEST_F(OrvelTTSTest, LanguageCodesWithRegionOrAutoAreAccepted) {
  const SpeechWithWords plain = tts->synthesizeWithWords("Hello.", "jon", 0, 0.3, "en");
  // Case, the underscore and the region make no difference: "EN_us" must speak exactly as "en"
  // does.
  EXPECT_EQ(tts->synthesizeWithWords("Hello.", "jon", 0, 0.3, "EN_us").samples, plain.samples);
  EXPECT_EQ(tts->synthesizeWithWords("Hello.", "jon", 0, 0.3, "Auto").samples,
            tts->synthesizeWithWords("Hello.", "jon", 0, 0.3, std::nullopt).samples);
}

TEST_F(OrvelTTSTest, NothingToSayGivesNoSamplesAndNoWords) {
  // Blank text is not an error, and no gap silence may be returned for it.
  for (const char* text : {"", "   ", "\n\n"}) {
    const SpeechWithWords speech = tts->synthesizeWithWords(text, "jon", 0, 0.3, std::nullopt);
    EXPECT_TRUE(speech.samples.empty()) << text;
    EXPECT_TRUE(speech.words.empty()) << text;
  }
}

TEST_F(OrvelTTSTest, UserPronunciationsTakeEffectOnTheNextCall) {
  const std::string text = "Quillen speaks.";
  // SetUp has cleared the list, so this is the reading without any user entry.
  const std::vector<Utterance> before = tts->generate(text, "jon", 0, "en");
  tts->setUserPronunciations({{"Quillen", "kwill en"}});
  const std::vector<Utterance> after = tts->generate(text, "jon", 0, "en");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].text, before[0].text);
  EXPECT_NE(after[0].codes, before[0].codes);
  // Word offsets still point into the caller's text.
  const SpeechWithWords speech = tts->synthesizeWithWords(text, "jon", 0, 0.3, "en");
  // "Quillen" starts at 0 and "speaks" at 8. Counted in the respelling "kwill en", which is one
  // character longer, "speaks" would start at 9, so an offset into the replaced text fails here.
  for (const WordTime& w : speech.words) EXPECT_TRUE(w.start == 0 || w.start == 8) << w.start;
  // A new list replaces the old one whole.
  tts->setUserPronunciations({});
  EXPECT_EQ(tts->generate(text, "jon", 0, "en")[0].text, before[0].text);
}

TEST(OrvelTTSBudget, GenerationStopsAtTheFrameBudget) {
  // A voice whose end code is never drawn runs to the budget.
  const TempFolder temporary("quillen-endless-voice");
  const fs::path& folder = temporary.path();
  // With no end frame and a bias of -1e9 on the end code, only a frame limit can stop the
  // generation.
  ASSERT_TRUE(makeTestVoice(folder, std::nullopt, -1e9f));

  OrvelTTS tts(folder, 8);
  const std::vector<Utterance> utterances = tts.generate("Hello there.", "jon", 0, "en");
  ASSERT_EQ(utterances.size(), 1u);
  // The budget counts the scalars of the spoken text (here with an IPA reading).
  const int expected = frameBudget(scalarCount(utterances[0].text), tts.cfg.languages.at("en").charsPerSecond,
                                   tts.cfg.frameRate, tts.cfg.maxFrames);
  // Shows that the text's length sets the budget. If it equalled `maxFrames`, the next check could
  // not tell the two limits apart.
  EXPECT_LT(expected, tts.cfg.maxFrames);
  EXPECT_EQ(utterances[0].codes.size(), static_cast<size_t>(expected));
  // Every generated frame keeps its attention row, also when the budget cuts the utterance off.
  EXPECT_EQ(utterances[0].attention.size(), utterances[0].codes.size());
}

// Utterances of 30 frames: two full chunks decoded beside generation, and a
// partial one after it. The speech equals generating first and decoding
// afterwards, on any thread count and on every call.
TEST(OrvelTTSOverlap, DecodingBesideGenerationEqualsDecodingAfterwardsOnAnyThreadCount) {
  const TempFolder temporary("quillen-overlap-voice");
  ASSERT_TRUE(makeTestVoice(temporary.path(), 30));
  OrvelTTS tts(temporary.path(), 8);
  const std::string text = "Hello there. Привет, мир. Hello again, friend.";
  // The thread count is shared by the whole process, so it is saved here and put back at the end.
  const int threads = array::thread_count();

  array::set_thread_count(1);
  const std::vector<Utterance> utterances = tts.generate(text, "jon", 3, std::nullopt);
  // The language changes twice, from English to Russian and back, which gives three utterances and
  // two gaps.
  ASSERT_EQ(utterances.size(), 3u);
  std::vector<float> afterwards;
  for (size_t i = 0; i < utterances.size(); ++i) {
    ASSERT_EQ(utterances[i].codes.size(), 30u);
    // The silence goes before every utterance but the first; at 24 kHz, 0.2 s is 4800 samples.
    if (i > 0) afterwards.insert(afterwards.end(), size_t(0.2 * tts.cfg.sampleRate), 0.0f);
    const std::vector<float> samples = tts.decode(utterances[i]);
    afterwards.insert(afterwards.end(), samples.begin(), samples.end());
  }

  const SpeechWithWords first = tts.synthesizeWithWords(text, "jon", 3, 0.2, std::nullopt);
  EXPECT_EQ(first.samples, afterwards);
  for (int n : {1, 3, 8}) {
    array::set_thread_count(n);
    // The second call runs on an engine that has already spoken, so state left over from the first
    // would show as a difference.
    for (int call = 0; call < 2; ++call) {
      const SpeechWithWords speech = tts.synthesizeWithWords(text, "jon", 3, 0.2, std::nullopt);
      EXPECT_EQ(speech.samples, first.samples) << n << " threads, call " << call;
      EXPECT_EQ(speech.words, first.words) << n << " threads, call " << call;
    }
  }
  array::set_thread_count(threads);
}

// A detected language that the model folder does not list fails in the front
// end; callers still get the engine's own error, with the front end's text.
TEST(OrvelTTSLanguages, DetectedLanguageTheModelLacksIsTheEnginesUnknownLanguage) {
  const TempFolder temporary("quillen-no-russian-voice");
  const fs::path& folder = temporary.path();
  ASSERT_TRUE(makeTestVoice(folder, 4));
  nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
  // `erase` returns how many entries it removed. Requiring 1 proves that the voice did list "ru",
  // so the error below comes from its removal.
  ASSERT_EQ(config["languages"].erase("ru"), 1u);
  { std::ofstream(folder / "config.json") << config.dump(); }

  OrvelTTS tts(folder, 16);
  try {
    // No language is passed, so "ru" can only come from detection on the Cyrillic sentence.
    tts.synthesizeWithWords("Hello there. Привет, мир.", "jon", 0, 0.3, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const OrvelError& e) {
    EXPECT_EQ(e.kind(), OrvelError::Kind::unknownLanguage);
    EXPECT_EQ(e.name(), "ru");
    EXPECT_STREQ(e.what(), "unknown language ru");
  }
}

TEST(OrvelTTSLoad, PreQuantisedWeightsFileIsChosenByTheBitWidth) {
  const TempFolder temporary("quillen-weights-voice");
  const fs::path& folder = temporary.path();
  ASSERT_TRUE(makeTestVoice(folder, 4));
  // A damaged "model-8bit.safetensors" shows which file each load reads.
  { std::ofstream(folder / "model-8bit.safetensors") << "not a weights file"; }
  // At 8 bits the damaged file is picked and the load fails; the loads below succeed only because
  // they read another file.
  EXPECT_ANY_THROW(OrvelTTS(folder, 8));
  EXPECT_EQ(OrvelTTS(folder, 16).bits(), 16);  // 16 and more: always model.safetensors
  EXPECT_EQ(OrvelTTS(folder, 4).bits(), 4);    // no model-4bit file: model.safetensors, quantised at load
  EXPECT_EQ(OrvelTTS(folder, 8, folder / "model.safetensors").bits(), 8);  // an explicit file wins
}

TEST(OrvelTTSLoad, BufferCacheLimitIsLoweredTo256MiBButNeverRaised) {
  const TempFolder temporary("quillen-cache-voice");
  const fs::path& folder = temporary.path();
  ASSERT_TRUE(makeTestVoice(folder, 4));
  // Setting a limit returns the one before it, kept for the end of the test. The new 1 GiB lies
  // above 256 MiB, so the load has something to lower.
  const size_t previous = array::set_cache_limit(size_t{1} << 30);
  { OrvelTTS tts(folder, 8); }
  // The engine is already destroyed here: the lowered limit stays in force after it.
  EXPECT_EQ(array::get_cache_limit(), size_t{256} << 20);
  // 100 MiB is already under 256 MiB, so this load must leave it alone.
  array::set_cache_limit(size_t{100} << 20);
  { OrvelTTS tts(folder, 8); }
  EXPECT_EQ(array::get_cache_limit(), size_t{100} << 20);
  array::set_cache_limit(previous);
}

}  // namespace
}  // namespace quillen
