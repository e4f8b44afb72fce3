// Fakes of the core's interfaces, for tests that drive the core on a fake clock.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Quillen/core/http_client.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/service_manager.h"
#include "Quillen/core/view_controller.h"

namespace quillen::app::fakes {

// Keeps every request; the test answers them, and the answer arrives through the queue.
class FakeHttpClient final : public HttpClient {
 public:
  explicit FakeHttpClient(MainQueue& queue) : queue_(queue) {}

  struct Sent {
    HttpRequest request;
    Completion done;
    bool answered = false;
  };

  void send(HttpRequest request, Completion done) override { sent.push_back({std::move(request), std::move(done)}); }

  // Answers request `index` with `status` and `body` (posted to the queue, as a worker would).
  void answer(std::size_t index, long status, std::string body) {
    Sent& request = sent.at(index);
    request.answered = true;
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    queue_.post([done = request.done, response] { done(response); });
  }

  // Answers request `index` with a transport failure.
  void fail(std::size_t index) {
    Sent& request = sent.at(index);
    request.answered = true;
    HttpResponse response;
    response.error = "Connection refused";
    queue_.post([done = request.done, response] { done(response); });
  }

  // Answers every unanswered request the same way.
  void answerAll(long status, const std::string& body) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (!sent[i].answered) answer(i, status, body);
    }
  }

  std::size_t count(const std::string& method, const std::string& url) const {
    std::size_t n = 0;
    for (const auto& request : sent) n += request.request.method == method && request.request.url == url;
    return n;
  }

  std::vector<Sent> sent;

 private:
  MainQueue& queue_;
};

class FakeServiceManager final : public ServiceManager {
 public:
  bool agentEnabled() override {
    calls.push_back("status");
    return enabled;
  }
  void unregisterAgent() override {
    calls.push_back("unregister");
    enabled = false;
  }
  std::optional<std::string> registerAgent() override {
    calls.push_back("register");
    if (failure) return failure;
    enabled = true;
    return std::nullopt;
  }
  bool enabled = false;
  std::optional<std::string> failure;
  std::vector<std::string> calls;
};

// Records the argument vectors; answers from a table by the first arguments after
// "systemctl --user".
class RecordingRunner final : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    std::string verb = argv.size() > 2 ? argv[2] : "";
    auto found = answers.find(verb);
    if (found != answers.end()) return found->second;
    return CommandResult{0, "", ""};
  }
  std::vector<std::vector<std::string>> runs;
  std::map<std::string, CommandResult> answers;
};

class RecordingWebView final : public WebView {
 public:
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  void loadFile(const std::filesystem::path& file, const std::filesystem::path& folder) override {
    loads.push_back(file.string() + " in " + folder.string());
  }
  std::vector<std::string> scripts;
  std::vector<std::string> loads;
};

}  // namespace quillen::app::fakes
