// The app's staged resources as the desktop and the browsers read them.
#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
const fs::path stage = QUILLEN_STAGE_DIR;

TEST(StagedResourcesTest, DesktopEntryOpensQuillenURLsWithTheStagedProgram) {
  const fs::path entry = stage / "share/applications/dev.varlo.Quillen.desktop";
  ASSERT_TRUE(fs::exists(entry));
  // The command goes through the shell, with quotes that keep a path with spaces in one piece. A
  // missing desktop-file-validate gives a non-zero status too, so the tool must be installed for
  // this test to pass.
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fs::path(g_app_info_get_executable(G_APP_INFO(info))), stage / "bin/Quillen");
  // GIO answers true when the entry's Exec line takes URIs, by %u or %U; without that the opened
  // URL would not reach the program.
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
  // The raw value is returned, so the list's closing semicolon is part of the expected text. The
  // string is a copy that the caller frees.
  char* types = g_desktop_app_info_get_string(info, "MimeType");
  EXPECT_STREQ(types, "x-scheme-handler/quillen;");
  g_free(types);
  char* icon = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_STREQ(icon, "dev.varlo.Quillen");
  g_free(icon);
  g_object_unref(info);
  EXPECT_TRUE(fs::exists(stage / "share/icons/hicolor/scalable/apps/dev.varlo.Quillen.svg"));
}

TEST(StagedResourcesTest, EarlyExtensionCarriesTheAppsVersion) {
  const auto manifest =
      nlohmann::json::parse(quillen::testing::readFile(stage / "share/quillen/Quillen for Chrome/manifest.json"));
  const auto info = nlohmann::json::parse(quillen::testing::readFile(stage / "share/quillen/Info.json"));
  EXPECT_EQ(manifest["manifest_version"], 3);
  // Both sides are read from staged files, so a new version number needs no change here but must
  // reach both files.
  EXPECT_EQ(manifest["version"], info["CFBundleShortVersionString"]);
  EXPECT_EQ(manifest["name"], "Quillen");
}

}  // namespace
