// The voice archive reader and installer against hand-made tar streams (to show
// each refusal) and against archives packed by tools/make-voice-archive.
#include "quillen_voice/voice_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillen_voice/platform/sha256.h"
#include "quillen_voice/tests/service_harness.h"

namespace quillen::voice {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// One entry for tarBytes, which writes the fields as given, so a test can ask for paths and sizes
// a real packer would refuse. The type is the ustar type flag: '0' is a regular file, '2' a
// symbolic link, '3' a character device and '5' a folder.
struct TarMember {
  TarMember(std::string name, std::string data, char type = '0', std::string sizeField = "", std::string prefix = "")
      : name(std::move(name)),
        data(std::move(data)),
        type(type),
        sizeField(std::move(sizeField)),
        prefix(std::move(prefix)) {}
  std::string name;
  std::string data;
  char type;
  std::string sizeField;  // empty: the data's size in octal
  // Fills the ustar prefix field, which a reader joins to the name with a slash: "deep/prefix" and
  // "name.bin" give deep/prefix/name.bin. Keep it within that field's 155 bytes, since tarBytes
  // copies its full length.
  std::string prefix;
};

// Eleven octal digits with leading zeros, so that with a zero byte after them they fill the
// 12-byte size field: 10 becomes "00000000012".
std::string octal(std::size_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%011zo", value);
  return text;
}

// Lays out each member as a 512-byte header, its data and zero padding, then adds the zero blocks
// that end an archive. Just the name, size, type and prefix are set; magic, checksum and mode stay
// zero, so these tests count on the reader not asking for them. With endBlocks 0 the stream stops
// right after the last member.
std::string tarBytes(const std::vector<TarMember>& members, int endBlocks = 2) {
  std::string out;
  for (const auto& member : members) {
    std::string block(512, '\0');
    // The ustar name field has 100 bytes; a longer name is cut there without notice.
    std::memcpy(&block[0], member.name.data(), std::min<std::size_t>(member.name.size(), 100));
    std::string size = member.sizeField.empty() ? octal(member.data.size()) : member.sizeField;
    std::memcpy(&block[124], size.data(), std::min<std::size_t>(size.size(), 12));
    block[156] = member.type;
    std::memcpy(&block[345], member.prefix.data(), member.prefix.size());
    // Pads the data to a whole block: 5 bytes get 507 zeros. The outer modulo keeps data that
    // already fills its blocks, or is empty, from gaining a block of zeros, which would read as
    // the end of the archive.
    out += block + member.data + std::string((512 - member.data.size() % 512) % 512, '\0');
  }
  return out + std::string(512 * static_cast<std::size_t>(endBlocks), '\0');
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

// The data given here need not be what the archive holds: a test gets a digest mismatch by passing
// different bytes for the same path.
std::string manifestFor(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  // Starting from an object makes an empty list come out as {} and not null.
  nlohmann::json listed = nlohmann::json::object();
  for (const auto& [key, data] : files) listed[key] = {{"sha256", sha256Of(data)}, {"size", data.size()}};
  return nlohmann::json{{"name", name}, {"files", listed}}.dump();
}

// Turns the outcome of unpack into text that a test can compare: the message of a
// VoiceInstallError, or an empty string on success. Any other exception passes through and fails
// the test. The default name is the one the manifests in these tests carry.
std::string unpackError(const fs::path& archive, const fs::path& target, const fs::path& root,
                        const std::string& name = "v.tar") {
  try {
    unpack(archive, name, target, root);
  } catch (const VoiceInstallError& error) {
    return error.what();
  }
  return "";
}

// Sorted because a directory iterator gives no fixed order. It doesn't descend into subfolders,
// which is enough to show whether a staging folder was left beside the voice.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Sha256, KnownDigestsOfTextAndFile) {
  EXPECT_EQ(sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempFolder temp;
  writeFile(temp.path() / "empty", "");
  EXPECT_EQ(platform::sha256OfFile(temp.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(platform::sha256OfFile(temp.path() / "absent"), std::system_error);
}

// Each case gets its own temporary folder and must fail with its exact reason.
TEST(Untar, RefusesUnsafeOrBrokenArchives) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // One header and one padded data block, 1024 bytes with no end block. Its first 700 bytes, used
  // below, stop inside the padding, as the data ends at 512 + 5 = 517.
  std::string cut = tarBytes({{"a.txt", "hello"}}, 0);
  // The link case shows that paths are checked before the type matters, since a link with a
  // harmless path is skipped without an error. In the last case the size is octal 77777777, which
  // is 16777215 bytes, far more than the stream holds.
  std::vector<Case> cases = {
      {"absolute path", tarBytes({{"/etc/passwd", "x"}}), "bad path"},
      {"parent part", tarBytes({{"a/../../escape", "x"}}), "bad path"},
      {"parent in prefix", tarBytes({{"b", "x", '0', "", ".."}}), "bad path"},
      {"only slashes", tarBytes({{"//", "x"}}), "bad path"},
      {"link with a parent path", tarBytes({{"../link", "", '2'}}), "bad path"},
      {"size not octal", tarBytes({{"a", "x", '0', "12x"}}), "bad header"},
      {"negative size", tarBytes({{"a", "x", '0', "-1"}}), "bad header"},
      {"no end block", cut, "cut short"},
      {"half a header", cut.substr(0, 700), "cut short"},
      {"data cut", tarBytes({{"a", std::string(1000, 'z')}}, 0).substr(0, 900), "cut short"},
      {"size beyond the file", tarBytes({{"a", "x", '0', "77777777"}}), "cut short"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    writeFile(temp.path() / "a.tar", c.bytes);
    fs::create_directories(temp.path() / "out");
    try {
      untar(temp.path() / "a.tar", temp.path() / "out");
      // Reached when untar returns normally. The message check sits in the catch, so without this
      // line an accepted archive would pass the test.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const VoiceInstallError& error) {
      EXPECT_EQ(error.what(), "the voice download couldn't be unpacked (" + c.error + ")") << c.what;
    }
    // From inside "out", a/../../escape resolves to this path beside it.
    EXPECT_FALSE(fs::exists(temp.path() / "escape")) << c.what;
  }
}

TEST(Untar, ReadsMembersAsCommonWritersMakeThem) {
  TempFolder temp;
  std::string ten = "0123456789";
  // Ends with a single zero block, which must be enough to stop the reader before the text
  // appended below.
  std::string bytes = tarBytes({{"./dot/file.txt", "dot"},
                                {"tool//size.txt", ten, '0', "12 "},  // "12 " then zero bytes: octal 10
                                {"link", "", '2'},
                                {"dev", "", '3'},
                                {"folder", "", '5'},
                                {"name.bin", "long", '0', "", "deep/prefix"},
                                {"again.txt", "first"},
                                {"again.txt", "second"}},
                               1);
  bytes += "garbage after the end block is never read";
  writeFile(temp.path() / "a.tar", bytes);
  fs::path out = temp.path() / "out";
  fs::create_directories(out);
  UntarResult files = untar(temp.path() / "a.tar", out);

  // Eight members give four entries: the link, the device and the folder aren't listed, and the
  // two again.txt members share one key.
  ASSERT_EQ(files.size(), 4u);
  // Keys keep a leading "./" as written, while a doubled slash shrinks to one, as the next key
  // shows.
  EXPECT_EQ(files.at("./dot/file.txt").size, 3);
  EXPECT_EQ(files.at("tool/size.txt").size, 10);
  EXPECT_EQ(readFile(out / "tool/size.txt"), ten);
  EXPECT_EQ(files.at("tool/size.txt").sha256, sha256Of(ten));
  EXPECT_EQ(readFile(out / "deep/prefix/name.bin"), "long");
  // A repeated name overwrites the file, and the recorded digest must follow the bytes now on
  // disk.
  EXPECT_EQ(readFile(out / "again.txt"), "second");
  EXPECT_EQ(files.at("again.txt").sha256, sha256Of("second"));
  // symlink_status looks at the link itself. A plain exists would follow it, and a dangling link
  // would then look absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "dev")));
  EXPECT_TRUE(fs::is_directory(out / "folder"));
  // The mode must be exactly 0644. The headers here carry a zero mode, so it can't come from the
  // archive.
  EXPECT_EQ(fs::status(out / "again.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(Untar, InvalidUtf8InANameIsReplacedInTheKey) {
  TempFolder temp;
  writeFile(temp.path() / "a.tar", tarBytes({{"bad\xff.txt", "x"}}));
  fs::create_directories(temp.path() / "out");
  UntarResult files = untar(temp.path() / "a.tar", temp.path() / "out");
  // The byte 0xFF never occurs in UTF-8; the key has U+FFFD in its place, which is the three bytes
  // EF BF BD.
  EXPECT_EQ(files.count("bad\xEF\xBF\xBD.txt"), 1u);
}

// Keeps the archive and the voice folder side by side in one temporary folder. The tests mostly
// pass that folder as the install root too, so anything unpack leaves behind shows up in its
// listing.
class Unpack : public ::testing::Test {
 protected:
  fs::path archive() { return temp.path() / "incoming.tar"; }
  fs::path voice() { return temp.path() / "voice"; }
  void writeArchive(const std::vector<TarMember>& members) { writeFile(archive(), tarBytes(members)); }
  TempFolder temp;
};

TEST_F(Unpack, ManifestChecks) {
  std::string config = "{\"languages\": {}}";
  struct Case {
    const char* what;
    std::string manifest;
    std::string error;  // empty: accepted
  };
  // Hex digits in a manifest may be in either case, so the same digest in capitals must still
  // match.
  nlohmann::json upper = nlohmann::json::parse(manifestFor("v.tar", {{"config.json", config}}));
  std::string digest = upper["files"]["config.json"]["sha256"];
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["files"]["config.json"]["sha256"] = digest;
  // The digest stays right and just the size is wrong (3 instead of 17), so the size must be
  // compared as well.
  nlohmann::json wrongSize = nlohmann::json::parse(manifestFor("v.tar", {{"config.json", config}}));
  wrongSize["files"]["config.json"]["size"] = 3;
  nlohmann::json oversized = nlohmann::json::parse(manifestFor("v.tar", {{"config.json", config}}));
  // Still valid JSON with the right name and files; the padding alone takes it over the size
  // limit.
  oversized["padding"] = std::string(maxManifestBytes, ' ');
  // The list of files is a minimum: a file in the archive that the manifest doesn't name is
  // accepted, but a named file that is absent or differs is refused.
  std::vector<Case> cases = {
      {"good", manifestFor("v.tar", {{"config.json", config}}), ""},
      {"upper-case digest", upper.dump(), ""},
      {"extra file not listed", manifestFor("v.tar", {}), ""},
      {"other archive name", manifestFor("other.tar", {{"config.json", config}}), "no manifest"},
      {"not JSON", "{", "no manifest"},
      {"files not an object", R"({"name": "v.tar", "files": []})", "no manifest"},
      {"larger than an installed manifest may be", oversized.dump(), "no manifest"},
      {"an entry not an object", R"({"name": "v.tar", "files": {"config.json": 1}})", "no manifest"},
      {"listed but missing", manifestFor("v.tar", {{"config.json", config}, {"missing.bin", "m"}}),
       "missing.bin doesn't match"},
      {"wrong digest", manifestFor("v.tar", {{"config.json", "other"}}), "config.json doesn't match"},
      {"wrong size", wrongSize.dump(), "config.json doesn't match"},
  };
  for (const auto& c : cases) {
    // Clears the voice an accepted case installed, so that the check for no voice after a refusal
    // means something.
    fs::remove_all(voice());
    writeArchive({{"manifest.json", c.manifest}, {"config.json", config}});
    std::string error = unpackError(archive(), voice(), temp.path());
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
      EXPECT_EQ(readFile(voice() / "config.json"), config) << c.what;
    } else {
      EXPECT_EQ(error, "the voice download couldn't be unpacked (" + c.error + ")") << c.what;
      EXPECT_FALSE(fs::exists(voice())) << c.what;
    }
    // The archive itself stays in place either way, and no staging folder may remain.
    EXPECT_EQ(entries(temp.path()), (c.error.empty() ? std::vector<std::string>{"incoming.tar", "voice"}
                                                     : std::vector<std::string>{"incoming.tar"}))
        << c.what;
  }
}

TEST_F(Unpack, NoManifestAtAll) {
  writeArchive({{"config.json", "{}"}});
  // A missing manifest gets the same message as an unusable one.
  EXPECT_EQ(unpackError(archive(), voice(), temp.path()), "the voice download couldn't be unpacked (no manifest)");
}

// old-only.bin is in the old voice but not in the archive, so it tells a replaced folder from a
// merged one.
TEST_F(Unpack, InstallOverAnExistingVoiceLeavesOnlyTheNewOne) {
  writeFile(voice() / "config.json", "old");
  writeFile(voice() / "old-only.bin", "old");
  writeArchive({{"manifest.json", manifestFor("v.tar", {{"config.json", "new"}})}, {"config.json", "new"}});
  EXPECT_EQ(unpackError(archive(), voice(), temp.path()), "");
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"incoming.tar", "voice"}));
  EXPECT_EQ(entries(voice()), (std::vector<std::string>{"config.json", "manifest.json"}));
  EXPECT_EQ(readFile(voice() / "config.json"), "new");
}

TEST_F(Unpack, RefusedArchiveLeavesTheOldVoiceUntouched) {
  writeFile(voice() / "config.json", "old");
  // The bad member comes after a good one, so the staging folder already holds files.
  writeArchive(
      {{"manifest.json", manifestFor("v.tar", {{"config.json", "new"}})}, {"config.json", "new"}, {"/abs", "x"}});
  EXPECT_EQ(unpackError(archive(), voice(), temp.path()), "the voice download couldn't be unpacked (bad path)");
  // The partly filled staging folder must be gone too.
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"incoming.tar", "voice"}));
  EXPECT_EQ(readFile(voice() / "config.json"), "old");
}

TEST_F(Unpack, AFileRewrittenThroughADotPathNoLongerMatchesItsEarlierEntry) {
  // The manifest vouches for the first bytes of config.json; "./config.json" then
  // replaces them on disk, so the listed entry must not pass on the stale digest.
  writeFile(voice() / "config.json", "old");
  writeArchive({{"manifest.json", manifestFor("v.tar", {{"config.json", "good"}})},
                {"config.json", "good"},
                {"./config.json", "swapped"}});
  EXPECT_EQ(unpackError(archive(), voice(), temp.path()),
            "the voice download couldn't be unpacked (config.json doesn't match)");
  EXPECT_EQ(readFile(voice() / "config.json"), "old");
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"incoming.tar", "voice"}));

  fs::path out = temp.path() / "out";
  fs::create_directories(out);
  // Unpacks the same archive with untar alone to show the cause: writing "./config.json" drops the
  // entry for "config.json", as both name one file on disk, and leaves the new digest under the
  // later spelling.
  UntarResult files = untar(archive(), out);
  EXPECT_EQ(files.count("config.json"), 0u);
  EXPECT_EQ(files.at("./config.json").sha256, sha256Of("swapped"));
}

// Runs `body` in a child process in which a tmpfs of `size` is mounted at `folder`
// (a private mount namespace, so nothing outlives the child); what `body` returns,
// or none when this machine can't make such a mount.
std::optional<std::string> inSmallFileSystem(const fs::path& folder, const char* size,
                                             const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  // Read before the child enters a new user namespace, where the ids don't show as these values
  // until the maps are written.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  pid_t child = ::fork();
  // If fork fails, the parent goes on below with no writer on the pipe, reads nothing and returns
  // none.
  if (child == 0) {
    ::close(channel[0]);
    // Sends the text in a single write, as the kernel requires for the id map files, and counts a
    // short write as failure.
    auto writeFileText = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return done;
    };
    // Root needs just a mount namespace. Other users need a user namespace as well, to gain the
    // right to mount, and must deny setgroups before the kernel lets them write gid_map. The map
    // "0 1000 1" makes outside id 1000 appear as id 0 inside, for a range of one id.
    bool mounted = uid == 0
                       ? ::unshare(CLONE_NEWNS) == 0
                       : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeFileText("/proc/self/setgroups", "deny") &&
                             writeFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                             writeFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    // Making the whole mount tree private comes first, so that the tmpfs doesn't spread to the
    // parent's namespace.
    mounted = mounted && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    // The leading "+" tells a body that returned an empty string from a mount that failed.
    std::string result = mounted ? "+" + body() : "-";
    // The child then leaves through _exit, so it neither goes on with the parent's tests nor runs
    // its exit handlers and destructors.
    ssize_t ignored = ::write(channel[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(channel[1]);
  // Reads until end of file, which comes because the parent has closed its own write end. Reading
  // before waitpid also keeps a child with a long result from blocking on a full pipe while the
  // parent waits for it.
  std::string result;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  ::waitpid(child, nullptr, 0);
  if (result.empty() || result[0] != '+') return std::nullopt;
  return result.substr(1);
}

// The 256 KiB file can't fit on a 64 KiB file system, so writing it must fail partway.
TEST_F(Unpack, UnpackingOntoAFullDiskSaysWhy) {
  std::string pad(256 * 1024, 'p');
  writeArchive({{"manifest.json", manifestFor("v.tar", {{"pad.bin", pad}})}, {"pad.bin", pad}});
  fs::path small = temp.path() / "small";
  fs::create_directories(small);
  // The child can hand back one string, so the error and the number of leftover entries are joined
  // with "|". The expected 0 means that staging was cleaned up on the full disk as well.
  auto outcome = inSmallFileSystem(small, "64k", [&] {
    std::string error = unpackError(archive(), small / "voice", small);
    return error + "|" + std::to_string(entries(small).size());
  });
  if (!outcome) GTEST_SKIP() << "no small file system can be mounted here";
  EXPECT_EQ(*outcome, "the voice download couldn't be unpacked (can't write pad.bin: No space left on device)|0");
}

TEST(MakeVoiceArchive, PacksAFolderThatInstalls) {
  TempFolder temp;
  fs::path source = temp.path() / "source";
  // With "/deep.bin" this path takes 90 + 1 + 60 + 1 + 8 = 160 bytes, more than the 100-byte name
  // field holds, so the packer and the reader must agree on how long paths are stored.
  std::string longFolder = std::string(90, 'f') + "/" + std::string(60, 'g');
  writeFile(source / "config.json", "{\"languages\": {\"en\": {}}}");
  writeFile(source / "frontend" / "en_lexicon.tsv", std::string(70000, 'x'));
  writeFile(source / longFolder / "deep.bin", "deep");
  fs::path archive = temp.path() / "voice-1.tar";
  // The paths go to the shell unquoted, so the temporary folder's path must have no spaces.
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-voice-archive " + source.string() + " " +
                        archive.string() + " > " + (temp.path() / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The tool's output must begin with the archive's SHA-256, 64 hex digits.
  EXPECT_EQ(readFile(temp.path() / "out.txt").substr(0, 64), platform::sha256OfFile(archive));

  fs::path root = temp.path() / "root";
  // The root folder doesn't exist yet, so unpack has to create it.
  unpack(archive, "voice-1.tar", root / "voice", root);
  EXPECT_EQ(readFile(root / "voice" / "frontend" / "en_lexicon.tsv"), std::string(70000, 'x'));
  EXPECT_EQ(readFile(root / "voice" / longFolder / "deep.bin"), "deep");
  auto manifest = nlohmann::json::parse(readFile(root / "voice" / "manifest.json"));
  EXPECT_EQ(manifest["name"], "voice-1.tar");
  // The three source files; the manifest doesn't list itself.
  EXPECT_EQ(manifest["files"].size(), 3u);
  EXPECT_EQ(entries(root), std::vector<std::string>{"voice"});
}

TEST(MakeVoiceArchive, MissingFolderFailsWithoutWritingAnArchive) {
  TempFolder temp;
  std::string command = std::string(QUILLEN_BINARY_DIR) + "/tools/make-voice-archive " +
                        (temp.path() / "none").string() + " " + (temp.path() / "a.tar").string() + " 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  // The archive would have been written into this folder, so an empty folder also rules out a
  // partial one.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace quillen::voice
