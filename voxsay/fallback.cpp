/*
 * Replaces this process by the system speech program, if need be after choosing a voice for a
 * language. For anything but "auto", fallBack strips the voice options, and systemVoice runs the
 * program once with "-v ?" and reads its output through a pipe. parseVoiceList turns that text
 * into entries and chooseVoice picks one, which goes in front of the remaining arguments. With no
 * match the program is started without the stripped options. Both ways end in execSay, which does
 * not return.
 */
#include "voxsay/fallback.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "voxsay/text.h"

extern char** environ;

namespace quillen::voxsay {
namespace {

// A voice list is a few kilobytes; more than this is not one.
constexpr std::size_t maxListingBytes = std::size_t{4} << 20;

// The pointers borrow from program and args, so both must outlive the vector and stay unchanged.
// The closing null marks the end for execv and posix_spawn.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> vector;
  vector.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : args) vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);
  return vector;
}

// The non-empty parts of `text` between "_".
std::vector<std::string_view> parts(std::string_view text) {
  // The views point into the caller's text. "zh__tw" gives "zh" and "tw", since the empty stretch
  // between them fails the end > start test.
  std::vector<std::string_view> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('_', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) found.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

std::string firstPart(std::string_view text) {
  auto found = parts(text);
  return found.empty() ? std::string() : std::string(found.front());
}

}  // namespace

bool isNoveltyVoice(std::string_view name) {
  static constexpr const char* novelty[] = {"Albert",    "Bad News", "Bahh",      "Bells",  "Boing",
                                            "Bubbles",   "Cellos",   "Good News", "Jester", "Organ",
                                            "Superstar", "Trinoids", "Whisper",   "Wobble", "Zarvox"};
  for (const char* voice : novelty) {
    if (name == voice) return true;
  }
  return false;
}

std::string sayProgram(const std::map<std::string, std::string>& environment) {
  if (auto found = environment.find("VOXSAY_SAY"); found != environment.end() && !found->second.empty()) {
    return found->second;
  }
  std::filesystem::path builtIn(VOXSAY_SAY_PROGRAM);
  // An absolute path is used as it is. Otherwise "../lib/say" for an executable in /opt/bin
  // becomes "/opt/lib/say".
  if (builtIn.is_absolute()) return builtIn.string();
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return builtIn.string();
  return (self.parent_path() / builtIn).lexically_normal().string();
}

void execSay(const std::string& program, const std::vector<std::string>& args) {
  // A successful exec discards whatever still sits in the stdio buffers, so they are written out
  // first.
  std::fflush(nullptr);
  std::vector<char*> argv = argumentVector(program, args);
  ::execv(program.c_str(), argv.data());
  // Saved at once, because building and printing the message may change errno.
  int reason = errno;
  warn("can't run " + program + ": " + std::strerror(reason));
  std::fflush(nullptr);
  std::_Exit(1);
}

void fallBack(const std::string& program, const std::vector<std::string>& args, const std::string& language) {
  // No else is needed, as execSay never returns.
  if (asciiLowerCased(language) == "auto") execSay(program, args);
  std::vector<std::string> kept = withoutVoiceOptions(args);
  if (auto voice = systemVoice(program, language)) {
    // The voice goes first so that it stays ahead of the words and of any "--": {"-v", "jon",
    // "--", "-x"} becomes {"-v", <voice>, "--", "-x"}.
    std::vector<std::string> withVoice = {"-v", *voice};
    withVoice.insert(withVoice.end(), kept.begin(), kept.end());
    execSay(program, withVoice);
  }
  execSay(program, kept);
}

std::vector<std::string> withoutVoiceOptions(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (argument == "-v" || argument == "--voice") {
      // When "-v" is the last argument, i moves past the end and the loop simply stops.
      ++i;  // and its value
      continue;
    }
    // Drops the joined forms, such as "--voice=jon" and "-vjon", which carry their value with
    // them.
    if (argument.rfind("--voice=", 0) == 0 || (argument.rfind("-v", 0) == 0 && argument.size() > 2)) continue;
    kept.push_back(argument);
  }
  return kept;
}

std::vector<SystemVoice> parseVoiceList(std::string_view listing) {
  std::vector<SystemVoice> voices;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    std::size_t mark = line.find(" #");
    if (line.empty() || mark == std::string_view::npos) continue;
    std::string_view head = trimSpacesAndTabs(line.substr(0, mark));
    // Names may contain spaces, so the last space divides name from locale: "Bad News en_US  #
    // Hello" gives "Bad News" and "en_US".
    std::size_t space = head.rfind(' ');
    if (space == std::string_view::npos) continue;
    std::string_view name = trimSpacesAndTabs(head.substr(0, space));
    if (name.empty() || isNoveltyVoice(name)) continue;
    voices.push_back({std::string(name), asciiLowerCased(head.substr(space + 1))});
  }
  return voices;
}

std::optional<std::string> chooseVoice(const std::vector<SystemVoice>& voices, std::string_view language) {
  // Brings the code into the form of the listed locales: "pt-BR" becomes "pt_br".
  std::string want = asciiLowerCased(language);
  for (char& c : want) {
    if (c == '-') c = '_';
  }
  std::string base = firstPart(want);
  for (const SystemVoice& voice : voices) {
    if (voice.locale == want) return voice.name;
  }
  auto wantParts = parts(want);
  if (wantParts.size() >= 2) {
    // "zh-Hant-TW" yields "zh_hant" here, and zh_tw is tried across the whole list before zh_hk.
    std::string script = std::string(wantParts[0]) + "_" + std::string(wantParts[1]);
    std::vector<std::string> aliases;
    if (script == "zh_hant") aliases = {"zh_tw", "zh_hk"};
    if (script == "zh_hans") aliases = {"zh_cn"};
    for (const std::string& alias : aliases) {
      for (const SystemVoice& voice : voices) {
        if (voice.locale == alias) return voice.name;
      }
    }
  }
  // For "fr", fr_fr wins even if fr_ca is listed earlier; without it, the first French voice in
  // list order is taken. A region that is not listed also ends here, so "pt-BR" can get a pt_pt
  // voice.
  const SystemVoice* firstOfLanguage = nullptr;
  for (const SystemVoice& voice : voices) {
    if (firstPart(voice.locale) != base) continue;
    if (voice.locale == base + "_" + base) return voice.name;
    if (!firstOfLanguage) firstOfLanguage = &voice;
  }
  if (firstOfLanguage) return firstOfLanguage->name;
  return std::nullopt;
}

std::optional<std::string> systemVoice(const std::string& program, const std::string& language) {
  // Unsuitable codes are turned away before a process is started.
  if (language.empty() || language.size() > 35) return std::nullopt;
  for (char c : language) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }

  int pipeEnds[2];
  // The child's exec closes both original pipe ends through O_CLOEXEC, while the copy made on its
  // standard output stays open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"-v", "?"};
  std::vector<char*> argv = argumentVector(program, args);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent closes its write end right after this; while it stayed open, the read loop below
  // would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return std::nullopt;
  }
  std::string listing;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit, output is still read but dropped, so the child never blocks on a full pipe.
    // The last append may overshoot the limit by less than one buffer.
    if (listing.size() < maxListingBytes) listing.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  // Collects the child so that no zombie remains. Its exit status is ignored, and whatever it
  // printed is used.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  return chooseVoice(parseVoiceList(utf8Lossy(listing)), language);
}

}  // namespace quillen::voxsay
