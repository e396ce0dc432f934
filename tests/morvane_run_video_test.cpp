// morvane-run on video files: clips made by ffmpeg, outputs read by ffprobe
// and ffmpeg. Luma must pass unchanged, chroma take the tint's value in the
// stream's own matrix, range and depth, and everything else be kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "formats/video/ffmpeg_input.h"
#include "system/input_file.h"
#include "video_support.h"

namespace morvane::test {
namespace {

TEST_F(MorvaneRun, VideoKeepsSoundTagsAndTimestamps) {
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
          "-t 2 -c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 "
          "-c:a aac -metadata title=Lantern -metadata:s:a language=jpn in.mp4");
  ASSERT_TRUE(fs::exists(path("in.mp4")));
  const Result r = run("in.mp4 out.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // the sound, packet for packet
  const std::string audio = "ffmpeg -v error -i FILE -map 0:a -c copy -f md5 -";
  EXPECT_EQ(capture("ffmpeg -v error -i out.mp4 -map 0:a -c copy -f md5 -"),
            capture("ffmpeg -v error -i in.mp4 -map 0:a -c copy -f md5 -"));
  EXPECT_EQ(probe(*this, "out.mp4", "-select_streams a -show_entries stream_tags=language"), "jpn");
  EXPECT_EQ(probe(*this, "out.mp4", "-show_entries format_tags=title"), "Lantern");
  // the video: H.264 again, every frame at its time, the tags kept
  EXPECT_EQ(probe(*this, "out.mp4", "-select_streams v -show_entries stream=codec_name"), "h264");
  const std::string frames = "-select_streams v -show_entries frame=pts -read_intervals %+#1000";
  EXPECT_EQ(probe(*this, "out.mp4", frames), probe(*this, "in.mp4", frames));
  EXPECT_EQ(probe(*this, "out.mp4", "-select_streams v -show_entries stream=color_space,color_primaries,color_transfer"),
            "bt709\nbt709\nbt709");
  // chroma near the tint's in BT.709, luma near the input's, as H.264 at CRF 18 keeps them
  const Planes in = first_frame(*this, "in.mp4", "yuv420p", 96, 64, 8, 1, 1);
  const Planes out = first_frame(*this, "out.mp4", "yuv420p", 96, 64, 8, 1, 1);
  ASSERT_EQ(out.y.size(), in.y.size());
  ASSERT_FALSE(out.u.empty());
  const auto [u, v] = tint_chroma(0.2126, 0.0722, 8, false);
  double luma_error = 0, chroma_error = 0;
  for (size_t i = 0; i < in.y.size(); i++) luma_error += std::abs(int(in.y[i]) - int(out.y[i]));
  for (size_t i = 0; i < out.u.size(); i++) chroma_error += std::abs(out.u[i] - u) + std::abs(out.v[i] - v);
  EXPECT_LT(luma_error / in.y.size(), 2.0);
  EXPECT_LT(chroma_error / (2 * out.u.size()), 1.0);
}

// Chapters keep their times and titles, in the container they came in and
// in the other one (an MP4's titles are a text track of its own, no stream
// to warn about): titles beyond ASCII, a time between two frames.
TEST_F(MorvaneRun, ChaptersKeepTheirTimesAndTitles) {
  spit("chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=530\ntitle=Ouverture\n"
                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=530\nEND=1000\ntitle=Le thé à l'heure\n");
  for (const char *in : {"in.mkv", "in.mp4"})
    ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -i chapters.txt -map 0:v -map_chapters 1 -t 1 -c:v libx264 " +
                      std::string(in));
  const std::string chapters = "-show_entries chapter=start_time,end_time:chapter_tags=title";
  const std::string want = "0.000000\n0.530000\nOuverture\n0.530000\n1.000000\nLe thé à l'heure";
  for (const char *in : {"in.mkv", "in.mp4"}) {
    ASSERT_EQ(probe(*this, in, chapters), want) << "the fixture";
    for (const char *out : {"out.mkv", "out.mp4"}) {
      SCOPED_TRACE(std::string(in) + " -> " + out);
      const Result r = run(std::string(in) + " " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(probe(*this, out, chapters), want);
      EXPECT_EQ(frame_count(*this, out), 25);
    }
  }
}

struct Format {
  const char *pix_fmt;  // as the clip is stored and as ffmpeg reads it back
  const char *out_pix_fmt;
  int bits, log2_w, log2_h;
  bool grey;
  const char *codec, *container;
};

TEST_F(MorvaneRun, EveryPixelFormatExactAtItsDepth) {
  const Format formats[] = {
      {"yuv420p", "yuv420p", 8, 1, 1, false, "ffv1", "mkv"},
      {"yuv422p", "yuv422p", 8, 1, 0, false, "ffv1", "mkv"},
      {"yuv444p", "yuv444p", 8, 0, 0, false, "ffv1", "mkv"},
      {"yuv411p", "yuv411p", 8, 2, 0, false, "ffv1", "mkv"},
      {"gray", "yuv444p", 8, 0, 0, true, "ffv1", "mkv"},
      {"yuv420p10le", "yuv420p10le", 10, 1, 1, false, "ffv1", "mkv"},
      {"yuv422p10le", "yuv422p10le", 10, 1, 0, false, "ffv1", "mkv"},
      {"yuv444p12le", "yuv444p12le", 12, 0, 0, false, "ffv1", "mkv"},
      {"gray10le", "yuv444p10le", 10, 0, 0, true, "ffv1", "mkv"},
      {"nv12", "nv12", 8, 1, 1, false, "rawvideo", "nut"},
      // P010 comes only from hardware decoders, and no container here keeps
      // it raw: its layout is checked where the converter is (convert_test).
  };
  const int w = 34, h = 18;  // odd chroma sizes at 4:2:0 and 4:1:1
  for (const Format &f : formats)
    for (bool full : {false, true}) {
      if (full && std::strcmp(f.container, "nut") == 0) continue;  // raw frames in NUT carry no range
      SCOPED_TRACE(testing::Message() << f.pix_fmt << (full ? " full range" : " limited range"));
      const std::string in = std::string("in.") + f.container, out = std::string("out.") + f.container;
      fs::remove(path(in));
      fs::remove(path(out));
      capture(std::string("ffmpeg -v error -f lavfi -i testsrc2=size=34x18:rate=25 -frames:v 3 -pix_fmt ") + f.pix_fmt +
              " -color_range " + (full ? "pc" : "tv") + " -c:v " + f.codec + " " + in);
      ASSERT_TRUE(fs::exists(path(in)));
      const Result r = run(std::string("--codec ") + f.codec + " " + in + " " + out);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(probe(*this, out, "-select_streams v -show_entries stream=pix_fmt"), f.out_pix_fmt);
      EXPECT_EQ(probe(*this, out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"), "3");
      // Read back as planar samples of the same depth and subsampling.
      const std::string planar = f.bits == 8 ? (f.log2_w == 2 ? "yuv411p" : f.log2_w ? (f.log2_h ? "yuv420p" : "yuv422p") : "yuv444p")
                                             : std::string(f.log2_w ? (f.log2_h ? "yuv420p" : "yuv422p") : "yuv444p") +
                                                   std::to_string(f.bits) + "le";
      const Planes a = first_frame(*this, in, f.grey ? (f.bits == 8 ? "gray" : "gray10le") : planar, w, h, f.bits,
                                   f.log2_w, f.log2_h);
      const Planes b = first_frame(*this, out, planar, w, h, f.bits, f.log2_w, f.log2_h);
      ASSERT_FALSE(b.y.empty());
      ASSERT_EQ(a.y.size(), b.y.size());
      EXPECT_EQ(b.y, a.y) << "luma passes unchanged";
      const auto [u, v] = tint_chroma(0.299, 0.114, f.bits, full);
      for (size_t i = 0; i < b.u.size(); i++) {
        ASSERT_EQ(b.u[i], u) << "chroma sample " << i;
        ASSERT_EQ(b.v[i], v) << "chroma sample " << i;
      }
    }
}

TEST_F(MorvaneRun, FullRangeBt709AndTheLutForFfmpeg) {
  capture("ffmpeg -v error -f lavfi -i color=c=gray:size=32x16:rate=25 -frames:v 2 -pix_fmt yuv420p -color_range pc "
          "-colorspace bt709 -c:v ffv1 in.mkv");
  ASSERT_EQ(run("--codec ffv1 --preset lapis in.mkv out.mkv").status, 0);
  const Planes p = first_frame(*this, "out.mkv", "yuv420p", 32, 16, 8, 1, 1);
  const auto [u, v] = tint_chroma(0.2126, 0.0722, 8, true, {42, 92, 170});
  ASSERT_FALSE(p.u.empty());
  EXPECT_EQ(p.u[0], u);
  EXPECT_EQ(p.v[0], v);
  EXPECT_EQ(probe(*this, "out.mkv", "-select_streams v -show_entries stream=color_range"), "pc");
  // what --print-lut says is what the frames got
  const std::string lut = capture("'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH
                                  "' --preset lapis --print-lut --range pc --matrix bt709");
  EXPECT_EQ(lut, "lutyuv=y=val:u=" + std::to_string(u) + ":v=" + std::to_string(v) + "\n");
  const auto [u601, v601] = tint_chroma(0.299, 0.114, 8, false);
  EXPECT_EQ(capture("'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "' --print-lut"),
            "lutyuv=y=val:u=" + std::to_string(u601) + ":v=" + std::to_string(v601) + "\n");
}

TEST_F(MorvaneRun, YuvStreamsOfEveryLayoutThroughThePipe) {
  struct Case {
    const char *pix_fmt, *colour_space;
    int bits, log2_w, log2_h;
    bool full;
  } cases[] = {{"yuv422p", "422", 8, 1, 0, false},        {"yuv411p", "411", 8, 2, 0, false},
               {"yuv420p10le", "420p10", 10, 1, 1, false}, {"yuv444p12le", "444p12", 12, 0, 0, false},
               {"yuvj420p", "420", 8, 1, 1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    fs::remove(path("in.y4m"));
    capture(std::string("ffmpeg -v error -f lavfi -i testsrc2=size=34x18:rate=25 -frames:v 2 -pix_fmt ") + c.pix_fmt +
            " -strict -1 in.y4m");
    ASSERT_NE(slurp(path("in.y4m")).find(std::string("C") + c.colour_space), std::string::npos);
    const Result r = run("- - <in.y4m >out.y4m");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string planar = c.full ? "yuv420p" : c.pix_fmt;
    const Planes a = first_frame(*this, "in.y4m", planar, 34, 18, c.bits, c.log2_w, c.log2_h);
    const Planes b = first_frame(*this, "out.y4m", planar, 34, 18, c.bits, c.log2_w, c.log2_h);
    ASSERT_FALSE(b.y.empty());
    EXPECT_EQ(b.y, a.y);
    const auto [u, v] = tint_chroma(0.299, 0.114, c.bits, c.full);
    for (size_t i = 0; i < b.u.size(); i++) {
      ASSERT_EQ(b.u[i], u) << i;
      ASSERT_EQ(b.v[i], v) << i;
    }
  }
  // grey 128 at full range takes the sepia tint's chroma at full range
  std::string grey = "YUV4MPEG2 W4 H2 F25:1 C444 XCOLORRANGE=FULL\nFRAME\n" + std::string(8, '\x80') + std::string(16, '\x80');
  spit("grey.y4m", grey);
  ASSERT_EQ(run("grey.y4m grey-out.y4m").status, 0);
  EXPECT_EQ(probe(*this, "grey-out.y4m", "-show_entries stream=color_range"), "pc");
  const Planes out = first_frame(*this, "grey-out.y4m", "yuv444p", 4, 2, 8, 0, 0);
  const auto [u, v] = tint_chroma(0.299, 0.114, 8, true);
  EXPECT_EQ(u, 107);
  EXPECT_EQ(v, 147);
  EXPECT_EQ(out.y, std::vector<uint16_t>(8, 128));
  EXPECT_EQ(out.u, std::vector<uint16_t>(8, uint16_t(u)));
  EXPECT_EQ(out.v, std::vector<uint16_t>(8, uint16_t(v)));
}

// The first frame's chroma, as ffmpeg decodes it, against the sepia tint's
// in BT.601 (the clips are untagged): exact from a lossless encoder, near it
// from a lossy one; and from a lossless one the input's luma, sample for sample.
void expect_first_frame_tinted(const MorvaneRun &t, const std::string &in, const std::string &out, bool lossless) {
  const Planes a = first_frame(t, in, "yuv420p", 64, 48, 8, 1, 1), b = first_frame(t, out, "yuv420p", 64, 48, 8, 1, 1);
  ASSERT_FALSE(b.u.empty());
  ASSERT_EQ(a.y.size(), b.y.size());
  const auto [u, v] = tint_chroma(0.299, 0.114, 8, false);
  double error = 0;
  int worst = 0;
  for (size_t i = 0; i < b.u.size(); i++) {
    const int e = std::max(std::abs(b.u[i] - u), std::abs(b.v[i] - v));
    error += std::abs(b.u[i] - u) + std::abs(b.v[i] - v);
    worst = std::max(worst, e);
  }
  if (lossless) {
    EXPECT_EQ(worst, 0) << "chroma " << u << ", " << v;
    EXPECT_EQ(b.y, a.y) << "luma passes unchanged";
  } else {
    EXPECT_LT(error / (2 * b.u.size()), 1.0) << "chroma " << u << ", " << v;
    EXPECT_LE(worst, 4) << "chroma " << u << ", " << v;
  }
}

TEST_F(MorvaneRun, VideoContainersAndCodecs) {
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v libvpx-vp9 -b:v 200k in.webm");
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v libx264 in.mp4");
  struct Case {
    std::string args, in, out, codec;
    bool lossless;
  } cases[] = {
      {"in.webm out.webm", "in.webm", "out.webm", "vp9", false},  // the input's codec family
      {"in.mp4 out.mkv", "in.mp4", "out.mkv", "h264", false},     // into another container
      {"--codec ffv1 in.mp4 out.avi", "in.mp4", "out.avi", "ffv1", true},
      {"--crf 30 in.mp4 OUT.MOV", "in.mp4", "OUT.MOV", "h264", false},
      {"in.mp4 out.y4m", "in.mp4", "out.y4m", "rawvideo", true},  // to a YUV4MPEG2 stream
      {"out.y4m back.mp4", "out.y4m", "back.mp4", "h264", false},  // and a YUV4MPEG2 stream into a container
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(*this, c.out, "-select_streams v -show_entries stream=codec_name"), c.codec);
    EXPECT_EQ(probe(*this, c.out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"), "10");
    expect_first_frame_tinted(*this, c.in, c.out, c.lossless);
  }
}

// The preview's frames on request (VideoInput::frame_at): each frame of
// these clips carries its number in eight bands of black or white across
// its top, so the frame decoded tells which one it is. A frame's time and
// the middle of its showing both give it, from the first frame to the last:
// in a transport stream whose index is its timestamps (MPEG-2 with B-frames,
// starting at 1.4 s), in a program stream whose key frames carry no time of
// their own, in MP4 with B-frames at 24000/1001 a second, and at a
// variable rate, where the frame shown at a time is the last not past it.
TEST_F(MorvaneRun, FramesOnRequestAreTheOnesShownAtTheirTimes) {
  const std::string numbered =
      "nullsrc=size=160x96:rate=RATE:duration=SECONDS,format=yuv420p,"
      "geq=lum='if(lt(Y\\,48)\\,30+180*mod(floor(N/pow(2\\,floor(X/20)))\\,2)\\,16+mod(N*7\\,220))':cb=128:cr=128";
  auto source = [&](const std::string &rate, const std::string &seconds) {
    std::string s = numbered;
    s.replace(s.find("RATE"), 4, rate);
    s.replace(s.find("SECONDS"), 7, seconds);
    return s;
  };
  ffmpeg(*this, "-f lavfi -i \"" + source("25", "4") + "\" -c:v mpeg2video -bf 2 -q:v 2 -f mpegts ts.ts");
  ffmpeg(*this, "-f lavfi -i \"" + source("25", "4") + "\" -c:v mpeg2video -bf 2 -q:v 2 -f vob ps.mpg");
  ffmpeg(*this, "-f lavfi -i \"" + source("24000/1001", "8") + "\" -c:v libx264 -bf 3 -g 48 film.mp4");
  ffmpeg(*this, "-f lavfi -i \"" + source("30", "4") + ",setpts='if(lt(N\\,30)\\,N/30\\,1+(N-30)/10)/TB'\" "
                "-fps_mode passthrough -c:v libx264 -bf 0 -video_track_timescale 1000 vfr.mp4");
  struct Case {
    std::string file;
    int frames;
    std::function<double(int)> time;  // of frame n, from the first
  };
  const Case cases[] = {
      {"ts.ts", 100, [](int n) { return n / 25.0; }},
      {"ps.mpg", 100, [](int n) { return n / 25.0; }},
      {"film.mp4", 192, [](int n) { return n * 1001 / 24000.0; }},
      {"vfr.mp4", 120, [](int n) { return n < 30 ? n / 30.0 : 1 + (n - 30) / 10.0; }},
  };
  for (const Case &c : cases) {
    InputFile file(path(c.file));
    VideoInput input(file, true, nullptr);
    auto number = [](const AVFrame &f) {
      int n = 0;
      for (int bit = 0; bit < 8; bit++) n |= (f.data[0][24 * f.linesize[0] + 20 * bit + 10] > 120 ? 1 : 0) << bit;
      return n;
    };
    std::vector<int> asked;
    for (int n = 0; n < c.frames; n += 7) asked.push_back(n);
    asked.insert(asked.end(), {1, c.frames - 2, c.frames - 1, 0, c.frames / 2});  // back and forth, the ends
    for (int n : asked) {
      SCOPED_TRACE(testing::Message() << c.file << ", frame " << n);
      EXPECT_EQ(number(*input.frame_at(c.time(n))), n) << "at its time " << c.time(n);
      const double middle = n + 1 < c.frames ? (c.time(n) + c.time(n + 1)) / 2 : c.time(n) + 0.01;
      EXPECT_EQ(number(*input.frame_at(middle)), n) << "while it is shown, at " << middle;
    }
  }
}

TEST_F(MorvaneRun, BadVideoIsNamedAndLeavesNoOutput) {
  capture("ffmpeg -v error -f lavfi -i sine=frequency=440 -t 1 -c:a aac sound.m4a");
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 whole.mkv");
  const std::string whole = slurp(path("whole.mkv"));
  spit("cut.mkv", whole.substr(0, whole.size() * 3 / 4));
  spit("noise.mp4", "this is not a video at all\n");
  struct Case {
    std::string args, output, message;
  } cases[] = {
      {"noise.mp4 out.mp4", "out.mp4", "noise.mp4: not a picture or video morvane-run reads"},
      {"sound.m4a out.mp4", "out.mp4", "sound.m4a: no video stream to tint"},
      {"cut.mkv out.mkv", "out.mkv", "cut.mkv: the file ends early"},
      // video into a picture: the output's kind is what is wrong, unless the input is no video either
      {"whole.mkv out.png", "out.png", "out.png: a PNG output holds a picture, and whole.mkv is video"},
      {"noise.mp4 out.png", "out.png", "noise.mp4: not a picture or video morvane-run reads"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run_refused(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path(c.output))) << "no output left";
  }
  // an encoder that is not there is a usage error, found before anything is read
  const Result unknown = run_refused("--codec nonesuch whole.mkv out.mkv");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no video encoder named 'nonesuch'"), std::string::npos) << unknown.err;
  // In a batch, a video that fails is named and the run fails, and the
  // videos before and after it are written all the same, whole.
  fs::copy_file(path("whole.mkv"), path("later.mkv"));
  const Result batch = run("-o out whole.mkv cut.mkv later.mkv");
  EXPECT_EQ(batch.status, 1);
  EXPECT_NE(batch.err.find("cut.mkv: the file ends early"), std::string::npos) << batch.err;
  for (const char *done : {"out/whole.mkv", "out/later.mkv"}) EXPECT_EQ(frame_count(*this, done), 50) << done;
  std::vector<std::string> written;
  for (const auto &e : fs::directory_iterator(path("out"))) written.push_back(e.path().filename().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"later.mkv", "whole.mkv"})) << "nothing of cut.mkv, no temporary";

  const Result partial = run("--keep-partial cut.mkv part.mkv");
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_NE(partial.err.find("frames before it are written"), std::string::npos) << partial.err;
  const int frames = std::atoi(probe(*this, "part.mkv", "-count_frames -select_streams v -show_entries stream=nb_read_frames").c_str());
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 50);
}

}  // namespace
}  // namespace morvane::test
