#include "run_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace morvane::test {

std::string MorvaneRun::capture(const std::string &cmd) const {
  const std::string full = "cd '" + dir_.string() + "' && " + cmd;
  FILE *p = popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

Image as_image(const Pixels &p) {
  Image im;
  im.width = p.width;
  im.height = p.height;
  im.depth = p.depth;
  im.has_alpha = p.channels == 4;
  im.rgba.resize(size_t(p.width) * p.height * 4);
  for (size_t i = 0; i < size_t(p.width) * p.height && !p.samples.empty(); i++) {
    for (int c = 0; c < p.channels; c++) im.rgba[4 * i + c] = p.samples[i * p.channels + c];
    if (p.channels == 3) im.rgba[4 * i + 3] = p.depth == 16 ? 65535 : 255;
  }
  return im;
}

Pixels read_png_ffmpeg(const MorvaneRun &t, const std::string &name) {
  Pixels px;
  const std::string probe =
      t.capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt -of csv=p=0 '" + name + "'");
  char fmt[64] = {0};
  if (std::sscanf(probe.c_str(), "%d,%d,%63s", &px.width, &px.height, fmt) != 3) return px;
  const std::string f = fmt;
  const bool alpha = f.find('a') != std::string::npos && f != "gray";
  const bool deep = f.find("48") != std::string::npos || f.find("64") != std::string::npos || f.find("16") != std::string::npos;
  px.channels = alpha ? 4 : 3;
  px.depth = deep ? 16 : 8;
  const std::string out_fmt = deep ? (alpha ? "rgba64be" : "rgb48be") : (alpha ? "rgba" : "rgb24");
  const std::string raw = t.capture("ffmpeg -v error -i '" + name + "' -f rawvideo -pix_fmt " + out_fmt + " -");
  const size_t n = size_t(px.width) * px.height * px.channels;
  if (raw.size() != n * (deep ? 2 : 1)) return px;
  px.samples.resize(n);
  const auto *b = reinterpret_cast<const unsigned char *>(raw.data());
  for (size_t i = 0; i < n; i++) px.samples[i] = deep ? uint16_t(b[2 * i] << 8 | b[2 * i + 1]) : b[i];
  return px;
}

JpegFile read_jpeg_libjpeg(const std::string &path) {
  JpegFile out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);  // a broken file ends the test program: fine for a test
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.quant_tbl_ptrs[0]) out.luma_table.assign(cinfo.quant_tbl_ptrs[0]->quantval, cinfo.quant_tbl_ptrs[0]->quantval + 64);
  out.h_samp = cinfo.comp_info[0].h_samp_factor;
  out.v_samp = cinfo.comp_info[0].v_samp_factor;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Pixels &px = out.pixels;
  px.width = int(cinfo.output_width);
  px.height = int(cinfo.output_height);
  px.channels = 3;
  px.depth = 8;
  std::vector<JSAMPLE> row(size_t(px.width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    px.samples.insert(px.samples.end(), row.begin(), row.end());
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return out;
}

std::string exiftool_tag(const MorvaneRun &t, const std::string &name, const std::string &tag, bool numeric) {
  std::string v = t.capture("exiftool -q -q -s3 " + std::string(numeric ? "-n " : "") + "'-" + tag + "' '" + name + "'");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

std::array<double, 3> model(const std::array<double, 3> &rgb, Tint tint) {
  const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  const double y = kr * rgb[0] + kg * rgb[1] + kb * rgb[2];
  const double tr = tint.r / 255.0, tg = tint.g / 255.0, tb = tint.b / 255.0;
  const double ty = kr * tr + kg * tg + kb * tb;
  const double cb = (tb - ty) / (2 * (1 - kb)), cr = (tr - ty) / (2 * (1 - kr));
  std::array<double, 3> out = {y + 2 * (1 - kr) * cr, y - 2 * (1 - kb) * kb / kg * cb - 2 * (1 - kr) * kr / kg * cr,
                               y + 2 * (1 - kb) * cb};
  for (double &v : out) v = std::clamp(v, 0.0, 1.0);
  return out;
}

Image test_picture(int width, int height) {
  Image im;
  im.width = width;
  im.height = height;
  im.rgba.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; i++) {
    im.rgba[4 * i + 0] = uint16_t(90 + (i * 7) % 70);
    im.rgba[4 * i + 1] = uint16_t(90 + (i * 11) % 70);
    im.rgba[4 * i + 2] = uint16_t(90 + (i * 5) % 70);
    im.rgba[4 * i + 3] = 255;
  }
  return im;
}

std::string png_chunk(const char *type, const std::string &data) {
  std::string png;
  auto put32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; i--) png.push_back(char(v >> (8 * i)));
  };
  put32(uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
  return png;
}

std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int colour_type) {
  std::string ihdr;
  for (uint32_t v : {width, height})
    for (int i = 3; i >= 0; i--) ihdr.push_back(char(v >> (8 * i)));
  ihdr += char(bit_depth);
  ihdr += char(colour_type);
  ihdr += std::string(3, '\0');
  return png_chunk("IHDR", ihdr);
}

std::string png_idat(const std::string &raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9);
  z.resize(size);
  return png_chunk("IDAT", z);
}

std::string png16_bytes(int width, int height, int channels, const std::vector<uint16_t> &samples) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(width, height, 16, channels == 4 ? 6 : 2);
  std::string raw;
  for (int y = 0; y < height; y++) {
    raw.push_back('\0');  // filter: none
    for (int i = 0; i < width * channels; i++) {
      const uint16_t v = samples[size_t(y) * width * channels + i];
      raw.push_back(char(v >> 8));  // big-endian, as PNG stores it
      raw.push_back(char(v & 0xFF));
    }
  }
  png += png_idat(raw);
  png += png_chunk("IEND", "");
  return png;
}

}  // namespace morvane::test
