/*
 * Decides whether the voice service or the system speech program handles a call, and carries it
 * through. Arguments and environment become options, a voice and a channel; then come the
 * hand-offs that need no text, listing, stopping, reading the text, and at last the request to the
 * service. When the service can't take the job, control passes to `fallBack` with arguments
 * prepared beforehand. The flow relies on `execSay` and `fallBack` not returning: the code after
 * them uses values, such as the reply, that exist only if they weren't called.
 */
#include "voxsay/tool.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "voxsay/audio_file.h"
#include "voxsay/client.h"
#include "voxsay/fallback.h"
#include "voxsay/text.h"

extern char** environ;

namespace quillen::voxsay {
namespace {

// The order is the order of preference. A tmux pane comes before the terminal's own variables,
// which several panes may share.
constexpr const char* channelVariables[] = {"VOXSAY_CHANNEL",  "TMUX_PANE",    "ITERM_SESSION_ID", "TERM_SESSION_ID",
                                            "KITTY_WINDOW_ID", "WEZTERM_PANE", "WT_SESSION"};

// An unset variable gives none and a set but empty one gives "", so callers that treat both alike
// must test for empty too.
std::optional<std::string> variable(const Environment& environment, const char* name) {
  auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> terminalOf(int fd) {
  if (!::isatty(fd)) return std::nullopt;
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0 || !*name) return std::nullopt;
  return std::string(name);
}

bool writeOut(const std::string& text) {
  // fwrite may only fill the buffer, so a full disk or closed pipe may not show until the flush.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Reads a whole file descriptor; false on a read error.
bool readAll(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool narratorReady(const ServiceClient& client) {
  std::optional<Reply> reply = client.request("GET", "/health", std::nullopt, 15);
  if (!reply || reply->code != 200) return false;
  nlohmann::json health = objectOf(reply->data);
  auto setup = health.find("setup");
  // A 200 reply isn't enough: a "setup" value other than null means the service can't speak yet.
  return setup == health.end() || setup->is_null();
}

// Blocks SIGINT and SIGTERM and stops the item when one arrives, then ends the process.
void watchInterrupts(const ServiceClient& client, const std::string& id) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the thread starts, which inherits this mask. sigwait needs the signals
  // blocked, and a thread with them unblocked could take one and end the process before the stop
  // request is sent.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The detached thread outlives this call, so it holds its own copies of the client and id.
  std::thread([client, id, signals] {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {}
    client.request("POST", "/stop", nlohmann::json{{"id", id}}, 3);
    // _Exit doesn't promise to flush stdio buffers, hence the explicit flush. SIGINT, which is 2,
    // gives status 130.
    std::fflush(nullptr);
    std::_Exit(128 + signal);
  }).detach();
}

// Polls every 100 ms while the item is queued or playing. A failed status request ends the wait
// with 1; any state other than those two and "failed", or none at all, counts as finished.
int waitForSpeech(const ServiceClient& client, const std::string& id) {
  watchInterrupts(client, id);
  for (;;) {
    std::optional<Reply> reply = client.request("GET", "/say/status?id=" + id, std::nullopt, 5);
    if (!reply || reply->code != 200) return 1;
    nlohmann::json status = objectOf(reply->data);
    std::optional<std::string> state = textAt(status, "state");
    if (state == "queued" || state == "playing") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (state == "failed") {
      warn(textAt(status, "error").value_or("the speech failed"));
      return 1;
    }
    return 0;
  }
}

}  // namespace

Environment environmentSnapshot() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));  // the first one wins, as getenv
  }
  return environment;
}

std::string channelName(const std::optional<std::string>& explicitName, const Environment& environment,
                        const std::function<std::optional<std::string>(int)>& terminalName) {
  if (explicitName && !explicitName->empty()) return *explicitName;
  for (const char* name : channelVariables) {
    std::optional<std::string> value = variable(environment, name);
    if (!value || value->empty()) continue;
    if (std::string(name) == "VOXSAY_CHANNEL") return *value;
    // The prefix keeps equal values of different variables apart: "kitty_window_id:1" is not
    // "wezterm_pane:1".
    return asciiLowerCased(name) + ":" + *value;
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (auto terminal = terminalName(fd)) return *terminal;
  }
  return "cli";
}

double rateFor(std::optional<double> rateWPM) {
  double rate = rateWPM.value_or(normalWPM) / normalWPM;
  // NaN compares false with both limits and would slip through them. For other values, 60 words
  // per minute gives about 0.34 and is raised to 0.5, while 350 gives exactly 2.0.
  if (std::isnan(rate)) return 0.5;
  if (rate < 0.5) return 0.5;
  if (rate > 2.0) return 2.0;
  return rate;
}

std::vector<std::string> sayArgsFor(const Options& options, const std::string& text) {
  bool fromFile = options.inputFile && *options.inputFile != "-";
  // The system program can get words or a named file by itself. Standard input has already been
  // consumed by now, so its text must travel as an argument.
  if (!options.words.empty() || fromFile) return options.forSay;
  std::vector<std::string> args;
  const std::vector<std::string>& given = options.forSay;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& argument = given[i];
    if ((argument == "-f" || argument == "--input-file") && i + 1 < given.size()) {
      ++i;  // and its value
      continue;
    }
    if (argument.rfind("--input-file=", 0) == 0 || argument == "-f-") continue;
    args.push_back(argument);
  }
  // Keeps text that begins with a dash from being taken for an option. With "Hi" read from
  // standard input, "-f - -r 200" becomes "-r 200 -- Hi".
  args.push_back("--");
  args.push_back(text);
  return args;
}

int runTool(const std::vector<std::string>& args, const Environment& environment) {
  const ServiceClient client(portFromEnvironment(environment));
  const Options options = parse(args);
  const std::string say = sayProgram(environment);

  if (options.help) return writeOut(usageText() + "\n") ? 0 : 1;

  std::string voice =
      asciiLowerCased(options.voice ? *options.voice : variable(environment, "VOXSAY_VOICE").value_or("jon"));
  bool listing = options.listVoices || voice == "?";
  if (options.sayOnly) execSay(say, options.forSay);
  bool ours = false;
  for (const std::string& name : ourVoices()) ours = ours || name == voice;
  // Handing over before standard input is read leaves it whole for the system program, so the
  // arguments can go unchanged.
  if (!ours && !listing) execSay(say, options.forSay);

  if (listing) {
    if (!narratorReady(client)) execSay(say, {"-v", "?"});
    std::string lines;
    for (const std::string& name : ourVoices()) {
      // Pads names to 20 columns, so "jon" gets 17 spaces. The size test keeps the unsigned
      // subtraction from wrapping on longer names.
      lines += name + std::string(name.size() < 20 ? 20 - name.size() : 0, ' ') + "en_US    # Quillen voice\n";
    }
    return writeOut(lines) ? 0 : 1;
  }

  std::string channel = channelName(options.channel, environment, terminalOf);

  // Stopping everything wins over stopping one channel. The reply is ignored, so the status is 0
  // even when no service answers.
  if (options.stopAll || options.stop) {
    nlohmann::json body = options.stopAll ? nlohmann::json{{"all", true}} : nlohmann::json{{"channel", channel}};
    client.request("POST", "/stop", body, 5);
    return 0;
  }

  std::string text;
  if (!options.words.empty()) {
    for (std::size_t i = 0; i < options.words.size(); ++i) {
      if (i) text += ' ';
      text += options.words[i];
    }
  } else if (options.inputFile && *options.inputFile != "-") {
    std::string bytes;
    int fd = ::open(options.inputFile->c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && readAll(fd, bytes);
    if (fd >= 0) ::close(fd);
    // A named file must be well-formed UTF-8, whereas words and standard input are repaired below.
    if (!read || !isValidUtf8(bytes)) {
      warn("can't read " + *options.inputFile);
      return 1;
    }
    text = std::move(bytes);
  } else {
    std::string bytes;
    readAll(STDIN_FILENO, bytes);
    text = std::move(bytes);
  }
  // Arguments may hold any bytes on Linux; the service only takes UTF-8.
  text = trimWhiteSpace(utf8Lossy(text));
  // Nothing to say is a success, and neither the service nor the fallback is bothered.
  if (text.empty()) return 0;

  double rate = rateFor(options.rateWPM);
  // A language option wins even when empty; the variable counts only when it has a value.
  std::string language = "auto";
  if (options.language) {
    language = *options.language;
  } else if (auto fromEnvironment = variable(environment, "VOXSAY_LANGUAGE");
             fromEnvironment && !fromEnvironment->empty()) {
    language = *fromEnvironment;
  }
  std::vector<std::string> sayArgs = sayArgsFor(options, text);

  if (!narratorReady(client)) fallBack(say, sayArgs, language);

  if (options.output) {
    // A status means the file job is settled, whether well or badly; none sends it to the
    // fallback.
    if (std::optional<int> status = writeFile(client, text, voice, rate, language, *options.output, say))
      return *status;
    fallBack(say, sayArgs, language);
  }

  nlohmann::json request = {{"text", text},         {"voice", voice},
                            {"rate", rate},         {"channel", channel},
                            {"language", language}, {"mode", options.queue ? "queue" : "replace"}};
  std::optional<Reply> reply = client.request("POST", "/say", request, 15);
  if (!reply) fallBack(say, sayArgs, language);
  nlohmann::json body = objectOf(reply->data);
  std::optional<std::string> error = textAt(body, "error");
  if (reply->code == 200) {
    // A 200 reply without an id isn't accepted as success and ends in the warning below.
    if (std::optional<std::string> id = textAt(body, "id")) return options.wait ? waitForSpeech(client, *id) : 0;
  }
  // Just the 400 replies whose error begins with "language" go to the system program; others are
  // reported, with status 1.
  if (reply->code == 400 && error && error->rfind("language", 0) == 0) {
    warn(*error + "; using " + say);
    fallBack(say, sayArgs, language);
  }
  if (reply->code == 503) fallBack(say, sayArgs, language);
  warn(error ? *error : "the narrator refused (" + std::to_string(reply->code) + ")");
  return 1;
}

}  // namespace quillen::voxsay
