/*
 * Turns text into a spoken audio file by way of the narrator service. writeFile cuts the text with
 * pieces, requests the chunks in order, decodes the replies with samplesOfWav and joins the
 * samples. writeAudioFile runs only after every chunk has succeeded, so a failed request leaves
 * the target path untouched. Its descriptor goes to writeSamples, which uses writeAac for the AAC
 * formats and libsndfile for the rest. Chunk limits count Unicode scalars, while ICU offsets count
 * UTF-16 units.
 */
#include "voxsay/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/atomic_file.h"
#include "voxsay/aac_file.h"
#include "voxsay/text.h"

namespace quillen::voxsay {
namespace {

// CR LF counts as two line breaks; the empty line between them is dropped in pieces.
bool isNewline(UChar c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::unique_ptr<icu::BreakIterator> characterBreaks() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) breaks.reset();
  return breaks;
}

// The sentences of one line: each ends after ".", "!" or "?" (whole characters).
std::vector<icu::UnicodeString> sentencesOf(const icu::UnicodeString& line, icu::BreakIterator& breaks) {
  std::vector<icu::UnicodeString> sentences;
  breaks.setText(line);
  int32_t sentenceStart = 0;
  int32_t characterStart = breaks.first();
  for (int32_t characterEnd = breaks.next(); characterEnd != icu::BreakIterator::DONE;
       characterStart = characterEnd, characterEnd = breaks.next()) {
    UChar c = line[characterStart];
    // A mark that carries a combining character is longer than one unit and does not end a
    // sentence. "Hi. Go" gives "Hi." and " Go"; the caller trims the space.
    if (characterEnd - characterStart == 1 && (c == '.' || c == '!' || c == '?')) {
      sentences.emplace_back(line, sentenceStart, characterEnd - sentenceStart);
      sentenceStart = characterEnd;
    }
  }
  if (sentenceStart < line.length()) sentences.emplace_back(line, sentenceStart);
  return sentences;
}

// Where the longest prefix of whole characters with at most `budget` scalars ends
// (a UTF-16 offset). A first character larger than the budget is cut inside, after
// `budget` scalars, so no prefix is ever empty or over the budget.
int32_t endWithinScalars(const icu::UnicodeString& text, std::size_t budget, icu::BreakIterator& breaks) {
  breaks.setText(text);
  int32_t end = breaks.first();
  std::size_t used = 0;
  for (int32_t next = breaks.next(); next != icu::BreakIterator::DONE; next = breaks.next()) {
    used += static_cast<std::size_t>(text.countChar32(end, next - end));
    if (used > budget) break;
    end = next;
  }
  // end is still 0 when the first character alone is over the budget: with a budget of 2, a
  // character of 5 scalars is cut after 2.
  if (end == 0) end = text.moveIndex32(0, static_cast<int32_t>(budget));
  return end;
}

std::size_t scalars(const icu::UnicodeString& text) { return static_cast<std::size_t>(text.countChar32()); }

}  // namespace

// Splits into lines, then sentences, then packs neighbours greedily into chunks of at most
// maxChunkScalars. Sentences from different lines may share a chunk, joined by a space.
std::vector<std::string> pieces(const std::string& text) {
  icu::UnicodeString whole = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::BreakIterator> breaks = characterBreaks();
  std::vector<std::string> chunks;
  if (!breaks) return chunks;

  std::vector<icu::UnicodeString> sentences;
  int32_t lineStart = 0;
  for (int32_t i = 0; i <= whole.length(); ++i) {
    if (i < whole.length() && !isNewline(whole[i])) continue;
    icu::UnicodeString line(whole, lineStart, i - lineStart);
    for (icu::UnicodeString& sentence : sentencesOf(line, *breaks)) {
      icu::UnicodeString trimmed = trimSpacesAndTabs(sentence);
      if (!trimmed.isEmpty()) sentences.push_back(trimmed);
    }
    lineStart = i + 1;
  }

  icu::UnicodeString chunk;
  for (icu::UnicodeString sentence : sentences) {
    if (scalars(sentence) > maxChunkScalars) {
      if (!chunk.isEmpty()) {
        chunks.push_back(utf8(chunk));
        chunk.remove();
      }
      while (scalars(sentence) > maxChunkScalars) {
        int32_t end = endWithinScalars(sentence, maxChunkScalars, *breaks);
        // Prefers the last space in the longest prefix that fits. With a limit of 10, "one two
        // three" has the prefix "one two th", so "one two" goes out and "three" stays. Without a
        // space the cut falls at the prefix's end.
        int32_t cut = icu::UnicodeString(sentence, 0, end).lastIndexOf(static_cast<UChar>(' '));
        if (cut <= 0) cut = end;
        chunks.push_back(utf8(icu::UnicodeString(sentence, 0, cut)));
        sentence = trimSpacesAndTabs(icu::UnicodeString(sentence, cut));
      }
    }
    // The tail of a cut sentence arrives here too and may be joined by later ones. The 1 below is
    // the joining space: under a limit of 10, "Hi." and "Go on." just fit together.
    if (chunk.isEmpty()) {
      chunk = sentence;
    } else if (scalars(chunk) + 1 + scalars(sentence) <= maxChunkScalars) {
      chunk.append(static_cast<UChar>(' ')).append(sentence);
    } else {
      chunks.push_back(utf8(chunk));
      chunk = sentence;
    }
  }
  if (!chunk.isEmpty()) chunks.push_back(utf8(chunk));
  return chunks;
}

// Expects a 44-byte header followed by 16-bit little-endian samples; the header is not read. Input
// with nothing after it gives no samples, and an odd last byte is dropped.
std::vector<float> samplesOfWav(const std::string& wav) {
  std::vector<float> samples;
  if (wav.size() <= 44) return samples;
  std::size_t count = (wav.size() - 44) / 2;
  samples.reserve(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(wav.data()) + 44;
  for (std::size_t i = 0; i < count; ++i) {
    auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    samples.push_back(static_cast<float>(value) / 32767.0f);
  }
  return samples;
}

// Letter case doesn't matter; an unknown or missing extension means WAV.
AudioFileFormat formatForPath(const std::string& path) {
  std::string extension = asciiLowerCased(std::filesystem::path(path).extension().string());
  if (extension == ".m4a") return AudioFileFormat::m4a;
  if (extension == ".aac") return AudioFileFormat::aac;
  if (extension == ".aiff" || extension == ".aif") return AudioFileFormat::aiff;
  if (extension == ".caf") return AudioFileFormat::caf;
  return AudioFileFormat::wav;
}

namespace {

// Writes the whole file through `fd`, an empty temporary file.
void writeSamples(int fd, AudioFileFormat format, const std::vector<float>& samples, int sampleRate) {
  if (format == AudioFileFormat::m4a || format == AudioFileFormat::aac) {
    writeAac(fd, format == AudioFileFormat::m4a ? AacContainer::mp4 : AacContainer::adts, samples, sampleRate);
    return;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 1;
  switch (format) {
    case AudioFileFormat::wav:
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      break;
    // AIFF is big-endian by itself; asking for big-endian explicitly gives AIFF-C.
    case AudioFileFormat::aiff:
      info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
      break;
    case AudioFileFormat::caf:
      info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
      break;
    case AudioFileFormat::m4a:
    case AudioFileFormat::aac:
      break;
  }
  // SF_FALSE leaves the descriptor open when the file is closed, as it belongs to the caller.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!file) throw AudioFileError(sf_strerror(nullptr));
  // Without clipping, a sample beyond full scale could wrap to the opposite sign. samplesOfWav can
  // yield one: -32768 / 32767 is slightly below -1.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  if (written != static_cast<sf_count_t>(samples.size())) {
    std::string reason = sf_strerror(file);
    sf_close(file);
    throw AudioFileError(reason);
  }
  // Closing completes the header, so a failure here means an incomplete file.
  if (sf_close(file) != 0) throw AudioFileError("the file couldn't be completed");
}

}  // namespace

void writeAudioFile(const std::string& path, AudioFileFormat format, const std::vector<float>& samples,
                    int sampleRate) {
  // Replaced whole, so an existing file is never lost to a failed or interrupted write.
  try {
    common::writeFileAtomically(path, 0666, [&](int fd) {
      // At least one frame, as an empty file would be taken for a failure by some readers.
      writeSamples(fd, format, samples.empty() ? std::vector<float>(1, 0.0f) : samples, sampleRate);
    });
  } catch (const std::system_error& error) {
    // writeFile catches only AudioFileError, so system errors are converted to it here.
    throw AudioFileError(error.code().message());
  }
}

// Returns 0 when the file is written, 1 after a failure it has reported, and nothing when the
// service refuses the language, so the caller can turn to fallbackProgram. Text without any
// sentence makes no request and gives one silent sample.
std::optional<int> writeFile(const ServiceClient& client, const std::string& text, const std::string& voice,
                             double rate, const std::string& language, const std::string& path,
                             const std::string& fallbackProgram) {
  std::vector<float> samples;
  for (const std::string& chunk : pieces(text)) {
    nlohmann::json body = {{"text", chunk}, {"voice", voice}, {"rate", rate}, {"language", language}};
    std::optional<Reply> reply = client.request("POST", "/speak", body, 300);
    if (!reply) {
      warn("the narrator didn't answer");
      return 1;
    }
    // A reply of 44 bytes or fewer has no samples after the header, so it counts as a failure even
    // with code 200.
    if (reply->code == 200 && reply->data.size() >= 45) {
      std::vector<float> more = samplesOfWav(reply->data);
      samples.insert(samples.end(), more.begin(), more.end());
      continue;
    }
    std::optional<std::string> error = textAt(objectOf(reply->data), "error");
    // rfind from 0 tests whether the message starts with "language". Samples from earlier chunks
    // are discarded.
    if (reply->code == 400 && error && error->rfind("language", 0) == 0) {
      warn(*error + "; using " + fallbackProgram);
      return std::nullopt;
    }
    warn(error ? *error : "the narrator couldn't make the speech");
    return 1;
  }
  try {
    // The replies must match writeAudioFile's default sample rate, since their headers are not
    // read.
    writeAudioFile(path, formatForPath(path), samples);
  } catch (const AudioFileError& error) {
    warn("can't write " + path + ": " + error.what());
    return 1;
  }
  return 0;
}

}  // namespace quillen::voxsay
