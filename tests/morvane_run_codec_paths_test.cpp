// morvane-run's quick ways through the codecs, each held to readers that are
// not its own: a PNG's image data deflated on several threads (zlib, libspng
// with its CRC and Adler-32 checks, ffmpeg), a JPEG read and written as
// YCbCr planes (libjpeg, against the picture libjpeg decodes to RGB), and
// YUV4MPEG2 frames tinted in strips (the same bytes through files and
// pipes, checked sample by sample).
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <jpeglib.h>

#include "host/colour/color_model.h"
#include "run_support.h"

namespace morvane::test {
namespace {

struct Chunk {
  std::string type, data;
  bool crc_ok;
};

// A PNG's chunks after the signature, each CRC checked by zlib.
std::vector<Chunk> png_chunks(const std::string &png) {
  std::vector<Chunk> chunks;
  auto be32 = [&](size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(png.data()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(at);
    if (at + 12 + length > png.size()) break;
    const std::string body = png.substr(at + 4, 4 + length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    chunks.push_back({body.substr(0, 4), body.substr(4), crc == be32(at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

// One zlib stream, whole: its bytes inflated, Adler-32 checked; empty when
// it is damaged, ends early or is followed by anything.
std::string inflate_all(const std::string &z) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return {};
  std::string out;
  char buf[1 << 16];
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
  s.avail_in = uInt(z.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef *>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return whole ? out : std::string();
}

// RGBA samples as libspng decodes them, CRCs and Adler-32 checked (its
// defaults); empty when it refuses the file.
std::vector<uint16_t> spng_rgba(const std::string &png, int depth) {
  spng_ctx *ctx = spng_ctx_new(0);
  std::vector<uint16_t> samples;
  size_t size = 0;
  const int fmt = depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_decoded_image_size(ctx, fmt, &size) == 0) {
    std::vector<unsigned char> raw(size);
    if (spng_decode_image(ctx, raw.data(), size, fmt, 0) == 0) {
      if (depth == 16) {
        samples.resize(size / 2);
        std::memcpy(samples.data(), raw.data(), size);
      } else {
        samples.assign(raw.begin(), raw.end());
      }
    }
  }
  spng_ctx_free(ctx);
  return samples;
}

// Flat bands of colour with soft edges, where deflate finds long matches,
// and a noisy band, where it finds few.
Image banded(int w, int h) {
  Image im;
  im.width = w;
  im.height = h;
  im.rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint16_t *p = &im.rgba[(size_t(y) * w + x) * 4];
      const int band = x * 7 / w;
      const bool noisy = band == 3;
      p[0] = uint16_t(noisy ? (x * 131 + y * 71) % 200 + 30 : 40 + band * 30);
      p[1] = uint16_t(noisy ? (x * 37 + y * 113) % 200 + 30 : 200 - band * 20 + y * 40 / h);
      p[2] = uint16_t(noisy ? (x * 89 + y * 59) % 200 + 30 : 90 + (band % 3) * 50);
      p[3] = 255;
    }
  return im;
}

TEST_F(MorvaneRun, PngImageDataIsOneStreamWhateverTheThreads) {
  struct Case {
    std::string name, bytes;
    int width, height, depth, channels;
    bool chunks;  // compresses to more than one IDAT chunk holds
  } cases[] = {
      // 16-bit RGBA, samples whose high and low bytes differ: 8249 bytes a row, some 40 blocks
      {"deep.png", png16_bytes(1031, 613, 4, [] {
         std::vector<uint16_t> s(size_t(1031) * 613 * 4);
         for (size_t i = 0; i < s.size(); i++) s[i] = uint16_t(0x1234 + i * 0x2F1B + (i % 4) * 0x0E37);
         return s;
       }()), 1031, 613, 16, 4, true},
      {"bands.png", encode_png(banded(1500, 701)), 1500, 701, 8, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spit(c.name, c.bytes);
    ASSERT_EQ(run("--threads 1 " + c.name + " one.png").status, 0);
    const Result r = run("--threads 6 " + c.name + " six.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = slurp(path("six.png"));
    EXPECT_EQ(png, slurp(path("one.png"))) << "the same file for any number of threads";

    const std::vector<Chunk> chunks = png_chunks(png);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_EQ(chunks.back().data, "");
    std::string z;
    size_t idats = 0, last_idat = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
      EXPECT_TRUE(chunks[i].crc_ok) << chunks[i].type << " " << i;
      if (chunks[i].type != "IDAT") continue;
      if (idats++) EXPECT_EQ(last_idat, i - 1) << "the image data in consecutive chunks";
      last_idat = i;
      z += chunks[i].data;
    }
    EXPECT_EQ(idats > 1, c.chunks);
    const std::string filtered = inflate_all(z);
    const size_t row = 1 + size_t(c.width) * c.channels * c.depth / 8;
    ASSERT_EQ(filtered.size(), row * c.height) << "one zlib stream, whole, its Adler-32 right";
    for (int y = 0; y < c.height; y++) ASSERT_LE(uint8_t(filtered[y * row]), 4) << "filter type, row " << y;
    // within a few per cent of one stream of the same rows at the same level
    uLongf one = compressBound(uLong(filtered.size()));
    std::string single(one, '\0');
    compress2(reinterpret_cast<Bytef *>(single.data()), &one, reinterpret_cast<const Bytef *>(filtered.data()),
              uLong(filtered.size()), 4);
    EXPECT_LE(double(z.size()), 1.02 * double(one));

    const Pixels ffmpeg = read_png_ffmpeg(*this, "six.png");
    ASSERT_EQ(ffmpeg.channels, c.channels);
    const std::vector<uint16_t> spng = spng_rgba(png, c.depth);
    ASSERT_EQ(spng.size(), size_t(c.width) * c.height * 4) << "libspng takes it, CRCs and Adler-32 checked";
    for (size_t i = 0; i < size_t(c.width) * c.height; i++)
      for (int k = 0; k < c.channels; k++)
        ASSERT_EQ(spng[4 * i + k], ffmpeg.samples[i * c.channels + k]) << "pixel " << i;
  }
}

// A PPM of the given picture, for cjpeg.
std::string ppm(const Image &im) {
  std::string s = "P6\n" + std::to_string(im.width) + " " + std::to_string(im.height) + "\n255\n";
  for (size_t i = 0; i < size_t(im.width) * im.height; i++)
    for (int c = 0; c < 3; c++) s.push_back(char(im.rgba[4 * i + c]));
  return s;
}

// A JPEG as libjpeg decodes it to YCbCr (chroma upsampled; a grey one's 128), interleaved.
std::vector<uint8_t> jpeg_ycbcr(const std::string &path, int &width, int &height) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  width = int(cinfo.output_width);
  height = int(cinfo.output_height);
  std::vector<JSAMPLE> row(size_t(width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (int x = 0; x < width; x++) {
      out.push_back(row[size_t(grey ? x : 3 * x)]);
      out.push_back(grey ? 128 : row[3 * size_t(x) + 1]);
      out.push_back(grey ? 128 : row[3 * size_t(x) + 2]);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return out;
}

// The samplings a JPEG may have, each at sizes that cut its last blocks short.
const std::map<std::string, std::string> samplings = {
    {"420", "-sample 2x2,1x1,1x1"}, {"422", "-sample 2x1,1x1,1x1"}, {"444", "-sample 1x1,1x1,1x1"},
    {"440", "-sample 1x2,1x1,1x1"}, {"411", "-sample 4x1,1x1,1x1"}, {"grey", "-grayscale"},
    {"progressive", "-progressive"}, {"444 in 2x1 blocks", "-sample 2x1,2x1,2x1"}};

// JPEG to PNG: the picture libjpeg decodes to RGB, through the model of the
// tint, within one level, though morvane-run never sees that RGB: it reads
// the stored YCbCr. The colours are mid-range, so that the decoded RGB is
// not clipped.
TEST_F(MorvaneRun, JpegIsTintedFromItsYcbcrWithinALevelOfItsRgb) {
  for (auto [w, h] : {std::pair{45, 29}, std::pair{300, 37}})
    for (const auto &[name, flags] : samplings) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " " << name);
      spit("in.ppm", ppm(test_picture(w, h)));
      capture("cjpeg -quality 92 " + flags + " in.ppm >in.jpg");
      const Result r = run("in.jpg out.png");
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(run("- whole.png <in.jpg").status, 0);
      const Pixels in = read_jpeg_libjpeg(path("in.jpg")).pixels, out = read_png_ffmpeg(*this, "out.png");
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      EXPECT_EQ(out.samples, read_png_ffmpeg(*this, "whole.png").samples) << "held whole: the same";
      int worst = 0;
      for (int i = 0; i < w * h; i++) {
        const uint16_t *s = &in.samples[size_t(i) * 3];
        const auto want = model({s[0] / 255.0, s[1] / 255.0, s[2] / 255.0}, sepia);
        for (int c = 0; c < 3; c++)
          worst = std::max(worst, std::abs(int(std::lround(want[c] * 255)) - out.samples[size_t(i) * 3 + c]));
      }
      EXPECT_LE(worst, 1);
    }
}

// JPEG to JPEG at quality 100: the luma as stored comes out as it went in
// (the DCT's rounding aside), the chroma is the tint's, whatever the
// sampling on either side.
TEST_F(MorvaneRun, JpegToJpegKeepsItsStoredLuma) {
  const YC_PIXEL t = ColorModel(255).to_yc({sepia.r, sepia.g, sepia.b});
  const int want_cb = int(std::lround(128 + t.cb * 255.0 / 4096)), want_cr = int(std::lround(128 + t.cr * 255.0 / 4096));
  spit("in.ppm", ppm(test_picture(61, 35)));
  for (const char *in_flags : {"-sample 2x1,1x1,1x1", "-sample 1x1,1x1,1x1", "-grayscale"})
    for (const char *out_flags : {"--subsampling 444", "--subsampling 420"}) {
      SCOPED_TRACE(testing::Message() << in_flags << " to " << out_flags);
      capture(std::string("cjpeg -quality 100 ") + in_flags + " in.ppm >in.jpg");
      const Result r = run(std::string("--quality 100 ") + out_flags + " in.jpg out.jpg");
      ASSERT_EQ(r.status, 0) << r.err;
      int w = 0, h = 0, ow = 0, oh = 0;
      const std::vector<uint8_t> in = jpeg_ycbcr(path("in.jpg"), w, h), out = jpeg_ycbcr(path("out.jpg"), ow, oh);
      ASSERT_EQ(ow, w);
      ASSERT_EQ(oh, h);
      int worst_y = 0, worst_c = 0;
      for (size_t i = 0; i < size_t(w) * h; i++) {
        worst_y = std::max(worst_y, std::abs(int(out[3 * i]) - int(in[3 * i])));
        worst_c = std::max({worst_c, std::abs(int(out[3 * i + 1]) - want_cb), std::abs(int(out[3 * i + 2]) - want_cr)});
      }
      EXPECT_LE(worst_y, 1);
      EXPECT_LE(worst_c, 1);
    }
}

// At low quality a block padded out badly (with black, say, rather than its
// last column and row again) rings into the pixels it holds. A flat bright
// picture 97x37, whose last blocks and MCUs are cut short on both sides, at
// --quality 50 from a PNG and from a JPEG, at every sampling: its right-hand
// columns and bottom rows, decoded by djpeg, are as good as its middle.
TEST_F(MorvaneRun, AJpegsCutEdgesAreAsGoodAsItsMiddleAtLowQuality) {
  const int w = 97, h = 37, whole_w = 80, whole_h = 32;  // the MCUs of 16x16 that lie wholly inside
  Image flat;
  flat.width = w;
  flat.height = h;
  flat.rgba.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; i++)
    for (int c = 0; c < 4; c++) flat.rgba[4 * i + c] = std::array<uint16_t, 4>{220, 212, 200, 255}[size_t(c)];
  spit("in.png", encode_png(flat));
  spit("in.ppm", ppm(flat));
  capture("cjpeg -quality 95 in.ppm >in.jpg");
  const auto want = model({220 / 255.0, 212 / 255.0, 200 / 255.0}, sepia);
  for (const char *in : {"in.png", "in.jpg"})
    for (const char *sampling : {"420", "422", "444"}) {
      SCOPED_TRACE(testing::Message() << in << ", " << sampling);
      const Result r = run(std::string("--quality 50 --subsampling ") + sampling + " " + in + " out.jpg");
      ASSERT_EQ(r.status, 0) << r.err;
      std::istringstream ppm_out(capture("djpeg -ppm out.jpg"));
      std::string magic;
      int dw = 0, dh = 0, max = 0;
      ppm_out >> magic >> dw >> dh >> max;
      ppm_out.get();
      ASSERT_EQ(magic, "P6");
      ASSERT_EQ(dw, w);
      ASSERT_EQ(dh, h);
      std::string rgb(size_t(w) * h * 3, '\0');
      ASSERT_TRUE(ppm_out.read(rgb.data(), std::streamsize(rgb.size())));
      double middle = 0, edge = 0;
      int edge_x = -1, edge_y = -1;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          double e = 0;
          for (int c = 0; c < 3; c++) e = std::max(e, std::abs(want[size_t(c)] * 255 - uint8_t(rgb[(size_t(y) * w + x) * 3 + c])));
          if (x < whole_w && y < whole_h)
            middle = std::max(middle, e);
          else if (e > edge)
            edge = e, edge_x = x, edge_y = y;
        }
      EXPECT_LE(edge, middle + 1) << "at (" << edge_x << ", " << edge_y << "); the middle's worst is " << middle;
    }
}

// A YUV4MPEG2 stream of `frames` frames, its samples varying with place and frame.
std::string stream(int w, int h, const std::string &chroma, int frames, bool grey = false) {
  const int cw = grey ? 0 : (w + 1) / 2, ch = grey ? 0 : chroma == "422" ? h : (h + 1) / 2;
  std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 C" + chroma + "\n";
  for (int f = 0; f < frames; f++) {
    s += f % 2 ? "FRAME Ixyz\n" : "FRAME\n";  // FRAME lines of two lengths
    for (int i = 0; i < w * h; i++) s.push_back(char((i * 7 + i / w * 3 + f * 40) % 220 + 16));
    for (int i = 0; i < 2 * cw * ch; i++) s.push_back(char((i * 11 + f) % 224 + 16));
  }
  return s;
}

// The four ways, a file or a pipe in and a file or a pipe out, give the
// same bytes: the luma as it came, the chroma the tint's. 2000x1401 passes
// the YC buffer's budget and goes through in two strips of rows; its odd
// height ends in half a chroma row.
TEST_F(MorvaneRun, StreamsGoTheSameWayThroughFilesAndPipes) {
  const YC_PIXEL t = ColorModel(255).to_yc({sepia.r, sepia.g, sepia.b});
  const auto video = [](int c) { return char(std::clamp(128 + int(std::floor(c * 224.0 / 4096 + 0.5)), 0, 255)); };
  struct Case {
    int w, h;
    std::string chroma;
    bool grey;
    int frames;
  } cases[] = {{2000, 1401, "420", false, 2}, {641, 361, "422", false, 3}, {33, 17, "mono", true, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " C" << c.chroma);
    const std::string in = stream(c.w, c.h, c.chroma, c.frames, c.grey);
    spit("in.y4m", in);
    std::string first;
    for (const char *way : {"in.y4m out.y4m", "in.y4m - | cat >out.y4m", "fifo out.y4m & cat in.y4m >fifo; wait $!",
                            "fifo - >out.y4m & cat in.y4m >fifo; wait $!"}) {
      SCOPED_TRACE(way);
      fs::remove(path("out.y4m"));
      fs::remove(path("fifo"));
      ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
      const Result r = run(std::string("--preset sepia ") + way);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string out = slurp(path("out.y4m"));
      if (first.empty()) first = out;
      EXPECT_EQ(out.size(), first.size());
      EXPECT_TRUE(out == first) << "the same bytes every way";
    }
    // Out: grey becomes 4:4:4; the planes after each FRAME line
    const size_t luma = size_t(c.w) * c.h;
    const size_t in_chroma = c.grey ? 0 : size_t((c.w + 1) / 2) * (c.chroma == "422" ? c.h : (c.h + 1) / 2);
    const size_t out_chroma = c.grey ? luma : in_chroma;
    size_t at_in = in.find('\n') + 1, at_out = first.find('\n') + 1;
    for (int f = 0; f < c.frames; f++) {
      at_in = in.find('\n', at_in) + 1;
      at_out = first.find('\n', at_out) + 1;
      ASSERT_EQ(first.compare(at_out, luma, in, at_in, luma), 0) << "luma as it came, frame " << f;
      ASSERT_EQ(first.substr(at_out + luma, out_chroma), std::string(out_chroma, video(t.cb))) << "frame " << f;
      ASSERT_EQ(first.substr(at_out + luma + out_chroma, out_chroma), std::string(out_chroma, video(t.cr))) << f;
      at_in += luma + 2 * in_chroma;
      at_out += luma + 2 * out_chroma;
    }
    EXPECT_EQ(at_out, first.size());
  }
}

}  // namespace
}  // namespace morvane::test
