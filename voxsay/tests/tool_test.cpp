// The voxsay program against a fake voice service, with VOXSAY_SAY pointing at a
// script that records how the system speech program would have been run.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quillen_voice/tests/service_harness.h"
#include "voxsay/tests/fake_service.h"
#include "voxsay/tests/tool_runner.h"

namespace quillen::voxsay {
namespace {

using nlohmann::json;
using testing::CannedReply;
using testing::FakeService;
using testing::SeenRequest;
using testing::ToolProcess;
using testing::ToolRun;
using voice::testing::TempFolder;
using Args = std::vector<std::string>;

// A WAV reply as the service sends it: 44-byte header, then 16-bit samples.
std::string wavOf(const std::vector<int16_t>& samples) {
  // The header is just 44 zero bytes, since these tests need only its length.
  std::string wav(44, '\0');
  // The low byte goes first: 1000 is 0x03E8 and becomes E8 03, and -32768 becomes 00 80.
  for (int16_t sample : samples) {
    wav += static_cast<char>(sample & 0xff);
    wav += static_cast<char>((sample >> 8) & 0xff);
  }
  return wav;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sayScript_ = folder_.path() / "say";
    // The order is chosen to catch wrong choices: for French, a novelty voice with the exact
    // locale comes first and a Canadian voice second, so Thomas is found only by applying both
    // rules.
    voice::testing::writeFile(folder_.path() / "voices.txt",
                              "Zarvox              fr_FR    # novelty\n"
                              "Amelie              fr_CA    # Bonjour\n"
                              "Thomas              fr_FR    # Bonjour\n"
                              "Bad News            en_US    # Hello\n");
    // Each argument goes on a line of its own, followed by an end mark, so blanks inside an
    // argument stay visible. A listing exits with 0 and every other run with 7, a status that
    // tells a fallback apart from the 0 and 1 that these tests expect of the tool itself.
    voice::testing::writeFile(sayScript_,
                              "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                  (folder_.path() / "said").string() +
                                  "'; done\n"
                                  "printf '%s\\n' '--end--' >> '" +
                                  (folder_.path() / "said").string() +
                                  "'\n"
                                  "if [ \"$1\" = -v ] && [ \"$2\" = '?' ]; then cat '" +
                                  (folder_.path() / "voices.txt").string() +
                                  "'; exit 0; fi\n"
                                  "exit 7\n");
    // The tool runs the script directly, so it needs the right to be executed.
    std::filesystem::permissions(sayScript_, std::filesystem::perms::owner_all);
  }

  // The runs of the system speech program, each as its argument list.
  std::vector<Args> sayRuns() {
    // Begins with one empty run, and every end mark opens the next, so there is always an empty
    // one too many at the end. The lines "-v", "?", "--end--" give two runs, of which the second
    // is removed. If nothing was logged, the single empty run goes and the result is empty.
    std::vector<Args> runs(1);
    std::istringstream lines(voice::testing::readFile(folder_.path() / "said"));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--end--")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }

  std::map<std::string, std::string> environment(int port) {
    // This is the tool's whole environment; nothing from the shell that runs the tests gets in.
    // The fixed channel spares the tests from depending on the terminal.
    return {{"PATH", "/usr/bin:/bin"},
            {"QUILLEN_PORT", std::to_string(port)},
            {"VOXSAY_SAY", sayScript_.string()},
            {"VOXSAY_CHANNEL", "work"}};
  }

  // A port where nothing listens.
  static int deadPort() {
    // The port is read before the temporary service is destroyed, which closes its listener.
    return FakeService([](const SeenRequest&) { return CannedReply{}; }).port();
  }

  // The message with "SAY" standing for the system speech program's path.
  std::string withSayProgram(std::string message) const {
    // Only the first "SAY" is replaced, and a message without it comes back unchanged, so tables
    // can hold messages of both kinds.
    std::size_t at = message.find("SAY");
    if (at != std::string::npos) message.replace(at, 3, sayScript_.string());
    return message;
  }

  TempFolder folder_;
  std::filesystem::path sayScript_;
};

// A service that is ready, accepts a say with id "7" and plays it for two polls.
CannedReply readyService(const SeenRequest& request, std::atomic<int>& polls, CannedReply sayReply) {
  // Null for "setup" means that the voice is ready; a text there would say what is still under
  // way.
  if (request.target == "/health") return {200, R"({"ok":true,"setup":null})"};
  if (request.target == "/say") return sayReply;
  // Matched by its beginning, since the item's id follows as a query. The first two polls answer
  // "playing" and the third "done", so a tool that waits properly asks exactly three times.
  if (request.target.rfind("/say/status", 0) == 0)
    return {200, ++polls < 3 ? R"({"state":"playing"})" : R"({"state":"done"})"};
  return {200, "{}"};
}

// The plain case from end to end: one say request, polls until the state is "done", exit status 0,
// nothing on standard error and no run of the system program.
TEST_F(ToolTest, SpeaksThroughTheServiceAndWaitsForTheEnd) {
  // Atomic because the handler counts on the service's thread, and declared before the service so
  // that it is still there when that thread ends.
  std::atomic<int> polls{0};
  FakeService service([&](const SeenRequest& request) { return readyService(request, polls, {200, R"({"id":"7"})"}); });
  ToolRun run = testing::runTool({"hello", "world"}, environment(service.port()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto says = service.requestsTo("/say");
  ASSERT_EQ(says.size(), 1u);
  // The whole object is compared, so an additional field would fail as well. The words are joined
  // with a blank, the channel comes from the environment, and the rest are defaults.
  EXPECT_EQ(json::parse(says[0].body), (json{{"text", "hello world"},
                                             {"voice", "jon"},
                                             {"rate", 1.0},
                                             {"channel", "work"},
                                             {"language", "auto"},
                                             {"mode", "replace"}}));
  auto statuses = service.requestsTo("/say/status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].target, "/say/status?id=7");
  EXPECT_TRUE(sayRuns().empty());
}

TEST_F(ToolTest, SayRequestCarriesVoiceRateLanguageAndMode) {
  struct Case {
    Args args;
    std::map<std::string, std::string> extra;
    json expected;  // the fields checked
  };
  const Case cases[] = {
      {{"-v", "JON", "hi"}, {}, {{"voice", "jon"}}},
      {{"-r", "350", "hi"}, {}, {{"rate", 2.0}}},
      {{"-r", "50", "hi"}, {}, {{"rate", 0.5}}},
      {{"-r", "nan", "hi"}, {}, {{"rate", 0.5}}},
      {{"-r", "262.5", "hi"}, {}, {{"rate", 1.5}}},
      {{"--queue", "hi"}, {}, {{"mode", "queue"}}},
      {{"-l", "fr", "hi"}, {{"VOXSAY_LANGUAGE", "de"}}, {{"language", "fr"}}},
      {{"hi"}, {{"VOXSAY_LANGUAGE", "de"}}, {{"language", "de"}}},
      {{"hi"}, {{"VOXSAY_LANGUAGE", ""}}, {{"language", "auto"}}},
      {{"hi"}, {{"VOXSAY_VOICE", "Maya"}}, {{"voice", "maya"}}},
      {{"--channel", "news", "hi"}, {}, {{"channel", "news"}}},
  };
  for (const Case& test : cases) {
    // The remainder keeps the index valid when there is only one argument: 1 % 1 is 0, so the
    // label repeats the first.
    SCOPED_TRACE(test.args[0] + " " + test.args[1 % test.args.size()]);
    std::atomic<int> polls{0};
    FakeService service([&](const SeenRequest& request) {
      return readyService(request, polls, {200, R"({"id":"1"})"});
    });
    auto variables = environment(service.port());
    // Assigned over the defaults, so a case may replace a variable as well as add one.
    for (const auto& [key, value] : test.extra) variables[key] = value;
    ToolRun run = testing::runTool(test.args, variables);
    EXPECT_EQ(run.status, 0) << run.err;
    auto says = service.requestsTo("/say");
    ASSERT_EQ(says.size(), 1u);
    json body = json::parse(says[0].body);
    // Only the fields named by the case are compared; the defaults are covered by the test before.
    for (const auto& [key, value] : test.expected.items()) EXPECT_EQ(body[key], value) << key;
  }
}

// The say request is still made and its answer awaited. Only the polling is left out, so a refusal
// could still be reported.
TEST_F(ToolTest, NoWaitReturnsOnceAccepted) {
  std::atomic<int> polls{0};
  FakeService service([&](const SeenRequest& request) { return readyService(request, polls, {200, R"({"id":"1"})"}); });
  ToolRun run = testing::runTool({"--no-wait", "hi"}, environment(service.port()));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(service.requestsTo("/say/status").empty());
}

// Falling back depends on the reason. A refused language or a voice that isn't set up can be
// helped by the system program, so its status 7 is passed on. A bad text or an unexpected answer
// would not get better, so the tool ends with 1. An id that isn't a string counts as a refusal
// even with status 200.
TEST_F(ToolTest, RepliesToTheSayRequestSetTheExitStatus) {
  struct Case {
    CannedReply reply;
    int status;
    std::string message;
    bool fellBack;
  };
  // The 503 row uses the delimiter j because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string. Its empty message means that this fallback is silent.
  const Case cases[] = {
      {{400, R"({"error":"language must be one of [auto, en]"})"},
       7,
       "voxsay: language must be one of [auto, en]; using SAY\n",
       true},
      {{400, R"({"error":"text must be 1 to 100000 characters"})"},
       1,
       "voxsay: text must be 1 to 100000 characters\n",
       false},
      {{500, "oops"}, 1, "voxsay: the narrator refused (500)\n", false},
      {{503, R"j({"error":"voice not set up (missing)"})j"}, 7, "", true},
      {{200, R"({"id":5})"}, 1, "voxsay: the narrator refused (200)\n", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reply.body);
    // The script appends to its log, so runs of an earlier case would be counted again. Removing a
    // file that isn't there is no error.
    std::filesystem::remove(folder_.path() / "said");
    std::atomic<int> polls{0};
    FakeService service([&](const SeenRequest& request) { return readyService(request, polls, test.reply); });
    ToolRun run = testing::runTool({"-v", "jon", "hello"}, environment(service.port()));
    EXPECT_EQ(run.status, test.status);
    EXPECT_EQ(run.err, withSayProgram(test.message));
    if (test.fellBack) {
      ASSERT_EQ(sayRuns().size(), 1u);
      EXPECT_EQ(sayRuns()[0], (Args{"-v", "jon", "hello"}));
    } else {
      EXPECT_TRUE(sayRuns().empty());
    }
  }
}

// Two runs are expected: one to list the voices and one to speak. The voice "jon" means nothing to
// the system program, so it is replaced by one for the language, and "-l fr" is dropped. Thomas
// wins over the novelty voice before him and over the Canadian one.
TEST_F(ToolTest, ALanguageRefusalFallsBackWithASystemVoiceForIt) {
  std::atomic<int> polls{0};
  FakeService service([&](const SeenRequest& request) {
    return readyService(request, polls, {400, R"({"error":"language must be one of [auto, en]"})"});
  });
  ToolRun run = testing::runTool({"-v", "jon", "-l", "fr", "bonjour"}, environment(service.port()));
  EXPECT_EQ(run.status, 7);
  auto runs = sayRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (Args{"-v", "?"}));
  EXPECT_EQ(runs[1], (Args{"-v", "Thomas", "bonjour"}));
}

// Speech can fail after it was accepted, and then there is no fallback. The first service reports
// a failed state with a reason, which is printed; the second no longer knows the item.
TEST_F(ToolTest, FailedSpeechAndALostServiceExitOne) {
  FakeService failing([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, "not json"};  // ready: no "setup"
    if (request.target == "/say") return {200, R"({"id":"1"})"};
    return {200, R"({"state":"failed","error":"can't play audio: sound server: gone"})"};
  });
  ToolRun run = testing::runTool({"hi"}, environment(failing.port()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "voxsay: can't play audio: sound server: gone\n");

  // The item is accepted, but each poll gets 404. The tool must give up with status 1 and without
  // a message, and not go on polling.
  FakeService lost([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/say") return {200, R"({"id":"1"})"};
    if (request.target == "/health") return {200, "{}"};
    return {404, ""};
  });
  run = testing::runTool({"hi"}, environment(lost.port()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

// The tool must not leave the speech running when it is interrupted: it sends a stop for exactly
// its own item and ends with the usual status for the signal, 130 for SIGINT and 143 for SIGTERM.
TEST_F(ToolTest, AnInterruptWhileWaitingStopsTheItem) {
  std::atomic<int> polls{0};
  FakeService service([&](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, R"({"setup":null})"};
    if (request.target == "/say") return {200, R"({"id":"42"})"};
    if (request.target.rfind("/say/status", 0) == 0) {
      ++polls;
      return {200, R"({"state":"playing"})"};
    }
    return {200, R"({"stopped":1})"};
  });
  for (int signal : {SIGINT, SIGTERM}) {
    // Both signals use the same service, so the count starts again for the second tool.
    polls = 0;
    ToolProcess tool({"hi"}, environment(service.port()));
    // Waiting for the second poll makes sure that the tool knows its id and is in its waiting loop
    // before the signal comes. The deadline turns a tool that never polls into a failure instead
    // of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (polls < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tool.signal(signal);
    ToolRun run = tool.finish();
    // ToolRun gives the same number for a program killed by the signal, so this alone doesn't show
    // that the tool handled it. The stop requests checked after the loop do.
    EXPECT_EQ(run.status, 128 + signal);
  }
  auto stops = service.requestsTo("/stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(json::parse(stops[0].body), (json{{"id", "42"}}));
}

// The service answers 500 to everything, and the status is still 0: the outcome of a stop request
// doesn't decide the tool's. When both options are given, "--stop-all" wins and only one request
// is sent.
TEST_F(ToolTest, StopRequestsNameTheChannelOrAll) {
  FakeService service([](const SeenRequest&) { return CannedReply{500, ""}; });
  EXPECT_EQ(testing::runTool({"--stop-all", "--stop"}, environment(service.port())).status, 0);
  EXPECT_EQ(testing::runTool({"--stop"}, environment(service.port())).status, 0);
  auto stops = service.requestsTo("/stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(json::parse(stops[0].body), (json{{"all", true}}));
  EXPECT_EQ(json::parse(stops[1].body), (json{{"channel", "work"}}));
}

// "-v ?" and "--voices" ask for the same listing. A ready service means the tool prints its own
// five voices, in the layout that parseVoiceList reads.
TEST_F(ToolTest, ListsOurVoicesOrTheSystemsWhenNotReady) {
  FakeService service([](const SeenRequest&) { return CannedReply{200, R"({"setup":null})"}; });
  ToolRun run = testing::runTool({"-v", "?"}, environment(service.port()));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "aliya               en_US    # Quillen voice\n"
            "jon                 en_US    # Quillen voice\n"
            "nina                en_US    # Quillen voice\n"
            "maya                en_US    # Quillen voice\n"
            "omar                en_US    # Quillen voice\n");

  // A text in "setup" means not ready, so the question goes to the system program in the form it
  // knows, "-v ?", whichever way it was asked.
  FakeService settingUp([](const SeenRequest&) { return CannedReply{200, R"({"setup":"downloading"})"}; });
  run = testing::runTool({"--voices"}, environment(settingUp.port()));
  EXPECT_EQ(run.status, 0);  // the script's own exit for a listing
  EXPECT_NE(run.out.find("Thomas"), std::string::npos);
  ASSERT_EQ(sayRuns().size(), 1u);
  EXPECT_EQ(sayRuns()[0], (Args{"-v", "?"}));
}

// The choice is made from the arguments alone: a voice that isn't one of the tool's own, or an
// option it can't honour, goes to the system program unchanged.
TEST_F(ToolTest, SystemVoicesAndSayOnlyOptionsGoStraightToTheSystem) {
  FakeService service([](const SeenRequest&) { return CannedReply{200, "{}"}; });
  EXPECT_EQ(testing::runTool({"-v", "Alex", "hello"}, environment(service.port())).status, 7);
  EXPECT_EQ(testing::runTool({"-a", "Built-in", "hi"}, environment(service.port())).status, 7);
  // Not even the health check may have been made.
  EXPECT_TRUE(service.requests().empty());
  auto runs = sayRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (Args{"-v", "Alex", "hello"}));
  EXPECT_EQ(runs[1], (Args{"-a", "Built-in", "hi"}));
}

// The text was read from standard input before the fallback, so the system program couldn't read
// it again. It gets the text as an argument, with the surrounding blanks and line end removed, and
// "-f -" is gone.
TEST_F(ToolTest, WithoutTheServiceStandardInputIsHandedOnAfterDashes) {
  ToolRun run = testing::runTool({"-f", "-", "-r", "200"}, environment(deadPort()), "  hi\n");
  EXPECT_EQ(run.status, 7);
  ASSERT_EQ(sayRuns().size(), 1u);
  EXPECT_EQ(sayRuns()[0], (Args{"-r", "200", "--", "hi"}));
}

// Without words or a file the text comes from standard input. Nothing but blanks is no error, and
// it is noticed before the service is contacted.
TEST_F(ToolTest, EmptyTextEndsQuietly) {
  FakeService service([](const SeenRequest&) { return CannedReply{200, "{}"}; });
  ToolRun run = testing::runTool({}, environment(service.port()), " \n\t\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ToolTest, ReadsTheInputFileOrSaysWhyNot) {
  std::atomic<int> polls{0};
  FakeService service([&](const SeenRequest& request) { return readyService(request, polls, {200, R"({"id":"1"})"}); });
  // The literal is split because the F of "First" is a hexadecimal digit and would be taken into
  // the escape before it.
  voice::testing::writeFile(folder_.path() / "text.txt",
                            "\xEF\xBB\xBF"
                            "First line.\nSecond line.\n");
  EXPECT_EQ(testing::runTool({"-f", (folder_.path() / "text.txt").string()}, environment(service.port())).status, 0);
  ASSERT_EQ(service.requestsTo("/say").size(), 1u);
  std::string text = json::parse(service.requestsTo("/say")[0].body)["text"];
  // The byte order mark at the start is passed on with the text, and only the line end at the
  // close is removed.
  EXPECT_EQ(text,
            "\xEF\xBB\xBF"
            "First line.\nSecond line.");

  // A folder can be opened like a file but not read, so it takes another way to the same message
  // as the missing file.
  for (const std::string& path : {(folder_.path() / "missing.txt").string(), folder_.path().string()}) {
    ToolRun run = testing::runTool({"-f", path}, environment(service.port()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "voxsay: can't read " + path + "\n");
  }
  // The byte E9 alone is not valid UTF-8, and such a file is refused rather than sent with
  // replaced characters.
  voice::testing::writeFile(folder_.path() / "latin1.txt", "caf\xE9\n");
  EXPECT_EQ(testing::runTool({"-f", (folder_.path() / "latin1.txt").string()}, environment(service.port())).status, 1);
}

// With no service and no system program there is nothing left to speak with, so the message gives
// the path that was tried and the system's reason.
TEST_F(ToolTest, AMissingSystemProgramIsReported) {
  auto variables = environment(deadPort());
  variables["VOXSAY_SAY"] = (folder_.path() / "no-such-program").string();
  ToolRun run = testing::runTool({"hello"}, variables);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "voxsay: can't run " + variables["VOXSAY_SAY"] + ": No such file or directory\n");
}

// Help works without a service. The output has to end with a full stop and a single line end,
// which the tool adds to usageText().
TEST_F(ToolTest, HelpPrintsTheUsage) {
  ToolRun run = testing::runTool({"--help"}, environment(deadPort()));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: voxsay ", 0), 0u);
  EXPECT_EQ(run.out.substr(run.out.size() - 2), ".\n");
}

// Reads a whole audio file back: its settings and its samples as 16-bit values.
std::vector<short> readSamples(const std::filesystem::path& path, SF_INFO& info) {
  // libsndfile wants the format field to be 0 when a file is opened for reading, so what an
  // earlier call left there is cleared.
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  // Room for one value per frame, which is right for the mono files written here.
  std::vector<short> samples(static_cast<std::size_t>(info.frames));
  sf_readf_short(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

// Long text is sent in several requests and the answers are joined. Each answer begins with its
// number times 1000, so the samples read back show the order and any chunk lost or doubled.
TEST_F(ToolTest, WritesTheSpeechOfEveryChunkIntoOneFile) {
  std::atomic<int> speaks{0};
  FakeService service([&](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, R"({"setup":null})"};
    if (request.target == "/speak") {
      int n = ++speaks;
      // The odd byte is half a sample. It must be dropped, as keeping it would shift every sample
      // of the next chunk by one byte.
      return {200, wavOf({static_cast<int16_t>(n * 1000), -32768, 32767}) + "x"};  // a last odd byte
    }
    return {404, ""};
  });
  std::string longSentence;
  for (int i = 0; i < 400; ++i) longSentence += "word ";  // 2000 scalars
  // The ending picks the container whatever its case, and a name without an ending must work as
  // well.
  for (const char* name : {"out.wav", "OUT.AIF", "out.caf", "out"}) {
    SCOPED_TRACE(name);
    // Starts the numbering again, so each file is expected to hold the same nine samples.
    speaks = 0;
    auto path = folder_.path() / name;
    // An existing file must be replaced as a whole, not added to.
    voice::testing::writeFile(path, "old");
    ToolRun run = testing::runTool({"-o", path.string(), "Short one. " + longSentence}, environment(service.port()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(speaks, 3);  // the short sentence alone, then the long one in two parts
    SF_INFO info;
    std::vector<short> samples = readSamples(path, info);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    // The type and the sample format share one number, so a mask picks out the part to compare.
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    // Full scale stays full scale: clipped, never wrapped around.
    EXPECT_EQ(samples, (std::vector<short>{1000, -32768, 32767, 2000, -32768, 32767, 3000, -32768, 32767}));
  }
  SF_INFO info;
  readSamples(folder_.path() / "OUT.AIF", info);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_AIFF);
  // A request for a file has neither channel nor mode, since nothing is played or queued.
  auto first = json::parse(service.requestsTo("/speak")[0].body);
  EXPECT_EQ(first, (json{{"text", "Short one."}, {"voice", "jon"}, {"rate", 1.0}, {"language", "auto"}}));
}

// Nothing may touch the existing file before there is speech to write. Unlike when speaking, a
// voice that isn't set up ends with 1 here and doesn't fall back, while a refused language still
// does. A header without samples counts as no speech.
TEST_F(ToolTest, AFailedFileKeepsTheOldOneAndSaysWhy) {
  struct Case {
    CannedReply reply;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{503, R"j({"error":"voice not set up (missing)"})j"}, 1, "voxsay: voice not set up (missing)\n"},
      {{200, std::string(44, '\0')}, 1, "voxsay: the narrator couldn't make the speech\n"},
      {{400, R"({"error":"language must be one of [auto]"})"},
       7,
       "voxsay: language must be one of [auto]; using SAY\n"},
  };
  auto path = folder_.path() / "keep.wav";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    voice::testing::writeFile(path, "old");
    FakeService service([&](const SeenRequest& request) -> CannedReply {
      if (request.target == "/health") return {200, "{}"};
      return test.reply;
    });
    ToolRun run = testing::runTool({"-o", path.string(), "hello"}, environment(service.port()));
    EXPECT_EQ(run.status, test.status);
    EXPECT_EQ(run.err, withSayProgram(test.message));
    EXPECT_EQ(voice::testing::readFile(path), "old");
  }
  // The last run belongs to the last case, the only one that falls back. The script writes no
  // file, so the old content is still there after it too.
  EXPECT_EQ(sayRuns().back(), (Args{"-o", path.string(), "hello"}));

  FakeService service([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, "{}"};
    return {200, wavOf({1, 2, 3})};
  });
  // Speech arrives this time, so the failure is in writing. Both an uncompressed and an AAC name
  // must report it in the same words.
  for (const char* name : {"missing-folder/out.wav", "missing-folder/out.m4a"}) {
    ToolRun run = testing::runTool({"-o", (folder_.path() / name).string(), "hello"}, environment(service.port()));
    EXPECT_EQ(run.status, 1);
    // Only the beginning is compared, as the reason after the colon is left to the system or the
    // library.
    EXPECT_EQ(run.err.rfind("voxsay: can't write " + (folder_.path() / name).string() + ": ", 0), 0u) << run.err;
  }
}

// The speech is 50000 samples, or 100000 bytes as plain 16-bit sound, so the wav fails partway
// through. The old content can only survive if the tool writes somewhere else first and puts the
// result in place at the end.
TEST_F(ToolTest, AnOldFileSurvivesAWriteThatFails) {
  FakeService service([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, "{}"};
    return {200, wavOf(std::vector<int16_t>(50000, 100))};
  });
  for (const char* name : {"kept.wav", "kept.m4a"}) {
    SCOPED_TRACE(name);
    auto path = folder_.path() / name;
    voice::testing::writeFile(path, "old");
    // As on a full disk: the file can't grow past 1000 bytes.
    ToolRun run =
        testing::ToolProcess({"-o", path.string(), "hello"}, environment(service.port()), "", "", 1000).finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("voxsay: can't write " + path.string() + ": ", 0), 0u) << run.err;
    EXPECT_EQ(voice::testing::readFile(path), "old");
  }
  // A log of the script would be a fifth entry, so the count also shows that the tool didn't fall
  // back.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), std::filesystem::directory_iterator()),
            4);  // the script, its voice list and the two kept files: no temporary file left behind
}

// Each answer holds 24000 samples, one second of sound at the rate the tool writes. Only the start
// of the file is checked, enough to tell the two containers apart.
TEST_F(ToolTest, WritesAacFilesThatTheServiceSpeaks) {
  FakeService service([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, "{}"};
    return {200, wavOf(std::vector<int16_t>(24000, 1000))};
  });
  for (const char* name : {"out.m4a", "OUT.AAC"}) {
    SCOPED_TRACE(name);
    auto path = folder_.path() / name;
    ToolRun run = testing::runTool({"-o", path.string(), "hello"}, environment(service.port()));
    ASSERT_EQ(run.status, 0) << run.err;
    std::string bytes = voice::testing::readFile(path);
    // Makes sure that the bytes looked at below exist.
    ASSERT_GT(bytes.size(), 8u);
    // The character after the dot tells the names apart. An MP4 file has "ftyp" after its first
    // four bytes, while a bare AAC stream starts with the sync byte FF. The cast is needed because
    // a signed char would compare as -1.
    if (name[4] == 'm')
      EXPECT_EQ(bytes.substr(4, 4), "ftyp");
    else
      EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
  }
}

// Speaking and writing a file reach the service by different requests, and both must name the
// program that is really run, here the script from VOXSAY_SAY.
TEST_F(ToolTest, TheFallbackMessageNamesTheProgramRun) {
  FakeService service([](const SeenRequest& request) -> CannedReply {
    if (request.target == "/health") return {200, "{}"};
    return {400, R"({"error":"language must be one of [auto]"})"};  // to "/say" and "/speak"
  });
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "-o" : "say");
    // No voice in the list speaks "xx", so the fallback has to go ahead without one.
    Args args = {"-l", "xx", "hello"};
    if (toFile) args = {"-o", (folder_.path() / "out.wav").string(), "-l", "xx", "hello"};
    ToolRun run = testing::runTool(args, environment(service.port()));
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.err, "voxsay: language must be one of [auto]; using " + sayScript_.string() + "\n");
  }
}

}  // namespace
}  // namespace quillen::voxsay
