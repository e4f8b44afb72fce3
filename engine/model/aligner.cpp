/*
 * Turns attention weights into a path over the text, the path into a first frame for each token,
 * and those frames into word times fitted to the quiet stretches of the audio. align drives the
 * other functions: it maps tokens to words through their source offsets, corrects the starts from
 * left to right, then spreads crowded ones. The ends come last, because an end depends on the
 * final start of the following word. Nothing is kept between calls.
 */
#include "engine/model/aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace quillen {

namespace {

// Seconds added wherever a frame index becomes a time: the attention runs ahead of the audio.
constexpr double frameLead = 0.22;
constexpr size_t shortestPauseWindows = 12;  // 0.12 s
constexpr double endMargin = 0.05;           // pauses ending this close to the end move no start
// Seconds of sound that must lie between a start and a pause for the pause to count as following
// the word.
constexpr double leastVoiced = 0.06;
// How long after its estimated start a word that follows punctuation may still meet the pause that
// belongs before it.
constexpr double punctuationReach = 0.35;
// Starts closer together than this count as crowded and are spread out.
constexpr double leastGap = 0.08;
constexpr double tolerance = 0.01;

// Time (seconds) to a 10 ms window index, truncating toward zero; never UB on
// huge or non-finite values.
long long windowIndex(double seconds) {
  double scaled = seconds * 100;
  if (std::isnan(scaled)) return 0;
  scaled = std::clamp(scaled, -1e15, 1e15);
  return static_cast<long long>(scaled);
}

}  // namespace

// Dynamic programming over log weights. The forward pass keeps just two rows of scores but a back
// step for every cell, and the path is then read from the last frame backwards. Ragged rows give
// an empty path.
std::vector<int> Aligner::path(const std::vector<std::vector<float>>& attention) {
  const size_t frames = attention.size();
  if (frames == 0) return {};
  const size_t positions = attention[0].size();
  if (positions == 0) return {};
  for (const auto& row : attention)
    if (row.size() != positions) return {};

  const double minusInfinity = -std::numeric_limits<double>::infinity();
  // The small addend keeps the logarithm of a zero weight finite (about -13.8), so one empty cell
  // makes a path costly instead of impossible.
  auto score = [&](size_t t, size_t j) { return std::log(static_cast<double>(attention[t][j]) + 1e-6); };

  // Only position 0 has a finite score at frame 0. As a frame advances by two positions at most,
  // those above 2t are still at minus infinity at frame t.
  std::vector<double> prev(positions, minusInfinity), cur(positions);
  prev[0] = score(0, 0);
  std::vector<uint8_t> steps(frames * positions, 0);  // back step of each cell
  for (size_t t = 1; t < frames; ++t) {
    uint8_t* step = &steps[t * positions];
    cur[0] = prev[0] + score(t, 0);
    if (positions > 1) {
      double best = prev[1];
      if (prev[0] > prev[1]) {
        best = prev[0];
        step[1] = 1;
      }
      cur[1] = best + score(t, 1);
    }
    for (size_t j = 2; j < positions; ++j) {
      double best = prev[j];
      // Strict comparisons settle ties in favour of the smaller step: staying before moving by
      // one, and one before two.
      if (prev[j - 1] > prev[j]) {
        best = prev[j - 1];
        step[j] = 1;
      }
      if (prev[j - 2] > best) {
        best = prev[j - 2];
        step[j] = 2;
      }
      cur[j] = best + score(t, j);
    }
    std::swap(prev, cur);
  }

  size_t end = positions - 1;
  // The path may end on the end-of-text column or on the last token before it, whichever scores
  // higher; a tie goes to the end of text.
  if (positions >= 2 && prev[positions - 2] > prev[positions - 1]) end = positions - 2;
  std::vector<int> result(frames);
  size_t position = end;
  for (size_t t = frames; t-- > 0;) {
    result[t] = static_cast<int>(position);
    // The step stored for frame t leads back to frame t - 1, so it is applied after the position
    // of t is recorded. Frame 0 has no predecessor.
    if (t > 0) position -= steps[t * positions + position];
  }
  return result;
}

std::vector<int> Aligner::firstFrames(const std::vector<int>& path) {
  if (path.empty()) return {};
  const int frames = static_cast<int>(path.size());
  const int largest = std::max(0, *std::max_element(path.begin(), path.end()));
  // Path {0, 0, 2, 3} gives {0, 2, 2, 3, 4}: the skipped position 1 takes the frame that jumped
  // over it, and the extra last entry keeps the frame count.
  std::vector<int> first(static_cast<size_t>(largest) + 2, frames);
  int reached = -1;  // largest position seen so far
  for (int t = 0; t < frames; ++t)
    while (reached < path[t]) first[static_cast<size_t>(++reached)] = t;
  return first;
}

Silences Aligner::silences(std::span<const float> samples, int sampleRate) {
  Silences result;
  // A lower rate would make the window zero samples long and the division below would fail. At
  // 24000 Hz a window is 240 samples; a shorter remainder at the end is ignored.
  if (sampleRate < 100) return result;
  const size_t window = static_cast<size_t>(sampleRate / 100);
  const size_t count = samples.size() / window;
  if (count < 1) return result;

  std::vector<float> rms(count);
  float loudest = 0;
  for (size_t w = 0; w < count; ++w) {
    float sum = 0;
    for (size_t i = w * window; i < (w + 1) * window; ++i) sum += samples[i] * samples[i];
    rms[w] = std::sqrt(sum / static_cast<float>(window));
    loudest = std::max(loudest, rms[w]);
  }
  // Relative to the loudest window, so the volume of the recording does not matter. All-zero audio
  // gives threshold 0, and the strict comparison then marks no window quiet.
  const float threshold = 0.01f * loudest;
  result.quiet.resize(count);
  for (size_t w = 0; w < count; ++w) result.quiet[w] = rms[w] < threshold;

  for (size_t a = 0; a < count;) {
    if (!result.quiet[a]) {
      ++a;
      continue;
    }
    size_t b = a;
    while (b < count && result.quiet[b]) ++b;
    // The run is [a, b): 15 quiet windows from index 40 become the pause 0.40 to 0.55 s. Shorter
    // runs stay marked in quiet but are no pause.
    if (b - a >= shortestPauseWindows) result.pauses.push_back({a / 100.0, b / 100.0});
    a = b;
  }
  return result;
}

std::vector<AlignedWord> Aligner::align(const std::vector<std::vector<float>>& attention,
                                        const std::vector<int>& tokenStarts, int textLength,
                                        const std::vector<std::optional<int>>& source,
                                        const std::vector<TextRange>& words, const std::set<int>& afterPunctuation,
                                        std::span<const float> audio, int sampleRate, double frameRate) {
  if (attention.empty() || tokenStarts.empty()) return {};
  if (sampleRate < 100 || !(frameRate > 0) || !std::isfinite(frameRate)) return {};
  const size_t tokens = tokenStarts.size();
  for (const auto& row : attention)
    if (row.size() != tokens + 1) return {};

  const std::vector<int> first = firstFrames(path(attention));
  const int frames = static_cast<int>(attention.size());
  // Tokens beyond the last position the path reached get the frame count, one past the last frame.
  auto firstFrame = [&](size_t i) { return i < first.size() ? first[i] : frames; };

  // Tokens to words: each word's earliest and latest token frame.
  std::map<int, int> startFrame, lastTokenFrame;
  const long long sourceLength = static_cast<long long>(source.size());
  for (size_t i = 0; i < tokens; ++i) {
    long long lo = std::max(0, tokenStarts[i]);
    long long hi = i + 1 < tokens ? tokenStarts[i + 1] : textLength;
    hi = std::min(hi, sourceLength);
    // The smallest caller offset among the token's units decides its word. Units without a source
    // are passed over, and a token left without an offset, or whose offset lies in no word, times
    // nothing.
    std::optional<int> offset;
    for (long long u = lo; u < hi; ++u)
      if (source[static_cast<size_t>(u)] && (!offset || *source[static_cast<size_t>(u)] < *offset))
        offset = source[static_cast<size_t>(u)];
    if (!offset) continue;
    int word = -1;
    for (size_t j = 0; j < words.size(); ++j) {
      if (words[j].location <= *offset && *offset < words[j].location + words[j].length) {
        word = static_cast<int>(j);
        break;
      }
    }
    if (word < 0) continue;
    const int frame = firstFrame(i);
    // A word can own several tokens. With token frames 10 and 14 it starts at 10, and 14 is kept
    // to stop its end from falling too early.
    auto [s, newStart] = startFrame.try_emplace(word, frame);
    if (!newStart) s->second = std::min(s->second, frame);
    auto [l, newLast] = lastTokenFrame.try_emplace(word, frame);
    if (!newLast) l->second = std::max(l->second, frame);
  }
  if (startFrame.empty()) return {};

  std::vector<int> aligned;  // word indices, ascending
  for (const auto& entry : startFrame) aligned.push_back(entry.first);
  // From here on k counts the aligned words; aligned[k] leads back to the index in words, which
  // may skip words that got no token.
  const size_t n = aligned.size();

  const Silences silence = silences(audio, sampleRate);
  const std::vector<bool>& quiet = silence.quiet;
  const std::vector<Pause>& pauses = silence.pauses;
  const long long windows = static_cast<long long>(quiet.size());
  std::vector<int> voicedBefore(quiet.size() + 1, 0);  // voiced windows before index w
  for (size_t w = 0; w < quiet.size(); ++w) voicedBefore[w + 1] = voicedBefore[w] + (quiet[w] ? 0 : 1);
  // Seconds of voiced windows between two times, from the running sums. Windows {quiet, voiced,
  // voiced} give the sums 0, 0, 1, 2, so the three together hold 0.02 s.
  auto voiced = [&](double x, double y) {
    long long lo = std::max(0LL, windowIndex(x));
    long long hi = std::min(windows, windowIndex(y));
    if (lo >= hi) return 0.0;
    return (voicedBefore[static_cast<size_t>(hi)] - voicedBefore[static_cast<size_t>(lo)]) / 100.0;
  };

  const double duration = static_cast<double>(audio.size()) / sampleRate;
  std::vector<double> start(n);
  // Frame 50 at 12.5 frames per second gives 4.00 + 0.22 = 4.22 s, capped at the length of the
  // audio.
  for (size_t k = 0; k < n; ++k) start[k] = std::min(startFrame[aligned[k]] / frameRate + frameLead, duration);

  // The first word starts where the leading silence ends.
  auto firstVoiced = std::find(quiet.begin(), quiet.end(), false);
  if (firstVoiced != quiet.end()) start[0] = (firstVoiced - quiet.begin()) / 100.0;

  for (size_t k = 0; k < n; ++k) {
    if (!quiet.empty()) {  // leave a quiet stretch
      const double t = start[k];
      const long long v = windowIndex(t);
      // A start at the very end of the audio can index one past the last window, hence the clamp.
      if (quiet[static_cast<size_t>(std::clamp(v, 0LL, windows - 1))]) {
        auto inside = std::find_if(pauses.begin(), pauses.end(),
                                   [&](const Pause& p) { return p.lo <= t + tolerance && t < p.hi; });
        if (inside != pauses.end()) {
          start[k] = inside->hi;
        } else {
          // The quiet run is too short to be listed as a pause, so walk to the next voiced window,
          // or to the last window if there is none.
          long long i = std::max(v, 0LL);
          while (i < windows - 1 && quiet[static_cast<size_t>(i)]) ++i;
          start[k] = i / 100.0;
        }
      }
    }
    // The next start is still the raw attention estimate here, since the loop has not corrected it
    // yet.
    const double next = k + 1 < n ? start[k + 1] : duration;
    if (k > 0) {
      if (afterPunctuation.count(aligned[k])) {
        // After punctuation the pause belongs before the word, however much sound precedes it.
        // With a start of 2.00 and a pause from 2.20 to 2.50 the word moves to 2.50, provided the
        // next word starts after 2.20 and the audio lasts beyond 2.55.
        const double reach = std::min(start[k] + punctuationReach, next);
        for (const Pause& p : pauses) {
          if (start[k] <= p.lo && p.lo < reach && p.hi < duration - endMargin) {
            start[k] = p.hi;
            break;
          }
        }
      }
      for (const Pause& p : pauses) {  // only the first late pause is examined
        if (start[k] <= p.lo && p.lo < next && p.hi < duration - endMargin) {
          // Less than 0.06 s of sound before the pause is too little to be the word itself, so the
          // word is taken to start after the pause.
          if (voiced(start[k], p.lo) < leastVoiced) start[k] = p.hi;
          break;
        }
      }
      // The previous word may have been moved past this one. Equal starts are accepted here and
      // separated by the spreading below.
      start[k] = std::max(start[k - 1], start[k]);
    }
    start[k] = std::min(start[k], duration);
  }

  // Finds the end of the last voiced window, so that silence at the end of the audio is not
  // counted into the last word.
  long long speechWindows = 0;
  for (long long w = windows; w-- > 0;)
    if (!quiet[static_cast<size_t>(w)]) {
      speechWindows = w + 1;
      break;
    }
  if (windows > 0 && voicedBefore.back() == 0) speechWindows = windows;
  const double speechEnd = std::min(speechWindows / 100.0, duration);

  // Spread runs of crowded starts over the time up to the next word, by word length.
  auto weight = [&](size_t k) { return static_cast<double>(words[static_cast<size_t>(aligned[k])].length) + 1; };
  for (size_t o = 0; o < n;) {
    size_t l = o;
    while (l + 1 < n && start[l + 1] - start[l] < leastGap) ++l;
    if (l > o) {
      // The first start of the run stays put and the others share the time up to this limit.
      // Starts 1.00 and 1.02 with word lengths 3 and 5 and a next word at 1.50 have weights 4 and
      // 6, so the second moves to 1.00 + 0.50 * 4 / 10 = 1.20.
      const double until = l + 1 < n ? start[l + 1] : std::max(start[l] + leastGap, speechEnd);
      double total = 0;
      for (size_t i = o; i <= l; ++i) total += weight(i);
      double before = 0;
      const double from = start[o];
      for (size_t i = o + 1; i <= l; ++i) {
        before += weight(i - 1);
        start[i] = from + (until - from) * before / total;
      }
    }
    o = l + 1;
  }

  std::vector<AlignedWord> result;
  result.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const double next = k + 1 < n ? start[k + 1] : std::max(start[k], speechEnd);
    double floor = start[k];
    const int firstTokenFrame = startFrame[aligned[k]], lastFrame = lastTokenFrame[aligned[k]];
    // A word of several tokens must not end at a pause before its last token. With last frame 60
    // at 12.5 frames per second, pauses up to 60 / 12.5 + 0.22 - 0.05 = 4.97 s are ignored.
    if (firstTokenFrame < lastFrame) floor = std::max(start[k], lastFrame / frameRate + frameLead - endMargin);
    double end = next;
    for (const Pause& p : pauses) {
      // The word ends at the first pause that follows enough of its own sound and is over by the
      // next start; otherwise it runs on to that start.
      if (p.lo > floor && voiced(start[k], p.lo) >= leastVoiced && p.hi <= next + tolerance) {
        end = p.lo;
        break;
      }
    }
    result.push_back({aligned[k], start[k], std::max(start[k], std::min(end, duration))});
  }
  return result;
}

}  // namespace quillen
