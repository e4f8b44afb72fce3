/*
 * Tests the browser list that the page shows and the buttons beside it. Script messages go in
 * through the page controller, the set-up object acts on a fake desktop, a fake HTTP client and a
 * real temporary folder, and the tests read back the values sent to the page. Loading the page
 * already sends a browser list and, with a browser installed, starts a store check, so counts
 * taken later include what the load did. The set-up object must be plugged into the controller
 * before the load.
 */
#include "Quillen/core/browsers.h"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

#include "Quillen/tests/page_fakes.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Plays the desktop: a browser counts as installed once its desktop entry is in the map, and each
// attempt to open a page is recorded, even one that is told to fail.
class FakeWorkspace final : public Workspace {
 public:
  std::optional<fs::path> application(const std::string& desktopEntry) override {
    if (auto found = installed.find(desktopEntry); found != installed.end()) return found->second;
    return std::nullopt;
  }
  std::optional<std::string> iconPNG(const fs::path& application, int size) override {
    // Counted before the noIcons test, so a rendering that yields nothing counts too; the icon
    // cache test relies on that.
    ++iconsRendered;
    lastIconSize = size;
    if (noIcons) return std::nullopt;
    return "PNG:" + application.filename().string();
  }
  void open(const std::string& url, const fs::path& application,
            std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(url + " in " + application.filename().string());
    // The callback runs before open() returns, so tests can check the outcome without running the
    // queue. An empty openError means success.
    done(openError);
  }
  std::map<std::string, fs::path> installed;
  int iconsRendered = 0;
  int lastIconSize = 0;
  bool noIcons = false;
  std::optional<std::string> openError;
  std::vector<std::string> opened;
};

class BrowsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the bundled folder is created below. The config and early folders stay absent until a
    // test plants them or the code makes them, so a test can tell "no data folder" from an empty
    // one.
    places_.configHome = root_ / "config";
    places_.earlyFolder = root_ / "data" / "Quillen" / "Quillen for Chrome";
    places_.bundledEarly = root_ / "share" / "Quillen for Chrome";
    places_.storeURL = storeURL("store.example");
    fs::create_directories(*places_.bundledEarly);
    std::ofstream(*places_.bundledEarly / "manifest.json") << R"({"version": "1.0"})";
    // Built here and not as a plain member because it takes places_, which is complete only after
    // the lines above.
    setUp_ = std::make_unique<ChromiumExtensionSetUp>(
        page_.controller,
        ChromiumExtensionSetUp::Services{page_.queue, page_.http, defaults_, page_.bundle, page_.logger, page_.opener,
                                         workspace_},
        places_);
    setUp_->plugInto(page_.controller.features);
  }
  // Destroys the set-up object while the page, queue and workspace it was given still exist.
  void TearDown() override { setUp_.reset(); }

  // The path need not exist on disk, since the fake uses only its file name.
  void install(const std::string& entry) { workspace_.installed[entry] = "/usr/share/applications/" + entry; }
  // The pointers lead to the entries inside page_.http.sent and not to copies, which lets
  // answerStore mark the real entry as answered.
  std::vector<fakes::FakeHttpClient::Sent*> unanswered() {
    std::vector<fakes::FakeHttpClient::Sent*> waiting;
    for (auto& sent : page_.http.sent) {
      if (!sent.answered) waiting.push_back(&sent);
    }
    return waiting;
  }
  // Answers the oldest waiting request as coming from `url` (after redirects).
  void answerStore(long status, const std::string& url) {
    ASSERT_FALSE(unanswered().empty());
    fakes::FakeHttpClient::Sent& sent = *unanswered().front();
    sent.answered = true;
    HttpResponse response;
    response.status = status;
    response.url = url;
    // Goes through the queue, so the answer arrives as a later task. The lambda holds its own
    // copies of the callback and the response and doesn't depend on the entry in sent.
    page_.queue.post([done = sent.done, response] { done(response); });
    page_.queue.runPosted();
  }
  // Needs at least one list already sent to the page, because back() on an empty vector is
  // undefined.
  json lastBrowsers() const { return page_.valuesOf("browsers").back(); }

  quillen::testing::TempFolder temp_;
  fs::path root_ = temp_.path();
  testing::LoadedPage page_;
  common::UserDefaults defaults_;
  FakeWorkspace workspace_;
  ChromiumExtensionSetUp::Places places_;
  std::unique_ptr<ChromiumExtensionSetUp> setUp_;
};

TEST_F(BrowsersTest, NoBrowserInstalled) {
  page_.load();
  page_.controller.didFinishNavigation("file:///Main.html");
  EXPECT_EQ(lastBrowsers(), (json{{"safariIcon", nullptr}, {"chromium", json::array()}}));
}

TEST_F(BrowsersTest, InstalledBrowsersInTableOrderWithTheirState) {
  // Installed in the opposite order to the expected result: Chrome must still come first, because
  // the order is that of the browser table.
  install("brave-browser.desktop");
  install("google-chrome.desktop");
  // One folder does two jobs: its presence makes the data folder readable, so canCheck is true,
  // and the extension's identifier below Extensions makes store true.
  fs::create_directories(places_.configHome / "google-chrome" / "Default" / "Extensions" /
                         std::string(chromeExtensionIdentifier));
  setUp_->showBrowsers();  // before the page loaded: dropped
  page_.load();
  setUp_->showBrowsers();
  const json chromium = lastBrowsers()["chromium"];
  ASSERT_EQ(chromium.size(), 2u);
  EXPECT_EQ(chromium[0], (json{{"id", "com.google.Chrome"},
                               {"name", "Google Chrome"},
                               {"short", "Chrome"},
                               {"scheme", "chrome"},
                               {"icon", pngDataURL("PNG:google-chrome.desktop")},
                               {"store", true},
                               {"early", false},
                               {"canCheck", true}}));
  EXPECT_EQ(chromium[1]["id"], "com.brave.Browser");
  EXPECT_EQ(chromium[1]["canCheck"], false);  // no data folder
  EXPECT_EQ(workspace_.lastIconSize, 52);
}

TEST_F(BrowsersTest, IconsAreRenderedOncePerApplication) {
  install("google-chrome.desktop");
  page_.load();
  for (int i = 0; i < 3; ++i) setUp_->showBrowsers();
  // The load and the three calls above ask for the same icon four times, but it is rendered once.
  EXPECT_EQ(workspace_.iconsRendered, 1);
  workspace_.noIcons = true;
  install("microsoft-edge.desktop");
  setUp_->showBrowsers();
  setUp_->showBrowsers();
  EXPECT_EQ(lastBrowsers()["chromium"][1]["icon"], nullptr);
  // Chrome's one rendering plus two failed ones for Edge, one for each showBrowsers call, make 3.
  // A failure isn't cached, so an icon that turns up later can still be shown.
  EXPECT_EQ(workspace_.iconsRendered, 3);  // a missing icon is asked for again
}

TEST_F(BrowsersTest, UnreadableDataFolderTakesEarlyFromTheUsersWord) {
  install("microsoft-edge.desktop");
  page_.load();
  page_.controller.didReceiveScriptMessage("early-done:com.microsoft.edgemac");
  // The repeated message must not add the identifier a second time; the stored list keeps one
  // entry.
  page_.controller.didReceiveScriptMessage("early-done:com.microsoft.edgemac");
  EXPECT_EQ(defaults_.value("earlyDone"), json({"com.microsoft.edgemac"}));
  const json edge = lastBrowsers()["chromium"][0];
  // There is no data folder for Edge, so early can only come from the list stored by the message.
  EXPECT_EQ(edge["canCheck"], false);
  EXPECT_EQ(edge["store"], false);
  EXPECT_EQ(edge["early"], true);

  // An empty identifier and that of a browser that isn't installed are both dropped: no new list
  // goes to the page and the stored one stays as it was.
  const std::size_t sent = page_.valuesOf("browsers").size();
  page_.controller.didReceiveScriptMessage("early-done:");
  page_.controller.didReceiveScriptMessage("early-done:com.google.Chrome");  // not installed
  EXPECT_EQ(page_.valuesOf("browsers").size(), sent);
  EXPECT_EQ(defaults_.value("earlyDone"), json({"com.microsoft.edgemac"}));
}

TEST_F(BrowsersTest, StoreCheckAnswersOnceAndIsCached) {
  install("google-chrome.desktop");
  page_.load();  // starts the first check
  ASSERT_EQ(unanswered().size(), 1u);
  const HttpRequest& request = unanswered()[0]->request;
  EXPECT_EQ(request.url, "https://store.example/detail/pcjemanbdlkohgfipcjemanbdlkohgfi");
  EXPECT_EQ(request.timeout, 15s);
  // Redirects have to be followed because the address where the request ends up is part of the
  // verdict, not just the status.
  EXPECT_TRUE(request.followRedirects);

  page_.controller.didReceiveScriptMessage("add-browser:com.google.Chrome");  // not answered yet
  EXPECT_TRUE(workspace_.opened.empty());
  answerStore(200, places_.storeURL);
  EXPECT_EQ(page_.valuesOf("store"), std::vector<json>{true});
  setUp_->showBrowsers();
  // Once the store has said yes, showing the list again sends the remembered answer to the page
  // without a new request.
  EXPECT_TRUE(unanswered().empty());
  EXPECT_EQ(page_.valuesOf("store"), (std::vector<json>{true, true}));
  page_.controller.didReceiveScriptMessage("add-browser:com.google.Chrome");
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{places_.storeURL + " in google-chrome.desktop"});
}

TEST_F(BrowsersTest, NotListedStaysNotListed) {
  install("google-chrome.desktop");
  page_.load();
  setUp_->showBrowsers();  // a second check before the first answers
  ASSERT_EQ(unanswered().size(), 2u);
  // Either half alone is not enough. This answer has status 200 but ends at the empty-title
  // address, and the next has the right address but status 404; both count as not listed, so the
  // add button opens nothing.
  answerStore(200, "https://store.example/detail/empty-title/" + std::string(chromeExtensionIdentifier));
  answerStore(404, places_.storeURL);
  EXPECT_EQ(page_.valuesOf("store"), (std::vector<json>{false, false}));
  page_.controller.didReceiveScriptMessage("add-browser:com.google.Chrome");
  EXPECT_TRUE(workspace_.opened.empty());
}

TEST_F(BrowsersTest, TryEarlyMakesTheFolderOpensThePagesAndWatches) {
  install("brave-browser.desktop");
  page_.load();
  page_.controller.didReceiveScriptMessage("try-early:com.google.Chrome");  // not installed
  // Even the parent is missing, so the message was turned down before any folder was made.
  EXPECT_FALSE(fs::exists(places_.earlyFolder.parent_path()));

  page_.controller.didReceiveScriptMessage("try-early:com.brave.Browser");
  EXPECT_TRUE(fs::exists(places_.earlyFolder / "manifest.json"));
  EXPECT_EQ(page_.opener.opened, std::vector<std::string>{"reveal:" + places_.earlyFolder.string()});
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{"brave://extensions in brave-browser.desktop"});
  ASSERT_NE(page_.controller.browserTimer, 0u);

  const std::size_t before = page_.valuesOf("browsers").size();
  // The watch sends a fresh list every 3 seconds, so exactly one is added here.
  page_.queue.advance(3s);
  EXPECT_EQ(page_.valuesOf("browsers").size(), before + 1);
  page_.controller.didReceiveScriptMessage("try-early:com.brave.Browser");  // replaces the watch
  // The new watch ticks at 3, 6 and so on up to 597 seconds, which is 199 lists within 599
  // seconds. If the replaced watch were still running, its ticks would be added to that number.
  page_.queue.advance(599s);
  EXPECT_EQ(page_.valuesOf("browsers").size(), before + 1 + 199);
  // Takes the clock to 629 seconds after the restart. By then the watch has stopped by itself,
  // cleared browserTimer and left no timer behind.
  page_.queue.advance(30s);
  EXPECT_EQ(page_.controller.browserTimer, 0u);
  EXPECT_EQ(page_.queue.activeTimers(), 0u);
}

TEST_F(BrowsersTest, TryEarlyFailureSendsEarlyFailed) {
  install("google-chrome.desktop");
  // The early folder lies below root_/data, so a regular file of that name makes creating it fail
  // for every user, whatever the permissions are.
  std::ofstream(root_ / "data") << "a file where a folder must go";
  page_.load();
  page_.controller.didReceiveScriptMessage("try-early:com.google.Chrome");
  const std::vector<json> failed = page_.valuesOf("earlyFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], "com.google.Chrome");
  EXPECT_TRUE(failed[0]["message"].get<std::string>().starts_with("Quillen couldn't make its folder: "));
  ASSERT_EQ(page_.logger.lines().size(), 1u);
  EXPECT_TRUE(page_.logger.lines()[0].starts_with("Quillen: couldn't make the early folder: "));
  // After a failed copy the steps that follow it are left out: no extensions page is opened and no
  // watch begins.
  EXPECT_TRUE(workspace_.opened.empty());
  EXPECT_EQ(page_.controller.browserTimer, 0u);
}

TEST_F(BrowsersTest, ExtensionsPageAndShowFolderAndOpenFailure) {
  install("microsoft-edge.desktop");
  page_.load();
  workspace_.openError = "no such program";
  page_.controller.didReceiveScriptMessage("extensions-page:com.microsoft.edgemac");
  page_.controller.didReceiveScriptMessage("extensions-page:com.brave.Browser");
  // One entry only: the Brave message was ignored because Brave isn't installed, while the Edge
  // attempt is recorded although it failed.
  EXPECT_EQ(workspace_.opened, std::vector<std::string>{"edge://extensions in microsoft-edge.desktop"});
  EXPECT_EQ(
      page_.logger.lines(),
      std::vector<std::string>{"Quillen: couldn't open edge://extensions in microsoft-edge.desktop: no such program"});
  page_.controller.didReceiveScriptMessage("show-early-folder");
  EXPECT_EQ(page_.opener.opened, std::vector<std::string>{"reveal:" + places_.earlyFolder.string()});
}

TEST_F(BrowsersTest, PageLoadRefreshesAnOldEarlyCopy) {
  fs::create_directories(places_.earlyFolder);
  std::ofstream(places_.earlyFolder / "manifest.json") << R"({"version": "0.9"})";
  Bundle bundle;
  bundle.info = {{"CFBundleShortVersionString", "1.0"}};
  // Needs a page of its own because the app version must be in the bundle before the page is
  // built. With "1.0" there and "0.9" in the early manifest, loading the page replaces the copy.
  testing::LoadedPage page(bundle);
  ChromiumExtensionSetUp setUp(
      page.controller, {page.queue, page.http, defaults_, page.bundle, page.logger, page.opener, workspace_}, places_);
  setUp.plugInto(page.controller.features);
  page.controller.viewDidLoad();
  std::ifstream manifest(places_.earlyFolder / "manifest.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(manifest), {}), R"({"version": "1.0"})");
}

TEST(PngDataURLTest, StandardBase64) {
  // Covers the padding cases: one byte left over gives two equals signs, two bytes give one, and a
  // full group of three gives none.
  EXPECT_EQ(pngDataURL(""), "data:image/png;base64,");
  EXPECT_EQ(pngDataURL("f"), "data:image/png;base64,Zg==");
  EXPECT_EQ(pngDataURL("fo"), "data:image/png;base64,Zm8=");
  EXPECT_EQ(pngDataURL("foo"), "data:image/png;base64,Zm9v");
  // Five bytes, so one equals sign. The bytes 0x89 and 0xff are negative where char is signed and
  // would spoil the bit shifts if used without a conversion. The slash in the result belongs to
  // the standard alphabet, not the URL one.
  EXPECT_EQ(pngDataURL("\x89PNG\xff"), "data:image/png;base64,iVBOR/8=");
}

}  // namespace
}  // namespace quillen::app
