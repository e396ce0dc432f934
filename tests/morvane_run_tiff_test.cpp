// morvane-run on TIFF as scanners and raw converters write it: 8 and 16
// bits, grey, RGB, palette, CMYK, alpha, strips and tiles, both byte
// orders, BigTIFF, every compression libtiff writes, metadata tags and
// pages. Fixtures are made by ImageMagick, tiffcp and ExifTool (and by
// libtiff's own calls where a picture must be larger than memory allows
// them); outputs are read by ImageMagick, tiffinfo, tiffdump and ExifTool.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>

#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

using namespace std::string_literals;

const std::string program = "'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "'";

// A page of a TIFF as ImageMagick (through libtiff) reads it.
Pixels page_pixels(const MorvaneRun &t, const std::string &name, int page = 0) {
  return read_pam(t, "convert '" + name + "[" + std::to_string(page) + "]' pam:-");
}

// tiffinfo's lines on how a file's pages are coded and laid out, and
// tiffdump's on its byte order and kind.
std::string coding(const MorvaneRun &t, const std::string &name) {
  return t.capture("tiffinfo '" + name + "' 2>/dev/null | grep -E 'Compression Scheme|Tile Width|Rows/Strip|Extra Samples|"
                   "Predictor|Bits/Sample' | sed 's/^ *//'; tiffdump '" + name + "' | sed -n '2s/^Magic: //p'");
}

std::string png16(int w, int h, int channels) { return png16_bytes(w, h, channels, samples16(w, h, channels)); }

TEST_F(MorvaneRun, TiffOfEveryKindIsTintedAndKeepsItsCoding) {
  spit("p.png", encode_png(test_picture(67, 41)));
  spit("p16.png", png16(67, 41, 3));
  capture("convert p.png -alpha set -channel A -fx '(i*7+j*3)%256/255' +channel pa.png");
  struct Case {
    const char *name, *make;
    double worst;  // levels of the output's depth off the model, at most: 0 for a lossy input, whose mean is held instead
    const char *output;  // what the output's samples are, when they are not the input's kind
  } cases[] = {
      {"rgb-lzw.tif", "convert p.png -compress lzw rgb-lzw.tif", 1, nullptr},
      {"rgb16-msb.tif", "convert p16.png -define tiff:endian=msb -compress zip -depth 16 rgb16-msb.tif", 20, nullptr},
      {"grey-packbits.tif", "convert p.png -colorspace gray -compress rle grey-packbits.tif", 1, "RGB"},
      {"bilevel.tif", "convert p.png -colorspace gray -depth 1 -compress zip bilevel.tif", 1, "RGB"},
      {"palette.tif", "convert p.png -type palette -compress lzw palette.tif", 20, "RGB"},
      {"tiles-alpha.tif", "convert pa.png -define tiff:tile-geometry=32x16 -compress none tiles-alpha.tif", 1, nullptr},
      {"big-zstd.tif", "convert p.png TIFF64:big.tif && tiffcp -c zstd:p2 big.tif big-zstd.tif", 1, nullptr},
      {"planes-apart.tif", "convert p.png rgb.tif && tiffcp -p separate -c lzw rgb.tif planes-apart.tif", 1, "contiguous"},
      {"jpeg.tif", "convert p.png -compress jpeg -quality 90 jpeg.tif", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    capture(std::string(c.make) + " 2>/dev/null");
    const std::string out = "out-"s + c.name;
    const Result r = run(std::string(c.name) + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Pixels before = page_pixels(*this, c.name), after = page_pixels(*this, out);
    ASSERT_EQ(after.width, 67);
    ASSERT_EQ(after.channels, before.channels);
    if (c.worst > 0) {
      // grey and palette come out as RGB of the colours they stand for: the model of them
      const ModelError e = against_model(as_image(before), as_image(after), sepia);
      EXPECT_LE(e.worst, c.worst) << e;
    } else {
      EXPECT_LT(mean_error_against_model(as_image(before), as_image(after), sepia), 3.0) << "levels, JPEG twice";
    }
    const std::string was = coding(*this, c.name), is = coding(*this, out);
    if (!c.output) {
      EXPECT_EQ(is, was);
    } else {
      // the compression and byte order kept, whatever the samples became
      auto scheme = [](const std::string &lines) { return lines.substr(0, lines.find('\n', lines.find("Compression"))); };
      EXPECT_NE(is.find(scheme(was).substr(scheme(was).find("Compression"))), std::string::npos) << is << " from " << was;
    }
  }
}

TEST_F(MorvaneRun, TiffAlphaOfEitherKindPassesThrough) {
  capture("convert -size 40x30 gradient:'rgb(200,60,20)'-'rgb(20,90,210)' -alpha set -channel A -fx '(i*6+j)%256/255' "
          "+channel a.png");
  for (const char *kind : {"unassociated", "associated"}) {
    SCOPED_TRACE(kind);
    const std::string in = std::string(kind) + ".tif", out = "out-" + in;
    capture("convert a.png -define tiff:alpha=" + std::string(kind) + " -compress lzw " + in);
    ASSERT_EQ(run(in + " " + out).status, 0);
    EXPECT_EQ(coding(*this, out), coding(*this, in));
    // ImageMagick gives both kinds as colours and alpha apart
    const Pixels before = page_pixels(*this, in), after = page_pixels(*this, out);
    ASSERT_EQ(after.channels, 4);
    for (size_t i = 3; i < after.samples.size(); i += 4) ASSERT_EQ(after.samples[i], before.samples[i]) << "alpha of pixel " << i / 4;
    // colours stored multiplied by alpha are tinted as the colours they are: where alpha is small, to fewer levels
    Image opaque_in = as_image(before), opaque_out = as_image(after);
    for (size_t i = 3; i < opaque_in.rgba.size(); i += 4) opaque_in.rgba[i] = opaque_out.rgba[i] = 255;
    const double level = after.depth == 16 ? 257 : 1;
    EXPECT_LT(mean_error_against_model(opaque_in, opaque_out, sepia) / level, std::string(kind) == "associated" ? 1.0 : 0.1)
        << "levels of 255";
  }
  // grey and alpha of 4 bits each: the alpha's 16 levels spread over 8-bit alpha as the grey's are
  capture("convert a.png -colorspace gray -depth 4 -define tiff:alpha=unassociated grey4.tif");
  ASSERT_EQ(run("grey4.tif out-grey4.tif").status, 0);
  const Pixels before = read_pam(*this, "convert grey4.tif -depth 8 pam:-"), after = page_pixels(*this, "out-grey4.tif");
  ASSERT_EQ(before.channels, 4);
  ASSERT_EQ(after.channels, 4);
  for (size_t i = 3; i < before.samples.size(); i += 4) ASSERT_EQ(after.samples[i], before.samples[i]) << "alpha of pixel " << i / 4;
}

// Tinted through the CMYK path, a CMYK TIFF matches ImageMagick's own RGB
// conversion of it tinted through the RGB path, as a CMYK JPEG does; its
// CMYK profile is not kept on the RGB pixels.
TEST_F(MorvaneRun, CmykTiffComesOutInImageMagicksRgb) {
  const std::string srgb = "/usr/share/color/icc/ghostscript/srgb.icc", cmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  capture("convert -size 96x64 gradient:'rgb(230,40,30)'-'rgb(20,160,220)' -depth 8 hues.png");
  capture("convert hues.png -colorspace CMYK -compress lzw plain.tif");
  capture("convert hues.png -depth 16 -profile " + srgb + " -profile " + cmyk + " -compress zip profiled16.tif");
  struct Case {
    std::string in, to_rgb, how;
    int levels;  // of the output's depth: 8 or 16 bits
  } cases[] = {{"plain.tif", "-colorspace sRGB", "by plain inversion", 255},
               {"profiled16.tif", "-profile " + srgb, "through its ICC profile to sRGB", 65535}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    capture("convert " + c.in + " " + c.to_rgb + " -strip magick.png");
    ASSERT_EQ(run("magick.png magick-sepia.png").status, 0);
    const Result r = run(c.in + " out.tif");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.in + ": a CMYK TIFF: converted to RGB " + c.how), std::string::npos) << r.err;
    const Pixels out = page_pixels(*this, "out.tif"), want = page_pixels(*this, "magick-sepia.png");
    ASSERT_EQ(out.samples.size(), want.samples.size());
    ASSERT_EQ(out.depth, c.levels == 255 ? 8 : 16);
    ASSERT_EQ(want.depth, out.depth);
    double worst = 0, sum = 0;
    for (size_t i = 0; i < out.samples.size(); i++) {
      const double d = std::abs(double(out.samples[i]) - want.samples[i]) * 255 / c.levels;
      worst = std::max(worst, d);
      sum += d;
    }
    EXPECT_LE(worst, 6) << "levels of 255";
    EXPECT_LE(sum / out.samples.size(), 1.0);
    EXPECT_EQ(exiftool_tag(*this, "out.tif", "ICC_Profile:ColorSpaceData"), "") << "a CMYK profile on RGB pixels";
  }
}

// ExifTool's tags of a TIFF's metadata: its IFD0's (but for where its
// strips lie), EXIF, GPS, XMP, IPTC and ICC, each with its group.
std::string tiff_tags(const MorvaneRun &t, const std::string &name) {
  return t.capture("exiftool -q -G1 -s -a -IFD0:all -ExifIFD:all -GPS:all -XMP:all -IPTC:all -ICC_Profile:all "
                   "-x StripOffsets -x StripByteCounts -x RowsPerStrip -x FillOrder '" + name + "'");
}

TEST_F(MorvaneRun, TiffMetadataTagsAreKept) {
  spit("p.png", encode_png(test_picture(48, 32)));
  capture("convert p.png -compress lzw base.tif");
  capture("exiftool -q -overwrite_original -Make=MorvaneCam -Model=M1 -Artist=Someone -Copyright=CC -Software=raw "
          "-ImageDescription=Lantern -Orientation#=6 -XResolution=300 -YResolution=300 -ResolutionUnit=inches "
          "-ExposureTime=1/125 -FNumber=2.8 -ISO=400 -DateTimeOriginal='2024:05:06 07:08:09' -LensModel=Lens "
          "-GPSLatitude=35.5 -GPSLatitudeRef=N -GPSAltitude=12.5 -XMP-dc:Title=Lantern -IPTC:Keywords=tint "
          "'-ICC_Profile<=/usr/share/color/icc/ghostscript/srgb.icc' base.tif");
  const std::string before = tiff_tags(*this, "base.tif");
  for (const char *tag : {"MorvaneCam", "1/125", "35 deg 30", "Lantern", "tint", "ProfileDescription", "Rotate 90"})
    ASSERT_NE(before.find(tag), std::string::npos) << tag << " in " << before;
  const Result r = run("base.tif out.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tiff_tags(*this, "out.tif"), before);
  // The shared metadata into JPEG, and back into TIFF
  auto shared = [&](const std::string &name) {
    return capture("exiftool -q -s -s -a -Make -Model -Artist -Copyright -Orientation -ExposureTime -FNumber -ISO "
                   "-DateTimeOriginal -LensModel -GPSLatitude -GPSAltitude -XMP-dc:Title -IPTC:Keywords "
                   "-ProfileDescription -IFD0:XResolution '" + name + "'");
  };
  const std::string kept = shared("base.tif");
  ASSERT_EQ(run("base.tif out.jpg").status, 0);
  EXPECT_EQ(shared("out.jpg"), kept);
  ASSERT_EQ(run("out.jpg back.tif").status, 0);
  EXPECT_EQ(shared("back.tif"), kept);
  // --strip takes the metadata and leaves the coding
  ASSERT_EQ(run("--strip base.tif stripped.tif").status, 0);
  EXPECT_EQ(exiftool_tag(*this, "stripped.tif", "Make"), "");
  EXPECT_EQ(coding(*this, "stripped.tif"), coding(*this, "base.tif"));
}

TEST_F(MorvaneRun, MultiPageTiffHasEveryPageTinted) {
  spit("a.png", encode_png(test_picture(40, 30)));
  spit("c16.png", png16(24, 20, 3));
  capture("convert a.png -colorspace gray g.tif && convert a.png -alpha set -channel A -fx 'i/w' +channel -define "
          "tiff:tile-geometry=16x16 t.tif && convert c16.png -depth 16 -compress zip d.tif");
  capture("tiffcp g.tif t.tif d.tif pages.tif && tiffset -d 1 -s 285 second pages.tif");
  ASSERT_EQ(capture("tiffinfo pages.tif 2>/dev/null | grep -c 'TIFF Directory'"), "3\n");
  const Result r = run("pages.tif out.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(capture("tiffinfo out.tif 2>/dev/null | grep -c 'TIFF Directory'"), "3\n");
  for (int page = 0; page < 3; page++) {
    SCOPED_TRACE(page);
    const Pixels before = page_pixels(*this, "pages.tif", page), after = page_pixels(*this, "out.tif", page);
    ASSERT_EQ(after.width, before.width);
    const ModelError e = against_model(as_image(before), as_image(after), sepia);
    EXPECT_LE(e.worst, page == 2 ? 20 : 1) << e;
  }
  EXPECT_EQ(capture("tiffinfo -2 out.tif 2>/dev/null | grep PageName"), capture("tiffinfo -2 pages.tif 2>/dev/null | grep PageName"));
  // to a pipe the file is made aside and sent on whole: the same bytes
  ASSERT_EQ(run("- - <pages.tif >piped.tif").status, 0);
  EXPECT_EQ(slurp(path("piped.tif")), slurp(path("out.tif")));
  const Result png = run_refused("pages.tif out.png");
  EXPECT_NE(png.err.find("holds 3 pages, and a PNG output holds one picture: write them to .tif"), std::string::npos) << png.err;
}

// A classic little-endian TIFF's first IFD: where it lies and how many entries it has.
uint32_t le32(const std::string &b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

TEST_F(MorvaneRun, HostileTiffIsRefusedByName) {
  spit("p.png", encode_png(test_picture(16, 16)));
  capture("convert p.png -compress none small.tif");
  const std::string small = slurp(path("small.tif"));
  ASSERT_EQ(small.substr(0, 4), "II*\0"s);
  const uint32_t ifd = le32(small, 4);
  const uint32_t entries = uint32_t(uint8_t(small[ifd])) | uint32_t(uint8_t(small[ifd + 1])) << 8;
  std::string past = small;
  for (uint32_t e = 0; e < entries; e++) {
    const size_t at = ifd + 2 + 12 * e;
    if (uint8_t(past[at]) == 0x11 && uint8_t(past[at + 1]) == 0x01) {  // StripOffsets: its one strip, stored in the entry
      ASSERT_EQ(le32(past, at + 4), 1u) << "one strip";
      past.replace(at + 8, 4, "\xff\xff\xff\x05"s);
    }
  }
  spit("past.tif", past);
  std::string loop = small;
  loop.replace(ifd + 2 + 12 * entries, 4, small.substr(4, 4));  // the next IFD is this one again
  spit("loop.tif", loop);
  capture("convert -size 8x8 xc:gray -define quantum:format=floating-point -depth 32 float.tif 2>/dev/null");
  // Deflate data gone bad in the middle of the strip, found once the output is begun
  capture("convert p.png -compress zip zip.tif");
  std::string bad = slurp(path("zip.tif"));
  ASSERT_GT(le32(bad, 4), 100u) << "the strip before the IFD";
  bad.replace(20, 40, std::string(40, '\xff'));
  spit("bad-data.tif", bad);
  // a 16x16 picture in one tile that claims 32768x32768: a buffer of 3 GB before a byte is decoded
  capture("convert p.png -define tiff:tile-geometry=16x16 -compress zip huge-tile.tif && "
          "tiffset -s 322 32768 huge-tile.tif && tiffset -s 323 32768 huge-tile.tif");
  struct Case {
    const char *file, *reason;
  } cases[] = {{"past.tif", "strip 0 lies past the end of the file"},
               {"loop.tif", "page 2 cannot be read"},
               {"float.tif", "32-bit floating-point samples"},
               {"bad-data.tif", "cannot be read"},
               {"huge-tile.tif", "tiles of 32768x32768 claim more than a picture may: a picture of 32768x32768"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run_refused(std::string(c.file) + " out.tif");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("morvane-run: "s + c.file + ": TIFF", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

#ifndef MORVANE_SANITIZED  // the sanitizers' shadow memory needs more address space than this limit leaves
// 8000x8000 of one grey in strips of 16 rows: 190 MB of samples in a file of
// a few hundred KB, read and written strip by strip.
TEST_F(MorvaneRun, ALargeTiffIsTintedInStripsInMemoryByItsWidth) {
  TIFF *tif = TIFFOpen(path("big.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8000);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8000);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<unsigned char> row(8000 * 3, 64);
  for (uint32_t y = 0; y < 8000; y++) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  TIFFClose(tif);
  const std::string out = capture("ulimit -v 400000; " + program + " --threads 4 big.tif o.tif 2>&1; echo status $?");
  EXPECT_EQ(out, "status 0\n");
  // the grey, tinted: every pixel the model's value, which lies well inside its level
  const auto want = model({64 / 255.0, 64 / 255.0, 64 / 255.0}, sepia);
  tif = TIFFOpen(path("o.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  EXPECT_EQ(height, 8000u);
  int wrong = 0;
  for (uint32_t y = 0; y < height; y++) {  // in order: a deflated strip is read from its start
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
    for (int x = 0; x < 8000; x++)
      for (int c = 0; c < 3; c++) wrong += row[3 * x + c] != std::lround(want[c] * 255);
  }
  TIFFClose(tif);
  EXPECT_EQ(wrong, 0);
}
#endif

}  // namespace
}  // namespace morvane::test
