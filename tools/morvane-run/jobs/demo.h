// The demo: a test chart tinted with every preset, laid out as one contact sheet.
#pragma once

#include <string>

#include "formats/pictures/picture.h"

namespace morvane {

class FilterHost;

// A grey ramp, colour patches and a hue and brightness gradient.
Image test_chart(int32_t width, int32_t height);

// The chart as it is and through each preset, side by side, each labelled.
Image contact_sheet(FilterHost &host, const Image &chart);

// Where the demo writes: contact-sheet.png in `dir`, "out" when empty.
std::string demo_output(const std::string &dir);

// The test chart through every preset, into `path` (its folder made).
void run_demo(FilterHost &host, const std::string &path, bool quiet);

// Draws upper-case text, digits and ",.-()" in a 5x7 font scaled by `scale`.
void draw_text(Image &image, int32_t x, int32_t y, const std::string &text, int scale, uint16_t grey);

}  // namespace morvane
