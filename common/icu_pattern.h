// Regular expressions that are constants of the program, in ICU syntax, compiled
// once on first use and only read afterwards.
//
//   const icu::RegexPattern& clausePattern() {
//     static const icu::RegexPattern& pattern = common::constantPattern(u"[,;:]\\s*");
//     return pattern;
//   }
//
// A compiled pattern is immutable; any thread may make matchers from it.
#pragma once

#include <unicode/regex.h>

#include <cstdint>

namespace quillen::common {

// Compiles `source` with ICU `flags`; the pattern lives for the rest of the process.
// Keep the result in a function-local static so it is compiled once. Throws
// std::logic_error when the pattern does not compile (a fault of the program).
const icu::RegexPattern& constantPattern(const char16_t* source, std::uint32_t flags = 0);

}  // namespace quillen::common
