#include "engine/frontend/tokenizer.h"

#include "engine/frontend/unicode_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace quillen {
namespace {

using json = nlohmann::json;

const char* splitPattern = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// The byte alphabet, written out from its rule independently of the tokenizer.
std::string alphabet(int byte) {
  static std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
      bool same = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[b] = toUtf8(icu::UnicodeString(static_cast<UChar32>(same ? b : 0x100 + shifted++)));
    }
    return t;
  }();
  return table[byte];
}

std::string inAlphabet(const std::string& utf8) {
  std::string out;
  for (unsigned char byte : utf8) out += alphabet(byte);
  return out;
}

// A small tokenizer.json: the byte alphabet as ids 0..255, chains of merges that
// build the given words, and the chat markers as added tokens.
struct Fixture {
  json file;
  int nextId = 256;

  Fixture() {
    json vocab = json::object();
    for (int b = 0; b < 256; ++b) vocab[alphabet(b)] = b;
    file = {{"version", "1.0"},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
            {"added_tokens", json::array()},
            {"normalizer", {{"type", "NFC"}}},
            {"pre_tokenizer",
             {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", splitPattern}}}}}}}}};
  }
  // Merges joining the word's bytes left to right; returns the word's id.
  int word(const std::string& utf8) {
    std::string bytes = inAlphabet(utf8);
    std::vector<std::string> chars;
    for (unsigned char byte : utf8) chars.push_back(alphabet(byte));
    std::string left = chars[0];
    for (std::size_t i = 1; i < chars.size(); ++i) {
      file["model"]["merges"].push_back(left + " " + chars[i]);
      left += chars[i];
      if (!file["model"]["vocab"].contains(left)) file["model"]["vocab"][left] = nextId++;
    }
    return file["model"]["vocab"][bytes].get<int>();
  }
  int added(const std::string& content) {
    int id = nextId++;
    file["added_tokens"].push_back({{"id", id}, {"content", content}, {"special", true}});
    return id;
  }
  std::unique_ptr<Tokenizer> build() const { return std::make_unique<Tokenizer>(file.dump(), "tokenizer.json"); }
};

icu::UnicodeString u(const std::string& utf8) { return fromUtf8(utf8); }

std::vector<int> ids(const std::vector<TokenOffset>& tokens) {
  std::vector<int> out;
  for (const auto& t : tokens) out.push_back(t.id);
  return out;
}
std::vector<int> starts(const std::vector<TokenOffset>& tokens) {
  std::vector<int> out;
  for (const auto& t : tokens) out.push_back(t.start);
  return out;
}

TEST(Tokenizer, EmptyTextGivesNothing) {
  auto tok = Fixture().build();
  EXPECT_TRUE(tok->encode(u("")).empty());
  EXPECT_TRUE(tok->tokensWithOffsets(u("")).empty());
}

TEST(Tokenizer, MergesAndBytes) {
  Fixture f;
  int hello = f.word("hello");
  int spaceWorld = f.word(" world");
  auto tok = f.build();
  EXPECT_EQ(tok->encode(u("hello world")), (std::vector<int>{hello, spaceWorld}));
  // "hellx": no merge builds it; the chain stops at "hell", which is in the vocabulary.
  EXPECT_EQ(tok->encode(u("hellx")).size(), 2u);
  // Unmerged bytes map to their alphabet ids: "!" is byte 33, the line feed byte 10.
  EXPECT_EQ(tok->encode(u("!\n")), (std::vector<int>{33, 10}));
}

TEST(Tokenizer, AddedTokensAnywhereLongestFirst) {
  Fixture f;
  int assistant = f.word("assistant");
  int start = f.added("<|im_start|>");
  int prefix = f.added("<|im");
  int end = f.added("<|im_end|>");
  f.added("");  // empty content is ignored instead of matching everywhere
  auto tok = f.build();
  EXPECT_EQ(tok->added().size(), 3u);
  EXPECT_EQ(tok->encode(u("<|im_start|>")), (std::vector<int>{start}));
  EXPECT_EQ(tok->encode(u("<|imx")), (std::vector<int>{prefix, 'x' - 0}));
  // Inside a word too.
  EXPECT_EQ(tok->encode(u("ab<|im_end|>cd")), (std::vector<int>{'a', 'b', end, 'c', 'd'}));

  std::vector<int> prompt = tok->encode(u("<|im_start|>assistant\nhello<|im_end|>\n<|im_start|>assistant\n"));
  ASSERT_GE(prompt.size(), 5u);
  EXPECT_EQ(prompt.front(), start);
  EXPECT_EQ(prompt[prompt.size() - 5], end);
  EXPECT_EQ(prompt[prompt.size() - 2], assistant);

  // Without added-token recognition the markers are ordinary text.
  auto plain = tok->tokensWithOffsets(u("<|im_end|>"));
  EXPECT_GT(plain.size(), 1u);
  std::vector<int> plainIds = ids(plain);
  EXPECT_EQ(std::count(plainIds.begin(), plainIds.end(), end), 0);
}

TEST(Tokenizer, OffsetsIndexTheNfcForm) {
  Fixture f;
  int cafe = f.word("café");
  auto tok = f.build();
  // Decomposed e + U+0301 tokenises like the precomposed é.
  EXPECT_EQ(tok->encode(u("cafe\u0301")), (std::vector<int>{cafe}));
  EXPECT_EQ(tok->encode(u("cafe\u0301")), tok->encode(u("café")));
  auto tokens = tok->tokensWithOffsets(u("cafe\u0301 x"));
  EXPECT_EQ(ids(tokens), (std::vector<int>{cafe, ' ', 'x'}));
  // " x" is a space byte and an x: starts 4 and 5 in "café x" (NFC, é one unit).
  EXPECT_EQ(starts(tokens), (std::vector<int>{0, 4, 5}));
}

TEST(Tokenizer, TokenAfterEmojiStartsTwoUnitsLater) {
  auto tok = Fixture().build();
  // "😀" is one piece of 4 byte tokens, all starting at 0; "!" follows at 2.
  auto tokens = tok->tokensWithOffsets(u("\U0001F600!"));
  EXPECT_EQ(starts(tokens), (std::vector<int>{0, 0, 0, 0, 2}));
  // A two-byte scalar: both byte tokens start at the scalar.
  EXPECT_EQ(starts(tok->tokensWithOffsets(u("aé"))), (std::vector<int>{0, 1, 1}));
}

TEST(Tokenizer, OffsetIdsEqualEncodeIdsWithoutAddedTokens) {
  Fixture f;
  f.word("the");
  f.word(" quick");
  f.word(" fox");
  f.added("<|im_end|>");
  auto tok = f.build();
  const char* texts[] = {"the quick brown fox", "  spaced\n\nlines  ", "it's 42 ünïcode 😀 ok", "ｆｕｌｌ width"};
  for (const char* text : texts) EXPECT_EQ(ids(tok->tokensWithOffsets(u(text))), tok->encode(u(text))) << text;
}

// Real files write merges as "a b" or as ["a", "b"], and some list a merge twice:
// its rank is its first position, whichever form it takes.
TEST(Tokenizer, MergeRankIsItsFirstPositionInEitherForm) {
  struct Case {
    const char* name;
    json merges;
    std::vector<int> expected;  // ids of "abc"
  };
  const std::vector<Case> cases = {
      {"strings", json::array({"a b", "b c", "ab c"}), {302}},
      {"arrays", json::array({json::array({"b", "c"}), "a b"}), {'a', 301}},
      // Ranked by its later copy, "a b" would lose to "b c" and give a, bc.
      {"repeated merge", json::array({"a b", "b c", "a b"}), {300, 'c'}},
      {"repeated in array form", json::array({json::array({"a", "b"}), "b c", json::array({"a", "b"})}), {300, 'c'}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.file["model"]["vocab"]["ab"] = 300;
    f.file["model"]["vocab"]["bc"] = 301;
    f.file["model"]["vocab"]["abc"] = 302;
    f.file["model"]["merges"] = c.merges;
    EXPECT_EQ(f.build()->encode(u("abc")), c.expected) << c.name;
  }
}

// Added tokens are ordered longest first with a stable sort: among entries of one
// length the file's order holds, so of two entries with the same content the
// first one in the file is the one recognised. Enough entries that an unstable
// sort would reorder them.
TEST(Tokenizer, EqualLengthAddedTokensKeepFileOrder) {
  Fixture f;
  std::vector<std::pair<std::string, int>> inFile;
  for (int i = 0; i < 60; ++i) {
    std::string content = "<" + std::string(static_cast<std::size_t>(1 + i % 3), 'x') + ">";
    inFile.emplace_back(content, f.added(content));
  }
  auto tok = f.build();
  std::vector<std::pair<std::string, int>> expected = inFile;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::vector<std::pair<std::string, int>> actual;
  for (const Tokenizer::AddedToken& token : tok->added()) actual.emplace_back(toUtf8(token.content), token.id);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(tok->encode(u("<x><xxx>")), (std::vector<int>{inFile[0].second, inFile[2].second}));
}

TEST(Tokenizer, SymbolsMissingFromVocabularyAreDropped) {
  Fixture f;
  f.file["model"]["vocab"].erase(alphabet('b'));
  auto tok = f.build();
  EXPECT_EQ(tok->encode(u("abc")), (std::vector<int>{'a', 'c'}));
}

// The merge rounds exactly as described: lowest rank, every occurrence, left to
// right, overlaps skipped; used to check the heap-based merge on random tables.
std::vector<std::string> referenceMerge(std::vector<std::string> symbols, const std::map<std::string, int>& ranks) {
  while (symbols.size() >= 2) {
    int best = -1;
    std::string a, b;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto found = ranks.find(symbols[i] + " " + symbols[i + 1]);
      if (found != ranks.end() && (best < 0 || found->second < best)) {
        best = found->second;
        a = symbols[i];
        b = symbols[i + 1];
      }
    }
    if (best < 0) break;
    std::vector<std::string> rebuilt;
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == a && symbols[i + 1] == b) {
        rebuilt.push_back(a + b);
        i += 2;
      } else {
        rebuilt.push_back(symbols[i++]);
      }
    }
    symbols = rebuilt;
  }
  return symbols;
}

TEST(Tokenizer, MergeAgreesWithRoundByRoundReference) {
  std::mt19937 random(11);
  for (int table = 0; table < 40; ++table) {
    Fixture f;
    // Random merges over a three-letter alphabet, also ones whose parts
    // appear only later in the list, in arbitrary rank order.
    std::vector<std::string> symbols = {"a", "b", "c"};
    std::map<std::string, int> ranks;
    for (int m = 0; m < 12; ++m) {
      std::string left = symbols[random() % symbols.size()], right = symbols[random() % symbols.size()];
      std::string key = left + " " + right;
      if (ranks.count(key)) continue;
      ranks[key] = static_cast<int>(f.file["model"]["merges"].size());
      f.file["model"]["merges"].push_back(key);
      symbols.push_back(left + right);
      if (!f.file["model"]["vocab"].contains(left + right)) f.file["model"]["vocab"][left + right] = f.nextId++;
    }
    auto tok = f.build();
    for (int round = 0; round < 30; ++round) {
      std::string word;
      int length = 1 + static_cast<int>(random() % 16);
      for (int i = 0; i < length; ++i) word += static_cast<char>('a' + random() % 3);
      std::vector<std::string> start;
      for (char c : word) start.emplace_back(1, c);
      std::vector<int> expected;
      for (const std::string& s : referenceMerge(start, ranks))
        expected.push_back(f.file["model"]["vocab"][s].get<int>());
      ASSERT_EQ(tok->encode(u(word)), expected) << word;
    }
  }
}

TEST(Tokenizer, CacheServesRepeatsAndThreadsAgree) {
  Fixture f;
  f.word("hello");
  f.word(" world");
  auto tok = f.build();
  const icu::UnicodeString text = u("hello world, hello again world 😀 ü");
  const std::vector<int> first = tok->encode(text);
  EXPECT_EQ(tok->encode(text), first);
  std::vector<std::thread> threads;
  std::vector<char> agreed(8, false);  // not vector<bool>: its bits share words, so the threads' writes would race
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool ok = true;
      for (int i = 0; i < 50; ++i) {
        icu::UnicodeString varied = text;
        varied.append(icu::UnicodeString(static_cast<UChar32>('a' + (i % 20))));
        ok = ok && ids(tok->tokensWithOffsets(varied)) == tok->encode(varied);
        ok = ok && tok->encode(text) == first;
      }
      agreed[t] = ok;
    });
  }
  for (auto& thread : threads) thread.join();
  for (bool ok : agreed) EXPECT_TRUE(ok);
}

TEST(Tokenizer, LongPieceMergesQuickly) {
  // One 100000-letter piece: a round-by-round merge would be quadratic.
  Fixture f;
  for (const char* merge : {"a a", "aa aa", "aaaa aaaa"}) {
    f.file["model"]["merges"].push_back(merge);
  }
  f.file["model"]["vocab"]["aa"] = 300;
  f.file["model"]["vocab"]["aaaa"] = 301;
  f.file["model"]["vocab"]["aaaaaaaa"] = 302;
  auto tok = f.build();
  std::string text(100000, 'a');
  std::vector<int> result = tok->encode(u(text));
  ASSERT_EQ(result.size(), 12500u);
  EXPECT_EQ(result.front(), 302);
}

TEST(Tokenizer, RejectsMalformedFiles) {
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    const char* mention;
  };
  const std::vector<Case> cases = {
      {"top level", [](json& j) { j = json::array(); }, "top level: expected an object"},
      {"model missing", [](json& j) { j.erase("model"); }, "model: missing"},
      {"model not object", [](json& j) { j["model"] = 3; }, "model: expected an object"},
      {"vocab not object", [](json& j) { j["model"]["vocab"] = json::array(); }, "model.vocab: expected an object"},
      {"vocab id not integer", [](json& j) { j["model"]["vocab"]["x"] = "1"; },
       "model.vocab[\"x\"]: expected an integer id"},
      {"vocab id fractional", [](json& j) { j["model"]["vocab"]["x"] = 1.5; }, "expected an integer id"},
      {"vocab id huge", [](json& j) { j["model"]["vocab"]["x"] = 1e12; }, "id out of range"},
      {"vocab id negative", [](json& j) { j["model"]["vocab"]["x"] = -1; }, "id out of range"},
      {"merge wrong type",
       [](json& j) {
         j["model"]["merges"] = {"a b", 5};
       },
       "model.merges[1]"},
      {"merge array of non-strings",
       [](json& j) {
         j["model"]["merges"] = json::array({json::array({"a", 1})});
       },
       "model.merges[0]"},
      {"added token without id",
       [](json& j) {
         j["added_tokens"] = {{{"content", "<x>"}}};
       },
       "added_tokens[0].id: missing"},
      {"added token without content",
       [](json& j) {
         j["added_tokens"] = {{{"id", 3}}};
       },
       "added_tokens[0].content: missing"},
      {"added token content not string",
       [](json& j) {
         j["added_tokens"] = {{{"id", 3}, {"content", 7}}};
       },
       "added_tokens[0].content: expected a string"},
      {"pre_tokenizer missing", [](json& j) { j.erase("pre_tokenizer"); }, "pre_tokenizer: missing"},
      {"pretokenizers empty", [](json& j) { j["pre_tokenizer"]["pretokenizers"] = json::array(); },
       "pre_tokenizer.pretokenizers: empty"},
      {"Regex missing", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"] = json::object(); },
       "pattern.Regex: missing"},
      {"Regex invalid", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed"; },
       "invalid regular expression"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.spoil(f.file);
    try {
      f.build();
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const TokenizerError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << c.name << ": " << error.what();
    }
  }
  EXPECT_THROW(Tokenizer("{\"model\": ", "tokenizer.json"), nlohmann::json::parse_error);
  EXPECT_THROW(Tokenizer("{\"model\": \"\xff\"}", "tokenizer.json"), nlohmann::json::parse_error);
}

TEST(Tokenizer, ReadsFromFile) {
  Fixture f;
  int hello = f.word("hello");
  std::string path = testing::TempDir() + "/quillen-tokenizer-test.json";
  std::ofstream(path) << f.file.dump();
  Tokenizer tok{std::filesystem::path(path)};
  EXPECT_EQ(tok.encode(u("hello")), (std::vector<int>{hello}));
  std::remove(path.c_str());
  EXPECT_THROW(Tokenizer{std::filesystem::path(path)}, std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace quillen
