// The HTTP layer as pure functions over bytes: request reading, query splitting,
// value-to-text, and the reply's byte layout.
#include "quillen_voice/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quillen::voice {
namespace {

// Serves the chunks in order, one per read (cut to the reader's capacity), then
// end of stream: a client that sent these and half-closed.
ReadFunction chunkReader(std::vector<std::string> chunks, int* reads = nullptr) {
  // The position sits behind a shared pointer so that copies of the returned function go on from
  // one common place. A pair captured by value would be const inside this lambda and could not be
  // advanced.
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
  return [state, reads](char* buffer, std::size_t capacity) -> long {
    // Counts every call, also the one that reports the end of the stream.
    if (reads) ++*reads;
    auto& [chunkList, next] = *state;
    while (next < chunkList.size() && chunkList[next].empty()) ++next;
    // Zero means end of stream to the reader, which is why empty chunks are skipped above instead
    // of being returned as reads of no bytes.
    if (next >= chunkList.size()) return 0;
    std::string& chunk = chunkList[next];
    std::size_t count = std::min(capacity, chunk.size());
    std::memcpy(buffer, chunk.data(), count);
    // What did not fit stays at the front of the same chunk for the next read. A chunk that is
    // used up is now empty, and the next call's skip loop steps past it.
    chunk.erase(0, count);
    return static_cast<long>(count);
  };
}

// For a case with parses false the last three fields are not compared, so they are left empty.
struct ReadCase {
  const char* name;
  std::vector<std::string> chunks;
  bool parses;
  std::string method;
  std::string path;
  std::string body;
};

TEST(ReadRequest, CaseTable) {
  // A Content-Length that can't be used ("-3", "3x" or a number beyond 64 bits) does not refuse
  // the request, it just leaves the body empty. "+3" counts as 3, so "abcd" gives "abc". Refusal
  // is kept for a request line of fewer than two words and for a head whose blank line does not
  // come.
  const std::vector<ReadCase> cases = {
      {"plain", {"GET /health HTTP/1.0\r\nHost: x\r\n\r\n"}, true, "GET", "/health", ""},
      {"runs of spaces in the request line", {"GET  /health  HTTP/1.0\r\n\r\n"}, true, "GET", "/health", ""},
      {"leading and trailing spaces", {"  GET /health   \r\n\r\n"}, true, "GET", "/health", ""},
      {"no protocol version", {"GET /health\r\n\r\n"}, true, "GET", "/health", ""},
      {"method case kept", {"get /health HTTP/1.0\r\n\r\n"}, true, "get", "/health", ""},
      {"query kept undecoded", {"GET /say/status?id=a%20b HTTP/1.0\r\n\r\n"}, true, "GET", "/say/status?id=a%20b", ""},
      {"one word only", {"GET\r\n\r\n"}, false, "", "", ""},
      {"empty request line", {"\r\n\r\n"}, false, "", "", ""},
      {"nothing sent", {}, false, "", "", ""},
      {"closed before the blank line", {"GET /health HTTP/1.0\r\nHost: x\r\n"}, false, "", "", ""},
      {"blank line split over reads", {"GET /health HTTP/1.0\r\n\r", "\n"}, true, "GET", "/health", ""},
      {"body with content-length",
       {"POST /speak HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"},
       true,
       "POST",
       "/speak",
       "hello"},
      {"body in a later read",
       {"POST /speak HTTP/1.0\r\nContent-Length: 5\r\n\r\n", "hel", "lo"},
       true,
       "POST",
       "/speak",
       "hello"},
      {"short body on half-close", {"POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd"}, true, "POST", "/x", "abcd"},
      {"body beyond content-length dropped",
       {"POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nabcd"},
       true,
       "POST",
       "/x",
       "ab"},
      {"no content-length: no body", {"POST /x HTTP/1.0\r\n\r\nabcd"}, true, "POST", "/x", ""},
      {"content-length with plus sign",
       {"POST /x HTTP/1.0\r\nContent-Length: +3\r\n\r\nabcd"},
       true,
       "POST",
       "/x",
       "abc"},
      {"negative content-length", {"POST /x HTTP/1.0\r\nContent-Length: -3\r\n\r\nabcd"}, true, "POST", "/x", ""},
      {"content-length not a number", {"POST /x HTTP/1.0\r\nContent-Length: 3x\r\n\r\nabcd"}, true, "POST", "/x", ""},
      {"content-length beyond 64 bits",
       {"POST /x HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\nab"},
       true,
       "POST",
       "/x",
       ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = readRequest(chunkReader(c.chunks));
    // An assertion, because the checks below read the request: a mismatch ends the test here.
    ASSERT_EQ(request.has_value(), c.parses);
    if (!request) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->body, c.body);
  }
}

TEST(ReadRequest, HeadersFirstWinsTrimmedAndLowerCased) {
  auto request =
      readRequest(chunkReader({"GET /health HTTP/1.0\r\n"
                               "X-Quillen: 1\r\n"
                               "x-quillen: 2\r\n"
                               "HOST: \t LocalHost:47213 \t\r\n"
                               "no colon here\r\n"
                               "Empty:\r\n"
                               "Origin: chrome-extension://abc:def\r\n"
                               "\r\n"}));
  ASSERT_TRUE(request);
  // The two names differ only in case, so they are one header after lower-casing, and the first
  // value is kept.
  EXPECT_EQ(request->header("x-quillen"), "1");
  // The line is split at its first colon, so the port stays in the value. Spaces and tabs around
  // the value go, and its letter case is kept.
  EXPECT_EQ(request->header("host"), "LocalHost:47213");
  // A name with nothing after the colon is present with an empty value; hasHeader is what tells it
  // from a missing one.
  EXPECT_TRUE(request->hasHeader("empty"));
  EXPECT_EQ(request->header("empty"), "");
  EXPECT_EQ(request->header("origin"), "chrome-extension://abc:def");
  // The four are x-quillen, host, empty and origin. The repeated name and the line without a colon
  // add no entry.
  EXPECT_EQ(request->headers.size(), 4u);
}

TEST(ReadRequest, HeadBytesAreLatin1) {
  // Byte E9 is é in Latin-1 and is no valid UTF-8 by itself. It becomes the pair C3 A9, both in
  // the path and in a header value.
  auto request = readRequest(chunkReader({"GET /caf\xe9 HTTP/1.0\r\nX-Name: \xe9t\xe9\r\n\r\n"}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/caf\xc3\xa9");
  EXPECT_EQ(request->header("x-name"), "\xc3\xa9t\xc3\xa9");
}

TEST(ReadRequest, BodyCappedAtTheLimitAndNeverReadFurther) {
  std::string head = "POST /x HTTP/1.0\r\nContent-Length: 999999\r\n\r\n";
  // More than the limit is really sent, so neither the end of the stream nor the announced 999999
  // decides the size, but the limit itself.
  std::string body(maxBodyBytes + 5000, 'b');
  auto request = readRequest(chunkReader({head, body}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body.size(), maxBodyBytes);
}

TEST(ReadRequest, HeadLimit) {
  // The blank line is still found within one read past 65536 bytes...
  std::string filler = "GET /x HTTP/1.0\r\nX-Filler: " + std::string(maxHeadBytes - 29, 'a') + "\r\n";
  ASSERT_EQ(filler.size(), maxHeadBytes);
  std::vector<std::string> nearLimit;
  // Cut into full reads, so that the limit is reached exactly at the end of a read and the blank
  // line comes in the one after it.
  for (std::size_t at = 0; at < filler.size(); at += readChunkBytes)
    nearLimit.push_back(filler.substr(at, readChunkBytes));
  nearLimit.push_back("X-Late: 1\r\n\r\n");
  auto found = readRequest(chunkReader(nearLimit));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->header("x-late"), "1");

  // ...but a head that keeps going is given up without reading it all.
  int reads = 0;
  // Twenty full chunks are on offer, so a count of 5 shows that the reader gave up by itself and
  // did not run into the end of the stream.
  std::vector<std::string> endless(20, std::string(readChunkBytes, 'a'));
  EXPECT_FALSE(readRequest(chunkReader(endless, &reads)));
  EXPECT_EQ(reads, 5);  // 4 reads reach 65536 bytes, one more is allowed
}

// Reading event-driven, a read must never take bytes beyond the body: they
// belong to no request and are never read.
TEST(RequestReader, AsksForWholePiecesInTheHeadAndOnlyTheMissingBodyAfter) {
  RequestReader reader;
  // Until the head is complete the length of the body is unknown, so a full piece is asked for.
  EXPECT_EQ(reader.wanted(), readChunkBytes);
  EXPECT_EQ(reader.received("POST /x HTTP/1.0\r\nContent-Length: 7\r\n\r\nab"), RequestReader::Progress::needMore);
  EXPECT_TRUE(reader.readingBody());
  // Two of the seven body bytes came along with the head, which leaves 5; after "cd" 3 are left.
  EXPECT_EQ(reader.wanted(), 5u);
  EXPECT_EQ(reader.received("cd"), RequestReader::Progress::needMore);
  EXPECT_EQ(reader.wanted(), 3u);
  // An end inside the body completes the request with the bytes that came, while an end inside the
  // head, as for the silent client below, drops it.
  EXPECT_EQ(reader.ended(), RequestReader::Progress::complete);
  EXPECT_EQ(reader.take().body, "abcd");

  RequestReader silent;
  EXPECT_EQ(silent.received("GET /x HTTP/1.0\r\n"), RequestReader::Progress::needMore);
  EXPECT_EQ(silent.ended(), RequestReader::Progress::drop);
}

TEST(SplitQuery, CaseTable) {
  struct Case {
    std::string path;
    std::string part;
    std::map<std::string, std::string> items;
  };
  // A repeated name keeps its last value. Each item is split at its first "=" after any leading
  // ones, so "a=b=c" gives "b=c" and "==x=1" gives x, and an item without a name is left out. A
  // broken escape stays as sent, "+" is no space, and the path part is not decoded.
  const std::vector<Case> cases = {
      {"/say/status", "/say/status", {}},
      {"/say/status?id=a%20b&id=c", "/say/status", {{"id", "c"}}},
      {"/say/status?id=a%20b", "/say/status", {{"id", "a b"}}},
      {"/s?id=%zz", "/s", {{"id", "%zz"}}},
      {"/s?id=%2", "/s", {{"id", "%2"}}},
      {"/s?=&id=", "/s", {{"id", ""}}},
      {"/s?==x=1", "/s", {{"x", "1"}}},
      {"/s?a=b=c", "/s", {{"a", "b=c"}}},
      {"/s?flag", "/s", {{"flag", ""}}},
      {"/s?a+b=c+d", "/s", {{"a+b", "c+d"}}},
      {"/s?&&id=1&&", "/s", {{"id", "1"}}},
      {"/s?id=%C3%A9", "/s", {{"id", "\xc3\xa9"}}},
      {"/s?id=%C3", "/s", {{"id", "%C3"}}},  // not UTF-8: kept as sent
      {"/s%20x?id=1", "/s%20x", {{"id", "1"}}},
      {"/s?", "/s", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [part, items] = splitQuery(c.path);
    EXPECT_EQ(part, c.part);
    EXPECT_EQ(items, c.items);
  }
}

TEST(PyStr, CaseTable) {
  // Null and booleans take their Python spelling and strings lose their quotes, but arrays and
  // objects become compact JSON. A whole float drops its fraction, so 3.0 gives "3".
  const std::vector<std::pair<json, std::string>> cases = {
      {json("hello"), "hello"}, {json(nullptr), "None"},
      {json(true), "True"},     {json(false), "False"},
      {json(3), "3"},           {json(-42), "-42"},
      {json(3.0), "3"},         {json(1.5), "1.5"},
      {json(""), ""},           {json::array({1, "a"}), "[1,\"a\"]"},
      {json::object(), "{}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(pyStr(value), text) << value.dump();
}

TEST(Reply, ByteLayoutOfA404) {
  // Without an Origin header the reply gets no Access-Control-Allow-Origin and no Vary line, as
  // the bytes below show.
  Request request;
  std::string body = jsonText(json{{"error", "not found"}});
  // Time 0 fixes the Date line, so the whole reply can be compared byte by byte. The body is
  // written without spaces, which makes it 21 bytes long.
  std::string bytes = formatHead(404, replyHeaders(request, body.size(), "application/json", {}), 0) + body;
  EXPECT_EQ(bytes,
            "HTTP/1.0 404 Not Found\r\n"
            "Server: Quillen/0.1\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 21\r\n"
            "Cache-Control: no-store\r\n"
            "\r\n"
            "{\"error\":\"not found\"}");
}

// The space after the code stays although no reason follows it: 8 + 1 + 3 + 1 + 2 gives the 15
// characters compared.
TEST(Reply, UnknownStatusHasEmptyReason) { EXPECT_EQ(formatHead(299, {}, 0).substr(0, 15), "HTTP/1.0 299 \r\n"); }

TEST(Reply, HttpDate) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The last second of a year, so an error of one in the day count would show in day, month and
  // year at once.
  EXPECT_EQ(httpDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
  // 2000 is divisible by 400 and so has a leap day, unlike most century years.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(Reply, ExtraHeadersThenOriginHeaders) {
  Request request;
  // readRequest stores header names in lower case, so a request built by hand must use a
  // lower-case key too.
  request.headers["origin"] = "moz-extension://abc";
  HeaderList headers = replyHeaders(request, 3, "audio/wav", {{"X-Quillen-Rate", "1"}});
  // The caller's extra headers come after the three fixed ones and before the origin pair. Vary
  // tells caches that the reply differs by Origin.
  HeaderList expected = {{"Content-Type", "audio/wav"},
                         {"Content-Length", "3"},
                         {"Cache-Control", "no-store"},
                         {"X-Quillen-Rate", "1"},
                         {"Access-Control-Allow-Origin", "moz-extension://abc"},
                         {"Vary", "Origin"}};
  EXPECT_EQ(headers, expected);
}

TEST(ExtensionOrigin, CaseTable) {
  // The scheme is compared with its case and with the full "://", so one slash too few is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"chrome-extension://abc", true},  {"safari-web-extension://abc", true}, {"moz-extension://abc", true},
      {"Chrome-Extension://abc", false}, {"https://example.com", false},       {"", false},
      {"chrome-extension:/abc", false},
  };
  for (const auto& [origin, accepted] : cases) {
    Request request;
    request.headers["origin"] = origin;
    EXPECT_EQ(extensionOrigin(request).has_value(), accepted) << origin;
  }
  // A request without the header gives the same result as one with an empty Origin.
  EXPECT_FALSE(extensionOrigin(Request{}));
}

// A lone line feed is not a line end of the head, so it can sit inside a value;
// echoing such an Origin would let a page write its own reply headers.
TEST(ExtensionOrigin, OriginWithControlCharacterIsNotEchoed) {
  auto request = readRequest(chunkReader({"GET /h HTTP/1.0\r\nOrigin: chrome-extension://a\nSet-Cookie: x=1\r\n\r\n"}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("origin"), "chrome-extension://a\nSet-Cookie: x=1");
  EXPECT_FALSE(extensionOrigin(*request));
  HeaderList headers = replyHeaders(*request, 0, "application/json", {});
  // Just Content-Type, Content-Length and Cache-Control are left; the refused Origin adds neither
  // of its two headers.
  EXPECT_EQ(headers.size(), 3u);
}

}  // namespace
}  // namespace quillen::voice

namespace quillen::voice {
namespace {

TEST(ParseJson, NestingIsBounded) {
  // Depth is the deepest nesting reached, so {"a":[{}]} gives 3. Brackets inside a string don't
  // count, and an escaped quote does not end the string. Closing brackets with nothing open don't
  // take the count below zero, so "]]][" still reaches 1.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"1", 0}, {"[]", 1}, {"{\"a\":[{}]}", 3}, {"\"[[[[\"", 0}, {"[\"\\\"[[\"]", 1}, {"]]][", 1},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(jsonNesting(text), depth) << text;
  // Nesting of exactly the limit parses, and one more pair around it is refused.
  std::string deep = std::string(maxJsonNesting, '[') + std::string(maxJsonNesting, ']');
  EXPECT_TRUE(parseJson(deep));
  EXPECT_FALSE(parseJson("[" + deep + "]"));
}

}  // namespace
}  // namespace quillen::voice
