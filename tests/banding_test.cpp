// The multi-thread switch: the hand-over to run_on_threads, the bands each
// worker fills, and the fallback for a host without a thread service.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

using Kind = HostCall::Kind;
const YC_PIXEL tint = {-7, -1500, 1999};

struct Band {
  int32_t first, last;  // inclusive; first > last: no row
};
// With first 1 and last 0, rows_of yields an empty list, and last + 1 equals first, so the range
// handed to check is empty too.
constexpr Band none = {1, 0};

// The rows each worker fills when it runs alone, from thread_index 0 up.
struct BandCase {
  int32_t height, count;
  std::vector<Band> bands;
};

// A band runs from height * i / count up to, not including, height * (i + 1) / count, both rounded
// down. For 7 rows and 3 workers the bounds are 0, 2, 4 and 7, hence rows 0-1, 2-3 and 4-6. With 5
// rows and 8 workers they are 0, 0, 1, 1, 2, 3, 3, 4, 5, and each repeated bound is a worker with
// no row.
const BandCase band_cases[] = {
    {720, 4, {{0, 179}, {180, 359}, {360, 539}, {540, 719}}},
    {7, 3, {{0, 1}, {2, 3}, {4, 6}}},
    {10, 4, {{0, 1}, {2, 4}, {5, 6}, {7, 9}}},
    {13, 5, {{0, 1}, {2, 4}, {5, 6}, {7, 9}, {10, 12}}},
    {100, 7, {{0, 13}, {14, 27}, {28, 41}, {42, 56}, {57, 70}, {71, 84}, {85, 99}}},
    {5, 8, {none, {0, 0}, none, {1, 1}, {2, 2}, none, {3, 3}, {4, 4}}},
    {1, 4, {none, none, none, {0, 0}}},
    {0, 2, {none, none}},
    {480, 1, {{0, 479}}},
};

std::vector<int32_t> rows_of(Band b) {
  std::vector<int32_t> rows;
  for (int32_t r = b.first; r <= b.last; r++) rows.push_back(r);
  return rows;
}

TEST(Banding, EachWorkerFillsItsOwnBand) {
  for (const auto &c : band_cases) {
    SCOPED_TRACE(testing::Message() << "height " << c.height << ", " << c.count << " workers");
    StandinHost host(descriptor(), ThreadService::custom, c.count);
    host.convert_result = tint;
    Picture pic(3, c.height, 4);
    host.on_run = [&](MULTI_THREAD_FUNC *worker, void *p1, void *p2) {
      for (int32_t i = 0; i < c.count; i++) {
        SCOPED_TRACE(i);
        // Wiped before each worker, so the rows touched are this worker's alone and a neighbour's
        // row cannot hide a gap.
        pic.reset();
        worker(i, c.count, p1, p2);
        const Band b = c.bands[i];
        EXPECT_EQ(pic.touched_rows(), rows_of(b));
        EXPECT_EQ(pic.check(tint.cb, tint.cr, b.first, b.last + 1), "");
      }
    };
    EXPECT_EQ(host.proc(pic.info()), 1);
    EXPECT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::run}));
  }
}

TEST(Banding, HandOverPassesThePictureAndTheTint) {
  // The switch counts as on for each of these values, not just for 1, and the plug-in must not
  // normalise it.
  for (int32_t on : {1, 7, -1}) {
    StandinHost host(descriptor(), ThreadService::none_run);
    host.check[0] = on;
    Picture pic(4, 4, 4);
    EXPECT_EQ(host.proc(pic.info()), 1);
    ASSERT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::run}));
    const HostCall &run = host.calls[1];
    EXPECT_NE(run.worker, nullptr);
    // The workers get the address of the caller's own info, not a copy, so it has to stay valid
    // until the last worker returns.
    EXPECT_EQ(run.param1, &pic.info());
    EXPECT_NE(run.param2, nullptr);
    EXPECT_EQ(host.check[0], on) << "the switch is left as the host set it";
    EXPECT_EQ(pic.check_untouched(), "") << "a host that runs no worker gets the picture back unchanged";
  }
}

TEST(Banding, EveryHostRunGivesTheSinglePicture) {
  struct Geometry {
    int32_t width, height, pitch;
  } geometries[] = {{16, 9, 16}, {5, 13, 8}, {1, 100, 1}, {31, 3, 40}, {7, 1, 7}, {0, 5, 3}, {4, 0, 4}, {4, -3, 4}};
  for (const auto &g : geometries) {
    SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << " pitch " << g.pitch);
    StandinHost single(descriptor());
    single.check[0] = 0;
    single.convert_result = tint;
    Picture reference(g.width, g.height, g.pitch);
    single.proc(reference.info());
    EXPECT_EQ(reference.check(tint.cb, tint.cr), "");
    for (auto service : {ThreadService::pool, ThreadService::reversed}) {
      // The last count exceeds the height in every case: 100 rows give 105 workers, and the height
      // of -3 gives 6.
      for (int n : {1, 2, 3, 4, 7, 8, 16, std::max(1, g.height) + 5}) {
        SCOPED_TRACE(n);
        StandinHost host(descriptor(), service, n);
        host.convert_result = tint;
        Picture pic(g.width, g.height, g.pitch);
        EXPECT_EQ(host.proc(pic.info()), 1);
        EXPECT_TRUE(same_pixels(pic.buffer(), reference.buffer())) << pic.check(tint.cb, tint.cr);
        EXPECT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::run}));
      }
    }
  }
}

TEST(Banding, ThePoolRunsWorkersOnThreadsOfItsOwn) {
  StandinHost host(descriptor(), ThreadService::pool, 6);
  Picture pic(8, 12, 8);
  host.proc(pic.info());
  const std::set<std::thread::id> ids(host.worker_threads.begin(), host.worker_threads.end());
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Banding, WorkerArgumentsOutsideTheLimitsStoreNothing) {
  StandinHost host(descriptor(), ThreadService::custom);
  host.convert_result = tint;
  Picture pic(4, 9, 4);
  host.on_run = [&](MULTI_THREAD_FUNC *worker, void *p1, void *p2) {
    // A worker may store only when count is at least 1 and index lies from 0 to count - 1. Each
    // pair breaks that: a count of 0 would also divide by zero in the band formula, and index 4 of
    // 4 is the first one past the end.
    const std::pair<int32_t, int32_t> args[] = {{0, 0}, {0, -1}, {-1, 4}, {4, 4}, {9, 3}, {INT32_MIN, 2}};
    for (auto [index, count] : args) worker(index, count, p1, p2);
  };
  host.proc(pic.info());
  EXPECT_EQ(pic.check_untouched(), "");
}

TEST(Banding, BandsBeyondThirtyTwoBitProductsStillTile) {
  // height x thread_count passes 2^31: the bands must still be the exact ones.
  const int32_t height = 3'000'000, count = 1000;
  StandinHost host(descriptor(), ThreadService::custom, count);
  host.convert_result = tint;
  Picture pic(1, height, 1);
  host.on_run = [&](MULTI_THREAD_FUNC *worker, void *p1, void *p2) {
    for (int32_t i = count - 1; i >= 0; i--) worker(i, count, p1, p2);
  };
  host.proc(pic.info());
  EXPECT_EQ(pic.check(tint.cb, tint.cr), "");
}

TEST(Banding, FallbackSwitchesTheBoxOffAndFillsHere) {
  StandinHost host(descriptor(), ThreadService::absent);
  host.convert_result = tint;
  Picture pic(6, 5, 7);
  EXPECT_EQ(host.proc(pic.info()), 1);
  ASSERT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::refresh}));
  // calls[1].check is the state recorded at the refresh; host.check after proc would not show
  // whether the box was cleared before or after that call.
  EXPECT_EQ(host.calls[1].check[0], 0) << "the box is off when the host redisplays";
  EXPECT_EQ(host.calls[1].fp, &host.record);
  EXPECT_EQ(host.check[0], 0);
  EXPECT_EQ(pic.check(tint.cb, tint.cr), "");

  Picture next(6, 5, 7);
  host.calls.clear();
  host.proc(next.info());
  EXPECT_EQ(host.call_kinds(), std::vector{Kind::convert}) << "a box already off is not redisplayed";
  EXPECT_EQ(next.check(tint.cb, tint.cr), "");
}

TEST(Banding, SwitchOffDoesNotLookForAService) {
  for (auto service : {ThreadService::pool, ThreadService::absent}) {
    StandinHost host(descriptor(), service);
    host.check[0] = 0;
    host.convert_result = tint;
    Picture pic(3, 3, 3);
    host.proc(pic.info());
    EXPECT_EQ(host.call_kinds(), std::vector{Kind::convert});
    EXPECT_EQ(host.check[0], 0);
    EXPECT_EQ(pic.check(tint.cb, tint.cr), "");
  }
}

TEST(Banding, HostTurnsTheBoxBackOnWithoutAService) {
  StandinHost host(descriptor(), ThreadService::absent);
  host.convert_result = tint;
  // The host undoes the switch-off during the refresh. The plug-in must not answer with another
  // refresh, or the two could go on without end; it fills the picture itself after one.
  host.on_refresh = [](StandinHost &h) { h.check[0] = 1; };
  Picture pic(5, 4, 5);
  EXPECT_EQ(host.proc(pic.info()), 1);
  EXPECT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::refresh}));
  EXPECT_EQ(pic.check(tint.cb, tint.cr), "");
}

TEST(Banding, HostTurnsTheBoxBackOnAndOffersAService) {
  // The host points the record at a new table that has the service.
  StandinHost host(descriptor(), ThreadService::absent, 3);
  host.convert_result = tint;
  // Declared outside the callback because the record still points at it after on_refresh returns,
  // while proc goes on to use the table.
  HOST_FUNCS with_service{};
  host.on_refresh = [&](StandinHost &h) {
    h.check[0] = 1;
    h.set_thread_service(ThreadService::reversed);
    with_service = h.funcs;
    h.record.host_funcs = &with_service;
  };
  Picture pic(5, 4, 5);
  EXPECT_EQ(host.proc(pic.info()), 1);
  // A run after the refresh shows that the plug-in reads both the switch and the host_funcs
  // pointer again; with values kept from before, it would fill the picture itself.
  EXPECT_EQ(host.call_kinds(), (std::vector{Kind::convert, Kind::refresh, Kind::run}));
  EXPECT_EQ(pic.check(tint.cb, tint.cr), "");
}

}  // namespace
}  // namespace morvane::test
