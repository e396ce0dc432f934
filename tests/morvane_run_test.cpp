// morvane-run end to end: the built program on small files these tests write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spng.h>

#include "run_support.h"
#include "support.h"
#include "formats/registry.h"
#include "formats/video/y4m.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace {

// Mid-range colours: tinted, they stay inside the RGB cube, so the output
// converts back to the same y and the tint's cb and cr.
Image chart(int32_t w, int32_t h, int depth, bool alpha) {
  Image im;
  im.width = w;
  im.height = h;
  im.depth = depth;
  im.has_alpha = alpha;
  im.rgba.resize(size_t(w) * h * 4);
  // At 16 bits the low byte differs from the high one, so that a sample
  // read or written in the wrong byte order shows.
  auto sample = [depth](int v, int low) { return uint16_t(depth == 16 ? v * 256 + low : v); };
  for (int32_t i = 0; i < w * h; i++) {
    im.rgba[4 * i + 0] = sample(90 + (i * 7) % 70, (i * 29 + 17) % 256);
    im.rgba[4 * i + 1] = sample(90 + (i * 11) % 70, (i * 43 + 101) % 256);
    im.rgba[4 * i + 2] = sample(90 + (i * 5) % 70, (i * 61 + 3) % 256);
    im.rgba[4 * i + 3] = alpha ? sample((i * 37) % 256, (i * 13 + 7) % 256) : sample(255, 255);
  }
  return im;
}

// BT.601 in the host's scale, in doubles: y 0..4096, cb and cr -2048..2048.
struct Yc {
  double y, cb, cr;
};
Yc yc_of(double r, double g, double b, double max) {
  r /= max, g /= max, b /= max;
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {y * 4096, (b - y) / 1.772 * 4096, (r - y) / 1.402 * 4096};
}
Yc tint_of(int r, int g, int b) { return yc_of(r, g, b, 255); }

// Every pixel keeps its y and takes the tint's cb and cr, within the
// rounding of one output sample (16 units at 8 bits, 1 at 16).
void expect_tinted(const Image &in, const Image &out, Yc tint) {
  ASSERT_EQ(out.width, in.width);
  ASSERT_EQ(out.height, in.height);
  const double max = in.depth == 16 ? 65535 : 255;
  const double tolerance = in.depth == 16 ? 1 : 9;
  for (size_t i = 0; i < size_t(in.width) * in.height; i++) {
    const Yc a = yc_of(in.rgba[4 * i], in.rgba[4 * i + 1], in.rgba[4 * i + 2], max);
    const Yc b = yc_of(out.rgba[4 * i], out.rgba[4 * i + 1], out.rgba[4 * i + 2], max);
    ASSERT_LE(std::abs(a.y - b.y), tolerance) << "pixel " << i;
    ASSERT_LE(std::abs(tint.cb - b.cb), tolerance) << "pixel " << i;
    ASSERT_LE(std::abs(tint.cr - b.cr), tolerance) << "pixel " << i;
    ASSERT_EQ(out.rgba[4 * i + 3], in.rgba[4 * i + 3]) << "alpha passes through, pixel " << i;
  }
}

TEST_F(MorvaneRun, PngIsTintedKeepingBrightnessAndAlpha) {
  struct Case {
    int depth;
    bool alpha;
    std::string args;
    Yc tint;
  } cases[] = {
      {8, false, "", tint_of(107, 74, 43)},
      {8, true, "--preset lapis", tint_of(42, 92, 170)},
      {16, false, "--preset bw", tint_of(0, 0, 0)},
      {16, true, "--rgb 120,100,140", tint_of(120, 100, 140)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, alpha " << c.alpha << " " << c.args);
    const Image in = chart(37, 23, c.depth, c.alpha);
    spit("in.png", encode_png(in));
    const Result r = run(c.args + " in.png out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing on stderr when it is not a terminal";
    const Image out = as_image(read_png_ffmpeg(*this, "out.png"));
    EXPECT_EQ(out.depth, c.depth);
    EXPECT_EQ(out.has_alpha, c.alpha);
    expect_tinted(in, out, c.tint);
  }
}

// A grey PNG (colour type 0) of the image's red channel.
std::string grey_png(const Image &im) {
  spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = im.width;
  ihdr.height = im.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < im.rgba.size(); i += 4) raw.push_back(uint8_t(im.rgba[i]));
  EXPECT_EQ(spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t size;
  int rc;
  void *png = spng_get_png_buffer(ctx, &size, &rc);
  std::string out(static_cast<char *>(png), size);
  std::free(png);
  spng_ctx_free(ctx);
  return out;
}

TEST_F(MorvaneRun, GreyPngComesOutInColour) {
  Image grey = chart(16, 8, 8, false);
  for (size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i];
  spit("in.png", grey_png(grey));
  ASSERT_EQ(run("--preset lapis in.png out.png").status, 0);
  const Image out = as_image(read_png_ffmpeg(*this, "out.png"));
  EXPECT_FALSE(out.has_alpha);
  expect_tinted(grey, out, tint_of(42, 92, 170));
}

// Transparency given by tRNS rather than an alpha channel: an alpha for each
// palette entry (those past the chunk's end opaque), or one colour of RGB or
// grey that is clear, matched on every byte of its samples. Four entries
// in turn, each with the alpha ffmpeg must read from the input and from
// the output alike.
TEST_F(MorvaneRun, TransparencyFromTrnsIsKept) {
  const int w = 7, h = 5;
  auto b = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int v : bytes) s += char(v);
    return s;
  };
  struct Case {
    const char *name;
    int depth, colour_type;
    std::string chunks;
    std::array<std::string, 4> pixels;  // the samples of each entry, as stored
    std::array<int, 4> alpha;
  } cases[] = {
      {"palette", 8, 3,
       png_chunk("PLTE", b({128, 100, 90, 90, 150, 110, 120, 120, 150, 140, 130, 100})) + png_chunk("tRNS", b({0, 0x80, 0xC3})),
       {b({0}), b({1}), b({2}), b({3})}, {0, 0x80, 0xC3, 255}},
      {"RGB", 8, 2, png_chunk("tRNS", b({0, 110, 0, 120, 0, 130})),
       {b({110, 120, 130}), b({110, 120, 131}), b({100, 140, 120}), b({111, 120, 130})}, {0, 255, 255, 255}},
      {"RGB, 16 bits", 16, 2, png_chunk("tRNS", b({0x6E, 0x12, 0x78, 0x34, 0x82, 0x56})),
       {b({0x6E, 0x12, 0x78, 0x34, 0x82, 0x56}), b({0x6E, 0x12, 0x78, 0x34, 0x82, 0x57}),
        b({0x6E, 0x99, 0x78, 0x34, 0x82, 0x56}), b({0x5A, 0x17, 0x8C, 0x21, 0x70, 0x00})},
       {0, 65535, 65535, 65535}},
      {"grey", 8, 0, png_chunk("tRNS", b({0, 120})), {b({120}), b({121}), b({100}), b({140})}, {0, 255, 255, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    for (int y = 0; y < h; y++) {
      raw += '\0';  // filter: none
      for (int x = 0; x < w; x++) raw += c.pixels[(y * w + x) % 4];
    }
    spit("in.png", std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(w, h, c.depth, c.colour_type) + c.chunks + png_idat(raw) +
                       png_chunk("IEND", ""));
    const Pixels in = read_png_ffmpeg(*this, "in.png");
    ASSERT_EQ(in.channels, 4) << "ffmpeg reads the tRNS as alpha";
    for (int i = 0; i < w * h; i++) ASSERT_EQ(in.samples[size_t(i) * 4 + 3], c.alpha[i % 4]) << "the fixture, pixel " << i;
    const Result r = run("in.png out.png");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Pixels out = read_png_ffmpeg(*this, "out.png");
    EXPECT_EQ(out.channels, 4);
    EXPECT_EQ(out.depth, in.depth);
    expect_tinted(as_image(in), as_image(out), tint_of(107, 74, 43));  // alpha included
  }
}

TEST_F(MorvaneRun, SameOutputOnOneThreadAndOnMany) {
  const Image in = chart(301, 203, 8, true);
  spit("in.png", encode_png(in));
  ASSERT_EQ(run("--threads 1 in.png one.png").status, 0);
  ASSERT_EQ(run("--threads 16 in.png many.png").status, 0);
  ASSERT_EQ(run("--no-threads in.png none.png").status, 0);
  EXPECT_EQ(slurp(path("one.png")), slurp(path("many.png")));
  EXPECT_EQ(slurp(path("one.png")), slurp(path("none.png")));
  expect_tinted(in, as_image(read_png_ffmpeg(*this, "many.png")), tint_of(107, 74, 43));
}

TEST_F(MorvaneRun, JpegInAndOut) {
  const Image in = chart(64, 48, 8, false);
  spit("in.jpg", encode_jpeg(in, {100, 420}));
  ASSERT_EQ(run("in.jpg out.jpg").status, 0);
  const Image out = as_image(read_jpeg_libjpeg(path("out.jpg")).pixels);
  ASSERT_EQ(out.width, 64);
  // lossy both ways: the mean colour is the tint's
  double cb = 0, cr = 0;
  for (size_t i = 0; i < 64 * 48; i++) {
    const Yc p = yc_of(out.rgba[4 * i], out.rgba[4 * i + 1], out.rgba[4 * i + 2], 255);
    cb += p.cb, cr += p.cr;
  }
  const Yc t = tint_of(107, 74, 43);
  EXPECT_NEAR(cb / (64 * 48), t.cb, 24);
  EXPECT_NEAR(cr / (64 * 48), t.cr, 24);
}

// A JPEG made by libjpeg's own cjpeg, whose pixels tell every place apart:
// red rises from left to right, blue from top to bottom, green in steps of
// its own. Each output pixel is the model of the pixel libjpeg decodes at the
// same place, so a mirrored row, a flipped picture or red and blue swapped
// show; odd sizes end in partial blocks. Read from a named file in strips, and
// whole from a pipe.
TEST_F(MorvaneRun, JpegInputKeepsEveryPixelInPlace) {
  const int w = 67, h = 45;
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      ppm += char(30 + 190 * x / (w - 1));
      ppm += char(100 + 10 * ((x / 5 + y / 3) % 4));
      ppm += char(60 + 160 * y / (h - 1));
    }
  spit("in.ppm", ppm);
  for (const char *sampling : {"2x2", "1x1"}) {
    SCOPED_TRACE(sampling);
    capture(std::string("cjpeg -quality 95 -sample ") + sampling + " in.ppm >in.jpg");
    const Image decoded = as_image(read_jpeg_libjpeg(path("in.jpg")).pixels);
    ASSERT_EQ(decoded.width, w);
    for (const char *args : {"in.jpg out.png", "- out.png <in.jpg"}) {
      SCOPED_TRACE(args);
      const Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Image out = as_image(read_png_ffmpeg(*this, "out.png"));
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      const ModelError e = against_model(decoded, out, sepia);
      EXPECT_LE(e.worst, 1.5) << e;
    }
  }
}

TEST_F(MorvaneRun, APipeAsOutputIsWrittenInPlace) {
  const Image in = chart(12, 10, 8, false);
  spit("in.png", encode_png(in));
  ASSERT_EQ(::mkfifo(path("out.png").c_str(), 0600), 0);
  const Result r = run("in.png out.png & cat out.png >copy.png; wait $!");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_fifo(path("out.png"))) << "the pipe is not replaced by a file";
  expect_tinted(in, as_image(read_png_ffmpeg(*this, "copy.png")), tint_of(107, 74, 43));
  // /dev/stdout is standard output, as '-' is: a file it is redirected to
  // (appended to here) is written through, not replaced.
  spit("log.bin", "kept");
  const auto inode = [&] { return capture("stat -c %i '" + path("log.bin") + "'"); };
  const std::string before = inode();
  ASSERT_EQ(run("in.png /dev/stdout >>log.bin").status, 0);
  EXPECT_EQ(inode(), before) << "the file is not replaced";
  const std::string log = slurp(path("log.bin"));
  EXPECT_EQ(log.substr(0, 12), std::string("kept\x89PNG\r\n\x1a\n", 12));
}

TEST_F(MorvaneRun, BatchWritesEachInputIntoTheFolder) {
  spit("a.png", encode_png(chart(5, 5, 8, false)));
  spit("b.jpg", encode_jpeg(chart(8, 8, 8, false), {90, 420}));
  const Result r = run("-o done a.png b.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(path("done/a.png")));
  EXPECT_TRUE(fs::exists(path("done/b.jpg")));
  EXPECT_EQ(as_image(read_png_ffmpeg(*this, "done/a.png")).width, 5);
}

std::string y4m_stream(int32_t w, int32_t h, const char *chroma, int frames, Y4mHeader &header,
                       std::vector<Y4mFrame> &out) {
  std::string s = std::string("YUV4MPEG2 W") + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1" +
                  (chroma[0] ? std::string(" C") + chroma : "") + " XMORVANE=1\n";
  VideoFormat &format = header.format;
  format.width = w;
  format.height = h;
  format.log2_chroma_w = format.log2_chroma_h = std::string(chroma) == "444" ? 0 : 1;
  for (int f = 0; f < frames; f++) {
    Y4mFrame fr;
    fr.y.resize(size_t(w) * h);
    fr.u.resize(size_t(format.chroma_width()) * format.chroma_height());
    fr.v.resize(fr.u.size());
    for (size_t i = 0; i < fr.y.size(); i++) fr.y[i] = uint8_t((i * 3 + f * 50) % 256);
    for (size_t i = 0; i < fr.u.size(); i++) fr.u[i] = uint8_t(16 + (i * 5 + f) % 224), fr.v[i] = uint8_t(240 - i % 200);
    s += "FRAME\n";
    s.append(fr.y.begin(), fr.y.end());
    s.append(fr.u.begin(), fr.u.end());
    s.append(fr.v.begin(), fr.v.end());
    out.push_back(std::move(fr));
  }
  return s;
}

// 641x361 is converted inside the plug-in's bands, whose odd edges split
// chroma rows between two threads; 33x17 is too little work for bands.
TEST_F(MorvaneRun, VideoFrameByFrameThroughAPipe) {
  for (auto [w, h] : {std::pair{33, 17}, std::pair{641, 361}})
  for (const char *chroma : {"420jpeg", "", "420mpeg2", "444"}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " " << chroma);
    Y4mHeader header;
    std::vector<Y4mFrame> frames;
    spit("in.y4m", y4m_stream(w, h, chroma, 3, header, frames));
    for (const char *threads : {"--threads 1", "--threads 8", "--threads 7 --no-threads"}) {
      SCOPED_TRACE(threads);
      const Result r = run(std::string(threads) + " --preset crimson - - <in.y4m >out.y4m");
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string in = slurp(path("in.y4m")), out = slurp(path("out.y4m"));
      EXPECT_EQ(out.substr(0, out.find('\n')), in.substr(0, in.find('\n'))) << "the header passes unchanged";
      // the planes as ffmpeg reads them, frame after frame
      const std::string raw = capture("ffmpeg -v error -i out.y4m -f rawvideo -");
      const auto [u, v] = tint_chroma(0.299, 0.114, 8, false, {220, 20, 60});
      const size_t frame_size = frames[0].y.size() + 2 * frames[0].u.size();
      ASSERT_EQ(raw.size(), frames.size() * frame_size);
      for (size_t f = 0; f < frames.size(); f++) {
        const auto *p = reinterpret_cast<const uint8_t *>(raw.data()) + f * frame_size;
        const Y4mFrame &want = frames[f];
        EXPECT_TRUE(std::equal(want.y.begin(), want.y.end(), p)) << "luma passes unchanged, frame " << f;
        p += want.y.size();
        for (size_t i = 0; i < want.u.size(); i++) {
          ASSERT_EQ(p[i], u) << i;
          ASSERT_EQ(p[want.u.size() + i], v) << i;
        }
      }
    }
  }
}

TEST_F(MorvaneRun, DemoWritesTheContactSheet) {
  const Result r = run("--demo --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const Image sheet = as_image(read_png_ffmpeg(*this, "out/contact-sheet.png"));
  EXPECT_GT(sheet.width, 4 * 320);
  EXPECT_GT(sheet.height, 2 * 200);
  // the sepia panel, second in the first row: its mid-grey step has the sepia tint
  const int x = 12 + 332 + 180, y = 12 + 20;
  const uint16_t *s = &sheet.rgba[4 * (size_t(y) * sheet.width + x)];
  const Yc p = yc_of(s[0], s[1], s[2], 255);
  const Yc t = tint_of(107, 74, 43);
  EXPECT_NEAR(p.cb, t.cb, 9);
  EXPECT_NEAR(p.cr, t.cr, 9);
  // every panel against the first, the chart as it is
  expect_contact_sheet(sheet, 320, 200);
}

TEST_F(MorvaneRun, ListPresetsShowsLabelsAndColours) {
  const std::string out = path("list.txt");
  ASSERT_EQ(run("--list-presets >list.txt").status, 0);
  const std::string text = slurp(out);
  EXPECT_NE(text.find("sepia"), std::string::npos);
  EXPECT_NE(text.find("\xE3\x82\xBB\xE3\x83\x94\xE3\x82\xA2\xE8\x89\xB2"), std::string::npos) << "セピア色 in UTF-8";
  EXPECT_NE(text.find("R 255  G 215  B   0"), std::string::npos);
  // one line a preset, in check-box order: its name, English name, label and colour
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), preset_table.size()) << text;
  for (size_t i = 0; i < preset_table.size(); i++) {
    const NamedPreset &p = preset_table[i];
    SCOPED_TRACE(p.name);
    const std::string &line = lines[i];
    char colour[64];
    std::snprintf(colour, sizeof colour, "  R %3d  G %3d  B %3d", p.rgb.r, p.rgb.g, p.rgb.b);
    EXPECT_EQ(line.rfind(std::string(p.name) + " ", 0), 0u) << line;
    EXPECT_NE(line.find(std::string(" ") + p.english + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + p.label + " "), std::string::npos) << line;
    EXPECT_LT(line.find(p.label), line.rfind(colour)) << line;
    EXPECT_EQ(line.size() - line.rfind(colour), std::strlen(colour)) << "the colour ends the line: " << line;
  }
}

uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A valid PNG whose header claims another size.
std::string png_claiming(uint32_t w, uint32_t h) {
  std::string png = encode_png(chart(2, 2, 8, false));
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + i] = char(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  put32(29, crc32(reinterpret_cast<const unsigned char *>(png.data()) + 12, 17));
  return png;
}

TEST_F(MorvaneRun, BadInputIsNamedAndLeavesNoOutput) {
  const std::string good = encode_png(chart(9, 9, 8, false));
  Y4mHeader h;
  std::vector<Y4mFrame> frames;
  const std::string stream = y4m_stream(8, 8, "420jpeg", 2, h, frames);
  struct Case {
    std::string input, bytes, output, reason;
  } cases[] = {
      {"text.png", "hello, world\n", "out.png", "not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)"},
      {"cut.png", good.substr(0, good.size() - 30), "out.png", "PNG"},
      {"huge.png", png_claiming(60000, 60000), "out.png", "too large"},
      {"claims.png", png_claiming(15000, 15000), "out.png", "truncated: too short for a 15000x15000 picture"},
      {"cut.jpg", encode_jpeg(chart(64, 64, 8, false), {90, 420}).substr(0, 300), "out.jpg", "JPEG"},
      {"cut.y4m", stream.substr(0, stream.size() - 10), "out.y4m", "frame 2: truncated"},
      {"head.y4m", "YUV4MPEG2 W8 Hx C420\n", "out.y4m", "bad Hx"},
      {"wide.y4m", "YUV4MPEG2 W100000 H100000\n", "out.y4m", "too large"},
      {"alpha.y4m", "YUV4MPEG2 W8 H8 C444alpha\n", "out.y4m", "unsupported colour space C444alpha"},
      {"p7.y4m", "YUV4MPEG2 W8 H8 C420p7\n", "out.y4m", "unsupported colour space C420p7"},
      {"frame.y4m", "YUV4MPEG2 W2 H2 C444\nFRAMX\n123456789012", "out.y4m", "frame 1: no FRAME header"},
      {"noise.y4m", "RIFF....", "out.y4m", "not a picture or video morvane-run reads"},
      {"yuv.y4m", "YUV4MPEG3 W2 H2\n", "out.y4m", "not a YUV4MPEG2 stream"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    spit(c.input, c.bytes);
    const Result r = run_refused(c.input + " " + c.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.input), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{c.input}) << "no partial output";
    fs::remove(path(c.input));
  }
  const Result missing = run_refused("nowhere.png out.png");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nowhere.png: cannot open"), std::string::npos) << missing.err;
}

// Options as getopt_long takes them: a value after '=', short flags bundled,
// options after the files.
TEST_F(MorvaneRun, OptionsTakeValuesAfterEqualsAndBundle) {
  const Image in = chart(6, 4, 8, false);
  spit("in.png", encode_png(in));
  ASSERT_EQ(run("--preset=bw in.png a.png").status, 0);
  expect_tinted(in, as_image(read_png_ffmpeg(*this, "a.png")), tint_of(0, 0, 0));
  const Result bundled = run("-qo out in.png --rgb=120,100,140");
  ASSERT_EQ(bundled.status, 0) << bundled.err;
  EXPECT_EQ(bundled.err, "");
  expect_tinted(in, as_image(read_png_ffmpeg(*this, "out/in.png")), tint_of(120, 100, 140));
}

// A usage error is one line that says what is wrong and where help is, and exit status 2.
TEST_F(MorvaneRun, BadOptionsAreRefusedInOneLineWithExitStatusTwo) {
  for (const char *args : {"--preset teal", "--rgb 1,2", "--rgb 1,2,300", "--threads 0", "--bogus", "a.png",
                           "--preset sepia --rgb 1,2,3 a.png b.png", "-o", "--serve --print-lut", "-x a.png b.png",
                           "--quality=0 a.png b.png", "a.png b.xyz", "--codec nonesuch a.mkv b.mkv"}) {
    SCOPED_TRACE(args);
    const Result r = run_refused(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("morvane-run: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
  const Result help = run("--help >help.txt");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(slurp(path("help.txt")).find("--preset NAME"), std::string::npos);
}

}  // namespace
}  // namespace morvane::test
