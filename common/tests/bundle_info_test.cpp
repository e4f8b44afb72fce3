/*
 * Checks three lookups that answer with an empty result instead of an error: parsing bundle info,
 * finding the install prefix from a program's path, and telling absolute URLs from other text.
 */
#include "common/bundle_info.h"

#include <gtest/gtest.h>

#include "common/curl.h"
#include "testing/temp_folder.h"

namespace quillen::common {
namespace {

using nlohmann::json;

TEST(BundleInfoTest, AnythingButAnObjectReadsAsNoKeys) {
  // Depth and size are bounded. Forty arrays inside an object already read as no keys, while 41
  // brackets inside a string are only text. The last case is nine bytes over maxBundleInfoBytes,
  // because the limit covers the whole text and not just the value.
  struct Case {
    std::string bytes;
    json expected;
  } cases[] = {
      {R"({"CFBundleVersion": "3"})", json{{"CFBundleVersion", "3"}}},
      {"{}", json::object()},
      {"[1, 2]", json::object()},
      {"\"text\"", json::object()},
      {"{\"a\": ", json::object()},
      {"", json::object()},
      {std::string(100, '[') + std::string(100, ']'), json::object()},
      {"{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}", json::object()},
      {"{\"a\": \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}", json{{"a", std::string(41, '[')}}},
      {"{\"a\": \"" + std::string(maxBundleInfoBytes, 'x') + "\"}", json::object()},
  };
  // Cut to 60 characters so that a failure does not print the huge case.
  for (const auto& c : cases) EXPECT_EQ(parseBundleInfo(c.bytes), c.expected) << c.bytes.substr(0, 60);
}

TEST(BundleInfoTest, ThePrefixIsFoundFromEitherProgramFolder) {
  EXPECT_EQ(installPrefixOf("/opt/q/bin/Quillen"), std::filesystem::path("/opt/q"));
  EXPECT_EQ(installPrefixOf("/opt/q/libexec/quillen/quillen-voice"), std::filesystem::path("/opt/q"));
  EXPECT_EQ(installPrefixOf("/opt/q/elsewhere/Quillen"), std::nullopt);
  EXPECT_EQ(installPrefixOf(""), std::nullopt);
}

TEST(CurlTest, OnlyAbsoluteURLsAreValid) {
  EXPECT_TRUE(isValidURL("https://varlo.dev/donate"));
  EXPECT_TRUE(isValidURL("mailto:someone@example.org"));
  EXPECT_FALSE(isValidURL(""));
  EXPECT_FALSE(isValidURL("not a url"));
  EXPECT_FALSE(isValidURL("varlo.dev/donate"));
  EXPECT_FALSE(isValidURL("https://exa mple.org/"));
}

}  // namespace
}  // namespace quillen::common
