// func_update: the presets behave as radio buttons and load the track bars.
#include <gtest/gtest.h>

#include <climits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

using Track = std::array<int32_t, 3>;
using Check = std::array<int32_t, 7>;

// No preset has these three values, so a loaded colour can be told from tracks left alone.
const Track prior_track = {3, 250, 77};
const Check prior_check = {5, 1, 1, -9, 0, 1, 7};  // several presets marked, junk values

// The base constructor fills the host from the descriptor first, and both arrays are overwritten
// after it, so a test starts from junk that func_update has to clear or leave exactly as it is.
struct StartedHost : StandinHost {
  StartedHost() : StandinHost(descriptor()) {
    track = prior_track;
    check = prior_check;
  }
};

TEST(Presets, PresetCodeMarksItAloneAndLoadsItsColour) {
  struct Row {
    int32_t code;
    Track colour;
  } rows[] = {
      {0x20001, {107, 74, 43}}, {0x20002, {0, 0, 0}},    {0x20003, {239, 69, 74}},
      {0x20004, {220, 20, 60}}, {0x20005, {255, 215, 0}}, {0x20006, {42, 92, 170}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.code);
    StartedHost host;
    EXPECT_EQ(host.update(row.code), 1);
    // Entry 0 has to keep its 5, while the junk in entries 1 to 6, such as the -9 and the 7, has
    // to become 0.
    Check want = {prior_check[0], 0, 0, 0, 0, 0, 0};
    // The low digits of the code are the index: 0x20003 - 0x20000 = 3, the third preset.
    want[row.code - 0x20000] = 1;
    EXPECT_EQ(host.check, want);
    EXPECT_EQ(host.track, row.colour);
    ASSERT_EQ(host.call_kinds(), std::vector{HostCall::refresh});
    EXPECT_EQ(host.calls[0].fp, &host.record);
    EXPECT_EQ(host.calls[0].check, want) << "refresh_window comes after every write";
    EXPECT_EQ(host.calls[0].track, row.colour);
  }
}

TEST(Presets, ClickingTheMarkedPresetKeepsItMarked) {
  StartedHost host;
  host.check = {1, 0, 0, 0, 0, 0, 0};  // the click unmarked sepia
  host.update(0x20001);
  EXPECT_EQ(host.check, (Check{1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.track, (Track{107, 74, 43}));
}

TEST(Presets, TrackCodeUnmarksEveryPresetAndKeepsTheTrackValues) {
  for (int32_t code : {0x10000, 0x10001, 0x10002}) {
    SCOPED_TRACE(code);
    // The second state has nothing to unmark, yet the refresh is expected all the same.
    for (const Check &before : {prior_check, Check{0, 0, 0, 0, 0, 0, 0}}) {
      StartedHost host;
      host.check = before;
      EXPECT_EQ(host.update(code), 1);
      const Check want = {before[0], 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(host.check, want);
      EXPECT_EQ(host.track, prior_track);
      ASSERT_EQ(host.call_kinds(), std::vector{HostCall::refresh});
      EXPECT_EQ(host.calls[0].check, want);
      EXPECT_EQ(host.calls[0].fp, &host.record);
    }
  }
}

TEST(Presets, OtherCodesChangeNothingAndCallNothing) {
  // These lie around the handled ranges: 0xFFFF and 0x10003 beside the track codes, 0x20000 and
  // 0x20007 beside the presets. 0x30001 has a preset's low half under another high half, and the
  // last is negative, -0x10000.
  for (int32_t code : {0x20000, 0xFFFF, 0x10003, 0x1FFFF, 0x20007, 0, -1, INT_MIN, INT_MAX,
                       0x30001, 0x10000 - 0x20000}) {
    SCOPED_TRACE(code);
    StartedHost host;
    EXPECT_EQ(host.update(code), 1);
    EXPECT_EQ(host.check, prior_check);
    EXPECT_EQ(host.track, prior_track);
    EXPECT_TRUE(host.calls.empty());
  }
}

TEST(Presets, StartValuesAreTheSepiaPresetChosen) {
  const FILTER &f = descriptor();
  // A plain StandinHost keeps the descriptor's start values, which StartedHost would overwrite.
  StandinHost host(f);
  const Check start = host.check;
  const Track start_track = host.track;
  host.update(0x20001);
  EXPECT_EQ(host.check, start);
  EXPECT_EQ(host.track, start_track);
}

// Entry 0 of the check array is placed just before an inaccessible page, so a
// read or a write of it by func_update stops the test.
class GuardedCheckArray {
 public:
  // Fresh pages from either system hold zeros, so entries 1 to 6 start unmarked. Access is closed
  // by whole pages, so two are taken and the first is shut.
  GuardedCheckArray() {
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    page_ = si.dwPageSize;
    base_ = static_cast<char *>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_, page_, PROT_NONE);
#endif
  }
  ~GuardedCheckArray() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  // Entry 0 lies in the inaccessible page, entries 1 to 6 in the next.
  int32_t *values() const { return reinterpret_cast<int32_t *>(base_ + page_) - 1; }

 private:
  size_t page_;
  char *base_;
};

TEST(Presets, EntryZeroOfTheCheckArrayIsNeverTouched) {
  GuardedCheckArray guarded;
  for (int32_t code : {0x10000, 0x10001, 0x10002, 0x20000, 0x20001, 0x20002, 0x20003, 0x20004,
                       0x20005, 0x20006, 0x20007, -1}) {
    // The host is new for each code but the guarded array is shared, so marks carry over from one
    // code to the next.
    StartedHost host;
    host.record.check_values = guarded.values();
    EXPECT_EQ(host.update(code), 1);
  }
  const int32_t *v = guarded.values();
  // 0x20007 and -1 follow 0x20006 and change nothing, so entry 6 is still the marked one.
  EXPECT_EQ(v[1] + v[2] + v[3] + v[4] + v[5], 0);
  EXPECT_EQ(v[6], 1) << "the last preset code marked lapis blue";
}

TEST(Presets, TheNextPictureTakesTheNewColour) {
  StandinHost host(descriptor(), ThreadService::absent);
  host.check[0] = 0;
  host.update(0x20005);
  Picture pic(2, 2, 2);
  host.proc(pic.info());
  ASSERT_EQ(host.calls.back().kind, HostCall::convert);
  // These are the track values the fifth preset loaded, read back from the last call that proc
  // made.
  EXPECT_EQ(host.calls.back().rgb.r, 255);
  EXPECT_EQ(host.calls.back().rgb.g, 215);
  EXPECT_EQ(host.calls.back().rgb.b, 0);
}

}  // namespace
}  // namespace morvane::test
