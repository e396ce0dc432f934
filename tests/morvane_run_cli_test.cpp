// morvane-run's command line as a user sees it on a terminal: what a bare
// command does, names a user mistypes, standard input from a terminal,
// folders as inputs and the line that ends a batch, the time left of a run,
// and columns that line up whatever the labels' script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "run_support.h"
#include "video_support.h"
#include "system/text.h"

namespace morvane::test {
namespace {

// A run fed to the estimate as the progress line sees it, five times a second:
// `rate(t)` frames a second from `start` on.
template <typename Rate>
TimeLeft feed(double start, double until, Rate rate, int64_t &done) {
  TimeLeft left;
  double frames = 0;
  for (double t = 0; t <= until + 1e-9; t += 0.2) {
    if (t > start) frames += rate(t) * 0.2;
    done = int64_t(frames);
    left.update(t, done);
  }
  return left;
}

TEST(TimeLeft, NothingIsToldBeforeThereIsEnoughToJudge) {
  int64_t done = 0;
  // a run of three seconds after a second of starting up: never enough
  for (double until : {0.5, 1.0, 2.0, 3.9}) {
    SCOPED_TRACE(until);
    EXPECT_EQ(feed(1.0, until, [](double) { return 30.0; }, done).left(120), std::nullopt);
  }
  EXPECT_NE(feed(1.0, 4.2, [](double) { return 30.0; }, done).left(900), std::nullopt);
}

TEST(TimeLeft, ASlowStartDoesNotSkewTheEstimate) {
  // two seconds opening the codecs, then 30 frames a second
  int64_t done = 0;
  const TimeLeft left = feed(2.0, 6.0, [](double) { return 30.0; }, done);
  ASSERT_TRUE(left.left(900));
  const double truth = (900 - done) / 30.0;
  EXPECT_NEAR(*left.left(900), truth, truth * 0.02);
  const double from_the_start = (900 - done) / (done / 6.0);  // what counting from the start would say
  EXPECT_GT(from_the_start, truth * 1.3) << "the case is one where it matters";
}

TEST(TimeLeft, ARateThatChangesIsFollowed) {
  // 10 frames a second for 20 seconds, then 40
  int64_t done = 0;
  const auto rate = [](double t) { return t < 20 ? 10.0 : 40.0; };
  const TimeLeft left = feed(0.0, 35.0, rate, done);
  const double truth = (5000 - done) / 40.0;
  ASSERT_TRUE(left.left(5000));
  EXPECT_NEAR(*left.left(5000), truth, truth * 0.1);
  const double overall = (5000 - done) / (done / 35.0);
  EXPECT_GT(overall, truth * 1.5) << "the mean of the whole run is far off";
}

TEST(TimeLeft, TheNextFileOfABatchStartsAnew) {
  int64_t done = 0;
  TimeLeft left = feed(0.0, 10.0, [](double) { return 30.0; }, done);
  ASSERT_TRUE(left.left(1000));
  // the next video's frames count from two again, ten a second: 2 at 10.2 s, 56 at 15.6 s
  int64_t frames = 0;
  for (int i = 1; i <= 9; i++) left.update(10 + 0.2 * i, frames = 2 * i);
  EXPECT_EQ(left.left(1000), std::nullopt) << "too little of the new file to judge";
  for (int i = 10; i <= 28; i++) left.update(10 + 0.2 * i, frames = 2 * i);
  ASSERT_TRUE(left.left(1000));
  EXPECT_NEAR(*left.left(1000), (1000 - frames) / 10.0, (1000 - frames) / 10.0 * 0.1);
}

TEST(DisplayWidth, WideCharactersTakeTwoColumnsAndCombiningOnesNone) {
  EXPECT_EQ(display_width("sepia"), 5u);
  EXPECT_EQ(display_width("\xE3\x82\xBB\xE3\x83\x94\xE3\x82\xA2\xE8\x89\xB2"), 8u);  // セピア色
  EXPECT_EQ(display_width("e\xCC\x81"), 1u);                                          // e and a combining acute
  EXPECT_EQ(display_width("a\xFF" "b"), 3u) << "a byte that is no UTF-8 takes a column";
}

TEST(NearestNames, AMistypedNameGetsTheNamesItWasNearest) {
  const std::vector<std::string> presets{"sepia", "bw", "vermilion", "crimson", "golden", "lapis"};
  const std::vector<std::string> codecs{"libx264", "libx265", "libvpx-vp9", "libsvtav1", "ffv1", "mpeg2video"};
  const struct {
    std::string typed;
    const std::vector<std::string> &known;
    std::vector<std::string> want;
  } cases[] = {
      {"sepai", presets, {"sepia"}},         // two letters swapped: one edit
      {"LAPIS", presets, {"lapis"}},         // case is not an edit
      {"crimsn", presets, {"crimson"}},      // one left out
      {"vermillion", presets, {"vermilion"}},
      {"gold", presets, {"golden"}},         // a part of the name
      {"x264", codecs, {"libx264"}},
      {"libx26", codecs, {"libx264", "libx265"}},  // as near to both: both named
      {"bq", presets, {"bw"}},
      {"purple", presets, {}},               // near nothing
      {"b", presets, {"bw"}},
      {"zz", presets, {}},                   // two edits from "bw" is the whole name
  };
  for (const auto &c : cases) EXPECT_EQ(nearest_names(c.typed, c.known), c.want) << c.typed;
}

const std::string program = "'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH "'";

size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(MorvaneRun, ABareCommandPrintsAShortUsageAndWritesNothing) {
  EXPECT_EQ(capture("'" MORVANE_RUN_PATH "' 2>../bare-" + std::to_string(getpid()) + ".txt; echo \"status $?\""),
            "status 2\n");
  const std::string said = path("../bare-" + std::to_string(getpid()) + ".txt");
  const std::string err = slurp(said);
  fs::remove(said);
  EXPECT_EQ(files(), std::vector<std::string>{}) << "nothing written where it was typed";
  EXPECT_EQ(count(err, "\n  morvane-run "), 3u) << err;
  EXPECT_NE(err.find("'morvane-run --help' tells the rest"), std::string::npos) << err;
  // the demo where it is asked for, and only there
  const Result r = run("--demo sheets");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"sheets/", "sheets/contact-sheet.png"}));
  EXPECT_EQ(read_png_ffmpeg(*this, "sheets/contact-sheet.png").width, 12 + 4 * (320 + 12));
  EXPECT_EQ(run("--demo a b").status, 2);
}

TEST_F(MorvaneRun, AMistypedNameGetsTheNearestAndTheList) {
  const struct {
    std::string args, said;
  } cases[] = {
      {"--preset sepai a.png b.png",
       "morvane-run: unknown preset 'sepai': did you mean sepia? (the presets: sepia, bw, vermilion, crimson, golden, lapis and all)"},
      {"--preset teal a.png b.png", "unknown preset 'teal' (the presets: sepia, bw, vermilion, crimson, golden, lapis and all)"},
      {"--codec x264 a.mkv b.mkv", "no video encoder named 'x264': did you mean libx264 or libx264rgb? (--list-codecs"},
      {"--format pgn a.png b", "not 'pgn': did you mean png?"},
      {"--prest lapis a.png b.png", "unknown option --prest: did you mean --preset?"},
      {"--strenght=50 a.png b.png", "unknown option --strenght=50: did you mean --strength?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = run_refused(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("morvane-run: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
  }
  // names are matched without case
  spit("a.png", encode_png(test_picture(6, 4)));
  ASSERT_EQ(run("--preset=LAPIS --format=PNG a.png lapis.png").status, 0);
  EXPECT_LE(against_model(test_picture(6, 4), as_image(read_png_ffmpeg(*this, "lapis.png")), preset_table[5].rgb).worst, 1.5);
  ffmpeg(*this, "-f lavfi -i testsrc=size=32x16:rate=5:duration=0.4 -pix_fmt yuv420p clip.y4m");
  ASSERT_EQ(run("--codec=LIBX264 clip.y4m clip.mkv").status, 0);
  EXPECT_EQ(capture("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 clip.mkv"), "h264\n");
  // every name --list-codecs prints is one --codec takes
  const std::string codecs = capture(program + " --list-codecs");
  EXPECT_GT(count(codecs, "\n"), 20u);
  for (const char *name : {"libx264\x20", "ffv1\x20", "libvpx-vp9\x20"}) EXPECT_NE(codecs.find(name), std::string::npos) << name;
  EXPECT_EQ(codecs.find("_vaapi"), std::string::npos) << "a device's encoders are not among them";
}

TEST_F(MorvaneRun, StandardInputFromATerminalIsRefused) {
  spit("a.png", encode_png(test_picture(6, 4)));
  // script gives the program a pseudo-terminal for its standard streams
  auto on_terminal = [&](const std::string &args) {
    return capture("script -qec \"" + program + " " + args + "\" /dev/null; echo \"status $?\"");
  };
  const std::string refused =
      "morvane-run: standard input is a terminal: pipe a picture or video in (try 'morvane-run --help')\r\nstatus 2\n";
  EXPECT_EQ(on_terminal("- x.png"), refused);
  EXPECT_EQ(on_terminal("--contact-sheet - x.png"), refused);
  EXPECT_EQ(on_terminal("--print-lut -"), refused);
  EXPECT_EQ(files(), std::vector<std::string>{"a.png"});
  EXPECT_EQ(on_terminal("- x.png <a.png"), "status 0\n");
  EXPECT_EQ(read_png_ffmpeg(*this, "x.png").width, 6);
}

// A folder as an input: its pictures and videos by their names, with -r its
// sub-folders' too in the same tree under -o DIR; hidden names and the output
// folder left out; what was not taken said once; a line that counts the batch.
TEST_F(MorvaneRun, AFolderIsTakenWholeAndTheBatchCounted) {
  const Image picture = test_picture(6, 4);
  fs::create_directories(path("photos/2023/.thumbnails"));
  spit("photos/a.png", encode_png(picture));
  spit("photos/B.JPG", encode_jpeg(picture, {}));
  spit("photos/notes.txt", "not a picture");
  spit("photos/.hidden.png", "not a picture either");
  spit("photos/2023/c.png", encode_png(picture));
  spit("photos/2023/.thumbnails/c.png", "stale");
  spit("photos/2023/clip.y4m", "YUV4MPEG2 W4 H2 F25:1 C420jpeg\nFRAME\n" + std::string(8, '\x50') + std::string(4, '\x80'));
  Result r = run("-r -o out photos");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: photos: 1 file not named as a picture or video, left alone (notes.txt)\n"
                   "morvane-run: 4 written\n");
  for (const char *made : {"out/a.png", "out/2023/c.png"}) {
    SCOPED_TRACE(made);
    EXPECT_LE(against_model(picture, as_image(read_png_ffmpeg(*this, made)), sepia).worst, 1.5);
  }
  EXPECT_EQ(read_jpeg_libjpeg(path("out/B.JPG")).pixels.width, 6);
  EXPECT_EQ(probe(*this, "out/2023/clip.y4m", "-show_entries stream=width"), "4");
  EXPECT_FALSE(fs::exists(path("out/2023/.thumbnails")));
  // without -r the sub-folders are named, not entered
  r = run("-o flat photos/");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("morvane-run: photos/: 1 sub-folder not entered (2023): -r takes the pictures and videos in them too\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("morvane-run: 2 written\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(path("flat/a.png")) && fs::exists(path("flat/B.JPG")) && !fs::exists(path("flat/2023")));
  // a folder of folders, without -r: how to take it, and nothing written
  fs::create_directories(path("phone/DCIM"));
  spit("phone/DCIM/d.png", encode_png(picture));
  r = run_refused("-o fromphone phone");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane-run: phone: no picture or video in it, only sub-folders (DCIM): -r takes the pictures and "
                   "videos in them\n");
  // the output folder inside the input is not taken again by the next run
  for (int round = 0; round < 2; round++) {
    r = run("-q -r -o photos/tinted photos");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "written"), 0u) << "-q: no count when nothing failed";
  }
  EXPECT_FALSE(fs::exists(path("photos/tinted/tinted")));
  EXPECT_TRUE(fs::exists(path("photos/tinted/2023/c.png")));
  // links to folders are not followed (they may lead round in a loop), and said so
  fs::create_directories(path("linked"));
  spit("linked/a.png", encode_png(picture));
  fs::create_directory_symlink(".", path("linked/back"));
  fs::create_directory_symlink("../photos", path("linked/elsewhere"));
  r = run("-r -o lout linked");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "morvane-run: linked: 2 links to folders not followed (back, elsewhere)\n");
  EXPECT_TRUE(fs::exists(path("lout/a.png")));
  EXPECT_FALSE(fs::exists(path("lout/back")) || fs::exists(path("lout/elsewhere")));
  // a name with a newline or an escape in it is told on one line, quoted as ls quotes it
  fs::create_directories(path("odd"));
  spit("odd/bad\nname\x1b[2J.png", "not a picture");
  spit("odd/good.png", encode_png(picture));
  r = run("-o oddout odd");
  EXPECT_EQ(r.status, 1);
  const std::string quoted = "'odd/bad'$'\\n''name'$'\\033''[2J.png'";
  EXPECT_EQ(r.err, "morvane-run: " + quoted + ": not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)\n"
                   "morvane-run: 1 written, 1 failed\nmorvane-run: failed: " + quoted + "\n");
  r = run_refused("'odd/bad\nname\x1b[2J.png' x.png");
  EXPECT_EQ(r.err, "morvane-run: " + quoted + ": not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)\n");
  // INPUT OUTPUT with a folder, or -r without -o DIR: the way to take a folder
  r = run_refused("photos out.png");
  EXPECT_EQ(r.err, "morvane-run: photos: a folder: -o DIR photos takes the pictures and videos in it (-r those in its "
                   "sub-folders too) (try 'morvane-run --help')\n");
  EXPECT_EQ(run_refused("-r photos/a.png x.png").status, 2);
}

TEST_F(MorvaneRun, AnInputThatCannotBeReadIsToldOnceForAllItsOutputs) {
  spit("good.png", encode_png(test_picture(6, 4)));
  spit("bad.png", "not a picture");
  // pictures several at once; a name of video makes the batch go one file after another
  for (const char *missing : {"gone.png", "gone.mkv"}) {
    SCOPED_TRACE(missing);
    const std::string gone = missing;
    const Result r = run("--preset all -o presets good.png bad.png " + gone);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, "bad.png: not a picture (PNG, JPEG, WebP, TIFF, HEIC or AVIF)\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, gone + ": "), 1u) << r.err;
    EXPECT_NE(r.err.find("\nmorvane-run: 6 written, 12 failed\nmorvane-run: failed: bad.png, " + gone + "\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 4u) << r.err;
    for (const auto &p : preset_table) EXPECT_TRUE(fs::exists(path(std::string("presets/good-") + p.name + ".png")));
    fs::remove_all(path("presets"));
  }
}

// An output folder that cannot be written in is named once, as that; a
// missing one as missing. (root writes anywhere: an unprivileged user of its own runs them.)
TEST_F(MorvaneRun, AFolderThatCannotBeWrittenInIsNamedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "setpriv needs root to become another user";
  fs::permissions(dir_, fs::perms::all);
  spit("a.png", encode_png(test_picture(6, 4)));
  spit("b.png", encode_png(test_picture(6, 4)));
  fs::create_directories(path("shut"));
  fs::permissions(path("shut"), fs::perms(0555));
  std::string why;
  const std::string own = program_for_user(64998, why);
  if (own.empty()) GTEST_SKIP() << why;
  auto as_user = [&](const std::string &args) {
    return capture("setpriv --reuid=64998 --regid=64998 --clear-groups bash -c 'exec \"$@\"' as-user " + own + " " + args +
                   " 2>&1; echo \"status $?\"");
  };
  EXPECT_EQ(as_user("-o shut a.png b.png"), "morvane-run: shut: the output folder is not writable (Permission denied)\nstatus 1\n");
  EXPECT_EQ(as_user("a.png shut/x.png"),
            "morvane-run: shut/x.png: the folder shut is not writable (Permission denied)\nstatus 1\n");
  EXPECT_EQ(as_user("a.png none/x.png"), "morvane-run: none/x.png: the folder none does not exist\nstatus 1\n");
  EXPECT_TRUE(fs::is_empty(path("shut")));
}

TEST_F(MorvaneRun, ListPresetsLinesUpOnATerminal) {
  // each line's width before its colour, as wc counts columns in a UTF-8 locale
  const std::string widths = capture("'" MORVANE_RUN_PATH "' --plugin '" MORVANE_PLUGIN_PATH
                                     "' --list-presets | sed 's/  R .*//' | while IFS= read -r line; do "
                                     "printf '%s' \"$line\" | LC_ALL=C.UTF-8 wc -L; done");
  std::istringstream lines(widths);
  std::set<std::string> seen;
  int count = 0;
  for (std::string line; std::getline(lines, line); count++) seen.insert(line);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(seen.size(), 1u) << widths;
}

}  // namespace
}  // namespace morvane::test
