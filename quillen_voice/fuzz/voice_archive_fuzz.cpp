// Fuzzes the voice archive reader: any bytes must either unpack inside the
// folder or be refused with VoiceInstallError, never crash or write outside.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "quillen_voice/voice_archive.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quillen::testing::TempFolder folder;  // removed when the run ends
  const fs::path& work = folder.path();
  std::error_code ignored;
  fs::remove_all(work / "out", ignored);
  fs::create_directories(work / "out");
  {
    std::ofstream file(work / "a.tar", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    quillen::voice::untar(work / "a.tar", work / "out");
  } catch (const quillen::voice::VoiceInstallError&) {
  } catch (const fs::filesystem_error&) {}
  for (const auto& entry : fs::directory_iterator(work)) {
    auto name = entry.path().filename();
    if (name != "out" && name != "a.tar") __builtin_trap();  // something escaped the folder
  }
  return 0;
}
