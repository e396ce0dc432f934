// morvane-run's video into another container: the sound, subtitles and
// chapters it cannot hold as they are converted; what cannot be converted
// refused before anything is written, or left out with --drop; every video
// stream tinted; the encoder's settings checked in our words. Clips made
// by ffmpeg (a second or less, small frames), outputs read by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "video_support.h"

namespace morvane::test {
namespace {

const char srt[] =
    "1\n00:00:00,100 --> 00:00:00,500\nHello <b>bold</b> world\n\n"
    "2\n00:00:00,600 --> 00:00:00,900\nSecond <i>line</i>\n\n";

const char ass[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Morvane Sans,20,&H0000FFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.20,0:00:00.60,Default,,0,0,0,,Styled {\\i1}words{\\i0}\n"
    "Dialogue: 0,0:00:00.70,0:00:00.95,Default,,0,0,0,,Last one\n";

const char chapters[] =
    ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Opening\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Ending\n";

// A PGS display set of one 16x4 object at (8, 8) in one colour, shown at
// `pts` (90 kHz); `shown` false: the set that clears it. What a .sup holds.
std::string pgs_display_set(uint32_t pts, bool shown) {
  auto segment = [&](uint8_t type, const std::string &data) {
    std::string s = "PG";
    for (int i = 3; i >= 0; i--) s += char(pts >> (8 * i));
    s += std::string(4, '\0');  // dts
    s += char(type);
    s += char(data.size() >> 8), s += char(data.size());
    return s + data;
  };
  auto u16 = [](int v) { return std::string{char(v >> 8), char(v)}; };
  const std::string window = std::string(1, 1) + std::string(1, 0) + u16(8) + u16(8) + u16(16) + u16(4);
  std::string pcs = u16(96) + u16(64) + char(0x10) + u16(shown ? 0 : 1) + char(shown ? 0x80 : 0) + char(0) + char(0);
  std::string set;
  if (!shown) return segment(0x16, pcs + char(0)) + segment(0x17, window) + segment(0x80, "");
  pcs += char(1) + u16(0) + char(0) + char(0) + u16(8) + u16(8);
  std::string rle;
  for (int row = 0; row < 4; row++) rle += std::string{0, char(0x80 | 16), 1, 0, 0};  // 16 pixels of colour 1, the row's end
  const size_t length = rle.size() + 4;
  const std::string ods = u16(0) + char(0) + char(0xC0) + char(length >> 16) + char(length >> 8) + char(length) + u16(16) +
                          u16(4) + rle;
  const std::string palette = std::string{0, 0, 1, char(235), char(128), char(128), char(255)};
  return segment(0x16, pcs) + segment(0x17, window) + segment(0x14, palette) + segment(0x15, ods) + segment(0x80, "");
}

// The clips the tests share: H.264 with AAC (a 1 kHz tone), mov_text
// subtitles and chapters in MP4; and in Matroska H.264 with AAC, SubRip,
// ASS and PGS subtitles, a font attachment and the same chapters.
void make_clips(const MorvaneRun &t) {
  t.spit("subs.srt", srt);
  t.spit("subs.ass", ass);
  t.spit("chapters.txt", chapters);
  t.spit("subs.sup", pgs_display_set(9000, true) + pgs_display_set(45000, false));
  t.spit("font.ttf", "not much of a font, but a font attachment all the same");
  const std::string av = "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 ";
  const std::string codecs = " -t 1 -c:v libx264 -c:a aac -b:a 96k ";
  ffmpeg(t, av + codecs + "av.mkv");
  ffmpeg(t, av + "-i subs.srt -i chapters.txt -map 0 -map 1 -map 2 -map_chapters 3" + codecs + "-c:s mov_text av.mp4");
  ffmpeg(t, av + "-i subs.srt -i subs.ass -i subs.sup -i chapters.txt -map 0 -map 1 -map 2 -map 3 -map 4 -map_chapters 5" +
                codecs + "-c:s copy -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font subs.mkv");
}

// The file's subtitle stream `n` as ffmpeg turns it into SubRip, its times
// counted from the first video frame: what a viewer sees, and when, against the
// picture (a container may start all its streams later, as Matroska does for
// an MP4's AAC that starts before zero).
std::string events(const MorvaneRun &t, const std::string &file, int n) {
  const std::string dump = t.capture("ffmpeg -v error -i '" + file + "' -map 0:s:" + std::to_string(n) + " -f srt -");
  const double video = std::atof(probe(t, file, "-select_streams v:0 -show_entries stream=start_time").c_str()) -
                       std::atof(probe(t, file, "-show_entries format=start_time").c_str());
  std::istringstream lines(dump);
  std::string line, out;
  while (std::getline(lines, line)) {
    int h1, m1, s1, ms1, h2, m2, s2, ms2;
    if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2, &ms2) == 8) {
      const long shift = std::lround(video * 1000);
      char text[64];
      std::snprintf(text, sizeof text, "%ld --> %ld ms", ((h1 * 60L + m1) * 60 + s1) * 1000 + ms1 - shift,
                    ((h2 * 60L + m2) * 60 + s2) * 1000 + ms2 - shift);
      line = text;
    }
    out += line + "\n";
  }
  return out;
}

std::string chapter_list(const MorvaneRun &t, const std::string &file) {
  return t.capture("ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title -of csv=p=0 '" + file + "'");
}

std::string codecs(const MorvaneRun &t, const std::string &file) {
  return t.capture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + file + "' | paste -sd, -");
}

// The first sound stream decoded: its samples, and its level (RMS, dB), as ffmpeg's astats measures them.
struct Sound {
  long samples = 0;
  double rms_db = 0;
};
Sound sound(const MorvaneRun &t, const std::string &file, int n = 0) {
  const std::string stats = t.capture("ffmpeg -v info -nostats -i '" + file + "' -map 0:a:" + std::to_string(n) +
                                      " -af astats=measure_perchannel=none -f null - 2>&1 | "
                                      "grep -E 'Number of samples|RMS level dB' | sed 's/.*: //'");
  Sound s;
  std::sscanf(stats.c_str(), "%lf %ld", &s.rms_db, &s.samples);
  return s;
}

TEST_F(MorvaneRun, WhatAContainerCannotHoldAsItIsIsConverted) {
  make_clips(*this);
  ffmpeg(*this, "-i av.mp4 -map 0:v -map 0:a -c:v libvpx-vp9 -deadline realtime -c:a libopus av.webm");
  ffmpeg(*this, "-i av.mp4 -map 0:v -map 0:a -c:v mpeg4 -c:a libmp3lame av.avi");
  const Sound source = sound(*this, "av.mp4");
  const std::string source_events = events(*this, "av.mp4", 0), source_chapters = chapter_list(*this, "av.mp4");
  ASSERT_GT(source.samples, 40000);
  ASSERT_LT(source.rms_db, -1);
  struct Case {
    std::string in, out, streams, err;
  } cases[] = {
      // sound to Opus and text to WebVTT for WebM
      {"av.mp4", "out.webm", "vp9,opus,webvtt",
       "morvane-run: out.webm: stream 1 (aac) converted to opus for webm\n"
       "morvane-run: out.webm: stream 2 (mov_text) converted to webvtt for webm\n"},
      // mov_text, which carries a style, to ASS for Matroska; the sound copied, and no word of the MP4's chapter track
      {"av.mp4", "out.mkv", "h264,aac,ass", "morvane-run: out.mkv: stream 2 (mov_text) converted to ass for matroska\n"},
      {"av.mp4", "same.mp4", "h264,aac,mov_text,bin_data", ""},  // the chapter track, written anew
      // AAC to MPEG-PS's MP2
      {"av.mkv", "out.mpg", "h264,mp2", "morvane-run: out.mpg: stream 1 (aac) converted to mp2 for mpeg\n"},
      // VP9, which MOV's codec table names but its muxer takes only in MP4, into H.264; Opus into AAC
      {"av.webm", "out.mov", "h264,aac,bin_data", "morvane-run: out.mov: stream 1 (opus) converted to aac for mov\n"},
      // MPEG-4 part 2, which FLV's muxer writes only as unofficial (and no reader parses then), into its FLV1
      {"av.avi", "out.flv", "flv1,mp3", ""},
      // AVI times frames by its rate alone: Matroska's 1/1000 made it 1000 a second, 975 of them empty
      {"av.mkv", "out.avi", "h264,aac", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    const Result r = run(c.in + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(codecs(*this, c.out), c.streams + "\n");
    EXPECT_EQ(frame_count(*this, c.out), 25);
    // (H.264 in MPEG-PS, ffmpeg's own too, reads back with a word or two on its guessed timestamps)
    if (c.out != "out.mpg") EXPECT_EQ(capture("ffmpeg -v error -i " + c.out + " -f null - 2>&1"), "") << "read back without a word";
    // the sound as long as the source's, within a frame of the video, and as loud, within 1 dB
    const Sound s = sound(*this, c.out);
    EXPECT_NEAR(s.samples, source.samples, 48000 / 25);
    EXPECT_NEAR(s.rms_db, source.rms_db, 1.0);
    if (c.in == "av.mp4") {
      EXPECT_EQ(events(*this, c.out, 0), source_events);
      EXPECT_EQ(chapter_list(*this, c.out), source_chapters);
    }
  }
  EXPECT_EQ(source_events, "1\n100 --> 500 ms\nHello <b>bold</b> world\n\n2\n600 --> 900 ms\nSecond <i>line</i>\n\n");
  EXPECT_EQ(source_chapters, "0.000000,0.400000,Opening\n0.400000,1.000000,Ending\n");
  EXPECT_EQ(audio_md5(*this, "out.mkv"), audio_md5(*this, "av.mp4")) << "copied where the container holds it";
  EXPECT_EQ(probe(*this, "out.webm", "-select_streams a -show_entries stream=sample_rate,channels"), "48000\n1");
  EXPECT_EQ(capture("ffprobe -v error -show_entries stream_tags=encoder -of csv=p=0 out.webm | sed 's/.* //'"),
            "libvpx-vp9\nlibopus\nwebvtt\n") << "each converted stream names its encoder";
  // -q: no word of the conversions
  const Result quiet = run("-q av.mp4 quiet.webm");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// Sound of any layout and rate converted by an encoder that keeps its
// channels: 5.1 as AC-3 and DTS decoders give it (side surrounds) into
// Opus, which orders six channels with back surrounds; six channels into
// MPEG-PS by AC-3, where its MP2 holds two; rates Opus lacks raised to the
// next it has (Opus is read back at 48 kHz whatever it was given). Each as
// long as the source, within a frame of video or of the codec's, whichever
// is longer (MPEG-PS cannot say how much of MP2's last frame to leave
// out), and as loud.
TEST_F(MorvaneRun, SoundOfEveryLayoutAndRateIsConverted) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 "
                "-f lavfi -i sine=frequency=700:sample_rate=22050 -f lavfi -i sine=frequency=900:sample_rate=44100 "
                "-filter_complex '[1]aformat=channel_layouts=5.1(side)[six];[3]aformat=channel_layouts=stereo[two]' "
                "-map 0 -map '[six]' -map 2 -map '[two]' -t 1 -c:v libx264 -c:a flac sound.mkv");
  ASSERT_EQ(probe(*this, "sound.mkv", "-select_streams a:0 -show_entries stream=channel_layout"), "5.1(side)");
  struct Case {
    std::string out, streams, layouts, rates;
    int frame;  // samples of the codec's frame
  } cases[] = {
      {"out.webm", "vp9,opus,opus,opus", "5.1,mono,stereo", "48000,48000,48000", 960},
      {"out.mpg", "h264,ac3,mp2,mp2", "5.1(side),mono,stereo", "48000,22050,44100", 1152},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    const Result r = run("-q sound.mkv " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(codecs(*this, c.out), c.streams + "\n");
    EXPECT_EQ(capture("ffprobe -v error -select_streams a -show_entries stream=channel_layout -of csv=p=0 " + c.out +
                      " | paste -sd, -"), c.layouts + "\n");
    EXPECT_EQ(capture("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 " + c.out +
                      " | paste -sd, -"), c.rates + "\n");
    for (int n = 0; n < 3; n++) {
      SCOPED_TRACE(n);
      const int source_rate = n == 0 ? 48000 : n == 1 ? 22050 : 44100, rate = std::stoi(c.rates.substr(6 * n, 5));
      const Sound source = sound(*this, "sound.mkv", n), s = sound(*this, c.out, n);
      ASSERT_GT(source.samples, source_rate / 2);
      EXPECT_NEAR(double(s.samples) / rate, double(source.samples) / source_rate, std::max(1.0 / 25, double(c.frame) / rate));
      EXPECT_NEAR(s.rms_db, source.rms_db, 1.0);
    }
  }
  // an encoder that cannot open as asked is named with its own reason, and nothing is written
  Result r = run_refused("--audio-bitrate 600k sound.mkv rate.webm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: rate.webm: stream 2 of the input (audio, flac): the webm container cannot hold it as it "
                   "is, and cannot open the libopus encoder to convert it: Invalid argument (The bit rate 600000 bps is "
                   "unsupported. Please choose a value between 500 and 256000): mkv, mp4, mov, ts, nut or avi would; "
                   "stream 3 of the input (audio, flac): the webm container cannot hold it as it is, and cannot open the "
                   "libopus encoder to convert it: Invalid argument (The bit rate 600000 bps is unsupported. Please "
                   "choose a value between 500 and 512000): mkv, mp4, mov, ts, nut or avi would; --drop 2,3 leaves them "
                   "out\n");
  // a container that holds one sound stream refuses the second before anything is written
  r = run_refused("sound.mkv out.flv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: out.flv: stream 2 of the input (audio, flac): the flv container holds one audio stream; "
                   "stream 3 of the input (audio, flac): the flv container holds one audio stream; --drop 2,3 leaves them "
                   "out\n");
  r = run("--drop 2,3 sound.mkv out.flv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(codecs(*this, "out.flv"), "h264,aac\n");
}

// Sound with a gap in its timestamps (a capture's dropout) keeps its place
// after the gap when it is converted: the gap becomes silence, not closed
// up (which put what follows half a second early against the picture).
TEST_F(MorvaneRun, ConvertedSoundKeepsItsPlaceAfterAGap) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 "
                "-filter_complex '[1]atrim=0:1.5,asetpts=if(gte(T\\,1)\\,PTS+0.5/TB\\,PTS)[a]' -map 0 -map '[a]' -t 2 "
                "-c:v libx264 -c:a flac gap.mkv");
  const Sound source = sound(*this, "gap.mkv");
  ASSERT_NEAR(source.samples, 72000, 1024) << "1.5 s of sound over 2 s";
  const Result r = run("-q gap.mkv out.webm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(sound(*this, "out.webm").samples, 96000, 48000 / 25) << "the half second of the gap, as silence";
  // the sound after the gap where it was: its last packet ends with the source's
  auto end = [&](const std::string &file) {
    return std::atof(capture("ffprobe -v error -select_streams a -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                             file + " | awk -F, 'NF { end = $1 + $2 } END { print end }'").c_str());
  };
  EXPECT_NEAR(end("out.webm"), end("gap.mkv"), 1.0 / 25);
}

// Subtitles whose events overlap (ASS's signs over dialogue), into MP4's
// mov_text, which shows one sample at a time: each event is shown from its
// start to its end, those shown at once as one sample of their lines (ffmpeg
// cuts the first short where the next begins); none is pushed later by the
// one before it.
TEST_F(MorvaneRun, OverlappingSubtitlesKeepTheirTimesInMp4) {
  spit("overlap.ass", std::string(ass).substr(0, std::string(ass).find("Dialogue:")) +
                          "Dialogue: 0,0:00:00.20,0:00:01.50,Default,,0,0,0,,Long line\n"
                          "Dialogue: 0,0:00:00.50,0:00:00.90,Default,,0,0,0,,Overlapping\n"
                          "Dialogue: 0,0:00:01.60,0:00:01.90,Default,,0,0,0,,After\n");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=25 -i overlap.ass -map 0 -map 1 -t 2 -c:v libx264 -c:s copy "
                "overlap.mkv");
  const Result r = run("-q overlap.mkv out.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string styled = "<font face=\"Morvane Sans\" size=\"20\" color=\"#ffff00\">";
  EXPECT_EQ(events(*this, "out.mp4", 0), "1\n200 --> 500 ms\n" + styled + "Long line</font>\n\n2\n500 --> 900 ms\n" +
                                             styled + "Long line\r\nOverlapping</font>\n\n3\n900 --> 1500 ms\n" + styled +
                                             "Long line</font>\n\n4\n1600 --> 1900 ms\n" + styled + "After</font>\n\n");
}

// A video of varying frame rate (a screen recording's still spells) keeps
// its time in a container whose reader times frames by a constant rate
// (YUV4MPEG2, MPEG-PS): a frame shown for several ticks of the rate is
// written again for each, as ffmpeg does, not once (which made the slow
// second a tenth as long).
TEST_F(MorvaneRun, AVaryingFrameRateKeepsItsTimeWhereFramesAreTimedByRate) {
  // 30 frames at 30 a second, then 10 at 10 a second: 2 s
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 40 "
                "-vf 'setpts=if(lt(N\\,30)\\,N/30\\,1+(N-30)/10)/TB' -fps_mode vfr -c:v libx264 vfr.mkv");
  ASSERT_EQ(probe(*this, "vfr.mkv", "-select_streams v -show_entries stream=r_frame_rate"), "30/1");
  // (MPEG-2 in the PS: FFmpeg's reader of H.264 there guesses its times and length wrongly, its own output's too)
  for (const char *out : {"out.y4m", "out.mpg"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("-q ") + (std::string(out) == "out.mpg" ? "--codec mpeg2video " : "") + "vfr.mkv " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(frame_count(*this, out), 58, 1) << "1.9 s at 30 a second, and the last frame";
  }
  EXPECT_NEAR(std::atof(probe(*this, "out.mpg", "-show_entries format=duration").c_str()), 1.93, 0.1);
}

TEST_F(MorvaneRun, WhatCannotBeConvertedIsRefusedUnlessDropped) {
  make_clips(*this);
  // PGS cannot become text, a font has no place in an MP4: nothing written, both named
  Result r = run_refused("subs.mkv out.mp4");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: out.mp4: stream 4 of the input (subtitle, hdmv_pgs_subtitle): the mp4 container cannot "
                   "hold it, and bitmap subtitles are not converted (their text would have to be read from pictures): "
                   "mkv would; stream 5 of the input (attachment, ttf): the mp4 container cannot hold it: mkv would; "
                   "--drop 4,5 leaves them out\n");
  // left out on purpose: a warning each, the text subtitles converted, their events and the chapters kept
  r = run("--drop 4,attachment subs.mkv out.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: out.mp4: stream 4 of the input (subtitle, hdmv_pgs_subtitle) left out (--drop 4)\n"
                   "morvane-run: out.mp4: stream 5 of the input (attachment, ttf) left out (--drop attachment)\n"
                   "morvane-run: out.mp4: stream 2 (subrip) converted to mov_text for mp4\n"
                   "morvane-run: out.mp4: stream 3 (ass) converted to mov_text for mp4\n");
  EXPECT_EQ(codecs(*this, "out.mp4"), "h264,aac,mov_text,mov_text,bin_data\n");
  for (int n : {0, 1}) EXPECT_EQ(events(*this, "out.mp4", n), events(*this, "subs.mkv", n)) << "subtitle stream " << n;
  EXPECT_NE(events(*this, "subs.mkv", 1).find("Styled <i>words</i>"), std::string::npos) << events(*this, "subs.mkv", 1);
  EXPECT_EQ(chapter_list(*this, "out.mp4"), chapter_list(*this, "subs.mkv"));
  EXPECT_EQ(chapter_list(*this, "subs.mkv"), "0.000000,0.400000,Opening\n0.400000,1.000000,Ending\n");
  // where the container holds them all, all are kept as they are
  r = run("subs.mkv out.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(codecs(*this, "out.mkv"), "h264,aac,subrip,ass,hdmv_pgs_subtitle,ttf\n");
  // chapters where the container stores none, and a data stream no container here takes
  ffmpeg(*this, "-i av.mkv -f data -i font.ttf -map 0 -map 1 -c copy data.ts");
  struct Refusal {
    std::string args, err, dropped, streams;
  } refusals[] = {
      {"av.mp4 out.ts",
       "morvane-run: out.ts: stream 2 of the input (subtitle, mov_text): the mpegts container cannot hold it as it is or "
       "converted: mkv, mp4, mov, webm or nut would; the input's 2 chapters: the mpegts container cannot store chapters: "
       "mkv, mp4, mov, webm or nut would; --drop 2,chapters leaves them out\n",
       "--drop subtitle,chapters", "h264,aac"},
      {"data.ts out.mkv",
       "morvane-run: out.mkv: stream 2 of the input (data, bin_data): the matroska container cannot hold it: mp4 would; "
       "--drop 2 leaves it out\n",
       "--drop data", "h264,aac"},
  };
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(c.args);
    r = run_refused(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    r = run("-q " + c.dropped + " " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("left out (--drop "), std::string::npos) << r.err;
    const std::string out = c.args.substr(c.args.rfind(' ') + 1);
    EXPECT_EQ(capture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 " + out + " | sort -u | paste -sd, -"),
              c.streams == "h264,aac" ? "aac,h264\n" : c.streams + "\n");
    EXPECT_EQ(chapter_list(*this, out), "");
  }
  // --drop names streams that are there, never the video that is tinted
  for (const char *args : {"--drop 9 av.mp4 x.mkv", "--drop 0 av.mp4 x.mkv"}) {
    SCOPED_TRACE(args);
    r = run_refused(args);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(MorvaneRun, EveryVideoStreamIsTinted) {
  // lossless H.264, so that the luma ffmpeg reads is the luma morvane-run tinted
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i smptebars=size=64x48:rate=25 -f lavfi -i sine "
                "-map 0 -map 1 -map 2 -t 0.4 -c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac two.mp4");
  const Result r = run("--codec ffv1 two.mp4 out.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(codecs(*this, "out.mkv"), "ffv1,ffv1,aac\n");
  // each tinted stream names the encoder that made it, not the source's (libx264); the sound copied keeps its own (none)
  EXPECT_EQ(capture("ffprobe -v error -show_entries stream_tags=encoder -of csv=p=0 out.mkv | sed 's/.* //'"),
            "ffv1\nffv1\n\n");
  const auto [u, v] = tint_chroma(0.299, 0.114, 8, false);
  struct Stream {
    int w, h;
  } streams[] = {{96, 64}, {64, 48}};
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    const Stream s = streams[n];
    const std::string map = " -map 0:v:" + std::to_string(n);
    EXPECT_EQ(probe(*this, "out.mkv", "-select_streams v:" + std::to_string(n) + " -count_frames -show_entries stream=width,height,nb_read_frames"),
              std::to_string(s.w) + "\n" + std::to_string(s.h) + "\n10");
    const std::string ours = capture("ffmpeg -v error -i out.mkv" + map + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    const std::string theirs = capture("ffmpeg -v error -i two.mp4" + map + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    const size_t luma = size_t(s.w) * s.h, chroma = luma / 4, frame = luma + 2 * chroma;
    ASSERT_EQ(ours.size(), 10 * frame);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t f = 0; f < 10; f++) {
      EXPECT_EQ(ours.substr(f * frame, luma), theirs.substr(f * frame, luma)) << "luma of frame " << f;
      EXPECT_EQ(ours.substr(f * frame + luma, chroma), std::string(chroma, char(u))) << "Cb of frame " << f;
      EXPECT_EQ(ours.substr(f * frame + luma + chroma, chroma), std::string(chroma, char(v))) << "Cr of frame " << f;
    }
  }
  // --drop video keeps the first alone
  Result one = run("--drop video two.mp4 one.mkv");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "morvane-run: one.mkv: stream 1 of the input (video, h264) left out (--drop video)\n");
  EXPECT_EQ(codecs(*this, "one.mkv"), "h264,aac\n");
  // a container of one video stream refuses the second, and the sound it has no place for
  one = run_refused("--format y4m two.mp4 one.y4m");
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "morvane-run: one.y4m: stream 1 of the input (video, h264): the yuv4mpegpipe container holds one video "
                     "stream; stream 2 of the input (audio, aac): the yuv4mpegpipe container cannot hold it as it is or "
                     "converted: mkv, mp4, mov, webm, ts, nut or avi would; --drop 1,2 leaves them out\n");
  one = run("-q --drop video,audio --format y4m two.mp4 one.y4m");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(frame_count(*this, "one.y4m"), 10);
}

TEST_F(MorvaneRun, EncoderSettingsAndStreamChoicesReachTheirEncoders) {
  make_clips(*this);
  // x264 writes its settings into the stream: the preset's, and the rate control asked
  auto x264_settings = [&](const std::string &file) { return capture("strings '" + file + "' | grep -m1 'x264 - core'"); };
  ASSERT_EQ(run("-q --encoder-preset ultrafast --video-bitrate 300k av.mkv fast.mkv").status, 0);
  ASSERT_EQ(run("-q av.mkv medium.mkv").status, 0);
  EXPECT_NE(x264_settings("fast.mkv").find(" cabac=0 "), std::string::npos) << x264_settings("fast.mkv");
  EXPECT_NE(x264_settings("fast.mkv").find(" rc=abr "), std::string::npos) << x264_settings("fast.mkv");
  EXPECT_NE(x264_settings("fast.mkv").find(" bitrate=300 "), std::string::npos) << x264_settings("fast.mkv");
  EXPECT_NE(x264_settings("medium.mkv").find(" cabac=1 "), std::string::npos) << x264_settings("medium.mkv");
  EXPECT_NE(x264_settings("medium.mkv").find(" rc=crf "), std::string::npos) << x264_settings("medium.mkv");
  EXPECT_NE(x264_settings("medium.mkv").find(" crf=18.0 "), std::string::npos) << x264_settings("medium.mkv");
  // sound and subtitles converted where the container would hold them, at the rate asked
  Result r = run("--audio-codec libopus --subtitle-codec srt av.mp4 asked.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: asked.mkv: stream 1 (aac) converted to opus for matroska\n"
                   "morvane-run: asked.mkv: stream 2 (mov_text) converted to subrip for matroska\n");
  EXPECT_EQ(codecs(*this, "asked.mkv"), "h264,opus,subrip\n");
  EXPECT_EQ(events(*this, "asked.mkv", 0), events(*this, "av.mp4", 0));
  r = run("--audio-codec aac --audio-bitrate 64k av.mp4 rate.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: rate.mp4: stream 1 (aac) converted to aac for mp4\n");
  const double bytes = std::atof(capture("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 rate.mp4 | "
                                         "awk '{ s += $1 } END { print s }'").c_str());
  EXPECT_NEAR(bytes * 8, 64000, 64000 * 0.15) << "bits in the second of sound";
  // copy: as it is or refused
  r = run_refused("--audio-codec copy av.mp4 copy.webm");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stream 1 of the input (audio, aac): the webm container cannot hold it as it is (--audio-codec "
                       "copy): mkv, mp4, mov, ts, nut or avi would"), std::string::npos) << r.err;
  // a codec asked that the container cannot hold, or text cannot become: said as that, with the way to keep it
  r = run_refused("--subtitle-codec ass av.mp4 ass.mp4");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: ass.mp4: stream 2 of the input (subtitle, mov_text): the mp4 container cannot hold ass "
                   "(--subtitle-codec ass): --subtitle-codec copy keeps it as it is; --drop 2 leaves it out\n");
  r = run_refused("--subtitle-codec dvdsub av.mp4 pictures.mkv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: pictures.mkv: stream 2 of the input (subtitle, mov_text): a text subtitle cannot be made "
                   "into the pictures of dvd_subtitle (--subtitle-codec dvdsub); --drop 2 leaves it out\n");
  // a bit rate for sound that is not converted
  r = run_refused("--audio-bitrate 64k av.mp4 copied.mkv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--audio-bitrate is for sound that is converted, and no sound is"), std::string::npos) << r.err;
  // x265 chosen for an HEVC input: its --crf range said once, in our words
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -c:v libx265 -x265-params log-level=error hevc.mkv");
  r = run_refused("--crf 60 hevc.mkv x.mkv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: x.mkv: libx265 takes --crf 0 to 51, not 60\n");
  // SVT-AV1, which waits for ever for an end of stream, is ended when the run stops after it opened: a
  // stream refused, a container whose muxer will not take AV1 though its codec table names it
  EXPECT_EQ(capture_refused("timeout 60 " + morvane_run_cmd + " --codec libsvtav1 subs.mkv out.mp4 2>/dev/null; echo $?"),
            "1\n");
  EXPECT_EQ(capture_refused("timeout 60 " + morvane_run_cmd + " --codec libsvtav1 av.mkv out.mov 2>&1; echo $?"),
            "morvane-run: out.mov: the mov container cannot hold av1 video: mkv, mp4, webm, nut or avi would\n1\n");
  // an encoder that refuses the frames says why in its own first words, not its threads' last, on one line
  struct Refusal {
    const char *args, *err;
  } refusals[] = {
      {"--codec dnxhd av.mkv x.mov", "morvane-run: x.mov: cannot open the dnxhd encoder: Invalid argument (video "
                                     "parameters incompatible with DNxHD. Valid DNxHD profiles)\n"},
      {"--codec h261 av.mkv x.avi", "morvane-run: x.avi: cannot open the h261 encoder: Invalid argument (The specified "
                                    "picture size of 96x64 is not valid for the H.261 codec. Valid sizes are 176x144, "
                                    "352x288)\n"},
  };
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(c.args);
    r = run_refused(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MorvaneRun, OptionsThatMeanNothingOrNameNoEncoderAreUsageErrors) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 2 -c:v libx264 clip.mp4");
  spit("photo.png", encode_png(test_picture(8, 8)));
  ffmpeg(*this, "-f lavfi -i testsrc2=size=32x32:rate=25 -frames:v 2 -pix_fmt yuv420p -strict -1 raw.y4m");
  struct Case {
    std::string args, err;
  } cases[] = {
      {"--codec x264 clip.mp4 o.mkv", "--codec: no video encoder named 'x264': did you mean libx264 or libx264rgb?"},
      {"--codec libx265 --crf 60 clip.mp4 o.mkv", "libx265 takes --crf 0 to 51, not 60"},
      {"--codec mpeg2video --crf 40 clip.mp4 o.mpg", "mpeg2video takes --crf 1 to 31 (its quantiser), not 40"},
      {"--codec ffv1 --crf 10 clip.mp4 o.mkv", "ffv1 is lossless: it has no quality to set with --crf"},
      {"--codec ffv1 --encoder-preset slow clip.mp4 o.mkv", "ffv1 has no speed preset"},
      {"--codec libsvtav1 --encoder-preset slow clip.mp4 o.mkv", "libsvtav1 takes --encoder-preset 0 to 13"},
      {"--encoder-preset slw clip.mp4 o.mkv", "not 'slw': did you mean slow?"},
      {"--crf 20 --video-bitrate 1M clip.mp4 o.mkv", "--crf and --video-bitrate both set the video's quality: give one"},
      {"--video-bitrate fast clip.mp4 o.mkv", "--video-bitrate wants bits a second, as 128k, 2.5M or 96000, not 'fast'"},
      {"--audio-codec opsu clip.mp4 o.mkv", "--audio-codec: no audio encoder named 'opsu': did you mean opus?"},
      {"--subtitle-codec srtt clip.mp4 o.mkv", "--subtitle-codec: no subtitle encoder named 'srtt': did you mean srt?"},
      {"--audio-codec copy --audio-bitrate 96k clip.mp4 o.mkv", "--audio-codec copy converts none"},
      {"--drop audoi clip.mp4 o.mkv", "--drop wants audio, subtitle, attachment, data, video or chapters, or a stream's "
                                      "number, not 'audoi': did you mean audio?"},
      {"--crf 20 photo.png o.png", "--crf is for video, and photo.png is a PNG picture"},
      {"--drop audio photo.png o.jpg", "--drop is for video, and photo.png is a PNG picture"},
      {"--codec ffv1 raw.y4m o.y4m", "--codec is for video, and raw.y4m is a YUV4MPEG2 stream written again as raw frames"},
      {"--quality 50 clip.mp4 o.mkv", "--quality is for pictures, and clip.mp4 is video"},
      // a batch is refused whole, before its first file
      {"-o out --quality 50 photo.png clip.mp4", "--quality is for pictures, and clip.mp4 is video"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run_refused(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(try 'morvane-run --help')"), std::string::npos) << r.err;
  }
  // what they are for, they take
  for (const char *args : {"-q --encoder-preset 12 --codec libsvtav1 clip.mp4 av1.mkv", "-q --encoder-preset 8 --codec libvpx-vp9 clip.mp4 vp9.webm",
                           "-q --audio-codec opus --drop audio clip.mp4 drop.mkv", "-q --quality 50 photo.png q.jpg"}) {
    SCOPED_TRACE(args);
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace morvane::test
