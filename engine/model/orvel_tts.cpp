/*
 * Turns text into speech samples and word times by chaining a front end, a tokenizer, a talker
 * that produces codes and a decoder that turns codes into samples. The configuration loads first,
 * because the other parts are built from it. generate() resolves voice and language, has the front
 * end split the text into utterances and runs the talker on them in order. synthesizeWithWords()
 * drives generate() through hooks, so that decoding overlaps generation, then trims, times and
 * joins the utterances. decode() takes one finished utterance through the same trimming without
 * the overlap.
 */
#include "engine/model/orvel_tts.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>
#include <stdexcept>

#include "engine/array/pool.h"
#include "engine/array/runtime.h"
#include "engine/frontend/front_end.h"
#include "engine/frontend/pronunciations.h"
#include "engine/frontend/tokenizer.h"
#include "engine/frontend/unicode_text.h"
#include "engine/model/aligner.h"
#include "engine/model/codec.h"
#include "engine/model/prompt.h"
#include "engine/model/talker.h"

namespace quillen {

namespace {

// Nearest integer, ties to even, clamped so that huge or non-finite values never
// reach an integer conversion.
long long roundEven(double x) {
  // NaN is tested first because std::clamp would hand it through unchanged, and converting it to
  // an integer is undefined.
  if (std::isnan(x)) return 0;
  x = std::clamp(x, -1e18, 1e18);
  // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5 gives 2
  // and 3.5 gives 4.
  return static_cast<long long>(std::nearbyint(x));
}

// A tab is a control character to ICU, not a space separator, so it needs a test of its own. Line
// breaks match neither test and are therefore not trimmed.
bool isBlankOrTab(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

icu::UnicodeString trimBlanks(const icu::UnicodeString& text) {
  int32_t begin = 0, end = text.length();
  while (begin < end && isBlankOrTab(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  // Stops at begin, so a text of blanks alone yields an empty string rather than a negative
  // length.
  while (end > begin) {
    int32_t before = text.moveIndex32(end, -1);
    if (!isBlankOrTab(text.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

}  // namespace

void prepareEngineEnvironment() { setenv("MLX_ENABLE_TF32", "0", /*overwrite=*/0); }

// For example, 30 scalars at 15 per second and 12.5 frames per second are expected to take 25
// frames; 2.5 times that is 62.5, cut to 62, and 75 more make 137. The fixed 75 gives very short
// texts room.
int frameBudget(int scalars, double charsPerSecond, double frameRate, int maxFrames) {
  double expected = static_cast<double>(scalars) / charsPerSecond * frameRate * 2.5;
  // Settled before the integer cast below, which would be undefined for NaN or a value too large.
  // Zero scalars at a rate of zero is the NaN case.
  if (std::isnan(expected) || expected >= maxFrames) return maxFrames;  // also an infinite rate of zero cps
  expected = std::max(expected, 0.0);
  return static_cast<int>(std::min<long long>(static_cast<long long>(expected) + 75, maxFrames));
}

int64_t utteranceSeed(size_t index, int64_t seed) {
  // Unsigned, so the wrap-around is defined.
  const uint64_t mixed = static_cast<uint64_t>(index) * 7919u + static_cast<uint64_t>(seed) * 1000003u;
  // The mask keeps the result between 0 and 2^31 - 1, also for a negative seed. Index 2 with seed
  // 1 gives 15838 + 1000003 = 1015841, which the mask leaves as it is.
  return static_cast<int64_t>(mixed & 0x7FFFFFFFu);
}

// Example with 24000 samples and 12.5 frames per second, 3.5 s of silence and a 0.35 s tail: a
// frame is 1920 samples and the run must last 44 frames (43.75 rounded). If frame 99 is the last
// voiced one, the run begins at 100 and is long enough at frame 143, so 100 * 1920 + 8400 = 200400
// samples stay, provided the estimate allows a cut there.
std::vector<float> endRunOn(std::vector<float> samples, double estimatedFrames, int sampleRate, double frameRate,
                            double silenceDb, double silentS, double minFraction, double tailS) {
  const long long frameLength = roundEven(sampleRate / frameRate);
  // Also protects the division below from a frame length of zero.
  if (frameLength < 1) return samples;
  // Divided by 10, not 20, because it is compared with mean-square power and not with amplitude:
  // -50 dB becomes 0.00001.
  const double threshold = std::pow(10.0, silenceDb / 10.0);
  const long long minimumRun = std::max(1LL, roundEven(frameRate * silentS));
  // Rounds down, so a partial frame at the end is never measured and cannot complete a run.
  const long long frames = static_cast<long long>(samples.size()) / frameLength;

  bool voiceSeen = false;
  long long silentRun = 0, runStart = 0;
  for (long long f = 0; f < frames; ++f) {
    double energy = 0;
    for (long long i = f * frameLength; i < (f + 1) * frameLength; ++i)
      energy += static_cast<double>(samples[static_cast<size_t>(i)]) * samples[static_cast<size_t>(i)];
    energy /= static_cast<double>(frameLength);
    if (energy > threshold) {
      voiceSeen = true;
      silentRun = 0;
      // The earliest frame at which a silence could now begin. Every voiced frame moves it, so
      // only an unbroken run counts.
      runStart = f + 1;
    } else if (voiceSeen) {
      ++silentRun;
      // A run that is long enough too early is not dropped: it keeps growing, and once the
      // estimate's fraction is reached the cut still falls near the run's start, not at the
      // current frame.
      if (silentRun >= minimumRun && static_cast<double>(f + 1) >= estimatedFrames * minFraction) {
        const long long keep = runStart * frameLength + roundEven(tailS * sampleRate);
        // Only ever shortens: a tail that reaches past the end leaves the samples whole.
        if (keep >= 0 && keep < static_cast<long long>(samples.size())) samples.resize(static_cast<size_t>(keep));
        return samples;
      }
    }
  }
  return samples;
}

// Traced: " EN-us " is trimmed to "EN-us", lowered to "en-us" and cut to "en", which is returned
// if known holds it. A leading separator is skipped, so "-en" gives "en" too.
std::optional<std::string> OrvelTTS::languageCode(const std::optional<std::string>& code,
                                                  const std::vector<std::string>& known) {
  if (!code) return std::nullopt;
  const icu::UnicodeString trimmed = trimBlanks(fromUtf8(*code));
  if (trimmed.isEmpty()) return std::nullopt;
  // Lowered in a copy, so that the error below can still show the code as the caller spelled it.
  icu::UnicodeString lower(trimmed);
  lower.toLower(icu::Locale::getRoot());
  if (lower == u"auto") return std::nullopt;

  // The language part: the first non-empty part between "-" and "_".
  int32_t begin = 0;
  while (begin < lower.length() && (lower[begin] == u'-' || lower[begin] == u'_')) ++begin;
  int32_t end = begin;
  while (end < lower.length() && lower[end] != u'-' && lower[end] != u'_') ++end;
  const std::string language = toUtf8(icu::UnicodeString(lower, begin, end - begin));
  if (std::find(known.begin(), known.end(), language) != known.end()) return language;
  throw OrvelError::unknownLanguage(toUtf8(trimmed));
}

namespace {

constexpr size_t cacheLimitBytes = 268435456;  // 256 MiB of freed buffers at most

// Steps before the parts load: the buffer cache, then the folder and its configuration.
Config loadConfig(const std::optional<std::filesystem::path>& path) {
  if (array::get_cache_limit() > cacheLimitBytes) array::set_cache_limit(cacheLimitBytes);
  std::optional<std::filesystem::path> folder = path ? path : Config::defaultModelPath();
  if (!folder) throw OrvelError::modelNotFound();
  return Config(*folder);
}

// to_chars ignores the locale, so no digit grouping can slip into a file name. It writes no
// terminating zero, hence the string is built from the range; the longest value takes 20
// characters.
std::string decimal(long long value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The front end's share of the configuration.
FrontEndSettings frontEndSettings(const Config& cfg) {
  FrontEndSettings settings;
  for (const auto& [code, language] : cfg.languages) settings.charsPerSecond[code] = language.charsPerSecond;
  settings.lexiconFile = cfg.file({"frontend", "en_lexicon.tsv"});
  settings.acronymsFile = cfg.file({"frontend", "en_acronyms.txt"});
  return settings;
}

std::string lowerCased(const std::string& text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

// The scalars after which the next word counts as following punctuation.
bool endsClause(UChar32 c) {
  // Closing brackets and quotes are listed because only a word's last scalar is looked at: a word
  // ending in a full stop and then a quote mark would otherwise be missed.
  switch (c) {
    case u',':
    case u';':
    case u':':
    case u'.':
    case u'!':
    case u'?':
    case u'\u2026':
    case u'\u2014':
    case u'\u2013':
    case u')':
    case u']':
    case u'"':
    case u'\u201D':
    case u'\u2019':
    case u'\'':
      return true;
    default:
      return false;
  }
}

// The caller's words: the matches of the front end's "\S+" over the whole text.
std::vector<TextRange> nonSpaceRuns(const icu::UnicodeString& text) {
  std::vector<TextRange> runs;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the text without copying it, so text must stay alive and unchanged until
  // the loop ends.
  std::unique_ptr<icu::RegexMatcher> matcher(nonSpaceRun().matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error("cannot match the word pattern");
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    runs.push_back({start, matcher->end(status) - start});
  }
  return runs;
}

constexpr double largestGap = 3600;  // seconds; keeps the silence a countable size

}  // namespace

OrvelTTS::OrvelTTS(const std::optional<std::filesystem::path>& path, int bits,
                   const std::optional<std::filesystem::path>& weights)
    : cfg(loadConfig(path)) {
  tok_ = std::make_unique<Tokenizer>(cfg.file({"tokenizer.json"}));
  front_ = std::make_unique<FrontEnd>(frontEndSettings(cfg), Pronunciations::shared());
  std::optional<std::filesystem::path> talkerWeights = weights;
  // An explicit weights file wins over this lookup. With bits at 8 the name tried is
  // "model-8bit.safetensors"; if it does not exist, talkerWeights stays empty and the choice is
  // left to Talker.
  if (!talkerWeights && bits <= 15) {
    std::filesystem::path quantised = cfg.file({"model-" + decimal(bits) + "bit.safetensors"});
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    if (std::filesystem::exists(quantised, error)) talkerWeights = quantised;
  }
  model_ = std::make_unique<Talker>(cfg, bits, talkerWeights);
  decoder_ = std::make_unique<CodecDecoder>(cfg);
}

// Defined here because the header only declares the owned classes, and unique_ptr needs their full
// definitions to delete them.
OrvelTTS::~OrvelTTS() = default;

int OrvelTTS::bits() const { return model_->bits(); }

std::vector<std::string> OrvelTTS::voices() const { return cfg.voiceNames; }

std::vector<std::string> OrvelTTS::languages() const {
  std::vector<std::string> codes;
  for (const auto& entry : cfg.languages) codes.push_back(entry.first);  // a map: already ascending
  return codes;
}

std::optional<std::string> OrvelTTS::languageCode(const std::optional<std::string>& code) const {
  return languageCode(code, languages());
}

void OrvelTTS::setUserPronunciations(const std::map<std::string, std::string>& writtenToSay) {
  front_->en.setUserRespell(writtenToSay);
}

void OrvelTTS::exportWeights(const std::filesystem::path& file) const { model_->exportWeights(file); }

std::vector<Utterance> OrvelTTS::generate(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                          const std::optional<std::string>& language) {
  return generate(text, voice, seed, language, GenerationHooks{});
}

std::vector<Utterance> OrvelTTS::generate(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                          const std::optional<std::string>& language, const GenerationHooks& hooks) {
  // The name is always lowered before the lookup, so a voice can be found only if its key in
  // cfg.voices is lower case.
  const std::string voiceName = lowerCased(voice.value_or(cfg.defaultVoice));
  const auto voiceEntry = cfg.voices.find(voiceName);
  if (voiceEntry == cfg.voices.end()) throw OrvelError::unknownVoice(voiceName, cfg.voiceNames);
  const std::optional<std::string> code = languageCode(language, languages());

  std::vector<Utterance> result;
  std::vector<SourcedUtterance> utterances;
  try {
    utterances = front_->sourcedUtterances(fromUtf8(text), code);
  } catch (const FrontEndError& error) {
    // Callers see one error type for a bad language, whether this class or the front end rejects
    // it.
    throw OrvelError::unknownLanguage(error.language());
  }
  for (size_t i = 0; i < utterances.size(); ++i) {
    const auto& u = utterances[i];
    const auto languageEntry = cfg.languages.find(u.lang);
    if (languageEntry == cfg.languages.end()) throw OrvelError::unknownLanguage(u.lang);
    const LanguageConfig& lang = languageEntry->second;

    const icu::UnicodeString framed =
        icu::UnicodeString(u"<|im_start|>assistant\n") + u.text + u"<|im_end|>\n<|im_start|>assistant\n";
    const std::vector<int> ids = tok_->encode(framed);
    const Prompt prompt(cfg, std::span<const int32_t>(ids.data(), ids.size()), voiceEntry->second, lang.id);
    // Counted on the front end's text, which is what the model speaks, not on the caller's text,
    // whose length may differ.
    const int budget = frameBudget(scalarCount(u.text), lang.charsPerSecond, cfg.frameRate, cfg.maxFrames);
    if (hooks.starts) hooks.starts(i);
    // The seed depends on the utterance's index, so equal sentences within one text get different
    // seeds while a repeated call gets the same ones.
    Generated generated = model_->generate(prompt, utteranceSeed(i, seed), budget, cfg.sampling, hooks.frameKept);

    // Word timing needs token starts that match the prompt's text ids one for one.
    const std::vector<TokenOffset> tokens = tok_->tokensWithOffsets(u.text);
    // The frame adds 8 ids: 3 before the text and 5 after it. With 12 ids the text must have 4
    // tokens, compared with ids 3 to 6. A count or id that differs means the text was split
    // differently inside the frame. The size test comes first because the unsigned subtraction
    // would wrap.
    bool tokensMatch = ids.size() >= 8 && tokens.size() == ids.size() - 8;
    for (size_t t = 0; tokensMatch && t < tokens.size(); ++t) tokensMatch = tokens[t].id == ids[3 + t];

    Utterance out;
    out.lang = u.lang;
    out.text = u.text;
    out.codes = std::move(generated.codes);
    // Both fields are filled or both left empty, so attention is never paired with starts that do
    // not belong to it.
    if (tokensMatch) {
      out.attention = std::move(generated.attention);
      for (const TokenOffset& t : tokens) out.tokenStarts.push_back(t.start);
    }
    out.source = u.source;
    // Must come before the move into result, which empties out.
    if (hooks.ends) hooks.ends(i, out);
    result.push_back(std::move(out));
  }
  return result;
}

std::vector<float> OrvelTTS::decode(const Utterance& utterance) const {
  return trimmed(utterance, decoder_->decode(utterance.codes));
}

std::vector<float> OrvelTTS::trimmed(const Utterance& utterance, std::vector<float> samples) const {
  const auto languageEntry = cfg.languages.find(utterance.lang);
  // Without a speaking rate there is no length to estimate, so the samples are returned uncut.
  if (languageEntry == cfg.languages.end()) return samples;
  // The plain expected length, without the margin of frameBudget(). For 60 scalars at 15 per
  // second and 12.5 frames per second it is 50, so no cut is made before 15 frames (0.3 of it)
  // have passed.
  const double estimatedFrames = scalarCount(utterance.text) / languageEntry->second.charsPerSecond * cfg.frameRate;
  return endRunOn(std::move(samples), estimatedFrames, cfg.sampleRate, cfg.frameRate, -50, 3.5, 0.3, 0.35);
}

SpeechWithWords OrvelTTS::synthesizeWithWords(std::string_view text, const std::optional<std::string>& voice,
                                              int64_t seed, double gap, const std::optional<std::string>& language) {
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(gap >= 0 && gap <= largestGap)) throw std::invalid_argument("gap must be a number of seconds from 0 to 3600");
  const icu::UnicodeString whole = fromUtf8(text);
  const std::vector<TextRange> words = nonSpaceRuns(whole);
  std::set<int> afterPunctuation;
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    // Steps back one whole code point, so a final surrogate pair is read as one scalar. In "Ready.
    // Go" word 0 ends with a full stop, so index 1 is inserted; the last word has no successor and
    // is not tested.
    const int32_t last = whole.moveIndex32(words[k].location + words[k].length, -1);
    if (endsClause(whole.char32At(last))) afterPunctuation.insert(static_cast<int>(k + 1));
  }

  // Each full chunk of frames is decoded on the side lane while the next frames
  // are generated, in the chunks decode() takes, so the samples are the same. The
  // rest of an utterance is decoded once it ends, and the lane is idle before the
  // next prefill: that is the one part of generation that calls OpenBLAS, as the
  // codec does, and OpenBLAS is never called from two sets of workers at once.
  std::deque<CodecDecoder::Stream> streams;  // a deque: queued tasks hold references into it
  size_t handedOver = 0;                     // frames of the current utterance given to the lane
  auto handOver = [&](const std::vector<std::vector<int16_t>>& codes, size_t chunkEnd) {
    CodecDecoder::Stream& stream = streams.back();
    while (handedOver < chunkEnd) {
      const size_t end = std::min(chunkEnd, handedOver + CodecDecoder::chunkFrames);
      std::vector<std::vector<int16_t>> rows(codes.begin() + long(handedOver), codes.begin() + long(end));
      // The rows are a copy owned by the task, because the talker's codes go on changing while the
      // lane works. The stream is held by reference, and a deque keeps that valid when further
      // streams are pushed.
      array::side_lane_submit([this, &stream, rows = std::move(rows)] { decoder_->decodeChunk(stream, rows); });
      handedOver = end;
    }
  };
  GenerationHooks hooks;
  hooks.starts = [&](size_t) {
    streams.push_back(decoder_->startStream());
    handedOver = 0;
  };
  hooks.frameKept = [&](const std::vector<std::vector<int16_t>>& codes) {
    // Hands over at chunk boundaries only, so that the chunks do not depend on timing.
    if (codes.size() % CodecDecoder::chunkFrames == 0) handOver(codes, codes.size());
  };
  hooks.ends = [&](size_t, const Utterance& u) {
    // Sends the last, shorter chunk; when the frame count is an exact multiple of chunkFrames
    // nothing is left and the loop does not run.
    handOver(u.codes, u.codes.size());
    array::side_lane_wait();
  };
  std::vector<Utterance> utterances;
  {
    // The inner block ends this object's life before the streams are read below, and before they
    // are destroyed if generate() throws.
    array::SideLaneDrain drain;
    utterances = generate(text, voice, seed, language, hooks);
  }

  const size_t gapSamples = static_cast<size_t>(gap * cfg.sampleRate);
  SpeechWithWords out;
  for (size_t i = 0; i < utterances.size(); ++i) {
    const Utterance& u = utterances[i];
    if (i > 0) out.samples.insert(out.samples.end(), gapSamples, 0.0f);
    // The starts hook pushed one stream per utterance in order, so index i names the same
    // utterance in both.
    const std::vector<float> samples = trimmed(u, std::move(streams[i].samples));
    // Taken after the gap is added and before this utterance's samples are. With 48000 samples, a
    // gap of 6000 and a rate of 24000, the second utterance's words are shifted by 2.25 s.
    const double offset = static_cast<double>(out.samples.size()) / cfg.sampleRate;
    const std::vector<AlignedWord> times = Aligner::align(u.attention, u.tokenStarts, u.text.length(), u.source, words,
                                                          afterPunctuation, samples, cfg.sampleRate, cfg.frameRate);
    for (const AlignedWord& t : times) {
      const TextRange& r = words[static_cast<size_t>(t.word)];
      // Keeps the word list strictly ascending by start: a word shared by two utterances keeps the
      // time from the first.
      if (!out.words.empty() && out.words.back().start >= r.location) continue;  // timed again later
      out.words.push_back({r.location, r.location + r.length, offset + t.t0, offset + t.t1});
    }
    out.samples.insert(out.samples.end(), samples.begin(), samples.end());
  }
  return out;
}

std::vector<float> OrvelTTS::synthesize(std::string_view text, const std::optional<std::string>& voice, int64_t seed,
                                        double gap, const std::optional<std::string>& language) {
  return synthesizeWithWords(text, voice, seed, gap, language).samples;
}

}  // namespace quillen
