// The "language" field of the speech requests.
#include "quillen_voice/languages.h"

#include <gtest/gtest.h>

namespace quillen::voice {
namespace {

using nlohmann::json;

// The file order ru, en, de comes back as de, en, ru.
TEST(VoiceLanguages, SortedKeysOfTheLanguagesObject) {
  EXPECT_EQ(languagesFromConfig(R"({"languages": {"ru": {}, "en": {}, "de": {}}})"),
            (std::vector<std::string>{"de", "en", "ru"}));
  // An empty object is a known list with nothing in it. That differs from the results below, where
  // no list could be read at all.
  EXPECT_EQ(languagesFromConfig(R"({"languages": {}})"), std::vector<std::string>{});
  EXPECT_FALSE(languagesFromConfig(R"({"languages": ["en"]})"));
  EXPECT_FALSE(languagesFromConfig(R"({})"));
  EXPECT_FALSE(languagesFromConfig("not json"));
  EXPECT_FALSE(languagesFromConfig("[]"));
}

TEST(RequestLanguage, Message) {
  EXPECT_EQ(languageMessage(std::vector<std::string>{"de", "en", "ru"}),
            "language must be one of ['de', 'en', 'ru'] or \"auto\"");
  // A list that could not be read is written like an empty one.
  EXPECT_EQ(languageMessage(std::nullopt), "language must be one of [] or \"auto\"");
}

TEST(RequestLanguage, CaseTable) {
  const std::optional<std::vector<std::string>> known = std::vector<std::string>{"de", "en", "ru"};
  const std::optional<std::vector<std::string>> unknown;
  struct Case {
    std::optional<json> value;  // none: the key is absent
    // Points at one of the two lists above. Without a known list any string is accepted, but a
    // value of another type is still refused.
    const std::optional<std::vector<std::string>>* list;
    bool accepted;
    // An accepted case without a code leaves the language to be chosen automatically.
    std::optional<std::string> code;
  };
  // The text is trimmed of spaces and tabs, lower-cased and cut at the first "-" or "_" after any
  // leading ones: "EN_gb" gives "en", and so does "--en". A lone "-" leaves an empty code, which
  // passes when there is no list to check against.
  const std::vector<Case> cases = {
      {std::nullopt, &known, true, std::nullopt},
      {json(nullptr), &known, true, std::nullopt},
      {json("auto"), &known, true, std::nullopt},
      {json("AUTO"), &known, true, std::nullopt},
      {json(" \tauto  "), &known, true, std::nullopt},
      {json(""), &known, true, std::nullopt},
      {json("   "), &known, true, std::nullopt},
      {json("en"), &known, true, "en"},
      {json("en-US"), &known, true, "en"},
      {json("EN_gb"), &known, true, "en"},
      {json(" de "), &known, true, "de"},
      {json("--en"), &known, true, "en"},
      {json("en\n"), &known, false, std::nullopt},  // line breaks are not trimmed
      {json("xx"), &known, false, std::nullopt},
      {json("xx"), &unknown, true, "xx"},
      {json("-"), &unknown, true, ""},
      {json(7), &known, false, std::nullopt},
      {json(7), &unknown, false, std::nullopt},
      {json(true), &unknown, false, std::nullopt},
      {json::array({"en"}), &known, false, std::nullopt},
      {json::object(), &known, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value->dump() : "(absent)");
    // An absent key arrives as a null pointer and a JSON null as a value; the first two cases show
    // that both mean the same.
    const json* value = c.value ? &*c.value : nullptr;
    if (c.accepted) {
      EXPECT_EQ(requestLanguage(value, *c.list), c.code);
    } else {
      try {
        requestLanguage(value, *c.list);
        // Reached when nothing was thrown; without it a wrongly accepted value would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const LanguageError& error) {
        // The message is built from the same list as the check, so it ends in "[]" form for the
        // unknown list.
        EXPECT_EQ(error.what(), languageMessage(*c.list));
      }
    }
  }
}

}  // namespace
}  // namespace quillen::voice
