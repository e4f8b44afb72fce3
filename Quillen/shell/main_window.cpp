/*
 * Hosts the page in a WebKit view and turns GTK and WebKit signals into calls on the controller.
 * The constructor connects only the close signal; `attach` connects the others and sets the
 * pointer their handlers use without a null test. Scripts go to the page through `evaluateScript`,
 * and the page answers with messages to a handler named "controller". A close request is only
 * reported; the widgets go in the destructor.
 */
#include "Quillen/shell/main_window.h"

#include <jsc/jsc.h>

namespace quillen::app {

MainWindow::MainWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Quillen");
  gtk_window_set_default_size(window_, 760, 680);
  // This reference is ours, beside the one the view takes, and is released in the destructor.
  content_ = webkit_user_content_manager_new();
  webView_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
  // The page is ours and local: no plug-ins, no remote fonts, nothing but file pages.
  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The window's own background shows wherever the page paints none.
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(webView_, &clear);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleted), this);
}

MainWindow::~MainWindow() {
  // In `PageWindow` the controller is already destroyed at this point, so its signals must be cut
  // before the widgets go and their state changes. Without an `attach`, only the close handler is
  // connected, and `gtk_widget_destroy` emits no "delete-event".
  if (controller_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(content_);
}

void MainWindow::attach(ViewController& controller) {
  // Set before any signal is connected, since the handlers use it at once.
  controller_ = &controller;
  // The name is the one the page posts to, and it must equal the detail after "::" in the signal
  // below.
  webkit_user_content_manager_register_script_message_handler(content_, "controller");
  g_signal_connect(content_, "script-message-received::controller", G_CALLBACK(messageReceived), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(activeChanged), this);
}

void MainWindow::evaluateScript(const std::string& script) {
  // The null world name means the page's own script world, where its functions live. With no
  // callback, the script's result and any error in it are dropped.
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::loadFile(const std::filesystem::path& file, const std::filesystem::path&) {
  // WebKitGTK lets a file page read its own folder's files; the page loads nothing else.
  GFile* page = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(page);
  webkit_web_view_load_uri(webView_, uri);
  g_free(uri);
  g_object_unref(page);
}

void MainWindow::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // The signal also reports the start, redirects and the commit of a load. A failed load ends with
  // this event too, so it doesn't prove that the page arrived.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<MainWindow*>(self)->controller_->didFinishNavigation(uri ? uri : "");
}

gboolean MainWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The controller is asked about new windows as well and so sees their address, but its yes is
  // turned into a refusal below.
  bool allow = static_cast<MainWindow*>(self)->controller_->decidePolicyForNavigation(uri ? uri : "");
  // A new window would be a second view the controller doesn't host.
  if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) allow = false;
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE means the decision has been made here, so WebKit's default handling doesn't run.
  return TRUE;
}

void MainWindow::messageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  // The value belongs to `result` and isn't released here, unlike the text taken from it below.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  nlohmann::json body = nullptr;  // anything but a text is ignored by the controller
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    body = std::string(text);
    g_free(text);
  }
  static_cast<MainWindow*>(self)->controller_->didReceiveScriptMessage(body);
}

void MainWindow::activeChanged(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  bool active = gtk_window_is_active(window->window_);
  // Only the change from inactive to active counts, so a repeated notification is ignored.
  // `wasActive_` starts false, which makes the first activation count too.
  if (active && !window->wasActive_) window->controller_->applicationDidBecomeActive();
  window->wasActive_ = active;
}

gboolean MainWindow::deleted(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Without an `onClose`, a close request has no effect.
  if (window->onClose) window->onClose();
  return TRUE;  // the owner destroys the window
}

}  // namespace quillen::app
