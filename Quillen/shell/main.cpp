// Quillen: the desktop app. "--setup" registers the voice service and waits for it
// without a window; any other start opens the set-up window.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "Quillen/core/app_delegate.h"
#include "Quillen/core/bundle.h"
#include "Quillen/core/http_client.h"
#include "Quillen/core/logger.h"
#include "Quillen/core/main_queue.h"
#include "Quillen/core/opener.h"
#include "Quillen/core/service_manager.h"
#include "Quillen/core/view_controller.h"
#include "Quillen/core/voice_installer.h"
#include "Quillen/core/update_controller.h"
#include "Quillen/core/updater.h"
#include "Quillen/shell/app_menu.h"
#include "Quillen/shell/page_window.h"
#include "common/defaults.h"

using namespace quillen::app;

namespace {

// The windowed application: its window is made on the first activation or URL.
struct Windowed {
  AppServices& services;
  GioOpener& opener;
  VoiceInstaller& installer;
  AppDelegate& delegate;
  UpdateController& updates;
  GtkApplication* application;
  // Null until `launch`; `activated` reads it to choose between making the window and raising it.
  std::unique_ptr<PageWindow> page;
  // Declared after `page`, so that it also goes before the page when the struct itself is
  // destroyed.
  std::unique_ptr<AppMenu> menu;
};

void launch(Windowed& app) {
  AppServices& services = app.services;
  app.page = std::make_unique<PageWindow>(PageWindowServices{
      services.queue, services.http, services.defaults, services.bundle, services.logger, app.opener, app.installer});
  // An attached window keeps the application running; without one, `g_application_run` would
  // return once the activation was handled.
  gtk_window_set_application(app.page->window.window(), app.application);
  app.menu = std::make_unique<AppMenu>(app.application, app.page->window.window());
  app.menu->onCheckForUpdates = [&app] { app.updates.checkForUpdates(); };
  app.menu->canCheckForUpdates = [&app] { return app.updates.canCheckForUpdates(); };
  app.menu->onAbout = [&app] { app.page->showAbout(); };
  // Quitting only ends the main loop; `main` destroys the window afterwards. When the delegate
  // says no, the window simply stays, because the close handler stops GTK from destroying it.
  app.page->window.onClose = [&app] {
    if (app.delegate.applicationShouldTerminateAfterLastWindowClosed())
      g_application_quit(G_APPLICATION(app.application));
  };
  app.page->show();
  app.delegate.applicationDidFinishLaunching();
  // The menu's constructor ran its own refresh before the callbacks were set and left the check
  // item disabled, so the question is asked again here.
  app.menu->refresh();
}

// Runs for the first start and again when a later start is forwarded to this process, which then
// only raises the existing window.
void activated(GtkApplication*, gpointer data) {
  auto& app = *static_cast<Windowed*>(data);
  if (app.page) {
    gtk_window_present(app.page->window.window());
  } else {
    launch(app);
  }
}

// Opening "quillen://update" (from the desktop entry's URL scheme) asks for a check;
// a URL that starts the app arrives before its launch has finished.
void opened(GtkApplication*, GFile** files, int count, const char*, gpointer data) {
  auto& app = *static_cast<Windowed*>(data);
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  app.updates.openURLs(urls);
  // GApplication emits "open" in place of "activate" when it is given URLs, so the window has to
  // be made or raised from here.
  activated(app.application, data);
}

}  // namespace

// Local objects are declared so that each comes after those it refers to, and destruction in
// reverse order keeps the references valid. The order of the declarations therefore matters.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  Bundle bundle = Bundle::current();
  StandardErrorLogger logger;
  quillen::common::UserDefaults defaults(quillen::common::defaultsFile());
  PosixCommandRunner runner;
  SystemdServiceManager serviceManager(SystemdServiceManager::optionsFor(bundle.helperExecutable()), runner, logger);

  // Decided before GTK is initialised, so a set-up run needs no display.
  if (isSetupRun(arguments)) {
    GLibMainQueue queue;
    CurlHttpClient http(queue);
    AppServices services{queue, http, serviceManager, defaults, bundle, logger};
    // `finished` is passed by reference, so the queue keeps running until a task on it changes the
    // caller's flag.
    return runHeadlessSetup(services, [&](const bool& finished) { queue.runUntil(finished); });
  }

  std::vector<std::string> toolkit = toolkitArguments(arguments);
  std::vector<char*> toolkitArgv;
  // These pointers lead into the strings of `toolkit`, which must not change or go while GTK reads
  // them.
  for (auto& argument : toolkit) toolkitArgv.push_back(argument.data());
  toolkitArgv.push_back(nullptr);
  // The closing null isn't counted: two arguments give a count of 2 and three pointers.
  int toolkitArgc = static_cast<int>(toolkit.size());
  // `gtk_init_check` may remove arguments and change both count and pointer. It works on this
  // separate array, so `argv` is still whole for the loop further down.
  char** toolkitPointer = toolkitArgv.data();
  if (!gtk_init_check(&toolkitArgc, &toolkitPointer)) {
    logger.log("Quillen: can't open a window (no display); try Quillen --setup");
    return 1;
  }
  g_set_prgname("Quillen");

  GLibMainQueue queue;
  CurlHttpClient http(queue);
  AppServices services{queue, http, serviceManager, defaults, bundle, logger};
  GioOpener opener;
  VoiceInstaller installer(queue, http);
  AppDelegate delegate(services, installer);
  UpdateController updates(queue, logger,
                           [&] { return loadUpdater(bundle.prefix / "lib/quillen" / updaterPluginFile); });
  // The delegate is made before `updates` exists, so this link is set afterwards and must be in
  // place before the application runs.
  delegate.startUpdater = [&] { updates.startUpdater(); };

  // The three nulls are the application, the page and the menu. The application comes next because
  // its signals need the address of this struct.
  Windowed windowed{services, opener, installer, delegate, updates, nullptr, nullptr, nullptr};
  windowed.application = gtk_application_new("dev.varlo.Quillen", G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(windowed.application, "activate", G_CALLBACK(activated), &windowed);
  g_signal_connect(windowed.application, "open", G_CALLBACK(opened), &windowed);
  // GApplication sees only URLs ("quillen://update") and files: options were
  // handled above, and an unknown one must open the window, not end the program.
  std::vector<char*> applicationArgv = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') applicationArgv.push_back(argv[i]);
  }
  const int status = g_application_run(G_APPLICATION(windowed.application), static_cast<int>(applicationArgv.size()),
                                       applicationArgv.data());
  // The menu removes its actions from the application and the page destroys its window, so both go
  // while the application still exists; left to the end of the scope, they would go after the
  // unref below.
  windowed.menu.reset();
  windowed.page.reset();
  g_object_unref(windowed.application);
  return status;
}
