/*
 * Shows at most one save dialog and passes the chosen path, or none, to the waiting callback.
 * `dialog_` is set exactly while a dialog is up, and `done_` holds its callback. The response
 * handler clears the state and destroys the dialog before it calls back.
 */
#include "Quillen/shell/save_panel.h"

namespace quillen::app {

GtkSavePanel::~GtkSavePanel() {
  if (dialog_) {
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_widget_destroy(GTK_WIDGET(dialog_));
  }
}

void GtkSavePanel::choose(const SavePanelSettings& settings,
                          std::function<void(std::optional<std::filesystem::path>)> done) {
  // The first caller's callback stays in place; the `done` of this second call is neither stored
  // nor run.
  if (dialog_) {
    gtk_window_present(GTK_WINDOW(dialog_));  // one panel at a time, as a sheet would be
    return;
  }
  done_ = std::move(done);
  dialog_ = GTK_FILE_CHOOSER_DIALOG(
      gtk_file_chooser_dialog_new(settings.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                  GTK_RESPONSE_CANCEL, settings.prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
  gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT);
  // What is at the chosen place is judged by the link maker, with its own message.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, settings.mayCreateFolders);
  gtk_file_chooser_set_show_hidden(chooser, settings.showsHiddenFiles);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // An empty folder leaves the starting place to GTK.
  if (!settings.startingFolder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, settings.startingFolder.c_str());
  }
  gtk_file_chooser_set_current_name(chooser, settings.name.c_str());
  GtkWidget* message = gtk_label_new(settings.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  // Showing the dialog doesn't show this label, so it needs its own call.
  gtk_widget_show(message);
  gtk_file_chooser_set_extra_widget(chooser, message);
  g_signal_connect(dialog_, "response", G_CALLBACK(responded), this);
  gtk_widget_show(GTK_WIDGET(dialog_));
}

void GtkSavePanel::responded(GtkDialog* dialog, int response, gpointer self) {
  auto* panel = static_cast<GtkSavePanel*>(self);
  std::optional<std::filesystem::path> chosen;
  // Cancel, Escape and closing the dialog leave `chosen` empty, as does an accept for which GTK
  // has no file name.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  // Cleared before the callback runs, so that `done` may call `choose` again; with the old pointer
  // still set, that call would only present the old dialog.
  panel->dialog_ = nullptr;
  auto done = std::move(panel->done_);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(chosen);
}

}  // namespace quillen::app
