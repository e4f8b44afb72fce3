/*
 * Turns received bytes into a Request and a handler's result into reply bytes, leaving the actual
 * reading to its caller. RequestReader collects the head up to the blank line, has parseHead split
 * it, then gathers as much body as expectedBodyLength allows; readRequest drives it through a read
 * callback. On the way out, both reply forms go through replyHeaders, and formatHead writes the
 * status line and headers. Handlers use splitQuery on the path and parseJson and jsonText on
 * bodies. Head text is held as UTF-8 from parseHead onwards.
 */
#include "quillen_voice/http.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace quillen::voice {

namespace {

// Each byte is one character (ISO Latin-1), kept as UTF-8 text.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // The top two bits go into the lead byte and the low six into the next: 0xE9 >> 6 is 3,
      // giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// Horizontal white space of the Latin-1 head: space, tab and no-break space.
bool isHorizontalSpace(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == 0xA0; }

std::string_view trimHorizontal(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isHorizontalSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isHorizontalSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Done by hand so that the locale plays no part and bytes from 0x80 up stay as they are for
    // latin1ToUtf8.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// An optional sign and decimal digits only, within range.
std::optional<long long> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t scalar = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      scalar = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // inside the view.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; entries 0 and 1 only fill the table, as ASCII was skipped above.
    // A longer spelling than needed is refused: C0 AF decodes to 0x2F, below 0x80. So are
    // surrogates: ED A0 80 decodes to 0xD800.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// "%" and two hex digits stand for bytes read as UTF-8; none on a bad sequence.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 >= 3 fails the whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked only once everything is decoded, because one character can span several escapes, as in
  // "%C3%A9".
  if (!isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

std::string decimal(long long value) {
  // The longest value, the smallest long long, takes 20 characters, so to_chars cannot run out of
  // room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// A missing header reads the same as an empty one. Names are stored in lower case, so a name
// passed with capitals finds nothing.
std::string Request::header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

std::optional<Request> parseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      // The last piece has no line end and is still added, so lines[0] exists even for an empty
      // head.
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }

  std::vector<std::string_view> words;
  std::string_view requestLine = lines[0];
  std::size_t position = 0;
  while (position < requestLine.size()) {
    std::size_t space = requestLine.find(' ', position);
    if (space == std::string_view::npos) space = requestLine.size();
    // Runs of spaces produce no empty words, so "GET  /a" still yields the method and "/a".
    if (space > position) words.push_back(requestLine.substr(position, space - position));
    position = space + 1;
  }
  // Only method and path are required; a protocol version after them is neither needed nor looked
  // at.
  if (words.size() < 2) return std::nullopt;

  Request request;
  request.method = latin1ToUtf8(words[0]);
  request.path = latin1ToUtf8(words[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Trimming comes before the conversion because a no-break space is the single byte 0xA0 only
    // in Latin-1; as UTF-8 it would be two bytes.
    std::string name = latin1ToUtf8(asciiLower(trimHorizontal(lines[i].substr(0, colon))));
    // The first of several headers with the same name wins; later ones are neither joined nor
    // kept.
    if (request.headers.count(name)) continue;
    request.headers.emplace(std::move(name), latin1ToUtf8(trimHorizontal(lines[i].substr(colon + 1))));
  }
  return request;
}

// A missing, unreadable or negative length counts as 0, so the request is then complete at the end
// of its head. A length above maxBodyBytes is lowered to it, and the reader stops there.
std::size_t expectedBodyLength(const Request& request) {
  auto found = request.headers.find("content-length");
  if (found == request.headers.end()) return 0;
  auto value = parseDecimal(found->second);
  if (!value || *value < 0) return 0;
  return static_cast<std::size_t>(std::min<long long>(*value, static_cast<long long>(maxBodyBytes)));
}

std::size_t RequestReader::wanted() const {
  if (!inBody_) return readChunkBytes;
  // Asks for no more than the body still lacks. While more is needed this is above 0, so a read
  // that returns 0 does mean the end of the input.
  return std::min(expected_ - received_.size(), readChunkBytes);
}

RequestReader::Progress RequestReader::received(std::string_view bytes) {
  if (inBody_) {
    received_.append(bytes.substr(0, expected_ - received_.size()));
    return received_.size() < expected_ ? Progress::needMore : finishBody();
  }
  // The blank line may be split between two reads. Stepping back three bytes finds it when the
  // earlier read ended in "\r\n\r" and this one starts with "\n", without searching the whole head
  // again.
  std::size_t searchFrom = received_.size() >= 3 ? received_.size() - 3 : 0;
  received_.append(bytes);
  std::size_t headEnd = received_.find("\r\n\r\n", searchFrom);
  if (headEnd == std::string::npos) return received_.size() > maxHeadBytes ? Progress::drop : Progress::needMore;

  // The lines are views into received_, but the Request holds its own copies, so received_ can be
  // cut down afterwards.
  auto head = parseHead(std::string_view(received_).substr(0, headEnd));
  if (!head) return Progress::drop;
  request_ = std::move(*head);
  expected_ = expectedBodyLength(request_);
  inBody_ = true;
  // Whatever followed the blank line in the same read is the start of the body and stays in the
  // buffer; bytes past the expected length are dropped. With an expected length of 0 the request
  // completes right here.
  received_.erase(0, headEnd + 4);
  if (received_.size() > expected_) received_.resize(expected_);
  return received_.size() < expected_ ? Progress::needMore : finishBody();
}

// Input that ends inside the body still completes the request, with the shorter body; input that
// ends inside the head drops it.
RequestReader::Progress RequestReader::ended() { return inBody_ ? finishBody() : Progress::drop; }

RequestReader::Progress RequestReader::finishBody() {
  request_.body = std::move(received_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  received_.clear();
  return Progress::complete;
}

std::optional<Request> readRequest(const ReadFunction& read) {
  RequestReader reader;
  std::vector<char> buffer(readChunkBytes);
  for (;;) {
    long got = read(buffer.data(), reader.wanted());
    // Zero and negative results both count as the end of input. ended() never asks for more, so
    // the loop stops there.
    RequestReader::Progress progress =
        got > 0 ? reader.received(std::string_view(buffer.data(), static_cast<std::size_t>(got))) : reader.ended();
    if (progress == RequestReader::Progress::complete) return reader.take();
    if (progress == RequestReader::Progress::drop) return std::nullopt;
  }
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Formats by hand because strftime would take day and month names from the locale. Second 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(long long unixSeconds) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  // gmtime_r fills the local struct, where gmtime would share one static buffer between threads.
  gmtime_r(&seconds, &utc);
  auto twoDigits = [](int value) {
    std::string text(2, '0');
    text[0] = static_cast<char>('0' + value / 10 % 10);
    text[1] = static_cast<char>('0' + value % 10);
    return text;
  };
  std::string year = decimal(utc.tm_year + 1900);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return std::string(days[utc.tm_wday]) + ", " + twoDigits(utc.tm_mday) + " " + months[utc.tm_mon] + " " + year + " " +
         twoDigits(utc.tm_hour) + ":" + twoDigits(utc.tm_min) + ":" + twoDigits(utc.tm_sec) + " GMT";
}

std::string formatHead(int status, const HeaderList& headers, long long unixSeconds) {
  // A status without a phrase in reasonPhrase leaves the space after the number and nothing behind
  // it.
  std::string bytes = "HTTP/1.0 " + decimal(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  bytes += "Server: Quillen/0.1\r\n";
  bytes += "Date: " + httpDate(unixSeconds) + "\r\n";
  // Names and values are written as given, so they must contain no line breaks; extensionOrigin
  // checks this for the origin it returns.
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  bytes += "\r\n";
  return bytes;
}

HeaderList replyHeaders(const Request& request, std::size_t bodyBytes, const std::string& contentType,
                        const HeaderList& extraHeaders) {
  HeaderList headers = {
      {"Content-Type", contentType},
      {"Content-Length", decimal(static_cast<long long>(bodyBytes))},
      {"Cache-Control", "no-store"},
  };
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  if (auto origin = extensionOrigin(request)) {
    headers.emplace_back("Access-Control-Allow-Origin", *origin);
    // The reply differs by Origin once that value is echoed, and this header tells caches so.
    headers.emplace_back("Vary", "Origin");
  }
  return headers;
}

Response reply(const Request& request, int status, const json& body) {
  std::string bytes = jsonText(body);
  // The length must be that of the serialized text in bytes, so the JSON is written out first and
  // moved into the response only after being measured.
  HeaderList headers = replyHeaders(request, bytes.size(), "application/json", {});
  return Response{status, std::move(headers), std::move(bytes)};
}

Response reply(const Request& request, int status, std::string body, const std::string& contentType,
               const HeaderList& extraHeaders) {
  HeaderList headers = replyHeaders(request, body.size(), contentType, extraHeaders);
  return Response{status, std::move(headers), std::move(body)};
}

std::optional<std::string> extensionOrigin(const Request& request) {
  static constexpr std::string_view prefixes[] = {"chrome-extension://", "safari-web-extension://", "moz-extension://"};
  std::string origin = request.header("origin");
  // The value is echoed into the reply head. parseHead splits only at "\r\n", so a lone CR or LF
  // can still be inside a header value and is refused here.
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  for (std::string_view prefix : prefixes) {
    if (origin.starts_with(prefix)) return origin;
  }
  return std::nullopt;
}

std::pair<std::string, std::map<std::string, std::string>> splitQuery(const std::string& path) {
  std::map<std::string, std::string> items;
  std::size_t mark = path.find('?');
  // The path part is returned without percent-decoding, here and below; only query keys and values
  // are decoded.
  if (mark == std::string::npos) return {path, items};

  std::string_view query = std::string_view(path).substr(mark + 1);
  std::size_t position = 0;
  // The <= lets the last item through; its end is set to query.size(), so the next position is one
  // past that and ends the loop.
  while (position <= query.size()) {
    std::size_t amp = query.find('&', position);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(position, amp - position);
    position = amp + 1;
    while (!item.empty() && item.front() == '=') item.remove_prefix(1);
    // Skips empty items, as in "a=1&&b=2", and items made only of "=". With leading signs removed,
    // "=a=b" reads as key "a" with value "b".
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    // Text that does not decode is kept as written: "%zz" stays "%zz" instead of failing the
    // request.
    std::string decodedKey = percentDecode(key).value_or(std::string(key));
    std::string decodedValue = percentDecode(value).value_or(std::string(value));
    // A repeated key keeps its last value, unlike repeated headers, where the first one stays.
    items[decodedKey] = std::move(decodedValue);
  }
  return {path.substr(0, mark), items};
}

std::string pyStr(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::number_integer:
      return decimal(value.get<long long>());
    // Handled apart from signed integers because values above the largest long long would not
    // survive the conversion.
    case json::value_t::number_unsigned: {
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get<unsigned long long>());
      return std::string(buffer, result.ptr);
    }
    case json::value_t::number_float: {
      double number = value.get<double>();
      // Whole numbers are written without a fraction, so 2.0 gives "2". The bound keeps the cast
      // within long long; 1e15 itself takes the path below and gives "1e+15".
      if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
        return decimal(static_cast<long long>(number));
      }
      char buffer[32];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
      return std::string(buffer, result.ptr);
    }
    default:
      return jsonText(value);
  }
}

// Writes compact JSON and leaves non-ASCII characters unescaped. With the replace handler, invalid
// UTF-8 in a string becomes U+FFFD, where the default handler would throw.
std::string jsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// How deeply arrays and objects nest, ignoring brackets inside strings.
std::size_t jsonNesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth is raised before it is compared: "[[1],{}]" reaches 2. Unbalanced text needs no care
      // beyond keeping depth from going below 0, as the parser rejects it later.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<json> parseJson(std::string_view body) {
  // Copying, printing and comparing values recurse once per level, so a body of
  // 100000 nested brackets would overflow a connection thread's stack.
  if (jsonNesting(body) > maxJsonNesting) return std::nullopt;
  // The last argument turns exceptions off, so malformed text, including an empty body, comes back
  // as a discarded value.
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace quillen::voice
