/*
 * Checks how text is divided into runs of one language by the script of its letters.
 * sentenceLanguage judges one sentence by counting letters, and languageRuns applies such a
 * judgement across a text and joins neighbours of the same language. Some scripts serve two
 * languages, so evidence from elsewhere in the text, kana for Japanese or Urdu letters for Urdu,
 * settles sentences that are ambiguous on their own.
 */
#include "engine/frontend/scripts.h"

#include "engine/frontend/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillen {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the runs to pairs of UTF-8 strings, which compare directly and print readably on
// failure.
Pairs runs(const std::string& text) {
  Pairs out;
  for (const LanguageRun& run : languageRuns(fromUtf8(text))) out.emplace_back(run.lang, toUtf8(run.text));
  return out;
}

// A sentence without letters has no language of its own: "123." joins the run before it, or the
// one after it at the start, and is "en" when it stands alone. The larger count wins, so four Han
// characters against two Hangul give "zh". The Urdu letter in the last sentence of one case turns
// its first sentence to "ur" as well.
TEST(LanguageRuns, Cases) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"Hello world.", {{"en", "Hello world."}}},
      {"Hello there. Привет, мир.", {{"en", "Hello there."}, {"ru", "Привет, мир."}}},
      {"Hello.\nWorld.", {{"en", "Hello.\nWorld."}}},
      {"  Hello.  ", {{"en", "  Hello.  "}}},
      {"今日は晴れ。東京大学。", {{"ja", "今日は晴れ。東京大学。"}}},
      {"你好。谢谢。", {{"zh", "你好。谢谢。"}}},
      {"123.", {{"en", "123."}}},
      {"", {}},
      {" \n\t ", {}},
      {"123. Привет.", {{"ru", "123. Привет."}}},
      {"Hi. 123. Привет.", {{"en", "Hi. 123."}, {"ru", "Привет."}}},
      {"大韓民國 만세", {{"zh", "大韓民國 만세"}}},
      {"안녕하세요. Hello there.", {{"ko", "안녕하세요."}, {"en", "Hello there."}}},
      // Sentences of a run are rejoined: by nothing for ja/zh, by one space otherwise;
      // line breaks between them are not kept.
      {"One.\r\nTwo. 你好。\n谢谢。\nThree.", {{"en", "One. Two."}, {"zh", "你好。谢谢。"}, {"en", "Three."}}},
      {"نعم. Yes. نعم.", {{"ar", "نعم."}, {"en", "Yes."}, {"ar", "نعم."}}},
      {"نعم. Yes. ہاں.", {{"ur", "نعم."}, {"en", "Yes."}, {"ur", "ہاں."}}},
      {"नमस्ते। Hello.", {{"hi", "नमस्ते।"}, {"en", "Hello."}}},
  };
  for (const Case& c : cases) EXPECT_EQ(runs(c.text), c.expected) << c.text;
}

// The ja and ur flags carry what is known from the whole text, and they change the answer for Han
// and Arabic letters only in these cases. No letters gives no value, which leaves the choice to
// the caller.
TEST(SentenceLanguage, CountsAndTies) {
  struct Case {
    std::string sentence;
    bool ja, ur;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"abc где", false, false, "ru"},  // Latin and Cyrillic tie: ru comes first
      {"абв ابت", false, false, "ar"},  // Cyrillic and Arabic tie: ar comes first
      {"ابت", false, true, "ur"},
      {"ابت", false, false, "ar"},
      {"東京", true, false, "ja"},  // kanji only, but kana elsewhere in the text
      {"東京", false, false, "zh"},
      {"ਸਤਿ", false, false, "pa"},
      {"বাংলা", false, false, "bn"},
      {"Ünïcödé", false, false, "en"},
      {"123 !?", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sentenceLanguage(fromUtf8(c.sentence), c.ja, c.ur), c.expected) << c.sentence;
}

// Kana and Han count, Hangul does not, and empty text is false rather than an error.
TEST(CjkStart, FirstCharacterOnly) {
  EXPECT_TRUE(cjkStart(fromUtf8("こんにちは")));
  EXPECT_TRUE(cjkStart(fromUtf8("元気?")));
  EXPECT_FALSE(cjkStart(fromUtf8("A元")));
  EXPECT_FALSE(cjkStart(fromUtf8("안녕")));
  EXPECT_FALSE(cjkStart(fromUtf8("")));
}

}  // namespace
}  // namespace quillen
