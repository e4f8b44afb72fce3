// Small UTF-16 helpers shared by the English lexicon's files. Internal to the front end.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/frontend/english_lexicon.h"

namespace quillen::english {

inline icu::UnicodeString toUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

inline std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A matcher over `text` for a shared pattern. The text must outlive the matcher.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const icu::UnicodeString& text);

// Appends `added` with every unit mapped to `offset`.
inline void appendMapped(MappedText& out, const icu::UnicodeString& added, int32_t offset) {
  out.text.append(added);
  out.map.insert(out.map.end(), static_cast<size_t>(added.length()), offset);
}

// Appends text[from, to) with each unit mapped to its own offset plus `shift`.
inline void appendCopied(MappedText& out, const icu::UnicodeString& text, int32_t from, int32_t to, int32_t shift = 0) {
  if (to <= from) return;
  out.text.append(text, from, to - from);
  for (int32_t i = from; i < to; ++i) out.map.push_back(i + shift);
}

// Appends a rewritten part whose map points into a text that starts at `shift`.
inline void appendShifted(MappedText& out, const MappedText& part, int32_t shift) {
  out.text.append(part.text);
  for (int32_t entry : part.map) out.map.push_back(entry + shift);
}

// The word lists of the readings, joined as lexicon keys.
inline constexpr char keySeparator = '\x1f';
inline constexpr std::string_view exactMarker =
    "\x01"
    "exact";

}  // namespace quillen::english
