/*
 * Checks that constantPattern applies its flags and turns a pattern that does not compile into
 * std::logic_error.
 */
#include "common/icu_pattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace quillen::common {
namespace {

// The matcher refers to `subject` without copying it, so the string is a named local declared
// first and thus destroyed last. The status is tested before the matcher is used.
bool matches(const icu::RegexPattern& pattern, const char16_t* text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString subject(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(subject, status));
  return U_SUCCESS(status) && matcher->find();
}

TEST(IcuPatternTest, CompilesWithItsFlagsAndRefusesABrokenPattern) {
  const icu::RegexPattern& plain = constantPattern(u"\\btts\\b");
  const icu::RegexPattern& folded = constantPattern(u"\\btts\\b", UREGEX_CASE_INSENSITIVE);
  EXPECT_TRUE(matches(plain, u"say tts now"));
  EXPECT_FALSE(matches(plain, u"say TTS now"));
  EXPECT_TRUE(matches(folded, u"say TTS now"));
  EXPECT_THROW(constantPattern(u"(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace quillen::common
