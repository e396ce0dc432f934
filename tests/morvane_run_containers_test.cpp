// morvane-run's video into every container a user names: pipes, MPEG-TS and
// PS, streams a container cannot hold, cover art, HDR10 records, rotation,
// --print-lut on a file, and quiet encoders. Clips made by ffmpeg, outputs
// read by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "video_support.h"

namespace morvane::test {
namespace {

// A small H.264 clip with AAC sound: 10 frames of 96x64 at 25 fps.
void h264_clip(const MorvaneRun &t, const std::string &name) {
  ffmpeg(t, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
            "-c:v libx264 -c:a aac " + name);
}

TEST_F(MorvaneRun, VideoGoesToAPipeInTheContainerAsked) {
  h264_clip(*this, "in.mp4");
  struct Case {
    std::string options, format_name, streams;
  } cases[] = {
      {"", "matroska,webm", "h264,aac"},  // an MP4 cannot be written front to back: Matroska
      {"--format mkv", "matroska,webm", "h264,aac"},
      {"--format Matroska", "matroska,webm", "h264,aac"},  // a muxer's name, in any case
      {"--format nut", "nut", "h264,aac"},
      {"--format ts", "mpegts", "h264,aac"},
      {"--format mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264,aac"},  // fragmented
      {"--format y4m --drop audio", "yuv4mpegpipe", "rawvideo"},  // a stream of frames alone
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    // through a real pipe, kept to be read again (tee -p: on after ffprobe has seen enough)
    const std::string streams = capture("{ " + morvane_run_cmd + " " + c.options + " in.mp4 - 2>err.txt; echo $? >status; } | tee -p piped | "
                                        "ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 - | awk '!seen[$0]++' | paste -sd, -");
    EXPECT_EQ(slurp(path("status")), "0\n") << slurp(path("err.txt"));
    EXPECT_EQ(streams, c.streams + "\n");
    EXPECT_EQ(probe(*this, "piped", "-show_entries format=format_name"), c.format_name);
    EXPECT_EQ(frame_count(*this, "piped"), 10);
    if (c.options == "--format mp4") EXPECT_NE(slurp(path("piped")).find("moof"), std::string::npos) << "fragmented";
    if (c.format_name == "yuv4mpegpipe")
      EXPECT_EQ(slurp(path("err.txt")), "morvane-run: <stdout>: stream 1 of the input (audio, aac) left out (--drop audio)\n");
  }
  // YUV4MPEG2 is the frames as they are: luma exactly the decoded input's, chroma the tint's, at the input's rate
  const Planes in = first_frame(*this, "in.mp4", "yuv420p", 96, 64, 8, 1, 1);
  const Planes out = first_frame(*this, "piped", "yuv420p", 96, 64, 8, 1, 1);
  ASSERT_FALSE(out.y.empty());
  EXPECT_EQ(out.y, in.y);
  const auto [u, v] = tint_chroma(0.299, 0.114, 8, false);
  EXPECT_EQ(out.u, std::vector<uint16_t>(out.u.size(), uint16_t(u)));
  EXPECT_EQ(out.v, std::vector<uint16_t>(out.v.size(), uint16_t(v)));
  EXPECT_EQ(slurp(path("piped")).substr(0, 28), "YUV4MPEG2 W96 H64 F25:1 Ip A");
  // --format y4m names the container whatever the file's name
  ASSERT_EQ(run("-q --format y4m --drop audio in.mp4 out.bin").status, 0);
  EXPECT_EQ(probe(*this, "out.bin", "-show_entries format=format_name"), "yuv4mpegpipe");
  // a FIFO named .mp4 gets a fragmented MP4 its reader can take as it comes
  ASSERT_EQ(::mkfifo(path("fifo.mp4").c_str(), 0600), 0);
  const std::string counts = "ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 ";
  const Result r = run("-q in.mp4 fifo.mp4 & " + counts + "fifo.mp4 >fifo.txt; wait $!");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("fifo.txt")), capture(counts + "in.mp4"));
  EXPECT_EQ(slurp(path("fifo.txt")).substr(0, 8), "h264,10\n");
}

TEST_F(MorvaneRun, MpegTsAndPsKeepTheirSoundPacketForPacket) {
  h264_clip(*this, "h264.mp4");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                "-c:v mpeg2video -c:a mp2 mpeg2.mpg");
  ffmpeg(*this, "-i mpeg2.mpg -c copy mpeg2.ts");
  struct Case {
    std::string options, in, out, streams, err;  // streams: the codecs' names, sorted
  } cases[] = {
      {"", "h264.mp4", "out.ts", "aac,h264", ""},
      {"", "h264.mp4", "out.m2ts", "aac,h264", ""},
      {"--codec libx264", "mpeg2.mpg", "out2.ts", "h264,mp2", ""},
      {"", "mpeg2.mpg", "out.mpg", "mp2,mpeg2video", ""},
      {"", "mpeg2.ts", "out3.ts", "mp2,mpeg2video", ""},
      {"", "mpeg2.ts", "out.m2ts", "mp2,mpeg2video", ""},
      // AAC has no place in MPEG-PS: converted to its MP2
      {"", "h264.mp4", "out2.mpg", "h264,mp2", "morvane-run: out2.mpg: stream 1 (aac) converted to mp2 for mpeg\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options + " " + c.in + " " + c.out);
    const Result r = run(c.options + " " + c.in + " " + c.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    // MPEG-TS lists its programs' streams too
    EXPECT_EQ(capture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 " + c.out + " | sort -u | paste -sd, -"),
              c.streams + "\n");
    EXPECT_EQ(frame_count(*this, c.out), 10);
    // MPEG-PS times most frames by the rate the video states (x264 given an MP4's 1/12800 stated 12800 a second)
    EXPECT_EQ(capture("ffmpeg -v error -i " + c.out + " -map 0:v -f null - 2>&1"), "") << "frames in order, each in its time";
    if (c.err.empty()) EXPECT_EQ(audio_md5(*this, c.out), audio_md5(*this, c.in)) << "the sound, packet for packet";
  }
  EXPECT_NE(audio_md5(*this, "h264.mp4"), "");
}

TEST_F(MorvaneRun, StreamsAContainerCannotHoldAreConvertedOrRefused) {
  spit("font.ttf", "not much of a font, but an attachment all the same");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                "-c:v libx264 -c:a libopus -attach font.ttf -metadata:s:t mimetype=application/x-truetype-font att.mkv");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                "-c:v libx264 -c:a flac flac.mkv");
  auto dropped = [](const std::string &out) {
    return "morvane-run: " + out + ": stream 2 of the input (attachment, ttf) left out (--drop attachment)\n";
  };
  auto converted = [](const std::string &out, const std::string &from, const std::string &to, const std::string &container) {
    return "morvane-run: " + out + ": stream 1 (" + from + ") converted to " + to + " for " + container + "\n";
  };
  struct Case {
    std::string args, out, streams, err;
  } cases[] = {
      {"att.mkv out.mkv", "out.mkv", "h264,opus,ttf", ""},
      {"--drop attachment att.mkv out.mp4", "out.mp4", "h264,opus", dropped("out.mp4")},
      // sound converted to the container's usual codec: AAC for MOV, its muxer's MP3 for AVI
      {"--drop attachment att.mkv out.mov", "out.mov", "h264,aac", dropped("out.mov") + converted("out.mov", "opus", "aac", "mov")},
      {"--drop attachment att.mkv out.avi", "out.avi", "h264,mp3", dropped("out.avi") + converted("out.avi", "opus", "mp3", "avi")},
      {"--drop attachment att.mkv out.webm", "out.webm", "vp9,opus", dropped("out.webm")},
      {"flac.mkv flac.mov", "flac.mov", "h264,aac", converted("flac.mov", "flac", "aac", "mov")},
  };
  // a font has no place outside Matroska, and cannot be converted: nothing written
  const Result refused = run_refused("att.mkv out.mp4");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "morvane-run: out.mp4: stream 2 of the input (attachment, ttf): the mp4 container cannot hold it: "
                         "mkv would; --drop 2 leaves it out\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(capture("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 " + c.out + " | paste -sd, -"),
              c.streams + "\n");
    EXPECT_EQ(frame_count(*this, c.out), 10);
  }
  EXPECT_EQ(capture("ffmpeg -v error -dump_attachment:t att.ttf -i out.mkv 2>/dev/null; cat att.ttf"), slurp(path("font.ttf")));
  // the video itself cannot go there: an error that says where it can
  const Result r = run("--codec libx264 att.mkv x264.webm");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: x264.webm: the webm container cannot hold h264 video: mkv, mp4, mov, ts, nut or avi would\n");
  EXPECT_FALSE(fs::exists(path("x264.webm")));
}

TEST_F(MorvaneRun, CoverArtIsNotTheVideoToTint) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=32x32 -frames:v 1 cover.png");
  ffmpeg(*this, "-f lavfi -i sine -t 0.5 -c:a libmp3lame sound.mp3");
  ffmpeg(*this, "-i sound.mp3 -i cover.png -map 0 -map 1 -c copy -disposition:v attached_pic song.mp3");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine -i cover.png -map 0 -map 1 -map 2 "
                "-t 0.4 -c:v libx264 -c:a aac -c:v:1 png -disposition:v:1 attached_pic clip.mp4");
  for (const char *out : {"song-out.mp3", "song-out.mkv"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("song.mp3 ") + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane-run: song.mp3: no video stream to tint: its picture is cover art attached to the sound\n");
    EXPECT_FALSE(fs::exists(path(out)));
  }
  // beside a video, cover art is kept as cover art, the picture's bytes unchanged
  const std::string picture = capture("ffmpeg -v error -i clip.mp4 -map 0:v:1 -c copy -f md5 -");
  for (const char *out : {"clip-out.mp4", "clip-out.mkv"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("clip.mp4 ") + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(probe(*this, out, "-select_streams v:1 -show_entries stream=codec_name:stream_disposition=attached_pic"),
              "png\n1");
    EXPECT_EQ(capture(std::string("ffmpeg -v error -i ") + out + " -map 0:v:1 -c copy -f md5 -"), picture);
    EXPECT_EQ(frame_count(*this, out), 10);
  }
  // a container that has no place for it refuses it (MOV's muxer would drop it unsaid, AVI's make it a video)
  for (const char *out : {"clip-out.mov", "clip-out.avi"}) {
    SCOPED_TRACE(out);
    const Result refused = run_refused(std::string("clip.mp4 ") + out);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("morvane-run: ") + out + ": stream 2 of the input (video, png) is cover art, which the " +
                               fs::path(out).extension().string().substr(1) +
                               " container cannot hold: mkv or mp4 would; --drop 2 leaves it out\n");
    const Result r = run(std::string("--drop video clip.mp4 ") + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string("morvane-run: ") + out + ": stream 2 of the input (video, png) left out (--drop video)\n");
    EXPECT_EQ(capture(std::string("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 ") + out +
                      " | paste -sd, -"),
              "h264,aac\n");
  }
}

// x265's HDR10 records, in SEI: the mastering display's primaries, white
// point and luminance, and the content light level.
const char master_display[] = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)";

std::string hdr_of_first_frame(const MorvaneRun &t, const std::string &file) {
  return t.capture("ffprobe -v error -show_frames -read_intervals %+#1 -show_entries frame=side_data_list '" + file +
                   "' | grep -E '^(red_x|green_y|white_point_x|min_luminance|max_luminance|max_content|max_average)=' | sort");
}

std::string hdr_of_stream(const MorvaneRun &t, const std::string &file) {
  return t.capture("ffprobe -v error -show_streams '" + file +
                   "' | grep -E '^(side_data_type|max_content|max_average)=' | sort");
}

TEST_F(MorvaneRun, Hdr10RecordsGoToTheEncoderAndTheContainer) {
  ffmpeg(*this, std::string("-f lavfi -i testsrc2=size=128x72:rate=25 -frames:v 3 -pix_fmt yuv420p10le -c:v libx265 "
                            "-x265-params 'log-level=error:master-display=") +
                    master_display + ":max-cll=1000,400' -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc hdr.mkv");
  const std::string records = hdr_of_first_frame(*this, "hdr.mkv");
  ASSERT_EQ(records,
            "green_y=34500/50000\nmax_average=400\nmax_content=1000\nmax_luminance=10000000/10000\nmin_luminance=50/10000\n"
            "red_x=34000/50000\nwhite_point_x=15635/50000\n");
  EXPECT_EQ(hdr_of_stream(*this, "hdr.mkv"), "") << "the fixture keeps them in the video alone";
  const std::string in_container =
      "max_average=400\nmax_content=1000\nside_data_type=Content light level metadata\n"
      "side_data_type=Mastering display metadata\n";
  for (const char *out : {"out.mkv", "out.mp4"}) {
    SCOPED_TRACE(out);
    const Result r = run(std::string("hdr.mkv ") + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hdr_of_first_frame(*this, out), records) << "in the HEVC stream, from x265";
    EXPECT_EQ(hdr_of_stream(*this, out), in_container) << "beside the stream, for players that read the container";
    EXPECT_EQ(probe(*this, out, "-select_streams v -show_entries stream=color_primaries,color_transfer"),
              "smpte2084\nbt2020");  // ffprobe's order: transfer, primaries
  }
  // SVT-AV1 writes them into AV1's metadata
  ASSERT_EQ(run("--codec libsvtav1 hdr.mkv av1.mkv").status, 0);
  EXPECT_EQ(capture("ffprobe -v error -show_frames -read_intervals %+#1 -show_entries frame=side_data_list av1.mkv | "
                    "grep -E '^(max_content|max_average|side_data_type)=' | sort"),
            "max_average=400\nmax_content=1000\nside_data_type=Content light level metadata\n"
            "side_data_type=Mastering display metadata\n");
  // an encoder that cannot: the container keeps them, or a warning says they are lost
  Result r = run("--codec libx264 hdr.mkv x264.mkv");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvane-run: x264.mkv: libx264 cannot write HDR10's mastering display and light level records into "
                   "the video: they are kept in the matroska container only\n");
  EXPECT_EQ(hdr_of_stream(*this, "x264.mkv"), in_container);
  r = run("--codec libx264 hdr.mkv x264.avi");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvane-run: x264.avi: libx264 cannot write HDR10's mastering display and light level records into "
                   "the video: they are lost (the avi container cannot store them either)\n");
}

// An MP4 made by ffmpeg, its video track's matrix set to a turn as a phone
// sets it (FFmpeg 5.1's command line cannot write one); -1: a mirror.
void turn_track(const MorvaneRun &t, const std::string &from, const std::string &to, int degrees) {
  std::string mp4 = MorvaneRun::slurp(t.path(from));
  const size_t tkhd = mp4.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  ASSERT_EQ(mp4[tkhd + 4], 0) << "a version 0 track header";
  const size_t matrix = tkhd + 4 + 4 + 20 + 8 + 8;
  const int32_t one = 0x10000;
  int32_t a = 0, b = 0, c = 0, d = 0;
  if (degrees == 90) b = one, c = -one;
  if (degrees == 180) a = -one, d = -one;
  if (degrees == 270) b = -one, c = one;
  if (degrees == -1) a = -one, d = one;  // a mirror: left for right
  auto put = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; i++) mp4[at + i] = char(uint32_t(v) >> (24 - 8 * i));
  };
  put(matrix, a);
  put(matrix + 4, b);
  put(matrix + 12, c);
  put(matrix + 16, d);
  t.spit(to, mp4);
}

TEST_F(MorvaneRun, RotationIsKeptWarnedOrApplied) {
  // lossless H.264, so that the luma ffmpeg reads is the luma morvane-run tinted
  ffmpeg(*this, "-f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 3 -c:v libx264 -qp 0 -pix_fmt yuv420p flat.mp4");
  for (int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const std::string in = "turned" + std::to_string(degrees) + ".mp4";
    turn_track(*this, "flat.mp4", in, degrees);
    const std::string rotation = probe(*this, in, "-select_streams v -show_entries stream_side_data=rotation");
    ASSERT_EQ(rotation, degrees == 270 ? "90" : "-" + std::to_string(degrees));
    // an MP4 keeps the matrix
    ASSERT_EQ(run("-q " + in + " kept.mp4").status, 0);
    EXPECT_EQ(probe(*this, "kept.mp4", "-select_streams v -show_entries stream_side_data=rotation"), rotation);
    // Matroska cannot: a warning names the turn
    Result r = run("--codec ffv1 " + in + " plain.mkv");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "morvane-run: plain.mkv: the video is shown turned by " + std::to_string(degrees) +
                         "° clockwise (its display matrix), which the matroska container cannot store: players will "
                         "show it as stored (--apply-rotation turns the pixels instead)\n");
    // or the pixels are turned as ffmpeg turns them for display
    r = run("--codec ffv1 --apply-rotation " + in + " applied.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bool sideways = degrees != 180;
    EXPECT_EQ(probe(*this, "applied.mkv", "-select_streams v -show_entries stream=width,height"),
              sideways ? "32\n48" : "48\n32");
    EXPECT_EQ(probe(*this, "applied.mkv", "-select_streams v -show_entries stream_side_data=rotation"), "");
    EXPECT_EQ(capture("ffmpeg -v error -i applied.mkv -f rawvideo -pix_fmt gray - | md5sum"),
              capture("ffmpeg -v error -i " + in + " -f rawvideo -pix_fmt gray - | md5sum"));
    const Planes p = first_frame(*this, "applied.mkv", "yuv420p", sideways ? 32 : 48, sideways ? 48 : 32, 8, 1, 1);
    const auto [u, v] = tint_chroma(0.299, 0.114, 8, false);
    EXPECT_EQ(p.u, std::vector<uint16_t>(16 * 24, uint16_t(u)));
    EXPECT_EQ(p.v, std::vector<uint16_t>(16 * 24, uint16_t(v)));
  }
  // a mirror is named as such, and not turned
  turn_track(*this, "flat.mp4", "mirrored.mp4", -1);
  Result mirror = run("--codec ffv1 mirrored.mp4 mirrored.mkv");
  EXPECT_EQ(mirror.status, 0);
  EXPECT_EQ(mirror.err, "morvane-run: mirrored.mkv: the video is shown mirrored and turned by 180° clockwise (its display "
                        "matrix), which the matroska container cannot store: players will show it as stored\n");
  mirror = run("--apply-rotation mirrored.mp4 x.mkv");
  EXPECT_EQ(mirror.status, 1);
  EXPECT_EQ(mirror.err, "morvane-run: x.mkv: --apply-rotation makes quarter turns, and this video's display matrix asks "
                        "for it mirrored and turned by 180° clockwise\n");
  // a quarter turn of 4:2:2 would change its chroma layout: refused, nothing written
  ffmpeg(*this, "-f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 3 -c:v libx264 -qp 0 -pix_fmt yuv422p flat422.mp4");
  turn_track(*this, "flat422.mp4", "turned422.mp4", 90);
  const Result r = run("--apply-rotation turned422.mp4 x.mkv");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: x.mkv: a quarter turn of yuv422p frames would change their chroma layout: "
                   "--apply-rotation turns only 4:2:0 and 4:4:4\n");
  EXPECT_FALSE(fs::exists(path("x.mkv")));
}

TEST_F(MorvaneRun, PrintLutReadsTheFilesOwnMatrixAndRange) {
  struct Case {
    std::string make, file, pix_fmt;
    double kr, kb;
    int bits;
    bool full;
  } cases[] = {
      // untagged video is BT.601 here, which --matrix bt709 would not give
      {"-f lavfi -i testsrc2=size=32x16:rate=25 -frames:v 2 -c:v ffv1 plain.mkv", "plain.mkv", "yuv420p", 0.299, 0.114, 8, false},
      {"-f lavfi -i testsrc2=size=32x16:rate=25 -frames:v 2 -pix_fmt yuv420p10le -colorspace bt709 -color_range pc "
       "-c:v ffv1 hd.mkv", "hd.mkv", "yuv420p10le", 0.2126, 0.0722, 10, true},
      {"-f lavfi -i testsrc2=size=32x16:rate=25 -frames:v 2 -pix_fmt yuv420p -strict -1 stream.y4m", "stream.y4m", "yuv420p",
       0.299, 0.114, 8, false},
      // luma 0 to 255 in limited range, which lutyuv would clip to 16-235 unless told y=val
      {"-f lavfi -i nullsrc=size=32x16:rate=25 -vf format=yuv420p,geq=lum='X*8+Y':cb=128:cr=128 -frames:v 2 -c:v ffv1 "
       "extremes.mkv", "extremes.mkv", "yuv420p", 0.299, 0.114, 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ffmpeg(*this, c.make);
    const auto [u, v] = tint_chroma(c.kr, c.kb, c.bits, c.full);
    const std::string lut = capture(morvane_run_cmd + " --print-lut " + c.file);
    EXPECT_EQ(lut, "lutyuv=y=val:u=" + std::to_string(u) + ":v=" + std::to_string(v) + "\n");
    // and ffmpeg given it makes the frames a run makes
    const std::string ours = "ours-" + c.file + ".mkv", theirs = "theirs-" + c.file + ".mkv";
    ASSERT_EQ(run("--codec ffv1 " + c.file + " " + ours).status, 0);
    ffmpeg(*this, "-i " + c.file + " -vf '" + lut.substr(0, lut.size() - 1) + "' -c:v ffv1 " + theirs);
    EXPECT_EQ(capture("ffmpeg -v error -i " + ours + " -f rawvideo -pix_fmt " + c.pix_fmt + " - | md5sum"),
              capture("ffmpeg -v error -i " + theirs + " -f rawvideo -pix_fmt " + c.pix_fmt + " - | md5sum"));
  }
  EXPECT_NE(capture(morvane_run_cmd + " --print-lut --matrix bt709"), capture(morvane_run_cmd + " --print-lut plain.mkv"));
  // the clip shows the clipping: luma below 16 and above 235, which lutyuv's default for y changes
  const Planes extremes = first_frame(*this, "extremes.mkv", "yuv420p", 32, 16, 8, 1, 1);
  ASSERT_FALSE(extremes.y.empty());
  EXPECT_LT(*std::min_element(extremes.y.begin(), extremes.y.end()), 16);
  EXPECT_GT(*std::max_element(extremes.y.begin(), extremes.y.end()), 235);
  ffmpeg(*this, "-i extremes.mkv -vf lutyuv=u=1:v=1 -c:v ffv1 clipped.mkv");
  EXPECT_NE(first_frame(*this, "clipped.mkv", "yuv420p", 32, 16, 8, 1, 1).y, extremes.y);
  // the file's or the options' values, not both; a picture has no matrix
  Result r = run("--print-lut --matrix bt709 plain.mkv");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--print-lut FILE takes the depth, range and matrix from FILE"), std::string::npos) << r.err;
  spit("photo.png", encode_png(test_picture(4, 4)));
  r = run("--print-lut photo.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: photo.png: a PNG picture: --print-lut reads a video's matrix and range\n");
}

// Below full strength the stream's chroma is the host's mix of each sample's
// own with the tint's, and --print-lut prints that mix for ffmpeg as the
// host computes it (the sample to the host's scale, the mix there rounded
// half away from zero, and back): the same samples, in 8-bit limited range
// and 10-bit full range, at a strength whose mix meets halves (50); the luma
// passes as it was, and at 16 bits, which the host's scale does not give
// back sample for sample, the lut's luma is what a run gives.
TEST_F(MorvaneRun, StrengthInAStreamIsTheMixItsLutPrints) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 3 -pix_fmt yuv420p -strict -1 in.y4m");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 3 -pix_fmt yuv420p10le -color_range pc -strict -1 "
                "in10.y4m");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 3 -pix_fmt yuv420p16le -strict -1 in16.y4m");
  struct Case {
    std::string in;
    int strength, bits;
    bool full;
  } cases[] = {{"in.y4m", 30, 8, false}, {"in.y4m", 50, 8, false}, {"in10.y4m", 50, 10, true}, {"in16.y4m", 100, 16, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " at " + std::to_string(c.strength));
    const std::string strength = " --strength " + std::to_string(c.strength) + " ";
    ASSERT_EQ(run(strength + c.in + " ours.y4m").status, 0);
    const std::string lut = capture(morvane_run_cmd + strength + "--print-lut " + c.in);
    ASSERT_EQ(lut.rfind(c.bits <= 12 ? "lutyuv=y=val:u=" : "lutyuv=y=4096+floor(", 0), 0u) << lut;
    ffmpeg(*this, "-i " + c.in + " -vf '" + lut.substr(0, lut.size() - 1) + "' -strict -1 theirs.y4m");
    const std::string format = c.bits == 8 ? "yuv420p" : c.bits == 10 ? "yuv420p10le" : "yuv420p16le";
    const Planes in = first_frame(*this, c.in, format, 48, 32, c.bits, 1, 1),
                 ours = first_frame(*this, "ours.y4m", format, 48, 32, c.bits, 1, 1),
                 theirs = first_frame(*this, "theirs.y4m", format, 48, 32, c.bits, 1, 1);
    ASSERT_FALSE(in.y.empty() || ours.y.empty() || theirs.y.empty());
    if (c.bits <= 12) EXPECT_EQ(ours.y, in.y);
    EXPECT_EQ(ours.y, theirs.y);
    EXPECT_EQ(ours.u, theirs.u);
    EXPECT_EQ(ours.v, theirs.v);
    if (c.strength == 100) {
      EXPECT_NE(ours.y, in.y) << "16 bits on the host's scale of 4096 steps";
      continue;
    }
    const int u = tint_chroma(0.299, 0.114, c.bits, c.full).first;
    int moved = 0;
    for (size_t i = 0; i < in.u.size(); i++) moved += ours.u[i] != in.u[i] && ours.u[i] != u;  // neither its own nor the tint's
    EXPECT_GT(moved, int(in.u.size()) / 2) << "most samples lie between their own and the tint's";
  }
}

TEST_F(MorvaneRun, QuietMeansNothingButErrors) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine -t 0.2 -pix_fmt yuv420p10le "
                "-c:v libx265 -x265-params log-level=error -c:a libopus hevc.mkv");
  for (const char *args : {"-q hevc.mkv out.mkv", "-q --codec libsvtav1 hevc.mkv av1.mkv", "-q --codec libvpx-vp9 hevc.mkv vp9.webm",
                           "-q --codec libx264 hevc.mkv avc.mp4"}) {
    SCOPED_TRACE(args);
    const Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // -v lets the libraries and encoders speak
  const Result r = run("-v hevc.mkv loud.mkv");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("x265 [info]: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morvane::test
