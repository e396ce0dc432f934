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
#include <random>
#include <sstream>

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

// A YUV4MPEG2 stream of three 8x8 frames.
std::string small_y4m() {
  std::string clip = "YUV4MPEG2 W8 H8 F25:1 C420jpeg\n";
  for (int i = 0; i < 3; i++) clip += "FRAME\n" + std::string(8 * 8 * 3 / 2, '\x80');
  return clip;
}

// Every signal that ends the program but SIGKILL, at once, each to a run of
// its own whose output is still a temporary (the stream stays open). Job
// control on: a shell's background job otherwise starts with SIGINT and
// SIGQUIT ignored, which the program then keeps ignored.
TEST_F(MorvaneRun, ASignalLeavesNoTemporaryFile) {
  spit("in.y4m", small_y4m());
  const std::string signals = "HUP INT QUIT USR1 USR2 PIPE ALRM TERM XCPU XFSZ VTALRM PROF IO PWR RTMIN+1";
  spit("signals.sh", "set -m; ulimit -c 0; declare -A pid\n"
                     "for s in " + signals + "; do\n"
                     "  { (cat in.y4m; sleep 3) | " + program + " - \"out-$s.y4m\" & } >/dev/null 2>&1; pid[$s]=$!\n"
                     "done\n"
                     "sleep 0.5\n"
                     "for s in " + signals + "; do kill -s $s ${pid[$s]}; done\n"
                     "for s in " + signals + "; do wait ${pid[$s]}; echo \"$s $? $((128 + $(kill -l $s)))\"; done\n");
  const std::string out = capture_refused("bash signals.sh 2>/dev/null");
  std::istringstream lines(out);
  int seen = 0;
  for (std::string sig, status, expected; lines >> sig >> status >> expected; seen++)
    EXPECT_EQ(status, expected) << "SIG" << sig << " ends the run as it would have without the handler";
  EXPECT_EQ(seen, 15) << out;
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

// nohup's SIGHUP and the shell's trap '' INT: ignored when the run starts,
// so ignored throughout; the run goes on to write its output whole.
TEST_F(MorvaneRun, SignalsIgnoredAtTheStartStayIgnored) {
  spit("in.y4m", small_y4m());
  // a script of its own: the program's quoted path may hold any character but '
  spit("ignored.sh", "set -m\n"
                     "{ (cat in.y4m; sleep 1) | nohup " + program + " - hup.y4m & } >/dev/null 2>&1; a=$!\n"
                     "trap '' INT; { (cat in.y4m; sleep 1) | " + program + " - int.y4m & } >/dev/null 2>&1; b=$!\n"
                     "sleep 0.4; kill -HUP $a; kill -INT $b; wait $a; echo $?; wait $b; echo $?\n");
  const std::string out = capture("bash ignored.sh 2>/dev/null");
  EXPECT_EQ(out, "0\n0\n");
  for (const char *f : {"hup.y4m", "int.y4m"})
    EXPECT_EQ(capture(std::string("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 ") + f),
              "3\n")
        << f;
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

// A batch makes temporaries on several threads while the handler removes
// them: interrupted at random moments, it leaves none.
TEST_F(MorvaneRun, ABatchInterruptedAtAnyMomentLeavesNoTemporary) {
  const std::string picture = encode_png(test_picture(16, 16));
  std::string inputs;
  for (int i = 0; i < 300; i++) {
    spit("p" + std::to_string(i) + ".png", picture);
    inputs += " p" + std::to_string(i) + ".png";
  }
  std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < 8; round++) {
    const int ms = 20 + int(random() % 400);
    SCOPED_TRACE(testing::Message() << "SIGINT after " << ms << " ms");
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    spit("interrupt.sh", "set -m; { " + program + " -q -o out" + inputs + " 2>err.txt & } 2>/dev/null; p=$!; sleep " +
                             std::to_string(ms / 1000.0) + "; kill -INT $p; wait $p; echo $?\n");
    const std::string status = capture("bash interrupt.sh 2>/dev/null");
    EXPECT_TRUE(status == "130\n" || status == "0\n") << status << slurp(path("err.txt"));  // or done before the signal came
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(path("out")))
      if (e.path().filename().string()[0] == '.') left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// The limits the system enforces by signal, and a warning to a pipe no one
// reads: the run ends as the signal ends it, its temporary removed.
TEST_F(MorvaneRun, SignalsFromLimitsAndClosedPipesLeaveNoTemporary) {
  std::string clip = "YUV4MPEG2 W64 H64 F25:1 C420jpeg\n";
  for (int i = 0; i < 10; i++) clip += "FRAME\n" + std::string(64 * 64 * 3 / 2, '\x80');
  spit("in.y4m", clip);  // 60 KB
  // a file size limit of 4 KB: SIGXFSZ
  spit("xfsz.sh", "ulimit -f 4; exec " + program + " in.y4m out.y4m\n");
  EXPECT_EQ(capture_refused("bash xfsz.sh 2>/dev/null; echo $?"), "153\n");
  // a soft limit of a second of processor time, on an endless stream: SIGXCPU
  spit("xcpu.sh", "ulimit -S -t 1; exec " + program + " -q - out.mkv\n");
  EXPECT_EQ(capture("ffmpeg -v quiet -f lavfi -i testsrc2=size=640x480:rate=25 -t 600 -f yuv4mpegpipe - | "
                    "bash xcpu.sh 2>/dev/null; echo $?"),
            "152\n");
  EXPECT_FALSE(fs::exists(path("out.mkv")));
  // a warning, written while the output is a temporary, to a pipe whose reader is gone: SIGPIPE
  spit("sbit.png", std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(4, 4, 8, 2) + png_chunk("sBIT", "\x08\x08\x08") +
                       png_idat(std::string(4 * 13, '\0')) + png_chunk("IEND", ""));
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);
  const pid_t child = fork();
  if (child == 0) {
    ::dup2(gone[1], 2);
    const std::string cmd = "cd '" + dir_.string() + "' && exec " + program + " sbit.png out.png";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ::close(gone[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_FALSE(fs::exists(path("out.png")));
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

// Names of an open descriptor (/dev/stderr, /dev/fd/N, /proc/self/fd/N)
// are written through it, as /dev/stdout is: redirected with >> to a file,
// the file keeps what it held and gets the picture after it.
TEST_F(MorvaneRun, EveryNameOfAnOpenDescriptorIsWrittenThroughIt) {
  spit("in.png", encode_png(test_picture(6, 4)));
  for (const std::string &how : {"/dev/stdout >>kept", "/dev/fd/1 >>kept", "/dev/stderr 2>>kept", "/proc/self/fd/5 5>>kept",
                                 "/dev/fd/5 5>>kept", "/proc/thread-self/fd/5 5>>kept"}) {
    SCOPED_TRACE(how);
    spit("kept", "held before\n");
    const std::string status = capture(program + " --format png in.png " + how + "; echo $?");
    EXPECT_EQ(status, "0\n");
    const std::string kept = slurp(path("kept"));
    ASSERT_EQ(kept.substr(0, 12), "held before\n");
    spit("after.png", kept.substr(12));
    EXPECT_EQ(read_png_ffmpeg(*this, "after.png").width, 6);
    EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
  }
}

// With standard error closed, the first file the run opens would get
// descriptor 2, and the run's messages would go into it.
TEST_F(MorvaneRun, AClosedStandardErrorPutsNothingIntoTheOutputs) {
  // sBIT is not kept, which is said while the output is being written
  const std::string sbit = std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(4, 4, 8, 2) + png_chunk("sBIT", "\x08\x08\x08") +
                           png_idat(std::string(4 * 13, '\0')) + png_chunk("IEND", "");
  std::string inputs;
  for (int i = 0; i < 12; i++) {
    spit("s" + std::to_string(i) + ".png", sbit);
    inputs += " s" + std::to_string(i) + ".png";
  }
  ASSERT_EQ(run("s0.png said.png").status, 0);  // with standard error open
  ASSERT_EQ(read_png_ffmpeg(*this, "said.png").width, 4);
  // from standard input, the output's temporary is the first file the run opens
  EXPECT_EQ(capture("cat s0.png | " + program + " - one.png 2>&-; echo $?"), "0\n");
  EXPECT_EQ(capture(program + " -o out" + inputs + " 2>&-; echo $?"), "0\n");
  std::vector<std::string> outputs = {"one.png"};
  for (int i = 0; i < 12; i++) outputs.push_back("out/s" + std::to_string(i) + ".png");
  const std::string said = slurp(path("said.png"));
  for (const std::string &out : outputs) EXPECT_EQ(slurp(path(out)), said) << out << " holds what the same run writes with standard error open";
  // standard output closed: writing there fails as it would have, not into /dev/null
  spit("plain.png", encode_png(test_picture(4, 4)));
  EXPECT_EQ(capture(program + " --force plain.png - >&- 2>err.txt; echo $?"), "1\n");
  EXPECT_EQ(slurp(path("err.txt")), "morvane-run: <stdout>: write failed: Bad file descriptor\n");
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
  // a link to no file yet makes the file it names, as the shell's > does
  fs::create_symlink("real/new.png", path("dangling.png"));
  ASSERT_EQ(run("in.png dangling.png").status, 0);
  EXPECT_TRUE(fs::is_symlink(path("dangling.png")));
  EXPECT_EQ(read_png_ffmpeg(*this, "real/new.png").width, 6);
  // a loop of links names no file, as the shell's > says; the links stay
  fs::create_symlink("loop-b.png", path("loop-a.png"));
  fs::create_symlink("loop-a.png", path("loop-b.png"));
  const Result loop = run("in.png loop-a.png");
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(loop.err, "morvane-run: loop-a.png: cannot open: Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_symlink(path("loop-a.png")));
  EXPECT_EQ(temporaries(*this), std::vector<std::string>{});
}

TEST_F(MorvaneRun, ALongOutputNameStillGetsATemporary) {
  spit("in.png", encode_png(test_picture(3, 3)));
  const std::string name = std::string(251, 'n') + ".png";  // 255 bytes: the most a name may have
  const Result r = run("in.png " + name);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_png_ffmpeg(*this, name).width, 3);
}

// 8000x8000 of one colour: 180 KB of file, 512 MB of samples held whole
std::string big_png(const std::string &after_pixels) {
  const std::string row = std::string(1, '\0') + std::string(8000 * 3, '\x40');
  std::string raw;
  for (int y = 0; y < 8000; y++) raw += row;
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(8000, 8000, 8, 2) + png_idat(raw) + after_pixels +
         png_chunk("IEND", "");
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

// A plug-in cut short (a copy that stopped): the pages of its segments past
// the file's end would fault in the loader; it is refused by name instead.
// An eighth of the file ends within its segments in every build (the
// sanitizers' debugging sections come after them).
TEST_F(MorvaneRun, APluginCutShortIsRefusedByName) {
  const std::string whole = slurp(MORVANE_PLUGIN_PATH);
  spit("cut.so", whole.substr(0, whole.size() / 8));
  spit("in.png", encode_png(test_picture(4, 4)));
  const std::string said = capture_refused("'" MORVANE_RUN_PATH "' --plugin cut.so in.png out.png 2>&1; echo status $?");
  EXPECT_EQ(said.rfind("morvane-run: cannot load plug-in: ./cut.so: cut short (" + std::to_string(whole.size() / 8) +
                           " bytes of the ",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find(" its segments take)\nstatus 1\n"), std::string::npos) << said;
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
    int status = 1;
  } cases[] = {
      {"head.jpg", jpeg.substr(0, 30), "JPEG"},
      {"stale.png", stale, "PNG chunk IDAT: CRC mismatch"},
      {"garbled.png", garbled, "PNG data"},
      // a folder is no picture: the command line that takes one is named
      {"dir.png", "", "a folder: -o DIR dir.png takes the pictures and videos in it", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "dir.png")
      fs::create_directories(path(c.name));
    else
      spit(c.name, c.bytes);
    const Result r = run_refused(c.name + " out.png");
    EXPECT_EQ(r.status, c.status);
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
  EXPECT_EQ(r.err, "morvane-run: picture.y4m: a PNG picture goes to a picture output (PNG, JPEG, WebP, TIFF, HEIC or AVIF), "
                   "not YUV4MPEG2\n");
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
      {"/dev/zero zero.png", 1, "morvane-run: /dev/zero: not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)\n", {}},
      // batch errors on lines of their own, no blank ones, the others still done, then the count
      {"-o done bad.png -- -dash.png", 1,
       "morvane-run: bad.png: not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)\nmorvane-run: 1 written, 1 failed\n"
       "morvane-run: failed: bad.png\n",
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
  fs::create_symlink("nowhere.png", path("dangling.png"));  // a link, to no file
  const std::string picture = slurp(path("a.png"));
  struct Case {
    std::string args, err, kept, written;
  } cases[] = {
      {"-n a.png out.png", "morvane-run: out.png: exists, left alone (--no-clobber)\n", "out.png", ""},
      {"--no-clobber a.png a.png", "morvane-run: a.png: exists, left alone (--no-clobber)\n", "", ""},
      {"-n -o done a.png b.png",
       "morvane-run: done/a.png: exists, left alone (--no-clobber)\nmorvane-run: 1 written, 1 left alone by -n\n",
       "done/a.png", "done/b.png"},
      {"-n a.png new.png", "", "", "new.png"},
      {"-n --demo", "morvane-run: out/contact-sheet.png: exists, left alone (--no-clobber)\n", "out/contact-sheet.png", ""},
      {"-n a.png dangling.png", "morvane-run: dangling.png: exists, left alone (--no-clobber)\n", "", ""},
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
  EXPECT_TRUE(fs::is_symlink(path("dangling.png")));
  EXPECT_FALSE(fs::exists(path("nowhere.png")));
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

// A flat 16x16 JPEG, arithmetic-coded, whose frame header then claims
// side x side: a couple of hundred bytes that libjpeg decodes (sequential)
// into the whole picture claimed, flat, with no floor to check the claim by.
std::string arithmetic_claim(bool progressive, int side) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char *memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &memory, &size);
  c.image_width = c.image_height = 16;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.arith_code = TRUE;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(16 * 3, 0x80);
  for (JSAMPROW r = row.data(); c.next_scanline < 16;) jpeg_write_scanlines(&c, &r, 1);
  jpeg_finish_compress(&c);
  std::string jpeg(reinterpret_cast<char *>(memory), size);
  std::free(memory);
  jpeg_destroy_compress(&c);
  for (size_t at = 2; at + 9 < jpeg.size(); at += 2 + (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3]))) {
    const uint8_t marker = uint8_t(jpeg[at + 1]);
    if (marker != 0xC9 && marker != 0xCA) continue;  // SOF9, SOF10: arithmetic, sequential or progressive
    for (size_t i : {at + 5, at + 7}) jpeg[i] = char(side >> 8), jpeg[i + 1] = char(side & 0xFF);
    return jpeg;
  }
  ADD_FAILURE() << "no arithmetic frame header";
  return jpeg;
}

// The TIFF structure of a JPEG's EXIF (its APP1 after "Exif\0\0").
std::string exif_of(const std::string &jpeg) {
  for (size_t at = 2; at + 4 < jpeg.size(); at += 2 + (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3])))
    if (uint8_t(jpeg[at + 1]) == 0xE1 && jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0)
      return jpeg.substr(at + 10, (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3])) - 8);
  return "";
}

void report_peak(const std::string &what, long mb) { std::cout << "[ peak     ] " << what << ": " << mb << " MB\n"; }

// A name with control characters (an escape code, a newline) or bytes that
// are no UTF-8 is named as GNU ls quotes it, never sent raw to the terminal.
TEST_F(MorvaneRun, NamesThatWouldReachTheTerminalRawAreQuotedAsLsQuotesThem) {
  const std::string names[] = {"a\nb\x1b[31m.png", "it's\xe9t\xe9.png", "tab\there.png"};
  spit("in.png", encode_png(test_picture(4, 4)));
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    spit(name, encode_png(test_picture(4, 4)));
    spit("name.txt", name);
    std::string quoted = capture("ls --quoting-style=shell-escape -d -- \"$(cat name.txt)\"");
    ASSERT_FALSE(quoted.empty());
    quoted.pop_back();
    ASSERT_NE(quoted, name) << "ls quotes it";
    // an output left alone, and an input that is not there
    Result r = run("-n in.png \"$(cat name.txt)\"");
    EXPECT_EQ(r.err, "morvane-run: " + quoted + ": exists, left alone (--no-clobber)\n");
    fs::remove(path(name));
    r = run("\"$(cat name.txt)\" out.png");
    EXPECT_EQ(r.err, "morvane-run: " + quoted + ": cannot open: No such file or directory\n");
  }
  // plain names, spaces too, stay as they are
  EXPECT_EQ(run("'no such.png' out.png").err, "morvane-run: no such.png: cannot open: No such file or directory\n");
}

// Memory failures name the file, in our words, alone and in a batch.
#ifndef MORVANE_SANITIZED  // the sanitizers' shadow memory needs more address space than this limit leaves
TEST_F(MorvaneRun, AMemoryFailureNamesTheFile) {
  spit("progressive.jpg", arithmetic_claim(true, 8000));  // its coefficients: 190 MB, allocated at once
  spit("small.png", encode_png(test_picture(6, 4)));
  const std::string limited = "ulimit -v 300000; " + program + " --threads 2 ";
  EXPECT_EQ(capture(limited + "progressive.jpg o.png 2>&1; echo $?"),
            "morvane-run: progressive.jpg: not enough memory for a 8000x8000 picture\n1\n");
  EXPECT_EQ(capture(limited + "-q -o out progressive.jpg small.png 2>&1; echo $?"),
            "morvane-run: progressive.jpg: not enough memory for a 8000x8000 picture\n"
            "morvane-run: 1 written, 1 failed\nmorvane-run: failed: progressive.jpg\n1\n");
  EXPECT_EQ(read_png_ffmpeg(*this, "out/small.png").width, 6) << "the batch's other file is done";
  EXPECT_EQ(capture(limited + "--contact-sheet progressive.jpg sheet.png 2>&1; echo $?"),
            "morvane-run: progressive.jpg: not enough memory for a 8000x8000 picture\n1\n");
}
#endif

// Where outputs may go: /dev holds devices and is refused for files; a
// file system mounted under it (/dev/shm) is a folder like any other.
TEST_F(MorvaneRun, DevicesAreToldByWhatTheyAreNotByTheirPath) {
  spit("in.png", encode_png(test_picture(4, 4)));
  const std::string shm = "/dev/shm/morvane-test-" + std::to_string(::getpid());
  if (fs::is_directory("/dev/shm")) {
    const Result r = run("--preset all in.png " + shm + ".png");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png_ffmpeg(*this, shm + "-lapis.png").width, 4);
    for (const auto &p : preset_table) fs::remove(shm + "-" + p.name + ".png");
  }
  if (::geteuid() == 0) {  // anyone else may not write there anyway
    const std::string name = "morvane-test-" + std::to_string(::getpid()) + ".png";
    spit(name, encode_png(test_picture(4, 4)));
    const Result r = run("-o /dev " + name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvane-run: /dev/" + name +
                         ": cannot make a file in /dev: it holds the system's devices, not files; give another folder\n");
    EXPECT_FALSE(fs::exists("/dev/" + name));
    fs::remove("/dev/" + name);
  }
  // the demo's folder that cannot be made
  spit("out", "a file where the folder would be");
  const Result r = run("--quiet --demo");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: out/contact-sheet.png: cannot make the folder out: Not a directory\n");
}

// Pictures whose headers claim 18000x18000 (324 megapixels) from a few
// hundred bytes: refused by the limit on a picture's size before anything
// of that size is allocated; as an EXIF thumbnail, dropped unread.
TEST_F(MorvaneRun, PictureBombsAreRefusedByTheirClaimInBoundedMemory) {
  spit("bomb.jpg", arithmetic_claim(false, 18000));
  spit("progressive-bomb.jpg", arithmetic_claim(true, 18000));
  ASSERT_LT(slurp(path("bomb.jpg")).size(), 400u);
  const std::string refused =
      ": a picture of 18000x18000 (324 megapixels) is past the limit of 256 megapixels: --max-megapixels or "
      "MORVANE_MAX_MEGAPIXELS raises it\n";
  struct Case {
    std::string command, name;
  } cases[] = {
      {program + " bomb.jpg out.png", "bomb.jpg"},
      {program + " bomb.jpg out.jpg", "bomb.jpg"},
      {"cat bomb.jpg | " + program + " - out.png", "<stdin>"},
      {program + " progressive-bomb.jpg out.jpg", "progressive-bomb.jpg"},
      {"cat progressive-bomb.jpg | " + program + " - out.jpg", "<stdin>"},
      {program + " --contact-sheet bomb.jpg out.png", "bomb.jpg"},
      {program + " --contact-sheet progressive-bomb.jpg out.png", "progressive-bomb.jpg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    const Measured m = measure(*this, c.command);
    std::string shown = c.command;
    shown.replace(shown.find(program), program.size(), "morvane-run");
    report_peak(shown, m.peak_mb);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "morvane-run: " + c.name + refused);
    EXPECT_LT(m.peak_mb, peak_limit_mb);
    EXPECT_FALSE(fs::exists(path("out.png")) || fs::exists(path("out.jpg")));
  }
  // the same claim as a JPEG's EXIF thumbnail, and in a PNG's eXIf: the thumbnail is dropped unread
  capture("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -frames:v 1 photo.jpg");
  ASSERT_EQ(capture("exiftool -q -overwrite_original '-ThumbnailImage<=bomb.jpg' -Make=Morvane photo.jpg && echo done"),
            "done\n");
  ASSERT_EQ(exiftool_tag(*this, "photo.jpg", "ThumbnailLength", true), std::to_string(slurp(path("bomb.jpg")).size()));
  const std::string row = std::string(1, '\0') + std::string(64 * 3, '\x50');
  std::string raw;
  for (int y = 0; y < 48; y++) raw += row;
  spit("photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(64, 48, 8, 2) +
                        png_chunk("eXIf", exif_of(slurp(path("photo.jpg")))) + png_idat(raw) + png_chunk("IEND", ""));
  for (const std::string in : {"photo.jpg", "photo.png"}) {
    SCOPED_TRACE(in);
    const std::string out = "tinted" + fs::path(in).extension().string();
    const Measured m = measure(*this, program + " " + in + " " + out);
    report_peak("thumbnail bomb in " + in, m.peak_mb);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.err, "morvane-run: " + out + ": EXIF thumbnail dropped rather than left in the old colours: it claims "
                     "18000x18000 pixels, more than the 4 megapixels a thumbnail may have (not decoded)\n");
    EXPECT_LT(m.peak_mb, peak_limit_mb);
    EXPECT_EQ(exiftool_tag(*this, out, "Make"), "Morvane") << "the rest of the EXIF kept";
    EXPECT_EQ(exiftool_tag(*this, out, "ThumbnailLength"), "");
  }
}

// Under the limit, what a claim costs follows what is decoded, not how it
// came: 6000x6000 (36 megapixels, 290 MB of samples held whole) from a few
// hundred bytes on a pipe goes through in strips as a file does; the limit
// is the user's to set.
TEST_F(MorvaneRun, ALimitUsersSetAndAClaimUnderItInStrips) {
  spit("claim.jpg", arithmetic_claim(false, 6000));
  const Measured m = measure(*this, "cat claim.jpg | " + program + " - out.png");
  report_peak("6000x6000 from 200 bytes on a pipe", m.peak_mb);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak_mb, peak_limit_mb);
  EXPECT_EQ(capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 out.png"), "6000,6000\n");
  struct Case {
    std::string how;
    int status;
    std::string err;
  } cases[] = {
      {"--max-megapixels 30 claim.jpg o.png", 1,
       "morvane-run: claim.jpg: a picture of 6000x6000 (36 megapixels) is past the limit of 30 megapixels: "
       "--max-megapixels or MORVANE_MAX_MEGAPIXELS raises it\n"},
      {"--max-megapixels 0.5 claim.jpg o.png", 1,
       "morvane-run: claim.jpg: a picture of 6000x6000 (36 megapixels) is past the limit of 0.5 megapixels: "
       "--max-megapixels or MORVANE_MAX_MEGAPIXELS raises it\n"},
      {"--max-megapixels 36 claim.jpg o.png", 0, ""},
      {"--max-megapixels unlimited claim.jpg o.png", 0, ""},
      {"--max-megapixels lots claim.jpg o.png", 2,
       "morvane-run: --max-megapixels wants a number of megapixels, or unlimited, not 'lots' (try 'morvane-run --help')\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    const Result r = run(c.how);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    fs::remove(path("o.png"));
  }
  // the environment sets it where the option does not
  EXPECT_EQ(capture("MORVANE_MAX_MEGAPIXELS=20 " + program + " claim.jpg o.png 2>&1; echo $?"),
            "morvane-run: claim.jpg: a picture of 6000x6000 (36 megapixels) is past the limit of 20 megapixels: "
            "--max-megapixels or MORVANE_MAX_MEGAPIXELS raises it\n1\n");
  EXPECT_EQ(capture("MORVANE_MAX_MEGAPIXELS=20 " + program + " --max-megapixels 40 claim.jpg o.png 2>&1; echo $?"), "0\n");
  // every reader holds its header to the limit, from a file and from a pipe: 1200x900 is 1.08 megapixels
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=1200x900 -frames:v 1 small.png && cwebp -quiet small.png -o small.webp && "
          "tiffcp -c lzw small.png small.tif 2>/dev/null || convert small.png small.tif; heif-enc -q 50 small.png -o small.heic "
          ">/dev/null && heif-enc -A -q 50 small.png -o small.avif >/dev/null");
  for (const char *name : {"small.png", "small.webp", "small.tif", "small.heic", "small.avif"}) {
    SCOPED_TRACE(name);
    const std::string said = std::string("morvane-run: ") + name +
                             ": a picture of 1200x900 (1.1 megapixels) is past the limit of 1 megapixels: "
                             "--max-megapixels or MORVANE_MAX_MEGAPIXELS raises it\n";
    ASSERT_TRUE(fs::exists(path(name)));
    EXPECT_EQ(run(std::string("--max-megapixels 1 ") + name + " o.png").err, said);
    EXPECT_EQ(capture(std::string("cat ") + name + " | " + program + " --max-megapixels 1 - o.png 2>&1"),
              said.substr(0, 13) + "<stdin>" + said.substr(13 + std::strlen(name)));
    EXPECT_EQ(run(std::string("--max-megapixels 1.1 ") + name + " o.png").status, 0);
    fs::remove(path("o.png"));
  }
}

// A picture is read to its own end and no further: what follows it on a
// pipe or in a file is never held, and a pipe holds no more than the
// picture's claimed size can take.
TEST_F(MorvaneRun, AnInputIsReadToThePicturesEndAndNoFurther) {
  spit("small.png", encode_png(test_picture(6, 4)));
  Measured m = measure(*this, "{ cat small.png; head -c 1500000000 /dev/zero; } | " + program + " - out.png");
  report_peak("a PNG and 1.5 GB after it on a pipe", m.peak_mb);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak_mb, peak_limit_mb);
  EXPECT_EQ(read_png_ffmpeg(*this, "out.png").width, 6);
  // 500 MB after IEND, left sparse on the disk
  spit("tail.png", slurp(path("small.png")));
  fs::resize_file(path("tail.png"), fs::file_size(path("tail.png")) + (500 << 20));
  m = measure(*this, program + " --contact-sheet tail.png sheet.png");
  report_peak("a contact sheet of a PNG with 500 MB after it", m.peak_mb);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak_mb, peak_limit_mb);
  // 8000x8000 of one colour, 180 KB, on a pipe: in strips, not held whole (some 900 MB)
  spit("big.png", big_png(""));
  m = measure(*this, "cat big.png | " + program + " --threads 4 - out.png");
  report_peak("8000x8000 from 180 KB on a pipe", m.peak_mb);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LT(m.peak_mb, peak_limit_mb);
  EXPECT_EQ(capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 out.png"), "8000,8000\n");
  // a chunk that claims more than a 4x4 picture can take: refused before it is read
  const std::string claim = std::string("\x89PNG\r\n\x1a\n", 8) + png_ihdr(4, 4, 8, 2) +
                            std::string("\x20\x00\x00\x00vnBg", 8) + std::string(1000, 'B');
  spit("claim.png", claim);
  m = measure(*this, "cat claim.png | " + program + " - o.png");
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "morvane-run: <stdin>: the data goes on past the 256 MB a 4x4 picture can take: the file is damaged\n");
  EXPECT_LT(m.peak_mb, peak_limit_mb);
}

// Frames in flight are held by the bytes of their output: a grey stream,
// tinted into 4:4:4 of three times its bytes, holds no more of them than a
// 4:4:4 stream of the same size (eight frames: more than the slots of either).
TEST_F(MorvaneRun, AGreyStreamHoldsNoMoreFramesInFlightThanItsOutputTakes) {
  long peak[2];
  const char *formats[] = {"gray", "yuv444p"};
  for (int i = 0; i < 2; i++) {
    const std::string in = std::string(formats[i]) + ".y4m";
    capture("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 8 -pix_fmt " + std::string(formats[i]) +
            " " + in);
    const Measured m = measure(*this, program + " " + in + " out.y4m");
    report_peak("1080p " + in, m.peak_mb);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(capture("ffprobe -v error -count_frames -show_entries stream=pix_fmt,nb_read_frames -of csv=p=0 out.y4m"),
              "yuv444p,8\n");
    peak[i] = m.peak_mb;
  }
  EXPECT_LE(peak[0], peak[1] + 6);  // a 1080p 4:4:4 frame is 6 MB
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

// Through the page, a picture's claim is held to the command line's bound from its
// header, before any pixel is decoded, and an EXIF thumbnail's to a
// thumbnail's: the bomb refused in our words, the thumbnail dropped from the
// download with a warning, in the memory of a small picture.
TEST_F(MorvaneRun, APreviewRefusesAClaimTooLargeAndDropsAThumbnailBomb) {
  // 8x8, arithmetic-coded (no floor of bits a block tells it short), its header made to claim 18000x18000
  spit("flat.pgm", "P5\n8 8\n255\n" + std::string(64, '\0'));
  std::string bomb = capture("cjpeg -arithmetic -quality 1 flat.pgm");
  const size_t sof = bomb.find("\xFF\xC9");
  ASSERT_NE(sof, std::string::npos);
  bomb.replace(sof + 5, 4, "\x46\x50\x46\x50");
  spit("bomb.jpg", bomb);
  capture("ffmpeg -v error -f lavfi -i testsrc2=size=640x480 -frames:v 1 photo.jpg && "
          "exiftool -q -overwrite_original '-ThumbnailImage<=bomb.jpg' photo.jpg");
  const Server server(*this, "");
  ASSERT_FALSE(server.port().empty()) << slurp(path("serve.txt"));
  const std::string at = "http://127.0.0.1:" + server.port() + "/api/";
  const auto post = [&](const std::string &file, const std::string &name) {
    return capture("curl -s -o answer.txt -w '%{http_code}' --data-binary @" + file + " '" + at + "upload?name=" + name + "'");
  };
  EXPECT_EQ(post("bomb.jpg", "bomb.jpg"), "400");
  EXPECT_EQ(slurp(path("answer.txt")), "bomb.jpg: a picture of 18000x18000 (324 megapixels) is past the limit of 256 "
                                        "megapixels: --max-megapixels or MORVANE_MAX_MEGAPIXELS raises it");
  EXPECT_EQ(post("photo.jpg", "photo.jpg"), "200") << slurp(path("answer.txt"));
  EXPECT_EQ(capture("curl -s -o tinted.jpg -w '%{http_code}' '" + at + "download?format=jpeg'"), "200");
  EXPECT_EQ(exiftool_tag(*this, "tinted.jpg", "ThumbnailLength"), "");
  EXPECT_EQ(read_jpeg_libjpeg(path("tinted.jpg")).pixels.width, 640);
  EXPECT_NE(capture("curl -s '" + at + "state'").find("EXIF thumbnail dropped rather than left in the old colours: it "
                                                       "claims 18000x18000 pixels, more than the 4 megapixels a thumbnail may have"),
            std::string::npos);
  EXPECT_LT(server.peak_mb(), peak_limit_mb);
}

// A file of several pictures is downloaded only in the formats that hold
// them all, as the command line writes it; the first picture is shown.
TEST_F(MorvaneRun, APreviewOffersOnlyDownloadsThatHoldEveryPicture) {
  spit("a.png", encode_png(test_picture(24, 16)));
  capture("convert a.png -negate b.png && img2webp -lossless a.png b.png -o frames.webp 2>/dev/null && "
          "convert a.png b.png pages.tif && heif-enc -q 80 a.png b.png -o burst.heic >/dev/null && cp a.png one.png");
  struct Case {
    const char *file, *formats;
  } cases[] = {{"frames.webp", "webp\n"}, {"pages.tif", "tiff\n"}, {"burst.heic", "heic avif\n"},
               {"one.png", "png jpeg webp tiff heic avif\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Server server(*this, c.file);
    ASSERT_FALSE(server.port().empty()) << slurp(path("serve.txt"));
    EXPECT_EQ(capture("curl -s http://127.0.0.1:" + server.port() +
                      "/api/state | python3 -c 'import json, sys; "
                      "print(*(d[\"format\"] for d in json.load(sys.stdin)[\"downloads\"]))'"),
              c.formats);
  }
}

// A picture whose name is no UTF-8: the preview's state is still JSON, its
// command line names the file as a shell reads it back.
TEST_F(MorvaneRun, APictureNamedInNoUtf8KeepsThePreviewsStateJson) {
  const std::string name = "\xe9t\xe9 'x'.png";
  spit(name, encode_png(test_picture(4, 4)));
  spit("name.txt", name);
  const Server server(*this, "\"$(cat name.txt)\"");
  ASSERT_FALSE(server.port().empty()) << slurp(path("serve.txt"));
  // Python's json reads UTF-8 strictly; the command, run by bash, lists the file by its own bytes
  const std::string command =
      capture("curl -s http://127.0.0.1:" + server.port() +
              "/api/state | python3 -c 'import json, sys; print(json.loads(sys.stdin.buffer.read().decode())[\"command\"])'");
  ASSERT_NE(command, "") << "the state is JSON in UTF-8";
  const std::string options = "morvane-run --preset sepia ";
  ASSERT_EQ(command.rfind(options, 0), 0u) << command;
  std::string words = command.substr(options.size());
  if (!words.empty() && words.back() == '\n') words.pop_back();
  spit("list.sh", "for f in " + words + "; do printf '%s\\n' \"$f\"; done\n");
  EXPECT_EQ(capture("bash list.sh"), name + "\n\xe9t\xe9 'x'-tinted.png\n") << command;
}

// The preview serves on the calling thread: under a limit of three processes
// (threads count as processes) it still starts and answers, its long work
// (an upload read, a view tinted, a download written) done on that thread.
TEST_F(MorvaneRun, APreviewStartsWithTheThreadsItGets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
  std::string why;
  const std::string own = program_for_user(64999, why);
  if (own.empty()) GTEST_SKIP() << why;
  spit("in.png", png16_bytes(3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  const std::string get = "curl -s -o /dev/null -w '%{http_code} ' \"${url}";
  const std::string serve = "{ setpriv --reuid=64999 --regid=64999 --clear-groups bash -c 'ulimit -u 3; exec \"$@\"' "
                            "limited " + own + " --serve --port 0 >serve-limited.txt 2>&1 & pid=$!; "
                            "for i in $(seq 100); do grep -q 'preview is at' serve-limited.txt && break; sleep 0.1; done; "
                            "url=$(grep -o 'http://127.0.0.1:[0-9]*/' serve-limited.txt); " +
                            get + "api/state\"; curl -s -o /dev/null -w '%{http_code} ' --data-binary @in.png "
                            "\"${url}api/upload?name=in.png\"; " +
                            get + "api/preview?w=64\"; " + get + "api/download\"; kill $pid; wait $pid 2>/dev/null; }";
  EXPECT_EQ(capture(serve), "200 200 200 200 ") << slurp(path("serve-limited.txt"));
}

}  // namespace
}  // namespace morvane::test
