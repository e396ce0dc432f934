/*
 * Draws a test chart, tints a copy of it with each preset through the host, and lays the panels
 * out on one captioned sheet. run_demo drives the path from test_chart through contact_sheet to
 * the PNG encoding and the file. contact_sheet also takes other pictures, so it deals with
 * transparency and 16-bit samples. Pixels drawn on an image go through put, which clips at the
 * edges and writes opaque 8-bit samples. The host holds the chosen preset between calls, so the
 * order of choosing and tinting matters.
 */
#include "jobs/demo.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <cstdio>
#include <filesystem>

#include "formats/registry.h"
#include "host/filter/filter_host.h"
#include "host/plugin/presets.h"
#include "host/filter/tint.h"
#include "imaging/tint_image.h"
#include "jobs/job.h"
#include "system/output_file.h"
#include "system/text.h"

namespace morvane {
namespace {

// Seven rows of five cells, top to bottom, where '#' is a set cell. draw_text reads five columns
// of each row without checking its length, so a new glyph needs strings of five characters.
struct Glyph {
  char c;
  const char *rows[7];
};

// clang-format off
const Glyph font[] = {
  {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
  {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
  {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
  {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
  {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
  {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
  {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
  {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
  {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
  {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
  {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
  {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
  {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
  {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
  {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
  {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
  {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
  {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
  {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
  {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
  {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
  {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
  {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
  {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
  {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
  {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
  {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
  {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
  {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
  {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
  {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
  {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
  {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
  {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
  {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
  {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
  {',', {"     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "}},
  {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
  {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
  {'(', {"   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "}},
  {')', {" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "}},
};
// clang-format on

const Glyph *glyph(char c) {
  // A linear search; a character with no entry, such as a space, gives null, which draw_text turns
  // into a gap.
  for (const auto &g : font)
    if (g.c == c) return &g;
  return nullptr;
}

// The preview's checkerboard greys.
constexpr uint64_t checker_dark = 0x9a, checker_light = 0xd4;

// Outside the image this does nothing, so draw_text and contact_sheet can run past an edge without
// checks of their own.
void put(Image &image, int32_t x, int32_t y, uint16_t r, uint16_t g, uint16_t b) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  // y is widened before the multiplication, so that the index into a large image is not computed
  // in 32 bits.
  uint16_t *s = &image.rgba[4 * (static_cast<size_t>(y) * image.width + x)];
  s[0] = r;
  s[1] = g;
  s[2] = b;
  s[3] = 255;
}

// Hue h in [0, 6) at full saturation, scaled by v in [0, 1].
void hue(double h, double v, uint16_t out[3]) {
  // x is the channel that rises or falls within one sixth of the hue circle, and the whole part of
  // h picks the sixth. For h = 1.5, between yellow and green, x is 0.5, and case 1 with v = 1
  // gives 128, 255, 0.
  const double x = 1 - std::fabs(std::fmod(h, 2) - 1);
  double rgb[3];
  switch (static_cast<int>(h)) {
    case 0: rgb[0] = 1, rgb[1] = x, rgb[2] = 0; break;
    case 1: rgb[0] = x, rgb[1] = 1, rgb[2] = 0; break;
    case 2: rgb[0] = 0, rgb[1] = 1, rgb[2] = x; break;
    case 3: rgb[0] = 0, rgb[1] = x, rgb[2] = 1; break;
    case 4: rgb[0] = x, rgb[1] = 0, rgb[2] = 1; break;
    default: rgb[0] = 1, rgb[1] = 0, rgb[2] = x; break;
  }
  for (int i = 0; i < 3; i++) out[i] = static_cast<uint16_t>(std::lround(rgb[i] * v * 255));
}

}  // namespace

void draw_text(Image &image, int32_t x, int32_t y, const std::string &text, int scale, uint16_t grey) {
  for (char ch : text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes past ASCII have where char is signed.
    if (const Glyph *g = glyph(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))))) {
      for (int row = 0; row < 7; row++)
        for (int col = 0; col < 5; col++)
          if (g->rows[row][col] == '#')
            for (int dy = 0; dy < scale; dy++)
              for (int dx = 0; dx < scale; dx++)
                put(image, x + col * scale + dx, y + row * scale + dy, grey, grey, grey);
    }
    // Five columns and a blank one, also where nothing was drawn: at scale 2 each character takes
    // 12 pixels.
    x += 6 * scale;
  }
}

Image test_chart(int32_t width, int32_t height) {
  Image chart;
  chart.width = width;
  chart.height = height;
  chart.rgba.assign(static_cast<size_t>(width) * height * 4, 255);
  // At a height of 200 the grey ramp takes rows 0 to 49, the patches rows 50 to 99 and the
  // gradient the rest.
  const int32_t ramp_end = height / 4, patches_end = height / 2;
  const uint16_t patches[][3] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},     {0, 255, 255},
                                 {255, 0, 255}, {255, 255, 0},   {255, 128, 0},   {224, 172, 140}};
  for (int32_t y = 0; y < height; y++) {
    for (int32_t x = 0; x < width; x++) {
      uint16_t c[3];
      if (y < ramp_end) {
        // eight grey steps
        c[0] = c[1] = c[2] = static_cast<uint16_t>(std::min(255, (x * 8 / width) * 255 / 7));
      } else if (y < patches_end) {
        // x is below width, so the index stays within 0 to 7; the 8 here must match the number of
        // patches.
        const auto *p = patches[x * 8 / width];
        std::copy(p, p + 3, c);
      } else {
        // Brightness falls evenly from 1.0 in the first gradient row to 0.2 in the last: at height
        // 200, row 199 gives 1 - 0.8 * 99 / 99. The max avoids a division by zero in a chart one
        // row high.
        const double v = 1.0 - 0.8 * (y - patches_end) / std::max(1, height - patches_end - 1);
        hue(6.0 * x / width, v, c);
      }
      put(chart, x, y, c[0], c[1], c[2]);
    }
  }
  return chart;
}

Image contact_sheet(FilterHost &host, const Image &chart) {
  const int32_t gap = 12, label = 30, columns = 4;
  // A 320x200 chart makes cells of 332x242 and a sheet of 1340x496.
  const int32_t cell_w = chart.width + gap, cell_h = chart.height + label + gap;
  Image sheet;
  sheet.width = gap + columns * cell_w;
  // Two rows of four hold the original and seven presets. A ninth panel would start at the sheet's
  // bottom edge, where put discards it, so more presets need more rows here.
  sheet.height = gap + 2 * cell_h;
  sheet.rgba.resize(static_cast<size_t>(sheet.width) * sheet.height * 4);
  for (size_t i = 0; i < sheet.rgba.size(); i++) sheet.rgba[i] = (i % 4 == 3) ? 255 : 40;

  // Transparency over a checkerboard of 8-pixel squares, as the preview shows it.
  auto place = [&](const Image &panel, int index, const std::string &caption) {
    const int32_t x0 = gap + (index % columns) * cell_w, y0 = gap + (index / columns) * cell_h;
    // Samples and alpha share one range, so a product of the two is divided by its square. These
    // are 64-bit because 16-bit samples overflow 32 bits below.
    const uint64_t opaque = panel.depth == 16 ? 65535 : 255, whole = opaque * opaque;
    for (int32_t y = 0; y < panel.height; y++)
      for (int32_t x = 0; x < panel.width; x++) {
        const uint16_t *s = &panel.rgba[4 * (static_cast<size_t>(y) * panel.width + x)];
        const uint64_t a = s[3], square = ((x / 8 + y / 8) % 2) ? checker_light : checker_dark;
        uint16_t c[3];  // 8 bits, as the sheet's
        // Blends straight alpha over the square, scales to 8 bits and rounds, in one division. An
        // 8-bit sample of 200 with alpha 128 over the light grey 212 gives 206; alpha 0 gives the
        // square itself.
        for (int i = 0; i < 3; i++) c[i] = uint16_t((s[i] * 255 * a + square * opaque * (opaque - a) + whole / 2) / whole);
        put(sheet, x0 + x, y0 + y, c[0], c[1], c[2]);
      }
    draw_text(sheet, x0, y0 + panel.height + 8, caption, 2, 230);
  };

  place(chart, 0, "original");
  int index = 1;
  for (const auto &preset : presets) {
    // This must come before rgb() and tint_image, which then work with this preset's colour. The
    // last preset stays chosen in the host afterwards.
    host.choose_preset(preset.check_box);
    const auto rgb = host.rgb();
    // A fresh copy for each preset, as tint_image changes the picture in place and tints would
    // otherwise pile up.
    Image panel = chart;
    tint_image(host, panel);
    place(panel, index++,
          std::string(preset.english) + " " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
              std::to_string(rgb[2]));
  }
  return sheet;
}

std::string demo_output(const std::string &dir) {
  return (std::filesystem::path(dir.empty() ? "out" : dir) / "contact-sheet.png").string();
}

void run_demo(FilterHost &host, const std::string &path, bool quiet) {
  const Image sheet = contact_sheet(host, test_chart(320, 200));
  // The sheet is made before this, so a failure in tinting is not blamed on the output path; a
  // failure to make the folder, encode or write is.
  named(path, [&] {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot make the folder " + folder.string() + ": " + ec.message());
    write_file(path, encode_png(sheet));
  });
  if (!quiet) std::fprintf(stderr, "wrote %s (%dx%d)\n", one_line(path).c_str(), sheet.width, sheet.height);
}

}  // namespace morvane
