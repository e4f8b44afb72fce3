// The voxsay program flow: list voices, stop speech, speak through the voice
// service (waiting for the end, stopping it on an interrupt), write an audio file,
// or hand the job to the system speech program.
//
//   int main(int argc, char** argv) { return runTool({argv + 1, argv + argc}, environmentSnapshot()); }
//
// `runTool` runs on the main thread once per process: it may replace the process
// (fallback), block SIGINT and SIGTERM and start the interrupt watcher. The other
// functions are pure and serve it and its tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "voxsay/options.h"

namespace quillen::voxsay {

using Environment = std::map<std::string, std::string>;

// Words per minute that count as rate 1.0.
inline constexpr double normalWPM = 175.0;

// The process environment, read once.
Environment environmentSnapshot();

// Runs the tool and gives its exit status: 0 success, 1 error, 128 + signal when
// interrupted while waiting (or never returns, having become the system speech program).
int runTool(const std::vector<std::string>& args, const Environment& environment);

// The playback channel: `explicitName` when not empty, else the first terminal
// variable set (VOXSAY_CHANNEL as it is, the others as «tmux_pane:%3»), else the
// name of the first standard stream that is a terminal, else "cli".
// `terminalName(fd)` gives the terminal's path name, or none.
std::string channelName(const std::optional<std::string>& explicitName, const Environment& environment,
                        const std::function<std::optional<std::string>(int)>& terminalName);

// Words per minute as the service's rate: 1.0 at `normalWPM`, kept within 0.5 to 2.0.
double rateFor(std::optional<double> rateWPM);

// The arguments the system speech program gets on fallback; text read from
// standard input is handed to it after "--" in place of "-f".
std::vector<std::string> sayArgsFor(const Options& options, const std::string& text);

}  // namespace quillen::voxsay
