// morvane-run end to end: a test folder per case, the built program run in
// it, and readers of what it wrote that are not morvane-run's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/registry.h"

namespace morvane::test {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string err;
};

class MorvaneRun : public testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("morvane-run-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // Runs the program in the test's folder; arguments are test-made names.
  Result run(const std::string &args) const {
    const std::string err = path("stderr.txt");
    const std::string cmd = "cd '" + dir_.string() + "' || exit 99; '" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH
                            "' " + args + " 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(err)};
    fs::remove(err);
    return r;
  }

  static std::string slurp(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void spit(const std::string &name, const std::string &bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Standard output of a shell command run in the test's folder.
  std::string capture(const std::string &cmd) const;

  fs::path dir_;
};


// Samples as an independent decoder reads them: interleaved, 3 or 4 channels
// of 8 or 16 bits (16-bit values as numbers, not bytes).
struct Pixels {
  int width = 0, height = 0, channels = 0, depth = 0;
  std::vector<uint16_t> samples;
  const uint16_t *at(int x, int y) const { return &samples[(size_t(y) * width + x) * channels]; }
};

// The samples as an Image; opaque when there is no alpha.
Image as_image(const Pixels &p);

// A PNG as ffmpeg decodes it.
Pixels read_png_ffmpeg(const MorvaneRun &t, const std::string &name);
// A JPEG as libjpeg decodes it, with its quantisation table 0 and sampling factors.
struct JpegFile {
  Pixels pixels;
  std::vector<uint16_t> luma_table;
  int h_samp = 0, v_samp = 0;
};
JpegFile read_jpeg_libjpeg(const std::string &path);

// One tag as ExifTool reads it (-s3), "" when absent; `numeric` asks for -n.
std::string exiftool_tag(const MorvaneRun &t, const std::string &name, const std::string &tag, bool numeric = false);

struct Tint {
  int r, g, b;
};
inline constexpr Tint sepia{107, 74, 43};

// BT.601 in doubles: the luma of `rgb` with the chroma of `tint`, clipped; all 0..1.
std::array<double, 3> model(const std::array<double, 3> &rgb, Tint tint);

// An 8-bit picture of mid-range colours that vary from pixel to pixel.
Image test_picture(int width, int height);

// PNG chunks made byte by byte, with zlib for the CRC and the deflate.
std::string png_chunk(const char *type, const std::string &data);
std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type);
std::string png_idat(const std::string &raw);  // raw: filtered rows

// A PNG written byte by byte with zlib: 16-bit RGB or RGBA, samples as given.
std::string png16_bytes(int width, int height, int channels, const std::vector<uint16_t> &samples);

}  // namespace morvane::test
