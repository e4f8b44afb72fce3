// How the download reads a response head: where its body goes in the part file,
// and which validator it may send back.
#include "common/http_download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillen::common {
namespace {

// Feeds each case's header lines to a fresh head, then asks where the body goes, whether the file
// is already complete and which validator names it. The three answers are independent: an error
// page still yields its ETag though its body is refused.
TEST(ResponseHandling, WhereABodyGoesAndWhatNamesIt) {
  struct Case {
    const char* what;
    long status;
    std::vector<std::string> lines;
    std::int64_t resumeFrom;
    // nullopt means that the body must not reach the file; 0 means that it is written from the
    // start.
    std::optional<std::int64_t> offset;
    bool wholeFile = false;
    std::string validator = "";
  };
  // "bytes 5000-" begins with the digits of 500, so comparing text prefixes would accept the wrong
  // offset. A 206 is refused when nothing was asked to be resumed, even though its range starts at
  // 0. An ETag with a carriage return inside is passed over in favour of Last-Modified.
  std::vector<Case> cases = {
      {"whole file", 200, {"ETag: \"a\"\r\n"}, 0, 0, false, "\"a\""},
      {"whole file though a range was asked", 200, {"ETag: \"a\"\r\n"}, 500, 0, false, "\"a\""},
      {"resumed where asked",
       206,
       {"Content-Range: bytes 500-999/1000\r\n", "ETag: \"a\"\r\n"},
       500,
       500,
       false,
       "\"a\""},
      {"resumed elsewhere", 206, {"Content-Range: bytes 50-999/1000\r\n"}, 500, std::nullopt},
      {"resumed at a longer offset", 206, {"Content-Range: bytes 5000-5999/6000\r\n"}, 500, std::nullopt},
      {"resumed with no end", 206, {"Content-Range: bytes 500-\r\n"}, 500, std::nullopt},
      {"206 never asked for", 206, {"Content-Range: bytes 0-9/10\r\n"}, 0, std::nullopt},
      {"error page", 404, {"ETag: \"a\"\r\n"}, 0, std::nullopt, false, "\"a\""},
      {"nothing left to send", 416, {"Content-Range: bytes */500\r\n"}, 500, std::nullopt, true},
      {"416 of another length", 416, {"Content-Range: bytes */900\r\n"}, 500, std::nullopt},
      {"Last-Modified when no ETag",
       200,
       {"last-modified:  Tue, 01 Dec 2026 10:00:00 GMT \r\n"},
       0,
       0,
       false,
       "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"an ETag with a control character",
       200,
       {"ETag: \"a\rX: b\"\r\n", "Last-Modified: Tue\r\n"},
       0,
       0,
       false,
       "Tue"},
      {"a redirect's head is forgotten", 200, {"ETag: \"old\"\r\n", "HTTP/1.1 200 OK\r\n"}, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    // A new head for each case, because fields stay set until another status line arrives.
    ResponseHead head;
    for (const auto& line : c.lines) head.addLine(line);
    EXPECT_EQ(bodyOffset(c.status, head, c.resumeFrom), c.offset) << c.what;
    EXPECT_EQ(rangeIsWholeFile(c.status, head, c.resumeFrom), c.wholeFile) << c.what;
    EXPECT_EQ(head.validator(), c.validator) << c.what;
  }
}

}  // namespace
}  // namespace quillen::common
