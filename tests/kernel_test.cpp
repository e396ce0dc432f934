// In the manner of checkasm: every fill kernel of the plug-in's table that
// this processor offers, and the shipped plug-in loaded as the host loads it,
// store exactly what a model of the fill written here says, byte for byte,
// guard bytes included, at every distance ahead, on the calling thread and
// in bands; a kernel the processor lacks is skipped, not passed. And the
// choice among them, in the cache and from memory: the named kernel when
// offered, else the fastest by the timing, never a slow one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "figures.h"
#include "fill.h"
#include "host/plugin/plugin_library.h"
#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

constexpr size_t BEFORE = 256, AFTER = 200;  // guard bytes

// A picture that starts `offset` bytes past a 64-byte boundary, inside guard
// bytes before and after; every byte comes from a seeded pattern.
class Canvas {
 public:
  Canvas(int32_t pitch, int32_t height, size_t offset, uint32_t seed)
      : size_(BEFORE + size_t(pitch) * std::max(height, 0) * sizeof(YC_PIXEL) + AFTER), storage_(size_ + 128) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    region_ = storage_.data() + (((base + 63) & ~uintptr_t{63}) + offset - base);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_; i += 4) {
      const uint32_t word = rng();  // four bytes of it
      std::memcpy(region_ + i, &word, std::min<size_t>(4, size_ - i));
    }
  }
  YC_PIXEL *pixels() { return reinterpret_cast<YC_PIXEL *>(region_ + BEFORE); }
  std::vector<unsigned char> bytes() const { return {region_, region_ + size_}; }

 private:
  size_t size_;
  std::vector<unsigned char> storage_;
  unsigned char *region_;
};

struct Case {
  int32_t width, height, pitch;
  size_t offset;
  YC_PIXEL tint;
};

std::vector<Case> cases() {
  std::vector<Case> list;
  const YC_PIXEL tints[] = {{0, -1234, 567}, {0, -32768, 32767}, {0, 0x55AA, -0x55AB}};
  int t = 0;
  for (int32_t w = 0; w <= 70; w++)
    for (int32_t slack : {0, 1, 5})
      for (size_t offset : {0, 2, 4, 6, 10, 32, 62})
        list.push_back({w, 3, w + slack, offset, tints[t++ % 3]});
  for (int32_t w : {95, 96, 97, 127, 128, 129, 640, 1001, 1920})
    for (size_t offset : {0, 2, 58})
      list.push_back({w, 5, w + 3, offset, tints[t++ % 3]});
  list.push_back({33, 0, 33, 0, tints[0]});
  list.push_back({33, -4, 33, 0, tints[1]});
  list.push_back({-5, 4, 8, 2, tints[2]});
  return list;
}

std::string geometry(const Case &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " pitch " + std::to_string(c.pitch) + " offset " +
         std::to_string(c.offset);
}

// What a fill must leave: the seeded bytes, with the cb and cr of the tint,
// little-endian, at bytes 2 to 5 of each pixel (i, j) with i < height and
// j < width, and nothing else changed.
std::vector<unsigned char> model(const Case &c, uint32_t seed) {
  std::vector<unsigned char> bytes = Canvas(c.pitch, c.height, c.offset, seed).bytes();
  const auto put = [&](size_t at, int16_t v) {
    bytes[at] = static_cast<unsigned char>(uint16_t(v) & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>(uint16_t(v) >> 8);
  };
  for (int32_t i = 0; i < c.height; i++)
    for (int32_t j = 0; j < c.width; j++) {
      const size_t pixel = BEFORE + (size_t(i) * size_t(c.pitch) + size_t(j)) * 6;
      put(pixel + 2, c.tint.cb);
      put(pixel + 4, c.tint.cr);
    }
  return bytes;
}

std::string first_difference(const std::vector<unsigned char> &got, const std::vector<unsigned char> &want) {
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); i++)
    if (got[i] != want[i])
      return "byte " + std::to_string(static_cast<long>(i) - long(BEFORE)) + " from the first pixel is " +
             std::to_string(got[i]) + ", the model wants " + std::to_string(want[i]);
  return "";
}

// The buffer after func_proc of the shipped plug-in, on the calling thread or in bands.
std::vector<unsigned char> filled_by_plugin(const Case &c, ThreadService service, uint32_t seed) {
  Canvas canvas(c.pitch, c.height, c.offset, seed);
  StandinHost host(descriptor(), service, 3);
  host.check[0] = service == ThreadService::absent ? 0 : 1;
  host.convert_result = c.tint;
  FILTER_PROC_INFO info{};
  info.pixels = canvas.pixels();
  info.width = c.width;
  info.height = c.height;
  info.pitch = c.pitch;
  host.proc(info);
  return canvas.bytes();
}

// The buffer after one kernel at one distance ahead, over the whole picture or in three bands.
std::vector<unsigned char> filled_by(FILL_ROWS *fill, int32_t ahead, const Case &c, bool bands, uint32_t seed) {
  Canvas canvas(c.pitch, c.height, c.offset, seed);
  if (c.height > 0) {
    const int32_t parts = bands ? 3 : 1;
    for (int32_t i = 0; i < parts; i++) {
      const int32_t begin = c.height * i / parts, end = c.height * (i + 1) / parts;
      fill(canvas.pixels() + int64_t(begin) * c.pitch, c.width, end - begin, c.pitch, c.tint.cb, c.tint.cr, ahead);
    }
  }
  return canvas.bytes();
}

int32_t index_of(const char *name) {
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++)
    if (std::strcmp(fill_kernels[i].name, name) == 0) return i;
  return -1;
}

TEST(Kernels, TheTableNamesEveryKernelTheTestsRunOnceAndEndsWithThePlainLoop) {
  ASSERT_LE(FILL_KERNEL_COUNT, FILL_KERNEL_SLOTS);
  const FILL_KERNEL &last = fill_kernels[FILL_KERNEL_COUNT - 1];
  EXPECT_STREQ(last.name, "plain");
  EXPECT_EQ(last.offered(), 1);
  std::set<std::string> names;
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) EXPECT_TRUE(names.insert(fill_kernels[i].name).second) << fill_kernels[i].name;
  // The names the build runs the plug-in's tests under, once each.
  std::set<std::string> run;
  std::istringstream list(MORVANE_FILL_KERNEL_NAMES);
  for (std::string name; list >> name;) run.insert(name);
  EXPECT_EQ(names, run);
}

class EveryKernel : public ::testing::TestWithParam<int32_t> {};

TEST_P(EveryKernel, StoresWhatTheModelSays) {
  const FILL_KERNEL &kernel = fill_kernels[GetParam()];
  if (!kernel.offered()) {
    report_figure(std::string("fill_kernel_skipped_") + FIGURE_PLATFORM, kernel.name);
    GTEST_SKIP() << "kernel " << kernel.name << ": this processor lacks " << kernel.needs;
  }
  uint32_t seed = 1;
  for (const Case &c : cases()) {
    seed++;
    const auto want = model(c, seed);
    for (int32_t a = 0; a < fill_aheads_of(&kernel); a++)
      for (bool bands : {false, true})
        ASSERT_EQ(first_difference(filled_by(kernel.fill, fill_aheads[a], c, bands, seed), want), "")
            << kernel.name << " " << fill_aheads[a] << " bytes ahead, " << geometry(c) << (bands ? ", in bands" : "");
  }
  report_figure(std::string("fill_kernel_tested_") + FIGURE_PLATFORM, kernel.name);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::Range(int32_t{0}, FILL_KERNEL_COUNT),
                         [](const ::testing::TestParamInfo<int32_t> &info) { return std::string(fill_kernels[info.param].name); });

TEST(Kernels, TheShippedPlugInStoresWhatTheModelSays) {
  uint32_t seed = 1;
  for (const Case &c : cases()) {
    seed++;
    const auto want = model(c, seed);
    for (auto service : {ThreadService::absent, ThreadService::reversed})
      ASSERT_EQ(first_difference(filled_by_plugin(c, service, seed), want), "")
          << geometry(c) << (service == ThreadService::absent ? ", on the calling thread" : ", in bands");
  }
}

// Pictures just past the size from which the plug-in fills from memory
// (this process makes the same choice, and the size comes from the
// processor alone): as many as its tries of every candidate and one more,
// so that every candidate fills one, and the one it settles on after them
// (the plug-in made the same choice as it loaded, but for timings within
// noise, and had its candidates from the same kernels).
TEST(Kernels, TheShippedPlugInFillsPicturesPastTheCacheAsTheModelSays) {
  const FILL_CHOICE choice = fill_choice_here();
  const int64_t past = choice.from_memory_past;
  if (past > (int64_t{256} << 20)) GTEST_SKIP() << "a picture past " << past << " bytes is more than this test makes";
  const int32_t width = 1001;
  const Case c{width, int32_t(past / (width * int64_t(sizeof(YC_PIXEL))) + 2), width + 3, 2, {0, -1234, 567}};
  ASSERT_TRUE(fill_past_bound(&choice, c.width, c.height));
  const auto want = model(c, 7);
  for (int32_t picture = 0; picture <= choice.candidates * FILL_LEARN_TRIES; picture++) {
    const auto service = picture % 2 ? ThreadService::reversed : ThreadService::absent;
    ASSERT_EQ(first_difference(filled_by_plugin(c, service, 7), want), "")
        << geometry(c) << ", picture " << picture << (picture % 2 ? ", in bands" : ", on the calling thread");
  }
}

// Ties, on the table's ranks: within 1/32 of the fastest the simpler kernel
// is taken, and the prefetchw kernel over the plain loop.
TEST(Choice, TheFastestIsTakenAndATieGoesToTheSimplerKernel) {
#if HAVE_FILL_X86
  struct Row {
    uint64_t avx512, avx2, prefetchw, plain;
    const char *want;
  };
  const Row rows[] = {
      {1000, 1500, 3000, 3000, "avx512"},  {1000, 1031, 3000, 3000, "avx2"}, {1000, 1032, 3000, 3000, "avx512"},
      {1000, 1020, 1010, 3000, "prefetchw"}, {3100, 3100, 3000, 3000, "prefetchw"}, {0, 0, 3094, 3000, "plain"},
      {0, 0, 3093, 3000, "prefetchw"},     {0, 5000, 0, 3000, "plain"},       {2000, 0, 0, 3000, "avx512"},
      {0, 0, 0, 0, nullptr},
  };
  for (const Row &row : rows) {
    uint64_t ticks[FILL_KERNEL_SLOTS] = {};
    ticks[index_of("avx512")] = row.avx512;
    ticks[index_of("avx2")] = row.avx2;
    ticks[index_of("prefetchw")] = row.prefetchw;
    ticks[index_of("plain")] = row.plain;
    EXPECT_EQ(fill_kernel_fastest(fill_kernels, FILL_KERNEL_COUNT, ticks), row.want ? index_of(row.want) : -1)
        << row.avx512 << " " << row.avx2 << " " << row.prefetchw << " " << row.plain;
  }
#else
  GTEST_SKIP() << "only the plain loop on this processor";
#endif
}

// From memory: the fastest kernel and distance; within 1/32 the kernel of
// higher rank, and of one kernel the shorter distance.
TEST(Choice, FromMemoryTheFastestPairIsTakenAndATieGoesToTheHigherRankAndTheShorterDistance) {
#if HAVE_FILL_X86
  struct Row {
    uint64_t avx512[FILL_AHEAD_COUNT], prefetchw[FILL_AHEAD_COUNT], plain;
    const char *want;
    int32_t ahead;
  };
  const Row rows[] = {
      {{1000, 900, 1200}, {2000, 2000, 2000}, 3000, "avx512", 192},
      {{1000, 990, 1200}, {2000, 2000, 2000}, 3000, "avx512", 0},     // 990 and 1000: tied, the shorter
      {{1100, 1200, 1000}, {2000, 2000, 2000}, 3000, "avx512", 512},
      {{1066, 1200, 1034}, {2000, 2000, 2000}, 3000, "avx512", 0},    // 1066 = 1034 + 1034 / 32: tied
      {{1067, 1200, 1034}, {2000, 2000, 2000}, 3000, "avx512", 512},
      {{1000, 1000, 1000}, {1020, 1010, 1031}, 3000, "prefetchw", 0},  // prefetchw ranks higher
      {{1000, 1000, 1000}, {1040, 1010, 1031}, 3000, "prefetchw", 192},
      {{0, 0, 0}, {3093, 3300, 3200}, 3000, "prefetchw", 0},         // over the plain loop on a tie
      {{0, 0, 0}, {3200, 3300, 3200}, 3000, "plain", 0},
      {{0, 0, 0}, {0, 0, 0}, 0, nullptr, 0},
  };
  for (const Row &row : rows) {
    uint64_t ticks[FILL_KERNEL_SLOTS][FILL_AHEAD_COUNT] = {};
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) {
      ticks[index_of("avx512")][a] = row.avx512[a];
      ticks[index_of("prefetchw")][a] = row.prefetchw[a];
    }
    ticks[index_of("plain")][0] = row.plain;
    const FILL_USE use = fill_fastest_from_memory(fill_kernels, FILL_KERNEL_COUNT, ticks);
    const std::string tried = ::testing::PrintToString(row.avx512) + " " + ::testing::PrintToString(row.prefetchw) +
                              " " + std::to_string(row.plain);
    EXPECT_EQ(use.kernel, row.want ? index_of(row.want) : -1) << tried;
    if (row.want) {
      EXPECT_EQ(use.ahead, row.ahead) << tried;
    }
  }
#else
  GTEST_SKIP() << "only the plain loop on this processor";
#endif
}

int offered_everywhere() { return 1; }

// A kernel's distance: from memory the shortest within 1/32 of its fastest,
// in the cache the shortest within 1/8, where a prefetch only costs.
TEST(Choice, TheDistanceIsTheShortestNearTheFastestAndNearerFromMemory) {
  struct Row {
    uint64_t ticks[FILL_AHEAD_COUNT];
    int32_t from_memory, in_cache;  // indices into fill_aheads, -1 none
  };
  const Row rows[] = {
      {{1100, 1000, 1200}, 1, 0}, {{1126, 1000, 1200}, 1, 1}, {{1125, 1000, 1200}, 1, 0}, {{1031, 1000, 1200}, 0, 0},
      {{1200, 1130, 1000}, 2, 2}, {{1200, 1120, 1000}, 2, 1}, {{0, 1000, 1100}, 1, 1},    {{1000, 0, 0}, 0, 0},
      {{0, 0, 0}, -1, -1},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(fill_ahead_fastest(row.ticks, FILL_TIE_SHARE), row.from_memory) << ::testing::PrintToString(row.ticks);
    EXPECT_EQ(fill_ahead_fastest(row.ticks, FILL_CACHE_AHEAD_SHARE), row.in_cache) << ::testing::PrintToString(row.ticks);
  }
  // what a kernel is given for them: none ahead for one that does not look ahead, and 512 where nothing was timed
  const FILL_KERNEL looks = {"looks", fill_rows_plain, "", offered_everywhere, 0, 1}, not_ = {"not", fill_rows_plain, "", offered_everywhere, 0, 0};
  const uint64_t none[FILL_AHEAD_COUNT] = {}, timed[FILL_AHEAD_COUNT] = {1100, 1000, 1200};
  EXPECT_EQ(fill_ahead_of(&looks, timed, FILL_TIE_SHARE), 192);
  EXPECT_EQ(fill_ahead_of(&looks, timed, FILL_CACHE_AHEAD_SHARE), 0);
  EXPECT_EQ(fill_ahead_of(&looks, none, FILL_TIE_SHARE), 512);
  EXPECT_EQ(fill_ahead_of(&not_, timed, FILL_TIE_SHARE), 0);
}

// The candidates for pictures past the bound: every kernel timed from
// memory at its distances within 1/8 of its fastest, the fastest first; the
// named kernel alone.
TEST(Choice, TheCandidatesAreTheKernelsTimedFromMemoryTheFastestFirst) {
#if HAVE_FILL_X86
  FILL_CHOICE c{};
  const uint64_t avx512[FILL_AHEAD_COUNT] = {1000, 900, 1200}, prefetchw[FILL_AHEAD_COUNT] = {1100, 1000, 1025};
  std::memcpy(c.cold_ticks[index_of("avx512")], avx512, sizeof avx512);
  std::memcpy(c.cold_ticks[index_of("prefetchw")], prefetchw, sizeof prefetchw);
  c.cold_ticks[index_of("plain")][0] = 950;
  c.from_memory = fill_fastest_from_memory(fill_kernels, FILL_KERNEL_COUNT, c.cold_ticks);
  fill_list_candidates(fill_kernels, FILL_KERNEL_COUNT, &c);
  // 900, 950, 1000, 1025, 1100: a tie in the table's order; avx512's 1200
  // is past 1/8 of its 900, prefetchw's 1100 within 1/8 of its 1000
  const std::pair<const char *, int32_t> want[] = {
      {"avx512", 192}, {"plain", 0}, {"avx512", 0}, {"prefetchw", 192}, {"prefetchw", 512}, {"prefetchw", 0}};
  ASSERT_EQ(c.candidates, 6);
  for (int32_t i = 0; i < 6; i++) {
    EXPECT_EQ(c.candidate[i].kernel, index_of(want[i].first)) << i;
    EXPECT_EQ(c.candidate[i].ahead, want[i].second) << i;
  }
  c.by_name = 1;
  fill_list_candidates(fill_kernels, FILL_KERNEL_COUNT, &c);
  EXPECT_EQ(c.candidates, 1);
#else
  GTEST_SKIP() << "only the plain loop on this processor";
#endif
}

// The first pictures past the bound try each candidate in turn; the
// fastest by its best picture's ticks a pixel fills every one after, a tie
// within 1/32 going to the one listed first; a try told after the record
// has settled changes nothing; one candidate is never tried.
TEST(Choice, ThePicturesPastTheBoundTryEachCandidateAndTheFastestFillsTheRest) {
  struct Row {
    uint64_t best[3];  // each candidate's fastest try over a picture of 1000 pixels; its others 1000 ticks slower
    int32_t at[3];     // which of its tries that is
    int32_t winner;
  };
  const Row rows[] = {
      {{2000, 1500, 1500}, {0, 1, 2}, 1},  // a tie: the one listed first
      {{1540, 1500, 2000}, {2, 0, 0}, 0},  // 1540 is within 1/32 of 1500
      {{1560, 1500, 2000}, {1, 2, 1}, 1},
      {{9000, 9000, 100}, {0, 0, 1}, 2},   // the best picture counts, not the others
  };
  for (const Row &row : rows) {
    FILL_CHOICE c{};
    c.candidates = 3;
    FILL_LEARNING l = FILL_LEARNING_START;
    const std::string what = ::testing::PrintToString(row.best);
    for (int32_t n = 0; n < 3 * FILL_LEARN_TRIES; n++) {
      int trying = 0;
      const int32_t index = fill_learn_next(&c, &l, &trying);
      ASSERT_EQ(trying, 1) << what << " picture " << n;
      ASSERT_EQ(index, n % 3) << what;
      const bool fastest = n / 3 == row.at[index] % FILL_LEARN_TRIES;
      fill_learn_tried(&l, index, row.best[index] + (fastest ? 0 : 1000 + 90 * n), 1000);
    }
    for (int32_t n = 0; n < 3; n++) {
      int trying = 1;
      EXPECT_EQ(fill_learn_next(&c, &l, &trying), row.winner) << what;
      EXPECT_EQ(trying, 0) << what;
      fill_learn_tried(&l, (row.winner + 1) % 3, 1, 1000);  // late and fast: too late
    }
  }
  // Calls at once (a batch's threads, each its own picture): every try
  // begun before any is told. The one told first does not settle it alone;
  // until the rest are told, the fastest told fills, and no more is tried.
  {
    FILL_CHOICE c{};
    c.candidates = 3;
    FILL_LEARNING l = FILL_LEARNING_START;
    int32_t index[3 * FILL_LEARN_TRIES];
    for (int32_t n = 0; n < 3 * FILL_LEARN_TRIES; n++) {
      int trying = 0;
      index[n] = fill_learn_next(&c, &l, &trying);
      ASSERT_EQ(trying, 1) << n;
    }
    const uint64_t ticks[3] = {1500, 3000, 2000};
    fill_learn_tried(&l, index[2], ticks[index[2]], 1000);
    int trying = 1;
    EXPECT_EQ(fill_learn_next(&c, &l, &trying), 2);
    EXPECT_EQ(trying, 0);
    fill_learn_tried(&l, index[1], ticks[index[1]], 1000);
    EXPECT_EQ(fill_learn_next(&c, &l, &trying), 2) << "a slower one told";
    for (int32_t n = 3; n < 3 * FILL_LEARN_TRIES; n++) fill_learn_tried(&l, index[n], ticks[index[n]] + 100, 1000);
    EXPECT_EQ(fill_learn_next(&c, &l, &trying), 0) << "one try still untold: the fastest told so far";
    fill_learn_tried(&l, index[0], ticks[index[0]], 1000);
    for (int32_t n = 0; n < 3; n++) {
      EXPECT_EQ(fill_learn_next(&c, &l, &trying), 0) << "every try told";
      EXPECT_EQ(trying, 0);
      fill_learn_tried(&l, 1, 1, 1000);  // late and fast: settled already
    }
  }
  FILL_CHOICE one{};
  one.candidates = 1;
  FILL_LEARNING l = FILL_LEARNING_START;
  int trying = 1;
  EXPECT_EQ(fill_learn_next(&one, &l, &trying), 0);
  EXPECT_EQ(trying, 0);
}

// Which of the two a picture takes: past half the cache by its bytes (the
// pixels the fill stores, whatever the pitch), from memory.
TEST(Choice, APictureOfMoreBytesThanTheBoundFillsFromMemory) {
  FILL_CHOICE choice{};
  choice.in_cache = {0, 512};
  choice.from_memory = {1, 192};
  choice.from_memory_past = 6000;
  struct Row {
    int32_t width, height;
    bool from_memory;
  };
  const Row rows[] = {{1000, 1, false}, {1001, 1, true}, {10, 100, false}, {10, 101, true}, {1, 1, false},
                      {0, 100000, false}, {-5, 100000, false}, {100000, -4, false}, {100000, 100000, true}};
  for (const Row &row : rows)
    EXPECT_EQ(fill_use_for(&choice, row.width, row.height), row.from_memory ? &choice.from_memory : &choice.in_cache)
        << row.width << "x" << row.height;
}

// Kernels of a table made for the test, each storing what the plain loop
// stores. A call over FILL_COLD_WIDTH pixels a row is the timing from memory.
void repeated(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int times) {
  for (int t = 0; t < times; t++) {
    fill_rows_plain(first, width, rows, pitch, cb, cr, 0);
    __asm__ volatile("" ::: "memory");
  }
}
bool from_memory(int32_t width) { return width == FILL_COLD_WIDTH; }
// The table's last kernel, where the plain loop stands in the plug-in's:
// four times the plain loop's work, so that the kernels timed from memory
// (those within three times its time in the cache) take in every test
// kernel but one, with room to spare on a loaded machine (timed in 24 KB, a
// kernel of twice the work was once seen at more than three times the time
// of one of once, and one of 1.5 times at 1.03 times it).
void reference(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t) {
  repeated(first, width, rows, pitch, cb, cr, 4);
}
// Forty times the plain loop's work: never timed from memory.
void far_too_slow(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t) {
  repeated(first, width, rows, pitch, cb, cr, 40);
}
// Twice the plain loop's work in the cache, four times from memory: timed in
// both, never chosen, though it would win every tie.
void slow(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t) {
  repeated(first, width, rows, pitch, cb, cr, from_memory(width) ? 4 : 2);
}
// The plain loop, but interrupted once in each choice, in a timed round of
// each regime, for as long as 800 of its fills take: those rounds far slower
// than any of the slow kernel's.
void interrupted(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t) {
  static int in_cache = 0, cold = 0;
  const bool hiccup = from_memory(width)
                          ? cold++ % (FILL_COLD_ROUNDS + 1) == 2
                          : in_cache++ % (FILL_TIMING_PASSES * (FILL_TIMING_ROUNDS + 1)) == 2 * FILL_TIMING_PASSES;
  repeated(first, width, rows, pitch, cb, cr, hiccup ? 800 : 1);
}
// The plain loop's work in the cache, eight times from memory.
void cache_only(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t) {
  repeated(first, width, rows, pitch, cb, cr, from_memory(width) ? 8 : 1);
}
// Twice the work in the cache; from memory, the plain loop's at 192 bytes
// ahead alone, four times at any other distance.
void memory_only(YC_PIXEL *first, int32_t width, int32_t rows, int32_t pitch, int16_t cb, int16_t cr, int32_t ahead) {
  repeated(first, width, rows, pitch, cb, cr, !from_memory(width) ? 2 : ahead == 192 ? 1 : 4);
}
int offered_here() { return 1; }
int offered_nowhere() { return 0; }

// A kernel not offered, the slow kernel that would win every tie, the
// interrupted one, which is the one to be chosen, and the reference.
const FILL_KERNEL test_table[] = {
    {"absent", fill_rows_plain, "", offered_nowhere, 9, 0},
    {"slow", slow, "", offered_here, 9, 0},
    {"interrupted", interrupted, "", offered_here, 0, 0},
    {"reference", reference, "", offered_here, 0, 0},
};
constexpr int32_t TEST_TABLE_COUNT = 4;

// One kernel for each regime; the slow one that would win every tie, one
// too slow to be timed from memory, and the reference.
const FILL_KERNEL regime_table[] = {
    {"far_too_slow", far_too_slow, "", offered_here, 9, 1},
    {"slow", slow, "", offered_here, 9, 1},
    {"memory_only", memory_only, "", offered_here, 0, 1},
    {"cache_only", cache_only, "", offered_here, 0, 0},
    {"reference", reference, "", offered_here, 0, 0},
};
constexpr int32_t REGIME_TABLE_COUNT = 5;

TEST(Choice, AKernelMadeSlowIsNeverChosenNorAFastOneLostToOneInterruption) {
  std::vector<YC_PIXEL> buffer(FILL_TIMING_PIXELS);
  for (int attempt = 0; attempt < 20; attempt++) {
    FILL_CHOICE choice;
    fill_choose(test_table, TEST_TABLE_COUNT, nullptr, buffer.data(), &choice);
    EXPECT_EQ(choice.by_name, 0);
    EXPECT_EQ(choice.ticks[0], 0u) << "a kernel not offered is not timed";
    EXPECT_EQ(choice.cold_ticks[0][0], 0u) << "a kernel not offered is not timed";
    EXPECT_GT(choice.ticks[1], choice.ticks[2]) << "attempt " << attempt;
    EXPECT_GT(choice.cold_ticks[1][0], choice.cold_ticks[2][0]) << "attempt " << attempt;
    const std::string ticks = "; ticks in the cache " + std::to_string(choice.ticks[1]) + ", " +
                              std::to_string(choice.ticks[2]) + ", from memory " + std::to_string(choice.cold_ticks[1][0]) +
                              ", " + std::to_string(choice.cold_ticks[2][0]);
    EXPECT_EQ(choice.in_cache.kernel, 2) << "chose " << test_table[choice.in_cache.kernel].name << " in attempt " << attempt << ticks;
    EXPECT_EQ(choice.from_memory.kernel, 2)
        << "chose " << test_table[choice.from_memory.kernel].name << " from memory in attempt " << attempt << ticks;
  }
}

// The kernel fastest in the cache for pictures the cache holds, the kernel
// and distance fastest from memory for the others, and that kernel's
// distance kept when it is the one named.
TEST(Choice, EachRegimeTakesItsFastestKernelAndAKernelItsFastestDistance) {
  std::vector<YC_PIXEL> buffer(FILL_TIMING_PIXELS);
  for (int attempt = 0; attempt < 10; attempt++) {
    FILL_CHOICE choice;
    fill_choose(regime_table, REGIME_TABLE_COUNT, nullptr, buffer.data(), &choice);
    std::string ticks = "; ticks in the cache";
    for (int32_t i = 0; i < REGIME_TABLE_COUNT; i++) ticks += ' ' + std::to_string(choice.ticks[i]);
    EXPECT_EQ(choice.in_cache.kernel, 3) << "attempt " << attempt << ticks;
    EXPECT_EQ(choice.in_cache.ahead, 0) << "a kernel that does not look ahead";
    EXPECT_EQ(choice.from_memory.kernel, 2) << "attempt " << attempt;
    EXPECT_EQ(choice.from_memory.ahead, 192) << "attempt " << attempt;
    for (int32_t i = 0; i < REGIME_TABLE_COUNT; i++) EXPECT_NE(choice.ticks[i], 0u) << regime_table[i].name;
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) {
      EXPECT_EQ(choice.cold_ticks[0][a], 0u) << "more than three times the last kernel's time in the cache" << ticks;
      EXPECT_NE(choice.cold_ticks[1][a], 0u) << regime_table[1].name << " " << fill_aheads[a] << ticks;
      EXPECT_NE(choice.cold_ticks[2][a], 0u) << regime_table[2].name << " " << fill_aheads[a] << ticks;
    }
    EXPECT_NE(choice.cold_ticks[3][0], 0u);
    EXPECT_EQ(choice.cold_ticks[3][1], 0u) << "a kernel that does not look ahead is timed once";
    EXPECT_NE(choice.cold_ticks[4][0], 0u) << "the last kernel, always";
  }
  FILL_CHOICE named;
  fill_choose(regime_table, REGIME_TABLE_COUNT, "memory_only", buffer.data(), &named);
  EXPECT_EQ(named.by_name, 1);
  EXPECT_EQ(named.in_cache.kernel, 2);
  EXPECT_EQ(named.from_memory.kernel, 2);
  EXPECT_EQ(named.from_memory.ahead, 192);
  EXPECT_EQ(named.in_cache.ahead, 192);
  EXPECT_EQ(named.ticks[2], 0u) << "nothing to choose between in the cache";
  EXPECT_EQ(named.cold_ticks[1][0], 0u) << "only the named kernel's distances are timed";
}

TEST(Choice, TheNamedKernelIsTakenWhenOfferedAndAnyOtherNameFallsBackToTheTiming) {
  std::vector<YC_PIXEL> buffer(FILL_TIMING_PIXELS);
  struct Row {
    const char *wanted;
    int32_t chosen, by_name;
  };
  const Row rows[] = {{"slow", 1, 1}, {"interrupted", 2, 1}, {"absent", 2, 0}, {"Slow", 2, 0}, {"slo", 2, 0},
                      {"slower", 2, 0}, {"", 2, 0},          {nullptr, 2, 0},  {"slow ", 2, 0}};
  for (const Row &row : rows) {
    FILL_CHOICE choice;
    fill_choose(test_table, TEST_TABLE_COUNT, row.wanted, buffer.data(), &choice);
    const std::string wanted = row.wanted ? std::string("\"") + row.wanted + "\"" : "none";
    EXPECT_EQ(choice.in_cache.kernel, row.chosen) << wanted;
    EXPECT_EQ(choice.from_memory.kernel, row.chosen) << wanted;
    EXPECT_EQ(choice.by_name, row.by_name) << wanted;
    EXPECT_EQ(choice.ticks[1] != 0, row.by_name == 0) << wanted << ": timed only when no kernel is named";
    EXPECT_EQ(choice.cold_ticks[1][0] != 0, row.by_name == 0) << wanted << ": timed only when no kernel is named";
  }
  // The plug-in's table: each name taken exactly when this processor offers it.
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    FILL_CHOICE choice;
    fill_choose(fill_kernels, FILL_KERNEL_COUNT, fill_kernels[i].name, buffer.data(), &choice);
    EXPECT_EQ(choice.by_name, fill_kernels[i].offered()) << fill_kernels[i].name;
    if (choice.by_name) {
      EXPECT_EQ(choice.in_cache.kernel, i) << fill_kernels[i].name;
      EXPECT_EQ(choice.from_memory.kernel, i) << fill_kernels[i].name;
    }
    EXPECT_EQ(fill_kernels[choice.in_cache.kernel].offered(), 1) << fill_kernels[i].name;
    EXPECT_EQ(fill_kernels[choice.from_memory.kernel].offered(), 1) << fill_kernels[i].name;
  }
}

// The choice this processor makes, as the plug-in made it when it loaded:
// every kernel offered is timed (when there is more than one) in the cache,
// and from memory at each of its distances unless it took more than three
// times the plain loop's time in the cache, no other; the bound between the two
// is half the cache the processor reports.
TEST(Choice, ThisProcessorTimesEveryKernelItOffers) {
  const FILL_CHOICE choice = fill_choice_here();
  std::printf("the plug-in's choice, made again here: %s\n", describe(choice).c_str());
  ASSERT_EQ(fill_kernels[choice.in_cache.kernel].offered(), 1);
  ASSERT_EQ(fill_kernels[choice.from_memory.kernel].offered(), 1);
  EXPECT_EQ(choice.from_memory_past, (choice.cache_bytes ? choice.cache_bytes : FILL_CACHE_UNREPORTED) / 2);
  int offered = 0;
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) offered += fill_kernels[i].offered();
  if (choice.by_name) return;
  const uint64_t plain = choice.ticks[FILL_KERNEL_COUNT - 1];
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    const bool timed = offered > 1 && fill_kernels[i].offered();
    EXPECT_EQ(choice.ticks[i] != 0, timed) << fill_kernels[i].name;
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++)
      EXPECT_EQ(choice.cold_ticks[i][a] != 0, timed && choice.ticks[i] <= 3 * plain && a < fill_aheads_of(&fill_kernels[i]))
          << fill_kernels[i].name << " " << fill_aheads[a] << " bytes ahead";
  }
  // the candidates past the bound: the fastest from memory first, then every other pair timed there
  ASSERT_GE(choice.candidates, 1);
  EXPECT_EQ(choice.candidate[0].kernel, choice.from_memory.kernel);
  EXPECT_EQ(choice.candidate[0].ahead, choice.from_memory.ahead);
  int32_t kernels_from_memory = 0, pairs_from_memory = 0;
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    kernels_from_memory += choice.cold_ticks[i][0] != 0;
    for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) pairs_from_memory += choice.cold_ticks[i][a] != 0;
  }
  if (pairs_from_memory > 0) {
    EXPECT_GE(choice.candidates, kernels_from_memory);
    EXPECT_LE(choice.candidates, pairs_from_memory);
  }
#if !defined(MORVANE_SANITIZED)
  report_figure(std::string("fill_kernel_chosen_") + FIGURE_PLATFORM, describe(choice));
#endif
}

}  // namespace
}  // namespace morvane::test
