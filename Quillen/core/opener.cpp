/*
 * Hands URLs and files to the desktop through GIO, beside a recording class that launches nothing
 * and returns a preset answer. In GioOpener a file becomes a URI and goes through openURL, and
 * reveal ends there too when the D-Bus call brings no reply.
 */
#include "Quillen/core/opener.h"

#include <gio/gio.h>

namespace quillen::app {

bool GioOpener::openURL(const std::string& url) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return launched;
}

bool GioOpener::openFile(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  // openURL takes a std::string, so it works on its own copy and `uri` can be freed afterwards.
  bool launched = openURL(uri);
  g_free(uri);
  g_object_unref(file);
  return launched;
}

bool GioOpener::reveal(const std::filesystem::path& path) {
  // The freedesktop file manager interface selects the item; without one, open the folder.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    const char* uris[] = {uri, nullptr};
    // "^as" reads `uris` up to its null entry. The call blocks for at most 5000 ms; a timeout or a
    // missing file manager gives a null reply and leads to the fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return true;
    }
  }
  if (error != nullptr) g_error_free(error);
  return openFile(path.parent_path());
}

bool RecordingOpener::openURL(const std::string& url) {
  opened.push_back("url:" + url);
  return answer;
}

bool RecordingOpener::openFile(const std::filesystem::path& path) {
  opened.push_back("file:" + path.string());
  return answer;
}

bool RecordingOpener::reveal(const std::filesystem::path& path) {
  opened.push_back("reveal:" + path.string());
  return answer;
}

}  // namespace quillen::app
