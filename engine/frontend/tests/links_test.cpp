/*
 * Checks how web and mail addresses in English text are found, cut to size and turned into words.
 * trimLink takes closing punctuation off a candidate, linkReading turns a link into a list of
 * words or gives no value, and applyMapped does the whole job inside running text and keeps the
 * offset map. The lexicons are built from empty word and acronym lists, so changes in the output
 * come from the rules. The last group runs long or awkward input through the link pattern to show
 * that the search ends and still finds real links.
 */
#include <gtest/gtest.h>

#include "engine/frontend/arpabet.h"
#include "engine/frontend/english_lexicon.h"
#include "engine/frontend/tests/english_fixture.h"

namespace quillen {
namespace {

using testing::makeLexicon;
using testing::TempFolder;
using testing::u16;
using testing::utf8;

std::string joined(const std::optional<std::vector<icu::UnicodeString>>& words) {
  if (!words) return "<none>";
  std::string text;
  for (const icu::UnicodeString& word : *words) text += (text.empty() ? "" : " ") + utf8(word);
  return text;
}

// The letters of a spelled label share one pair of slashes, unlike an acronym in running text,
// where each letter has its own.
std::string spelledIpa(const char* letters) { return "/" + arpaToIPA(spellArpa(letters, "")) + "/"; }

class Links : public ::testing::Test {
 protected:
  // folder is declared before en, so it exists when the lexicon files are written into it.
  Links() : en(makeLexicon(folder, "", "", testing::linkRules())) {}
  std::string spoken(const std::string& text) const { return utf8(en.applyMapped(u16(text)).text); }
  TempFolder folder;
  EnglishLexicon en;
};

TEST(TrimLink, TrailingPunctuationAndUnpairedClosers) {
  struct Case {
    const char* link;
    const char* trimmed;
  };
  // A closing bracket stays while it has an opening partner inside the link. In
  // "example.com/a_(b))." the full stop goes, then one ")", and the other stays because it closes
  // "(b". A link made of punctuation alone ends up empty.
  const Case cases[] = {
      {"example.com.", "example.com"},
      {"example.com).", "example.com"},
      {"example.com/a_(b)", "example.com/a_(b)"},
      {"example.com/a_(b)).", "example.com/a_(b)"},
      {"example.com/x]", "example.com/x"},
      {"example.com/[x]", "example.com/[x]"},
      {"example.com\u201D\u2019!?;:,'\"", "example.com"},
      {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8(trimLink(u16(c.link))), c.trimmed) << c.link;
}

// Each removed closer used to recount the whole link, so a long run of them
// held the engine thread for seconds.
TEST(TrimLink, LongRunOfClosersIsNotRecountedPerCloser) {
  const std::string closers(100000, ')');
  EXPECT_EQ(utf8(trimLink(u16("example.com" + closers))), "example.com");
  // The full stop and both "]" go, then 99999 of the 100000 ")" go. The last one stays, as it is
  // the partner of the "(" before "a".
  EXPECT_EQ(utf8(trimLink(u16("example.com/(a" + closers + "]]."))), "example.com/(a)");
  EXPECT_EQ(utf8(trimLink(u16("example.com/[a" + std::string(100000, ']')))), "example.com/[a]");
}

TEST_F(Links, LinkReadingTable) {
  struct Case {
    std::string link;
    std::string words;
  };
  const Case cases[] = {
      {"example.com", "example dot com"},
      {"example.com/path", "example dot com link"},
      {"https://www.example.com:8080/a?b=c#d", "example dot com link"},
      {"www.example.com", "example dot com link"},
      {"news.example.com", "example dot com"},
      {"news.example.co.uk", "example dot co dot uk"},
      {"example.co.uk", "example dot co dot uk"},
      {"a.b.example.org", "example dot org"},
      {"jane.doe@mail.example.com", "email at example dot com"},
      {"https://user:pw@example.com/x", "example dot com link"},
      {"10.0.0.1", "10 dot 0 dot 0 dot 1"},
      {"http://192.168.1.20:80/", "192 dot 168 dot 1 dot 20 link"},
      {"bbc.com", spelledIpa("BBC") + " dot com"},
      {"x.com", "x dot com"},
      {"my-site.io", "my site dot io"},
      {"site2.io", "site2 dot io"},
      {"Example.COM", "example dot com"},
      {"...", "<none>"},
      {"http:///path", "<none>"},
      {"localhost", "localhost"},
      {"ftp://host", "host link"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(en.linkReading(u16(c.link))), c.words) << c.link;
}

TEST_F(Links, SpellLabelsAreSpelledEvenWithVowels) {
  TempFolder other;
  Pronunciations rules = testing::linkRules();
  // The label is listed in lower case, while the expected reading is built from the capitals
  // "IBM".
  rules.links.spellLabels = {"ibm"};
  EnglishLexicon withLabels = makeLexicon(other, "", "", rules);
  EXPECT_EQ(joined(withLabels.linkReading(u"ibm.com")), spelledIpa("IBM") + " dot com");
}

TEST_F(Links, FoundInTextTrimmedAndMappedToTheLinkStart) {
  MappedText out = en.applyMapped(u16("Go to example.com."));
  EXPECT_EQ(utf8(out.text), "Go to example dot com.");
  // The link starts at 6 and has 11 characters, so the full stop after it is at 17. The 15
  // characters of the reading share the link's start.
  std::vector<int32_t> expected = {0, 1, 2, 3, 4, 5};
  expected.insert(expected.end(), 15, 6);  // "example dot com"
  expected.push_back(17);                  // the full stop keeps its own offset
  EXPECT_EQ(out.map, expected);
}

TEST_F(Links, LinksInText) {
  struct Case {
    const char* text;
    const char* spoken;
  };
  // Brackets and quotes around a link belong to the sentence and stay. Inside a tag the address is
  // copied untouched; the same address between the tags is read.
  const Case cases[] = {
      {"Mail jane@example.org today", "Mail email at example dot org today"},
      {"(see https://example.com/a_(b))", "(see example dot com link)"},
      {"\"www.example.com\"", "\"example dot com link\""},
      {"foo.bar", "foo.bar"},                                   // no listed domain
      {"x@example.com/path", "email at example dot com/path"},  // the address ends before "/"
      {"Dr. Smith said hmm.", "Dr. Smith said hmm."},
      {"Visit EXAMPLE.COM now", "Visit example dot com now"},
      {"a-b.example.com-x", "a-b.example.com-x"},  // followed by "-": no bare domain
      {"<a href=\"example.com\">example.com</a>", "<a href=\"example.com\">example dot com</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.text), c.spoken) << c.text;
}

TEST(LinkPatternMends, EmptyDomainListLeavesPlainWordsAlone) {
  TempFolder folder;
  Pronunciations rules;
  // An empty alternative in a regular expression matches anywhere, so if one got into the pattern,
  // "Dr." or "hmm." could pass as a domain. Links with a scheme do not depend on this list and are
  // still read.
  rules.links.bareDomainTlds = {"", ""};
  EnglishLexicon en = makeLexicon(folder, "", "", rules);
  EXPECT_EQ(utf8(en.applyMapped(u16("Dr. Smith said hmm. See http://example.com")).text),
            "Dr. Smith said hmm. See example dot com link");
  // An empty entry beside a real one must not spoil it: "a.com" is read and "hmm." is not.
  rules.links.bareDomainTlds = {"com", ""};
  EnglishLexicon withEmptyEntry = makeLexicon(folder, "", "", rules);
  EXPECT_EQ(utf8(withEmptyEntry.applyMapped(u16("Dr. Smith said hmm. a.com")).text), "Dr. Smith said hmm. a dot com");
}

TEST(LinkPatternMends, DottedRunsOfShortLabelsDoNotBacktrackExponentially) {
  TempFolder folder;
  EnglishLexicon en = makeLexicon(folder, "", "", testing::linkRules());
  std::string section = "Section 1";
  for (int i = 2; i <= 60; ++i) section += "." + std::to_string(i);
  section += ". ok";
  EXPECT_EQ(utf8(en.applyMapped(u16(section)).text), section);
  // The 61 labels before "com" form a single link, of which the last "ab" is spoken. This also
  // shows that the search finished, because a search stopped by the time limit would leave the
  // link as written.
  std::string labels = "see";
  for (int i = 0; i < 60; ++i) labels += ".ab";
  EXPECT_EQ(utf8(en.applyMapped(u16(labels + ".com")).text), "ab dot com");
}

TEST(LinkPatternMends, LongRunsStayLinearAndStillFindTheirLinks) {
  TempFolder folder;
  EnglishLexicon en = makeLexicon(folder, "", "", testing::linkRules());
  // These units are built from characters that occur in addresses, so each place in the run could
  // be the start of a link.
  for (std::string unit : {"a.", "ab+", "a@", "a-", "1."}) {
    std::string run;
    while (run.size() < 100000) run += unit;
    std::string text = "x " + run + " then example.com";
    MappedText out = en.applyMapped(u16(text));
    std::string spoken = utf8(out.text);
    // "then example dot com" has 20 characters. Finding it after the run shows that the search got
    // past about 100000 characters without giving up.
    EXPECT_EQ(spoken.substr(spoken.size() - 20), "then example dot com") << unit;
  }
}

TEST(LinkPatternMends, TheMatcherTimeLimitReadsTheSegmentAsPlainText) {
  // A domain entry that backtracks exponentially stands in for any pattern that runs away.
  TempFolder folder;
  Pronunciations rules;
  // Sixty "a" can be split into ones and twos in more than two trillion ways, and as "!" follows
  // instead of "z", a backtracking matcher would try them in turn.
  rules.links.bareDomainTlds = {"(?:a|aa)+z", "com"};
  EnglishLexicon en = makeLexicon(folder, "", "", rules);
  std::string text = "see site.com and x." + std::string(60, 'a') + "!";
  MappedText out = en.applyMapped(u16(text));
  // "site.com" comes before the costly part but stays unread too, since the whole segment falls
  // back to plain text. The next call reads it, so the limit does not carry over from one call to
  // the next.
  EXPECT_EQ(utf8(out.text), text);
  EXPECT_EQ(utf8(en.applyMapped(u16("see site.com")).text), "see site dot com");
}

}  // namespace
}  // namespace quillen
