/*
 * Looks for a newer release in a feed once the last check is a day old, and keeps what it finds in
 * the user defaults, where availableUpdate reads it without touching the network. checkForUpdate
 * decides under lock_ and starts runCheck on a detached thread, which fetches, stores and reports.
 * checkingForUpdate_ keeps checks from overlapping, while running_ counts the threads still using
 * the object, and the destructor waits for that count to reach zero.
 */
#include "quillen_voice/update_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "common/curl.h"
#include "quillen_voice/log.h"
#include "quillen_voice/text.h"

namespace quillen::voice {
namespace {

constexpr double secondsBetweenChecks = 86400;

// Expects a valid scalar, which nextScalar guarantees. U+20AC becomes E2 82 AC.
std::string encodeUTF8(char32_t scalar) {
  std::string out;
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

// The texts end up in JSON replies and files, which need valid UTF-8.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) out += encodeUTF8(nextScalar(text, position));
  return out;
}

// The trimmed text of <prefix:name>…</prefix:name>, when both tags are there.
std::optional<std::string> elementText(std::string_view release, std::string_view name) {
  // Tags are matched as literal text, so an opening tag with attributes isn't found.
  const std::string qualified = std::string(feedNamespacePrefix) + ":" + std::string(name);
  const std::string opening = "<" + qualified + ">";
  const std::string closing = "</" + qualified + ">";
  std::size_t start = release.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  start += opening.size();
  std::size_t end = release.find(closing, start);
  if (end == std::string_view::npos) return std::nullopt;
  return trimWhiteSpaceAndNewlines(validUTF8(release.substr(start, end - start)));
}

double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Header values must not carry line breaks from a bundle key.
std::string withoutControls(std::string text) {
  // The cast keeps bytes from 0x80 up, which would be negative where char is signed and so count
  // as controls.
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  return text;
}

}  // namespace

// Empty parts are skipped and unreadable ones count as 0: "1..2" gives 1, 2 and "1.2b" gives 1, 0.
std::vector<long long> versionNumbers(std::string_view text) {
  std::vector<long long> numbers;
  while (!text.empty()) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (part.empty()) continue;
    std::string_view digits = part;
    if (digits.front() == '+') digits.remove_prefix(1);
    long long number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first character it can't use, so the end must be checked as well; a
    // number too large for long long also becomes 0.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits.front() == '+')
      number = 0;
    numbers.push_back(number);
  }
  return numbers;
}

bool isNewer(std::string_view a, std::string_view than) {
  std::vector<long long> left = versionNumbers(a);
  std::vector<long long> right = versionNumbers(than);
  std::size_t count = std::max(left.size(), right.size());
  for (std::size_t index = 0; index < count; ++index) {
    // Missing parts count as 0, so 1.2 and 1.2.0 are equal, and 1.10 is newer than 1.9 because
    // parts compare as numbers.
    long long l = index < left.size() ? left[index] : 0;
    long long r = index < right.size() ? right[index] : 0;
    if (l != r) return l > r;
  }
  return false;
}

// Cuts the feed at each "<item>" and keeps the highest build, whatever the order. On a tie the
// earlier item stays, and one without a build is passed over.
std::optional<Release> newestRelease(std::string_view feed) {
  constexpr std::string_view marker = "<item>";
  std::optional<Release> best;
  std::size_t at = feed.find(marker);
  while (at != std::string_view::npos) {
    std::size_t start = at + marker.size();
    std::size_t next = feed.find(marker, start);
    std::string_view release =
        feed.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Must come before the continue below, or an item without a build would be read forever.
    at = next;
    auto build = elementText(release, "version");
    if (!build) continue;
    if (!best || isNewer(*build, best->build)) {
      auto version = elementText(release, "shortVersionString");
      best = Release{*build, version ? *version : *build};
    }
  }
  return best;
}

// Sets error when the transfer itself fails. An HTTP failure such as 404 leaves error empty, so
// callers must look at status too.
FeedResponse fetchFeed(const std::string& url, const std::string& userAgent) {
  common::initialiseCurl();
  FeedResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error = "can't start a transfer";
    return response;
  }
  common::BoundedBody body(maxFeedBytes);
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Language: *");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Stops curl from using signals for timeouts, which matters because this runs off the main
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Turns down a feed that declares too great a length; the bounded body covers one that declares
  // none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxFeedBytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  common::collectBodyInto(curl, body);
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  response.status = status;
  // Tested before the general failure, so an oversized feed is reported as such.
  if (body.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    response.error = "the feed is larger than " + std::to_string(maxFeedBytes) + " bytes";
  } else if (result != CURLE_OK) {
    // curl may leave the buffer empty, so its generic text stands in.
    response.error = errorText[0] ? errorText : curl_easy_strerror(result);
  } else {
    response.body = std::move(body.bytes);
  }
  return response;
}

FeedUpdateCheck::FeedUpdateCheck(Options options) : options_(std::move(options)) {}

FeedUpdateCheck::~FeedUpdateCheck() { waitForChecks(); }

void FeedUpdateCheck::waitForChecks() {
  std::unique_lock hold(lock_);
  // Stands in for joining, as the check threads are detached.
  finished_.wait(hold, [this] { return running_ == 0; });
}

void FeedUpdateCheck::report(std::string_view message) {
  if (options_.log) {
    options_.log(message);
  } else {
    log(message);
  }
}

void FeedUpdateCheck::checkForUpdate() {
  if (!options_.ownBuild || !options_.defaults) return;
  {
    // The tests and the setting of the flag share one hold of the lock, so two callers can't both
    // start a check.
    std::lock_guard hold(lock_);
    if (checkingForUpdate_) return;
    double last = 0;  // the distant past when absent or not a date
    if (auto stored = options_.defaults->value("lastUpdateCheck"); stored && stored->is_number())
      last = stored->get<double>();
    double elapsed = secondsSinceEpoch(options_.now()) - last;
    // A last check in the future means the clock was wrong: don't wait for it to pass.
    if (elapsed >= 0 && elapsed < secondsBetweenChecks) return;
    checkingForUpdate_ = true;
    // Counted before the thread exists, so the destructor can't miss a check that is just
    // starting.
    ++running_;
  }
  try {
    std::thread([this] { runCheck(); }).detach();
  } catch (const std::system_error& error) {
    // No thread will run, so both marks are undone here; otherwise later checks would be refused
    // and the destructor would wait forever.
    std::lock_guard hold(lock_);
    checkingForUpdate_ = false;
    --running_;
    finished_.notify_all();
    report(std::string("update check failed: ") + error.what());
  }
}

void FeedUpdateCheck::runCheck() {
  // The network call runs with no lock held.
  FeedResponse response = options_.fetch(options_.feedURL, withoutControls("Quillen/" + options_.ownVersion));
  std::optional<Release> release;
  if (response.status == 200 && response.error.empty()) release = newestRelease(response.body);

  {
    std::lock_guard hold(lock_);
    checkingForUpdate_ = false;
    // The time is stored after a failed fetch too, so a failure also waits a day before the next
    // try. The latest release stays as it was unless a new one was read.
    json values = {{"lastUpdateCheck", secondsSinceEpoch(options_.now())}};
    if (release) {
      values["latestBuild"] = release->build;
      values["latestVersion"] = release->version;
    }
    options_.defaults->assign(values);
  }
  try {
    options_.defaults->save();
  } catch (const std::exception& error) {
    report(std::string("can't save the user defaults: ") + error.what());
  }
  if (response.status == 200 && response.error.empty()) {
    report("checked for updates");
  } else if (!response.error.empty()) {
    report("update check failed: " + response.error);
  } else {
    report("update check failed: HTTP " + std::to_string(response.status));
  }

  std::lock_guard hold(lock_);
  --running_;
  finished_.notify_all();  // the last touch of this object
}

// Compares with the running build on each call, so a stored release is no longer offered once that
// build or a later one is running.
std::optional<json> FeedUpdateCheck::availableUpdate() {
  if (!options_.ownBuild || !options_.defaults) return std::nullopt;
  auto latest = options_.defaults->value("latestBuild");
  if (!latest || !latest->is_string()) return std::nullopt;
  const std::string build = latest->get<std::string>();
  if (!isNewer(build, *options_.ownBuild)) return std::nullopt;
  auto version = options_.defaults->value("latestVersion");
  // Falls back to the build number when no display version is stored.
  return json{{"version", version && version->is_string() ? version->get<std::string>() : build}};
}

}  // namespace quillen::voice
