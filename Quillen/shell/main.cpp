// Quillen: the desktop app. "--setup" registers the voice service and waits for it
// without a window; any other start opens the set-up window.
#include <gtk/gtk.h>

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
#include "Quillen/shell/main_window.h"
#include "common/defaults.h"

using namespace quillen::app;

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  Bundle bundle = Bundle::current();
  StandardErrorLogger logger;
  quillen::common::UserDefaults defaults(quillen::common::defaultsFile());
  PosixCommandRunner runner;
  SystemdServiceManager serviceManager(SystemdServiceManager::optionsFor(bundle.helperExecutable()), runner, logger);

  if (isSetupRun(arguments)) {
    GLibMainQueue queue;
    CurlHttpClient http(queue);
    AppServices services{queue, http, serviceManager, defaults, bundle, logger};
    return runHeadlessSetup(services, [&](const bool& finished) { queue.runUntil(finished); });
  }

  std::vector<std::string> toolkit = toolkitArguments(arguments);
  std::vector<char*> toolkitArgv;
  for (auto& argument : toolkit) toolkitArgv.push_back(argument.data());
  toolkitArgv.push_back(nullptr);
  int toolkitArgc = static_cast<int>(toolkit.size());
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
  {
    MainWindow window;
    ViewController controller(window, installer, bundle, opener, logger);
    window.attach(controller);
    // The tool link, Safari state, Chromium browsers and updates plug in here:
    // controller.features (see Quillen/core/README.md) and delegate.startUpdater.
    window.onClose = [&] {
      if (delegate.applicationShouldTerminateAfterLastWindowClosed()) gtk_main_quit();
    };
    controller.viewDidLoad();
    gtk_widget_show_all(GTK_WIDGET(window.window()));
    delegate.applicationDidFinishLaunching();
    gtk_main();
  }
  return 0;
}
