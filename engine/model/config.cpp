/*
 * Turns the text of config.json into a fully checked Config and finds a default model folder in
 * the hub cache. The constructor reads the file and hands its text to fromJson, which parses it
 * and passes the JSON tree to build. There each value goes through small readers that look up the
 * key, check the type and range, and throw through one shared function with the dotted key path. A
 * fault leaves by exception, so a half-filled record is not returned. The folder search stands
 * apart from this and reports failure as an absent result, not an exception.
 */
#include "engine/model/config.h"

#include "common/file_read.h"

#include "engine/frontend/sentences.h"
#include "engine/frontend/unicode_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace quillen {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A config.json is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maxConfigBytes = 16u << 20;

// Bounds that keep a hostile file from asking later stages for absurd
// allocations; generous enough for any real model.
constexpr long long maxCount = 1 << 16;  // layers, heads, code groups, window sizes
constexpr long long maxWidth = 1 << 20;  // head widths, hidden widths
constexpr long long maxTable = 1 << 24;  // vocabularies, codebooks, frame limits
// The largest upper bound handed to integerIn, and equal to the int maximum, so the narrowing to
// int there loses nothing.
constexpr long long maxId = std::numeric_limits<int>::max();

// Being noreturn lets integerValue end in a call to it with no return value after.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ConfigError("config.json: " + where + ": " + what);
}

// An empty `where` stands for the top level: join("", "voices") gives "voices", while
// join("talker", "heads") gives "talker.heads".
std::string join(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// Returns a reference into the parsed tree, not a copy, so the tree must outlive its use.
const json& member(const json& object, const std::string& where, const std::string& key) {
  auto found = object.find(key);
  if (found == object.end()) fail(join(where, key), "missing");
  return *found;
}

const json& objectAt(const json& object, const std::string& where, const std::string& key) {
  const json& value = member(object, where, key);
  if (!value.is_object()) fail(join(where, key), "expected an object");
  return value;
}

// An integer is any JSON number with an integral value (24000 and 24000.0 alike).
long long integerValue(const json& value, const std::string& where) {
  if (value.is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned 64-bit and negative ones as signed,
    // so the two need separate reads.
    if (value.is_number_unsigned()) {
      auto unsignedValue = value.get<json::number_unsigned_t>();
      // Without this check 18446744073709551615 would turn into -1 in the cast below.
      if (unsignedValue > static_cast<json::number_unsigned_t>(std::numeric_limits<long long>::max()))
        fail(where, "integer out of range");
      return static_cast<long long>(unsignedValue);
    }
    return value.get<json::number_integer_t>();
  }
  // Integer literals too long for 64 bits also arrive here, since the parser stores them as
  // doubles.
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number) fail(where, "expected an integer");
    // The limit lies just under 2^53 (9007199254740992), up to which a double holds every integer
    // exactly. It also keeps the cast below defined, as converting an out-of-range double is not.
    if (std::fabs(number) > 9.0e15) fail(where, "integer out of range");
    return static_cast<long long>(number);
  }
  // Strings, booleans, null, arrays and objects end up here.
  fail(where, "expected an integer");
}

// Both bounds are inclusive. The range test runs on the long long, before narrowing, so a value
// such as 4294967297 is refused and not cut down to 1.
int integerIn(const json& value, const std::string& where, long long low, long long high) {
  long long number = integerValue(value, where);
  if (number < low || number > high) {
    fail(where, "integer " + std::to_string(number) + " outside " + std::to_string(low) + ".." + std::to_string(high));
  }
  return static_cast<int>(number);
}

int integerKey(const json& object, const std::string& where, const std::string& key, long long low, long long high) {
  return integerIn(member(object, where, key), join(where, key), low, high);
}

double numberIn(const json& value, const std::string& where, bool positive) {
  if (!value.is_number()) fail(where, "expected a number");
  double number = value.get<double>();
  if (!std::isfinite(number)) fail(where, "number out of range");
  // With `positive` false, zero is accepted, which is how a temperature of 0 gets through; with it
  // true, zero is refused.
  if (positive ? !(number > 0) : number < 0) fail(where, positive ? "must be positive" : "must not be negative");
  return number;
}

double numberKey(const json& object, const std::string& where, const std::string& key, bool positive) {
  return numberIn(member(object, where, key), join(where, key), positive);
}

float floatKey(const json& object, const std::string& where, const std::string& key, bool positive) {
  double number = numberKey(object, where, key, positive);
  // A double can be finite and still too large for a float: 1e39 passes numberIn but exceeds the
  // float maximum of about 3.4e38.
  if (std::fabs(number) > std::numeric_limits<float>::max()) fail(join(where, key), "number out of range");
  return static_cast<float>(number);
}

std::string stringKey(const json& object, const std::string& where, const std::string& key) {
  const json& value = member(object, where, key);
  if (!value.is_string()) fail(join(where, key), "expected a string");
  return value.get<std::string>();
}

StackConfig readStack(const json& top, const std::string& key) {
  const json& object = objectAt(top, "", key);
  StackConfig stack;
  stack.layers = integerKey(object, key, "layers", 1, maxCount);
  stack.heads = integerKey(object, key, "heads", 1, maxCount);
  // The lower bound of 1 also protects the remainder below from a division by zero. With 16 heads,
  // 4 key/value heads pass and 6 are refused, as 16 % 6 is 4.
  stack.kvHeads = integerKey(object, key, "kv_heads", 1, maxCount);
  stack.headDim = integerKey(object, key, "head_dim", 1, maxWidth);
  stack.eps = floatKey(object, key, "eps", true);
  stack.ropeTheta = floatKey(object, key, "rope_theta", true);
  // Grouped-query attention shares each key/value head among heads / kv_heads queries.
  if (stack.heads % stack.kvHeads != 0) fail(key + ".heads", "not a multiple of kv_heads");
  return stack;
}

CodecConfig readCodec(const json& top) {
  const std::string key = "codec";
  const json& object = objectAt(top, "", key);
  CodecConfig codec;
  codec.codebookSize = integerKey(object, key, "codebook_size", 1, maxTable);
  codec.heads = integerKey(object, key, "num_attention_heads", 1, maxCount);
  codec.headDim = integerKey(object, key, "head_dim", 1, maxWidth);
  codec.intermediate = integerKey(object, key, "intermediate_size", 1, maxWidth);
  codec.slidingWindow = integerKey(object, key, "sliding_window", 1, maxTable);
  codec.eps = floatKey(object, key, "rms_norm_eps", true);
  codec.ropeTheta = floatKey(object, key, "rope_theta", true);
  const json& rates = member(object, key, "upsample_rates");
  if (!rates.is_array()) fail(key + ".upsample_rates", "expected an array");
  // Kept only to bound the product; the value itself is not stored. Rates 8, 5, 4, 3 give 480.
  long long samplesPerFrame = 1;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    std::string where = key + ".upsample_rates[" + std::to_string(i) + "]";
    int rate = integerIn(rates[i], where, 1, maxCount);
    samplesPerFrame *= rate;
    // Tested after every factor, not once at the end: the product is at most 2^24 before a
    // multiplication and a rate at most 2^16, so it stays within 2^40 and cannot overflow.
    if (samplesPerFrame > maxTable) fail(key + ".upsample_rates", "product too large");
    codec.upsampleRates.push_back(rate);
  }
  return codec;
}

// Accepts whatever names the object holds and requires none, so a missing id is not noticed at
// load time.
std::map<std::string, int> readIds(const json& top, const std::string& key) {
  const json& object = objectAt(top, "", key);
  std::map<std::string, int> ids;
  for (auto it = object.begin(); it != object.end(); ++it)
    ids[it.key()] = integerIn(it.value(), key + "." + it.key(), 0, maxId);
  return ids;
}

Config build(const json& top, const fs::path& folder) {
  // Must come first, because the readers below look up keys in `top` as an object. Their order
  // then decides which fault is reported when a file has several.
  if (!top.is_object()) fail("top level", "expected an object");
  Config cfg;
  cfg.path = folder;
  cfg.talker = readStack(top, "talker");
  // Read apart from readStack because the predictor shares that function and its vocabulary size
  // is not read.
  cfg.talkerVocab = integerKey(objectAt(top, "", "talker"), "talker", "vocab", 1, maxTable);
  cfg.predictor = readStack(top, "predictor");
  cfg.codec = readCodec(top);
  cfg.tokens = readIds(top, "tokens");
  cfg.codecIds = readIds(top, "codec_ids");
  cfg.numGroups = integerKey(top, "", "num_code_groups", 1, maxCount);

  const json& suppressed = member(top, "", "suppressed_code0");
  if (!suppressed.is_array()) fail("suppressed_code0", "expected an array");
  // Guards the two index reads below, since indexing a constant JSON array past its end is
  // undefined. Entries after the second are ignored, whatever their type.
  if (suppressed.size() < 2) fail("suppressed_code0", "expected at least two integers");
  cfg.suppressed = {integerIn(suppressed[0], "suppressed_code0[0]", 0, maxId),
                    integerIn(suppressed[1], "suppressed_code0[1]", 0, maxId)};

  cfg.sampleRate = integerKey(top, "", "sample_rate", 1, maxTable);
  cfg.frameRate = numberKey(top, "", "frame_rate", true);
  cfg.maxFrames = integerKey(top, "", "max_frames", 1, maxTable);

  const json& languages = objectAt(top, "", "languages");
  for (auto it = languages.begin(); it != languages.end(); ++it) {
    std::string where = "languages." + it.key();
    if (!it.value().is_object()) fail(where, "expected an object");
    LanguageConfig language;
    language.id = integerKey(it.value(), where, "id", 0, maxId);
    language.charsPerSecond = numberKey(it.value(), where, "chars_per_second", true);
    // The front end sizes utterances as 20 seconds of speech at this rate.
    if (language.charsPerSecond > 1.0e6) fail(where + ".chars_per_second", "number out of range");
    cfg.languages[it.key()] = language;
  }

  const json& voices = member(top, "", "voices");
  if (!voices.is_array()) fail("voices", "expected an array");
  for (std::size_t i = 0; i < voices.size(); ++i) {
    std::string where = "voices[" + std::to_string(i) + "]";
    if (!voices[i].is_object()) fail(where, "expected an object");
    std::string name = stringKey(voices[i], where, "name");
    int id = integerKey(voices[i], where, "id", 0, maxId);
    // emplace refuses a name already present, and throwing before the push_back keeps `voices` and
    // `voiceNames` the same size. The vector is needed because the map sorts names and loses the
    // file order.
    if (!cfg.voices.emplace(name, id).second) fail(where + ".name", "voice \"" + name + "\" listed twice");
    cfg.voiceNames.push_back(name);
  }

  cfg.defaultVoice = stringKey(top, "", "default_voice");

  const json& sampling = objectAt(top, "", "sampling");
  cfg.sampling.temperature = floatKey(sampling, "sampling", "temperature", false);
  // Zero is allowed here, unlike the counts above that start at 1.
  cfg.sampling.topK = integerKey(sampling, "sampling", "top_k", 0, maxTable);
  cfg.sampling.repetitionPenalty = floatKey(sampling, "sampling", "repetition_penalty", true);
  cfg.sampling.minNewFrames = integerKey(sampling, "sampling", "min_new_frames", 0, maxTable);
  cfg.sampling.subTemperature = floatKey(sampling, "sampling", "sub_temperature", false);
  cfg.sampling.subTopK = integerKey(sampling, "sampling", "sub_top_k", 0, maxTable);
  return cfg;
}

// A HOME that is set but empty counts as unset and falls through to the user database. An empty
// path tells the caller that no home is known.
fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

}  // namespace

Config::Config(const fs::path& folder) {
  *this = fromJson(common::readFileBounded(folder / "config.json", maxConfigBytes), folder);
}

// The parsed tree is a temporary that lives until build returns; the Config holds its own copies,
// so no reference into it survives.
Config Config::fromJson(std::string_view text, const fs::path& folder) {
  return build(json::parse(text.begin(), text.end()), folder);
}

fs::path Config::file(std::initializer_list<std::string_view> parts) const {
  fs::path result = path;
  // Parts should be relative: appending an absolute path with this operator replaces everything
  // before it.
  for (std::string_view part : parts) result /= fs::path(part);
  return result;
}

std::optional<fs::path> Config::defaultModelPath() {
  try {
    fs::path base;
    if (const char* hfHome = std::getenv("HF_HOME"))
      base = hfHome;
    else if (fs::path home = homeFolder(); !home.empty())
      base = home / ".cache" / "huggingface";
    else
      return std::nullopt;  // no home folder: never search the working folder instead
    const fs::path repo = base / "hub" / "models--Tovik--Orvel-TTS";

    std::error_code error;
    std::vector<fs::path> entries;
    // The error_code overloads report through `error` instead of throwing. A failed open or
    // increment also yields the end iterator, so the check after the loop is what tells a failure
    // from a finished listing.
    for (fs::directory_iterator it(repo / "snapshots", error), end; !error && it != end; it.increment(error))
      entries.push_back(it->path());
    if (error) return std::nullopt;
    // Directory order is arbitrary; sort so ties resolve the same way every time.
    std::sort(entries.begin(), entries.end());

    std::vector<fs::path> candidates;
    for (const fs::path& entry : entries) {
      // A query that fails returns false, so an unreadable snapshot is skipped like one without a
      // config.json.
      std::error_code ignored;
      if (fs::exists(entry / "config.json", ignored)) candidates.push_back(entry);
    }

    // The inner try keeps a missing or malformed refs/main from reaching the outer catch, which
    // would give up instead of trying the newest snapshot. A name that matches no candidate falls
    // through to that choice too.
    try {
      const std::string name =
          toUtf8(strip(fromUtf8Strict(common::readFileBounded(repo / "refs" / "main", 4096), "refs/main")));
      for (const fs::path& candidate : candidates)
        if (candidate.filename().string() == name) return candidate;
    } catch (const std::exception&) {
      // No refs/main: fall back to the newest snapshot.
    }

    // From here on there is at least one candidate, and the first loop pass always sets `newest`,
    // so the dereference at the end is valid.
    if (candidates.empty()) return std::nullopt;
    const fs::path* newest = nullptr;
    fs::file_time_type newestTime = fs::file_time_type::min();
    for (const fs::path& candidate : candidates) {
      std::error_code timeError;
      fs::file_time_type time = fs::last_write_time(candidate, timeError);
      // A snapshot whose time cannot be read ranks as the oldest but can still win if nothing
      // better exists.
      if (timeError) time = fs::file_time_type::min();
      // The null test lets the first candidate in even when its time is the minimum. The strict
      // comparison leaves equal times with the earlier name in sorted order.
      if (!newest || time > newestTime) {
        newest = &candidate;
        newestTime = time;
      }
    }
    return *newest;
  } catch (...) {
    // Covers what the error_code calls do not, such as a failed allocation, and so upholds the
    // promise never to throw.
    return std::nullopt;
  }
}

}  // namespace quillen
