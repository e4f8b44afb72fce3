// The resume record over arbitrary bytes: a record it accepts names the download,
// fits the part file, carries a validator that is safe to send back as a header,
// and reads back unchanged after it is written again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/http_download.h"
#include "quillen_voice/resume_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillen::voice;
  static const std::string url = "http://h/v.tar";
  // The first eight bytes are the part file's size.
  std::int64_t partSize = 0;
  if (size >= sizeof partSize) {
    std::memcpy(&partSize, data, sizeof partSize);
    data += sizeof partSize;
    size -= sizeof partSize;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = usableResumeRecord(text, url, partSize);
  if (!record) return 0;
  if (record->url != url || record->received <= 0 || record->received > partSize) __builtin_trap();
  if (!quillen::common::isSendableValidator(record->validator)) __builtin_trap();
  if (record->validator.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  auto again = usableResumeRecord(resumeRecordText(*record), url, partSize);
  if (!again || again->url != record->url || again->validator != record->validator ||
      again->received != record->received) {
    __builtin_trap();
  }
  return 0;
}
