// The tokenizer.json that make-test-voice writes loads, and its special ids
// agree with the config.json beside it, so chat-framed prompts have the shape
// the talker prompt checks.
#include "engine/frontend/tokenizer.h"
#include "engine/frontend/unicode_text.h"
#include "engine/model/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "testing/temp_folder.h"
#include "testing/test_voice.h"

namespace quillen {
namespace {

namespace fs = std::filesystem;

class TestVoiceTokenizer : public ::testing::Test {
 protected:
  void SetUp() override { quillen::testing::makeTestVoice(folder); }
  quillen::testing::TempFolder temporary{"quillen-voice-tok"};
  fs::path folder = temporary.path();
};

TEST_F(TestVoiceTokenizer, ChatFrameHasTheMarkersWhereThePromptExpectsThem) {
  Config cfg(folder);
  Tokenizer tok(cfg.file({"tokenizer.json"}));
  for (const char* name : {"im_start", "im_end", "tts_pad", "tts_bos", "tts_eos"}) {
    const std::string content = std::string("<|") + name + "|>";
    EXPECT_EQ(tok.encode(fromUtf8(content)), (std::vector<int>{cfg.tokens.at(name)})) << name;
  }
  const std::vector<int> ids =
      tok.encode(fromUtf8("<|im_start|>assistant\nReady. Hello world.<|im_end|>\n<|im_start|>assistant\n"));
  ASSERT_GE(ids.size(), 9u);
  EXPECT_EQ(ids.front(), cfg.tokens.at("im_start"));
  EXPECT_EQ(ids[ids.size() - 5], cfg.tokens.at("im_end"));
  EXPECT_EQ(ids[ids.size() - 3], cfg.tokens.at("im_start"));
  // "assistant" and the line break are single tokens.
  EXPECT_EQ(ids[1], ids[ids.size() - 2]);
  EXPECT_EQ(ids[2], ids.back());
  // Ordinary ids stay inside the talker's text embedding, below the special ids.
  for (int id : tok.encode(fromUtf8("Ünïcode, 😀 and /həˈloʊ/ 42!"))) EXPECT_LT(id, 4000);
}

}  // namespace
}  // namespace quillen
