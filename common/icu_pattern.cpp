#include "common/icu_pattern.h"

#include <stdexcept>
#include <string>

namespace quillen::common {

const icu::RegexPattern& constantPattern(const char16_t* source, std::uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  icu::RegexPattern* pattern = icu::RegexPattern::compile(icu::UnicodeString(source), flags, where, status);
  if (U_FAILURE(status)) {
    delete pattern;
    throw std::logic_error(std::string("built-in pattern does not compile: ") + u_errorName(status));
  }
  return *pattern;  // never freed: matchers may be made from it until the process ends
}

}  // namespace quillen::common
