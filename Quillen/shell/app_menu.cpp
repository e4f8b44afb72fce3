/*
 * Builds a header bar button with a two-item menu and routes its actions to the owner's callbacks.
 * Choosing an item activates an application action, and one static handler tells the two apart by
 * pointer. Opening the menu re-reads whether a check may start. The handlers carry a raw `this`,
 * so the class keeps its own references to the actions and the button and disconnects from them
 * before it goes.
 */
#include "Quillen/shell/app_menu.h"

namespace quillen::app {

AppMenu::AppMenu(GtkApplication* application, GtkWindow* window) : application_(application) {
  check_ = g_simple_action_new("check-for-updates", nullptr);
  about_ = g_simple_action_new("about", nullptr);
  g_signal_connect(check_, "activate", G_CALLBACK(activated), this);
  g_signal_connect(about_, "activate", G_CALLBACK(activated), this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(check_));
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(about_));

  GMenu* menu = g_menu_new();
  g_menu_append(menu, "Check for Updates…", "app.check-for-updates");
  g_menu_append(menu, "About Quillen", "app.about");
  button_ = gtk_menu_button_new();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button_), G_MENU_MODEL(menu));
  gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button_), TRUE);
  gtk_button_set_image(GTK_BUTTON(button_), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button_, "Menu");
  g_object_unref(menu);
  g_object_ref(button_);  // kept until the menu goes, whatever the window does first
  g_signal_connect(button_, "toggled", G_CALLBACK(toggled), this);

  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), "Quillen");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button_);
  gtk_window_set_titlebar(window, header);
  // No callback is set yet, so the check item starts disabled; the owner calls `refresh` again
  // once `canCheckForUpdates` is in place.
  refresh();
}

AppMenu::~AppMenu() {
  // The button and the actions can outlive this object through references held elsewhere, and a
  // later signal would then reach a freed `self`.
  g_signal_handlers_disconnect_by_data(check_, this);
  g_signal_handlers_disconnect_by_data(about_, this);
  g_signal_handlers_disconnect_by_data(button_, this);
  g_action_map_remove_action(G_ACTION_MAP(application_), "check-for-updates");
  g_action_map_remove_action(G_ACTION_MAP(application_), "about");
  g_object_unref(button_);
  g_object_unref(check_);
  g_object_unref(about_);
}

// An unset `canCheckForUpdates` counts as no.
void AppMenu::refresh() { g_simple_action_set_enabled(check_, canCheckForUpdates && canCheckForUpdates()); }

void AppMenu::activated(GSimpleAction* action, GVariant*, gpointer self) {
  auto* menu = static_cast<AppMenu*>(self);
  if (action == menu->check_) {
    if (menu->onCheckForUpdates) menu->onCheckForUpdates();
  } else if (menu->onAbout) {
    menu->onAbout();
  }
}

void AppMenu::toggled(GtkToggleButton* button, gpointer self) {
  // "toggled" fires on opening and on closing; only the opening asks again.
  if (gtk_toggle_button_get_active(button)) static_cast<AppMenu*>(self)->refresh();
}

}  // namespace quillen::app
