// morvane-run under faults: signals mid-run, replaced files and links, too
// few threads, damaged and hostile input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <jpeglib.h>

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
  // A limit on address space counts every thread's stack (8 MB each by the
  // system's default) as well as the rows in flight: four threads, whatever
  // the machine has, so that what is measured is the strips.
  const std::string out = capture("ulimit -v 400000; " + program + " --threads 4 big.png o.png 2>&1; echo status $?");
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
  // the image data damaged and its CRC made right, as a faulty writer would
  // leave it: its first deflate block of the reserved type, which inflating refuses
  std::string garbled = png16_bytes(4, 4, 3, std::vector<uint16_t>(4 * 4 * 3, 0x1234));
  const size_t idat = garbled.find("IDAT"), idat_length = size_t(uint8_t(garbled[idat - 2])) << 8 | uint8_t(garbled[idat - 1]);
  garbled[idat + 4 + 2] = char(garbled[idat + 4 + 2] | 0x06);  // after the 2-byte zlib header: BTYPE 11
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(garbled.data() + idat), uInt(4 + idat_length));
  for (int i = 0; i < 4; i++) garbled[idat + 4 + idat_length + size_t(i)] = char(crc >> (24 - 8 * i));
  struct Case {
    std::string name, bytes, reason;
  } cases[] = {
      {"head.jpg", jpeg.substr(0, 30), "JPEG"},
      {"stale.png", stale, "PNG chunk IDAT: CRC mismatch"},
      {"garbled.png", garbled, "PNG data"},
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

// What a run may not do to the user's files: replace an input, replace what
// -n keeps, send several outputs down one pipe or picture data to a terminal.
namespace morvane::test {
namespace {

const std::string usage_hint = " (try 'morvane-run --help')\n";

TEST_F(MorvaneRun, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  spit("a.png", encode_png(test_picture(6, 4)));
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=32x24:rate=25 -frames:v 5 -c:v ffv1 c.mkv");
  fs::create_hard_link(path("a.png"), path("hard.png"));
  fs::create_symlink("a.png", path("soft.png"));
  const std::string picture = slurp(path("a.png")), video = slurp(path("c.mkv"));
  const std::vector<std::string> before = files();
  const std::string ending = ": give another output, or --in-place to replace it";
  struct Case {
    std::string args, message;
  } cases[] = {
      {"a.png a.png", "a.png would replace the input a.png"},
      {"a.png ./a.png", "./a.png would replace the input a.png"},
      {"c.mkv ./c.mkv", "./c.mkv would replace the input c.mkv"},
      {"a.png hard.png", "hard.png would replace the input a.png (the same file)"},
      {"a.png soft.png", "soft.png would replace the input a.png"},
      {"-o . c.mkv a.png", "./c.mkv would replace the input c.mkv"},
      {"a.png - >>a.png", "<stdout> would replace the input a.png (the same file)"},
      {"--contact-sheet a.png a.png", "a.png would replace the input a.png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "morvane-run: " + c.message + ending + usage_hint);
    EXPECT_EQ(files(), before) << "nothing written";
    EXPECT_EQ(slurp(path("a.png")), picture);
    EXPECT_EQ(slurp(path("c.mkv")), video);
  }
  // --in-place: the tinted picture in its place, as it would be anywhere else
  ASSERT_EQ(run("a.png elsewhere.png").status, 0);
  const Result in_place = run("--in-place a.png a.png");
  ASSERT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(slurp(path("a.png")), slurp(path("elsewhere.png")));
  EXPECT_NE(slurp(path("a.png")), picture);
  // a hard link gets a file of its own; the input keeps the original under its name
  spit("b.png", picture);
  fs::create_hard_link(path("b.png"), path("b-link.png"));
  ASSERT_EQ(run("--in-place b.png b-link.png").status, 0);
  EXPECT_EQ(slurp(path("b.png")), picture);
  EXPECT_EQ(slurp(path("b-link.png")), slurp(path("elsewhere.png")));
}

TEST_F(MorvaneRun, NoClobberLeavesExistingOutputsAlone) {
  spit("a.png", encode_png(test_picture(6, 4)));
  spit("b.png", encode_png(test_picture(5, 3)));
  spit("out.png", "old");
  fs::create_directories(path("done"));
  spit("done/a.png", "old");
  fs::create_directories(path("out"));
  spit("out/contact-sheet.png", "old");
  const std::string picture = slurp(path("a.png"));
  struct Case {
    std::string args, err, kept, written;
  } cases[] = {
      {"-n a.png out.png", "morvane-run: out.png: exists, left alone (--no-clobber)\n", "out.png", ""},
      {"--no-clobber a.png a.png", "morvane-run: a.png: exists, left alone (--no-clobber)\n", "", ""},
      {"-n -o done a.png b.png", "morvane-run: done/a.png: exists, left alone (--no-clobber)\n", "done/a.png", "done/b.png"},
      {"-n a.png new.png", "", "", "new.png"},
      {"-n", "morvane-run: out/contact-sheet.png: exists, left alone (--no-clobber)\n", "out/contact-sheet.png", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    if (!c.kept.empty()) EXPECT_EQ(slurp(path(c.kept)), "old");
    if (!c.written.empty()) EXPECT_GT(read_png_ffmpeg(*this, c.written).width, 0) << c.written;
    EXPECT_EQ(slurp(path("a.png")), picture);
  }
}

TEST_F(MorvaneRun, SeveralOutputsToOnePipeOrOnePipeForSeveralAreRefused) {
  spit("a.png", encode_png(test_picture(6, 4)));
  const std::string to_a_stream = "morvane-run: --preset all writes a file for each preset: give OUTPUT a file's name, not ";
  const std::string read_once =
      " would be read for each of the run's outputs, and standard input or a pipe can be read only once: give a file's name";
  // the run between what feeds it and what it feeds, its status kept apart from the pipeline's
  struct Case {
    std::string before, args, after, err;
  } cases[] = {
      {"", "--preset all --format png a.png -", ">x", to_a_stream + "<stdout>" + usage_hint},
      {"", "--preset all --format png a.png -", "| cat >x", to_a_stream + "<stdout>" + usage_hint},
      {"", "--preset all a.png /dev/stdout", ">x", to_a_stream + "/dev/stdout" + usage_hint},
      {"cat a.png |", "--preset all - out.png", "", "morvane-run: <stdin>" + read_once + usage_hint},
      {"", "--preset all - out.png <a.png", "", "morvane-run: <stdin>" + read_once + usage_hint},
      {"cat a.png |", "--preset all /dev/stdin out.png", "", "morvane-run: /dev/stdin" + read_once + usage_hint},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before + " " + c.args + " " + c.after);
    fs::remove(path("x"));
    capture(c.before + " { " + program + " " + c.args + " 2>err.txt; echo $? >status.txt; } " + c.after);
    EXPECT_EQ(slurp(path("status.txt")), "2\n");
    EXPECT_EQ(slurp(path("err.txt")), c.err);
    fs::remove(path("err.txt"));
    fs::remove(path("status.txt"));
    std::vector<std::string> left = files();
    std::erase(left, "x");
    EXPECT_EQ(left, std::vector<std::string>{"a.png"}) << "nothing written";
    if (fs::exists(path("x"))) EXPECT_EQ(fs::file_size(path("x")), 0u);
  }
  // a file behind /dev/stdin is read again for each preset
  const Result r = run("--preset all /dev/stdin out.png <a.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_png_ffmpeg(*this, "out-lapis.png").width, 6);
}

TEST_F(MorvaneRun, PictureDataIsNotWrittenToATerminal) {
  spit("a.png", encode_png(test_picture(6, 4)));
  // script gives the program a pseudo-terminal for its standard streams
  auto on_terminal = [&](const std::string &args) {
    return capture("script -qec \"" + program + " " + args + "\" /dev/null; echo \"status $?\"");
  };
  const std::string refused = "morvane-run: <stdout> is a terminal: morvane-run writes no picture or video data to one; "
                              "redirect it to a file or a pipe, or give --force (try 'morvane-run --help')\r\nstatus 2\n";
  EXPECT_EQ(on_terminal("a.png -"), refused);
  EXPECT_EQ(on_terminal("--format jpeg a.png -"), refused);
  EXPECT_NE(on_terminal("a.png /dev/tty").find("/dev/tty is a terminal"), std::string::npos);
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  // --force, or standard output sent elsewhere, writes
  EXPECT_NE(on_terminal("--force a.png -").find("PNG"), std::string::npos);
  EXPECT_EQ(on_terminal("a.png - >t.png"), "status 0\n");
  EXPECT_EQ(read_png_ffmpeg(*this, "t.png").width, 6);
  EXPECT_EQ(on_terminal("--list-presets").find("sepia"), 0u) << "text goes to a terminal as ever";
}

TEST_F(MorvaneRun, ANameTooLongIsToldPlainly) {
  spit("a.png", encode_png(test_picture(3, 3)));
  const std::string name = std::string(252, 'n') + ".png", folder = std::string(256, 'd');
  struct Case {
    std::string args, err;
  } cases[] = {
      {"a.png " + name, "morvane-run: " + name + ": the name is too long: 256 bytes, where the file system holds at most 255\n"},
      {"-o " + folder + " a.png",
       "morvane-run: " + folder + "/a.png: the name is too long: 256 bytes, where the file system holds at most 255\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.substr(0, 20));
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  }
}

// Every output through the synced rename: the temporary's bytes reach the
// disk before the name points at them, and the folder holding the name
// after, as strace sees the calls.
bool strace_works(const MorvaneRun &t) { return t.capture("strace -o /dev/null true && echo yes") == "yes\n"; }

// strace following every thread; LeakSanitizer, which cannot work under
// ptrace, kept out of a sanitized build's way.
const std::string strace = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f --seccomp-bpf -qq ";

void make_sync_inputs(MorvaneRun &t) {
  t.spit("in.png", encode_png(test_picture(8, 8)));
  // text after the pixels: the picture is held whole and written at once
  const std::string png = encode_png(test_picture(8, 8));
  t.spit("late.png", png.substr(0, png.size() - 12) + png_chunk("tEXt", std::string("Comment\0late", 12)) +
                         png.substr(png.size() - 12));
  t.spit("in.y4m", "YUV4MPEG2 W8 H8 F25:1 C420jpeg\nFRAME\n" + std::string(96, '\x80'));
  t.capture("ffmpeg -v error -f lavfi -i testsrc2=size=32x24:rate=25 -frames:v 5 -c:v ffv1 in.mkv");
}

TEST_F(MorvaneRun, AnOutputIsSyncedBeforeItsRenameAndItsFolderAfter) {
  if (!strace_works(*this)) GTEST_SKIP() << "strace cannot trace here";
  make_sync_inputs(*this);
  for (const char *args : {"in.png out.png", "late.png out.png", "in.y4m out.y4m", "in.mkv out.mkv"}) {
    SCOPED_TRACE(args);
    const std::string out = std::string(args).substr(std::string(args).find(' ') + 1);
    capture(strace + "-y -o trace.txt -e trace=fsync,fdatasync,rename,renameat,renameat2 " + program +
            " " + args);
    std::vector<std::string> calls;
    std::istringstream trace(slurp(path("trace.txt")));
    for (std::string line; std::getline(trace, line);)  // the pid and its padding off
      calls.push_back(line.substr(std::min(line.size(), line.find_first_not_of(' ', line.find(' ')))));
    // rename("[DIR/].out.png.XXXXXX", "[DIR/]out.png") = 0
    const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string &c) {
      return c.rfind("rename", 0) == 0 && c.find(out + "\") = 0") != std::string::npos;
    });
    ASSERT_NE(rename, calls.end()) << slurp(path("trace.txt"));
    const size_t quote = rename->find('"');
    const std::string temp = fs::path(rename->substr(quote + 1, rename->find('"', quote + 1) - quote - 1)).filename();
    EXPECT_EQ(temp.rfind("." + out + ".", 0), 0u) << temp;
    // fsync(4</DIR/.out.png.XXXXXX>) = 0, strace -y giving the descriptor's file
    auto synced = [](const std::string &c, const std::string &file) {
      return (c.rfind("fsync(", 0) == 0 || c.rfind("fdatasync(", 0) == 0) && c.find("<" + file + ">) = 0") != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(calls.begin(), rename, [&](const std::string &c) { return synced(c, path(temp)); }))
        << "the temporary synced before the rename\n" << slurp(path("trace.txt"));
    EXPECT_TRUE(std::any_of(rename, calls.end(), [&](const std::string &c) { return synced(c, dir_.string()); }))
        << "the folder synced after it\n" << slurp(path("trace.txt"));
    fs::remove(path("trace.txt"));
  }
  // standard output redirected to a file is synced too
  capture(strace + "-y -o trace.txt -e trace=fsync " + program + " in.png - >redirected.png");
  EXPECT_NE(slurp(path("trace.txt")).find("fsync(1<" + path("redirected.png") + ">) = 0"), std::string::npos)
      << slurp(path("trace.txt"));
}

TEST_F(MorvaneRun, AFailedSyncLeavesTheOldFileAndNoTemporary) {
  if (!strace_works(*this)) GTEST_SKIP() << "strace cannot trace here";
  make_sync_inputs(*this);
  // the first sync (the temporary's) fails: the target is not replaced
  for (const char *args : {"in.png out.png", "late.png out.png", "in.y4m out.y4m", "in.mkv out.mkv"}) {
    SCOPED_TRACE(args);
    const std::string out = std::string(args).substr(std::string(args).find(' ') + 1);
    spit(out, "old");
    const std::string status = capture(strace + "-o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1 " +
                                       program + " " + args + " 2>err.txt; echo $?");
    EXPECT_EQ(status, "1\n");
    EXPECT_EQ(slurp(path("err.txt")), "morvane-run: " + out + ": write failed: Input/output error\n");
    EXPECT_EQ(slurp(path(out)), "old");
    EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
    fs::remove(path(out));
  }
  // the folder's sync (the second) fails: the file is in place, and the run says the rename may not last
  spit("out.png", "old");
  const std::string status = capture(strace + "-o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=2 " +
                                     program + " in.png out.png 2>err.txt; echo $?");
  EXPECT_EQ(status, "1\n");
  EXPECT_EQ(slurp(path("err.txt")), "morvane-run: out.png: cannot sync the folder: Input/output error\n");
  EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 8);
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvane::test

// Hostile metadata: chunks that inflate far past what they take in the file,
// or that come by the hundred thousand, cost the memory of what is kept.
namespace morvane::test {
namespace {

// A command run in the test's folder: its exit status, its standard error
// and the most memory it held (wait4 counts the shell's children too).
struct Measured {
  int status;
  std::string err;
  long peak_mb;
};

Measured measure(const MorvaneRun &t, const std::string &command) {
  const std::string err = t.path("stderr.txt");
  const std::string full = "cd '" + t.dir_.string() + "' && " + command + " 2>'" + err + "'";
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Measured m{WIFEXITED(status) ? WEXITSTATUS(status) : -1, MorvaneRun::slurp(err), usage.ru_maxrss / 1024};
  fs::remove(err);
  return m;
}

std::string deflated(const std::string &bytes) {
  uLongf size = compressBound(uLong(bytes.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(bytes.data()), uLong(bytes.size()), 9);
  z.resize(size);
  return z;
}

// Deflated data that inflates to 256 MB of one letter: 250 KB of it.
const std::string &deflate_bomb() {
  static const std::string bomb = [] {
    const std::string block(1 << 20, 'A');
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    char buffer[1 << 16];
    for (int i = 0; i < 256; i++) {
      const int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.data()));
      z.avail_in = uInt(block.size());
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

// The chunk types of a PNG in order, walked here rather than by a decoder.
std::vector<std::string> chunk_types(const std::string &png) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto *p = reinterpret_cast<const unsigned char *>(png.data()) + at;
    types.push_back(png.substr(at + 4, 4));
    at += 12 + (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  }
  return types;
}

// A 4x4 picture with `chunks` before its pixels or after them.
std::string png_with(const std::string &chunks, bool after_pixels) {
  const std::string row = std::string(1, '\0') + std::string(12, '\x40');
  const std::string idat = png_idat(row + row + row + row);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(4, 4, 8, 2) + (after_pixels ? idat + chunks : chunks + idat) +
         png_chunk("IEND", "");
}

#ifdef MORVANE_SANITIZED
constexpr long peak_limit_mb = 400;  // on top: the sanitizers' own, and ASan's quarantine of freed memory (256 MB at most)
#else
constexpr long peak_limit_mb = 120;  // the program's own, some 33 MB, and what little it keeps
#endif

TEST_F(MorvaneRun, ChunkBombsAreSkippedByNameInBoundedMemory) {
  const std::string &bomb = deflate_bomb();
  const std::string text_kinds[] = {"tEXt", "zTXt", "iTXt"};
  std::string many;  // 100,000 text chunks
  for (int i = 0; i < 100000; i++) many += png_chunk("tEXt", "k" + std::to_string(i) + std::string(1, '\0') + "v");
  struct Bomb {
    std::string kind, chunk, warning;
  } bombs[] = {
      {"zTXt", png_chunk("zTXt", std::string("Bomb\0\0", 6) + bomb), "PNG chunk zTXt 'Bomb' holds more than 16 MB: skipped"},
      {"iCCP", png_chunk("iCCP", std::string("ICC profile\0\0", 13) + bomb),
       "PNG chunk iCCP 'ICC profile' holds more than 16 MB: skipped"},
      {"iTXt", png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + bomb),
       "PNG chunk iTXt 'XML:com.adobe.xmp' holds more than 16 MB: skipped"},
      {"tEXt", many, "PNG: 100000 text and palette chunks, of which the first 1000 are kept: the other 99000 skipped"},
      // a vendor's chunk, safe to copy, is copied as its bytes: held to the same limit
      {"vnBg", png_chunk("vnBg", std::string(20 << 20, 'B')), "PNG chunk vnBg holds more than 16 MB: skipped"},
  };
  for (const Bomb &b : bombs)
    for (bool after : {false, true})
      for (bool piped : {false, true}) {
        SCOPED_TRACE(b.kind + (after ? " after the pixels" : " before the pixels") + (piped ? ", piped" : ""));
        spit("bomb.png", png_with(b.chunk, after));
        const Measured m = measure(*this, piped ? "cat bomb.png | " + program + " - out.png" : program + " bomb.png out.png");
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(m.err, "morvane-run: " + std::string(piped ? "<stdin>" : "bomb.png") + ": " + b.warning + "\n");
        EXPECT_LT(m.peak_mb, peak_limit_mb);
        EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 4);
        const std::vector<std::string> types = chunk_types(slurp(path("out.png")));
        if (b.kind == "tEXt") {
          EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), 1000) << "the first thousand kept";
        } else {
          for (const std::string &kind : {b.kind, text_kinds[0], text_kinds[1], text_kinds[2]})
            EXPECT_EQ(std::count(types.begin(), types.end(), kind), 0) << kind;
        }
        fs::remove(path("out.png"));
      }
}

// What is kept is held to 16 MB in all: the chunk that would pass it is the one skipped.
TEST_F(MorvaneRun, MetadataIsKeptUpToItsLimit) {
  const std::string xmp(12 << 20, 'x');  // 12 MB each, compressed to little
  const std::string chunk = png_chunk("zTXt", std::string("First\0\0", 7) + deflated(xmp)) +
                            png_chunk("zTXt", std::string("Second\0\0", 8) + deflated(xmp));
  spit("two.png", png_with(chunk, false));
  const Measured m = measure(*this, program + " two.png out.png");
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.err, "morvane-run: two.png: PNG chunk zTXt 'Second' would take the metadata kept past 16 MB: skipped\n");
  EXPECT_EQ(exiftool_tag(*this, "out.png", "PNG:First").size(), xmp.size());
  EXPECT_EQ(exiftool_tag(*this, "out.png", "PNG:Second"), "");
}

// The ICC profile as libjpeg reads it from the file's APP2 markers; empty when there is none.
std::string icc_of_jpeg(const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return "";
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  JOCTET *icc = nullptr;
  unsigned int size = 0;
  std::string profile;
  if (jpeg_read_icc_profile(&cinfo, &icc, &size)) profile.assign(reinterpret_cast<char *>(icc), size);
  std::free(icc);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return profile;
}

TEST_F(MorvaneRun, AnIccProfileTooLargeForJpegIsDroppedByName) {
  const size_t most = 255 * size_t{65519};  // 255 APP2 markers, numbered in one byte
  for (size_t size : {most, most + 1}) {
    SCOPED_TRACE(size);
    std::string profile(size, '\0');
    for (size_t i = 0; i < size; i++) profile[i] = char(i * 7 + i / 65519);  // each marker's bytes unlike the others'
    spit("icc.png", png_with(png_chunk("iCCP", std::string("Big\0\0", 5) + deflated(profile)), false));
    const Result r = run("icc.png out.jpg");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_jpeg_libjpeg(path("out.jpg")).pixels.width, 4);
    if (size == most) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(icc_of_jpeg(path("out.jpg")) == profile) << "the profile whole, in order";
    } else {
      EXPECT_EQ(r.err, "morvane-run: out.jpg: JPEG cannot hold, not kept: ICC profile (over the 16 MB that 255 APP2 "
                       "markers hold)\n");
      EXPECT_EQ(icc_of_jpeg(path("out.jpg")), "");
    }
  }
}

}  // namespace
}  // namespace morvane::test

// The preview server: an upload goes through the same reader, and the
// server starts with the threads it gets.
namespace morvane::test {
namespace {

// A preview server started for a test, stopped with it.
class Server {
 public:
  Server(const MorvaneRun &t, const std::string &args) {
    pid_ = std::stoi(t.capture("{ " + program + " --serve --port 0 " + args + " >serve.txt 2>&1 & } ; echo $!"));
    for (int i = 0; i < 200 && port_.empty(); i++) {
      const std::string out = MorvaneRun::slurp(t.path("serve.txt"));
      const size_t at = out.find("http://127.0.0.1:");
      if (at != std::string::npos) port_ = out.substr(at + 17, out.find('/', at + 17) - at - 17);
      if (port_.empty()) usleep(50000);
    }
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string &port() const { return port_; }
  // The most memory the server has held so far.
  long peak_mb() const {
    std::istringstream status(MorvaneRun::slurp("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
  }

 private:
  pid_t pid_;
  std::string port_;
};

TEST_F(MorvaneRun, AChunkBombUploadedToThePreviewIsSkipped) {
  spit("bomb.png", png_with(png_chunk("zTXt", std::string("Bomb\0\0", 6) + deflate_bomb()), false));
  const Server server(*this, "");
  ASSERT_FALSE(server.port().empty()) << slurp(path("serve.txt"));
  const std::string url = "http://127.0.0.1:" + server.port() + "/api/upload?name=bomb.png";
  EXPECT_EQ(capture("curl -s -o answer.txt -w '%{http_code}' -H 'Content-Type: image/png' --data-binary @bomb.png '" + url + "'"), "200");
  EXPECT_NE(slurp(path("answer.txt")).find("bomb.png"), std::string::npos) << slurp(path("answer.txt"));
  EXPECT_LT(server.peak_mb(), peak_limit_mb);
}

// The preview serves on the calling thread: under a limit of three processes
// (threads count as processes) it still starts and answers.
TEST_F(MorvaneRun, APreviewStartsWithTheThreadsItGets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  const std::string serve = "{ setpriv --reuid=64999 --regid=64999 --clear-groups bash -c 'ulimit -u 3; exec " + program +
                            " --serve --port 0' >serve-limited.txt 2>&1 & pid=$!; "
                            "for i in $(seq 100); do grep -q 'preview is at' serve-limited.txt && break; sleep 0.1; done; "
                            "url=$(grep -o 'http://127.0.0.1:[0-9]*/' serve-limited.txt); "
                            "curl -s -o /dev/null -w '%{http_code}' \"${url}api/state\"; kill $pid; wait $pid 2>/dev/null; }";
  EXPECT_EQ(capture(serve), "200") << slurp(path("serve-limited.txt"));
}

}  // namespace
}  // namespace morvane::test
