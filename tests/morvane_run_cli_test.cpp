// morvane-run's command line as a user sees it on a terminal: the time left
// of a run, and columns that line up whatever the labels' script.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "run_support.h"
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
