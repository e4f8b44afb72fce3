#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// The staged desktop entry is what menus and the "quillen" URL scheme use.
TEST(DesktopEntryTest, StagedEntryIsValid) {
  const std::filesystem::path entry = std::filesystem::path(QUILLEN_STAGE_DIR) / "share/applications/dev.varlo.Quillen.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
}

}  // namespace
