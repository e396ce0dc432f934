// The descriptor as the host reads it after GetFilterTable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support.h"

namespace morvane::test {
namespace {

// Copies up to the first zero byte, so s must be non-null and terminated. Comparing the copies
// compares text, where comparing the char pointers would compare addresses.
std::string bytes(const char *s) { return std::string(s, std::strlen(s)); }

TEST(Descriptor, SameRecordOnEveryCall) {
  FILTER *first = plugin().filter_table();
  EXPECT_EQ(first, plugin().filter_table());
  // Ties descriptor() to the pointer filter_table() returns; the tests below read through
  // descriptor() and would otherwise prove nothing about that record.
  EXPECT_EQ(first, &descriptor());
}

TEST(Descriptor, HeaderWords) {
  const FILTER &f = descriptor();
  EXPECT_EQ(f.flags, 0x00040000);
  EXPECT_EQ(bytes(f.name), "Morvane");
  EXPECT_EQ(bytes(f.information), "Morvane ver0.1.2 by Tazuro");
  EXPECT_EQ(f.track_count, 3);
  EXPECT_EQ(f.check_count, 7);
  EXPECT_NE(f.func_proc, nullptr);
  EXPECT_NE(f.func_init, nullptr);
  EXPECT_NE(f.func_exit, nullptr);
  EXPECT_NE(f.func_update, nullptr);
  // host-filled words are the host's to set
  EXPECT_EQ(f.track_values, nullptr);
  EXPECT_EQ(f.check_values, nullptr);
  EXPECT_EQ(f.host_funcs, nullptr);
  // words with no meaning to the plug-in
  EXPECT_EQ(f.reserved_4, 0);
  EXPECT_EQ(f.reserved_8, 0);
  EXPECT_EQ(f.reserved_64, 0);
  EXPECT_EQ(f.reserved_76, 0);
  EXPECT_EQ(f.reserved_80, 0);
  EXPECT_EQ(f.reserved_88, 0);
  EXPECT_EQ(f.reserved_92, 0);
  for (int32_t w : f.reserved_100) EXPECT_EQ(w, 0);
}

struct TrackRow {
  const char *label;
  int32_t start, lowest, highest;
};

TEST(Descriptor, TrackBars) {
  // In index order. Together the three starts, 107, 74 and 43, are the sepia colour, matching the
  // sepia check box that starts at 1 below.
  const TrackRow rows[] = {{"R", 107, 0, 255}, {"G", 74, 0, 255}, {"B", 43, 0, 255}};
  const FILTER &f = descriptor();
  for (int i = 0; i < 3; i++) {
    // Puts the index into each failure message, since the same expectations run for every bar.
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes(f.track_name[i]), rows[i].label);
    EXPECT_EQ(std::strlen(f.track_name[i]), 1u);
    EXPECT_EQ(f.track_default[i], rows[i].start);
    EXPECT_EQ(f.track_s[i], rows[i].lowest);
    EXPECT_EQ(f.track_e[i], rows[i].highest);
  }
}

struct CheckRow {
  const char *shift_jis;  // the label's bytes
  // Counts bytes, not characters: the first label is seven two-byte characters and two one-byte
  // brackets, 7 * 2 + 2 = 16. It must not exceed the literal, because the expected string is built
  // by reading this many bytes.
  size_t length;
  int32_t start;
};

TEST(Descriptor, CheckBoxes) {
  const CheckRow rows[] = {
      {"\x5B\x83\x7D\x83\x8B\x83\x60\x83\x58\x83\x8C\x83\x62\x83\x68\x5D", 16, 1},  // [マルチスレッド]
      {"\x83\x5A\x83\x73\x83\x41\x90\x46", 8, 1},                                  // セピア色
      {"\x94\x92\x8D\x95", 4, 0},                                                  // 白黒
      {"\x83\x94\x83\x40\x81\x5B\x83\x7E\x83\x8A\x83\x49\x83\x93", 14, 0},          // ヴァーミリオン
      {"\x83\x4E\x83\x8A\x83\x80\x83\x5D\x83\x93", 10, 0},                          // クリムゾン
      {"\x83\x53\x81\x5B\x83\x8B\x83\x66\x83\x93", 10, 0},                          // ゴールデン
      {"\x97\xDA\x97\x9E\x90\x46", 6, 0},                                          // 瑠璃色
  };
  const FILTER &f = descriptor();
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::strlen(f.check_name[i]), rows[i].length);
    EXPECT_EQ(bytes(f.check_name[i]), std::string(rows[i].shift_jis, rows[i].length));
    EXPECT_EQ(f.check_default[i], rows[i].start);
  }
}

TEST(Descriptor, InitAndExitDoNothingOnAZeroedRecord) {
  // A record of the test's own goes in, so the shared descriptor is not at stake and a nonzero
  // value written by either call shows up.
  FILTER zeroed{};
  EXPECT_EQ(descriptor().func_init(&zeroed), 1);
  EXPECT_EQ(descriptor().func_exit(&zeroed), 1);
  FILTER after{};
  // Compares the whole record at once, so no field has to be listed here.
  EXPECT_EQ(std::memcmp(&zeroed, &after, sizeof zeroed), 0);
}

}  // namespace
}  // namespace morvane::test
