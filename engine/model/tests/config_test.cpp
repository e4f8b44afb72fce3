/*
 * Checks how a Config is built from JSON text or from a model folder, and how the default model
 * folder is found in the Hugging Face cache. The variant tests apply a JSON merge patch to a
 * complete, accepted document, dump it and pass the text to fromJson, so a case differs from a
 * good config in its patch alone. A null in a merge patch removes the key, which is how the
 * missing-key cases arise. The cache tests point HF_HOME at a temporary folder, build snapshots of
 * chosen ages there and then ask defaultModelPath.
 */
#include "engine/model/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace quillen {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Parsed anew on each call, so a test may change its copy freely. Values that depend on each other
// must stay in step: kv_heads has to divide heads, and the product of upsample_rates is limited.
json validConfig() {
  return json::parse(R"({
      "talker": {"layers": 2, "heads": 4, "kv_heads": 2, "head_dim": 16, "eps": 1e-6, "rope_theta": 10000, "vocab": 300},
      "predictor": {"layers": 1, "heads": 2, "kv_heads": 1, "head_dim": 8, "eps": 1e-5, "rope_theta": 1000000.0},
      "codec": {"codebook_size": 64, "num_attention_heads": 2, "head_dim": 8, "intermediate_size": 32,
                "sliding_window": 16, "rms_norm_eps": 1e-5, "rope_theta": 10000, "upsample_rates": [8, 5, 4, 3]},
      "tokens": {"im_start": 1, "im_end": 2, "tts_pad": 3, "tts_bos": 4, "tts_eos": 5, "extra": 6},
      "codec_ids": {"think": 60, "think_bos": 61, "think_eos": 62, "pad": 63, "bos": 58, "eos": 59},
      "num_code_groups": 4,
      "suppressed_code0": [50, 64],
      "sample_rate": 24000,
      "frame_rate": 12.5,
      "max_frames": 500,
      "languages": {"en": {"id": 10, "chars_per_second": 15}, "ru": {"id": 11, "chars_per_second": 13.5}},
      "voices": [{"name": "jon", "id": 1}, {"name": "aliya", "id": 2}, {"name": "Jon", "id": 3}],
      "default_voice": "jon",
      "sampling": {"temperature": 0.9, "top_k": 50, "repetition_penalty": 1.05, "min_new_frames": 2,
                   "sub_temperature": 0.8, "sub_top_k": 40},
      "ignored_key": [1, 2, 3]
    })");
}

TEST(Config, ReadsEveryField) {
  // The text comes in as an argument and the path is just recorded, so the folder does not have to
  // exist.
  Config cfg = Config::fromJson(validConfig().dump(), "/models/x");
  EXPECT_EQ(cfg.path, fs::path("/models/x"));
  EXPECT_EQ(cfg.talker.layers, 2);
  EXPECT_EQ(cfg.talker.kvHeads, 2);
  EXPECT_FLOAT_EQ(cfg.talker.eps, 1e-6f);
  // vocab is read from the talker section but stored beside it, not inside cfg.talker.
  EXPECT_EQ(cfg.talkerVocab, 300);
  EXPECT_FLOAT_EQ(cfg.predictor.ropeTheta, 1e6f);
  EXPECT_EQ(cfg.codec.codebookSize, 64);
  EXPECT_EQ(cfg.codec.heads, 2);
  EXPECT_EQ(cfg.codec.intermediate, 32);
  EXPECT_EQ(cfg.codec.slidingWindow, 16);
  EXPECT_EQ(cfg.codec.upsampleRates, (std::vector<int>{8, 5, 4, 3}));
  EXPECT_EQ(cfg.tokens.at("tts_eos"), 5);
  EXPECT_EQ(cfg.codecIds.at("think_bos"), 61);
  EXPECT_EQ(cfg.numGroups, 4);
  EXPECT_EQ(cfg.suppressed, (std::pair<int, int>{50, 64}));
  EXPECT_EQ(cfg.sampleRate, 24000);
  EXPECT_DOUBLE_EQ(cfg.frameRate, 12.5);
  EXPECT_EQ(cfg.maxFrames, 500);
  EXPECT_EQ(cfg.languages.at("ru").id, 11);
  EXPECT_DOUBLE_EQ(cfg.languages.at("ru").charsPerSecond, 13.5);
  // Names differing only in case are two voices; file order is kept.
  EXPECT_EQ(cfg.voiceNames, (std::vector<std::string>{"jon", "aliya", "Jon"}));
  EXPECT_EQ(cfg.voices.at("Jon"), 3);
  EXPECT_EQ(cfg.defaultVoice, "jon");
  EXPECT_FLOAT_EQ(cfg.sampling.repetitionPenalty, 1.05f);
  EXPECT_EQ(cfg.sampling.subTopK, 40);
}

struct Variant {
  const char* name;
  const char* patch;  // JSON merge patch applied to the valid config
};

TEST(Config, AcceptedVariants) {
  const Variant cases[] = {
      {"predictor vocab is not read", R"({"predictor": {"vocab": 99}})"},
      {"integral float is an integer", R"({"sample_rate": 24000.0})"},
      {"third suppressed element ignored", R"({"suppressed_code0": [1, 2, "x"]})"},
      {"default voice not checked", R"({"default_voice": "nobody"})"},
      {"no voices", R"({"voices": []})"},
  };
  for (const Variant& c : cases) {
    json config = validConfig();
    // A merge patch goes into objects key by key but replaces arrays and plain values whole. So
    // {"predictor": {"vocab": 99}} keeps the other predictor keys, while {"voices": []} empties
    // the list.
    config.merge_patch(json::parse(c.patch));
    EXPECT_NO_THROW(Config::fromJson(config.dump(), "/m")) << c.name;
  }
  json withVocab = validConfig();
  withVocab["predictor"]["vocab"] = 12;
  EXPECT_EQ(Config::fromJson(withVocab.dump(), "/m").predictor.headDim,
            Config::fromJson(validConfig().dump(), "/m").predictor.headDim);
  json three = validConfig();
  three["suppressed_code0"] = {7, 8, 9};
  EXPECT_EQ(Config::fromJson(three.dump(), "/m").suppressed, (std::pair<int, int>{7, 8}));
}

TEST(Config, RejectedVariantsNameTheFault) {
  struct Rejected {
    const char* patch;
    const char* mention;  // what() must contain this
  };
  // Each expected text starts with the path of the key at fault. Several numbers sit just past a
  // limit of their type: 3000000000 is above the largest 32-bit int, 1e300 above the largest
  // float, and 4096 * 4096 * 4096 = 2^36 is too large as a product although each factor passes.
  // With kv_heads 3 the 4 heads leave a remainder of 1, and the message names heads, not kv_heads.
  const Rejected cases[] = {
      {R"({"talker": null})", "talker: missing"},
      {R"({"talker": {"heads": "4"}})", "talker.heads: expected an integer"},
      {R"({"talker": {"heads": 4.5}})", "talker.heads: expected an integer"},
      {R"({"talker": {"vocab": null}})", "talker.vocab: missing"},
      {R"({"talker": {"layers": 0}})", "talker.layers"},
      {R"({"talker": {"head_dim": 1e12}})", "talker.head_dim"},
      {R"({"talker": {"head_dim": 18446744073709551615}})", "talker.head_dim"},
      {R"({"talker": {"kv_heads": 3}})", "talker.heads: not a multiple of kv_heads"},
      {R"({"talker": {"eps": "small"}})", "talker.eps: expected a number"},
      {R"({"talker": {"eps": 1e300}})", "talker.eps: number out of range"},
      {R"({"predictor": {"rope_theta": null}})", "predictor.rope_theta: missing"},
      {R"({"codec": {"upsample_rates": 8}})", "codec.upsample_rates: expected an array"},
      {R"({"codec": {"upsample_rates": [8, -1]}})", "codec.upsample_rates[1]"},
      {R"({"codec": {"upsample_rates": [4096, 4096, 4096]}})", "codec.upsample_rates: product too large"},
      {R"({"tokens": [1, 2]})", "tokens: expected an object"},
      {R"({"tokens": {"im_start": -1}})", "tokens.im_start"},
      {R"({"codec_ids": {"pad": true}})", "codec_ids.pad: expected an integer"},
      {R"({"num_code_groups": null})", "num_code_groups: missing"},
      {R"({"suppressed_code0": [1]})", "suppressed_code0: expected at least two integers"},
      {R"({"suppressed_code0": [1, 2.5]})", "suppressed_code0[1]: expected an integer"},
      {R"({"sample_rate": 3000000000})", "sample_rate"},
      {R"({"frame_rate": 0})", "frame_rate: must be positive"},
      {R"({"max_frames": "500"})", "max_frames: expected an integer"},
      {R"({"languages": {"en": {"chars_per_second": null}}})", "languages.en.chars_per_second: missing"},
      {R"({"languages": {"en": 5}})", "languages.en: expected an object"},
      {R"({"languages": {"en": {"chars_per_second": 1e300}}})", "languages.en.chars_per_second"},
      {R"({"voices": {"jon": 1}})", "voices: expected an array"},
      {R"({"voices": [{"name": "a", "id": 1}, {"name": "a", "id": 2}]})", "voices[1].name: voice \"a\" listed twice"},
      {R"({"voices": [{"name": 5, "id": 1}]})", "voices[0].name: expected a string"},
      {R"({"voices": ["jon"]})", "voices[0]: expected an object"},
      {R"({"default_voice": 1})", "default_voice: expected a string"},
      {R"({"sampling": {"top_k": 1.5}})", "sampling.top_k: expected an integer"},
      {R"({"sampling": {"sub_temperature": null}})", "sampling.sub_temperature: missing"},
  };
  for (const Rejected& c : cases) {
    json config = validConfig();
    config.merge_patch(json::parse(c.patch));
    try {
      Config::fromJson(config.dump(), "/m");
      ADD_FAILURE() << "accepted: " << c.patch;
    } catch (const ConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << c.patch << " gave: " << error.what();
    }
  }
}

TEST(Config, TopLevelMustBeAnObject) {
  EXPECT_THROW(Config::fromJson("[1, 2]", "/m"), ConfigError);
  EXPECT_THROW(Config::fromJson("\"text\"", "/m"), ConfigError);
  // Text that is not JSON keeps the parser's own exception; valid JSON of the wrong kind gives
  // ConfigError. Callers have to expect both.
  EXPECT_THROW(Config::fromJson("{\"talker\": ", "/m"), nlohmann::json::parse_error);
}

using quillen::testing::TempFolder;

// Creates missing parent folders and replaces an existing file. Binary mode keeps bytes such as
// \r\n as given, and the temporary stream closes at the end of the statement, so the file is
// complete on return.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(Config, LoadsFromFolderAndNamesFiles) {
  TempFolder temp;
  writeText(temp.path() / "config.json", validConfig().dump());
  Config cfg(temp.path());
  EXPECT_EQ(cfg.path, temp.path());
  // Without parts, file gives the model folder itself. The parts below are joined to it without a
  // look at the disk: neither file exists here.
  EXPECT_EQ(cfg.file(), temp.path());
  EXPECT_EQ(cfg.file({"frontend", "en_lexicon.tsv"}), temp.path() / "frontend" / "en_lexicon.tsv");
  EXPECT_EQ(cfg.file({"tokenizer.json"}), temp.path() / "tokenizer.json");
}

TEST(Config, MissingFileIsAFilesystemError) {
  TempFolder temp;
  EXPECT_THROW(Config cfg(temp.path()), fs::filesystem_error);
}

// HF_HOME is process environment; these tests set it before any thread starts
// and restore it, so the rest of the suite sees the original value.
class HubCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved stays empty when the variable was not set, so TearDown can tell that from an empty
    // value and unset it again. The old value must be read before the next line replaces it.
    if (const char* old = std::getenv("HF_HOME")) saved = old;
    setenv("HF_HOME", temp.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      setenv("HF_HOME", saved->c_str(), 1);
    else
      unsetenv("HF_HOME");
  }
  fs::path repo() const { return temp.path() / "hub" / "models--Tovik--Orvel-TTS"; }
  fs::path snapshot(const std::string& name, bool withConfig, int ageSeconds) {
    fs::path folder = repo() / "snapshots" / name;
    fs::create_directories(folder);
    // An empty object would not pass as a Config, but the search for a snapshot asks just whether
    // the file is there.
    if (withConfig) writeText(folder / "config.json", "{}");
    // The date is set last, because creating config.json inside the folder would update the
    // folder's own modification time and undo the chosen age.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    return folder;
  }
  TempFolder temp;
  std::optional<std::string> saved;
};

TEST_F(HubCache, AbsentWithoutHubCache) { EXPECT_EQ(Config::defaultModelPath(), std::nullopt); }

TEST_F(HubCache, AbsentWhenNoSnapshotHasConfig) {
  snapshot("aaa", false, 10);
  EXPECT_EQ(Config::defaultModelPath(), std::nullopt);
}

TEST_F(HubCache, RefsMainNamesOlderSnapshot) {
  fs::path older = snapshot("older", true, 1000);
  snapshot("newer", true, 10);
  // The ref wins over the newer date, and the line break at its end is not part of the snapshot
  // name.
  writeText(repo() / "refs" / "main", "older\n");
  EXPECT_EQ(Config::defaultModelPath(), older);
}

TEST_F(HubCache, FallsBackToNewestSnapshotWithConfig) {
  snapshot("older", true, 1000);
  fs::path newer = snapshot("newer", true, 100);
  // The newest folder lacks config.json and is passed over, so the choice falls between 1000 and
  // 100 seconds of age.
  snapshot("newest-without-config", false, 1);
  EXPECT_EQ(Config::defaultModelPath(), newer);
  // refs/main naming a snapshot without config.json falls back too.
  writeText(repo() / "refs" / "main", "  newest-without-config \r\n");
  EXPECT_EQ(Config::defaultModelPath(), newer);
}

// The folder listing comes in no fixed order; snapshots of equal date must still
// give the same answer on every call and every machine (the first by name).
TEST_F(HubCache, EqualDatesPickTheSameSnapshotEveryTime) {
  // Read once and given to all twelve folders; a clock reading for each would make their dates
  // differ and leave no tie to break.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 12; i >= 1; --i) {
    // Created from s12 down to s01, so the expected answer is the last one made and cannot come
    // from creation order.
    const std::string name = (i < 10 ? "s0" : "s") + std::to_string(i);
    snapshot(name, true, 0);
    fs::last_write_time(repo() / "snapshots" / name, when);
  }
  EXPECT_EQ(Config::defaultModelPath(), repo() / "snapshots" / "s01");
  // Unreadable refs/main content (not UTF-8) falls back the same way.
  writeText(repo() / "refs" / "main", "\xff\xfe");
  EXPECT_EQ(Config::defaultModelPath(), repo() / "snapshots" / "s01");
}

}  // namespace
}  // namespace quillen
