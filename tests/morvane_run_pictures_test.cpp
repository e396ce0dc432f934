// morvane-run on pictures as people have them: 16-bit samples, metadata,
// pipes, JPEG settings, every preset at once. Outputs are read by ffmpeg,
// libjpeg and ExifTool, never by morvane-run's own readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>

#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

// A named file is tinted strip by strip as it is read, a pipe's whole: both
// give the same picture, read back by ffmpeg and libjpeg. 1031 pixels wide
// makes strips of 254 rows; 613 rows end in a short one.
TEST_F(MorvaneRun, StripsGiveThePictureTheWholeOneGives) {
  const int w = 1031, h = 613;
  const std::vector<uint16_t> in = samples16(w, h, 4);
  spit("in.png", png16_bytes(w, h, 4, in));
  ASSERT_EQ(run("in.png strips.png").status, 0);
  ASSERT_EQ(run("- whole.png < in.png").status, 0);
  const Pixels strips = read_png_ffmpeg(*this, "strips.png"), whole = read_png_ffmpeg(*this, "whole.png");
  ASSERT_EQ(strips.height, h);
  EXPECT_EQ(strips.samples, whole.samples);
  int worst = 0;
  for (int y : {0, 253, 254, 507, 508, 612})  // each side of every strip's edge
    for (int x = 0; x < w; x++) {
      const uint16_t *s = &in[(size_t(y) * w + x) * 4];
      const auto want = model({s[0] / 65535.0, s[1] / 65535.0, s[2] / 65535.0}, sepia);
      for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(int(std::lround(want[c] * 65535)) - strips.at(x, y)[c]));
      ASSERT_EQ(strips.at(x, y)[3], s[3]);
    }
  EXPECT_LE(worst, 20);

  spit("in.jpg", encode_jpeg(as_image(read_png_ffmpeg(*this, "in.png")), {92, 420}));
  ASSERT_EQ(run("in.jpg strips.jpg").status, 0);
  ASSERT_EQ(run("- whole.jpg < in.jpg").status, 0);
  const JpegFile a = read_jpeg_libjpeg(path("strips.jpg")), b = read_jpeg_libjpeg(path("whole.jpg"));
  ASSERT_EQ(a.pixels.height, h);
  EXPECT_EQ(a.pixels.samples, b.pixels.samples);
  // and it is the picture libjpeg decodes from in.jpg, tinted, less what encoding it again loses
  const double mean = mean_error_against_model(as_image(read_jpeg_libjpeg(path("in.jpg")).pixels), as_image(a.pixels), sepia);
  EXPECT_LT(mean, 2.0) << "levels";
}

// Text after the pixels is known only once they are read; it still comes
// out, in either format.
TEST_F(MorvaneRun, TextAfterThePixelsIsKept) {
  std::string png = encode_png(test_picture(300, 200));
  png.insert(png.size() - 12, png_chunk("tEXt", std::string("Comment\0written last", 20)));
  spit("in.png", png);
  for (const char *out : {"o.png", "o.jpg"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(run(std::string("in.png ") + out).status, 0);
    EXPECT_EQ(exiftool_tag(*this, out, "Comment"), "written last");
  }
}

TEST_F(MorvaneRun, SixteenBitPngAgreesWithAnIndependentModel) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const int w = 7, h = 5;
    const std::vector<uint16_t> in = samples16(w, h, channels);
    spit("in.png", png16_bytes(w, h, channels, in));
    const Result r = run("in.png out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const Pixels out = read_png_ffmpeg(*this, "out.png");
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.depth, 16);
    ASSERT_EQ(out.channels, channels);
    // The host carries y, cb and cr in steps of 1/4096: 16 levels of 65535.
    int worst = 0;
    for (int i = 0; i < w * h; i++) {
      const uint16_t *s = &in[size_t(i) * channels];
      const auto want = model({s[0] / 65535.0, s[1] / 65535.0, s[2] / 65535.0}, sepia);
      for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(int(std::lround(want[c] * 65535)) - out.samples[size_t(i) * channels + c]));
      if (channels == 4) ASSERT_EQ(out.samples[size_t(i) * 4 + 3], s[3]) << "alpha passes through, pixel " << i;
    }
    EXPECT_LE(worst, 24) << "largest error in 16-bit levels (a byte-swapped sample is off by thousands)";
  }
}

// --strength, the host's mix after the plug-in's fill: 0 gives the input back
// bit for bit (16-bit samples, which a trip through the host's YC pixels
// would round), 50 and 100 the model's mix, read back by ffmpeg.
TEST_F(MorvaneRun, StrengthMixesEachPixelsOwnColourWithTheTint) {
  const int w = 7, h = 5;
  const std::vector<uint16_t> deep = samples16(w, h, 4);
  spit("deep.png", png16_bytes(w, h, 4, deep));
  ASSERT_EQ(run("--strength 0 deep.png deep0.png").status, 0);
  const Pixels same = read_png_ffmpeg(*this, "deep0.png");
  ASSERT_EQ(same.depth, 16);
  EXPECT_EQ(same.samples, deep) << "strength 0: the input, bit for bit";
  // saturated colours, whose own chroma is far from lapis blue's
  Image in = test_picture(9, 7);
  for (size_t i = 0; i < size_t(in.width) * in.height; i++) {
    in.rgba[4 * i + 0] = uint16_t((i * 37) % 256);
    in.rgba[4 * i + 1] = uint16_t(255 - (i * 23) % 256);
    in.rgba[4 * i + 2] = uint16_t((i * 61) % 256);
  }
  spit("in.png", encode_png(in));
  const Image deep_in = as_image(read_png_ffmpeg(*this, "deep.png"));
  for (int strength : {50, 100}) {
    SCOPED_TRACE(strength);
    const std::string out = "out" + std::to_string(strength) + ".png", deep_out = "deep" + std::to_string(strength) + ".png";
    const Result r = run("--preset lapis --strength " + std::to_string(strength) + "% in.png " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image got = as_image(read_png_ffmpeg(*this, out));
    EXPECT_LE(against_model(in, got, preset_table[5].rgb, {0, 0, -1, -1}, strength / 100.0).worst, 1.5);
    if (strength < 100)
      EXPECT_GT(against_model(in, got, preset_table[5].rgb).worst, 20) << "the mix is not the full tint";
    ASSERT_EQ(run("--preset lapis --strength " + std::to_string(strength) + " deep.png " + deep_out).status, 0);
    const ModelError e =
        against_model(deep_in, as_image(read_png_ffmpeg(*this, deep_out)), preset_table[5].rgb, {0, 0, -1, -1}, strength / 100.0);
    // steps of 1/4096 (16 levels) for y and cb, cr, and half a step more for the mix's rounding, through B = Y + 1.772 Cb
    EXPECT_LE(e.worst, strength < 100 ? 40 : 24) << e << " (16-bit levels; alpha passes)";
  }
}

TEST_F(MorvaneRun, SixteenBitPngToJpegAgreesWithTheModel) {
  const int w = 16, h = 8;
  const std::vector<uint16_t> in = samples16(w, h, 3);
  spit("in.png", png16_bytes(w, h, 3, in));
  const Result r = run("--quality 100 --subsampling 444 in.png out.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  const Pixels out = read_jpeg_libjpeg(path("out.jpg")).pixels;
  ASSERT_EQ(out.width, w);
  double worst = 0, sum = 0;
  for (int i = 0; i < w * h; i++) {
    const uint16_t *s = &in[size_t(i) * 3];
    const auto want = model({s[0] / 65535.0, s[1] / 65535.0, s[2] / 65535.0}, sepia);
    for (int c = 0; c < 3; c++) {
      const double e = std::abs(want[c] * 255 - out.samples[size_t(i) * 3 + c]);
      worst = std::max(worst, e);
      sum += e;
    }
  }
  EXPECT_LE(worst, 6) << "JPEG at quality 100, 4:4:4";
  EXPECT_LE(sum / (w * h * 3), 1.5);
}

// A small ICC profile: a header with the 'acsp' signature and no tags.
std::string icc_profile() {
  std::string p(132, '\0');
  auto put = [&](size_t at, const std::string &v) { p.replace(at, v.size(), v); };
  p[3] = char(132);
  put(8, std::string("\x02\x10\0\0", 4));
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  put(68, std::string("\0\0\xF6\xD6\0\1\0\0\0\0\xD3\x2D", 12));
  return p;
}

TEST_F(MorvaneRun, MetadataIsKeptAcrossFormats) {
  spit("p.icc", icc_profile());
  spit("base.png", encode_png(test_picture(40, 30)));
  ASSERT_EQ(run("--strip --quality 90 base.png base.jpg").status, 0);
  const std::string common =
      "-Orientation#=6 -Make=MorvaneCam -GPSLatitude=35.5 -GPSLatitudeRef=N -XMP-dc:Title=Lantern '-ICC_Profile<=p.icc'";
  capture("exiftool -q -overwrite_original " + common +
          " -IPTC:Keywords=tint -Comment='a comment' base.jpg");
  capture("exiftool -q -overwrite_original " + common +
          " -PNG:Author=Someone -Gamma=2.2 -PixelsPerUnitX=11811 -PixelsPerUnitY=11811 -PixelUnits=meters base.png");
  ASSERT_EQ(exiftool_tag(*this, "base.png", "PNG:Author"), "Someone") << "the fixture has its tags";
  struct Case {
    std::string in, out;
  } cases[] = {{"base.jpg", "out.jpg"}, {"base.jpg", "out.png"}, {"base.png", "out.png"}, {"base.png", "out.jpg"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.out);
    const Result r = run(c.in + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exiftool_tag(*this, c.out, "EXIF:Orientation", true), "6") << "kept, not applied";
    EXPECT_EQ(exiftool_tag(*this, c.out, "EXIF:Make"), "MorvaneCam");
    EXPECT_EQ(exiftool_tag(*this, c.out, "GPSLatitude", true), "35.5");
    EXPECT_EQ(exiftool_tag(*this, c.out, "XMP-dc:Title"), "Lantern");
    EXPECT_EQ(capture("exiftool -b -ICC_Profile " + c.out + " 2>/dev/null"), icc_profile());
    const bool from_jpeg = c.in == "base.jpg", to_png = c.out == "out.png";
    if (from_jpeg) {
      EXPECT_EQ(exiftool_tag(*this, c.out, "IPTC:Keywords"), "tint");
      EXPECT_EQ(exiftool_tag(*this, c.out, "Comment"), "a comment");
      EXPECT_EQ(r.err, "");
    } else if (to_png) {
      EXPECT_EQ(exiftool_tag(*this, c.out, "PNG:Author"), "Someone");
      EXPECT_EQ(exiftool_tag(*this, c.out, "PNG:Gamma"), "2.2");
      EXPECT_EQ(exiftool_tag(*this, c.out, "PNG:PixelsPerUnitX"), "11811");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(exiftool_tag(*this, c.out, "JFIF:XResolution"), "300") << "11811 per metre";
      EXPECT_EQ(exiftool_tag(*this, c.out, "JFIF:ResolutionUnit"), "inches");
      EXPECT_NE(r.err.find("out.jpg: JPEG cannot hold, not kept: PNG text 'Author'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("gAMA"), std::string::npos) << r.err;
    }
  }
  ASSERT_EQ(run("--strip base.jpg stripped.jpg").status, 0);
  EXPECT_EQ(exiftool_tag(*this, "stripped.jpg", "EXIF:Orientation"), "");
  EXPECT_EQ(exiftool_tag(*this, "stripped.jpg", "XMP-dc:Title"), "");
}

std::string be16(int v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(int(v >> 16)) + be16(int(v & 0xFFFF)); }

// Photoshop's resource blocks, each padded to an even length, and the IPTC
// records that one of them holds.
std::string resource(int id, const std::string &data) {
  return "8BIM" + be16(id) + std::string(2, '\0') + be32(uint32_t(data.size())) + data + std::string(data.size() % 2, '\0');
}
std::string iptc(int dataset, const std::string &value) {
  return "\x1C\x02" + std::string(1, char(dataset)) + be16(int(value.size())) + value;
}

// The data of a JPEG's APP13 "Photoshop 3.0" markers, joined in order, as
// the markers' framing gives them.
std::string photoshop_markers(const std::string &jpeg, int *markers = nullptr) {
  static const std::string id("Photoshop 3.0\0", 14);
  std::string joined;
  if (markers) *markers = 0;
  for (size_t at = 2; at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF && uint8_t(jpeg[at + 1]) != 0xDA;) {
    const size_t n = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
    if (uint8_t(jpeg[at + 1]) == 0xED && jpeg.compare(at + 4, id.size(), id) == 0) {
      joined += jpeg.substr(at + 4 + id.size(), n - 2 - id.size());
      if (markers) ++*markers;
    }
    at += 2 + n;
  }
  return joined;
}

// Resources larger than one marker holds span several, split where the
// writer chose (here inside the IPTC records): they come out whole, in a
// JPEG and in a PNG, and back from the PNG into a JPEG.
TEST_F(MorvaneRun, PhotoshopResourcesOverSeveralMarkersComeOutWhole) {
  std::string large(60000, '\0'), more(30001, '\0');
  for (size_t i = 0; i < large.size(); i++) large[i] = char(i * 7 + i / 251);
  for (size_t i = 0; i < more.size(); i++) more[i] = char(i * 13 + 5);
  const std::string records = iptc(0, be16(4)) + iptc(25, "tint") + iptc(25, "lantern") + iptc(120, "a caption, split");
  const std::string resources = resource(0x0FA0, large) + resource(0x0404, records) + resource(0x0FA1, more);
  const std::string base = encode_jpeg(test_picture(20, 12), {90, 420});
  std::string markers;
  size_t at = 0;
  for (size_t cut : {size_t(30000), size_t(60020), resources.size()}) {
    const std::string part = std::string("Photoshop 3.0\0", 14) + resources.substr(at, cut - at);
    markers += "\xFF\xED" + be16(int(part.size() + 2)) + part;
    at = cut;
  }
  ASSERT_EQ(uint8_t(base[3]), 0xE0) << "JFIF's APP0 first";
  const size_t app0_end = 4 + (size_t(uint8_t(base[4])) << 8 | uint8_t(base[5]));
  spit("in.jpg", base.substr(0, app0_end) + markers + base.substr(app0_end));
  int in_markers = 0;
  ASSERT_EQ(photoshop_markers(slurp(path("in.jpg")), &in_markers), resources);
  ASSERT_EQ(in_markers, 3);
  for (const std::string name : {"in.jpg", "out.jpg", "out.png", "again.jpg"}) {
    SCOPED_TRACE(name);
    if (name != "in.jpg") {
      const Result r = run(name == "again.jpg" ? "out.png again.jpg" : "in.jpg " + name);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(exiftool_tag(*this, name, "IPTC:Keywords"), "tint, lantern");
    EXPECT_EQ(exiftool_tag(*this, name, "IPTC:Caption-Abstract"), "a caption, split");
    if (name.ends_with(".jpg")) EXPECT_TRUE(photoshop_markers(slurp(path(name))) == resources) << "every resource, in order";
  }
}

// XMP past one marker: its extension, in markers of its own that the main
// packet names by a digest, goes JPEG to JPEG as it is; other formats have no place for it.
TEST_F(MorvaneRun, ExtendedXmpIsKeptInAJpegAndNamedWhereItIsNot) {
  spit("base.png", encode_png(test_picture(40, 30)));
  spit("long.txt", std::string(70000, 'x'));
  ASSERT_EQ(run("--strip base.png base.jpg").status, 0);
  capture("exiftool -q -overwrite_original -XMP-dc:Title=Lantern '-XMP-dc:Description<=long.txt' base.jpg");
  ASSERT_EQ(exiftool_tag(*this, "base.jpg", "XMP-dc:Description").size(), 70000u) << "ExifTool extended the XMP";
  Result r = run("base.jpg out.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "XMP-dc:Title"), "Lantern");
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "XMP-dc:Description").size(), 70000u);
  r = run("base.jpg out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(exiftool_tag(*this, "out.png", "XMP-dc:Title"), "Lantern");
  EXPECT_EQ(r.err, "morvane-run: out.png: PNG cannot hold, not kept: extended XMP (JPEG's own markers)\n");
  r = run("base.jpg out.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: out.tif: TIFF cannot hold, not kept: extended XMP (JPEG's own markers)\n");
}

TEST_F(MorvaneRun, PicturesGoThroughPipesAndAnyCaseOfExtension) {
  spit("in.png", encode_png(test_picture(21, 13)));
  struct Case {
    std::string cmd, out;
    bool png;
  } cases[] = {
      {"- - <in.png >a.png", "a.png", true},
      {"--format jpeg - - <in.png >b.jpg", "b.jpg", false},
      {"in.png /dev/stdout | cat >c.png", "c.png", true},
      {"- OUT.JPG <in.png", "OUT.JPG", false},
      {"in.png E.PNG", "E.PNG", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    const Result r = run(c.cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.png) {
      const Pixels p = read_png_ffmpeg(*this, c.out);
      EXPECT_EQ(p.width, 21);
      EXPECT_EQ(p.height, 13);
    } else {
      EXPECT_EQ(read_jpeg_libjpeg(path(c.out)).pixels.width, 21);
    }
  }
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const Result fifo = run("fifo d.png & cat in.png >fifo; wait $!");
  ASSERT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(read_png_ffmpeg(*this, "d.png").width, 21);
  const Result unknown = run_refused("in.png out.xyz");
  EXPECT_EQ(unknown.status, 2);  // the command line names no format
  EXPECT_NE(unknown.err.find("out.xyz: unknown output format: name it .png, .jpg, .webp, .tif, .heic or .avif, .y4m "
                             "or a video container"),
            std::string::npos)
      << unknown.err;
  // and --format names every format it takes
  const Result xyz = run_refused("--format xyz in.png out.png");
  EXPECT_EQ(xyz.status, 2);
  EXPECT_NE(xyz.err.find("--format wants png, jpeg, webp, tiff, heic, avif, y4m or a video container"), std::string::npos)
      << xyz.err;
  // GIF is a container FFmpeg writes, from video: the line names the outputs a picture takes
  const Result gif = run_refused("--format gif in.png out.png");
  EXPECT_EQ(gif.status, 1);
  EXPECT_NE(gif.err.find("in.png: a PNG picture goes to a picture output (PNG, JPEG, WebP, TIFF, HEIC or AVIF), not video"),
            std::string::npos)
      << gif.err;
}

// A PPM for cjpeg, libjpeg's own encoder.
std::string ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int i = 0; i < w * h * 3; i++) s.push_back(char((i * 37) % 251));
  return s;
}

TEST_F(MorvaneRun, JpegQualityAndSubsampling) {
  spit("in.ppm", ppm(32, 16));
  for (int q : {50, 75, 90}) capture("cjpeg -quality " + std::to_string(q) + " in.ppm >q" + std::to_string(q) + ".jpg");
  spit("in.png", encode_png(test_picture(32, 16)));
  auto table = [&](const std::string &name) { return read_jpeg_libjpeg(path(name)).luma_table; };
  ASSERT_EQ(table("q75.jpg").size(), 64u);
  struct Case {
    std::string args, out, same_tables_as;
    int h, v;
  } cases[] = {
      {"q75.jpg o1.jpg", "o1.jpg", "q75.jpg", 2, 2},  // the input's quality
      {"--quality 50 q75.jpg o2.jpg", "o2.jpg", "q50.jpg", 2, 2},
      {"in.png o3.jpg", "o3.jpg", "q90.jpg", 2, 2},  // a PNG: 90
      {"--subsampling 444 in.png o4.jpg", "o4.jpg", "q90.jpg", 1, 1},
      {"--subsampling 422 in.png o5.jpg", "o5.jpg", "q90.jpg", 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const JpegFile f = read_jpeg_libjpeg(path(c.out));
    EXPECT_EQ(f.luma_table, table(c.same_tables_as));
    EXPECT_EQ(f.h_samp, c.h);
    EXPECT_EQ(f.v_samp, c.v);
  }
  for (const char *bad : {"--quality 0", "--quality 101", "--subsampling 411", "--format xyz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run_refused(std::string(bad) + " in.png o.jpg").status, 2);
  }
}

// The chroma of one 8-bit pixel, in the doubles of the model.
std::pair<double, double> chroma(const uint16_t *s) {
  const double r = s[0] / 255.0, g = s[1] / 255.0, b = s[2] / 255.0, y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {(b - y) / 1.772, (r - y) / 1.402};
}

TEST_F(MorvaneRun, EveryPresetInOneCommand) {
  const Image in = test_picture(10, 6);
  spit("a.png", encode_png(in));
  const Result r = run("--preset all -o all a.png");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> written = {"a.png", "all/"};
  for (const auto &[name, english, label, tint] : preset_table) {
    SCOPED_TRACE(name);
    written.push_back("all/a-" + std::string(name) + ".png");
    const Pixels p = read_png_ffmpeg(*this, "all/a-" + std::string(name) + ".png");
    ASSERT_EQ(p.width, 10);
    for (int i = 0; i < 60; i++) {
      const uint16_t *s = &in.rgba[4 * i];
      const auto want = model({s[0] / 255.0, s[1] / 255.0, s[2] / 255.0}, tint);
      for (int c = 0; c < 3; c++) ASSERT_NEAR(p.samples[3 * i + c], want[c] * 255, 1.5) << "pixel " << i;
    }
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(listing(), written) << "one file a preset, and no other";
}

// Each name on the command line takes its own colour.
TEST_F(MorvaneRun, EveryPresetByName) {
  const Image in = test_picture(13, 7);
  spit("in.png", encode_png(in));
  for (const NamedPreset &p : preset_table) {
    SCOPED_TRACE(p.name);
    const std::string out = std::string("out-") + p.name + ".png";
    const Result r = run(std::string("--preset ") + p.name + " in.png " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const ModelError e = against_model(in, as_image(read_png_ffmpeg(*this, out)), p.rgb);
    EXPECT_LE(e.worst, 1.5) << e;
  }
}

TEST_F(MorvaneRun, ContactSheetOfYourOwnPicture) {
  spit("photo.png", encode_png(test_picture(640, 480)));
  const Result r = run("--contact-sheet photo.png sheet.png");
  ASSERT_EQ(r.status, 0) << r.err;
  const Pixels p = read_png_ffmpeg(*this, "sheet.png");
  // panels of 320x240, four a row, two rows, 12 apart, 30 for each label
  EXPECT_EQ(p.width, 12 + 4 * (320 + 12));
  EXPECT_EQ(p.height, 12 + 2 * (240 + 30 + 12));
  const auto got = chroma(p.at(12 + 332 + 160, 12 + 120));  // the sepia panel's middle
  const auto want = chroma(std::array<uint16_t, 3>{107, 74, 43}.data());
  EXPECT_NEAR(got.first, want.first, 0.02);
  EXPECT_NEAR(got.second, want.second, 0.02);
  // every panel against the first, the picture scaled to fit
  expect_contact_sheet(as_image(p), 320, 240);
  // of a picture in the other formats, and into them
  capture("heif-enc -q 80 photo.png -o photo.heic >/dev/null && cwebp -quiet photo.png -o photo.webp");
  for (const char *in : {"photo.heic", "photo.webp"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(run(std::string("--contact-sheet ") + in + " sheet.png").status, 0);
    expect_contact_sheet(as_image(read_png_ffmpeg(*this, "sheet.png")), 320, 240);
  }
  ASSERT_EQ(run("--contact-sheet photo.png sheet.tif").status, 0);
  EXPECT_EQ(read_pam(*this, "convert sheet.tif pam:-").width, p.width);
}

// Each tile as a viewer shows it: turned by the EXIF orientation (6: a
// quarter turn clockwise, so the stored top is on the right) and
// transparency over the preview's checkerboard of 8-pixel squares.
TEST_F(MorvaneRun, ContactSheetTilesAreUprightWithAlphaOverACheckerboard) {
  Image stored = test_picture(120, 80);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 120; x++) std::fill_n(&stored.rgba[4 * (size_t(y) * 120 + x)], 3, uint16_t(255));
  spit("turned.jpg", encode_jpeg(stored, {95}));
  capture("exiftool -q -overwrite_original -Orientation#=6 turned.jpg");
  ASSERT_EQ(run("--contact-sheet turned.jpg turned.png").status, 0);
  const Image sheet = as_image(read_png_ffmpeg(*this, "turned.png"));
  const int gap = 12;
  ASSERT_EQ(sheet.width, gap + 4 * (80 + gap)) << "tiles 80 wide, as shown";
  ASSERT_EQ(sheet.height, gap + 2 * (120 + 30 + gap));
  auto grey_at = [&](int x, int y) { return sheet.rgba[4 * (size_t(gap + y) * sheet.width + gap + x)]; };
  EXPECT_GT(grey_at(75, 60), 240) << "the stored top, on the right";
  EXPECT_LT(grey_at(40, 5), 200) << "the stored left, at the top";
  expect_contact_sheet(sheet, 80, 120);

  // 16-bit RGBA: opaque on the left, half transparent in the middle, clear on the right
  const int w = 48, h = 16;
  std::vector<uint16_t> rgba(size_t(w) * h * 4);
  for (int i = 0; i < w * h; i++) {
    const int x = i % w;
    const uint16_t colour[4] = {0x4A3B, 0x9C21, 0x6D5E, uint16_t(x < 16 ? 65535 : x < 32 ? 32768 : 0)};
    std::copy(colour, colour + 4, &rgba[size_t(i) * 4]);
  }
  spit("clear.png", png16_bytes(w, h, 4, rgba));
  ASSERT_EQ(run("--contact-sheet clear.png clear-sheet.png").status, 0);
  const Image clear = as_image(read_png_ffmpeg(*this, "clear-sheet.png"));
  ASSERT_EQ(clear.width, gap + 4 * (w + gap));
  Image opaque = test_picture(16, h);  // the opaque third as 8 bits
  for (size_t i = 0; i < size_t(16) * h; i++)
    for (int c = 0; c < 3; c++) opaque.rgba[4 * i + c] = uint16_t(std::lround(rgba[c] / 257.0));
  for (int panel = 0; panel < 7; panel++) {
    SCOPED_TRACE(panel);
    const int x0 = gap + panel % 4 * (w + gap), y0 = gap + panel / 4 * (h + 30 + gap);
    auto at = [&](int x, int y) { return &clear.rgba[4 * (size_t(y0 + y) * clear.width + x0 + x)]; };
    if (panel > 0)
      EXPECT_LE(against_model(opaque, clear, preset_table[size_t(panel - 1)].rgb, {x0, y0, 16, h}).worst, 1.5);
    for (int y = 0; y < h; y++)
      for (int x = 32; x < w; x++) {
        const uint16_t want = (x / 8 + y / 8) % 2 ? 0xd4 : 0x9a;
        ASSERT_EQ(at(x, y)[0], want) << "the checkerboard at " << x << ", " << y;
        ASSERT_EQ(at(x, y)[2], want);
      }
    // half of the picture's colour, half of the square's
    const double half = (at(4, 4)[1] + 0x9a) / 2.0;
    EXPECT_NEAR(at(16 + 4, 4)[1], half, 1.0);
  }
}

TEST_F(MorvaneRun, VersionNamesHostAndPlugin) {
  const Result r = run("--version >v.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string v = slurp(path("v.txt"));
  EXPECT_NE(v.find("morvane-run " MORVANE_VERSION "\n"), std::string::npos) << v;
  EXPECT_NE(v.find("Morvane ver" MORVANE_VERSION " by "), std::string::npos) << v;
  EXPECT_NE(v.find("fill kernel on this processor: "), std::string::npos) << v;
  // the kernels as MORVANE_KERNEL names them, for the fill and the converters alike
  const std::string plain = capture("MORVANE_KERNEL=plain '" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "' --version");
  EXPECT_NE(plain.find("fill kernel on this processor: plain in the cache, plain past "), std::string::npos) << plain;
  EXPECT_NE(plain.find("; named by MORVANE_KERNEL\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("video conversions: plain (named by MORVANE_KERNEL)\n"), std::string::npos) << plain;
  EXPECT_NE(v.find("video conversions: "), std::string::npos) << v;
  for (const char *args : {"--version", "--help", "--list-presets"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(std::string(args) + " >/dev/full").status, 1) << "a failed write is a failure";
  }
}

// --timings: each stage that does work is timed, and the times are the
// run's own: each stage, timed by the one thread that runs it (stages
// overlap, on threads of their own), within the run's time in all, which
// is within the time the test saw pass.
TEST_F(MorvaneRun, TimingsNameEveryStage) {
  spit("in.png", encode_png(test_picture(1600, 1000)));
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v ffv1 in.mkv");
  const std::vector<std::string> stages = {"read", "decode", "to YC", "tint", "from YC", "encode", "write"};
  struct Case {
    std::string args;
    std::vector<std::string> timed;  // the stages that must have taken time
  } cases[] = {
      // a picture's file is read as it is decoded, and written as it is encoded
      {"in.png out.png", {"decode", "to YC", "tint", "from YC", "encode"}},
      {"in.png out.jpg", {"decode", "to YC", "tint", "from YC", "encode"}},
      {"in.mkv out.mkv", stages},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const auto start = std::chrono::steady_clock::now();
    // the stages done in bands are shared out over the threads: two, so that the
    // quickest (a JPEG's conversion from YC) still comes to a tenth of a millisecond
    const Result r = run("--threads 2 --timings " + c.args);
    const double seen = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    // "morvane-run: timings: read 0.0 ms, decode 12.3 ms, ...; 40.1 ms in all"
    ASSERT_EQ(r.err.rfind("morvane-run: timings: ", 0), 0u) << r.err;
    std::map<std::string, double> ms;
    const std::regex part("(?:: |, )([a-zA-Z ]+) ([0-9]+\\.[0-9]) ms");
    for (auto m = std::sregex_iterator(r.err.begin(), r.err.end(), part); m != std::sregex_iterator(); ++m)
      ms[(*m)[1]] = std::stod((*m)[2]);
    std::smatch all;
    ASSERT_TRUE(std::regex_search(r.err, all, std::regex("; ([0-9]+\\.[0-9]) ms in all\n$"))) << r.err;
    const double in_all = std::stod(all[1]);
    for (const std::string &stage : stages) {
      ASSERT_EQ(ms.count(stage), 1u) << stage << " in " << r.err;
      EXPECT_LE(ms[stage], in_all + 0.05) << stage << " in " << r.err;
    }
    EXPECT_EQ(ms.size(), stages.size()) << r.err;
    for (const std::string &stage : c.timed) EXPECT_GT(ms[stage], 0.0) << stage << " in " << r.err;
    EXPECT_LE(in_all, seen) << r.err;
  }
}

TEST_F(MorvaneRun, ABatchDoneSeveralFilesAtOnceGivesTheSameFiles) {
  std::string names;
  for (int i = 0; i < 12; i++) {
    const std::string name = "p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg");
    const Image im = test_picture(30 + i, 20 + i);
    spit(name, i % 2 ? encode_png(im) : encode_jpeg(im, {90, 420}));
    names += " " + name;
  }
  ASSERT_EQ(run("--threads 1 --rgb 200,80,20 -o one" + names).status, 0);
  ASSERT_EQ(run("--threads 8 --rgb 200,80,20 -o many" + names).status, 0);
  for (int i = 0; i < 12; i++) {
    const std::string name = "p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg");
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(path("one/" + name)));
    EXPECT_EQ(slurp(path("many/" + name)), slurp(path("one/" + name)));
    const int width = i % 2 ? read_png_ffmpeg(*this, "many/" + name).width : read_jpeg_libjpeg(path("many/" + name)).pixels.width;
    EXPECT_EQ(width, 30 + i) << "a picture of its own, not another's";
    // each the model of its own input as an independent decoder reads it, tinted
    const Image in = i % 2 ? as_image(read_png_ffmpeg(*this, name)) : as_image(read_jpeg_libjpeg(path(name)).pixels);
    if (i % 2) {
      const ModelError e = against_model(in, as_image(read_png_ffmpeg(*this, "many/" + name)), {200, 80, 20});
      EXPECT_LE(e.worst, 1.5) << e;
    } else {
      const double mean = mean_error_against_model(in, as_image(read_jpeg_libjpeg(path("many/" + name)).pixels), {200, 80, 20});
      EXPECT_LT(mean, 2.0) << "levels";
    }
  }
}

TEST_F(MorvaneRun, BatchRefusesTwoInputsForOneOutput) {
  fs::create_directories(path("s1"));
  fs::create_directories(path("s2"));
  spit("s1/same.png", encode_png(test_picture(4, 4)));
  spit("s2/same.png", encode_png(test_picture(5, 5)));
  const Result r = run_refused("-o out s1/same.png s2/same.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("both s1/same.png and s2/same.png"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out/same.png"))) << "nothing written";
}

}  // namespace
}  // namespace morvane::test
