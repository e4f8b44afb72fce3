// The command line every benchmark shares: --threads N, --quick, --help and,
// for those that run a model, a folder option naming one to use and, where the
// benchmark offers it, --bits 4|8.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quillen::bench {

struct BenchOptions {
  int threads = 8;               // threads of the array layer's pool
  bool quick = false;            // a short run, for smoke tests
  std::filesystem::path folder;  // empty: the benchmark makes its own voice
  int bits = 8;                  // weight width, where --bits is taken
};

// Parses argv. `usage` is printed on --help (exit 0) and on a bad argument
// (exit 2, on stderr, after a line naming the argument); `folderFlag` is the
// folder option's spelling ("--model", "--voice"), or empty for none; `takesBits`
// accepts --bits 4 or 8.
inline BenchOptions parseBenchOptions(int argc, char** argv, const char* name, const char* usage,
                                      std::string_view folderFlag = {}, bool takesBits = false) {
  BenchOptions options;
  auto fail = [&](const char* why, const char* argument) {
    std::fprintf(stderr, "%s: %s %s\n%s", name, why, argument, usage);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (argument == "--quick") {
      options.quick = true;
    } else if (argument == "--threads" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.threads);
      if (error != std::errc() || end != value.data() + value.size() || options.threads < 1 || options.threads > 256)
        fail("--threads needs a number from 1 to 256, not", argv[i]);
    } else if (takesBits && argument == "--bits" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value != "4" && value != "8") fail("--bits needs 4 or 8, not", argv[i]);
      options.bits = value == "4" ? 4 : 8;
    } else if (!folderFlag.empty() && argument == folderFlag && i + 1 < argc) {
      options.folder = argv[++i];
    } else {
      fail("unknown argument", argv[i]);
    }
  }
  return options;
}

}  // namespace quillen::bench
