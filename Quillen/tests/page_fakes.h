// A page host whose page has loaded, with the recording fakes of fakes.h around it,
// and a reader of the page functions the controller sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Quillen/core/bundle.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/opener.h"
#include "Quillen/core/view_controller.h"
#include "Quillen/core/voice_installer.h"
#include "Quillen/tests/fakes.h"

namespace quillen::app::testing {

struct PageCall {
  std::string name;
  nlohmann::json value;
};

// The page functions in `scripts` ("name(JSON)"), in order.
inline std::vector<PageCall> pageCalls(const std::vector<std::string>& scripts) {
  std::vector<PageCall> calls;
  for (const std::string& script : scripts) {
    const std::size_t open = script.find('(');
    calls.push_back({script.substr(0, open),
                     nlohmann::json::parse(script.substr(open + 1, script.size() - open - 2), nullptr, false)});
  }
  return calls;
}

// The values sent to page function `name`, in order.
inline std::vector<nlohmann::json> valuesOf(const fakes::RecordingWebView& webView, const std::string& name) {
  std::vector<nlohmann::json> values;
  for (const PageCall& call : pageCalls(webView.scripts)) {
    if (call.name == name) values.push_back(call.value);
  }
  return values;
}

// A controller whose page has loaded, with recording collaborators around it.
struct LoadedPage {
  explicit LoadedPage(Bundle bundleIn = {}) : bundle(std::move(bundleIn)) {}
  void load() {
    controller.didFinishNavigation("file:///Main.html");
    queue.runPosted();
    webView.scripts.clear();
  }
  std::vector<nlohmann::json> valuesOf(const std::string& name) const { return testing::valuesOf(webView, name); }
  std::vector<PageCall> calls() const { return pageCalls(webView.scripts); }

  FakeMainQueue queue;
  fakes::FakeHttpClient http{queue};
  fakes::RecordingWebView webView;
  VoiceInstaller installer{queue, http};
  Bundle bundle;
  RecordingOpener opener;
  RecordingLogger logger;
  ViewController controller{webView, installer, bundle, opener, logger};
};

}  // namespace quillen::app::testing
