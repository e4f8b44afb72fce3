/*
 * Handles a request to speak on a playback channel: it reads the fields, checks them, makes sure
 * the voice is loaded and passes the text to the player. The first failing check decides the
 * reply. Wrong input is reported with 400 before the voice is looked at, so a client learns of its
 * mistake even while setup is unfinished.
 */
#include "quillen_voice/say.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

#include "quillen_voice/languages.h"
#include "quillen_voice/player.h"
#include "quillen_voice/service.h"
#include "quillen_voice/speech.h"
#include "quillen_voice/text.h"

namespace quillen::voice {
namespace {

// The root locale keeps the result independent of the system language; under Turkish rules "I"
// would become a dotless "ı" and miss the voice name.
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

  SpeechFields fields = readSpeechFields(*body, settings.defaultVoice);
  fields.voice = lowerCased(fields.voice);  // any case names a voice here, unlike "/speak"
  std::string channel = "default";
  // A channel that isn't a string falls back to "default", while a string of blanks is trimmed to
  // nothing and refused below.
  if (auto found = body->find("channel"); found != body->end() && found->is_string()) {
    channel = found->get<std::string>();
  }
  channel = trimWhiteSpaceAndNewlines(channel);
  std::string mode = "replace";
  if (auto found = body->find("mode"); found != body->end() && found->is_string()) mode = found->get<std::string>();

  if (auto refusal = speechFieldsRefusal(fields, settings.maxSayText, settings.voices)) {
    return reply(request, 400, json{{"error", *refusal}});
  }
  if (channel.empty() || characterCount(channel) > settings.maxChannel) {
    return reply(request, 400,
                 json{{"error", "channel must be 1 to " + std::to_string(settings.maxChannel) + " characters"}});
  }
  // The match is exact, so "Queue" is refused.
  if (mode != "replace" && mode != "queue") {
    return reply(request, 400, json{{"error", "mode must be \"replace\" or \"queue\""}});
  }
  std::optional<std::string> language;
  try {
    language = service.requestLanguage(*body);
  } catch (const LanguageError& error) {
    return reply(request, 400, json{{"error", error.what()}});
  }

  if (!service.load()) {
    std::string state = service.setupState().value_or("missing");
    return reply(request, 503, json{{"error", "voice not set up (" + state + ")"}, {"setup", state}});
  }
  // Reached only after every check has passed; the rate was checked by speechFieldsRefusal. The
  // trimmed channel is the one used and returned.
  std::string id = player.say(fields.text, fields.voice, *fields.rate, language, channel, mode == "queue");
  return reply(request, 200, json{{"id", id}, {"channel", channel}});
}

}  // namespace

// Captures both by reference, so the handler must not be called once either is gone.
SayHandler makeSayHandler(Service& service, Player& player) {
  return [&service, &player](const Request& request) { return handleSay(service, player, request); };
}

}  // namespace quillen::voice
