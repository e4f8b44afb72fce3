// The resume record "download.resume": which bytes of the part file "download.part"
// a later transfer, in this process or after a restart, may keep, and against which
// version of the archive they were fetched.
//
//   std::string text = resumeRecordText({url, "\"v1\"", 6500000});
//   if (auto record = usableResumeRecord(text, url, partFileSize)) resumeFrom = record->received;
//
// The record is outside input (any program of the user can write it): it is used
// only when it names this URL, a validator fit to send back as a header, and no more
// bytes than the part file holds. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillen::voice {

struct ResumeRecord {
  std::string url;            // the download the part file belongs to
  std::string validator;      // ETag or Last-Modified of the version on disk
  std::int64_t received = 0;  // bytes at the start of the part file that belong to it
};

// Longest record read from disk; a longer file is not a record.
inline constexpr std::size_t maxResumeRecordBytes = 65536;

// The record as a compact JSON object {"url", "validator", "received"}.
std::string resumeRecordText(const ResumeRecord& record);

// The record in `text` when it is well formed, names `url`, carries a sendable
// validator and a positive `received` of at most `partSize` bytes; else none.
std::optional<ResumeRecord> usableResumeRecord(std::string_view text, const std::string& url, std::int64_t partSize);

}  // namespace quillen::voice
