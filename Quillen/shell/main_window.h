// The app's window: a GtkWindow filled by a WebKitWebView that shows Main.html and
// forwards WebKit's events to the ViewController.
//
//   MainWindow window;                      // after gtk_init
//   ViewController controller(window, installer, bundle, opener, logger);
//   window.attach(controller);
//   controller.viewDidLoad();
//   gtk_widget_show_all(GTK_WIDGET(window.window()));
//
// The window owns its widgets; the controller outlives the window's signals (attach
// it once, destroy the window first or together). Main thread only. Nothing throws.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "Quillen/core/view_controller.h"

namespace quillen::app {

class MainWindow final : public WebView {
 public:
  MainWindow();
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Routes navigation, policy, messages and activation to `controller`.
  void attach(ViewController& controller);

  void evaluateScript(const std::string& script) override;
  void loadFile(const std::filesystem::path& file, const std::filesystem::path& readableFolder) override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* webView() const { return webView_; }

  // Runs once when the user closes the window.
  std::function<void()> onClose;

 private:
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self);
  static void messageReceived(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static void activeChanged(GObject* window, GParamSpec* property, gpointer self);
  static gboolean deleted(GtkWidget* window, GdkEvent* event, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  ViewController* controller_ = nullptr;
  bool wasActive_ = false;
};

}  // namespace quillen::app
