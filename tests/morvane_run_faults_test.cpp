// morvane-run under faults: signals mid-run, replaced files and links, too
// few threads, damaged and hostile input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "run_support.h"

namespace morvane::test {
namespace {

const std::string program = "'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "'";

std::vector<std::string> temporaries(const MorvaneRun &t) {
  std::vector<std::string> left;
  for (const std::string &f : t.files())
    if (f.size() > 1 && f[0] == '.') left.push_back(f);
  return left;
}

TEST_F(MorvaneRun, ASignalLeavesNoTemporaryFile) {
  std::string frame(8 * 8 * 3 / 2, '\x80');
  std::string clip = "YUV4MPEG2 W8 H8 F25:1 C420jpeg\n";
  for (int i = 0; i < 3; i++) clip += "FRAME\n" + frame;
  spit("in.y4m", clip);
  for (const char *sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    // The stream stays open, so the output is still a temporary when the signal comes.
    const std::string status = capture_refused("{ (cat in.y4m; sleep 3) | " + program + " - out.y4m & } >/dev/null 2>&1; pid=$!; sleep 0.5; kill -" + sig +
                                       " $pid; wait $pid; echo $?");
    EXPECT_EQ(status, std::to_string(128 + (std::string(sig) == "INT" ? 2 : std::string(sig) == "TERM" ? 15 : 1)) + "\n")
        << "ended by the signal";
    EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(path("out.y4m")));
  }
}

TEST_F(MorvaneRun, ReplacingAFileKeepsItsModeAndFollowsLinks) {
  spit("in.png", encode_png(test_picture(6, 4)));
  for (mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    spit("out.png", "old");
    ::chmod(path("out.png").c_str(), mode);
    ASSERT_EQ(run("in.png out.png").status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 6);
  }
  // a new file: 0666 less the umask
  for (const char *mask : {"022", "077", "002", "0"}) {
    SCOPED_TRACE(mask);
    fs::remove(path("new.png"));
    capture(std::string("umask ") + mask + "; " + program + " in.png new.png");
    struct stat st;
    ASSERT_EQ(::stat(path("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mode_t(std::stoi(mask, nullptr, 8)));
  }
  // a link is written through, and stays a link
  fs::create_directories(path("real"));
  spit("real/target.png", "old");
  fs::create_symlink("real/target.png", path("link.png"));
  ASSERT_EQ(run("in.png link.png").status, 0);
  EXPECT_TRUE(fs::is_symlink(path("link.png")));
  EXPECT_EQ(read_png_ffmpeg(*this, "real/target.png").width, 6);
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

TEST_F(MorvaneRun, ALongOutputNameStillGetsATemporary) {
  spit("in.png", encode_png(test_picture(3, 3)));
  const std::string name = std::string(251, 'n') + ".png";  // 255 bytes: the most a name may have
  const Result r = run("in.png " + name);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_png_ffmpeg(*this, name).width, 3);
}

#ifndef MORVANE_SANITIZED  // the sanitizers' shadow memory needs more address space than this limit leaves
TEST_F(MorvaneRun, FewerThreadsThanAskedForStillTint) {
  const Image in = test_picture(64, 48);
  spit("in.png", encode_png(in));
  // 64 threads of 8 MB stacks do not fit in 200 MB of address space
  const std::string out = capture("ulimit -v 200000; " + program + " --threads 64 in.png out.png 2>&1; echo status $?");
  EXPECT_EQ(out, "status 0\n");
  const Image tinted = as_image(read_png_ffmpeg(*this, "out.png"));
  EXPECT_EQ(tinted.width, 64);
  const ModelError e = against_model(in, tinted, sepia);
  EXPECT_LE(e.worst, 1.5) << e;
}

// 8000x8000 of one colour: 180 KB of file, 512 MB of samples held whole
std::string big_png(const std::string &after_pixels) {
  const std::string row = std::string(1, '\0') + std::string(8000 * 3, '\x40');
  std::string raw;
  for (int y = 0; y < 8000; y++) raw += row;
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(8000, 8000, 8, 2) + png_idat(raw) + after_pixels +
         png_chunk("IEND", "");
}

TEST_F(MorvaneRun, APictureIsTintedInStripsInMemoryByItsWidth) {
  spit("big.png", big_png(""));
  const std::string out = capture("ulimit -v 400000; " + program + " big.png o.png 2>&1; echo status $?");
  EXPECT_EQ(out, "status 0\n");
  EXPECT_EQ(capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 o.png"), "8000,8000\n");
  // One flat grey, 64, tinted sepia: every pixel the same, the model's value.
  // Each channel of it lies well inside its level, so the host's steps of
  // 1/4096 cannot round it another way.
  const auto want = model({64 / 255.0, 64 / 255.0, 64 / 255.0}, sepia);
  uint8_t expected[3];
  for (int c = 0; c < 3; c++) {
    const double level = want[c] * 255;
    ASSERT_GT(std::abs(level - std::floor(level) - 0.5), 0.1) << "channel " << c << ": " << level;
    expected[c] = uint8_t(std::lround(level));
  }
  int width = 0, height = 0, rows = 0, wrong_rows = 0, first_wrong = -1;
  const bool read = read_png_rows_spng(path("o.png"), width, height, [&](int y, const uint8_t *rgb) {
    rows++;
    for (int x = 0; x < width; x++)
      if (std::memcmp(rgb + 3 * x, expected, 3) != 0) {
        if (wrong_rows++ == 0) first_wrong = y;
        break;
      }
  });
  ASSERT_TRUE(read) << "libspng reads o.png";
  EXPECT_EQ(rows, 8000);
  EXPECT_EQ(wrong_rows, 0) << "first at row " << first_wrong << "; every pixel should be " << int(expected[0]) << ","
                           << int(expected[1]) << "," << int(expected[2]);
}

TEST_F(MorvaneRun, APictureTooLargeForMemoryIsNamedWithItsSize) {
  // text after the pixels: the picture is held whole, to write the text first
  spit("big.png", big_png(png_chunk("tEXt", std::string("Comment\0late", 12))));
  const std::string out = capture_refused("ulimit -v 400000; " + program + " big.png o.png 2>&1; echo status $?");
  EXPECT_EQ(out, "morvane-run: big.png: not enough memory for a 8000x8000 picture\nstatus 1\n");
  EXPECT_FALSE(fs::exists(path("o.png")));
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

TEST_F(MorvaneRun, AHugeClaimInAShortStreamTakesNoHugeMemory) {
  // 18000x18000 would be 486 MB a frame and 1.9 GB of YC pixels. Two
  // threads, so that the stacks of a pool as large as the machine's cores
  // do not take the room under the limit.
  spit("h.y4m", "YUV4MPEG2 W18000 H18000 F25:1 C420jpeg\nFRAME\n" + std::string(1000, '\x80'));
  const std::string out = capture_refused("ulimit -v 300000; " + program + " --threads 2 h.y4m o.y4m 2>&1; echo status $?");
  EXPECT_EQ(out, "morvane-run: h.y4m: frame 1: truncated\nstatus 1\n");
  EXPECT_FALSE(fs::exists(path("o.y4m")));
}
#endif

// A PNG of the given chunks after the signature.
std::string png_of(const std::string &chunks) { return std::string("\x89PNG\r\n\x1a\n", 8) + chunks; }

TEST_F(MorvaneRun, ADamagedPngIsRefusedByName) {
  const std::string rgb = png_ihdr(2, 2, 8, 2), row = std::string(1, '\0') + std::string(6, '\x40'),
                    idat = png_idat(row + row), end = png_chunk("IEND", "");
  std::string bad_ihdr = rgb;
  bad_ihdr[bad_ihdr.size() - 1] ^= 1;
  struct Case {
    std::string name, bytes, output, reason;
  } cases[] = {
      {"ihdr.png", png_of(bad_ihdr + idat + end), "o.png", "PNG chunk IHDR: CRC mismatch: the file is damaged"},
      {"critical.png", png_of(rgb + png_chunk("ZZZZ", "x") + idat + end), "o.png", "PNG: unknown critical chunk 'ZZZZ': this PNG needs a reader that knows it"},
      {"palette.png", png_of(png_ihdr(2, 2, 8, 3) + png_idat(std::string(2 * 3, '\0')) + end), "o.png",
       "PNG: a palette picture without its palette (no PLTE chunk)"},
      {"noidat.png", png_of(rgb + end), "o.png", "PNG: no image data (no IDAT chunk)"},
      {"wide.png", png_of(png_ihdr(3000000, 1, 8, 2) + png_idat(std::string(1 + 9000000, '\0')) + end), "o.jpg",
       "a JPEG holds at most 65500x65500 pixels, not 3000000x1 (o.jpg)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(c.name, c.bytes);
    const Result r = run_refused(c.name + " " + c.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane-run: " + c.name + ": " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(path(c.output)));
  }
  // a damaged ancillary chunk is skipped, with a word
  std::string text = png_chunk("tEXt", std::string("Author\0Someone", 14));
  text[text.size() - 1] ^= 1;
  spit("text.png", png_of(rgb + text + idat + end));
  const Result r = run("text.png o.png");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvane-run: text.png: PNG chunk tEXt has a wrong CRC: skipped\n");
  EXPECT_EQ(exiftool_tag(*this, "o.png", "PNG:Author"), "");
  EXPECT_EQ(read_png_ffmpeg(*this, "o.png").width, 2);
}

TEST_F(MorvaneRun, ReadersRefuseDamageAndAcceptWhatIsValid) {
  // a flat picture, arithmetic-coded: a few hundred bytes for 16 million pixels
  spit("flat.pgm", "P5\n4096 4096\n255\n" + std::string(4096 * 4096, '\x80'));
  capture("cjpeg -arithmetic -grayscale flat.pgm >flat.jpg");
  fs::remove(path("flat.pgm"));
  ASSERT_LT(fs::file_size(path("flat.jpg")), 4096u);
  const Result flat = run("flat.jpg flat.png");
  EXPECT_EQ(flat.status, 0) << flat.err;
  const std::string jpeg = slurp(path("flat.jpg"));
  // the image data's CRC wrong, the data itself sound
  std::string stale = png16_bytes(4, 4, 3, std::vector<uint16_t>(4 * 4 * 3, 0x1234));
  stale[stale.find("IEND") - 5] ^= 0x5A;  // the last byte of the IDAT chunk's CRC
  struct Case {
    std::string name, bytes, reason;
  } cases[] = {
      {"head.jpg", jpeg.substr(0, 30), "JPEG"},
      {"stale.png", stale, "PNG chunk IDAT: CRC mismatch"},
      {"dir.png", "", "Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "dir.png")
      fs::create_directories(path(c.name));
    else
      spit(c.name, c.bytes);
    const Result r = run_refused(c.name + " out.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.name + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

std::string small_stream() {
  return "YUV4MPEG2 W8 H8 F25:1 C420jpeg\nFRAME\n" + std::string(96, '\x80');
}

TEST_F(MorvaneRun, AFullDiskIsAFailureThatNamesTheTarget) {
  spit("in.png", encode_png(test_picture(8, 8)));
  spit("in.y4m", small_stream());
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -c:v ffv1 in.mkv");
  struct Case {
    std::string args, message;
  } cases[] = {
      {"in.png /dev/full", "morvane-run: /dev/full: write failed: No space left on device\n"},
      {"in.mkv /dev/full", "morvane-run: /dev/full: write failed: No space left on device\n"},
      {"--format jpeg in.png - >/dev/full", "morvane-run: <stdout>: write failed: No space left on device\n"},
      {"in.y4m /dev/full", "morvane-run: /dev/full: write failed: No space left on device\n"},
      {"in.y4m - >/dev/full", "morvane-run: <stdout>: write failed: No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run_refused(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST_F(MorvaneRun, AStreamIsKnownByItsContentNotItsName) {
  spit("in.y4m", small_stream());
  spit("UPPER.Y4M", small_stream());
  spit("picture.y4m", encode_png(test_picture(4, 4)));
  const auto [u, v] = tint_chroma(0.299, 0.114, 8, false);
  struct Case {
    const char *args, *out;
  } cases[] = {{"UPPER.Y4M OUT.Y4M", "OUT.Y4M"},
               {"/dev/stdin o.y4m <in.y4m", "o.y4m"},
               {"/dev/fd/3 o.y4m 3<in.y4m", "o.y4m"},
               {"- /dev/stdout <in.y4m >o.y4m", "o.y4m"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(path(c.out));
    const Result r = run(std::string("--quiet ") + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // grey 128 keeps its luma and takes the sepia tint's chroma
    const Planes p = first_frame(*this, c.out, "yuv420p", 8, 8, 8, 1, 1);
    EXPECT_EQ(p.y, std::vector<uint16_t>(64, 0x80));
    EXPECT_EQ(p.u, std::vector<uint16_t>(16, uint16_t(u)));
    EXPECT_EQ(p.v, std::vector<uint16_t>(16, uint16_t(v)));
  }
  fs::remove(path("o.y4m"));
  const Result r = run_refused("picture.y4m o.y4m");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: picture.y4m: a PNG picture goes to a PNG or JPEG output, not YUV4MPEG2\n");
}

}  // namespace
}  // namespace morvane::test

namespace morvane::test {
namespace {

TEST_F(MorvaneRun, CommandLineEdges) {
  spit("-dash.png", encode_png(test_picture(4, 4)));
  spit("bad.png", "not a picture");
  fs::copy_file(MORVANE_PLUGIN_PATH, path("morvane.so"));
  struct Case {
    std::string args;
    int status;
    std::string err;
    std::vector<std::string> written;  // what the folder gains, and nothing else
  } cases[] = {
      // -- ends the options
      {"-- -dash.png out.png", 0, "", {"out.png"}},
      // a bare plug-in name is a file in this folder, not a library on the loader's path
      {"--plugin morvane.so -- -dash.png out2.png", 0, "", {"out2.png"}},
      // a device that never ends is refused from its first byte
      {"/dev/zero zero.png", 1, "morvane-run: /dev/zero: not a PNG or JPEG picture\n", {}},
      // batch errors on lines of their own, no blank ones, the others still done
      {"-o done bad.png -- -dash.png", 1, "morvane-run: bad.png: not a PNG or JPEG picture\n",
       {"done/", "done/-dash.png"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::vector<std::string> want = listing();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    want.insert(want.end(), c.written.begin(), c.written.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(), want);
  }
  EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 4);
  EXPECT_EQ(read_png_ffmpeg(*this, "done/-dash.png").width, 4);
}

}  // namespace
}  // namespace morvane::test
