/*
 * Finds installed applications by desktop entry, renders their icons as PNG bytes and starts them
 * with a URL. `application` hands out the entry's file path; the other two methods take that path
 * back and parse the file afresh. Nothing is kept between calls, so an entry removed in the
 * meantime gives no icon, or an error text from `open`.
 */
#include "Quillen/shell/desktop_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

namespace quillen::app {

namespace {

// The entry at `file` when it still parses; null otherwise. The caller unrefs it.
GDesktopAppInfo* entryAt(const std::filesystem::path& file) {
  return g_desktop_app_info_new_from_filename(file.c_str());
}

}  // namespace

std::optional<std::filesystem::path> DesktopWorkspace::application(const std::string& desktopEntry) {
  GDesktopAppInfo* info = g_desktop_app_info_new(desktopEntry.c_str());
  if (!info) return std::nullopt;
  std::optional<std::filesystem::path> file;
  // The name belongs to `info`, so it is copied into the path before the unref.
  if (const char* name = g_desktop_app_info_get_filename(info)) file = std::filesystem::path(name);
  g_object_unref(info);
  return file;
}

std::optional<std::string> DesktopWorkspace::iconPNG(const std::filesystem::path& application, int size) {
  GDesktopAppInfo* info = entryAt(application);
  if (!info) return std::nullopt;
  std::optional<std::string> png;
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));  // owned by the entry
  GtkIconInfo* found =
      icon ? gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, size, GTK_ICON_LOOKUP_FORCE_SIZE)
           : nullptr;
  GdkPixbuf* pixbuf = found ? gtk_icon_info_load_icon(found, nullptr) : nullptr;
  // Catches icons that aren't square: at size 48 a 48 by 32 image fails the height test and is
  // stretched to 48 by 48. Scaling gives null when memory runs out, hence the second null test
  // below.
  if (pixbuf && (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size)) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
  }
  if (pixbuf) {
    gchar* bytes = nullptr;
    gsize length = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", nullptr, nullptr)) {
      png = std::string(bytes, length);
      g_free(bytes);
    }
    g_object_unref(pixbuf);
  }
  if (found) g_object_unref(found);
  g_object_unref(info);
  return png;
}

// `done` runs exactly once, before `open` returns, on each of the three paths; none means the
// launch succeeded.
void DesktopWorkspace::open(const std::string& url, const std::filesystem::path& application,
                            std::function<void(std::optional<std::string>)> done) {
  GDesktopAppInfo* info = entryAt(application);
  if (!info) {
    done("its desktop entry is gone");
    return;
  }
  // The list only borrows the text of `url`, so `g_list_free`, which frees the nodes alone, is the
  // matching release.
  GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
  g_list_free(uris);
  g_object_unref(info);
  if (launched) {
    done(std::nullopt);
  } else {
    done(error ? std::string(error->message) : std::string("the browser didn't start"));
    if (error) g_error_free(error);
  }
}

}  // namespace quillen::app
