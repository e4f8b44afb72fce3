// The voice service: settings, the shared state under the state lock, the engine
// thread, and the router that answers one connection (`handle`).
//
//   Service service(settings, collaborators, engineFactory);
//   service.load();                 // queue the engine load when a voice is installed
//   ... for each complete request, on a handler thread: auto answer = service.respond(request);
//
// One Service per process (tests make their own). `respond` runs on many handler
// threads at once; the state lock is held only for short reads and writes, never
// across a synthesis, a reply or a call into a collaborator. Lock order: the state
// lock may be held while the engine thread's job lock is taken (in `load`), never
// the reverse.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillen_voice/collaborators.h"
#include "quillen_voice/http.h"
#include "quillen_voice/pronunciations.h"
#include "quillen_voice/settings.h"
#include "quillen_voice/speech.h"
#include "quillen_voice/speech_engine.h"
#include "quillen_voice/worker.h"

namespace quillen::voice {

class Service {
 public:
  using Clock = std::chrono::steady_clock;

  // Collaborators left null are replaced by the No* versions, which report nothing.
  Service(Settings settings, Collaborators collaborators, EngineFactory makeEngine);
  ~Service();

  const Settings& settings() const { return settings_; }
  const Collaborators& collaborators() const { return collaborators_; }

  // Applies the access rules and routes one request. None: close the connection
  // without a reply (a route failed; the failure is logged).
  std::optional<Response> respond(const Request& request);

  // Queues the one-time engine load when it has not been queued and a voice is
  // installed. True when a load is queued now or was queued before (whatever its
  // outcome), false while no voice is installed and nothing was queued.
  bool load();

  // The installed voice's sorted language codes, read once and then kept; none while
  // no voice is installed or its config.json can't be read. Takes the state lock.
  std::optional<std::vector<std::string>> voiceLanguages();

  // "missing", "downloading" or "failed" while no voice is installed; none once one is.
  std::optional<std::string> setupState();

  // Checks the "language" field of a request body (an object) against the installed
  // voice; throws LanguageError.
  std::optional<std::string> requestLanguage(const json& body);

  // The WAV file and word times for a trimmed, checked text, from the cache when it
  // can; otherwise synthesised on the engine thread (the caller waits) and stored.
  // Throws SpeakError. Called by "/speak" and by the playback channels.
  SharedSpokenText speak(const std::string& text, const std::string& voice, double rate,
                         const std::optional<std::string>& language);

  // Stores a checked list atomically and hands it to the engine; saves are serialised
  // so the file and the engine always end with the same list. Throws PronunciationError
  // without a place to store it, std::runtime_error when writing fails.
  void savePronunciations(const PronunciationList& entries);

  // Entries in the speech cache (for tests).
  std::size_t cachedSpeechCount();

  // When the last request reached the access check (the start time before any).
  Clock::time_point lastUsed();

  // Runs `body` on the engine thread and waits (for the speech routes and tests).
  Worker& worker() { return *worker_; }

 private:
  void markUsed();
  // The access check of every GET, PUT and POST; when false, `refusal` holds the 403.
  bool allowed(const Request& request, Response& refusal);
  // The no-Origin rule of the routes that play or stop sound; when false, `refusal` holds the 403.
  bool localProgram(const Request& request, Response& refusal);
  Response preflight(const Request& request);
  Response route(const Request& request);
  Response health(const Request& request);
  Response setupRetry(const Request& request);
  Response sayStatus(const Request& request);
  Response stop(const Request& request);
  Response speakRoute(const Request& request);
  Response getPronunciations(const Request& request);
  Response putPronunciations(const Request& request);
  void loadJob(const std::filesystem::path& folder);
  SpokenText speechJob(const std::string& text, const std::string& voice, double rate,
                       const std::optional<std::string>& language);

  const Settings settings_;
  Collaborators collaborators_;
  EngineFactory makeEngine_;
  NoDownloader noDownloader_;
  NoPlayer noPlayer_;
  NoUpdateCheck noUpdateCheck_;

  std::mutex state_;  // guards every field below
  std::unique_ptr<SpeechEngine> tts_;
  std::optional<std::string> loadError_;
  Clock::time_point lastUsed_ = Clock::now();
  bool loadStarted_ = false;
  std::optional<std::vector<std::string>> knownLanguages_;
  SpeechCache cache_;
  // Pronunciation hand-overs saved but not yet run on the engine thread: speech
  // made meanwhile uses the list they replace.
  int handOversQueued_ = 0;

  std::mutex saveLock_;  // one save (write, rename, engine hand-over) at a time

  // Last, so the engine thread ends before the state its jobs touch.
  std::unique_ptr<Worker> worker_;
};

}  // namespace quillen::voice
