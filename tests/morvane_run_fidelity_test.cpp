// morvane-run on what pictures carry beyond plain RGB: CMYK JPEGs, the EXIF
// thumbnail, progressive coding, every ancillary PNG chunk. The fixtures are
// made by the tools that make them in the wild (ImageMagick, ExifTool, cjpeg,
// libjpeg); what morvane-run wrote is read by ffmpeg, libjpeg and ExifTool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include <jpeglib.h>

#include "formats/exif_thumbnail.h"
#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

const std::string magick = "/usr/bin/convert";  // ImageMagick's own, by its full name
const std::string srgb_icc = "/usr/share/color/icc/ghostscript/srgb.icc";
const std::string cmyk_icc = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Chroma of an 8-bit pixel, BT.601, in units of the full range.
std::pair<double, double> chroma(double r, double g, double b) {
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {(b - y) / 255 / 1.772, (r - y) / 255 / 1.402};
}
const std::pair<double, double> sepia_chroma = chroma(107, 74, 43);

// Saturated hues across, darker towards the bottom: a picture whose colours
// tell one CMYK conversion from another.
Image hues(int w, int h) {
  Image im;
  im.width = w;
  im.height = h;
  im.rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const double t = 6.2832 * x / w, shade = 1 - 0.6 * y / h;
      uint16_t *p = &im.rgba[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; c++) p[c] = uint16_t(std::lround(shade * (128 + 110 * std::sin(t + 2.0944 * c))));
      p[3] = 255;
    }
  return im;
}

// A CMYK JPEG as Adobe's software writes it, with libjpeg: transform 0
// (plain CMYK, not YCCK), an APP14 marker and inverted samples (0 is full ink).
void write_adobe_cmyk(const std::string &path, const Image &rgb) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(rgb.width);
  c.image_height = JDIMENSION(rgb.height);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_CMYK);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(size_t(rgb.width) * 4);
  for (int y = 0; y < rgb.height; y++) {
    for (int x = 0; x < rgb.width; x++) {
      const uint16_t *p = &rgb.rgba[(size_t(y) * rgb.width + x) * 4];
      const int k = 255 - std::max({p[0], p[1], p[2]});
      for (int i = 0; i < 3; i++) row[4 * x + i] = JSAMPLE(k == 255 ? 0 : 255 - (255 - p[i] - k) * 255 / (255 - k));
      row[4 * x + 3] = JSAMPLE(255 - k);
    }
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

struct Difference {
  int worst = 1 << 30;
  double mean = 1e9;
};

Difference difference(const Pixels &a, const Pixels &b) {
  Difference d;
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return d;
  d.worst = 0;
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); i++) {
    const int e = std::abs(int(a.samples[i]) - int(b.samples[i]));
    d.worst = std::max(d.worst, e);
    sum += e;
  }
  d.mean = sum / double(a.samples.size());
  return d;
}

// Tinted through the CMYK path, the picture matches ImageMagick's own RGB
// conversion of it tinted through the RGB path: a wrong inversion, a
// swapped channel or another rendering intent shows in the luma the tint
// keeps (the perceptual intent is off by 19 levels here, the plain
// inversion of a profiled file by 26).
TEST_F(MorvaneRun, CmykJpegsComeOutInImageMagicksRgb) {
  spit("hues.png", encode_png(hues(96, 64)));
  capture(magick + " hues.png -colorspace CMYK ycck.jpg");
  capture(magick + " hues.png -profile " + srgb_icc + " -profile " + cmyk_icc + " ycck-icc.jpg");
  write_adobe_cmyk(path("adobe.jpg"), hues(96, 64));
  ASSERT_EQ(exiftool_tag(*this, "ycck.jpg", "APP14:ColorTransform"), "YCCK") << "ImageMagick writes YCCK";
  ASSERT_EQ(exiftool_tag(*this, "ycck-icc.jpg", "ICC_Profile:ColorSpaceData"), "CMYK");
  ASSERT_EQ(exiftool_tag(*this, "adobe.jpg", "APP14:ColorTransform"), "Unknown (RGB or CMYK)");
  struct Case {
    std::string in, to_rgb, message;
  } cases[] = {
      {"ycck.jpg", "-colorspace sRGB", "ycck.jpg: a CMYK JPEG (YCCK): converted to RGB by plain inversion"},
      {"ycck-icc.jpg", "-profile " + srgb_icc,
       "ycck-icc.jpg: a CMYK JPEG (YCCK): converted to RGB through its ICC profile to sRGB; its ICC profile is not kept"},
      {"adobe.jpg", "-colorspace sRGB", "adobe.jpg: a CMYK JPEG: converted to RGB by plain inversion"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    capture(magick + " " + c.in + " " + c.to_rgb + " -strip magick.png");
    ASSERT_EQ(run("magick.png magick-sepia.png").status, 0);
    const Result r = run(c.in + " out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const Difference d = difference(read_png_ffmpeg(*this, "out.png"), read_png_ffmpeg(*this, "magick-sepia.png"));
    EXPECT_LE(d.worst, 6);
    EXPECT_LE(d.mean, 1.0);
    EXPECT_EQ(exiftool_tag(*this, "out.png", "ICC_Profile:ColorSpaceData"), "") << "a CMYK profile on RGB pixels";

    ASSERT_EQ(run(c.in + " out.jpg").status, 0);
    const JpegFile jpeg = read_jpeg_libjpeg(path("out.jpg"));
    EXPECT_EQ(jpeg.components, 3);
    EXPECT_EQ(jpeg.pixels.width, 96);
    EXPECT_EQ(exiftool_tag(*this, "out.jpg", "ICC_Profile:ColorSpaceData"), "");
  }
}

// The thumbnail as ExifTool extracts it, decoded by libjpeg: its size, and
// whether every pixel has the chroma of sepia (test_picture's colours are
// mid-range, so that none is clipped).
struct Thumbnail {
  int width = 0, height = 0;
  double worst = 1;  // chroma off the tint's
};

Thumbnail thumbnail_of(const MorvaneRun &t, const std::string &file) {
  t.capture("exiftool -q -q -b -ThumbnailImage '" + file + "' > thumb-out.jpg");
  Thumbnail th;
  if (std::filesystem::file_size(t.path("thumb-out.jpg")) == 0) return th;
  const Pixels p = read_jpeg_libjpeg(t.path("thumb-out.jpg")).pixels;
  th.width = p.width;
  th.height = p.height;
  th.worst = 0;
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) {
      const uint16_t *s = p.at(x, y);
      const auto c = chroma(s[0], s[1], s[2]);
      th.worst = std::max({th.worst, std::abs(c.first - sepia_chroma.first), std::abs(c.second - sepia_chroma.second)});
    }
  return th;
}

TEST_F(MorvaneRun, TheExifThumbnailIsTintedToo) {
  spit("in.png", encode_png(test_picture(320, 240)));
  capture(magick + " in.png -quality 90 photo.jpg && " + magick + " in.png -resize 80x60 -strip -quality 85 thumb.jpg");
  capture("exiftool -q -overwrite_original -Make=MorvaneCam -Orientation#=6 '-ThumbnailImage<=thumb.jpg' photo.jpg");
  capture("exiftool -q -overwrite_original -Make=MorvaneCam '-ThumbnailImage<=thumb.jpg' in.png");
  const Thumbnail before = thumbnail_of(*this, "photo.jpg");
  ASSERT_EQ(before.width, 80) << "the fixture has its thumbnail";
  ASSERT_GT(before.worst, 0.05) << "the fixture's thumbnail has colours of its own";
  ASSERT_EQ(thumbnail_of(*this, "in.png").width, 80) << "ExifTool put it in the PNG's eXIf";
  struct Case {
    std::string args, out;
  } cases[] = {{"photo.jpg out.jpg", "out.jpg"}, {"photo.jpg out.png", "out.png"}, {"in.png o.png", "o.png"},
               {"in.png o.jpg", "o.jpg"}, {"- piped.jpg < photo.jpg", "piped.jpg"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("thumbnail"), std::string::npos) << r.err;
    const Thumbnail after = thumbnail_of(*this, c.out);
    EXPECT_EQ(after.width, 80);
    EXPECT_EQ(after.height, 60);
    EXPECT_LE(after.worst, 0.03) << "the thumbnail keeps the old colours";
    EXPECT_EQ(exiftool_tag(*this, c.out, "EXIF:Make"), "MorvaneCam");
    EXPECT_EQ(capture("exiftool -q -q -validate -warning -a '" + c.out + "' | grep -ci thumbnail"), "0\n");
  }
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "EXIF:Orientation", true), "6");
  ASSERT_EQ(run("--strip photo.jpg stripped.jpg").status, 0);
  EXPECT_EQ(thumbnail_of(*this, "stripped.jpg").width, 0);

  // Every preset's output gets a thumbnail of its own tint.
  ASSERT_EQ(run("--preset all -o all photo.jpg").status, 0);
  EXPECT_NE(slurp(path("all/photo-lapis.jpg")).find("Exif"), std::string::npos);
  EXPECT_GT(thumbnail_of(*this, "all/photo-lapis.jpg").worst, 0.05) << "lapis is not sepia";
}

TEST_F(MorvaneRun, AThumbnailThatCannotBeTintedIsDropped) {
  spit("in.png", encode_png(test_picture(64, 48)));
  spit("broken.jpg", std::string("\xFF\xD8\xFF\xE0 not a picture", 19));
  capture(magick + " in.png photo.jpg");
  capture("exiftool -q -overwrite_original -Make=MorvaneCam -Orientation#=3 '-ThumbnailImage<=broken.jpg' photo.jpg");
  ASSERT_EQ(exiftool_tag(*this, "photo.jpg", "IFD1:ThumbnailLength"), "19");
  const Result r = run("photo.jpg out.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("out.jpg: EXIF thumbnail dropped rather than left in the old colours: JPEG: "), std::string::npos)
      << r.err;
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "IFD1:ThumbnailLength"), "");
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "EXIF:Make"), "MorvaneCam");
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "EXIF:Orientation", true), "3");
}

// Exiv2 lays the EXIF out anew only where that loses nothing: a maker note
// it does not know (whose own offsets may count from the TIFF header) stays
// where it is, and a thumbnail that does not fit its old room is then
// removed in place, nothing else moved.
TEST_F(MorvaneRun, AThumbnailIsRewrittenOnlyWhereThatIsSafe) {
  spit("in.png", encode_png(test_picture(64, 48)));
  capture(magick + " in.png photo.jpg && " + magick + " in.png -resize 8x6 -strip -quality 30 small.jpg");
  capture("cp photo.jpg plain.jpg && exiftool -q -overwrite_original -Make=MorvaneCam '-ThumbnailImage<=small.jpg' "
          "plain.jpg && cp plain.jpg noted.jpg && exiftool -q -overwrite_original -MakerNotes=0123456789abcdef noted.jpg");
  capture("exiftool -b -EXIF plain.jpg > plain.exif && exiftool -b -EXIF noted.jpg > noted.exif");
  const std::string plain = slurp(path("plain.exif")), noted = slurp(path("noted.exif")), small = slurp(path("small.jpg"));
  ASSERT_EQ(exif_thumbnail(noted), small);
  ASSERT_EQ(exiftool_tag(*this, "noted.exif", "MakerNoteUnknownText"), "0123456789abcdef");

  const Image big = test_picture(160, 120);  // far more than the old one's room, at any quality
  EXPECT_FALSE(with_exif_thumbnail(noted, big, 100).has_value()) << "the maker note would have moved";
  const std::optional<std::string> laid = with_exif_thumbnail(plain, big, 100);
  ASSERT_TRUE(laid.has_value());
  spit("laid.exif", *laid);
  EXPECT_EQ(exiftool_tag(*this, "laid.exif", "Make"), "MorvaneCam");
  EXPECT_EQ(thumbnail_of(*this, "laid.exif").width, 160);

  const std::string dropped = without_exif_thumbnail(noted);
  spit("dropped.exif", dropped);
  EXPECT_EQ(dropped.size(), noted.size()) << "removed in place";
  EXPECT_EQ(dropped.find(small.substr(2)), std::string::npos) << "the old thumbnail's bytes are cleared";
  EXPECT_EQ(thumbnail_of(*this, "dropped.exif").width, 0);
  EXPECT_EQ(exiftool_tag(*this, "dropped.exif", "MakerNoteUnknownText"), "0123456789abcdef");
  EXPECT_EQ(dropped.find("0123456789abcdef"), noted.find("0123456789abcdef")) << "the maker note has not moved";
  EXPECT_THROW(exif_thumbnail("not EXIF at all"), std::runtime_error);
}

// A PPM of noise for cjpeg, libjpeg's own encoder.
std::string noise_ppm(int w, int h) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t v = 12345;
  for (int i = 0; i < w * h * 3; i++) s.push_back(char(80 + ((v = v * 1103515245 + 12345) >> 16) % 96));
  return s;
}

// A thumbnail too large for one APP1 segment, which ExifTool writes over
// several: the EXIF is read whole, its thumbnail tinted; a JPEG, whose EXIF
// has one segment, keeps the rest of it and says the thumbnail is left out.
TEST_F(MorvaneRun, AThumbnailPastOneSegmentIsReadWholeAndKeptWhereItFits) {
  spit("in.png", encode_png(test_picture(320, 240)));
  spit("thumb.ppm", noise_ppm(300, 220));
  capture(magick + " in.png photo.jpg && cjpeg -quality 98 thumb.ppm > thumb.jpg");
  capture("exiftool -q -q -overwrite_original -Make=MorvaneCam '-ThumbnailImage<=thumb.jpg' photo.jpg");
  ASSERT_GT(fs::file_size(path("thumb.jpg")), 65536u);
  ASSERT_EQ(thumbnail_of(*this, "photo.jpg").width, 300) << "ExifTool wrote it over two segments";
  Result r = run("photo.jpg out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Thumbnail kept = thumbnail_of(*this, "out.png");
  EXPECT_EQ(kept.width, 300);
  EXPECT_LE(kept.worst, 0.03) << "the thumbnail keeps the old colours";
  r = run("photo.jpg out.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: out.jpg: EXIF thumbnail dropped: with it the EXIF is more than the 64 KB a JPEG's "
                   "EXIF segment holds\n");
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "EXIF:Make"), "MorvaneCam");
  EXPECT_EQ(thumbnail_of(*this, "out.jpg").width, 0);
  EXPECT_EQ(capture("exiftool -q -q -validate -warning -a out.jpg | grep -ci thumbnail"), "0\n");
}

TEST_F(MorvaneRun, ProgressiveJpegsStayProgressive) {
  spit("in.ppm", noise_ppm(67, 45));
  capture("cjpeg -progressive -quality 80 in.ppm > progressive.jpg && cjpeg -quality 80 in.ppm > baseline.jpg");
  spit("in.png", encode_png(test_picture(67, 45)));
  ASSERT_TRUE(read_jpeg_libjpeg(path("progressive.jpg")).progressive);
  const std::vector<uint16_t> quality_80 = read_jpeg_libjpeg(path("baseline.jpg")).luma_table;
  struct Case {
    std::string args, out;
    bool progressive;
  } cases[] = {
      {"progressive.jpg o1.jpg", "o1.jpg", true},
      {"- o2.jpg < progressive.jpg", "o2.jpg", true},  // read whole
      {"--baseline progressive.jpg o3.jpg", "o3.jpg", false},
      {"baseline.jpg o4.jpg", "o4.jpg", false},
      {"in.png o5.jpg", "o5.jpg", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const JpegFile f = read_jpeg_libjpeg(path(c.out));
    EXPECT_EQ(f.progressive, c.progressive);
    EXPECT_EQ(f.pixels.width, 67);
    if (c.args.find(".png") == std::string::npos) EXPECT_EQ(f.luma_table, quality_80) << "the input's quality";
  }
  EXPECT_EQ(read_jpeg_libjpeg(path("o1.jpg")).pixels.samples, read_jpeg_libjpeg(path("o2.jpg")).pixels.samples);
  EXPECT_NE(capture("'" MORVANE_RUN_PATH "' --help").find("--baseline"), std::string::npos);
}

// A PNG's chunks in order, read from its framing.
std::vector<std::pair<std::string, std::string>> chunks_of(const std::string &png) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto *b = reinterpret_cast<const unsigned char *>(png.data() + at);
    const size_t n = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
    out.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
    at += 12 + n;
  }
  return out;
}

std::string chunk_data(const std::string &png, const std::string &type) {
  for (const auto &[t, data] : chunks_of(png))
    if (t == type) return data;
  return "<none>";
}

std::string be16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }

std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v)); }

// How a picture is to be shown, which tinting does not change: the sRGB
// chunk at its rendering intent (and no profile added), an ICC profile as it
// was (and no sRGB chunk added), and the density on each axis, per metre in
// a PNG, per inch in a JPEG, or a shape of pixels with no unit.
TEST_F(MorvaneRun, ColourAndDensityKeepTheirValues) {
  const std::string plain = encode_png(test_picture(24, 16));
  const size_t idat = plain.find("IDAT") - 4;
  auto with = [&](const std::string &name, const std::string &chunks) {
    spit(name, plain.substr(0, idat) + chunks + plain.substr(idat));
  };
  with("plain.png", "");
  with("srgb.png", png_chunk("sRGB", "\x02"));  // saturation, not the perceptual default
  with("dpi.png", png_chunk("pHYs", be32(11811) + be32(5906) + "\x01"));  // 300 x 150 per inch
  with("shape.png", png_chunk("pHYs", be32(3) + be32(2) + std::string(1, '\0')));  // 3:2, no unit
  capture("exiftool -q -q '-ICC_Profile<=" + srgb_icc + "' -o icc.png plain.png");
  spit("plain.jpg", encode_jpeg(test_picture(24, 16), {90, 420}));
  capture("exiftool -q -q -JFIF:ResolutionUnit=inches -JFIF:XResolution=300 -JFIF:YResolution=150 -o dpi.jpg plain.jpg");
  const std::string none;
  struct Case {
    std::string in, out;
    std::vector<std::pair<std::string, std::string>> tags;  // as ExifTool reads them, -n
  } cases[] = {
      {"srgb.png", "out.png", {{"PNG:SRGBRendering", "2"}, {"ICC_Profile:ProfileDescription", none}}},
      {"icc.png", "out.png", {{"PNG:SRGBRendering", none}, {"ICC_Profile:ProfileDescription", "Artifex Software sRGB ICC Profile"}}},
      {"dpi.png", "out.png", {{"PNG:PixelsPerUnitX", "11811"}, {"PNG:PixelsPerUnitY", "5906"}, {"PNG:PixelUnits", "1"}}},
      {"dpi.png", "out.jpg", {{"JFIF:XResolution", "300"}, {"JFIF:YResolution", "150"}, {"JFIF:ResolutionUnit", "1"}}},
      {"shape.png", "out.png", {{"PNG:PixelsPerUnitX", "3"}, {"PNG:PixelsPerUnitY", "2"}, {"PNG:PixelUnits", "0"}}},
      {"shape.png", "out.jpg", {{"JFIF:XResolution", "3"}, {"JFIF:YResolution", "2"}, {"JFIF:ResolutionUnit", "0"}}},
      {"dpi.jpg", "out.jpg", {{"JFIF:XResolution", "300"}, {"JFIF:YResolution", "150"}, {"JFIF:ResolutionUnit", "1"}}},
      {"dpi.jpg", "out.png", {{"PNG:PixelsPerUnitX", "11811"}, {"PNG:PixelsPerUnitY", "5906"}, {"PNG:PixelUnits", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.out);
    const Result r = run(c.in + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> tags, values;
    for (const auto &[tag, value] : c.tags) tags.push_back(tag), values.push_back(value);
    if (c.in.substr(c.in.size() - 3) == c.out.substr(c.out.size() - 3))
      EXPECT_EQ(exiftool_tags(*this, c.in, tags, true), values) << "the fixture";
    EXPECT_EQ(exiftool_tags(*this, c.out, tags, true), values) << testing::PrintToString(tags);
    if (c.in == "icc.png") EXPECT_EQ(capture("exiftool -b -ICC_Profile out.png"), slurp(srgb_icc)) << "the profile whole";
  }
}

// bKGD is a colour of the picture: it keeps its luma and takes the tint's chroma.
void expect_tinted_background(const std::string &rgb_text, double r, double g, double b, double scale) {
  double or_ = 0, og = 0, ob = 0;
  ASSERT_EQ(std::sscanf(rgb_text.c_str(), "%lf %lf %lf", &or_, &og, &ob), 3) << rgb_text;
  const auto c = chroma(or_ / scale, og / scale, ob / scale);
  EXPECT_NEAR(c.first, sepia_chroma.first, 0.01) << rgb_text;
  EXPECT_NEAR(c.second, sepia_chroma.second, 0.01) << rgb_text;
  EXPECT_NEAR(0.299 * or_ + 0.587 * og + 0.114 * ob, (0.299 * r + 0.587 * g + 0.114 * b) * scale, 1.5 * scale)
      << rgb_text;
}

// ImageMagick's PNG: a palette, a lowercase "comment", bKGD as a palette
// index, gAMA, cHRM, and tIME (set back to 2001 by ExifTool).
TEST_F(MorvaneRun, ImageMagicksChunksAreAccountedFor) {
  capture(magick + " -size 40x30 xc:'rgb(120,110,100)' -set comment 'made by hand' -background 'rgb(30,60,90)' "
                   "-define png:include-chunk=bKGD,tEXt,tIME im.png");
  capture("exiftool -q -q -overwrite_original -PNG:ModifyDate='2001:02:03 04:05:06' im.png");
  ASSERT_EQ(exiftool_tag(*this, "im.png", "PNG:ColorType"), "Palette");
  ASSERT_EQ(exiftool_tag(*this, "im.png", "PNG:BackgroundColor"), "1") << "an index into the palette";
  ASSERT_NE(slurp(path("im.png")).find(std::string("comment\0made by hand", 20)), std::string::npos);
  char year[8];
  const std::time_t now = std::time(nullptr);
  std::strftime(year, sizeof year, "%Y", std::gmtime(&now));

  const Result png = run("im.png out.png");
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(png.err, "") << "everything kept";
  EXPECT_EQ(exiftool_tag(*this, "out.png", "PNG:Comment"), "made by hand");
  expect_tinted_background(exiftool_tag(*this, "out.png", "PNG:BackgroundColor"), 30, 60, 90, 1);
  const std::string when = exiftool_tag(*this, "out.png", "PNG:ModifyDate");
  EXPECT_GT(when, "2001:02:03 04:05:06");
  EXPECT_EQ(when.substr(0, 4), year) << "the time of writing";
  EXPECT_EQ(exiftool_tag(*this, "out.png", "PNG:Gamma"), "2.2");

  const Result jpeg = run("im.png out.jpg");
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "File:Comment"), "made by hand") << "a COM marker";
  EXPECT_EQ(jpeg.err.find("comment"), std::string::npos) << jpeg.err;
  EXPECT_NE(jpeg.err.find("out.jpg: JPEG cannot hold, not kept: "), std::string::npos) << jpeg.err;
  EXPECT_NE(jpeg.err.find("gAMA, cHRM, tIME, bKGD"), std::string::npos) << jpeg.err;
}

// A 16-bit PNG made byte by byte: bKGD with high and low bytes that differ,
// chunks PNG's rules let an editor copy (oFFs, one of a vendor's own) and
// chunks that describe the old samples (sBIT, sPLT, an unsafe vendor's
// own), and a comment and tIME after the pixels.
TEST_F(MorvaneRun, EveryChunkIsKeptChangedOrNamed) {
  const int w = 9, h = 7;
  std::vector<uint16_t> samples(size_t(w) * h * 3);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = uint16_t(0x5A17 + i * 0x0123);
  const std::string plain = png16_bytes(w, h, 3, samples);
  const size_t idat = plain.find("IDAT") - 4, iend = plain.size() - 12;
  const std::string offs = std::string("\0\0\0\x07\xFF\xFF\xFF\xFD\1", 9), vendor = "kept as it is";
  const std::string before = png_chunk("sBIT", "\x0C\x0C\x0C") + png_chunk("bKGD", be16(0x1E34) + be16(0x3C12) + be16(0x5A56)) +
                             png_chunk("oFFs", offs) + png_chunk("vnDr", vendor) + png_chunk("sTER", std::string(1, '\0')) +
                             png_chunk("vnDs", "a second of them") +
                             png_chunk("sPLT", std::string("p\0\x08\x10\x20\x30\xFF\0\x01", 10));
  const std::string after = png_chunk("tEXt", std::string("comment\0after the pixels", 24)) +
                            png_chunk("tIME", std::string("\x07\xD1\x02\x03\x04\x05\x06", 7));
  spit("in.png", plain.substr(0, idat) + before + plain.substr(idat, iend - idat) + after + plain.substr(iend));
  ASSERT_EQ(exiftool_tag(*this, "in.png", "PNG:BackgroundColor"), std::to_string(0x1E34) + " " + std::to_string(0x3C12) +
                                                                   " " + std::to_string(0x5A56));

  const Result r = run("in.png out.png");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("out.png: PNG chunks not kept: sBIT (the significant bits of the untinted samples), sTER "
                       "(unknown, and not safe to copy once the pixels change), sPLT (a suggested palette of the "
                       "untinted colours)"),
            std::string::npos)
      << r.err;
  const std::string out = slurp(path("out.png"));
  EXPECT_EQ(chunk_data(out, "oFFs"), offs);
  EXPECT_EQ(chunk_data(out, "vnDr"), vendor);
  EXPECT_EQ(chunk_data(out, "vnDs"), "a second of them");
  for (const char *gone : {"sBIT", "sTER", "sPLT"}) EXPECT_EQ(chunk_data(out, gone), "<none>") << gone;
  EXPECT_EQ(exiftool_tag(*this, "out.png", "PNG:Comment"), "after the pixels");
  EXPECT_GT(exiftool_tag(*this, "out.png", "PNG:ModifyDate"), "2001:02:03 04:05:06");
  EXPECT_EQ(read_png_ffmpeg(*this, "out.png").depth, 16);
  expect_tinted_background(exiftool_tag(*this, "out.png", "PNG:BackgroundColor"), 0x1E34 / 257.0, 0x3C12 / 257.0,
                           0x5A56 / 257.0, 257);

  const Result jpeg = run("in.png out.jpg");
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  for (const char *named : {"tIME", "bKGD", "oFFs", "PNG chunk 'vnDr'", "PNG chunk 'vnDs'", "PNG chunks not kept: sBIT"})
    EXPECT_NE(jpeg.err.find(named), std::string::npos) << named << " in " << jpeg.err;
  EXPECT_EQ(exiftool_tag(*this, "out.jpg", "File:Comment"), "after the pixels");
  ASSERT_EQ(run("--strip in.png stripped.png").status, 0);
  EXPECT_EQ(chunk_data(slurp(path("stripped.png")), "vnDr"), "<none>");

  // Vendors' chunks after the pixels stay after them, with or without text
  // there, and beside one before them.
  const std::string late = png_chunk("vnAf", "after the image data") + png_chunk("vnAg", "and another");
  spit("late.png", plain.substr(0, iend) + late + plain.substr(iend));
  spit("late-text.png", plain.substr(0, iend) + after + late + plain.substr(iend));
  spit("late-both.png", plain.substr(0, idat) + png_chunk("vnDr", vendor) + plain.substr(idat, iend - idat) + late +
                            plain.substr(iend));
  for (const char *name : {"late.png", "late-text.png", "late-both.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run(std::string(name) + " late-out.png").status, 0);
    const std::string bytes = slurp(path("late-out.png"));
    EXPECT_EQ(chunk_data(bytes, "vnAf"), "after the image data");
    EXPECT_EQ(chunk_data(bytes, "vnAg"), "and another");
    EXPECT_GT(bytes.find("vnAf"), bytes.rfind("IDAT"));
    EXPECT_GT(bytes.find("vnAg"), bytes.find("vnAf"));
  }
  EXPECT_EQ(chunk_data(slurp(path("late-out.png")), "vnDr"), vendor);
}

}  // namespace
}  // namespace morvane::test
