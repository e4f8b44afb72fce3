/*
 * Writes a resume record as one line of JSON and reads it back under strict checks, where any
 * failed check gives no record instead of an error.
 */
#include "quillen_voice/resume_record.h"

#include <nlohmann/json.hpp>

#include "common/http_download.h"

namespace quillen::voice {

std::string resumeRecordText(const ResumeRecord& record) {
  return nlohmann::json{{"url", record.url}, {"validator", record.validator}, {"received", record.received}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ResumeRecord> usableResumeRecord(std::string_view text, const std::string& url, std::int64_t partSize) {
  if (text.size() > maxResumeRecordBytes) return std::nullopt;
  // Nothing below the top object's own fields is kept, however deep a file nests.
  auto shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; };
  // Malformed text yields a discarded value, not an exception, and is_object refuses it. In
  // {"url": {"a": 1}} the inner member is dropped but url stays an object, so the string test
  // fails.
  auto json = nlohmann::json::parse(text, shallow, false);
  if (!json.is_object()) return std::nullopt;
  auto field = [&](const char* key) { return json.contains(key) ? json[key] : nlohmann::json(); };
  auto recordURL = field("url"), validator = field("validator"), received = field("received");
  if (!recordURL.is_string() || !validator.is_string() || !received.is_number_integer()) return std::nullopt;
  ResumeRecord record{recordURL.get<std::string>(), validator.get<std::string>(), 0};
  // An unsigned value beyond the signed range is no offset of ours.
  if (received.is_number_unsigned() && received.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  record.received = received.get<std::int64_t>();
  // The count may equal the part file's size: with partSize 6500000, received 6500000 is taken and
  // 6500001 refused. An empty part file matches no record.
  if (record.url != url || !common::isSendableValidator(record.validator) || record.received <= 0 ||
      record.received > partSize) {
    return std::nullopt;
  }
  return record;
}

}  // namespace quillen::voice
