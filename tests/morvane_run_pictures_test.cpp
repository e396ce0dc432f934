// morvane-run on pictures as people have them: 16-bit samples, metadata,
// pipes, JPEG settings, every preset at once. Outputs are read by ffmpeg,
// libjpeg and ExifTool, never by morvane-run's own readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

// Samples whose high and low bytes differ, spread over the whole range.
std::vector<uint16_t> samples16(int w, int h, int channels) {
  std::vector<uint16_t> s(size_t(w) * h * channels);
  for (size_t i = 0; i < s.size(); i++) s[i] = uint16_t(0x1234 + i * 0x2F1B + (i % channels) * 0x0E37);
  return s;
}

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
  const Result unknown = run_refused("in.png out.tif");
  EXPECT_EQ(unknown.status, 2);  // the command line names no format
  EXPECT_NE(unknown.err.find("out.tif: unknown output format: name it .png, .jpg, .jpeg or .y4m, a video container"),
            std::string::npos)
      << unknown.err;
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
  for (const char *bad : {"--quality 0", "--quality 101", "--subsampling 411", "--format tiff"}) {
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

TEST_F(MorvaneRun, TimingsNameEveryStage) {
  spit("in.png", encode_png(test_picture(40, 30)));
  const Result r = run("--timings in.png out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *stage : {"read ", "decode ", "to YC ", "tint ", "from YC ", "encode ", "write ", " in all"})
    EXPECT_NE(r.err.find(stage), std::string::npos) << stage << " in " << r.err;
  EXPECT_EQ(r.err.rfind("morvane-run: timings: ", 0), 0u) << r.err;
  EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 40);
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
