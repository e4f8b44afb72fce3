// The voice API's router: access rules, the browser preflight and every route.
#include "quillen_voice/languages.h"
#include "quillen_voice/log.h"
#include "quillen_voice/service.h"
#include "quillen_voice/speech.h"
#include "quillen_voice/text.h"

namespace quillen::voice {

// Gives the reply, or none when an exception left nothing to send. Preflights bypass allowed(),
// because a browser sends them without the X-Quillen header itself. GET, PUT and POST must pass it
// before route() runs; another method, such as DELETE, gets 501.
std::optional<Response> Service::respond(const Request& request) {
  try {
    const std::string& method = request.method;
    if (method == "OPTIONS") return preflight(request);
    if (method == "GET" || method == "PUT" || method == "POST") {
      Response refusal;
      if (!allowed(request, refusal)) return refusal;
      return route(request);
    }
    return Response{501, {{"Content-Type", "text/plain"}, {"Content-Length", "0"}}, ""};
  } catch (const std::exception& error) {
    // One request's failure must not end the process serving every other one.
    log(std::string("request failed: ") + error.what());
    return std::nullopt;
  }
}

// Answers the question a browser asks before a cross-origin call with a custom header. The
// accepted origin is echoed instead of "*", and Vary keeps a cache from reusing the answer for
// another origin. The browser may remember it for 600 seconds.
Response Service::preflight(const Request& request) {
  auto origin = extensionOrigin(request);
  if (!origin) return Response{403, {{"Content-Length", "0"}}, ""};
  return Response{204,
                  {{"Access-Control-Allow-Origin", *origin},
                   {"Access-Control-Allow-Methods", "GET, POST, PUT"},
                   {"Access-Control-Allow-Headers", "Content-Type, X-Quillen"},
                   {"Access-Control-Allow-Private-Network", "true"},
                   {"Access-Control-Max-Age", "600"},
                   {"Vary", "Origin"},
                   {"Content-Length", "0"}},
                  ""};
}

// Fills refusal only when it returns false. The use is marked before the checks, so even a refused
// request postpones the idle exit.
bool Service::allowed(const Request& request, Response& refusal) {
  markUsed();
  std::string host = request.header("host");
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string port = std::to_string(settings_.port);
  // The port is part of the match: with port 8080, "LOCALHOST:8080" passes and plain "localhost"
  // does not. A web page reached through another host name that resolves to this machine is
  // refused here.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    refusal = reply(request, 403, json{{"error", "bad host"}});
    return false;
  }
  // A page can't add this header to a cross-origin request without a preflight, which succeeds
  // only for origins that extensionOrigin accepts.
  if (!request.hasHeader("x-quillen") || request.header("x-quillen") != "1") {
    refusal = reply(request, 403, json{{"error", "missing X-Quillen header"}});
    return false;
  }
  return true;
}

// Browsers attach Origin to cross-origin calls, so its mere presence, whatever the value, marks
// the caller as a page. Used for the playback routes, on top of allowed().
bool Service::localProgram(const Request& request, Response& refusal) {
  if (!request.hasHeader("origin")) return true;
  refusal = reply(request, 403, json{{"error", "local programs only (no Origin)"}});
  return false;
}

// Paths are compared whole, so "/health?x=1" gives 404; only "/say/status" has its query split off
// first. A known path with the wrong method also ends in 404.
Response Service::route(const Request& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  Response refusal;
  if (method == "GET" && path == "/health") return health(request);
  if (method == "GET" && splitQuery(path).first == "/say/status") {
    return localProgram(request, refusal) ? sayStatus(request) : refusal;
  }
  if (method == "GET" && path == "/pronunciations") return getPronunciations(request);
  if (method == "PUT" && path == "/pronunciations") return putPronunciations(request);
  if (method == "POST" && path == "/setup/retry") return setupRetry(request);
  if (method == "POST" && path == "/say") {
    if (!localProgram(request, refusal)) return refusal;
    // The handler is optional; without one the route still exists and answers 503.
    if (collaborators_.say) return collaborators_.say(request);
    return reply(request, 503, json{{"error", "playback is not available"}, {"setup", nullptr}});
  }
  if (method == "POST" && path == "/stop") return localProgram(request, refusal) ? stop(request) : refusal;
  if (method == "POST" && path == "/speak") return speakRoute(request);
  return reply(request, 404, json{{"error", "not found"}});
}

// Replies 200 even when the voice is unusable; the body tells the state. A poll also has effects:
// it may start the download, tries to load the voice and asks for an update check.
Response Service::health(const Request& request) {
  VoiceDownloader& downloader = *collaborators_.downloader;
  downloader.startIfNeeded(false);
  std::optional<std::string> setup;
  // The setup state is asked for only when loading failed, so a null "setup" in the reply means
  // the voice loaded.
  if (!load()) setup = setupState().value_or("missing");
  DownloadReport report = downloader.report();
  collaborators_.updates->checkForUpdate();
  auto languages = voiceLanguages();
  auto update = collaborators_.updates->availableUpdate();

  json body;
  {
    // loadError_ and tts_ are read under one lock, so "ok", "ready" and "error" describe the same
    // moment.
    std::lock_guard<std::mutex> guard(state_);
    body["ok"] = !setup && !loadError_;
    body["ready"] = tts_ != nullptr;
    body["error"] = loadError_ ? json(*loadError_) : json(nullptr);
  }
  body["voices"] = settings_.voices;
  body["languages"] = languages ? json(*languages) : json(nullptr);
  body["setup"] = setup ? json(*setup) : json(nullptr);
  body["progress"] = report.progress ? json(*report.progress) : json(nullptr);
  body["download"] = report.report ? *report.report : json(nullptr);
  body["update"] = update ? *update : json(nullptr);
  return reply(request, 200, body);
}

// Passes true where health() passes false, and reads the state afterwards so that the reply
// reflects the new attempt.
Response Service::setupRetry(const Request& request) {
  collaborators_.downloader->startIfNeeded(true);
  auto setup = setupState();
  return reply(request, 200, json{{"setup", setup ? json(*setup) : json(nullptr)}});
}

Response Service::sayStatus(const Request& request) {
  auto query = splitQuery(request.path).second;
  std::optional<std::string> id;
  if (auto found = query.find("id"); found != query.end()) id = found->second;
  return reply(request, 200, collaborators_.player->status(id));
}

// An unreadable or non-object body is treated as {}, which then fails for lack of a target and
// gets 400.
Response Service::stop(const Request& request) {
  json body = parseJson(request.body).value_or(json::object());
  if (!body.is_object()) body = json::object();
  int stopped = 0;
  // Only a boolean true counts: {"all": "true"} falls through to the other branch. When it is
  // true, any id or channel sent along is ignored.
  if (auto all = body.find("all"); all != body.end() && all->is_boolean() && all->get<bool>()) {
    stopped = collaborators_.player->stop(std::nullopt, std::nullopt);
  } else {
    std::optional<std::string> id;
    std::optional<std::string> channel;
    if (auto found = body.find("id"); found != body.end() && found->is_string()) id = found->get<std::string>();
    if (auto found = body.find("channel"); found != body.end() && found->is_string()) {
      channel = found->get<std::string>();
    }
    if (!id && !channel) return reply(request, 400, json{{"error", "send {channel}, {id} or {all: true}"}});
    stopped = collaborators_.player->stop(id, channel);
  }
  return reply(request, 200, json{{"stopped", stopped}});
}

Response Service::getPronunciations(const Request& request) {
  PronunciationList entries = userPronunciations(settings_);
  return reply(request, 200, json{{"entries", pronunciationsJson(entries)}, {"max", settings_.maxPronunciations}});
}

// Replaces the whole list, never merges. The reply carries the normalised entries, so the client
// sees what was kept: " Dr " comes back as "Dr".
Response Service::putPronunciations(const Request& request) {
  auto body = parseJson(request.body);
  if (!body || !body->is_object()) {
    return reply(request, 400, json{{"error", "send JSON: {entries: [{written, say}]}"}});
  }
  auto entriesValue = body->find("entries");
  try {
    // A missing "entries" becomes null and is refused as not an array; an empty array is valid and
    // clears the list.
    PronunciationList entries =
        validPronunciations(entriesValue == body->end() ? json(nullptr) : *entriesValue, settings_);
    savePronunciations(entries);
    log("pronunciations: " + std::to_string(entries.size()) + " entries");
    return reply(request, 200, json{{"entries", pronunciationsJson(entries)}, {"max", settings_.maxPronunciations}});
  } catch (const PronunciationError& error) {
    // This handler has to precede the one for std::exception, its base, or a bad list would be
    // answered 503 like a failed write.
    return reply(request, 400,
                 json{{"error", error.what()}, {"index", error.index ? json(*error.index) : json(nullptr)}});
  } catch (const std::exception& error) {
    return reply(request, 503, json{{"error", std::string("couldn't store the list: ") + error.what()}});
  }
}

// Speaks and returns the WAV in the same reply. Bad input gets 400 before any speech is made; a
// SpeakError gets 503 with the setup state, if it has one.
Response Service::speakRoute(const Request& request) {
  auto body = parseJson(request.body);
  if (!body || !body->is_object()) return reply(request, 400, json{{"error", "send JSON: {text, voice}"}});

  // The voice is compared as sent, case included (unlike "/say").
  const SpeechFields fields = readSpeechFields(*body, settings_.defaultVoice);
  if (auto refusal = speechFieldsRefusal(fields, settings_.maxText, settings_.voices)) {
    return reply(request, 400, json{{"error", *refusal}});
  }
  std::optional<std::string> language;
  try {
    language = requestLanguage(*body);
  } catch (const LanguageError& error) {
    return reply(request, 400, json{{"error", error.what()}});
  }
  // Word offsets count from the text as sent: shifted by the white space trimmed at its front.
  const int shift = static_cast<int>(utf16Length(fields.sentText.substr(0, fields.sentText.find(fields.text))));
  // Relies on speechFieldsRefusal above having turned away fields without a rate.
  const double rate = *fields.rate;

  try {
    SharedSpokenText spoken = speak(fields.text, fields.voice, rate, language);
    // For the sent text "  Hi" the trimmed text is "Hi" and the shift is 2, so offsets fit the
    // client's own string. Scripts on another origin can read the two X-Quillen headers only
    // because the last header exposes them.
    return reply(request, 200, spoken->wav, "audio/wav",
                 {{"X-Quillen-Rate", rateText(rate)},
                  {"X-Quillen-Words", wordsHeader(spoken->words, shift)},
                  {"Access-Control-Expose-Headers", "X-Quillen-Rate, X-Quillen-Words"}});
  } catch (const SpeakError& error) {
    return reply(request, 503,
                 json{{"error", error.what()}, {"setup", error.setup ? json(*error.setup) : json(nullptr)}});
  }
}

}  // namespace quillen::voice
