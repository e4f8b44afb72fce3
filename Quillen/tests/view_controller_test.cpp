/*
 * Drives a ViewController with fakes in place of the web view, HTTP client, main queue and opener,
 * and compares the scripts, opened URLs and feature calls they record. Messages from the page go
 * through parsePageMessage to a feature hook, the voice installer or the opener. Traffic to the
 * page is JavaScript text built by pageFunctionScript, and it flows only after a file page has
 * finished loading. The Page fixture holds the shared state, and its tests call loadPage where
 * they need the loaded state.
 */
#include "Quillen/core/view_controller.h"

#include <gtest/gtest.h>

#include "Quillen/tests/fakes.h"
#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

using nlohmann::json;
using Kind = PageMessage::Kind;

// Words without an argument must match the whole string, so "retry:" and "donate:x" give nullopt.
// Commands with an argument split at the first colon only: "early-done:a:b:c" keeps "a:b:c" as its
// argument. An empty argument is still a match, as "early-done:" shows. Case and leading spaces
// count, and a body that is not a JSON string gives nullopt.
TEST(PageMessageTest, MessagesAreMatchedExactlyAndCommandsSplitAtTheFirstColon) {
  struct Case {
    json body;
    std::optional<PageMessage> expected;
  } cases[] = {
      {"open-preferences", PageMessage{Kind::openPreferences, ""}},
      {"retry", PageMessage{Kind::retry, ""}},
      {"notices", PageMessage{Kind::notices, ""}},
      {"install-cli", PageMessage{Kind::installCommandLineTool, ""}},
      {"add-browser:com.google.Chrome", PageMessage{Kind::addBrowser, "com.google.Chrome"}},
      {"try-early:com.brave.Browser", PageMessage{Kind::tryEarly, "com.brave.Browser"}},
      {"extensions-page:x", PageMessage{Kind::extensionsPage, "x"}},
      {"early-done:", PageMessage{Kind::earlyDone, ""}},
      {"early-done:a:b:c", PageMessage{Kind::earlyDone, "a:b:c"}},
      {"show-early-folder", PageMessage{Kind::showEarlyFolder, ""}},
      {"donate", PageMessage{Kind::donate, ""}},
      {"retry:", std::nullopt},
      {"donate:x", std::nullopt},
      {"Retry", std::nullopt},
      {" retry", std::nullopt},
      {"add-browsers:x", std::nullopt},
      {"", std::nullopt},
      {json(nullptr), std::nullopt},
      {json(1), std::nullopt},
      {json::array({"retry"}), std::nullopt},
      {json{{"message", "retry"}}, std::nullopt},
  };
  // The dumped body names the failing row, since the loop reports the same line for each case.
  for (const auto& c : cases) EXPECT_EQ(parsePageMessage(c.body), c.expected) << c.body.dump();
}

TEST(PageMessageTest, APageFunctionGetsItsValueAsBareJson) {
  EXPECT_EQ(pageFunctionScript("safari", nullptr), "safari(null)");
  EXPECT_EQ(pageFunctionScript("store", true), "store(true)");
  EXPECT_EQ(pageFunctionScript("store", false), "store(false)");
  // The expected text is a raw string, so its \n is a backslash and an n. A real line break would
  // end the JavaScript string literal early and break the call.
  EXPECT_EQ(pageFunctionScript("f", "a \"quoted\" \\ line\n</script>"), R"(f("a \"quoted\" \\ line\n</script>"))");
  // The keys come out in alphabetical order, not in the order given, because nlohmann::json keeps
  // objects in a sorted map.
  EXPECT_EQ(pageFunctionScript("cli", {{"installed", nullptr}, {"available", true}}),
            R"(cli({"available":true,"installed":null}))");
  // The byte 0xff is not valid UTF-8, and nlohmann's dump throws on it by default. The expected
  // bytes ef bf bd are U+FFFD, so bad input is replaced and the call still goes out.
  EXPECT_EQ(pageFunctionScript("f", std::string("bad \xff byte")), "f(\"bad \xef\xbf\xbd byte\")");
}

// Declaration order matters here: the HTTP client and installer are built from the queue, and the
// controller comes last so that it is destroyed first, while the objects it was given still exist.
struct Page {
  testing::TempFolder folder;
  FakeMainQueue queue;
  fakes::FakeHttpClient http{queue};
  VoiceInstaller installer{queue, http};
  fakes::RecordingWebView view;
  Bundle bundle;
  RecordingOpener opener;
  RecordingLogger logger;
  std::vector<std::string> events;  // scripts and features, in order
  std::unique_ptr<ViewController> controller;

  Page() {
    bundle.prefix = folder.path();
    bundle.info = {{"CFBundleShortVersionString", "1.2.3"},
                   {"QuillenAboutURL", "https://varlo.dev/quillen"},
                   {"QuillenDonateURL", "https://varlo.dev/donate"}};
    testing::writeFile(bundle.resources() / "Main.html", "<!DOCTYPE html>");
    make();
  }
  // Each hook set here appends its name, and its id where it has one, to events. The lambdas
  // capture this, so a Page must stay where it was built.
  void make() {
    controller = std::make_unique<ViewController>(view, installer, bundle, opener, logger);
    auto& features = controller->features;
    features.refreshExtensionState = [this] { events.push_back("refreshExtensionState"); };
    features.showBrowsers = [this] { events.push_back("showBrowsers"); };
    features.showCommandLineTool = [this] { events.push_back("showCommandLineTool"); };
    features.refreshEarlyIfOld = [this] { events.push_back("refreshEarlyIfOld"); };
    features.openSafariSettings = [this] { events.push_back("openSafariSettings"); };
    features.installCommandLineTool = [this] { events.push_back("installCommandLineTool"); };
    features.addToBrowser = [this](const std::string& id) { events.push_back("addToBrowser " + id); };
    features.tryEarly = [this](const std::string& id) { events.push_back("tryEarly " + id); };
    features.openExtensionsPage = [this](const std::string& id) { events.push_back("openExtensionsPage " + id); };
    features.markEarlyDone = [this](const std::string& id) { events.push_back("markEarlyDone " + id); };
    features.showEarlyFolder = [this] { events.push_back("showEarlyFolder"); };
  }
  // Stands in for the web view reporting a finished navigation. It works without a prior
  // viewDidLoad, which several tests leave out.
  void loadPage() { controller->didFinishNavigation("file://" + (bundle.resources() / "Main.html").string()); }
};

TEST(ViewControllerTest, ViewDidLoadLoadsThePageAndRefreshesTheEarlyFolder) {
  Page page;
  page.controller->viewDidLoad();
  EXPECT_EQ(page.view.loads, (std::vector<std::string>{(page.bundle.resources() / "Main.html").string() + " in " +
                                                       page.bundle.resources().string()}));
  // The early folder refresh is the one recorded feature that runs before the page has loaded.
  EXPECT_EQ(page.events, (std::vector<std::string>{"refreshEarlyIfOld"}));
}

TEST(ViewControllerTest, CallsBeforeTheLoadAreDroppedAndTheLoadBringsThePageUpToDateInOrder) {
  Page page;
  auto& features = page.controller->features;
  // These hooks record how many scripts had been sent when they ran, which fixes their place among
  // the scripts and not only among each other.
  auto record = [&](const char* name) {
    return [&page, name] {
      page.events.push_back(std::string(name) + " after " + std::to_string(page.view.scripts.size()));
    };
  };
  features.refreshExtensionState = record("refreshExtensionState");
  features.showBrowsers = record("showBrowsers");
  features.showCommandLineTool = record("showCommandLineTool");
  page.controller->viewDidLoad();
  // Drops the refreshEarlyIfOld event that viewDidLoad has just recorded.
  page.events.clear();
  page.controller->call("cli", {{"installed", nullptr}, {"available", true}});
  // Calling onChange directly leaves the installer's own status untouched. The load below
  // therefore sends "checking" with 0 of 0, the current status, and not the dropped 1 of 2.
  page.installer.onChange(VoiceStatus{VoiceStatus::Phase::downloading, 1, 2, std::nullopt});
  page.controller->showAbout();
  EXPECT_TRUE(page.view.scripts.empty());
  EXPECT_TRUE(page.controller->aboutPending());

  page.loadPage();
  // The early "cli" call is lost for good, while showAbout was remembered and is sent last.
  EXPECT_EQ(page.view.scripts, (std::vector<std::string>{
                                   R"(about({"aboutURL":"https://varlo.dev/quillen","version":"1.2.3"}))",
                                   R"(voice({"message":null,"phase":"checking","received":0,"total":0}))",
                                   "showAbout(true)",
                               }));
  // "after 2" places the three hooks behind about and voice but ahead of showAbout.
  EXPECT_EQ(page.events, (std::vector<std::string>{"refreshExtensionState after 2", "showBrowsers after 2",
                                                   "showCommandLineTool after 2"}));
  EXPECT_FALSE(page.controller->aboutPending());
  EXPECT_TRUE(page.controller->loaded());
}

TEST(ViewControllerTest, AboutWithoutKeysSendsAnEmptyVersionAndNull) {
  Page page;
  // Replaces the info after the controller was built, so the values must be read at load time. A
  // version that is not a string becomes "", and a missing URL becomes null.
  page.bundle.info = {{"CFBundleShortVersionString", 5}};
  page.loadPage();
  EXPECT_EQ(page.view.scripts.at(0), R"(about({"aboutURL":null,"version":""}))");
}

TEST(ViewControllerTest, WatcherChangesReachThePageOnceLoaded) {
  Page page;
  page.controller->viewDidLoad();
  page.loadPage();
  // Removes the scripts of the load itself, so that the comparison below sees only the one caused
  // by the poll.
  page.view.scripts.clear();
  page.installer.start();
  page.http.answer(0, 200, R"({"setup": "downloading", "download": {"received": 3, "total": 9}})");
  // The answer takes effect only when the queue runs what was posted to it.
  page.queue.runPosted();
  EXPECT_EQ(page.view.scripts,
            (std::vector<std::string>{R"(voice({"message":null,"phase":"downloading","received":3,"total":9}))"}));
  page.controller->call("safari", nullptr);
  EXPECT_EQ(page.view.scripts.back(), "safari(null)");
}

// Any file URL counts as a page load, not just Main.html. The first load sends two scripts,
// about:blank adds none, and the second file page brings the total to four.
TEST(ViewControllerTest, AnotherFilePageRunsTheStepsAgainButOtherSchemesDoNot) {
  Page page;
  page.loadPage();
  std::size_t after = page.view.scripts.size();
  page.controller->didFinishNavigation("about:blank");
  EXPECT_EQ(page.view.scripts.size(), after);
  page.controller->didFinishNavigation("file:///elsewhere/page.html");
  EXPECT_EQ(page.view.scripts.size(), 2 * after);
}

// True lets the view navigate; false means the link was handed to the opener instead. "httpx"
// guards against a bare prefix test for "http". The final list also proves that the allowed URLs
// opened nothing.
TEST(ViewControllerTest, WebLinksOpenInTheDefaultBrowserAndOtherSchemesStayInTheView) {
  Page page;
  EXPECT_FALSE(page.controller->decidePolicyForNavigation("https://varlo.dev/quillen"));
  EXPECT_FALSE(page.controller->decidePolicyForNavigation("http://example.org/"));
  EXPECT_TRUE(page.controller->decidePolicyForNavigation("file:///opt/q/share/quillen/Main.html"));
  EXPECT_TRUE(page.controller->decidePolicyForNavigation("about:blank"));
  EXPECT_TRUE(page.controller->decidePolicyForNavigation("httpx://example.org/"));
  EXPECT_EQ(page.opener.opened, (std::vector<std::string>{"url:https://varlo.dev/quillen", "url:http://example.org/"}));
}

// The page is not loaded here, so messages are acted on regardless of the load state. The
// malformed ones and the number 42 leave no event, no opened URL and no log line.
TEST(ViewControllerTest, MessagesRunTheirFeatureAndUnknownOnesNothing) {
  Page page;
  for (const char* message :
       {"open-preferences", "install-cli", "add-browser:com.google.Chrome", "try-early:b", "extensions-page:c",
        "early-done:", "early-done:a:b", "show-early-folder", "retry:", "unknown", "add-browsers:x"}) {
    page.controller->didReceiveScriptMessage(message);
  }
  page.controller->didReceiveScriptMessage(42);
  EXPECT_EQ(page.events,
            (std::vector<std::string>{"openSafariSettings", "installCommandLineTool", "addToBrowser com.google.Chrome",
                                      "tryEarly b", "openExtensionsPage c", "markEarlyDone ", "markEarlyDone a:b",
                                      "showEarlyFolder"}));
  EXPECT_TRUE(page.opener.opened.empty());
  EXPECT_TRUE(page.logger.lines().empty());
}

TEST(ViewControllerTest, MessagesWithoutAFeatureArePlaceholdersThatDoNothing) {
  Page page;
  // Leaves the hooks empty. Calling an empty std::function throws, so the controller has to test
  // each one before use, both for messages and during the load.
  page.controller->features = PageFeatures{};
  for (const char* message : {"open-preferences", "install-cli", "add-browser:x", "show-early-folder"}) {
    page.controller->didReceiveScriptMessage(message);
  }
  page.loadPage();
  EXPECT_EQ(page.view.scripts.size(), 2u);  // about and voice
}

TEST(ViewControllerTest, RetryGoesToTheWatcher) {
  Page page;
  page.controller->didReceiveScriptMessage("retry");
  // The request is already recorded although the queue has not run, so the retry is sent within
  // the message call.
  EXPECT_EQ(page.http.count("POST", "http://127.0.0.1:47213/setup/retry"), 1u);
}

// The file is looked up when the message arrives: the first message finds none and opens nothing,
// and the second finds the one written in between.
TEST(ViewControllerTest, NoticesOpenTheBundledFileWhenThereIsOne) {
  Page page;
  page.controller->didReceiveScriptMessage("notices");
  EXPECT_TRUE(page.opener.opened.empty());
  testing::writeFile(page.bundle.resources() / "THIRD-PARTY-NOTICES.txt", "licences");
  page.controller->didReceiveScriptMessage("notices");
  EXPECT_EQ(page.opener.opened,
            (std::vector<std::string>{"file:" + (page.bundle.resources() / "THIRD-PARTY-NOTICES.txt").string()}));
}

TEST(ViewControllerTest, DonateOpensOnlyAValidURL) {
  struct Case {
    json value;
    bool opens;
  } cases[] = {{"https://varlo.dev/donate", true}, {"not a url", false}, {5, false}, {nullptr, false}, {"", false}};
  for (const auto& c : cases) {
    // A fresh Page per case keeps the count of opened URLs from carrying over.
    Page page;
    // A null value stands for a missing key, which is why the entry is erased and not set to null.
    if (c.value.is_null()) {
      page.bundle.info.erase("QuillenDonateURL");
    } else {
      page.bundle.info["QuillenDonateURL"] = c.value;
    }
    page.controller->didReceiveScriptMessage("donate");
    EXPECT_EQ(page.opener.opened.size(), c.opens ? 1u : 0u) << c.value.dump();
  }
}

// Before the load only the extension state is refreshed; showing the browsers waits for the page.
// The events are cleared after loadPage because the load runs both hooks itself.
TEST(ViewControllerTest, BecomingActiveQueriesSafariAndShowsBrowsersOnlyOnceLoaded) {
  Page page;
  page.controller->applicationDidBecomeActive();
  EXPECT_EQ(page.events, (std::vector<std::string>{"refreshExtensionState"}));
  page.loadPage();
  page.events.clear();
  page.controller->applicationDidBecomeActive();
  EXPECT_EQ(page.events, (std::vector<std::string>{"refreshExtensionState", "showBrowsers"}));
}

// With the page loaded there is nothing to wait for, so the request is sent directly and no
// pending flag stays behind.
TEST(ViewControllerTest, AboutAfterTheLoadIsSentAtOnce) {
  Page page;
  page.loadPage();
  page.controller->showAbout();
  EXPECT_FALSE(page.controller->aboutPending());
  EXPECT_EQ(page.view.scripts.back(), "showAbout(true)");
}

}  // namespace
}  // namespace quillen::app
