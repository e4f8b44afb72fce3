// tokenizer.json loader: any bytes either build a tokenizer or are refused with
// TokenizerError, a UTF-8 error or a JSON error. A tokenizer that loads must
// encode without failing, and agree with itself with and without offsets.
#include "engine/frontend/tokenizer.h"

#include "engine/frontend/unicode_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    quillen::Tokenizer tok(text, "tokenizer.json");
    const icu::UnicodeString sample = quillen::fromUtf8("Hi <|im_start|> cafe\xcc\x81 \xf0\x9f\x98\x80 42!");
    std::vector<int> ids = tok.encode(sample);
    std::vector<quillen::TokenOffset> offsets = tok.tokensWithOffsets(sample);
    int previous = 0;
    for (const auto& token : offsets) {
      if (token.start < previous || token.start > sample.length()) std::abort();
      previous = token.start;
    }
    if (tok.added().empty()) {
      if (offsets.size() != ids.size()) std::abort();
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != offsets[i].id) std::abort();
    }
  } catch (const quillen::TokenizerError&) {
  } catch (const quillen::Utf8Error&) {
  } catch (const nlohmann::json::exception&) {}
  return 0;
}
