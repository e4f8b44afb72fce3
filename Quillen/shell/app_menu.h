// The app's menu: a header bar button with "Check for Updates…" and "About Quillen",
// bound to the application's actions "app.check-for-updates" and "app.about".
//
//   AppMenu menu(app, window.window());
//   menu.onCheckForUpdates = [&] { updates.checkForUpdates(); };
//   menu.canCheckForUpdates = [&] { return updates.canCheckForUpdates(); };
//   menu.onAbout = [&] { page.showAbout(); };
//
// "Check for Updates…" is enabled exactly when `canCheckForUpdates` answers true; it is
// asked again each time the menu opens and on `refresh`. Main thread only; the
// application and window outlive the menu. Nothing throws.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace quillen::app {

class AppMenu {
 public:
  AppMenu(GtkApplication* application, GtkWindow* window);
  ~AppMenu();
  AppMenu(const AppMenu&) = delete;
  AppMenu& operator=(const AppMenu&) = delete;

  // Re-reads whether a check may start.
  void refresh();

  std::function<void()> onCheckForUpdates;
  std::function<bool()> canCheckForUpdates;
  std::function<void()> onAbout;

 private:
  static void activated(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void toggled(GtkToggleButton* button, gpointer self);

  GtkApplication* application_;
  GSimpleAction* check_;
  GSimpleAction* about_;
  GtkWidget* button_;
};

}  // namespace quillen::app
