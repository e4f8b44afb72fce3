// The voice API's HTTP/1.0 layer: one request and one reply per connection,
// no keep-alive, no chunked transfer. Requests are read piece by piece as their
// bytes arrive; a route answers with a Response value that the connection writes.
//
//   RequestReader reader;
//   while (reader.received(bytesJustRead) == RequestReader::Progress::needMore) { ... }
//   Request request = reader.take();
//   Response answer = reply(request, 200, json{{"ok", true}});
//   std::string head = formatHead(answer.status, answer.headers, std::time(nullptr));
//
// Everything here is free of shared state except the read-only constants, so
// threads call it in parallel. Nothing here throws except where noted.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillen::voice {

using json = nlohmann::json;

inline constexpr std::size_t readChunkBytes = 16384;
inline constexpr std::size_t maxHeadBytes = 65536;
inline constexpr std::size_t maxBodyBytes = 200000;

// One parsed request. Text fields hold the head's bytes read as ISO Latin-1,
// stored as UTF-8; header names are lower-cased and the first line of a name wins.
struct Request {
  std::string method;
  std::string path;  // as sent: query included, not percent-decoded
  std::map<std::string, std::string> headers;
  std::string body;  // raw bytes, at most maxBodyBytes

  // The header's value, or the empty text when absent.
  std::string header(const std::string& lowerName) const;
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// One request being read from a connection, fed one read at a time: the head up
// to its blank line (given up once more than maxHeadBytes have arrived without
// it), then at most content-length bytes of body (capped at maxBodyBytes; a shorter
// body when the peer stops sending). One reader per connection; not shared.
class RequestReader {
 public:
  enum class Progress {
    needMore,  // read again, at most `wanted()` bytes
    complete,  // `take()` the request
    drop,      // close the connection without a reply
  };

  // The most bytes the next read may take: a whole piece in the head, never more
  // than the body still missing.
  std::size_t wanted() const;
  // Takes the bytes of one read that returned more than 0.
  Progress received(std::string_view bytes);
  // The read returned 0 or less, or nothing came within the receive timeout:
  // a request whose head is whole is handled with the body it has.
  Progress ended();
  // The request, once `complete`.
  Request take() { return std::move(request_); }
  // Whether the head is whole and the body is being read.
  bool readingBody() const { return inBody_; }

 private:
  Progress finishBody();

  std::string received_;  // the head so far, then the body so far
  bool inBody_ = false;
  std::size_t expected_ = 0;  // body length, once the head is whole
  Request request_;
};

// Reads up to `capacity` bytes into `buffer`; returns the count, or 0 / negative
// for end of stream, timeout or error (as the system read does).
using ReadFunction = std::function<long(char* buffer, std::size_t capacity)>;

// Reads one request through a RequestReader, one `read` at a time.
// None means: close without a reply.
std::optional<Request> readRequest(const ReadFunction& read);

// Parses the head (the bytes before CR LF CR LF) into method, path and headers.
// None when the request line has fewer than two words.
std::optional<Request> parseHead(std::string_view head);

// "content-length" read as an optional sign and decimal digits; 0 when absent,
// malformed, negative or out of range; capped at maxBodyBytes.
std::size_t expectedBodyLength(const Request& request);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One whole reply as a route makes it; the connection adds the status line,
// Server and Date, and writes it once.
struct Response {
  int status = 200;
  HeaderList headers;  // in the order they are sent
  std::string body;
};

// Reason phrase of a status, the empty text for a status we never send.
std::string_view reasonPhrase(int status);

// The time as an HTTP date: "Thu, 01 Jan 2026 09:05:07 GMT" (English names, GMT).
std::string httpDate(long long unixSeconds);

// The head of a reply: status line, Server, Date, the headers in order, blank line.
std::string formatHead(int status, const HeaderList& headers, long long unixSeconds);

// The headers of the usual reply: Content-Type, Content-Length, Cache-Control,
// the extra headers, then the origin headers for a browser-extension Origin.
HeaderList replyHeaders(const Request& request, std::size_t bodyBytes, const std::string& contentType,
                        const HeaderList& extraHeaders);

// The usual reply with a JSON body (compact; invalid UTF-8 replaced).
Response reply(const Request& request, int status, const json& body);

// The usual reply with raw bytes.
Response reply(const Request& request, int status, std::string body, const std::string& contentType,
               const HeaderList& extraHeaders = {});

// The request's Origin when it begins with a browser-extension scheme and holds
// no control character (it is echoed into our reply head).
std::optional<std::string> extensionOrigin(const Request& request);

// Splits "path?query": the path part undecoded, the query items percent-decoded
// (kept as sent when they don't decode to UTF-8); a later key replaces an earlier one.
std::pair<std::string, std::map<std::string, std::string>> splitQuery(const std::string& path);

// Text of a JSON value as the speech routes read their text fields:
// a text itself, null "None", booleans "True"/"False", numbers in decimal.
std::string pyStr(const json& value);

// Compact JSON text of a value, invalid UTF-8 replaced.
std::string jsonText(const json& value);

// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t maxJsonNesting = 256;

// How deeply arrays and objects nest in a JSON text (brackets in strings ignored).
std::size_t jsonNesting(std::string_view text);

// Parses a request body as JSON; none when it is not JSON or nests deeper than
// maxJsonNesting.
std::optional<json> parseJson(std::string_view body);

}  // namespace quillen::voice
