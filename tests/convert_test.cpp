// Video frames through the host's YC pixels and back: every sample that
// limited-range video has comes back as it was.
#include <gtest/gtest.h>

#include "convert.h"

namespace morvane::test {
namespace {

TEST(VideoConversion, EveryLumaAndChromaValueComesBack) {
  for (bool chroma_420 : {false, true}) {
    SCOPED_TRACE(chroma_420 ? "4:2:0" : "4:4:4");
    Y4mHeader h;
    h.width = 450;  // every value at least once
    h.height = 2;
    h.chroma_420 = chroma_420;
    Y4mFrame in;
    in.y.resize(size_t(h.width) * h.height);
    in.u.resize(size_t(h.chroma_width()) * h.chroma_height());
    in.v.resize(in.u.size());
    for (size_t i = 0; i < in.y.size(); i++) in.y[i] = uint8_t(16 + i % 220);
    for (size_t i = 0; i < in.u.size(); i++) in.u[i] = uint8_t(16 + i % 225), in.v[i] = uint8_t(240 - i % 225);
    std::vector<YC_PIXEL> yc(size_t(h.width) * h.height);
    frame_to_yc(h, in, 0, h.height, yc.data());
    Y4mFrame out = in;
    std::fill(out.y.begin(), out.y.end(), 0);
    std::fill(out.u.begin(), out.u.end(), 0);
    std::fill(out.v.begin(), out.v.end(), 0);
    yc_to_frame_luma(h, yc.data(), 0, h.height, out);
    yc_to_frame_chroma(h, yc.data(), 0, h.chroma_height(), out);
    EXPECT_EQ(out.y, in.y);
    EXPECT_EQ(out.u, in.u);
    EXPECT_EQ(out.v, in.v);
  }
}

}  // namespace
}  // namespace morvane::test
