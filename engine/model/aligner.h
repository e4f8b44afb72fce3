// Word aligner: gives the spoken words of one utterance their start and end
// times in that utterance's audio, from the talker's per-frame attention rows
// over the text tokens, corrected by the quiet stretches of the decoded audio.
//
//   auto times = Aligner::align(u.attention, u.tokenStarts, textLength, u.source,
//                               words, afterPunctuation, samples, 24000, 12.5);
//   for (const AlignedWord& w : times) ... words[w.word], w.t0, w.t1 (seconds into `samples`)
//
// All functions are pure, keep no state and never throw on bad input (they
// return empty results instead); any thread may call them.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quillen {

// A UTF-16 range of the caller's text.
struct TextRange {
  int location = 0;
  int length = 0;
  bool operator==(const TextRange&) const = default;
};

// One timed word: `word` indexes the word list given to align; times in seconds.
struct AlignedWord {
  int word = 0;
  double t0 = 0;
  double t1 = 0;
  bool operator==(const AlignedWord&) const = default;
};

// A quiet stretch of at least 0.12 s, [lo, hi) in seconds.
struct Pause {
  double lo = 0;
  double hi = 0;
  bool operator==(const Pause&) const = default;
};

struct Silences {
  std::vector<bool> quiet;    // one per whole 10 ms window
  std::vector<Pause> pauses;  // in time order
};

struct Aligner {
  // Times for every word that received at least one token, in ascending word order.
  //   attention:   one row per frame, each of tokenStarts.size() + 1 weights (the last: end of text)
  //   tokenStarts: UTF-16 start of each token in the utterance text
  //   textLength:  UTF-16 length of the utterance text
  //   source:      per UTF-16 unit of the utterance text, its offset in the caller's text, or none
  //   words:       every word of the whole request (runs of non-white space), in text order
  //   afterPunctuation: indices of words whose preceding word ends in punctuation
  //   audio:       the utterance's decoded, trimmed samples
  // Empty when the rows are missing or of the wrong width, no token lands in a
  // word, sampleRate is below 100 or frameRate is not a positive finite number.
  static std::vector<AlignedWord> align(const std::vector<std::vector<float>>& attention,
                                        const std::vector<int>& tokenStarts, int textLength,
                                        const std::vector<std::optional<int>>& source,
                                        const std::vector<TextRange>& words, const std::set<int>& afterPunctuation,
                                        std::span<const float> audio, int sampleRate, double frameRate);

  // The text position of each frame on the best monotonic path (stay, or move
  // forward by one or two positions per frame). Rows must all have the same
  // width; empty for no rows.
  static std::vector<int> path(const std::vector<std::vector<float>>& attention);

  // Entry i (0 to the largest position + 1): the first frame whose position is
  // at least i, or the number of frames when none is.
  static std::vector<int> firstFrames(const std::vector<int>& path);

  // 10 ms windows quieter than 1 % of the loudest one, and the runs of at
  // least 12 such windows. Empty for audio shorter than one window.
  static Silences silences(std::span<const float> samples, int sampleRate);
};

}  // namespace quillen
