#include "quillen_voice/say.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "quillen_voice/languages.h"
#include "quillen_voice/player.h"
#include "quillen_voice/service.h"
#include "quillen_voice/speech.h"
#include "quillen_voice/text.h"

namespace quillen::voice {
namespace {

std::string lowerCased(const std::string& text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

Response handleSay(Service& service, Player& player, const Request& request) {
  const Settings& settings = service.settings();
  auto body = parseJson(request.body);
  if (!body || !body->is_object()) {
    return reply(request, 400, json{{"error", "send JSON: {text, channel, voice?, rate?, language?, mode?}"}});
  }

  std::string text;
  if (auto found = body->find("text"); found != body->end()) text = pyStr(*found);
  text = trimWhiteSpaceAndNewlines(text);
  std::string voice = settings.defaultVoice;
  if (auto found = body->find("voice"); found != body->end()) voice = pyStr(*found);
  voice = lowerCased(voice);
  const std::optional<double> requestedRate = requestRate(*body);
  std::string channel = "default";
  if (auto found = body->find("channel"); found != body->end() && found->is_string()) {
    channel = found->get<std::string>();
  }
  channel = trimWhiteSpaceAndNewlines(channel);
  std::string mode = "replace";
  if (auto found = body->find("mode"); found != body->end() && found->is_string()) mode = found->get<std::string>();

  if (text.empty() || scalarCount(text) > settings.maxSayText) {
    return reply(request, 400,
                 json{{"error", "text must be 1 to " + std::to_string(settings.maxSayText) + " characters"}});
  }
  if (std::find(settings.voices.begin(), settings.voices.end(), voice) == settings.voices.end()) {
    return reply(request, 400, json{{"error", voiceChoiceMessage(settings.voices)}});
  }
  if (!rateInRange(requestedRate)) {
    return reply(request, 400, json{{"error", "rate must be a number from 0.5 to 2"}});
  }
  const double rate = *requestedRate;
  if (channel.empty() || characterCount(channel) > settings.maxChannel) {
    return reply(request, 400,
                 json{{"error", "channel must be 1 to " + std::to_string(settings.maxChannel) + " characters"}});
  }
  if (mode != "replace" && mode != "queue") {
    return reply(request, 400, json{{"error", "mode must be \"replace\" or \"queue\""}});
  }
  std::optional<std::string> language;
  try {
    auto found = body->find("language");
    language = service.requestLanguage(found == body->end() ? nullptr : &*found);
  } catch (const LanguageError& error) {
    return reply(request, 400, json{{"error", error.what()}});
  }

  if (!service.load()) {
    std::string state = service.setupState().value_or("missing");
    return reply(request, 503, json{{"error", "voice not set up (" + state + ")"}, {"setup", state}});
  }
  std::string id = player.say(text, voice, rate, language, channel, mode == "queue");
  return reply(request, 200, json{{"id", id}, {"channel", channel}});
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return static_cast<std::size_t>(unicode.countChar32());
  characters->setText(unicode);
  std::size_t count = 0;
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

SayHandler makeSayHandler(Service& service, Player& player) {
  return [&service, &player](const Request& request) { return handleSay(service, player, request); };
}

}  // namespace quillen::voice
