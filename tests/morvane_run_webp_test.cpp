// morvane-run on WebP as the web serves it: lossy and lossless, alpha,
// metadata chunks and animations. Fixtures are made by cwebp, img2webp and
// ExifTool; outputs are read by dwebp, webpmux, webpinfo and ExifTool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/registry.h"
#include "run_support.h"

namespace morvane::test {
namespace {

using namespace std::string_literals;

Pixels dwebp(const MorvaneRun &t, const std::string &name) { return read_pam(t, "dwebp -quiet -pam -o - '" + name + "'"); }

// The alpha of every pixel, equal; both with alpha.
void expect_same_alpha(const Pixels &in, const Pixels &out) {
  ASSERT_EQ(in.channels, 4);
  ASSERT_EQ(out.channels, 4);
  ASSERT_EQ(in.samples.size(), out.samples.size());
  for (size_t i = 3; i < in.samples.size(); i += 4) ASSERT_EQ(out.samples[i], in.samples[i]) << "alpha of pixel " << i / 4;
}

// An 8-bit picture with alpha that varies across and down, and colours under fully transparent pixels.
void make_alpha_png(const MorvaneRun &t, const std::string &name) {
  t.capture("convert in.png -alpha set -channel A -fx '(i*7+j*3)%256/255' +channel " + name);
}

std::string webp_info(const MorvaneRun &t, const std::string &name) { return t.capture("webpinfo '" + name + "' 2>&1"); }

TEST_F(MorvaneRun, WebpStillsKeepTheirCodingAndAlpha) {
  spit("in.png", encode_png(test_picture(67, 41)));
  make_alpha_png(*this, "ina.png");
  struct Case {
    const char *name, *from, *cwebp;
    bool lossless, alpha;
  } cases[] = {
      {"lossy", "in.png", "-q 80", false, false},
      {"lossless", "in.png", "-lossless -exact", true, false},
      {"lossy-alpha", "ina.png", "-q 80 -alpha_q 100 -exact", false, true},
      {"lossless-alpha", "ina.png", "-lossless -exact", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = std::string(c.name) + ".webp", out = std::string("out-") + c.name + ".webp";
    capture(std::string("cwebp -quiet ") + c.cwebp + " " + c.from + " -o " + in);
    const Result r = run(in + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string info = webp_info(*this, out);
    EXPECT_NE(info.find(c.lossless ? "Format: Lossless (2)" : "Format: Lossy (1)"), std::string::npos) << info;
    const Pixels before = dwebp(*this, in), after = dwebp(*this, out);
    ASSERT_EQ(after.width, 67);
    ASSERT_EQ(after.height, 41);
    if (c.alpha) expect_same_alpha(before, after);
    if (c.lossless) {
      const ModelError e = against_model(as_image(before), as_image(after), sepia);
      EXPECT_LE(e.worst, 1.0) << e;
    } else {
      EXPECT_LT(mean_error_against_model(as_image(before), as_image(after), sepia), 2.5) << "levels, lossy twice";
    }
  }
  // --quality asks for lossy coding, even of a lossless picture
  ASSERT_EQ(run("--quality 60 lossless.webp q60.webp").status, 0);
  EXPECT_NE(webp_info(*this, "q60.webp").find("Format: Lossy (1)"), std::string::npos);
}

// ExifTool's list of the EXIF, XMP and ICC tags, with their values.
std::string metadata_tags(const MorvaneRun &t, const std::string &name) {
  return t.capture("exiftool -q -G1 -s -a -EXIF:all -XMP:all -ICC_Profile:all '" + name + "'");
}

// Appends a chunk of `type` to a RIFF file, its size fixed.
void append_riff_chunk(std::string &file, const char *type, const std::string &data) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  file += std::string(type, 4) + le32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  file.replace(4, 4, le32(uint32_t(file.size() - 8)));
}

TEST_F(MorvaneRun, WebpMetadataChunksAreKept) {
  spit("in.png", encode_png(test_picture(33, 21)));
  capture("cwebp -quiet -q 85 -metadata all in.png -o base.webp");
  capture("exiftool -q -overwrite_original -Orientation#=6 -Make=MorvaneCam -GPSLatitude=35.5 -GPSLatitudeRef=N "
          "-XMP-dc:Title=Lantern '-ICC_Profile<=/usr/share/color/icc/ghostscript/srgb.icc' base.webp");
  std::string with_unknown = slurp(path("base.webp"));
  append_riff_chunk(with_unknown, "ABCD", "a chunk of our own");
  spit("in.webp", with_unknown);
  const std::string before = metadata_tags(*this, "in.webp");
  ASSERT_NE(before.find("MorvaneCam"), std::string::npos) << before;
  ASSERT_NE(before.find("Lantern"), std::string::npos) << before;
  ASSERT_NE(before.find("ICC"), std::string::npos) << before;
  for (const char *out : {"out.webp", "out.jpg", "out.png"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("in.webp ") + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metadata_tags(*this, out), before);
    if (std::string(out) == "out.webp") {
      EXPECT_EQ(r.err, "");
      // webpinfo lists no chunk it does not know: the bytes, framed
      EXPECT_NE(slurp(path(out)).find("ABCD\x12\0\0\0a chunk of our own"s), std::string::npos) << "the unknown chunk is kept";
    } else {
      EXPECT_NE(r.err.find("not kept: WebP chunk 'ABCD'"), std::string::npos) << r.err;
    }
  }
  // and into WebP from the other formats
  ASSERT_EQ(run("out.jpg back.webp").status, 0);
  EXPECT_EQ(metadata_tags(*this, "back.webp"), before);
}

// `webpmux -info`'s table of frames without the sizes of their data, which
// coding again changes, and its loop count; its background colour apart.
std::string frame_table(const MorvaneRun &t, const std::string &name) {
  return t.capture("webpmux -info '" + name + "' | awk '/^ *[0-9]+:/ { $10 = \"\"; print } /Loop Count/ { print \"loops\", $NF }'");
}

std::string background(const MorvaneRun &t, const std::string &name) {
  return t.capture("webpmux -info '" + name + "' | awk '/Background color/ { printf \"%s\", $4 }'");
}

TEST_F(MorvaneRun, AnimatedWebpHasEveryFrameTintedAndItsTimingKept) {
  // Frames unlike each other: img2webp keeps the first whole, stores only
  // the changed rectangle of the second, blended, and codes each as asked.
  spit("in.png", encode_png(test_picture(64, 48)));
  spit("f1.png", encode_png(test_picture(64, 48)));
  capture("convert f1.png -fill 'rgb(20,90,200)' -draw 'rectangle 10,10 30,20' f2.png");
  make_alpha_png(*this, "f3.png");
  capture("img2webp -loop 3 -lossless -d 100 f1.png -d 250 f2.png -lossy -q 70 -d 80 f3.png -o anim.webp 2>/dev/null");
  const std::string table = frame_table(*this, "anim.webp");
  ASSERT_NE(table.find("loops 3"), std::string::npos) << table;
  ASSERT_EQ(background(*this, "anim.webp"), "0xFFFFFFFF");
  ASSERT_NE(table.find("2: 21 11 no 10 10 250 none yes  lossless"), std::string::npos) << "a frame of its own place: " << table;
  const Result r = run("- - <anim.webp >out.webp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frame_table(*this, "out.webp"), table);
  ASSERT_EQ(run("--strip anim.webp stripped.webp").status, 0);
  EXPECT_EQ(frame_table(*this, "stripped.webp"), table) << "--strip keeps the frames and their timing";
  // the canvas's colour, white, is a colour of the picture: tinted
  const auto white = model({1, 1, 1}, sepia);
  char argb[16];
  std::snprintf(argb, sizeof argb, "0xFF%02lX%02lX%02lX", std::lround(white[0] * 255), std::lround(white[1] * 255),
                std::lround(white[2] * 255));
  EXPECT_EQ(background(*this, "out.webp"), argb);
  for (int frame = 1; frame <= 3; frame++) {
    SCOPED_TRACE(frame);
    const std::string n = std::to_string(frame);
    capture("webpmux -get frame " + n + " anim.webp -o in" + n + ".webp >/dev/null 2>&1");
    capture("webpmux -get frame " + n + " out.webp -o out" + n + ".webp >/dev/null 2>&1");
    const Pixels before = dwebp(*this, "in" + n + ".webp"), after = dwebp(*this, "out" + n + ".webp");
    ASSERT_GT(before.width, 0);
    if (frame == 3) {
      expect_same_alpha(before, after);
      EXPECT_LT(mean_error_against_model(as_image(before), as_image(after), sepia), 2.5);
    } else {
      const ModelError e = against_model(as_image(before), as_image(after), sepia);
      EXPECT_LE(e.worst, 1.0) << e;
    }
  }
  // an output that holds one picture is refused, naming the one that holds them all
  const Result png = run_refused("anim.webp out.png");
  EXPECT_NE(png.err.find("holds 3 frames, and a PNG output holds one picture: write them to .webp"), std::string::npos)
      << png.err;
}

TEST_F(MorvaneRun, WebpGoesToAndFromTheOtherFormats) {
  spit("in.png", encode_png(test_picture(40, 30)));
  ASSERT_EQ(run("--strip --quality 92 in.png in.jpg").status, 0);
  struct Case {
    const char *in, *out;
    bool lossless;
  } cases[] = {{"in.png", "a.webp", true}, {"in.jpg", "b.webp", false}, {"a.webp", "c.png", true}, {"b.webp", "d.jpg", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    const Result r = run(std::string("--preset bw ") + c.in + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    const Pixels out = read_pam(*this, std::string("convert ") + c.out + " pam:-");
    ASSERT_EQ(out.width, 40);
    // black and white: every pixel grey
    int worst = 0;
    for (size_t i = 0; i < out.samples.size(); i += 3) worst = std::max({worst, std::abs(out.samples[i] - out.samples[i + 1]), std::abs(out.samples[i + 2] - out.samples[i + 1])});
    EXPECT_LE(worst, c.lossless ? 1 : 4) << "the most a pixel's channels differ";
    if (std::string(c.out).find(".webp") != std::string::npos)
      EXPECT_NE(webp_info(*this, c.out).find(c.lossless ? "Lossless" : "Lossy"), std::string::npos)
          << "PNG stays lossless, JPEG lossy";
  }
}

// 16-bit samples are rounded to WebP's 8, once, after the tint.
TEST_F(MorvaneRun, SixteenBitPngToWebpAgreesWithTheModel) {
  const int w = 16, h = 8;
  const std::vector<uint16_t> in = samples16(w, h, 3);
  spit("in.png", png16_bytes(w, h, 3, in));
  ASSERT_EQ(run("in.png out.webp").status, 0);
  Pixels source{w, h, 3, 16, in};
  Image out = as_image(dwebp(*this, "out.webp"));  // dwebp gives RGBA: opaque here
  out.has_alpha = false;
  const ModelError e = against_model(as_image(source), out, sepia);
  EXPECT_LE(e.worst, 1.0) << e;
}

// A WebP's frames and chunks are checked before a frame is decoded.
TEST_F(MorvaneRun, HostileWebpIsRefusedByName) {
  capture("convert -size 1x1 xc:red one.png && cwebp -quiet -lossless one.png -o one.webp");
  const std::string one = slurp(path("one.webp"));
  ASSERT_GT(one.size(), 20u);
  ASSERT_EQ(one.substr(12, 4), "VP8L");
  const std::string vp8l = one.substr(12);  // the VP8L chunk, header and all
  auto le24 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
  std::string anim = "RIFF\0\0\0\0WEBP"s;
  std::string vp8x = std::string(1, char(0x02)) + std::string(3, '\0') + le24(0) + le24(0);  // animation, canvas 1x1
  append_riff_chunk(anim, "VP8X", vp8x);
  append_riff_chunk(anim, "ANIM", std::string(6, '\0'));
  const std::string frame = le24(0) + le24(0) + le24(0) + le24(0) + le24(10) + std::string(1, '\0') + vp8l;
  for (int i = 0; i < 100000; i++) append_riff_chunk(anim, "ANMF", frame);
  spit("frames.webp", anim);
  std::string cut = one;
  cut.replace(16, 4, std::string("\xff\xff\0\0", 4));  // the VP8L chunk claims 65535 bytes
  spit("cut.webp", cut);
  struct Case {
    const char *file, *reason;
  } cases[] = {{"frames.webp", "more than 65536 frames"}, {"cut.webp", "runs past the end"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run_refused(std::string(c.file) + " out.webp");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(c.file) + ": WebP"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace morvane::test
