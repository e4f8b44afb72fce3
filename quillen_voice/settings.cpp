/*
 * Builds the settings from an environment lookup and the bundle's JSON, starting from the struct's
 * defaults and replacing a value only when the input passes its check. Bad input therefore leaves
 * a default in place instead of raising an error.
 */
#include "quillen_voice/settings.h"

#include <charconv>

namespace quillen::voice {

long long portFromText(const std::optional<std::string>& text) {
  constexpr long long fallback = 47213;
  if (!text || text->empty()) return fallback;
  std::string_view digits(*text);
  bool negative = false;
  // The sign is taken off by hand because `from_chars` accepts no leading plus: "+8080" gives 8080
  // and "-5" gives -5, with no port range check here.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requiring the whole text to be consumed turns "80a" into the fallback, not 80.
  if (error != std::errc() || end != digits.data() + digits.size()) return fallback;
  return negative ? -value : value;
}

bool looksLikeURL(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // Unsigned, so bytes from 0x80 up pass; as negative chars they would count as controls.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return colon + 1 < text.size();
}

Settings makeSettings(const EnvironmentLookup& environment, const nlohmann::json& bundle) {
  Settings settings;
  settings.port = portFromText(environment("QUILLEN_PORT"));
  if (auto feed = environment("QUILLEN_FEED"); feed && looksLikeURL(*feed)) settings.feedURL = *feed;
  if (bundle.is_object()) {
    settings.bundle = bundle;
    if (auto build = bundle.find("CFBundleVersion"); build != bundle.end() && build->is_string()) {
      settings.ownBuild = build->get<std::string>();
    }
    if (auto version = bundle.find("CFBundleShortVersionString"); version != bundle.end() && version->is_string()) {
      settings.ownVersion = version->get<std::string>();
    }
  }
  return settings;
}

}  // namespace quillen::voice
