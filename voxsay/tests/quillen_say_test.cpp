// quillen-say, the system speech program: its voice list in the form voxsay reads,
// files written, and failures that end with status 1.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>

#include "quillen_voice/tests/service_harness.h"
#include "voxsay/fallback.h"
#include "voxsay/tests/tool_runner.h"

namespace quillen::voxsay {
namespace {

using voice::testing::TempFolder;

// The staged program is run, not code linked into the test, so the stage must be built before
// these tests.
const std::string sayPath = std::string(QUILLEN_STAGE_DIR) + "/libexec/quillen/quillen-say";

// The program sees only the variables given here. emplace leaves a PATH that the caller has set as
// it is.
testing::ToolRun runSay(const std::vector<std::string>& args, std::map<std::string, std::string> environment = {}) {
  environment.emplace("PATH", "/usr/bin:/bin");
  return testing::runProgram(sayPath, args, environment);
}

// Returns -1 for a file that can't be opened as audio, which differs from an empty file with 0
// frames. The count is copied into info on opening, so the file can be closed before it is read.
sf_count_t framesIn(const std::filesystem::path& path, int* sampleRate = nullptr) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return -1;
  sf_close(file);
  if (sampleRate) *sampleRate = info.samplerate;
  return info.frames;
}

// The tool is pointed at a port where no service is expected, so it passes the listing of the
// system program through. That output must parse and give a voice for a plain language and for one
// with a country.
TEST(QuillenSay, ListsVoicesThatTheToolCanChooseFrom) {
  testing::ToolRun run =
      testing::runTool({"-v", "?"}, {{"PATH", "/usr/bin:/bin"}, {"QUILLEN_PORT", "1"}, {"VOXSAY_SAY", sayPath}});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<SystemVoice> voices = parseVoiceList(run.out);
  ASSERT_GT(voices.size(), 10u);
  EXPECT_EQ(chooseVoice(voices, "fr"), "French (France)");
  EXPECT_EQ(chooseVoice(voices, "pt-BR"), "Portuguese (Brazil)");
  // Here quillen-say is asked directly, without the tool in between.
  EXPECT_EQ(systemVoice(sayPath, "en-US"), "English (America)");
}

// A listed name is only useful if it can be handed back with -v. Every name that survives parsing
// is therefore used for a short recording, written over the same file each time.
TEST(QuillenSay, EveryListedVoiceNameIsAccepted) {
  testing::ToolRun listing = runSay({"-v", "?"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<SystemVoice> voices = parseVoiceList(listing.out);
  ASSERT_GT(voices.size(), 10u);
  bool cherokeeListed = false;
  TempFolder folder;
  const std::string out = (folder.path() / "voice.wav").string();
  for (const SystemVoice& voice : voices) {
    SCOPED_TRACE(voice.name);
    // The loop would pass just as well if this voice were missing from the list, so its presence
    // is noted and checked afterwards.
    cherokeeListed = cherokeeListed || voice.name == "Cherokee";
    EXPECT_NE(listing.out.find("# Hello, my name is " + voice.name + ".\n"), std::string::npos);
    testing::ToolRun run = runSay({"-v", voice.name, "-o", out, "a"});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // espeak-ng lists this one as "Cherokee " with a trailing blank.
  EXPECT_TRUE(cherokeeListed);
}

TEST(QuillenSay, WritesTheFileNamedByDashO) {
  TempFolder folder;
  auto path = folder.path() / "said.aiff";
  // Without a service voxsay falls back with a French system voice and the same -o.
  testing::ToolRun run = testing::runTool({"-v", "jon", "-l", "fr", "-o", path.string(), "bonjour"},
                                          {{"PATH", "/usr/bin:/bin"}, {"QUILLEN_PORT", "1"}, {"VOXSAY_SAY", sayPath}});
  ASSERT_EQ(run.status, 0) << run.err;
  int sampleRate = 0;
  // An unreadable file gives -1 and fails here too, so this covers the file's existence, its
  // format and its having real sound in it.
  EXPECT_GT(framesIn(path, &sampleRate), 1000);
  EXPECT_GT(sampleRate, 0);
}

// Messages are compared by their beginning only, since what follows may be a path or a reason from
// the system. The missing file and folder lie inside a fresh temporary folder, so they can't exist
// by chance.
TEST(QuillenSay, FailuresExitOneWithAMessage) {
  TempFolder folder;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-v", "no such voice", "hi"}, "quillen-say: unknown voice no such voice"},
      {{"-r", "fast", "hi"}, "quillen-say: rate must be"},
      {{"-f", (folder.path() / "missing.txt").string()}, "quillen-say: can't read "},
      {{"-o", (folder.path() / "no/such/folder.wav").string(), "hi"}, "quillen-say: can't write "},
      {{"--audio-device", "x", "hi"}, "quillen-say: option --audio-device isn't supported"},
  };
  for (const Case& test : cases) {
    testing::ToolRun run = runSay(test.args);
    EXPECT_EQ(run.status, 1) << test.message;
    EXPECT_EQ(run.err.rfind(test.message, 0), 0u) << run.err;
  }
}

// The socket path doesn't exist, and HOME points nowhere so that no personal sound settings can
// lead to a working server. Playing must then fail with a message and not end as if the text had
// been spoken.
TEST(QuillenSay, ASoundServerThatCantBeReachedFailsThePlay) {
  testing::ToolRun run = runSay({"hello"}, {{"PULSE_SERVER", "unix:/nonexistent/socket"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("quillen-say: can't play audio: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace quillen::voxsay
