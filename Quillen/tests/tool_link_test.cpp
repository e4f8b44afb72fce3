/*
 * Drives the command-line tool link as the page does, by script messages and page loads, and
 * checks the link on disk, the calls sent back to the page and the stored default. The fixture
 * builds a small bundle in a temporary folder, points the link's places at it and plugs the link
 * into the page's controller. An "install-cli" message then goes through the controller to the
 * link, which asks the scripted panel for a place. The panel answers before it returns, so a test
 * can look at the results right after sending the message.
 */
#include "Quillen/core/tool_link.h"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

#include "Quillen/tests/page_fakes.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers the panel with whatever the test put in `answer`.
class ScriptedSavePanel final : public SavePanel {
 public:
  bool hasWindow() const override { return window; }
  // `done` is called inside `choose`, with no queue between. An `answer` left unset reaches the
  // link as nullopt, which is how a cancelled panel looks.
  void choose(const SavePanelSettings& settings, std::function<void(std::optional<fs::path>)> done) override {
    shown.push_back(settings);
    done(answer);
  }
  bool window = true;
  std::optional<fs::path> answer;
  std::vector<SavePanelSettings> shown;
};

class ToolLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bundle" / "bin");
    fs::create_directories(root_ / "bundle" / "libexec" / "quillen");
    fs::create_directories(root_ / "path");
    std::ofstream(root_ / "bundle" / "bin" / "voxsay") << "#!/bin/sh\n";
    fs::permissions(root_ / "bundle" / "bin" / "voxsay", fs::perms::owner_all);
    toolLink_.places = commandLineToolPlaces(root_ / "bundle", std::nullopt);
    // Replaces the usual places with one in the temporary folder, where nothing exists. A voxsay
    // installed on the machine can't alter what the tests see.
    toolLink_.places.knownLinkPlaces = {root_ / "known" / "voxsay"};
    toolLink_.plugInto(page_.controller.features);
    page_.load();
  }

  // Declaration order matters: `root_` is taken from `temp_`, and `toolLink_` is built from the
  // members above it. It is destroyed first, while they still exist.
  quillen::testing::TempFolder temp_;
  fs::path root_ = temp_.path();
  testing::LoadedPage page_;
  common::UserDefaults defaults_;  // in memory
  ScriptedSavePanel panel_;
  CommandLineToolLink toolLink_{page_.controller, defaults_, page_.bundle, page_.logger, panel_};
};

TEST_F(ToolLinkTest, PageLoadSendsCli) {
  page_.controller.didFinishNavigation("file:///Main.html");
  // One "cli" call is expected. "installed" is null because no link exists yet, and "available" is
  // true because the bundle holds the tool.
  EXPECT_EQ(page_.valuesOf("cli"), (std::vector<json>{{{"installed", nullptr}, {"available", true}}}));
}

TEST_F(ToolLinkTest, ChosenPlaceGetsTheLinkThenCliNamesIt) {
  const fs::path chosen = root_ / "path" / "voxsay";
  panel_.answer = chosen;
  page_.controller.didReceiveScriptMessage("install-cli");
  ASSERT_EQ(panel_.shown.size(), 1u);
  EXPECT_EQ(panel_.shown[0].title, "Install the voxsay command");
  EXPECT_EQ(panel_.shown[0].message, "Choose a folder on your PATH. Quillen puts a link to voxsay there.");
  EXPECT_EQ(panel_.shown[0].prompt, "Install");
  EXPECT_EQ(panel_.shown[0].name, "voxsay");
  EXPECT_FALSE(panel_.shown[0].mayCreateFolders);
  EXPECT_TRUE(panel_.shown[0].showsHiddenFiles);
  EXPECT_TRUE(isOurLink(chosen));

  // A success sends exactly two calls in this order: first the result of the attempt, then the new
  // state with the link's path.
  ASSERT_EQ(page_.calls().size(), 2u);
  EXPECT_EQ(page_.calls()[0].name, "cliResult");
  EXPECT_EQ(page_.calls()[0].value,
            (json{{"ok", true}, {"message", "Installed. Type voxsay followed by some text in Terminal."}}));
  EXPECT_EQ(page_.calls()[1].name, "cli");
  EXPECT_EQ(page_.calls()[1].value, (json{{"installed", chosen.string()}, {"available", true}}));
  EXPECT_EQ(defaults_.value("commandLineToolLink"), json(chosen.string()));
}

TEST_F(ToolLinkTest, RefusalAndFailureSendOnlyCliResult) {
  // Two ways to fail: a foreign file already sits at the first place, and the folder of the second
  // doesn't exist. Each sends one "cliResult", so a total of two calls also proves that no "cli"
  // followed.
  std::ofstream(root_ / "path" / "voxsay") << "theirs";
  panel_.answer = root_ / "path" / "voxsay";
  page_.controller.didReceiveScriptMessage("install-cli");
  panel_.answer = root_ / "no-such-folder" / "voxsay";
  page_.controller.didReceiveScriptMessage("install-cli");
  ASSERT_EQ(page_.calls().size(), 2u);
  EXPECT_EQ(page_.calls()[0].value["ok"], false);
  EXPECT_TRUE(page_.calls()[0].value["message"].get<std::string>().starts_with("There's already a voxsay in "));
  EXPECT_EQ(page_.calls()[1].value["ok"], false);
  EXPECT_TRUE(page_.calls()[1].value["message"].get<std::string>().starts_with(
      "Quillen couldn't write there. In Terminal: sudo ln -s \""));
  // One line for two attempts: the failed write is logged, the refusal to replace someone's file
  // is not.
  ASSERT_EQ(page_.logger.lines().size(), 1u);
  EXPECT_TRUE(page_.logger.lines()[0].starts_with("Quillen: couldn't link voxsay at "));
  EXPECT_FALSE(defaults_.value("commandLineToolLink"));
}

TEST_F(ToolLinkTest, CancelSendsNothingAndNoWindowShowsNothing) {
  // `answer` is unset here, so the panel is shown and cancelled. In the second half there is no
  // window, and the count staying at 1 shows that the panel wasn't asked again.
  page_.controller.didReceiveScriptMessage("install-cli");
  EXPECT_EQ(panel_.shown.size(), 1u);
  panel_.window = false;
  page_.controller.didReceiveScriptMessage("install-cli");
  EXPECT_EQ(panel_.shown.size(), 1u);
  EXPECT_TRUE(page_.calls().empty());
}

TEST_F(ToolLinkTest, MissingToolAnswersWithoutThePanel) {
  // The tool goes away after the link was plugged in and the page loaded, so this passes only if
  // its presence is looked up anew for the message and for the next page load.
  fs::remove(toolLink_.places.tool);
  page_.controller.didReceiveScriptMessage("install-cli");
  EXPECT_TRUE(panel_.shown.empty());
  EXPECT_EQ(page_.valuesOf("cliResult"),
            (std::vector<json>{{{"ok", false}, {"message", "This copy of Quillen has no voxsay command."}}}));
  page_.controller.didFinishNavigation("file:///Main.html");
  EXPECT_EQ(page_.valuesOf("cli").back()["available"], false);
}

}  // namespace
}  // namespace quillen::app
