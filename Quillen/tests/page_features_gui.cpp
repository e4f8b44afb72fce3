// The real page in a real WebKitGTK window (run under xvfb-run): the browsers section
// with fake desktop entries and profiles, "try-early" into a fake browser, the tool
// link with the save panel answered here, and snapshots under build/.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "Quillen/core/command_line_tool.h"
#include "Quillen/shell/app_menu.h"
#include "Quillen/shell/page_window.h"
#include "quillen_voice/tests/service_harness.h"
#include "testing/fake_http_server.h"
#include "testing/temp_folder.h"
#include "testing/test_voice.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set in main() before the tests run. The folder belongs to a TempFolder there, which stays alive
// until the tests are over.
fs::path root;  // the test's private home, data and desktop folders

// Runs the main loop until `done` answers true; false after `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. The loop is stepped without blocking and sleeps 2 ms when it had nothing to do, so the
  // deadline is noticed even when no events come.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// The page's answer to `script` as JSON text (the script must give a JSON-able value).
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  // The script becomes the body of a function, so it must use return to give a value. Without one
  // the text is "undefined", which is not JSON; that is why the click scripts below end with
  // "return 0".
  const std::string wrapped = "JSON.stringify((() => { " + script + " })())";
  webkit_web_view_evaluate_javascript(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* answer, gpointer data) {
        auto* result = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), answer, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          result->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          // A script that throws gives readable text instead of JSON, so a failing test can print
          // the reason.
          result->text = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        // Set on both paths, so a failed script also ends the wait below.
        result->done = true;
      },
      &result);
  spinUntil([&] { return result.done; });
  return result.text;
}

// Text that is not JSON gives a discarded value and no exception, so a polling condition can
// simply try again.
json evaluateJSON(WebKitWebView* view, const std::string& script) {
  return json::parse(evaluate(view, script), nullptr, false);
}

// Saves the whole document, not just the visible part, as a PNG in the build folder. If no surface
// comes back, no file is written and the test goes on, as no check reads the picture.
void snapshot(WebKitWebView* view, const std::string& name) {
  struct Shot {
    bool done = false;
  } shot;
  struct Context {
    Shot* shot;
    std::string file;
  } context{&shot, std::string(QUILLEN_BINARY_DIR) + "/" + name};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* answer, gpointer data) {
        auto* context = static_cast<Context*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), answer, nullptr)) {
          cairo_surface_write_to_png(surface, context->file.c_str());
          cairo_surface_destroy(surface);
        }
        context->shot->done = true;
      },
      &context);
  spinUntil([&] { return shot.done; });
}

using quillen::testing::writeFile;

// A fake browser: a desktop entry whose program adds its arguments to the file
// "launched". The file is written beside and renamed into place: the test polls for
// it, and an appending shell makes the file before it writes the line.
void fakeBrowser(const std::string& entry, const std::string& name, const std::string& color) {
  const fs::path program = root / "programs" / (entry + ".sh");
  // Each start copies the old record, adds its arguments one to a line and renames the result over
  // the record. The shell's process id in the temporary name keeps two starts from writing the
  // same file.
  writeFile(program, "#!/bin/sh\nrecord='" + (root / "launched").string() +
                         "'\n{ cat \"$record\" 2>/dev/null; printf '%s\\n' \"$@\"; } > \"$record.$$\" && "
                         "mv \"$record.$$\" \"$record\"\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path icon = root / "icons" / (entry + ".png");
  fs::create_directories(icon.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  // The colour is eight hex digits, red, green, blue and alpha: "4285f4ff" is red 42, green 85,
  // blue f4 and fully opaque.
  gdk_pixbuf_fill(pixbuf, static_cast<guint32>(std::stoul(color, nullptr, 16)));
  gdk_pixbuf_save(pixbuf, icon.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  // The launcher puts the URLs to open in place of %U, and these are the arguments the script
  // records. The icon is an absolute path, so no icon theme has to know it.
  writeFile(root / "share" / "applications" / entry, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                                         program.string() + " %U\nIcon=" + icon.string() + "\n");
}

// Opens a fresh page window for each test, with real queue, HTTP client and settings but a
// recording opener and logger. The page is handed the fixture's other members, so it is declared
// last and TearDown drops it while they all still exist.
class PageFeaturesGui : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = Bundle::at(QUILLEN_STAGE_DIR);
    ChromiumExtensionSetUp::Places places = ChromiumExtensionSetUp::placesFromEnvironment(bundle_);
    // The store answers 200 where it was asked, so the extension counts as listed.
    places.storeURL =
        "http://127.0.0.1:" + std::to_string(store_.port()) + "/detail/" + std::string(chromeExtensionIdentifier);
    page_ = std::make_unique<PageWindow>(
        PageWindowServices{queue_, http_, defaults_, bundle_, logger_, opener_, installer_}, places);
    page_->show();
    // A fatal failure here keeps the test body from running on a page that isn't there.
    ASSERT_TRUE(spinUntil([&] { return page_->controller.loaded(); })) << "the page never loaded";
  }
  void TearDown() override { page_.reset(); }

  WebKitWebView* view() const { return page_->window.webView(); }

  GLibMainQueue queue_;
  CurlHttpClient http_{queue_};
  common::UserDefaults defaults_;
  Bundle bundle_;
  RecordingLogger logger_;
  RecordingOpener opener_;
  VoiceInstaller installer_{queue_, http_};
  quillen::testing::FakeHttpServer store_{{200}};
  std::unique_ptr<PageWindow> page_;
};

TEST_F(PageFeaturesGui, BrowsersShowWithIconsAndTryEarlyOpensTheExtensionsPage) {
  // Gives one object for each row of the list. The icon is cut to 22 characters, the length of
  // "data:image/png;base64,", so the check sees the kind of image and not its data.
  const std::string browsers =
      "return [...document.querySelectorAll('#browsers-list li')].map(li => ({"
      "id: li.dataset.browser, name: li.querySelector('strong').textContent,"
      "icon: li.querySelector('img').src.slice(0, 22),"
      "buttons: [...li.querySelectorAll('button')].map(b => b.textContent)}));";
  ASSERT_TRUE(spinUntil([&] {
    const json list = evaluateJSON(view(), browsers);
    // The size is tested first, so the indexing happens only on a list of two. Chrome's row gets
    // its second button with the store's answer; checking earlier would race with it.
    return list.size() == 2 && list[0]["buttons"].size() == 2;  // the store has answered
  })) << evaluate(view(), browsers);
  const json list = evaluateJSON(view(), browsers);
  EXPECT_EQ(list[0]["id"], "com.google.Chrome");
  EXPECT_EQ(list[0]["name"], "Google Chrome");
  EXPECT_EQ(list[0]["icon"], "data:image/png;base64,");
  EXPECT_EQ(list[1]["id"], "com.brave.Browser");
  EXPECT_EQ(list[1]["buttons"], json({"Open extensions page"}));  // the early copy is loaded in Brave
  EXPECT_EQ(list[0]["buttons"], json({"Add from the web store", "Try the early version"}));
  snapshot(view(), "app-page-browsers.png");

  evaluate(view(),
           "[...document.querySelectorAll('li[data-browser=\"com.google.Chrome\"] button')]"
           ".find(b => b.textContent === 'Try the early version').click(); return 0;");
  // XDG_DATA_HOME points at the data folder under the root, so the early copy is made there and
  // not in the user's own home.
  const fs::path early = root / "data" / "Quillen" / "Quillen for Chrome";
  ASSERT_TRUE(spinUntil([&] { return fs::exists(root / "launched"); })) << "the fake browser never started";
  // The record appears by a rename, so once it exists it is complete, and one line means the
  // browser was started once with one argument.
  EXPECT_EQ(quillen::testing::readFile(root / "launched"), "chrome://extensions\n");
  EXPECT_TRUE(fs::exists(early / "manifest.json"));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"reveal:" + early.string()});
  EXPECT_NE(page_->controller.browserTimer, 0u);
  // The row is read anew in each round, because its buttons change from two to four only some time
  // after the click.
  ASSERT_TRUE(spinUntil([&] { return evaluateJSON(view(), browsers)[0]["buttons"].size() == 4; }))
      << evaluate(view(), browsers);
  snapshot(view(), "app-page-early.png");
}

TEST_F(PageFeaturesGui, HostileBrowserTextMakesNoElements) {
  // Each field tries another way out of plain text: a quote and bracket in the id, an element with
  // an error handler in the name, and a script URL as the icon. The call goes straight to the
  // controller, past the code that finds real browsers.
  page_->controller.call("browsers", {{"safariIcon", nullptr},
                                      {"chromium",
                                       {{{"id", "x\"]<b>"},
                                         {"name", "<img src=x onerror=\"document.title='owned'\">"},
                                         {"short", "<b>bold</b>"},
                                         {"scheme", "javascript"},
                                         {"icon", "javascript:alert(1)"},
                                         {"store", false},
                                         {"early", false},
                                         {"canCheck", false}}}}});
  // The src is read with getAttribute, which gives null when the attribute is absent; the src
  // property would give a string in that case too.
  const json seen =
      evaluateJSON(view(),
                   "const li = document.querySelector('#browsers-list li');"
                   "return {imgs: li.querySelectorAll('img').length, bold: li.querySelectorAll('b').length,"
                   "src: li.querySelector('img').getAttribute('src'),"
                   "name: li.querySelector('strong').textContent, title: document.title};");
  // The one image is the row's own. A second would mean the name was parsed as HTML, and a changed
  // title would mean its handler ran.
  EXPECT_EQ(seen["imgs"], 1);
  EXPECT_EQ(seen["bold"], 0);
  EXPECT_EQ(seen["src"], nullptr);
  EXPECT_EQ(seen["name"], "<img src=x onerror=\"document.title='owned'\">");
  EXPECT_EQ(seen["title"], "Quillen");
}

// Follows the tool link from the button through the save panel to a working command: the test
// answers the panel, checks the link on disk, then runs the command by name against a service of
// its own.
TEST_F(PageFeaturesGui, ToolLinkThroughTheSavePanel) {
  const fs::path pathFolder = root / "path-bin";
  fs::create_directories(pathFolder);
  const std::string cli =
      "return {state: document.getElementById('cli-state').textContent,"
      "result: document.getElementById('cli-result').textContent};";
  // The text the page starts with must be gone first, which shows that the state of the tool has
  // arrived.
  ASSERT_TRUE(spinUntil([&] { return evaluateJSON(view(), cli)["state"] != "Checking the voxsay command…"; }));
  evaluate(view(), "document.getElementById('cli-install').click(); return 0;");
  ASSERT_TRUE(spinUntil([&] { return page_->savePanel.dialog() != nullptr; })) << "no save panel";
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(page_->savePanel.dialog());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Install the voxsay command");
  EXPECT_TRUE(gtk_file_chooser_get_show_hidden(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  const fs::path link = pathFolder / "voxsay";
  // The chooser moves to a folder asynchronously; answer once it shows the place.
  gtk_file_chooser_set_current_folder(chooser, pathFolder.c_str());
  gtk_file_chooser_set_current_name(chooser, "voxsay");
  // The file name is null or another path until the chooser has moved, and accepting then would
  // put the link elsewhere. Each call returns a new string, which has to be freed.
  ASSERT_TRUE(spinUntil([&] {
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const bool there = chosen && link == chosen;
    g_free(chosen);
    return there;
  }));
  // Stands in for the user's click on the accept button.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(spinUntil([&] {
    return evaluateJSON(view(), cli)["state"] == "voxsay is linked at " + link.string() + ".";
  })) << evaluate(view(), cli);
  EXPECT_EQ(evaluateJSON(view(), cli)["result"], "Installed. Type voxsay followed by some text in Terminal.");
  EXPECT_TRUE(isOurLink(link));
  // equivalent() follows the link, so this holds only if it leads to the staged program itself.
  EXPECT_TRUE(fs::equivalent(link, fs::path(QUILLEN_STAGE_DIR) / "bin" / "voxsay"));
  snapshot(view(), "app-page-tool-link.png");
  // The linked tool, found on the PATH, speaks through a running service.
  const fs::path voice = root / "service" / "voice";
  ASSERT_NO_THROW(quillen::testing::makeTestVoice(voice, 8));
  const fs::path played = root / "service" / "played.wav";
  voice::testing::ServiceProcess service(
      root / "service", {{"QUILLEN_VOICE", voice.string()}, {"QUILLEN_PLAYBACK_FILE", played.string()}});
  ASSERT_TRUE(service.waitForLog("Orvel ready in ", 60)) << service.helperLog();
  // Starting from the root folder with the link's folder first in PATH makes the shell find the
  // tool by name alone. VOXSAY_SAY names /bin/false, which exits with a failure, so a zero status
  // can't come from that program.
  const std::string speak = "cd / && PATH='" + pathFolder.string() +
                            ":/usr/bin:/bin' QUILLEN_PORT=" + std::to_string(service.port()) +
                            " VOXSAY_SAY=/bin/false voxsay Hello there.";
  EXPECT_EQ(std::system((speak + " 2>'" + (root / "voxsay.log").string() + "'").c_str()), 0)
      << quillen::testing::readFile(root / "voxsay.log");
  // The service writes its recording once a second.
  ASSERT_TRUE(spinUntil([&] { return fs::exists(played); }, std::chrono::seconds(10))) << service.helperLog();
  EXPECT_GT(fs::file_size(played), 44u);
}

// Drives the menu through its GActions, with no clicks. The answer of canCheckForUpdates is
// changed between two calls of refresh(), and the action's enabled state is read after each.
TEST_F(PageFeaturesGui, CheckForUpdatesIsEnabledOnlyWhenTheUpdaterMayCheck) {
  GtkApplication* application = gtk_application_new("dev.varlo.Quillen.Test", G_APPLICATION_NON_UNIQUE);
  bool mayCheck = false;
  int checks = 0;
  int abouts = 0;
  {
    AppMenu menu(application, page_->window.window());
    menu.canCheckForUpdates = [&] { return mayCheck; };
    menu.onCheckForUpdates = [&] { ++checks; };
    menu.onAbout = [&] { ++abouts; };
    menu.refresh();
    GAction* check = g_action_map_lookup_action(G_ACTION_MAP(application), "check-for-updates");
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(g_action_get_enabled(check));
    g_action_activate(check, nullptr);
    EXPECT_EQ(checks, 0);  // a disabled action does nothing
    mayCheck = true;
    menu.refresh();
    EXPECT_TRUE(g_action_get_enabled(check));
    g_action_activate(check, nullptr);
    g_action_activate(g_action_map_lookup_action(G_ACTION_MAP(application), "about"), nullptr);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(abouts, 1);
  }
  // The menu is gone at the end of the block and must have taken its actions along; one left on
  // the application could still call into it.
  EXPECT_EQ(g_action_map_lookup_action(G_ACTION_MAP(application), "about"), nullptr);
  g_object_unref(application);
}

}  // namespace
}  // namespace quillen::app

// Builds a private desktop before GTK starts: environment first, then the folders, then the fake
// browsers and their profiles. The order matters, since GLib reads the XDG folders once and keeps
// them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  quillen::testing::TempFolder folder;
  quillen::app::root = folder.path();
  const fs::path& root = quillen::app::root;
  // Before GTK and GIO read them: every desktop entry, profile and folder is the test's.
  setenv("HOME", (root / "home").c_str(), 1);
  // This replaces the system's data folders, so browsers installed on the machine stay out of the
  // list. The parts still needed from there are linked in below.
  setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // The file chooser needs GTK's settings schemas, which live outside our data folders.
  setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
  // Settings are kept in memory, so a run neither reads nor changes the user's own.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  fs::create_directories(root / "home" / ".local" / "bin");
  // The MIME database tells icon files' types apart.
  fs::create_directories(root / "share");
  fs::create_directory_symlink("/usr/share/mime", root / "share" / "mime");
  fs::create_directory_symlink("/usr/share/icons", root / "share" / "icons");
  // gtk_init() would end the process by itself without a display; this form returns false, so a
  // hint can be printed.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run this under xvfb-run\n");
    return 1;
  }
  quillen::app::fakeBrowser("google-chrome.desktop", "Google Chrome", "4285f4ff");
  quillen::app::fakeBrowser("brave-browser.desktop", "Brave", "fb542bff");
  // Brave's profile names the early copy; Chrome's profile folder exists but holds nothing.
  const fs::path early = root / "data" / "Quillen" / "Quillen for Chrome";
  // The path goes up and down again through "..", so it names the same folder in other words.
  // Brave's row shows the early copy as loaded only if the two are compared as places and not as
  // plain text.
  quillen::app::writeFile(
      root / "config" / "BraveSoftware" / "Brave-Browser" / "Default" / "Preferences",
      nlohmann::json{
          {"extensions", {{"settings", {{"abc", {{"path", (early / ".." / "Quillen for Chrome").string()}}}}}}}}
          .dump());
  // With nothing in its profile, Chrome starts without the early copy, and its row offers it.
  fs::create_directories(root / "config" / "google-chrome" / "Default");
  return RUN_ALL_TESTS();
}
