/*
 * Runs shell commands in a test's folder and turns what they print or leave behind into values a
 * test can compare. Text and raw samples from ffmpeg, ffprobe, ExifTool and PAM writers come in
 * through capture, while libjpeg and libspng open their files directly. Decoded Pixels become an
 * Image through as_image, and the comparisons hold an Image against a colour model computed in
 * doubles. The ffmpeg and PAM readers answer a failure with empty samples rather than an
 * exception, so a caller has to check before indexing. The last functions build pictures and PNG
 * bytes to feed to the program.
 */
#include "run_support.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <jpeglib.h>
#include <spng.h>

namespace morvane::test {

// Only standard output is collected; messages go to the test's own stderr unless the command
// redirects them. The exit status from pclose is dropped, so a caller sees a failure only in the
// text, or has the command echo its status as program_for_user does.
std::string MorvaneRun::capture(const std::string &cmd) const {
  const std::string full = "cd '" + dir_.string() + "' && " + cmd;
  FILE *p = popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[1 << 16];
  // Appending by count keeps zero bytes, which raw picture data is full of.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> MorvaneRun::listing() const {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(dir_))
    names.push_back(fs::relative(e.path(), dir_).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no set order, and two listings are compared element by element.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string joined(const std::vector<std::string> &names) {
  std::string s;
  for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

// Whole listings are compared, so a file that vanished fails the test just as one that was added
// does.
void expect_same_listing(const std::vector<std::string> &before, const std::vector<std::string> &after) {
  EXPECT_EQ(after, before) << "left behind: the folder held [" << joined(before) << "] and now holds [" << joined(after)
                           << "]";
}

}  // namespace

// run deletes its stderr.txt before it returns, so that file is not in the second listing; its
// text lives on in r.err.
Result MorvaneRun::run_refused(const std::string &args) const {
  const std::vector<std::string> before = listing();
  Result r = run(args);
  EXPECT_NE(r.status, 0) << args << ": " << r.err;
  expect_same_listing(before, listing());
  return r;
}

// capture gives no exit status, so only the folder is checked here, and the caller has to judge
// the refusal from the returned text.
std::string MorvaneRun::capture_refused(const std::string &cmd) const {
  const std::vector<std::string> before = listing();
  std::string out = capture(cmd);
  expect_same_listing(before, listing());
  return out;
}

namespace {

// A word for the shell, whatever it holds.
std::string shell_quoted(const std::string &s) {
  // Inside single quotes the shell takes everything literally but the quote itself, which is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `var=options` for the shell, with the suppressions file the sanitizer's
// options name (in the checkout) copied into `own`; "" when they name none.
std::string sanitizer_options_in(const char *var, const fs::path &own) {
  const char *value = std::getenv(var);
  const std::string key = "suppressions=";
  std::string options = value ? value : "";
  const size_t at = options.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  const bool quoted = begin < options.size() && (options[begin] == '\'' || options[begin] == '"');
  // Without an opening quote this is 0, so the npos test below catches just a quote that is never
  // closed.
  const size_t close = quoted ? options.find(options[begin], begin + 1) : 0;
  if (close == std::string::npos) return "";
  // An unquoted path ends at a space, tab, comma or colon; min turns npos into the end of the
  // string when the path comes last.
  const size_t stop = quoted ? close + 1 : std::min(options.find_first_of(" \t,:", begin), options.size());
  // For suppressions='/x/s' begin is 13 and stop is 19, so the name starts at 14 and is 19 - 13 -
  // 2 = 4 characters long: /x/s.
  const fs::path file = options.substr(begin + quoted, stop - begin - 2 * quoted);
  const fs::path copy = own / file.filename();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  options.replace(begin, stop - begin, "'" + copy.string() + "'");
  // The quotes put around the copy's path belong to the option's value, so the whole value is
  // quoted once more to carry them through the shell. The trailing space lets two results be
  // joined.
  return std::string(var) + "=" + shell_quoted(options) + " ";
}

}  // namespace

// Copies program and plug-in, opens the copies to everyone, then proves the command by running it
// with --version as that user. The command is returned only after that trial succeeds.
std::string MorvaneRun::program_for_user(int uid, std::string &why) const {
  const fs::path own = dir_ / "for-another-user";
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(own);
  const fs::path program = own / fs::path(MORVANE_RUN_PATH).filename(),
                 plugin = own / fs::path(MORVANE_PLUGIN_PATH).filename();
  fs::copy_file(MORVANE_RUN_PATH, program, fs::copy_options::overwrite_existing);
  fs::copy_file(MORVANE_PLUGIN_PATH, plugin, fs::copy_options::overwrite_existing);
  // the sanitizers read their suppressions as that user, too
  const std::string options = sanitizer_options_in("LSAN_OPTIONS", own) + sanitizer_options_in("TSAN_OPTIONS", own);
  for (const auto &e : fs::directory_iterator(own)) fs::permissions(e.path(), open, fs::perm_options::add);
  // The test's folder has to be opened as well as the one inside it, because the other user passes
  // through it to reach the copies.
  for (const fs::path &p : {dir_, own}) fs::permissions(p, open, fs::perm_options::add);
  // The command's words reach bash as arguments of exec, where a bare VAR=value would be taken for
  // a program's name; env makes it a setting.
  const std::string cmd = (options.empty() ? "" : "env " + options) + shell_quoted(program.string()) + " --plugin " +
                          shell_quoted(plugin.string());
  // through a shell of that user's, as the tests run it: setpriv itself may
  // still pass through closed folders to reach what it runs first
  const std::string user = std::to_string(uid);
  // The word probe fills $0, so "$@" starts at the command itself. The redirections work in order:
  // stderr goes to the pipe first, then stdout alone is dropped, and the echo adds the exit
  // status.
  const std::string ran = capture("setpriv --reuid=" + user + " --regid=" + user + " --clear-groups bash -c 'exec \"$@\"' probe " +
                                  cmd + " --version 2>&1 >/dev/null; echo \"status $?\"");
  // The whole output has to match, so a run that ends with 0 but prints a message on stderr is
  // refused too, and the message ends up in why.
  if (ran == "status 0\n") return cmd;
  why = "user " + user + " cannot run morvane-run even from " + own.string() +
        " (a folder above it may be closed to other users): " + ran;
  return "";
}

Image as_image(const Pixels &p) {
  Image im;
  im.width = p.width;
  im.height = p.height;
  im.depth = p.depth;
  im.has_alpha = p.channels == 4;
  im.rgba.resize(size_t(p.width) * p.height * 4);
  // A failed decode may have a size but no samples; the picture then keeps its size and stays all
  // zero, alpha included.
  for (size_t i = 0; i < size_t(p.width) * p.height && !p.samples.empty(); i++) {
    for (int c = 0; c < p.channels; c++) im.rgba[4 * i + c] = p.samples[i * p.channels + c];
    if (p.channels == 3) im.rgba[4 * i + 3] = p.depth == 16 ? 65535 : 255;
  }
  return im;
}

// Asks ffprobe for size and pixel format, then has ffmpeg convert to one of four raw layouts
// picked by alpha and depth, so that only those need unpacking.
Pixels read_png_ffmpeg(const MorvaneRun &t, const std::string &name) {
  Pixels px;
  const std::string probe =
      t.capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,pix_fmt -of csv=p=0 '" + name + "'");
  char fmt[64] = {0};
  if (std::sscanf(probe.c_str(), "%d,%d,%63s", &px.width, &px.height, fmt) != 3) return px;
  const std::string f = fmt;
  // Names such as rgba, ya8 and pal8 have an a and are read with four channels; gray is left out
  // because its a is not an alpha.
  const bool alpha = f.find('a') != std::string::npos && f != "gray";
  // 48 and 64 are bits for a whole pixel, as in rgb48be and rgba64be; 16 is bits for one sample,
  // as in gray16be.
  const bool deep = f.find("48") != std::string::npos || f.find("64") != std::string::npos || f.find("16") != std::string::npos;
  px.channels = alpha ? 4 : 3;
  px.depth = deep ? 16 : 8;
  const std::string out_fmt = deep ? (alpha ? "rgba64be" : "rgb48be") : (alpha ? "rgba" : "rgb24");
  const std::string raw = t.capture("ffmpeg -v error -i '" + name + "' -f rawvideo -pix_fmt " + out_fmt + " -");
  const size_t n = size_t(px.width) * px.height * px.channels;
  // A 2 x 2 picture in rgb48be has to give 2 * 2 * 3 * 2 = 24 bytes. At any other length the size
  // is returned with no samples.
  if (raw.size() != n * (deep ? 2 : 1)) return px;
  px.samples.resize(n);
  const auto *b = reinterpret_cast<const unsigned char *>(raw.data());
  // The deep formats asked for are big-endian, so the bytes 0x12 0x34 give 0x1234 on any machine.
  for (size_t i = 0; i < n; i++) px.samples[i] = deep ? uint16_t(b[2 * i] << 8 | b[2 * i + 1]) : b[i];
  return px;
}

Pixels read_pam(const MorvaneRun &t, const std::string &cmd) {
  const std::string pam = t.capture(cmd);
  Pixels px;
  const size_t end = pam.find("ENDHDR\n");
  if (pam.rfind("P7\n", 0) != 0 || end == std::string::npos) return px;
  std::istringstream header(pam.substr(3, end - 3));
  int depth = 0, max = 0;
  // Header keys may come in any order; the rest of a line with another key, such as TUPLTYPE, is
  // skipped.
  for (std::string key; header >> key;) {
    if (key == "WIDTH") header >> px.width;
    else if (key == "HEIGHT") header >> px.height;
    else if (key == "DEPTH") header >> depth;
    else if (key == "MAXVAL") header >> max;
    else header.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const bool deep = max > 255;
  const size_t n = size_t(px.width) * px.height, bytes = deep ? 2 : 1;
  // The 7 is the length of the end marker with its newline. The data has to fit exactly, 12 bytes
  // for 2 x 2 with depth 3 and maximum 255; a fresh Pixels is returned because px already has its
  // size set.
  if (depth < 1 || depth > 4 || pam.size() - end - 7 != n * depth * bytes) return Pixels{};
  const bool grey = depth <= 2, alpha = depth == 2 || depth == 4;
  px.channels = alpha ? 4 : 3;
  px.depth = deep ? 16 : 8;
  px.samples.resize(n * px.channels);
  const auto *b = reinterpret_cast<const unsigned char *>(pam.data() + end + 7);
  auto sample = [&](size_t i) { return deep ? uint16_t(b[2 * i] << 8 | b[2 * i + 1]) : uint16_t(b[i]); };
  for (size_t i = 0; i < n; i++)
    for (int c = 0; c < px.channels; c++) {
      // With depth 2 the samples are grey and alpha: red, green and blue all read sample 0, and
      // channel 3 reads sample 1.
      const int from = grey ? (c == 3 ? 1 : 0) : c;
      px.samples[i * px.channels + c] = sample(i * depth + from);
    }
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
  out.progressive = cinfo.progressive_mode;
  out.components = cinfo.num_components;
  // jpeg_read_header sets a default here, so the change has to come after it and before
  // jpeg_start_decompress. A grey file thus gives three equal channels while components still says
  // 1.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Pixels &px = out.pixels;
  px.width = int(cinfo.output_width);
  px.height = int(cinfo.output_height);
  px.channels = 3;
  px.depth = 8;
  std::vector<JSAMPLE> row(size_t(px.width) * 3);
  // jpeg_read_scanlines moves output_scanline on, which is what ends the loop.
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

bool read_png_rows_spng(const std::string &path, int &width, int &height,
                        const std::function<void(int y, const uint8_t *rgb)> &row) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  spng_ctx *ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, f);
  spng_set_image_limits(ctx, 1 << 20, 1 << 20);
  spng_set_chunk_limits(ctx, 1 << 26, 1 << 28);
  spng_ihdr ihdr{};
  // With no buffer and the progressive flag this only prepares the decoder; the rows are fetched
  // one by one below.
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) == 0;
  if (ok) {
    width = int(ihdr.width);
    height = int(ihdr.height);
    std::vector<uint8_t> samples(size_t(width) * 3);
    spng_row_info info{};
    int rc = 0;
    while (rc == 0 && spng_get_row_info(ctx, &info) == 0) {
      rc = spng_decode_row(ctx, samples.data(), samples.size());
      // SPNG_EOI comes back together with the last row, so that row is still valid and has to be
      // passed on.
      if (rc == 0 || rc == SPNG_EOI) row(int(info.row_num), samples.data());
    }
    // Rows of a damaged file may have reached the callback before the failure shows here, so a
    // caller has to look at the result as well.
    ok = rc == SPNG_EOI;
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  return ok;
}

std::vector<std::string> exiftool_tags(const MorvaneRun &t, const std::string &name, const std::vector<std::string> &tags,
                                       bool numeric) {
  // -f prints '-' for a tag the file does not have, so that nothing at all means ExifTool read nothing
  std::string cmd = "exiftool -q -q -f -s3 " + std::string(numeric ? "-n" : "");
  for (const std::string &tag : tags) cmd += " '-" + tag + "'";
  std::string v = t.capture(cmd + " '" + name + "'");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  std::vector<std::string> values;
  std::istringstream lines(v);
  // For two tags, the lines "Sepia" and "-" give {"Sepia", ""}.
  for (std::string line; std::getline(lines, line);) values.push_back(line == "-" ? "" : line);
  if (tags.size() == 1 && !v.empty()) values = {v == "-" ? "" : v};  // one value may take several lines
  // A value of several lines among several tags upsets the count too; every entry then gets the
  // message, so the result has one entry for each tag asked.
  if (v.empty() || values.size() != tags.size())
    values.assign(tags.size(), "(ExifTool printed nothing for " + name + ", or not a line for each tag)");
  return values;
}

std::string exiftool_tag(const MorvaneRun &t, const std::string &name, const std::string &tag, bool numeric) {
  return exiftool_tags(t, name, {tag}, numeric)[0];
}

// The luma is taken from rgb, the chroma is moved towards the tint's, and both are turned back to
// RGB. At strength 1 this adds the tint's distance from its own luma: sepia has luma 80.33, so a
// grey of 128 levels becomes 154.67, 121.67, 90.67.
std::array<double, 3> model(const std::array<double, 3> &rgb, Tint tint, double strength) {
  const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
  const double y = kr * rgb[0] + kg * rgb[1] + kb * rgb[2];
  const double tr = tint.r / 255.0, tg = tint.g / 255.0, tb = tint.b / 255.0;
  const double ty = kr * tr + kg * tg + kb * tb;
  const double own_cb = (rgb[2] - y) / (2 * (1 - kb)), own_cr = (rgb[0] - y) / (2 * (1 - kr));
  const double cb = own_cb + strength * ((tb - ty) / (2 * (1 - kb)) - own_cb),
               cr = own_cr + strength * ((tr - ty) / (2 * (1 - kr)) - own_cr);
  // Green is solved from the luma equation, so before clipping the result has the luma y again.
  std::array<double, 3> out = {y + 2 * (1 - kr) * cr, y - 2 * (1 - kb) * kb / kg * cb - 2 * (1 - kr) * kr / kg * cr,
                               y + 2 * (1 - kb) * cb};
  for (double &v : out) v = std::clamp(v, 0.0, 1.0);
  return out;
}

std::ostream &operator<<(std::ostream &os, const ModelError &e) {
  return os << "worst error " << e.worst << " levels, at pixel (" << e.x << ", " << e.y << ")";
}

ModelError against_model(const Image &in, const Image &out, Tint tint, std::array<int, 4> region, double strength) {
  auto [x0, y0, w, h] = region;
  // A negative width stands for the whole of out, and the height is then replaced with it.
  if (w < 0) w = out.width, h = out.height;
  ModelError e;
  if (in.width != w || in.height != h || x0 + w > out.width || y0 + h > out.height) {
    // Infinity fails any limit a test sets, and returning here keeps the indexes below inside both
    // pictures.
    e.worst = std::numeric_limits<double>::infinity();
    return e;
  }
  const double in_max = in.depth == 16 ? 65535 : 255, out_max = out.depth == 16 ? 65535 : 255;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The input's rows are w pixels long, the output's out.width: in an output 100 wide, a
      // region at (12, 12) starts at value 4 * (12 * 100 + 12) = 4848.
      const uint16_t *s = &in.rgba[4 * (size_t(y) * w + x)], *o = &out.rgba[4 * (size_t(y0 + y) * out.width + x0 + x)];
      const auto want = model({s[0] / in_max, s[1] / in_max, s[2] / in_max}, tint, strength);
      double worst = 0;
      for (int c = 0; c < 3; c++) worst = std::max(worst, std::abs(want[c] * out_max - o[c]));
      // Alpha is compared as stored, with no scaling, so both pictures need the same depth when
      // the output has an alpha.
      if (out.has_alpha && o[3] != s[3]) worst = std::numeric_limits<double>::infinity();  // alpha passes through
      // The first of several equally bad pixels is kept, and a perfect match leaves the position
      // at (-1, -1).
      if (worst > e.worst) e = {worst, x, y};
    }
  return e;
}

// The sum runs over red, green and blue; alpha is not looked at.
double mean_error_against_model(const Image &in, const Image &out, Tint tint) {
  if (in.width != out.width || in.height != out.height) return std::numeric_limits<double>::infinity();
  const double in_max = in.depth == 16 ? 65535 : 255, out_max = out.depth == 16 ? 65535 : 255;
  double sum = 0;
  for (size_t i = 0; i < size_t(in.width) * in.height; i++) {
    const uint16_t *s = &in.rgba[4 * i], *o = &out.rgba[4 * i];
    const auto want = model({s[0] / in_max, s[1] / in_max, s[2] / in_max}, tint);
    for (int c = 0; c < 3; c++) sum += std::abs(want[c] * out_max - o[c]);
  }
  return sum / (3.0 * in.width * in.height);
}

void expect_contact_sheet(const Image &sheet, int panel_w, int panel_h) {
  const int gap = 12, label = 30;
  // Panels of 100 x 50 need a sheet of 12 + 4 * 112 = 460 by 12 + 2 * 92 = 196. A wrong size
  // leaves the function here, before any pixel is indexed.
  ASSERT_EQ(sheet.width, gap + 4 * (panel_w + gap));
  ASSERT_EQ(sheet.height, gap + 2 * (panel_h + label + gap));
  auto origin = [&](int index) {
    // With those panels index 5 is column 1 of row 1, so its origin is (12 + 112, 12 + 92) = (124,
    // 104).
    return std::pair{gap + index % 4 * (panel_w + gap), gap + index / 4 * (panel_h + label + gap)};
  };
  Image original;
  original.width = panel_w;
  original.height = panel_h;
  original.depth = sheet.depth;
  const auto [x0, y0] = origin(0);
  for (int y = 0; y < panel_h; y++) {
    // The reference is cut out of the sheet itself, so the other panels are judged against the
    // first as it was stored.
    const auto row = sheet.rgba.begin() + 4 * (ptrdiff_t(y0 + y) * sheet.width + x0);
    original.rgba.insert(original.rgba.end(), row, row + 4 * panel_w);
  }
  for (size_t i = 0; i < preset_table.size(); i++) {
    SCOPED_TRACE(testing::Message() << "panel " << i + 1 << ": " << preset_table[i].name);
    const auto [x, y] = origin(int(i) + 1);
    const ModelError e = against_model(original, sheet, preset_table[i].rgb, {x, y, panel_w, panel_h});
    EXPECT_LE(e.worst, 1.5) << e << " of the panel";
  }
}

// For sepia with kr 0.299, kb 0.114, 8 bits and limited range, the steps are -338 and 306, which
// scale to -18 and 17 around 128 and give {110, 145}.
std::pair<int, int> tint_chroma(double kr, double kb, int bits, bool full, Tint tint) {
  const double R = tint.r / 255.0, G = tint.g / 255.0, B = tint.b / 255.0, Y = kr * R + (1 - kr - kb) * G + kb * B;
  const long cb = std::lround((B - Y) / (2 * (1 - kb)) * 4096), cr = std::lround((R - Y) / (2 * (1 - kr)) * 4096);
  const double unit = 1 << (bits - 8), span = full ? (1 << bits) - 1 : 224 * unit, mid = 1 << (bits - 1);
  // Adding 0.5 and taking the floor rounds halves upwards for negative chroma too, where lround
  // would round them away from zero.
  auto sample = [&](long c) { return int(std::clamp(mid + std::floor(c * span / 4096 + 0.5), 0.0, double((1 << bits) - 1))); };
  return {sample(cb), sample(cr)};
}

Planes first_frame(const MorvaneRun &t, const std::string &file, const std::string &pix_fmt, int w, int h, int bits,
                   int log2_w, int log2_h) {
  const bool grey = pix_fmt.rfind("gray", 0) == 0;
  const std::string raw = t.capture("ffmpeg -v error -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " -");
  const int bps = bits > 8 ? 2 : 1;
  // Negating before and after the shift rounds up, so a width of 5 halved gives 3 chroma columns,
  // not 2.
  const int cw = -((-w) >> log2_w), ch = -((-h) >> log2_h);
  Planes p;
  const size_t luma = size_t(w) * h, chroma = grey ? 0 : size_t(cw) * ch;
  if (raw.size() < (luma + 2 * chroma) * bps) return p;
  auto at = [&](size_t i) {
    const auto *b = reinterpret_cast<const unsigned char *>(raw.data()) + i * bps;
    // Two-byte samples are read low byte first, unlike in read_png_ffmpeg, so pix_fmt has to name
    // a little-endian format.
    return uint16_t(bps == 2 ? b[0] | b[1] << 8 : b[0]);
  };
  for (size_t i = 0; i < luma; i++) p.y.push_back(at(i));
  // The planes follow one another, luma, U, then V; for grey formats chroma is 0 and both stay
  // empty.
  for (size_t i = 0; i < chroma; i++) p.u.push_back(at(luma + i)), p.v.push_back(at(luma + chroma + i));
  return p;
}

// what goes into the command unquoted, so it can hold several options; the output settings drop
// section names and keys and leave bare values.
std::string probe(const MorvaneRun &t, const std::string &file, const std::string &what) {
  std::string v = t.capture("ffprobe -v error " + what + " -of default=nw=1:nk=1 '" + file + "'");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

Image test_picture(int width, int height) {
  Image im;
  im.width = width;
  im.height = height;
  im.rgba.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; i++) {
    // The three remainders keep values within 90 to 159, and their different steps set neighbours
    // apart: pixel 10 is (90, 130, 140). The pattern repeats after 70 pixels.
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
  // The length written before this counts the data alone, while the CRC covers the type and the
  // data.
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
  // Three zero bytes for compression, filter and interlace methods bring the header to its fixed
  // 13 bytes.
  ihdr += std::string(3, '\0');
  return png_chunk("IHDR", ihdr);
}

std::string png_idat(const std::string &raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9);
  // compressBound is only an upper limit; compress2 stores the real size, and without this cut the
  // spare zeros would be counted as chunk data.
  z.resize(size);
  return png_chunk("IDAT", z);
}

std::vector<uint16_t> samples16(int w, int h, int channels) {
  std::vector<uint16_t> s(size_t(w) * h * channels);
  // The cast wraps at 65536. With three channels sample 0 is 0x1234 and sample 1 is 0x1234 +
  // 0x2F1B + 0x0E37 = 0x4F86.
  for (size_t i = 0; i < s.size(); i++) s[i] = uint16_t(0x1234 + i * 0x2F1B + (i % channels) * 0x0E37);
  return s;
}

// samples has to hold width * height * channels values. Each row becomes one filter byte and two
// bytes a sample, 13 bytes for two RGB pixels; any channel count but 4 is declared as RGB.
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
