// The real page in a real WebKitGTK window (run under xvfb-run by CTest): every page
// function renders its argument, Retry reaches the service, web links go to the
// default browser, hostile text stays text. Snapshots of each phase are written to
// build/app-snapshots/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Quillen/core/bundle.h"
#include "Quillen/core/http_client.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/opener.h"
#include "Quillen/core/view_controller.h"
#include "Quillen/core/voice_installer.h"
#include "Quillen/shell/main_window.h"
#include "quillen_voice/tests/service_harness.h"
#include "testing/fake_http_server.h"
#include "testing/temp_folder.h"
#include "testing/test_voice.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Points at a local of main(), which sets it before the tests run and keeps the folder until they
// are over.
testing::TempFolder* desktop = nullptr;  // the fake desktop: browser handler and its record

fs::path browserRecord() { return desktop->path() / "opened.txt"; }

// Iterates the main context until `done` or 15 s.
bool runUntil(const std::function<bool()>& done) {
  // A steady clock keeps the limit right when the system time is changed. The 2 ms sleep, taken
  // only when no event was waiting, keeps the loop from using a whole processor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Builds the whole window around a voice service for each test. A subclass changes the service by
// overriding startService(), which is called from SetUp() because a virtual call in the
// constructor would not reach the override.
class PageTest : public ::testing::Test {
 protected:
  // The voice service the page talks to: a fake one unless a test says otherwise.
  virtual int startService() {
    service = std::make_unique<testing::FakeHttpServer>(std::vector<int>{200}, 0, R"({"setup": "missing"})");
    return service->port();
  }

  void SetUp() override {
    // The service comes first, as its port goes into the installer's address.
    int port = startService();
    http = std::make_unique<CurlHttpClient>(queue);
    installer = std::make_unique<VoiceInstaller>(queue, *http, "http://127.0.0.1:" + std::to_string(port));
    bundle = Bundle::at(QUILLEN_STAGE_DIR);
    window = std::make_unique<MainWindow>();
    controller = std::make_unique<ViewController>(*window, *installer, bundle, opener, logger);
    // The controller is built on the window, and the window is then told of the controller. Both
    // links are in place before the page is loaded.
    window->attach(*controller);
    controller->viewDidLoad();
    gtk_widget_show_all(GTK_WIDGET(window->window()));
    ASSERT_TRUE(runUntil([&] { return controller->loaded(); })) << "the page didn't load";
  }

  // Takes things down against the order of SetUp: the controller goes before the window and the
  // installer it was built on, the installer before its client, and the client before the service
  // it talks to.
  void TearDown() override {
    controller.reset();
    window.reset();
    installer.reset();
    http.reset();
    service.reset();
  }

  // The value of `script` in the page, as JSON.
  json evaluate(const std::string& script) {
    struct Result {
      bool done = false;
      json value;
    } result;
    webkit_web_view_evaluate_javascript(
        window->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          auto* result = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
          if (value != nullptr) {
            // undefined has no JSON form, so it is given as the string "undefined"; a script that
            // only clicks ends up here.
            if (jsc_value_is_undefined(value)) {
              result->value = "undefined";
            } else {
              char* text = jsc_value_to_json(value, 0);
              result->value = text ? json::parse(text, nullptr, false) : json();
              g_free(text);
            }
            g_object_unref(value);
          } else {
            // A script error also comes back as a string, so a comparison that fails shows the
            // message.
            result->value = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          result->done = true;
        },
        &result);
    EXPECT_TRUE(runUntil([&] { return result.done; })) << script;
    return result.value;
  }

  // For an id the page doesn't have, the script fails and this returns the error text, which then
  // shows up in the comparison.
  std::string text(const std::string& id) {
    return evaluate("document.getElementById('" + id + "').textContent").get<std::string>();
  }
  // Here a missing element throws, since the error text is no boolean, so it can't pass for a
  // visible one.
  bool hidden(const std::string& id) { return evaluate("document.getElementById('" + id + "').hidden").get<bool>(); }

  // Sends a page function and lets the page run it.
  void send(const std::string& name, const json& value) {
    controller->call(name, value);
    evaluate("0");  // scripts run in order: once this one has, the call has too
  }

  // Unlike the checks on the page's text, this needs the picture itself: no surface or a failed
  // write fails the test. The surface belongs to the caller, so it is destroyed after writing.
  void snapshot(const std::string& name) {
    fs::path folder = fs::path(QUILLEN_BINARY_DIR) / "app-snapshots";
    fs::create_directories(folder);
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        window->webView(), WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          auto* shot = static_cast<Shot*>(data);
          shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), async, nullptr);
          shot->done = true;
        },
        &shot);
    ASSERT_TRUE(runUntil([&] { return shot.done; }));
    ASSERT_NE(shot.surface, nullptr) << name;
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (folder / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot.surface);
  }

  std::unique_ptr<testing::FakeHttpServer> service;
  GLibMainQueue queue;
  std::unique_ptr<CurlHttpClient> http;
  std::unique_ptr<VoiceInstaller> installer;
  Bundle bundle;
  GioOpener opener;
  RecordingLogger logger;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<ViewController> controller;
};

TEST_F(PageTest, EveryPageFunctionExists) {
  for (const char* name :
       {"about", "voice", "safari", "browsers", "store", "cli", "cliResult", "earlyFailed", "showAbout"}) {
    // typeof doesn't throw for a name that is missing but gives "undefined", so one missing
    // function doesn't hide the others.
    EXPECT_EQ(evaluate(std::string("typeof window.") + name), "function") << name;
  }
}

TEST_F(PageTest, TheLoadBroughtTheAboutAndVoiceStateAndEachPhaseRenders) {
  // The version comes from the bundle the page was loaded with, so the test needs no change when
  // the version does.
  EXPECT_EQ(text("version"), "Version " + bundle.infoString("CFBundleShortVersionString").value_or("?"));
  EXPECT_EQ(text("voice-status"), "Checking the voice…");
  snapshot("voice-checking");

  // 123 of 410 million bytes is 0.3, so the bar stands at 30. Sizes are in decimal megabytes:
  // 123,000,000 bytes read as 123.0 MB.
  send("voice", VoiceStatus{VoiceStatus::Phase::downloading, 123'000'000, 410'000'000, std::nullopt}.json());
  EXPECT_EQ(text("voice-status"), "Downloading the voice…");
  EXPECT_FALSE(hidden("voice-progress"));
  EXPECT_EQ(evaluate("document.getElementById('voice-bar').value"), 30);
  EXPECT_EQ(text("voice-bytes"), "123.0 MB of 410.0 MB (30%)");
  EXPECT_TRUE(hidden("voice-retry"));
  snapshot("voice-downloading");

  send("voice", VoiceStatus{VoiceStatus::Phase::verifying, 410'000'000, 410'000'000, std::nullopt}.json());
  EXPECT_EQ(text("voice-status"), "Checking the download…");
  snapshot("voice-verifying");
  send("voice", VoiceStatus{VoiceStatus::Phase::installing, 410'000'000, 410'000'000, std::nullopt}.json());
  EXPECT_EQ(text("voice-status"), "Installing the voice…");
  snapshot("voice-installing");

  // A failure brings up the message and the retry button and takes the progress away again, which
  // the download had shown.
  send("voice",
       VoiceStatus{VoiceStatus::Phase::failed, 0, 0, "The voice couldn\u2019t be set up: the disk is full. Try again."}
           .json());
  EXPECT_EQ(text("voice-message"), "The voice couldn\u2019t be set up: the disk is full. Try again.");
  EXPECT_FALSE(hidden("voice-retry"));
  EXPECT_TRUE(hidden("voice-progress"));
  snapshot("voice-failed");

  // Sent after the failure on purpose of order: the same page must now hide the button and the
  // message that the last phase left visible.
  send("voice", VoiceStatus{VoiceStatus::Phase::ready, 0, 0, std::nullopt}.json());
  EXPECT_EQ(text("voice-status"), "The voice is ready.");
  EXPECT_TRUE(hidden("voice-retry"));
  EXPECT_TRUE(hidden("voice-message"));
  snapshot("voice-ready");
}

// First tries whether the page follows the dark preference at all, and skips if it doesn't. The
// setting holds for the whole process, so it is put back before the skip, which returns at once,
// and again at the end. The checks in between don't stop the test, so the last line is reached.
TEST_F(PageTest, TheDarkThemeIsReadable) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  bool dark = runUntil([&] { return evaluate("matchMedia('(prefers-color-scheme: dark)').matches") == true; });
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  if (!dark) GTEST_SKIP() << "this WebKitGTK doesn't follow the toolkit's dark preference";
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  send("voice",
       VoiceStatus{VoiceStatus::Phase::failed, 0, 0, "The voice couldn\u2019t start (model not found)."}.json());
  // Light text on the dark panel.
  EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('voice-status')).color"), "rgb(242, 242, 247)");
  snapshot("voice-failed-dark");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST_F(PageTest, TheOtherPageFunctionsRenderTheirArgument) {
  send("about", {{"version", "9.8.7"}, {"aboutURL", "https://varlo.dev/quillen"}});
  EXPECT_EQ(text("version"), "Version 9.8.7");
  EXPECT_EQ(evaluate("document.getElementById('about-link').getAttribute('href')"), "https://varlo.dev/quillen");
  // The value has more than two states: false means the extension is off, while null means there
  // is no Safari to ask.
  send("safari", false);
  EXPECT_EQ(text("safari-state"), "The Safari extension is off.");
  send("safari", nullptr);
  EXPECT_EQ(text("safari-state"), "Safari isn’t available on this system.");
  send("browsers", {{"safariIcon", nullptr},
                    {"chromium", json::array({{{"id", "com.google.Chrome"},
                                               {"name", "Google Chrome"},
                                               {"short", "Chrome"},
                                               {"scheme", "chrome"},
                                               {"icon", nullptr},
                                               {"store", false},
                                               {"early", false},
                                               {"canCheck", true}}})}});
  EXPECT_EQ(evaluate("document.querySelector('#browsers-list strong').textContent"), "Google Chrome");
  send("store", true);
  EXPECT_EQ(text("store-state"), "The extension is in the web store.");
  send("cli", {{"installed", "/usr/local/bin/voxsay"}, {"available", true}});
  EXPECT_EQ(text("cli-state"), "voxsay is linked at /usr/local/bin/voxsay.");
  send("cliResult", {{"ok", true}, {"message", "Installed. Type voxsay followed by some text in Terminal."}});
  EXPECT_EQ(text("cli-result"), "Installed. Type voxsay followed by some text in Terminal.");
  // The message is shown in the row of the browser with this id, so the list has to be sent before
  // it.
  send("earlyFailed",
       {{"id", "com.google.Chrome"}, {"message", "Quillen couldn't make its folder: Permission denied"}});
  EXPECT_EQ(evaluate("document.querySelector('#browsers-list .error').textContent"),
            "Quillen couldn't make its folder: Permission denied");
  snapshot("other-functions");
  // Opening the panel must also move the keyboard focus into it, to the close button.
  send("showAbout", true);
  EXPECT_FALSE(hidden("about"));
  EXPECT_EQ(evaluate("document.activeElement.id"), "about-close");
  snapshot("about");
}

TEST_F(PageTest, AClickOnRetryReachesTheService) {
  // The retry button is hidden in other phases, so the failure has to be shown before the click.
  send("voice",
       VoiceStatus{VoiceStatus::Phase::failed, 0, 0, "The voice couldn\u2019t start (model not found)."}.json());
  evaluate("document.getElementById('voice-retry').click()");
  auto posted = [&] {
    // The list is searched as a whole, because other requests may reach the service before or
    // after the retry.
    for (const auto& request : service->requests()) {
      if (request.line == "POST /setup/retry HTTP/1.1") return true;
    }
    return false;
  };
  EXPECT_TRUE(runUntil(posted));
  // The old failure must give way to the checking text, so the user sees that the click did
  // something.
  EXPECT_TRUE(runUntil([&] { return text("voice-status") == "Checking the voice…"; }));
}

TEST_F(PageTest, AnHttpsLinkOpensInTheDefaultBrowserNotInTheView) {
  // The link gets its address from this call, so it has to come before the click.
  send("about", {{"version", "1"}, {"aboutURL", "https://varlo.dev/quillen"}});
  send("showAbout", true);
  std::string before = webkit_web_view_get_uri(window->webView());
  evaluate("document.getElementById('about-link').click()");
  // The script appends to the record, so the file can exist before its line is written. The
  // newline shows that the line is complete.
  ASSERT_TRUE(runUntil([&] { return testing::readFile(browserRecord()).find('\n') != std::string::npos; }))
      << "the default browser was not started";
  // Comparing the whole file also shows that the link was opened once and not twice.
  EXPECT_EQ(testing::readFile(browserRecord()), "https://varlo.dev/quillen\n");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window->webView())), before);
}

// Sends the same markup through five page functions. Text set as text reads back unchanged, while
// text parsed as HTML would add elements or change the title.
TEST_F(PageTest, HostileTextFromTheServiceCreatesNoElements) {
  const std::string hostile =
      "<img src=x onerror=\"document.title='owned'\"><b>bold</b><script>document.title='owned'</script>";
  send("voice", VoiceStatus{VoiceStatus::Phase::failed, 0, 0, hostile}.json());
  send("about", {{"version", hostile}, {"aboutURL", "javascript:document.title='owned'"}});
  send("cli", {{"installed", hostile}, {"available", true}});
  // This entry has a name and no other field, so the row is also drawn from incomplete data.
  send("browsers", {{"chromium", json::array({{{"name", hostile}}})}});
  send("cliResult", {{"message", hostile}});
  EXPECT_EQ(text("voice-message"), hostile);
  // The page's own browser icons are left out of the count, so whatever remains would have come
  // from the hostile text.
  EXPECT_EQ(evaluate("document.querySelectorAll('img:not(.browser-icon), b, body script').length"), 0);
  EXPECT_EQ(evaluate("document.title"), "Quillen");
  EXPECT_TRUE(hidden("about-link-line"));  // only web links are offered
  snapshot("hostile-text");
}

// The window with the live state of a real quillen-voice (a generated test voice).
class LivePageTest : public PageTest {
 protected:
  int startService() override {
    const fs::path voice = home.path() / "voice";
    // The function returns a number, and a fatal gtest assertion can only be used where nothing is
    // returned, hence the non-fatal form.
    EXPECT_NO_THROW(quillen::testing::makeTestVoice(voice));
    live = std::make_unique<voice::testing::ServiceProcess>(
        home.path(), std::map<std::string, std::string>{{"QUILLEN_VOICE", voice.string()}});
    return live->port();
  }
  // Declared before the process, so the folder is removed only after the service that uses it has
  // been destroyed.
  testing::TempFolder home;
  std::unique_ptr<voice::testing::ServiceProcess> live;
};

TEST_F(LivePageTest, TheWindowShowsTheLiveStateOfARunningService) {
  // SetUp() builds the installer but doesn't start it, so the state of the service reaches the
  // page only from here on.
  installer->start();
  EXPECT_TRUE(runUntil([&] { return text("voice-status") == "The voice is ready."; })) << live->standardError();
  // Ready is a final state, so the installer has no reason to keep asking.
  EXPECT_FALSE(installer->polling());
  snapshot("live-service");
}

}  // namespace
}  // namespace quillen::app

// Sets up a desktop whose default browser is a script, and does so before GTK starts, so that the
// lookup of the handler for web links finds it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private desktop: the default browser is a script that records what it was given.
  quillen::testing::TempFolder desktop;
  quillen::app::desktop = &desktop;
  const auto handler = desktop.path() / "record-browser";
  quillen::testing::writeFile(handler,
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + quillen::app::browserRecord().string() + "'\n");
  ::chmod(handler.c_str(), 0755);
  // The launcher replaces %u with a single URL. The MimeType line declares that the program can
  // open http and https links.
  quillen::testing::writeFile(desktop.path() / "data/applications/fake-browser.desktop",
                              "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + handler.string() +
                                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  // The entry above only makes the script a candidate; this list makes it the default for both
  // schemes.
  quillen::testing::writeFile(desktop.path() / "config/mimeapps.list",
                              "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                              "x-scheme-handler/http=fake-browser.desktop\n");
  ::setenv("XDG_DATA_HOME", (desktop.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (desktop.path() / "config").c_str(), 1);
  // The system's folders stay: WebKit needs the MIME database to know a page is HTML.
  ::setenv("XDG_DATA_DIRS", ((desktop.path() / "data").string() + ":/usr/local/share:/usr/share").c_str(), 1);
  // Returns false when there is no display, so the run ends with a hint and a failing status
  // before a test starts.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run this test under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
