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
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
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

  // Every name under the folder, temporaries and sub-folders included (a
  // folder's name ends in '/'), sorted.
  std::vector<std::string> listing() const;
  // A run that is to fail: afterwards the folder holds what it held before,
  // the inputs, and nothing else: no output, no temporary beside one, no folder.
  Result run_refused(const std::string &args) const;
  std::string capture_refused(const std::string &cmd) const;

  // The program and the plug-in for user `uid` (a user of no group, as
  // setpriv makes it): copied into a folder of the test's own that every
  // user may enter, since the build's folders may be closed to others (a
  // private home), as a command line for that user. Empty, with the reason
  // in `why`, when that user cannot run them even there.
  std::string program_for_user(int uid, std::string &why) const;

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
// The PAM (P7) picture a command prints, as dwebp -pam, ImageMagick's
// `convert FILE pam:-` or vips print it; 1 to 4 channels of 8 or 16 bits,
// grey given as RGB. Empty when the command printed none.
Pixels read_pam(const MorvaneRun &t, const std::string &cmd);
// A JPEG as libjpeg decodes it, with its quantisation table 0 and sampling factors.
struct JpegFile {
  Pixels pixels;
  std::vector<uint16_t> luma_table;
  int h_samp = 0, v_samp = 0;
  bool progressive = false;
  int components = 0;  // in the file: 1, 3 or 4
};
JpegFile read_jpeg_libjpeg(const std::string &path);

// An 8-bit PNG as libspng decodes it, one row of RGB samples at a time, so
// that a picture larger than memory can be checked; false when it cannot.
bool read_png_rows_spng(const std::string &path, int &width, int &height,
                        const std::function<void(int y, const uint8_t *rgb)> &row);

// One tag as ExifTool reads it (-s3), "" when absent; `numeric` asks for -n.
// When ExifTool prints nothing at all (it did not run, or could not read the
// file) the answer is a sentence saying so, which matches no expected value.
std::string exiftool_tag(const MorvaneRun &t, const std::string &name, const std::string &tag, bool numeric = false);
// Several tags of one file at once, in the order asked.
std::vector<std::string> exiftool_tags(const MorvaneRun &t, const std::string &name, const std::vector<std::string> &tags,
                                       bool numeric = false);

// The models outputs are checked against, written here apart from
// morvane-run's own tables and colour model.
struct Tint {
  int r, g, b;
};
inline constexpr Tint sepia{107, 74, 43};

// The six presets: the name morvane-run takes, its English name, the check
// box's label in the plug-in (in UTF-8) and its colour, in check-box order.
struct NamedPreset {
  const char *name, *english, *label;
  Tint rgb;
};
inline constexpr std::array<NamedPreset, 6> preset_table{{
    {"sepia", "sepia", "セピア色", {107, 74, 43}},
    {"bw", "black and white", "白黒", {0, 0, 0}},
    {"vermilion", "vermilion", "ヴァーミリオン", {239, 69, 74}},
    {"crimson", "crimson", "クリムゾン", {220, 20, 60}},
    {"golden", "golden", "ゴールデン", {255, 215, 0}},
    {"lapis", "lapis blue", "瑠璃色", {42, 92, 170}},
}};

// BT.601 in doubles: the luma of `rgb` with the chroma of `tint`, clipped; all 0..1.
// Below a strength of 1 the chroma is `strength` of the way from rgb's own to the tint's.
std::array<double, 3> model(const std::array<double, 3> &rgb, Tint tint, double strength = 1);

// The worst difference, in levels of the output's depth, between a pixel of
// `out` and the model of the same pixel of `in` tinted, and where it is.
struct ModelError {
  double worst = 0;
  int x = -1, y = -1;
};
std::ostream &operator<<(std::ostream &os, const ModelError &e);
// `region` (x, y, width, height) of `out` against `in`, whose pixel (0, 0)
// is the region's first; the whole of both by default. Alpha must pass.
ModelError against_model(const Image &in, const Image &out, Tint tint, std::array<int, 4> region = {0, 0, -1, -1},
                         double strength = 1);

// The mean difference, in levels of the output's depth, between the pixels
// of `out` and the model of those of `in` tinted: for lossy outputs, whose
// worst pixel says little. Infinite when the sizes differ.
double mean_error_against_model(const Image &in, const Image &out, Tint tint);

// A contact sheet of panels of panel_w x panel_h, four a row, 12 pixels
// apart with 30 under each for its label: the first as it was, then one for
// each preset of the table in its order, every pixel of each the model of the
// first panel's with that preset's colour.
void expect_contact_sheet(const Image &sheet, int panel_w, int panel_h);

// The tint's chroma as video samples: the host converts the 8-bit colour to
// Cb and Cr in steps of 1/4096 by the stream's matrix (kr, kb), then to
// samples of the stream's depth and range.
std::pair<int, int> tint_chroma(double kr, double kb, int bits, bool full, Tint tint = sepia);

// A video's first frame as ffmpeg decodes it into planar samples of the
// given format (grey formats: luma alone); empty when it cannot.
struct Planes {
  std::vector<uint16_t> y, u, v;
};
Planes first_frame(const MorvaneRun &t, const std::string &file, const std::string &pix_fmt, int w, int h, int bits,
                   int log2_w, int log2_h);

// What ffprobe says, one value a line, the last newline taken off.
std::string probe(const MorvaneRun &t, const std::string &file, const std::string &what);

// An 8-bit picture of mid-range colours that vary from pixel to pixel.
Image test_picture(int width, int height);

// PNG chunks made byte by byte, with zlib for the CRC and the deflate.
std::string png_chunk(const char *type, const std::string &data);
std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type);
std::string png_idat(const std::string &raw);  // raw: filtered rows

// 16-bit samples whose high and low bytes differ, spread over the whole range.
std::vector<uint16_t> samples16(int w, int h, int channels);

// A PNG written byte by byte with zlib: 16-bit RGB or RGBA, samples as given.
std::string png16_bytes(int width, int height, int channels, const std::vector<uint16_t> &samples);

}  // namespace morvane::test
