// morvane-run on video that is cut, damaged or starved: a file shorter than
// its container says, flipped bits in the coded pictures, a process limit
// on threads, and the messages for files that cannot be read as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <functional>
#include <regex>
#include <sstream>

#include "video_support.h"

namespace morvane::test {
namespace {

// "cat FILE | ARGS": the program run with a pipe for its standard input
// (a redirection from a file would give it the file itself).
Result piped_run(const MorvaneRun &t, const std::string &line) {
  const size_t bar = line.find(" | ");
  const std::string status = t.capture(line.substr(0, bar) + " | " + morvane_run_cmd + " " + line.substr(bar + 3) +
                                       " 2>err.txt; echo $?");
  return {std::atoi(status.c_str()), MorvaneRun::slurp(t.path("err.txt"))};
}

std::vector<std::string> temporaries(const MorvaneRun &t) {
  std::vector<std::string> left;
  for (const std::string &f : t.files())
    if (f.size() > 1 && f[0] == '.') left.push_back(f);
  return left;
}

// Packets of each stream, as ffprobe reads them: "100,189".
std::string packets(const MorvaneRun &t, const std::string &file) {
  return t.capture("ffprobe -v quiet -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + file +
                   "' | paste -sd, -");
}

TEST_F(MorvaneRun, AVideoCutShortFailsUnlessKeepPartial) {
  const std::string clip = "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 ";
  ffmpeg(*this, clip + "-c:v libx264 -c:a aac whole.mkv");
  ffmpeg(*this, "-i whole.mkv -c copy -movflags +faststart whole.mp4");
  ffmpeg(*this, clip + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus whole.webm");
  // an edit list that starts the video later leaves packets out; cover art
  // beside the video leaves its packets without durations: whole all the same
  ffmpeg(*this, "-ss 0.7 -i whole.mp4 -c copy trimmed.mp4");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=32x32 -frames:v 1 cover.png");
  ffmpeg(*this, "-i whole.mp4 -i cover.png -map 0 -map 1 -c copy -c:v:1 png -disposition:v:1 attached_pic covered.mp4");
  ffmpeg(*this, "-i whole.mkv -c copy whole.mov");
  ffmpeg(*this, "-i whole.mkv -c copy whole.nut");
  ffmpeg(*this, "-i whole.mkv -c copy whole.ts");
  // an AVI whose muxer wrote empty chunks for the sound's gaps (H.264's
  // B-frames start the video late) and counted them in its header, and one
  // written to a pipe, whose header was never gone back to
  ffmpeg(*this, clip + "-c:v libx264 -c:a libmp3lame gaps.avi");
  ffmpeg(*this, clip + "-c:v mpeg4 -c:a libmp3lame -f avi - > piped.avi");
  // cut without decoding at a key frame of open GOPs: H.264's decoder says
  // that the pictures name references from before the cut, and loses nothing
  ffmpeg(*this, clip + "-c:v libx264 -g 12 -bf 3 -x264-params open-gop=1 -c:a aac open.mkv");
  ffmpeg(*this, "-ss 0.9 -i open.mkv -c copy open-cut.mkv");
  ASSERT_NE(capture("ffmpeg -v error -i open-cut.mkv -f null - 2>&1").find("mmco: unref short failure"), std::string::npos);
  for (const char *f : {"whole.mkv", "whole.mp4", "whole.webm", "trimmed.mp4", "covered.mp4", "whole.mov", "whole.nut",
                        "whole.ts", "gaps.avi", "piped.avi", "open-cut.mkv"}) {
    SCOPED_TRACE(f);
    const Result r = run(std::string("-q ") + f + " out-" + f);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  bool sound_alone_cut = false;
  for (const char *f : {"whole.mkv", "whole.mp4", "whole.webm"}) {
    const std::string ext = fs::path(f).extension().string(), bytes = slurp(path(f)), all = packets(*this, f);
    for (int per_mille : {900, 990, 995, 997, 999}) {
      SCOPED_TRACE(testing::Message() << f << " cut at " << per_mille / 10.0 << " %");
      const std::string cut = "cut" + ext, out = "out" + ext;
      spit(cut, bytes.substr(0, bytes.size() * per_mille / 1000));
      const std::string left = packets(*this, cut);
      if (left == all) continue;  // only the index at the end is cut: nothing of the streams is lost
      sound_alone_cut |= left.substr(0, left.find(',')) == all.substr(0, all.find(','));
      const Result r = run(cut + " " + out);
      EXPECT_EQ(r.status, 1) << "packets " << left << " of " << all;
      EXPECT_TRUE(std::regex_search(r.err, std::regex("^morvane-run: " + cut + ": (the file ends early|an incomplete packet in "
                                                      "stream [0-9] \\((video|audio), [a-z0-9]+\\) after frame [0-9]+: the "
                                                      "file is cut short or damaged)")))
          << r.err;
      EXPECT_FALSE(fs::exists(path(out)));
      EXPECT_TRUE(temporaries(*this).empty());
      // --keep-partial writes what there is, and says so
      const Result kept = run("--keep-partial " + cut + " " + out);
      EXPECT_EQ(kept.status, 0) << kept.err;
      EXPECT_NE(kept.err.find("(--keep-partial)"), std::string::npos) << kept.err;
      EXPECT_GT(frame_count(*this, out), 0);
      fs::remove(path(out));
    }
  }
  EXPECT_TRUE(sound_alone_cut) << "some cut lost sound packets with every frame there, and failed";
}

// What morvane-run says of a file cut short, whichever container tells it.
const std::regex said_cut(
    "^morvane-run: [^:]+: (the file ends early: .*|an incomplete packet in stream [0-9] \\([a-z]+, [a-z0-9_]+\\)( after "
    "frame [0-9]+)?: the file is cut short or damaged|damaged video data (at|after) frame [0-9]+.*|frame [0-9]+: "
    "truncated)\n$");

// Containers that say less of their length than Matroska and MP4 do: a
// transport stream by its packets of 188 bytes and the lengths its sound's
// PES packets give, an AVI by its header's counts, an MPEG-PS by its packs
// of 2048 bytes and its PES lengths, a YUV4MPEG2 stream by its frames' size
// (into video, from a file and from a pipe). Every tenth of each is cut.
TEST_F(MorvaneRun, ACutInEveryContainerFailsUnlessKeepPartial) {
  const std::string clip = "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 ";
  ffmpeg(*this, clip + "-c:v mpeg2video -c:a mp2 mpeg2.ts");
  ffmpeg(*this, clip + "-c:v libx264 -c:a aac h264.ts");
  ffmpeg(*this, clip + "-c:v mpeg4 -c:a libmp3lame mpeg4.avi");
  ffmpeg(*this, clip + "-c:v mpeg2video -c:a mp2 mpeg2.mpg");
  ffmpeg(*this, clip + "-c:v wmv2 -c:a wmav2 wmv2.asf");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x48:rate=25 -t 1 -pix_fmt yuv420p frames.y4m");
  for (const std::string f : {"mpeg2.ts", "h264.ts", "mpeg4.avi", "mpeg2.mpg", "wmv2.asf", "frames.y4m", "| frames.y4m"}) {
    const bool piped = f[0] == '|';
    const std::string in = piped ? f.substr(2) : f, ext = fs::path(in).extension().string();
    const std::string out = ext == ".y4m" ? "out.mkv" : "out" + ext, cut = "cut" + ext;
    auto run_on = [&](const std::string &file, std::string options) {
      if (ext == ".y4m") options += " --codec ffv1";  // quick to encode
      return piped ? piped_run(*this, "cat " + file + " | " + options + " - " + out) : run(options + " " + file + " " + out);
    };
    {
      SCOPED_TRACE(f + " whole");
      const Result r = run_on(in, "-q");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      fs::remove(path(out));
    }
    const std::string bytes = slurp(path(in));
    for (int tenth = 1; tenth <= 9; tenth++) {
      SCOPED_TRACE(testing::Message() << f << " cut at " << tenth * 10 << " %");
      // a transport stream is cut inside one of its packets: a cut exactly between two is told only where it
      // also cuts a PES packet whose length is given (the sound's), as one between two frames is not
      const size_t at = ext == ".ts" ? bytes.size() * tenth / 10 / 188 * 188 + 100 : bytes.size() * tenth / 10;
      spit(cut, bytes.substr(0, at));
      const Result r = run_on(cut, "-q");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_search(r.err, said_cut)) << r.err;
      EXPECT_FALSE(fs::exists(path(out)));
      EXPECT_TRUE(temporaries(*this).empty());
      if (tenth != 6) continue;  // past an AVI's header, which its first tenths cut
      const Result kept = run_on(cut, "--keep-partial");
      EXPECT_EQ(kept.status, 0) << kept.err;
      EXPECT_NE(kept.err.find("(--keep-partial)"), std::string::npos) << kept.err;
      EXPECT_GT(frame_count(*this, out), 0);
      fs::remove(path(out));
    }
  }
  // an AVI cut in its index after the media has lost nothing; cut in its last chunk, it has
  const std::string avi = slurp(path("mpeg4.avi"));
  const size_t index = avi.rfind("idx1");
  ASSERT_NE(index, std::string::npos);
  for (const size_t at : {index + 40, index - 30}) {
    SCOPED_TRACE(testing::Message() << "mpeg4.avi cut " << int(at) - int(index) << " bytes from its index");
    spit("cut.avi", avi.substr(0, at));
    const Result r = run("-q cut.avi out.avi");
    EXPECT_EQ(r.status, at > index ? 0 : 1) << r.err;
    fs::remove(path("out.avi"));
  }
  // the YUV4MPEG2 path says what the stream path says
  const std::string y4m = slurp(path("frames.y4m"));
  spit("last-cut.y4m", y4m.substr(0, y4m.size() - 100));
  EXPECT_EQ(run("-q last-cut.y4m out.mkv").err, "morvane-run: last-cut.y4m: frame 25: truncated\n");
  EXPECT_EQ(run("-q last-cut.y4m out.y4m").err, "morvane-run: last-cut.y4m: frame 25: truncated\n");
}

// An AV1 cut after its first frames fails, and ends: SVT-AV1 closed before
// its end of stream, with none of the frames or a few in it, waited for
// ever for packets it would never make.
TEST_F(MorvaneRun, AnAv1CutAfterItsFirstFramesFailsAndEnds) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=64x64:rate=25 -f lavfi -i sine -t 2 -c:v libsvtav1 -c:a libopus av1.mkv");
  const std::string bytes = slurp(path("av1.mkv"));
  for (int percent = 10; percent <= 18; percent++) {
    SCOPED_TRACE(testing::Message() << "cut at " << percent << " %");
    spit("cut.mkv", bytes.substr(0, bytes.size() * percent / 100));
    const std::string status = capture("timeout 60 " + morvane_run_cmd + " -q cut.mkv out.mkv 2>err.txt; echo $?");
    EXPECT_EQ(status, "1\n") << "124 is a run that never ended";
    EXPECT_TRUE(std::regex_search(slurp(path("err.txt")), said_cut)) << slurp(path("err.txt"));
    EXPECT_TRUE(temporaries(*this).empty());
  }
}

// An MPEG-PS's last packet has no timestamp: its frame gets the one after
// the frame before, and the file (and morvane-run's own) goes through whole.
TEST_F(MorvaneRun, AnMpegPsIsTintedToItsLastFrame) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine -t 4 -c:v mpeg2video -c:a mp2 long.mpg");
  const std::string stamps = probe(*this, "long.mpg", "-select_streams v -show_entries packet=pts");
  ASSERT_EQ(stamps.substr(stamps.rfind('\n') + 1), "N/A") << "the last video packet has no timestamp";
  Result r = run("-q long.mpg once.mpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frame_count(*this, "once.mpg"), 100);
  r = run("-q once.mpg twice.mpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frame_count(*this, "twice.mpg"), 100);
}

// The packets of a file's video stream as ffprobe lists them: where each starts and its size.
std::vector<std::pair<size_t, size_t>> video_packets(const MorvaneRun &t, const std::string &file) {
  std::vector<std::pair<size_t, size_t>> packets;
  std::istringstream rows(
      t.capture("ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 '" + file + "'"));
  for (std::string row; std::getline(rows, row);) {
    const size_t comma = row.find(',');  // size, then pos
    packets.push_back({std::stoul(row.substr(comma + 1)), std::stoul(row.substr(0, comma))});
  }
  return packets;
}

// The file with one bit flipped in its video packet `packet`, the first of
// `offsets` (from the packet's start) and bits that makes libavcodec say what
// `kind` asks; "" when none does.
using Kind = std::function<bool(const std::string &damaged)>;
std::string flipped_packet(const MorvaneRun &t, const std::string &file, size_t packet, const std::vector<size_t> &offsets,
                           const Kind &kind) {
  const std::string bytes = MorvaneRun::slurp(t.path(file));
  const auto [pos, size] = video_packets(t, file).at(packet);
  for (size_t offset : offsets)
    for (int bit = 0; bit < 8 && offset < size; bit++) {
      std::string b = bytes;
      b[pos + offset] ^= char(1 << bit);
      t.spit("try.mkv", b);
      if (kind(t.path("try.mkv"))) return b;
    }
  return "";
}

// One bit flipped in the first packets of H.264 and HEVC, where the decoder
// finds its way in: every error it reports counts, from whichever of its
// threads, on every run; and (the errors alone telling) a slice header
// flipped so that the decoder reports errors yet refuses no packet and
// flags no frame as concealed or corrupt.
TEST_F(MorvaneRun, DamageFromTheFirstPacketOnIsCaughtOnEveryRun) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 h264.mkv");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx265 -x265-params log-level=error hevc.mkv");
  const Kind reports_errors = [](const std::string &f) { return decode_report(f, 1).errors > 0; };
  const Kind errors_alone = [](const std::string &f) {
    const DecoderReport one = decode_report(f, 1), many = decode_report(f, 4);
    return one.errors > 0 && many.errors > 0 && one.flagged + many.flagged + one.refused + many.refused == 0;
  };
  // a frame concealed without an error said, which frame threads hand out
  // before its flag is set as often as not: only the concealment's own word tells
  const Kind concealed_silently = [](const std::string &f) {
    const DecoderReport one = decode_report(f, 1);
    return one.flagged > 0 && one.errors + one.refused == 0;
  };
  std::vector<size_t> inside, header;
  for (size_t o = 40; o < 4000; o += 29) inside.push_back(o);
  for (size_t o = 4; o < 24; o++) header.push_back(o);
  for (const std::string f : {"h264.mkv", "hevc.mkv"}) {
    const std::string codec = f.substr(0, f.find('.'));
    struct Damage {
      std::string what;
      size_t packet;
      const std::vector<size_t> &offsets;
      Kind kind;
    } damages[] = {{"in packet 1", 0, inside, reports_errors},
                   {"in packet 2", 1, inside, reports_errors},
                   {"in a slice header, errors alone", 2, header, errors_alone},
                   {"in packet 2, concealed silently", 1, inside, concealed_silently}};
    for (const Damage &d : damages) {
      SCOPED_TRACE(codec + " " + d.what);
      if (codec == "hevc" && d.what.find("concealed") != std::string::npos) continue;  // HEVC conceals nothing
      const std::string damaged = flipped_packet(*this, f, d.packet, d.offsets, d.kind);
      ASSERT_NE(damaged, "") << "a flip there that the decoder reports";
      spit("damaged.mkv", damaged);
      for (int attempt = 0; attempt < 3; attempt++) {
        const Result r = run("-q damaged.mkv out.mkv");
        EXPECT_EQ(r.status, 1) << "run " << attempt;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("^morvane-run: damaged\\.mkv: damaged video data (at|after) frame [0-9]+")))
            << r.err;
        EXPECT_FALSE(fs::exists(path("out.mkv")));
      }
      const Result kept = run("--keep-partial damaged.mkv out.mkv");
      EXPECT_EQ(kept.status, 0) << kept.err;
      EXPECT_NE(kept.err.find("frames were damaged"), std::string::npos) << kept.err;
      fs::remove(path("out.mkv"));
    }
  }
}

// A disk that fills while a container is written, however the muxer meets
// it (a write, or the flush before a seek back): the system's reason.
TEST_F(MorvaneRun, AFullDiskWhileWritingVideoGivesTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ffmpeg(*this, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 clip.mkv");
  fs::create_directories(path("small"));
  for (int kb : {8, 16, 24, 32, 48}) {
    if (capture("mount -t tmpfs -o size=" + std::to_string(kb) + "k tmpfs small 2>/dev/null && echo mounted") != "mounted\n")
      GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const char *out : {"small/o.mkv", "small/o.mp4", "small/o.avi"}) {
      SCOPED_TRACE(testing::Message() << out << " on " << kb << " KB");
      const Result r = run(std::string("-q clip.mkv ") + out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("morvane-run: ") + out + ": write failed: No space left on device\n");
      EXPECT_TRUE(fs::is_empty(path("small")));
    }
    capture("umount small");
  }
}

// 30 bits flipped in the coded pictures of a fast-start MP4, where the
// decoder conceals what it cannot read.
std::string flipped(const std::string &mp4, unsigned seed) {
  std::string b = mp4;
  const size_t start = b.find("mdat") + 8 + 2000, end = b.size() - 2000;
  std::mt19937 random(seed);
  for (int i = 0; i < 30; i++) b[start + random() % (end - start)] ^= char(1 << (random() % 8));
  return b;
}

TEST_F(MorvaneRun, DamagedVideoFailsWithTheFrameNumber) {
  ffmpeg(*this, "-f lavfi -i testsrc2=size=160x120:rate=25 -t 4 -c:v libx264 -movflags +faststart clean.mp4");
  ASSERT_EQ(run("-q clean.mp4 clean-out.mp4").status, 0);
  const std::string clean = slurp(path("clean.mp4"));
  for (unsigned seed = 1; seed <= 5; seed++) {
    SCOPED_TRACE(seed);
    spit("flipped.mp4", flipped(clean, seed));
    ASSERT_NE(capture("ffmpeg -v error -i flipped.mp4 -f null - 2>&1"), "") << "ffmpeg's decoder finds the damage";
    Result r = run("flipped.mp4 out.mp4");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^morvane-run: flipped\\.mp4: damaged video data at frame [0-9]+")))
        << r.err;
    EXPECT_FALSE(fs::exists(path("out.mp4")));
    EXPECT_TRUE(temporaries(*this).empty());
    r = run("--keep-partial flipped.mp4 out.mp4");
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^morvane-run: flipped\\.mp4: ([0-9]+) of ([0-9]+) frames were damaged "
                                                       "\\(the first at frame [0-9]+\\): written as the decoder concealed "
                                                       "them(; ([0-9]+) could not be decoded at all)? \\(--keep-partial\\)\n$")))
        << r.err;
    EXPECT_GE(std::stoi(m[1]), 1);
    const int written = std::stoi(m[2]), lost = m[4].matched ? std::stoi(m[4]) : 0;
    EXPECT_EQ(written + lost, 100) << "every frame written or counted as lost";
    EXPECT_EQ(frame_count(*this, "out.mp4"), written);
    fs::remove(path("out.mp4"));
  }
}

// An unprivileged user of its own (no other process counts against its
// limit), limited to N processes and threads, runs `program` (its own copy);
// exec keeps the shell's own process out of the count.
std::string limited(int uid, const std::string &program, int threads, const std::string &args) {
  const std::string user = std::to_string(uid);
  return "timeout 120 setpriv --reuid=" + user + " --regid=" + user + " --clear-groups bash -c 'ulimit -u " +
         std::to_string(threads) + " && exec \"$@\"' limited " + program + " " + args + " 2>err.txt; echo $?";
}

TEST_F(MorvaneRun, VideoWorksWithTheThreadsItGets) {
#ifdef MORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "setpriv needs root to become another user";
  const int uid = 40000 + int(::getpid() % 20000);
  std::string why;
  const std::string program = program_for_user(uid, why);
  if (program.empty()) GTEST_SKIP() << why;
  fs::permissions(dir_, fs::perms::all);
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine -frames:v 10 -t 0.4 -c:v libx264 -c:a aac avc.mp4");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 10 -c:v libx265 -x265-params log-level=error hevc.mkv");
  for (int limit : {1, 2, 3, 5, 8, 12, 16, 24, 32, 48, 64}) {
    for (const char *in : {"avc.mp4", "hevc.mkv"}) {
      SCOPED_TRACE(testing::Message() << in << " under ulimit -u " << limit);
      const std::string out = std::string("out-") + in;
      const std::string status = capture(limited(uid, program, limit, std::string("-q ") + in + " " + out));
      const std::string err = slurp(path("err.txt"));
      if (status == "0\n") {
        EXPECT_EQ(err, "");
        EXPECT_EQ(frame_count(*this, out), 10);
      } else {
        // x265 cannot work without threads of its own: an error naming the file, never an abort or a hang
        EXPECT_EQ(std::string(in), "hevc.mkv") << "H.264 and its decoder work on the calling thread alone: " << err;
        EXPECT_EQ(status, "1\n") << err;
        EXPECT_EQ(err.rfind("morvane-run: " + out + ": libx265 starts threads of its own", 0), 0u) << err;
        EXPECT_FALSE(fs::exists(path(out)));
      }
      EXPECT_TRUE(temporaries(*this).empty());
      fs::remove(path(out));
    }
  }
  // with enough, x265 too
  EXPECT_EQ(capture(limited(uid, program, 200, "-q hevc.mkv out.mkv")), "0\n") << slurp(path("err.txt"));
}

// A track's table of 32-bit entries (stco: chunk offsets, stsz: sample
// sizes) in the first track, every entry moved by `by`: an index that lies.
std::string lying_index(std::string mp4, const std::string &box, int32_t by) {
  const size_t at = mp4.find(box);
  const size_t count_at = at + (box == "stsz" ? 12 : 8), first = count_at + 4;
  auto get = [&](size_t i) {
    return uint32_t(uint8_t(mp4[i])) << 24 | uint32_t(uint8_t(mp4[i + 1])) << 16 | uint32_t(uint8_t(mp4[i + 2])) << 8 |
           uint8_t(mp4[i + 3]);
  };
  for (uint32_t k = 0; k < get(count_at); k++) {
    const uint32_t v = get(first + 4 * k) + uint32_t(by);
    for (int i = 0; i < 4; i++) mp4[first + 4 * k + i] = char(v >> (24 - 8 * i));
  }
  return mp4;
}


TEST_F(MorvaneRun, VideoMessagesSayWhatIsWrong) {
  // large enough that its index, at the end, lies beyond what a pipe's reader can keep of its start
  ffmpeg(*this, "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -qp 0 -preset ultrafast "
                "-c:a aac end.mp4");
  ffmpeg(*this, "-i end.mp4 -c copy -movflags +faststart fast.mp4");
  ffmpeg(*this, "-i end.mp4 -c copy clip.ts");
  ffmpeg(*this, "-i end.mp4 -c copy clip.mkv");
  ffmpeg(*this, "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 -c:v mpeg2video clip.mpg");
  for (const char *f : {"clip.ts", "clip.mkv"}) {
    const std::string b = slurp(path(f));
    spit(std::string("start-cut") + fs::path(f).extension().string(), b.substr(b.size() / 10));
  }
  const std::string fast = slurp(path("fast.mp4")), end = slurp(path("end.mp4"));
  spit("cut-index.mp4", end.substr(0, end.size() * 6 / 10));  // its index is at the end
  spit("lying-offsets.mp4", lying_index(fast, "stco", 1000));
  spit("lying-sizes.mp4", lying_index(fast, "stsz", 500));
  const std::string unreadable = "no frame of its h264 video decodes: the file's start may be cut off, or its index wrong";
  struct Case {
    std::string args, message;  // the message's start
  } cases[] = {
      {"start-cut.ts out.mkv", "morvane-run: start-cut.ts: " + unreadable},
      {"start-cut.mkv out.mkv", "morvane-run: start-cut.mkv: not a picture or video morvane-run reads"},
      {"lying-offsets.mp4 out.mkv", "morvane-run: lying-offsets.mp4: " + unreadable},
      {"lying-sizes.mp4 out.mkv", "morvane-run: lying-sizes.mp4: " + unreadable},
      {"cat end.mp4 | - out.mkv", "morvane-run: <stdin>: an MP4 or MOV whose index (moov) comes after its media cannot be read "
                             "from a pipe: give its file name, or remake it with -movflags +faststart"},
      {"cut-index.mp4 out.mkv", "morvane-run: cut-index.mp4: an MP4 or MOV without its index (moov): the file is cut short, "
                                "or its writing was never finished\n"},
      {"fast.mp4 /dev/full", "morvane-run: /dev/full: write failed: No space left on device\n"},
      {"--format mp4 fast.mp4 /dev/full", "morvane-run: /dev/full: write failed: No space left on device\n"},
      {"--format gxf clip.mpg /dev/full",
       "morvane-run: /dev/full: the gxf container must go back in its file to finish it, which a pipe or a device cannot: "
       "write it to a file, or give --format mkv, nut, ts or mp4 (written fragmented)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = c.args.rfind("cat ", 0) == 0 ? piped_run(*this, c.args) : run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(path("out.mkv")));
  }
  // from a pipe, an MP4 whose index comes first is read
  const Result r = piped_run(*this, "cat fast.mp4 | -q - piped.mkv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(frame_count(*this, "piped.mkv"), 50);
}

}  // namespace
}  // namespace morvane::test
