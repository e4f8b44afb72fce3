// safetensors: round trips with metadata, and a table of malformed files that
// must each be refused with a readable error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/array/tests/array_test_support.h"

namespace quillen::array {
namespace {

using testing::identical;
using testing::random_array;

// Exercises saving and loading of safetensors files against real files in a scratch folder that is
// made fresh before a test and deleted after it. Some tests save arrays and load them back,
// comparing values, metadata and file state; others build files byte by byte with write_raw, so
// that they can hold headers a normal save would not produce. Names go through path, which joins
// them to folder_, so both helpers depend on SetUp having run. Refusals are expected as
// SafetensorsError, and the failure tests also look at what remains in the folder.
class Safetensors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running at the same time out
    // of each other's folder.
    folder_ =
        std::filesystem::temp_directory_path() / ("quillen-safetensors-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a folder left by an earlier run that ended abruptly is
    // cleared first; leftovers would upset the tests that count files.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes write permission off the folder. If it ends before restoring it, the entries
    // could not be deleted, so permission is given back first. The error_code overloads keep a
    // cleanup problem from throwing out of TearDown.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  // A file made of an 8-byte length, the header text and the data bytes.
  std::string write_raw(const std::string& name, const std::string& header, const std::string& data,
                        std::uint64_t header_length_override = 0) {
    std::string bytes(8, '\0');
    // Zero means "use the real header size", so a false length of zero cannot be requested through
    // the override.
    const std::uint64_t length = header_length_override ? header_length_override : header.size();
    // Writes the length least significant byte first, whatever the host's byte order: 1000 is
    // 0x3E8, giving the bytes E8 03 followed by six zeros.
    for (int i = 0; i < 8; ++i) bytes[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    bytes += header;
    bytes += data;
    const std::string file = path(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller opens it.
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return file;
  }

  std::filesystem::path folder_;
};

TEST_F(Safetensors, RoundTripKeepsEveryDtypeShapeAndTheMetadata) {
  std::unordered_map<std::string, Array> arrays;
  std::uint32_t seed = 1;
  // The seed advances with each dtype, so that arrays do not all start from the same random
  // sequence.
  for (Dtype dtype : {float32, float16, bfloat16, int32, uint32, bool_}) {
    arrays.emplace(std::string("t.") + dtype_name(dtype), random_array({3, 5}, dtype, seed++));
  }
  arrays.emplace("scalar", Array(2.5f));
  // An array with no elements has no data bytes, yet its shape and dtype must still come back.
  arrays.emplace("empty", zeros({0, 4}, bfloat16));
  // A strided view is written packed.
  Array base = reshape(arange(0.0, 12.0, 1.0), {3, 4});
  // Takes columns 1 and 2 of a 3 x 4 array counting from 0, so the rows are {1, 2}, {5, 6} and {9,
  // 10}; the skipped columns must not be written.
  arrays.emplace("view", slice(base, {0, 1}, {3, 3}));
  const std::unordered_map<std::string, std::string> metadata = {{"orvel_bits", "8"}, {"note", "ünïcode ✓"}};
  save_safetensors(path("model.safetensors"), arrays, metadata);

  auto [loaded, loaded_metadata] = load_safetensors(path("model.safetensors"));
  EXPECT_EQ(loaded_metadata, metadata);
  ASSERT_EQ(loaded.size(), arrays.size());
  for (const auto& [name, array] : arrays) {
    ASSERT_TRUE(loaded.count(name)) << name;
    EXPECT_TRUE(identical(loaded.at(name), array)) << name;
  }
  EXPECT_EQ(loaded.at("view").to_vector<float>(), (std::vector<float>{1, 2, 5, 6, 9, 10}));
  // No temporary file is left beside the target.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
  // st_mode also carries the file type, so it is masked down to the permission bits: the owner may
  // write, everyone may read.
  struct stat info {};
  ASSERT_EQ(::stat(path("model.safetensors").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Safetensors, LoadedArraysOutliveTheMapAndWritesNeverReachTheFile) {
  save_safetensors(path("w.safetensors"), {{"w", ones({4}, float32)}});
  Array w;
  {
    // The map dies at the end of this block, so w alone must keep its memory valid for the update
    // and reads that follow.
    auto loaded = load_safetensors(path("w.safetensors"));
    w = loaded.first.at("w");
  }
  slice_update_in_place(w, Array(9.0f), {0}, {1});  // private copy-on-write mapping
  EXPECT_EQ(w.to_vector<float>(), (std::vector<float>{9, 1, 1, 1}));
  // A second load reads the file again, showing that the 9 written through w stayed in memory.
  EXPECT_EQ(load_safetensors(path("w.safetensors")).first.at("w").to_vector<float>(), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(Safetensors, MisalignedDataIsCopiedAndReadCorrectly) {
  // A 9-byte header puts the data at offset 17: not 4-byte aligned.
  const float values[2] = {1.5f, -2.0f};
  const std::string data(reinterpret_cast<const char*>(values), 8);
  const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Trailing spaces are legal JSON whitespace, so they shift the data without changing the
  // header's meaning. The 54-byte header gains three spaces, and the data starts at byte 8 + 57 =
  // 65, which leaves 1 when divided by 4.
  std::string padded = header;
  while ((8 + padded.size()) % 4 != 1) padded += ' ';
  auto [loaded, metadata] = load_safetensors(write_raw("odd.safetensors", padded, data));
  EXPECT_EQ(loaded.at("x").to_vector<float>(), (std::vector<float>{1.5f, -2.0f}));
  // The values could come out right even from an unaligned pointer on some processors, so the
  // address is checked separately.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(loaded.at("x").raw_data()) % 4, 0u);
  EXPECT_TRUE(metadata.empty());
}

TEST_F(Safetensors, EmptyHeaderObjectIsAValidEmptyFile) {
  auto [loaded, metadata] = load_safetensors(write_raw("empty.safetensors", "{}", ""));
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(metadata.empty());
}

// One row of the refusal table: the header, data and length go to write_raw, and the reason is
// searched for in the error text.
struct Malformed {
  const char* name;
  std::string header;
  std::string data;
  std::uint64_t header_length;  // 0: the header's own length
  const char* reason;           // a piece of the expected message
};

TEST_F(Safetensors, MalformedFilesAreRefusedWithAReason) {
  // Two 4-byte floats need 8 bytes, the size that the offsets in the rows using this fragment are
  // set against: [0,4] is too short, and [4,12] runs past 8 bytes of data.
  const std::string f32x2 = R"("dtype":"F32","shape":[2])";
  // In the overflow row the four dimensions multiply to about 2^124, more than 64 bits hold, and
  // the result must still be reported as a size mismatch. In the overlap row both ranges have the
  // right size but share bytes 4 to 7.
  const Malformed cases[] = {
      {"length past the end", "{}", "", 1000, "past the end"},
      {"huge length", "{}", "", std::uint64_t(1) << 62, "past the end"},
      {"not json", "{not json", "", 0, "not valid JSON"},
      {"not an object", "[1, 2]", "", 0, "not a JSON object"},
      {"invalid utf-8", "{\"\xff\":{}}", "", 0, "not valid JSON"},
      {"tensor not an object", R"({"x":3})", "", 0, "is not an object"},
      {"missing dtype", R"({"x":{"shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0'), 0, "dtype"},
      {"unsupported dtype", R"({"x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'), 0,
       "F64"},
      {"missing shape", R"({"x":{"dtype":"F32","data_offsets":[0,8]}})", std::string(8, '\0'), 0, "shape"},
      {"negative dimension", R"({"x":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", std::string(4, '\0'), 0,
       "dimension"},
      {"fractional dimension", R"({"x":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", std::string(4, '\0'), 0,
       "dimension"},
      {"offsets missing", "{\"x\":{" + f32x2 + "}}", std::string(8, '\0'), 0, "data_offsets"},
      {"three offsets", "{\"x\":{" + f32x2 + R"(,"data_offsets":[0,4,8]}})", std::string(8, '\0'), 0, "data_offsets"},
      {"negative offset", "{\"x\":{" + f32x2 + R"(,"data_offsets":[-8,0]}})", std::string(8, '\0'), 0, "offset"},
      {"reversed offsets", "{\"x\":{" + f32x2 + R"(,"data_offsets":[8,0]}})", std::string(8, '\0'), 0, "reversed"},
      {"data past the end", "{\"x\":{" + f32x2 + R"(,"data_offsets":[4,12]}})", std::string(8, '\0'), 0,
       "past the end"},
      {"size does not match shape", "{\"x\":{" + f32x2 + R"(,"data_offsets":[0,4]}})", std::string(8, '\0'), 0,
       "does not match"},
      {"shape overflow",
       R"({"x":{"dtype":"F32","shape":[2147483647,2147483647,2147483647,2147483647],"data_offsets":[0,8]}})",
       std::string(8, '\0'), 0, "does not match"},
      {"overlap", "{\"x\":{" + f32x2 + R"(,"data_offsets":[0,8]},"y":{)" + f32x2 + R"(,"data_offsets":[4,12]}})",
       std::string(12, '\0'), 0, "overlap"},
      {"duplicate name", "{\"x\":{" + f32x2 + R"(,"data_offsets":[0,8]},"x":{)" + f32x2 + R"(,"data_offsets":[8,16]}})",
       std::string(16, '\0'), 0, "twice"},
      {"metadata not an object", R"({"__metadata__":[1]})", "", 0, "__metadata__"},
      {"metadata not a string", R"({"__metadata__":{"orvel_bits":8}})", "", 0, "orvel_bits"},
      {"bool byte above 1", R"({"b":{"dtype":"BOOL","shape":[2],"data_offsets":[0,2]}})", std::string("\x01\x02", 2), 0,
       "bool"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string file =
        write_raw("bad" + std::to_string(index++) + ".safetensors", c.header, c.data, c.header_length);
    try {
      (void)load_safetensors(file);
      // Records the failure without stopping, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const SafetensorsError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
      // The message must also name the file, so that a user can tell which one was refused.
      EXPECT_NE(message.find(file), std::string::npos) << c.name << ": " << message;
    }
    // The in-memory reader refuses the same bytes.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THROW(load_safetensors_from_bytes(bytes), SafetensorsError) << c.name;
  }
  // Shorter than the length field.
  std::ofstream(path("short.safetensors")) << "abc";
  // Three bytes cannot hold the 8-byte length.
  EXPECT_THROW(load_safetensors(path("short.safetensors")), SafetensorsError);
  EXPECT_THROW(load_safetensors(path("missing.safetensors")), SafetensorsError);
  EXPECT_THROW(load_safetensors(folder_.string()), SafetensorsError);  // a folder
}

TEST_F(Safetensors, FailedSaveLeavesTheOldFileAndNoTemporary) {
  save_safetensors(path("keep.safetensors"), {{"a", ones({2})}}, {{"version", "1"}});
  if (::geteuid() != 0) {  // root writes anywhere
    // Without write permission no entry can be created or replaced in the folder, while the
    // existing file itself stays writable. The expected error therefore depends on the save going
    // through a new file rather than overwriting the old one in place.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(save_safetensors(path("keep.safetensors"), {{"a", zeros({2})}}), SafetensorsError);
    // Restored before the later saves, which must fail for their own reasons and not for lack of
    // permission.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    // The refused save carried no metadata, so finding version "1" proves that the old file is
    // still there.
    EXPECT_EQ(load_safetensors(path("keep.safetensors")).second.at("version"), "1");
  }
  EXPECT_THROW(save_safetensors(path("no-such-folder/x.safetensors"), {{"a", ones({2})}}), SafetensorsError);
  EXPECT_THROW(save_safetensors(path("null.safetensors"), {{"a", Array()}}), SafetensorsError);
  // The header uses this key for the metadata object, so a tensor of that name would collide with
  // it.
  EXPECT_THROW(save_safetensors(path("meta.safetensors"), {{"__metadata__", ones({1})}}), SafetensorsError);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) files += entry.is_regular_file();
  // The one file is keep.safetensors; the refused saves may leave neither a target nor a
  // temporary.
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quillen::array
