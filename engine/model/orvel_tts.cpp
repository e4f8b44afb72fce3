#include "engine/model/orvel_tts.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillen {

namespace {

// Nearest integer, ties to even, clamped so that huge or non-finite values never
// reach an integer conversion.
long long roundEven(double x) {
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -1e18, 1e18);
    return static_cast<long long>(std::nearbyint(x));
}

bool isBlankOrTab(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

icu::UnicodeString trimBlanks(const icu::UnicodeString& text) {
    int32_t begin = 0, end = text.length();
    while (begin < end && isBlankOrTab(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
    while (end > begin) {
        int32_t before = text.moveIndex32(end, -1);
        if (!isBlankOrTab(text.char32At(before))) break;
        end = before;
    }
    return icu::UnicodeString(text, begin, end - begin);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

void prepareEngineEnvironment() { setenv("MLX_ENABLE_TF32", "0", /*overwrite=*/0); }

int frameBudget(int scalars, double charsPerSecond, double frameRate, int maxFrames) {
    double expected = static_cast<double>(scalars) / charsPerSecond * frameRate * 2.5;
    if (std::isnan(expected) || expected >= maxFrames) return maxFrames;  // also an infinite rate of zero cps
    expected = std::max(expected, 0.0);
    return static_cast<int>(std::min<long long>(static_cast<long long>(expected) + 75, maxFrames));
}

int64_t utteranceSeed(size_t index, int64_t seed) {
    // Unsigned, so the wrap-around is defined.
    const uint64_t mixed = static_cast<uint64_t>(index) * 7919u + static_cast<uint64_t>(seed) * 1000003u;
    return static_cast<int64_t>(mixed & 0x7FFFFFFFu);
}

std::vector<float> endRunOn(std::vector<float> samples, double estimatedFrames, int sampleRate, double frameRate,
                            double silenceDb, double silentS, double minFraction, double tailS) {
    const long long frameLength = roundEven(sampleRate / frameRate);
    if (frameLength < 1) return samples;
    const double threshold = std::pow(10.0, silenceDb / 10.0);
    const long long minimumRun = std::max(1LL, roundEven(frameRate * silentS));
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
            runStart = f + 1;
        } else if (voiceSeen) {
            ++silentRun;
            if (silentRun >= minimumRun && static_cast<double>(f + 1) >= estimatedFrames * minFraction) {
                const long long keep = runStart * frameLength + roundEven(tailS * sampleRate);
                if (keep >= 0 && keep < static_cast<long long>(samples.size())) samples.resize(static_cast<size_t>(keep));
                return samples;
            }
        }
    }
    return samples;
}

std::optional<std::string> OrvelTTS::languageCode(const std::optional<std::string>& code,
                                                  const std::vector<std::string>& known) {
    if (!code) return std::nullopt;
    const icu::UnicodeString trimmed = trimBlanks(icu::UnicodeString::fromUTF8(*code));
    if (trimmed.isEmpty()) return std::nullopt;
    icu::UnicodeString lower(trimmed);
    lower.toLower(icu::Locale::getRoot());
    if (lower == u"auto") return std::nullopt;

    // The language part: the first non-empty part between "-" and "_".
    int32_t begin = 0;
    while (begin < lower.length() && (lower[begin] == u'-' || lower[begin] == u'_')) ++begin;
    int32_t end = begin;
    while (end < lower.length() && lower[end] != u'-' && lower[end] != u'_') ++end;
    const std::string language = utf8(icu::UnicodeString(lower, begin, end - begin));
    if (std::find(known.begin(), known.end(), language) != known.end()) return language;
    throw OrvelError::unknownLanguage(utf8(trimmed));
}

}  // namespace quillen
