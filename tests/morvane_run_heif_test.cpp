// morvane-run on HEIF as phones and the web make it: HEIC and AVIF of 8 to
// 12 bits, alpha, metadata, thumbnails, transforms and several pictures in
// one file. Fixtures are made by heif-enc and ExifTool, or by libheif's own
// calls where heif-enc has no option for it (transforms, a primary picture
// that is not the first); outputs are read by heif-convert, heif-info,
// ExifTool and libheif.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

using namespace std::string_literals;

// A HEIF's pictures as heif-convert shows them (transforms applied), each
// read by ffmpeg: one file, or NAME-1.png, NAME-2.png ... for several.
Pixels heif_shown(const MorvaneRun &t, const std::string &name, int picture = 0) {
  const std::string png = name + ".png";
  t.capture("heif-convert --quiet '" + name + "' '" + png + "' >/dev/null 2>&1");
  return read_png_ffmpeg(t, picture ? name + "-" + std::to_string(picture) + ".png" : png);
}

struct Heif {
  std::unique_ptr<heif_context, void (*)(heif_context *)> ctx{heif_context_alloc(), heif_context_free};
  Heif() = default;
  explicit Heif(const std::string &path) { heif_context_read_from_file(ctx.get(), path.c_str(), nullptr); }
  std::vector<heif_item_id> images() const {
    std::vector<heif_item_id> ids(size_t(std::max(0, heif_context_get_number_of_top_level_images(ctx.get()))));
    heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids.data(), int(ids.size()));
    return ids;
  }
};

// 8-bit RGB(A) of an image handle as libheif decodes it, its transforms ignored.
Pixels decoded(const heif_image_handle *h) {
  Pixels p;
  const bool alpha = heif_image_handle_has_alpha_channel(h);
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options *)> o(heif_decoding_options_alloc(),
                                                                               heif_decoding_options_free);
  o->ignore_transformations = 1;
  o->convert_hdr_to_8bit = 1;
  heif_image *img = nullptr;
  if (heif_decode_image(h, &img, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        o.get()).code != heif_error_Ok)
    return p;
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  p.width = heif_image_get_primary_width(img);
  p.height = heif_image_get_primary_height(img);
  p.channels = alpha ? 4 : 3;
  p.depth = 8;
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width * p.channels; x++) p.samples.push_back(plane[ptrdiff_t(y) * stride + x]);
  heif_image_release(img);
  return p;
}

// The primary picture's first thumbnail, as libheif decodes it.
Pixels heif_thumbnail(const std::string &path) {
  const Heif f(path);
  heif_image_handle *h = nullptr, *t = nullptr;
  Pixels p;
  if (heif_context_get_primary_image_handle(f.ctx.get(), &h).code != heif_error_Ok) return p;
  heif_item_id id;
  if (heif_image_handle_get_list_of_thumbnail_IDs(h, &id, 1) == 1 && heif_image_handle_get_thumbnail(h, id, &t).code == heif_error_Ok) {
    p = decoded(t);
    heif_image_handle_release(t);
  }
  heif_image_handle_release(h);
  return p;
}

// `in`'s pictures coded again by libheif into `out`, each turned by
// `orientation` (irot and imir), the one at `primary` made the primary;
// each with a thumbnail of at most `thumbnail` pixels a side, turned too.
void recode_heif(const std::string &in, const std::string &out, int orientation, size_t primary, int thumbnail = 0) {
  const Heif from(in), to;
  heif_encoder *enc = nullptr;
  heif_context_get_encoder_for_format(to.ctx.get(), heif_compression_HEVC, &enc);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_encoding_options *o = heif_encoding_options_alloc();
  o->image_orientation = heif_orientation(orientation);
  const std::vector<heif_item_id> ids = from.images();
  for (size_t i = 0; i < ids.size(); i++) {
    heif_image_handle *h = nullptr, *made = nullptr;
    heif_context_get_image_handle(from.ctx.get(), ids[i], &h);
    heif_image *img = nullptr;
    heif_decode_image(h, &img, heif_colorspace_YCbCr, heif_chroma_420, nullptr);
    heif_context_encode_image(to.ctx.get(), img, enc, o, &made);
    heif_image_handle *thumb = nullptr;
    if (thumbnail) heif_context_encode_thumbnail(to.ctx.get(), img, made, enc, o, thumbnail, &thumb);
    heif_image_handle_release(thumb);
    if (i == primary) heif_context_set_primary_image(to.ctx.get(), made);
    heif_image_release(img);
    heif_image_handle_release(made);
    heif_image_handle_release(h);
  }
  heif_context_write_to_file(to.ctx.get(), out.c_str());
  heif_encoding_options_free(o);
  heif_encoder_release(enc);
}

// heif-info's line for each picture: its size, its place and whether it is the primary.
std::string picture_lines(const MorvaneRun &t, const std::string &name) {
  return t.capture("heif-info '" + name + "' | sed -n 's/(id=[0-9]*)//; /^image:/p'");
}

// 16-bit samples whose high and low bytes differ, smooth enough for a
// codec to keep near (noise would be coded away), for the deep fixtures.
std::string png16(int w, int h, int channels) {
  std::vector<uint16_t> s(size_t(w) * h * channels);
  for (size_t i = 0; i < s.size(); i++) s[i] = uint16_t(0x2345 + (i % channels) * 0x1111 + (i / channels % w) * 0x155 + (i / channels / w) * 0x0E7);
  return png16_bytes(w, h, channels, s);
}

TEST_F(MorvaneRun, HeifKeepsItsCodingAndItsAlpha) {
  spit("p.png", encode_png(test_picture(67, 45)));
  spit("p16.png", png16(67, 45, 3));
  capture("convert p.png -alpha set -channel A -fx '(i*7+j*3)%256/255' +channel pa.png");
  capture("convert p.png -colorspace gray grey.png");
  struct Case {
    const char *name, *from, *args, *bits, *chroma;
    bool alpha;
  } cases[] = {
      // grey: monochrome HEVC and AV1, which become 4:2:0 (the tint has colour)
      {"grey.heic", "grey.png", "-q 90", "8", "4:2:0", false},
      {"grey.avif", "grey.png", "-q 90", "8 8 8", "YUV 4:2:0", false},
      {"8.heic", "p.png", "-q 90", "8", "4:2:0", false},
      {"10.heic", "p16.png", "-q 90 -b 10", "10", "4:2:0", false},
      {"12.heic", "p16.png", "-q 90 -b 12 -p chroma=444", "12", "4:4:4", false},
      {"alpha.heic", "pa.png", "-q 90 -p chroma=422", "8", "4:2:2", true},
      {"alpha.avif", "pa.png", "-q 90", "8 8 8", "YUV 4:2:0", true},
      {"12.avif", "p16.png", "-q 90 -b 12 -p chroma=444", "12 12 12", "YUV 4:4:4", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.name, out = "out-"s + c.name;
    capture("heif-enc " + std::string(c.args) + " " + c.from + " -o " + in + " >/dev/null");
    const Result r = run(in + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool avif = in.find(".avif") != std::string::npos;
    EXPECT_EQ(capture("exiftool -s3 -" + std::string(avif ? "ImagePixelDepth" : "BitDepthLuma") + " -ChromaFormat " + out),
              std::string(c.bits) + "\n" + c.chroma + "\n");
    const Pixels before = heif_shown(*this, in), after = heif_shown(*this, out);
    ASSERT_EQ(after.width, 67);
    ASSERT_EQ(after.depth, before.depth);
    const double level = after.depth == 16 ? 257 : 1;
    EXPECT_LT(mean_error_against_model(as_image(before), as_image(after), sepia) / level, 2.0) << "levels of 255";
    if (c.alpha) {
      ASSERT_EQ(after.channels, 4);
      int worst = 0;
      for (size_t i = 3; i < after.samples.size(); i += 4) worst = std::max(worst, std::abs(after.samples[i] - before.samples[i]));
      // AV1 codes the alpha losslessly; x265 under libheif 1.15 codes it as it codes the picture
      EXPECT_LE(worst, avif ? 0 : 3) << "the most an alpha sample moved";
    }
  }
}

// The luma plane of a HEIF's primary picture as heif-convert writes it to YUV4MPEG2.
std::string luma_plane(const MorvaneRun &t, const std::string &name) {
  t.capture("heif-convert --quiet '" + name + "' '" + name + ".y4m' >/dev/null 2>&1");
  const std::string y4m = MorvaneRun::slurp(t.path(name + ".y4m"));
  const size_t header = y4m.find('\n'), frame = y4m.find('\n', header + 1);
  int w = 0, h = 0;
  if (header == std::string::npos || frame == std::string::npos || std::sscanf(y4m.c_str(), "YUV4MPEG2 W%d H%d", &w, &h) != 2)
    return {};
  return y4m.substr(frame + 1, size_t(w) * h);
}

// An AVIF coded losslessly (its frame's quantiser 0) is written losslessly:
// the luma it stores comes out level for level; --quality asks for lossy coding.
TEST_F(MorvaneRun, LosslessAvifStaysLossless) {
  spit("p.png", encode_png(test_picture(48, 32)));
  capture("heif-enc -L -p chroma=444 p.png -o lossless.avif >/dev/null && heif-enc -q 90 -p chroma=444 p.png -o lossy.avif >/dev/null");
  const std::string luma = luma_plane(*this, "lossless.avif");
  ASSERT_EQ(luma.size(), 48u * 32);
  ASSERT_EQ(run("lossless.avif out.avif").status, 0);
  EXPECT_EQ(luma_plane(*this, "out.avif"), luma) << "the stored luma, level for level";
  ASSERT_EQ(run("--quality 60 lossless.avif q60.avif").status, 0);
  EXPECT_NE(luma_plane(*this, "q60.avif"), luma);
  // a lossy one is written lossy: its luma moves, as coding it again loses some
  ASSERT_EQ(run("lossy.avif lossy-out.avif").status, 0);
  EXPECT_NE(luma_plane(*this, "lossy-out.avif"), luma_plane(*this, "lossy.avif"));
}

// A HEIF whose colours are stored multiplied by alpha (made by libheif's
// calls: heif-enc has no way to) is tinted as the colours they stand for
// and stored multiplied again, flagged as it was.
TEST_F(MorvaneRun, PremultipliedHeifIsTintedAsItsColours) {
  heif_image *img = nullptr;
  heif_image_create(16, 8, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &img);
  heif_image_add_plane(img, heif_channel_interleaved, 16, 8, 8);
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  const uint8_t colour[3] = {200, 100, 50};
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) {
      uint8_t *p = plane + y * stride + 4 * x;
      const int a = 64 + 12 * x;
      for (int c = 0; c < 3; c++) p[c] = uint8_t((colour[c] * a + 127) / 255);
      p[3] = uint8_t(a);
    }
  heif_image_set_premultiplied_alpha(img, 1);
  {
    const Heif f;
    heif_encoder *enc = nullptr;
    heif_context_get_encoder_for_format(f.ctx.get(), heif_compression_AV1, &enc);
    heif_encoder_set_lossless(enc, 1);
    heif_encoder_set_parameter_string(enc, "chroma", "444");
    heif_encoder_set_parameter_boolean(enc, "lossless-alpha", 1);
    heif_context_encode_image(f.ctx.get(), img, enc, nullptr, nullptr);
    heif_context_write_to_file(f.ctx.get(), path("pm.avif").c_str());
    heif_encoder_release(enc);
  }
  heif_image_release(img);
  ASSERT_EQ(run("pm.avif out.avif").status, 0);
  const Heif out(path("out.avif"));
  heif_image_handle *h = nullptr;
  ASSERT_EQ(heif_context_get_primary_image_handle(out.ctx.get(), &h).code, heif_error_Ok);
  EXPECT_TRUE(heif_image_handle_is_premultiplied_alpha(h));
  const Pixels p = decoded(h);
  heif_image_handle_release(h);
  ASSERT_EQ(p.width, 16);
  const auto want = model({200 / 255.0, 100 / 255.0, 50 / 255.0}, sepia);
  for (int x = 0; x < 16; x += 5) {
    SCOPED_TRACE(x);
    const uint16_t *s = p.at(x, 4);
    ASSERT_EQ(s[3], 64 + 12 * x) << "alpha passes through";
    // stored multiplied: the colour it stands for is the tinted one, to the levels alpha leaves
    for (int c = 0; c < 3; c++) EXPECT_NEAR(s[c] * 255.0 / s[3], want[c] * 255, 255.0 / s[3] + 1.5) << c;
  }
}

// ExifTool's list of the EXIF, XMP and ICC tags, with their values.
std::string metadata_tags(const MorvaneRun &t, const std::string &name) {
  return t.capture("exiftool -q -G1 -s -a -EXIF:all -XMP:all -ICC_Profile:all '" + name + "'");
}

TEST_F(MorvaneRun, HeifMetadataAndThumbnailAreKept) {
  spit("p.png", encode_png(test_picture(96, 64)));
  capture("exiftool -q -overwrite_original '-ICC_Profile<=/usr/share/color/icc/ghostscript/srgb.icc' p.png");
  capture("heif-enc -q 90 -t 32 p.png -o in.heic >/dev/null");
  capture("exiftool -q -overwrite_original -Make=MorvaneCam -DateTimeOriginal='2024:05:06 07:08:09' "
          "-GPSLatitude=35.5 -GPSLatitudeRef=N -XMP-dc:Title=Lantern in.heic");
  const std::string before = metadata_tags(*this, "in.heic");
  ASSERT_NE(before.find("MorvaneCam"), std::string::npos) << before;
  ASSERT_NE(before.find("Lantern"), std::string::npos) << before;
  ASSERT_NE(before.find("ICC"), std::string::npos) << before;
  const Result r = run("in.heic out.heic");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(metadata_tags(*this, "out.heic"), before);
  // the thumbnail, tinted as a picture of its own
  const Pixels thumb_in = heif_thumbnail(path("in.heic")), thumb_out = heif_thumbnail(path("out.heic"));
  ASSERT_EQ(thumb_in.width, 32);
  ASSERT_EQ(thumb_out.width, thumb_in.width);
  ASSERT_EQ(thumb_out.height, thumb_in.height);
  EXPECT_LT(mean_error_against_model(as_image(thumb_in), as_image(thumb_out), sepia), 3.0);
  // into JPEG the shared metadata goes; the HEIF thumbnail is named
  const Result jpeg = run("in.heic out.jpg");
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_EQ(metadata_tags(*this, "out.jpg"), before);
  EXPECT_NE(jpeg.err.find("JPEG cannot hold, not kept: HEIF thumbnail"), std::string::npos) << jpeg.err;
  // and back from JPEG into AVIF
  ASSERT_EQ(run("out.jpg back.avif").status, 0);
  EXPECT_EQ(metadata_tags(*this, "back.avif"), before);
}

// The bytes of a HEIF's irot, imir and ispe properties, in their order, and
// the stored size, as ExifTool dumps them.
std::string transform_boxes(const MorvaneRun &t, const std::string &name) {
  return t.capture("exiftool -v3 '" + name + "' | grep -A1 -E \"Tag '(irot|imir|ispe)'|MetaImageSize =\" | "
                   "sed -n 's/^ *[0-9a-f]*: //p; /MetaImageSize/p'");
}

TEST_F(MorvaneRun, HeifTransformsAreKeptNotApplied) {
  spit("p.png", encode_png(test_picture(60, 40)));
  capture("heif-enc -q 90 p.png -o plain.heic >/dev/null");
  // a mirror, and a quarter turn and a mirror
  for (int orientation : {2, 5}) {
    SCOPED_TRACE(orientation);
    recode_heif(path("plain.heic"), path("turned.heic"), orientation, 0);
    const Result r = run("turned.heic out.heic");
    ASSERT_EQ(r.status, 0) << r.err;
    // a thumbnail turned as its picture is: stored as it was, 24x16 (though libheif 1.15's ispe says 16x24 where it turns)
    recode_heif(path("plain.heic"), path("thumbed.heic"), orientation, 0, 24);
    ASSERT_EQ(run("thumbed.heic thumbed-out.heic").status, 0);
    const Pixels thumb_in = heif_thumbnail(path("thumbed.heic")), thumb_out = heif_thumbnail(path("thumbed-out.heic"));
    ASSERT_EQ(thumb_in.width, 24);
    ASSERT_EQ(thumb_out.width, 24);
    ASSERT_EQ(thumb_out.height, 16);
    EXPECT_LT(mean_error_against_model(as_image(thumb_in), as_image(thumb_out), sepia), 3.0);
    // the stored picture and its transforms as they were: not turned and tagged anew
    const std::string boxes = transform_boxes(*this, "turned.heic");
    ASSERT_NE(boxes.find("MetaImageSize = 0 0 60 40"), std::string::npos) << boxes;
    EXPECT_EQ(transform_boxes(*this, "out.heic"), boxes);
    const Pixels shown_in = heif_shown(*this, "turned.heic"), shown_out = heif_shown(*this, "out.heic");
    ASSERT_EQ(shown_in.width, orientation >= 5 ? 40 : 60);
    ASSERT_EQ(shown_out.width, shown_in.width) << "shown turned, as the input is";
    EXPECT_LT(mean_error_against_model(as_image(shown_in), as_image(shown_out), sepia), 2.0);
    // the contact sheet's tiles are turned as viewers turn the HEIF: by its turn, there being no EXIF
    ASSERT_EQ(run("--contact-sheet turned.heic sheet.png").status, 0);
    EXPECT_EQ(read_png_ffmpeg(*this, "sheet.png").width, 12 + 4 * (shown_in.width + 12));
    // a JPEG holds the turn as its EXIF orientation
    ASSERT_EQ(run("turned.heic out.jpg").status, 0);
    EXPECT_EQ(exiftool_tag(*this, "out.jpg", "EXIF:Orientation", true), std::to_string(orientation));
    EXPECT_EQ(read_jpeg_libjpeg(path("out.jpg")).pixels.width, 60) << "stored as it was";
  }
  // and gives it back as irot and imir; a quarter turn alone too
  ASSERT_EQ(run("out.jpg again.heic").status, 0);
  EXPECT_EQ(transform_boxes(*this, "again.heic"), transform_boxes(*this, "turned.heic"));
  capture("exiftool -q -overwrite_original -Orientation#=8 out.jpg");
  recode_heif(path("plain.heic"), path("turned.heic"), 8, 0);
  ASSERT_EQ(run("out.jpg again.heic").status, 0);
  EXPECT_EQ(transform_boxes(*this, "again.heic"), transform_boxes(*this, "turned.heic"));
  EXPECT_EQ(heif_shown(*this, "again.heic").width, 40);
}

TEST_F(MorvaneRun, HeifOfSeveralPicturesHasEachTintedAndItsPrimaryKept) {
  spit("a.png", encode_png(test_picture(48, 32)));
  capture("convert a.png -rotate 90 b.png");
  capture("heif-enc -q 90 a.png b.png -o two.heic >/dev/null");
  recode_heif(path("two.heic"), path("burst.heic"), 1, 1);  // the second the primary
  const std::string lines = picture_lines(*this, "burst.heic");
  ASSERT_EQ(lines, "image: 48x32 \nimage: 32x48 , primary\n");
  for (const char *out : {"out.heic", "out.avif"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("burst.heic ") + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(picture_lines(*this, out), lines);
    for (int i = 1; i <= 2; i++) {
      const Pixels before = heif_shown(*this, "burst.heic", i), after = heif_shown(*this, out, i);
      ASSERT_EQ(after.width, before.width) << i;
      EXPECT_LT(mean_error_against_model(as_image(before), as_image(after), sepia), 2.0) << i;
    }
  }
  const Result png = run_refused("burst.heic out.png");
  EXPECT_NE(png.err.find("holds 2 images, and a PNG output holds one picture: write them to .heic or .avif"),
            std::string::npos)
      << png.err;
  const Result video = run_refused("out.avif out.mp4");
  EXPECT_NE(video.err.find("out.avif: an AVIF picture goes to a picture output"), std::string::npos) << video.err;
}

// A HEIF's boxes and claims are checked before a picture is decoded.
TEST_F(MorvaneRun, HostileHeifIsRefusedByName) {
  spit("p.png", encode_png(test_picture(16, 16)));
  capture("heif-enc -q 50 p.png -o small.heic >/dev/null");
  const std::string small = slurp(path("small.heic"));
  std::string huge = small;
  for (size_t at = 0; (at = huge.find("ispe", at)) != std::string::npos; at += 4)
    huge.replace(at + 8, 8, "\0\0\xff\xff\0\0\xff\xff"s);  // after its version and flags: 65535 x 65535
  spit("huge.heic", huge);
  std::string past = small;
  const size_t meta = past.find("meta");
  ASSERT_NE(meta, std::string::npos);
  past.replace(meta - 4, 4, "\0\x10\0\0"s);  // the meta box claims a megabyte
  spit("past.heic", past);
  spit("cut.heic", small.substr(0, small.size() - 40));
  // heif-enc makes an odd-sized picture and its thumbnail grids of one tile, their
  // descriptors in idat; libheif decodes a grid at the size it claims, whatever its ispe
  spit("q.png", encode_png(test_picture(33, 21)));
  capture("heif-enc -q 50 -t 16 q.png -o grids.heic >/dev/null");
  const std::string grids = slurp(path("grids.heic"));
  const size_t idat = grids.find("idat");
  ASSERT_NE(idat, std::string::npos);
  ASSERT_EQ(grids.substr(idat + 4, 16), "\0\0\0\0\0\x21\0\x15\0\0\0\0\0\x10\0\x0a"s) << "two grids of one tile";
  std::string huge_grid = grids;
  huge_grid.replace(idat + 8, 4, "\x40\0\x40\0"s);  // 16384x16384, within libheif's limits
  spit("huge-grid.heic", huge_grid);
  std::string huge_thumb = grids;
  huge_thumb.replace(idat + 16, 4, "\x40\0\x40\0"s);  // 16384x16384
  spit("huge-thumb.heic", huge_thumb);
  struct Case {
    const char *file, *reason;
  } cases[] = {{"huge.heic", "65535x65535"},
               {"past.heic", "runs past"},
               {"cut.heic", "HEIF"},
               {"huge-grid.heic", "16384x16384"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run_refused(std::string(c.file) + " out.heic");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("morvane-run: "s + c.file + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // a thumbnail that claims too much is left out, named; the picture is written
  const Result thumb = run("huge-thumb.heic out.heic");
  EXPECT_EQ(thumb.status, 0);
  EXPECT_EQ(thumb.err, "morvane-run: huge-thumb.heic: its thumbnail claims 16384x16384 pixels, more than the 4 megapixels "
                       "a thumbnail may have: not kept\n");
  EXPECT_EQ(Heif(path("out.heic")).images().size(), 1u);
}

}  // namespace
}  // namespace morvane::test
