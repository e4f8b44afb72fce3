/*
 * Runs the first steps of the two launches as tasks on the main queue. Both register the voice
 * helper; the headless one then polls the helper's health address until it answers or the tries
 * run out, while the windowed one goes on to start the installer. The callbacks hold references to
 * the services, so those must outlive every pending task.
 */
#include "Quillen/core/app_delegate.h"

#include <memory>

#include "Quillen/core/registration.h"

namespace quillen::app {

bool isSetupRun(const std::vector<std::string>& arguments) {
  // Starts at 1 because the first argument is the program name.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--setup") return true;
  }
  return false;
}

std::vector<std::string> toolkitArguments(const std::vector<std::string>& arguments) {
  // The toolkit would end the program on an option it doesn't know; the app takes none.
  if (arguments.empty()) return {"Quillen"};
  return {arguments[0]};
}

namespace {

constexpr int helperTries = 10;
constexpr auto helperPause = std::chrono::seconds(2);

// One headless wait for the service, kept alive by its own pending callbacks.
struct HelperWait : std::enable_shared_from_this<HelperWait> {
  HelperWait(AppServices& services, std::function<void()> done) : services(services), done(std::move(done)) {}

  void attempt() {
    ++tries;
    HttpRequest request;
    request.url = "http://127.0.0.1:47213/health";
    request.headers = {{"X-Quillen", "1"}};
    request.timeout = std::chrono::seconds(5);
    // The callback's copy of self keeps this object alive between tries; nothing else owns it once
    // startVoiceHelper has returned.
    services.http.send(std::move(request), [self = shared_from_this()](const HttpResponse& response) {
      if (response.status == 200) {
        self->done();
        return;
      }
      self->services.queue.after(helperPause, [self] {
        if (self->tries < helperTries) {
          self->attempt();
          return;
        }
        self->services.logger.log(
            "Quillen: the voice helper didn't answer; it starts when the extension first asks for it");
        // Giving up ends the same way as success, so the headless exit status stays 0 when the
        // helper never answers.
        self->done();
      });
    });
  }

  AppServices& services;
  std::function<void()> done;
  int tries = 0;
};

}  // namespace

void startVoiceHelper(AppServices& services, std::function<void()> done) {
  std::make_shared<HelperWait>(services, std::move(done))->attempt();
}

int runHeadlessSetup(AppServices& services, const std::function<void(const bool& finished)>& runUntilFinished) {
  bool finished = false;
  int status = 0;
  // Capturing the locals by reference works because this function stays in runUntilFinished until
  // the flag is set.
  services.queue.post([&] {
    if (!installVoiceHelper(services.serviceManager, services.defaults, services.bundle, services.logger)) {
      status = 1;
      finished = true;
      return;
    }
    startVoiceHelper(services, [&] { finished = true; });
  });
  runUntilFinished(finished);
  return status;
}

AppDelegate::AppDelegate(AppServices& services, VoiceInstaller& installer)
    : services_(services), installer_(installer) {}

void AppDelegate::applicationDidFinishLaunching() {
  services_.queue.post([this] {
    installVoiceHelper(services_.serviceManager, services_.defaults, services_.bundle, services_.logger);
    installer_.start();
  });
  // The update controller exists before the registration task has run.
  if (startUpdater) startUpdater();
}

}  // namespace quillen::app
