/*
 * Tests how the voxsay command is linked into a folder on the user's path and how its state is
 * reported, with real links in a temporary folder. The code recognises a link of its own by the
 * text stored in it, and that one rule decides both what may be replaced and what is reported as
 * installed. When a link can't be made, the user gets a command to paste into a shell, so the
 * quoting is checked by a real shell as well.
 */
#include "Quillen/core/command_line_tool.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace quillen::app {
namespace {

namespace fs = std::filesystem;
using quillen::testing::readFile;
using quillen::testing::writeFile;

class CommandLineToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = root_ / "bundle";
    fs::create_directories(prefix_ / "bin");
    // The link text runs through libexec/quillen/../../bin. The system looks up each part of a
    // path in turn, so this folder must exist for the link to reach the tool, although nothing is
    // stored in it.
    fs::create_directories(prefix_ / "libexec" / "quillen");
    fs::create_directories(root_ / "home" / ".local" / "bin");
    fs::create_directories(root_ / "usr-local-bin");
    writeFile(prefix_ / "bin" / "voxsay", "#!/bin/sh\n");
    // Makes the file executable, without which the tool would be reported as not available.
    fs::permissions(prefix_ / "bin" / "voxsay", fs::perms::owner_all);
    places_ = commandLineToolPlaces(prefix_, root_ / "home");
    // The second known place is a system folder; tests use a private stand-in.
    places_.knownLinkPlaces[1] = root_ / "usr-local-bin" / "voxsay";
  }

  // Returns what is written in the link without following it, so it works for dangling links too.
  static std::string linkText(const fs::path& link) { return fs::read_symlink(link).string(); }

  quillen::testing::TempFolder temp_;
  fs::path root_ = temp_.path();
  fs::path prefix_;
  CommandLineToolPlaces places_;
};

TEST_F(CommandLineToolTest, PlacesOfABundle) {
  const CommandLineToolPlaces places = commandLineToolPlaces("/opt/q", fs::path("/home/ann"));
  EXPECT_EQ(places.tool, "/opt/q/bin/voxsay");
  // The detour through libexec is kept and not shortened to /opt/q/bin/voxsay, because this ending
  // is what marks a link as Quillen's.
  EXPECT_EQ(places.linkDestination.string(), "/opt/q/libexec/quillen/../../bin/voxsay");
  ASSERT_EQ(places.knownLinkPlaces.size(), 2u);
  EXPECT_EQ(places.knownLinkPlaces[0], "/home/ann/.local/bin/voxsay");
  EXPECT_EQ(places.knownLinkPlaces[1], "/usr/local/bin/voxsay");
  // Without a home folder the place below it is left out and only the system folder remains.
  EXPECT_EQ(commandLineToolPlaces("/opt/q", std::nullopt).knownLinkPlaces.size(), 1u);
}

TEST_F(CommandLineToolTest, OurLinkIsJudgedByItsStoredTextOnly) {
  struct Case {
    const char* destination;
    bool ours;
  };
  // The ending decides, whatever comes before it. A link to some other bin/voxsay isn't ours, and
  // neither is one whose text goes on after the ending, as "voxsay-old" does.
  const Case cases[] = {
      {"/moved/away/libexec/quillen/../../bin/voxsay", true},  // dangling, still ours
      {"/usr/bin/voxsay", false},
      {"/opt/other/bin/voxsay", false},
      {"libexec/quillen/../../bin/voxsay-old", false},
  };
  for (const Case& c : cases) {
    const fs::path link = root_ / "link";
    // Removes the link and not its target; creating the next one would fail if the name were still
    // taken.
    fs::remove(link);
    fs::create_symlink(c.destination, link);
    EXPECT_EQ(isOurLink(link), c.ours) << c.destination;
  }
  writeFile(root_ / "plain", "x");
  EXPECT_FALSE(isOurLink(root_ / "plain"));
  EXPECT_FALSE(isOurLink(root_ / "nothing-here"));
}

TEST_F(CommandLineToolTest, TheLinkWeMakeReachesTheTool) {
  const fs::path chosen = root_ / "home" / ".local" / "bin" / "voxsay";
  const LinkOutcome outcome = makeCommandLineToolLink(places_, chosen);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "Installed. Type voxsay followed by some text in Terminal.");
  EXPECT_TRUE(outcome.logLine.empty());
  EXPECT_TRUE(isOurLink(chosen));
  // Follows the link to the end, so it shows that the detour through libexec really arrives at the
  // tool and not just that the text looks right.
  EXPECT_TRUE(fs::equivalent(chosen, places_.tool));
}

TEST_F(CommandLineToolTest, OurOldLinkIsReplacedForeignItemsAreKept) {
  const fs::path chosen = root_ / "usr-local-bin" / "voxsay";
  const std::string refused =
      "There's already a voxsay in " + chosen.parent_path().string() + " that isn't Quillen's, so nothing changed.";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool ok;
  };
  // Only the first item may be replaced, and it is although its target is gone. The third does
  // lead to our tool, but by the direct path, so its text lacks the ending and it is kept like any
  // foreign item.
  const Case cases[] = {
      {"dangling link of ours", [&] { fs::create_symlink("/gone/libexec/quillen/../../bin/voxsay", chosen); }, true},
      {"regular file", [&] { writeFile(chosen, "mine"); }, false},
      {"foreign link", [&] { fs::create_symlink(places_.tool, chosen); }, false},
      {"foreign dangling link", [&] { fs::create_symlink("/nowhere/voxsay", chosen); }, false},
      {"folder", [&] { fs::create_directory(chosen); }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(chosen);
    c.plant();
    // Looks at the item itself without following it; otherwise the dangling link would look like
    // nothing at all and a lost one would go unnoticed.
    const auto before = fs::symlink_status(chosen).type();
    const std::string linkBefore = fs::is_symlink(fs::symlink_status(chosen)) ? linkText(chosen) : "";
    const LinkOutcome outcome = makeCommandLineToolLink(places_, chosen);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(linkText(chosen), places_.linkDestination.string()) << c.name;
    } else {
      EXPECT_EQ(outcome.message, refused) << c.name;
      EXPECT_TRUE(outcome.logLine.empty()) << c.name;
      EXPECT_EQ(fs::symlink_status(chosen).type(), before) << c.name;
      if (!linkBefore.empty()) {
        EXPECT_EQ(linkText(chosen), linkBefore) << c.name;
      }
    }
  }
  // Several cases replaced or removed links at the chosen place; none of that may have reached the
  // tool behind them.
  EXPECT_TRUE(fs::exists(places_.tool));
}

TEST_F(CommandLineToolTest, UnwritableFolderGivesTheEscapedSudoHint) {
  // A hostile bundle location must not turn the pasted hint into more commands.
  const fs::path oddPrefix = root_ / "a\"b$(touch x)`id`\\c";
  fs::create_directories(oddPrefix / "bin");
  const CommandLineToolPlaces places = commandLineToolPlaces(oddPrefix, root_ / "home");
  writeFile(root_ / "not-a-folder", "x");  // fails for root too
  const fs::path chosen = root_ / "not-a-folder" / "voxsay";
  const LinkOutcome outcome = makeCommandLineToolLink(places, chosen);
  EXPECT_FALSE(outcome.ok);
  // Inside double quotes the shell still acts on the quote, the dollar sign, the backtick and the
  // backslash, so each of these gets a backslash in front. The parentheses need none once the
  // dollar sign is escaped.
  const std::string escapedTool = (root_ / "a\\\"b\\$(touch x)\\`id\\`\\\\c").string() + std::string(ourLinkSuffix);
  EXPECT_EQ(outcome.message, "Quillen couldn't write there. In Terminal: sudo ln -s \"" + escapedTool + "\" \"" +
                                 chosen.string() + "\"");
  EXPECT_EQ(outcome.logLine, "Quillen: couldn't link voxsay at " + chosen.string() + ": Not a directory");
}

TEST_F(CommandLineToolTest, ShellReadsTheQuotedWordBackExactly) {
  const std::string texts[] = {"/usr/local/bin/voxsay", "a b",         "q\"uote", "$HOME",    "`id`",
                               "back\\slash\\",         "$(rm -rf x)", "it's",    "new\nline"};
  for (const std::string& text : texts) {
    // The format '%s' prints the word as it is and adds no newline, so what comes back can be
    // compared byte for byte, even for the text with a line break in it.
    const std::string command = "printf '%s' " + shellDoubleQuoted(text);
    FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string read;
    char buffer[256];
    // Reads until fread returns 0, so output longer than the buffer would still be collected
    // whole.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) read.append(buffer, got);
    EXPECT_EQ(::pclose(shell), 0) << text;
    EXPECT_EQ(read, text);
  }
  EXPECT_EQ(shellDoubleQuoted("/usr/local/bin/voxsay"), "\"/usr/local/bin/voxsay\"");
}

TEST_F(CommandLineToolTest, InstalledPrefersTheKnownPlacesInOrderThenTheStoredPath) {
  const fs::path first = places_.knownLinkPlaces[0];
  const fs::path second = places_.knownLinkPlaces[1];
  // Nothing exists at this path, yet it is what gets reported when neither known place holds a
  // link of ours: the stored path is taken at its word.
  const std::string stored = (root_ / "elsewhere" / "voxsay").string();  // since deleted
  struct Case {
    const char* name;
    bool firstOurs, secondOurs, firstForeign;
    std::optional<std::string> stored;
    nlohmann::json installed;
  };
  // The three flags are firstOurs, secondOurs and firstForeign. A foreign link in the first place
  // is passed over, so the second is reported, and it doesn't count as installed when it stands
  // alone either. With nothing stored the value is null.
  const Case cases[] = {
      {"both ours", true, true, false, stored, first.string()},
      {"second only", false, true, false, stored, second.string()},
      {"first foreign", false, true, true, stored, second.string()},
      {"neither, stored", false, false, false, stored, stored},
      {"nothing at all", false, false, true, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(first);
    fs::remove(second);
    // No case sets both firstOurs and firstForeign, because the second link couldn't be created at
    // a name already taken.
    if (c.firstOurs) fs::create_symlink(places_.linkDestination, first);
    if (c.firstForeign) fs::create_symlink("/usr/bin/voxsay", first);
    if (c.secondOurs) fs::create_symlink(places_.linkDestination, second);
    const nlohmann::json state = commandLineToolState(places_, c.stored);
    EXPECT_EQ(state["installed"], c.installed) << c.name;
    EXPECT_EQ(state["available"], true) << c.name;
  }
}

TEST_F(CommandLineToolTest, AvailableOnlyForAnExecutableTool) {
  EXPECT_TRUE(commandLineToolState(places_, std::nullopt)["available"].get<bool>());
  // Replaces all permission bits, so the file is still there and readable but no longer
  // executable.
  fs::permissions(places_.tool, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(commandLineToolState(places_, std::nullopt)["available"].get<bool>());
  fs::remove(places_.tool);
  EXPECT_FALSE(commandLineToolState(places_, std::nullopt)["available"].get<bool>());
  // A folder usually has its execute bits set, so a test of those bits alone would take it for a
  // tool; it must be a file as well.
  fs::create_directory(places_.tool);
  EXPECT_FALSE(commandLineToolState(places_, std::nullopt)["available"].get<bool>());
  EXPECT_EQ(missingToolOutcome().message, "This copy of Quillen has no voxsay command.");
  EXPECT_FALSE(missingToolOutcome().ok);
}

}  // namespace
}  // namespace quillen::app
