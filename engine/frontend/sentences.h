// Sentences, clauses and white space: the cutting every spoken text goes through.
//
//   auto list = quillen::sentences(text);          // stripped, non-empty sentences
//   auto bits = quillen::pieces(sentence, 300);    // clause/word chunks of <= 300 scalars
//   icu::UnicodeString s = quillen::strip(text);   // front-end white space trimmed
//   auto ws = quillen::words(text);                // non-white-space runs
//
// Texts are UTF-16 (icu::UnicodeString); lengths and limits count Unicode
// scalars. Pure functions over patterns built once (thread-safely) on first
// use: callable from any thread at once; nothing here throws for any input
// (std::bad_alloc aside). Run time is linear in the text's length.
#pragma once

#include <unicode/unistr.h>

#include <vector>

namespace quillen {

// The text without leading and trailing front-end white space (isFrontEndSpace);
// empty when it holds nothing else.
icu::UnicodeString strip(const icu::UnicodeString& text);

// The maximal runs of non-white-space scalars, in order; no empty entries.
std::vector<icu::UnicodeString> words(const icu::UnicodeString& text);

// The text's sentences, in order, each stripped and non-empty. A Latin
// terminator (. ! ? …, with closing quotes/brackets) ends a sentence only
// before white space or the end; 。！？؟।॥ end one anywhere. A sentence ending
// in an abbreviation or an initial ("Dr.", "J.", "U.S.") is joined to the next
// with one space. Empty or all-white-space text gives no sentence.
std::vector<icu::UnicodeString> sentences(const icu::UnicodeString& text);

// Whether the sentence ends with an abbreviation or an initial, so the next
// sentence belongs to it.
bool abbrevEnd(const icu::UnicodeString& sentence);

// Cuts a text longer than `max` scalars at clause marks (, ; : and their
// fullwidth forms; an ASCII mark before a digit is no boundary), then packs
// words (text with spaces: joined by one space, a single long word kept whole)
// or, for text without spaces, scalars into chunks of at most max - 1.
// A text of at most `max` scalars comes back alone.
std::vector<icu::UnicodeString> pieces(const icu::UnicodeString& text, int max);

}  // namespace quillen
