// tokenizer.json of a test voice: the byte alphabet as ids 0..255, merge chains
// that make a few hundred common English pieces single tokens (so prompts are
// short and the merge path is exercised), the split pattern, and the special
// tokens with the ids that config.json's "tokens" gives. The content does not
// depend on the seed or the size: every test voice tokenises alike.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/frontend/tokenizer.h"
#include "engine/model/config.h"
#include "common/atomic_file.h"
#include "tools/make-test-voice/voice_parts.h"

namespace quillen::testvoice {

namespace {

using nlohmann::json;

// A split pattern of the usual byte-level kind: contractions, letter runs with
// one leading non-letter, single digits, punctuation runs, line breaks, spaces.
constexpr const char* kSplitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Pieces that become single tokens; those with a leading space are how words
// appear after the first one.
constexpr const char* kPieces[] = {
    "assistant", "user",       "system",  "Ready",      "Hello",      "hello",    "world",    "The",       "This",
    "It",        "We",         "I",       " the",       " and",       " of",      " to",      " a",        " in",
    " is",       " it",        " that",   " for",       " on",        " with",    " as",      " was",      " be",
    " at",       " by",        " this",   " have",      " from",      " or",      " one",     " had",      " not",
    " but",      " what",      " all",    " were",      " when",      " we",      " there",   " can",      " an",
    " your",     " which",     " their",  " said",      " if",        " do",      " will",    " each",     " about",
    " how",      " up",        " out",    " them",      " then",      " she",     " many",    " some",     " so",
    " these",    " would",     " other",  " into",      " has",       " more",    " her",     " two",      " like",
    " him",      " see",       " time",   " could",     " no",        " make",    " than",    " first",    " been",
    " its",      " who",       " now",    " people",    " my",        " made",    " over",    " did",      " down",
    " only",     " way",       " find",   " use",       " may",       " water",   " long",    " little",   " very",
    " after",    " words",     " called", " just",      " where",     " most",    " know",    " get",      " through",
    " back",     " much",      " go",     " good",      " new",       " write",   " our",     " me",       " man",
    " too",      " any",       " day",    " same",      " right",     " look",    " think",   " also",     " around",
    " another",  " came",      " come",   " work",      " three",     " word",    " must",    " because",  " does",
    " part",     " even",      " place",  " well",      " such",      " here",    " take",    " why",      " help",
    " put",      " different", " away",   " again",     " off",       " went",    " old",     " number",   " great",
    " tell",     " men",       " say",    " small",     " every",     " found",   " still",   " between",  " name",
    " should",   " home",      " big",    " give",      " air",       " line",    " set",     " own",      " under",
    " read",     " last",      " never",  " us",        " left",      " end",     " along",   " while",    " might",
    " next",     " sound",     " below",  " saw",       " something", " thought", " both",    " few",      " those",
    " always",   " show",      " large",  " often",     " together",  " asked",   " house",   " don't",    " world",
    " going",    " want",      " school", " important", " until",     " form",    " food",    " keep",     " children",
    " feet",     " land",      " side",   " without",   " boy",       " once",    " animal",  " life",     " enough",
    " took",     " four",      " head",   " above",     " kind",      " began",   " almost",  " live",     " page",
    " got",      " earth",     " need",   " far",       " hand",      " high",    " year",    " mother",   " light",
    " country",  " father",    " let",    " night",     " picture",   " being",   " study",   " second",   " soon",
    " story",    " since",     " white",  " ever",      " paper",     " hard",    " near",    " sentence", " better",
    " best",     " across",    " during", " today",     " however",   " sure",    " knew",    " it's",     " try",
    " told",     " young",     " sun",    " thing",     " whole",     " hear",    " example", " heard",    " several",
    " change",   " answer",    " room",   " sea",       " against",   " top",     " turned",  " learn",    " point",
    " city",     " play",      " toward", " five",      " himself",   " usually", " money",   " seen",     " didn't",
    " car",      " morning",   " speech", " voice",     " text",      " hello",   " ready",   " test",     "ing",
    "ed",        "er",         "ly",      "tion",       "'s",         ".\n",      "  ",       "    ",      "\n\n",
    "...",       ", ",         ". ",      "?",          "!",          "/",        " /",
};

// The byte alphabet: printable Latin-1 bytes stand for themselves, the other 68
// byte values for U+0100 upwards, in order.
std::vector<std::string> byteAlphabet() {
  std::vector<std::string> table(256);
  int shifted = 0;
  for (int byte = 0; byte < 256; ++byte) {
    bool same = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
    unsigned c = same ? unsigned(byte) : 0x100u + unsigned(shifted++);
    std::string utf8;
    if (c < 0x80) {
      utf8 += char(c);
    } else {
      utf8 += char(0xC0 | (c >> 6));
      utf8 += char(0x80 | (c & 0x3F));
    }
    table[byte] = utf8;
  }
  return table;
}

}  // namespace

void writeTokenizer(const TestVoiceOptions& options) {
  // The special ids come from the config.json that the talker half wrote.
  const Config cfg(options.folder);

  const std::vector<std::string> alphabet = byteAlphabet();
  json vocab = json::object();
  for (int byte = 0; byte < 256; ++byte) vocab[alphabet[byte]] = byte;
  int nextId = 256;
  json merges = json::array();
  std::set<std::string> seenMerges;
  for (const char* piece : kPieces) {
    // Chain the piece's bytes left to right: each merge joins what is built
    // so far with the next byte.
    std::string built;
    for (const char* p = piece; *p; ++p) {
      const std::string next = alphabet[static_cast<unsigned char>(*p)];
      if (built.empty()) {
        built = next;
        continue;
      }
      const std::string merge = built + " " + next;
      built += next;
      if (seenMerges.insert(merge).second) merges.push_back(merge);
      if (!vocab.contains(built)) vocab[built] = nextId++;
    }
  }
  if (nextId > firstSpecialToken) throw std::logic_error("test tokenizer: ordinary ids reach the special ids");

  json added = json::array();
  for (const auto& [name, id] : cfg.tokens) {
    if (id < firstSpecialToken || id >= textVocabSize())
      throw std::runtime_error("config.json: tokens." + name + " outside the test voice's special ids");
    added.push_back({{"id", id},
                     {"content", "<|" + name + "|>"},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }

  const json file = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kSplitPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"vocab", vocab}, {"merges", merges}}},
  };
  const std::string text = file.dump(1) + "\n";
  // Refuse to write a file the engine would not load.
  Tokenizer check(text, "tokenizer.json");
  common::writeFileAtomically(options.folder / "tokenizer.json", text);
}

}  // namespace quillen::testvoice
