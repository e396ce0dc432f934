// func_update over every code it acts on, their neighbours, the extremes and
// a seeded sweep, on arrays with random contents, against the support
// library's model of the change-code table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>

#include "figures.h"
#include "standin_host.h"
#include "support.h"

namespace morvane::test {
namespace {

using Track = std::array<int32_t, 3>;
using Check = std::array<int32_t, 7>;

uint32_t seed_for_run() {
  // Base 0 lets strtoul take decimal, 0x hex or leading-0 octal, so the seed printed by the trace
  // can be passed back as it is; text that is no number gives seed 0.
  if (const char *s = std::getenv("MORVANE_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  return std::random_device{}();
}

TEST(ChangeCodes, EveryCodeDoesWhatTheTableSays) {
  const uint32_t seed = seed_for_run();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (MORVANE_SEED=" << seed << " replays it)");
  std::mt19937 rng(seed);

  std::vector<int32_t> codes = {0, -1, INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1};
  for (int32_t base : {0x10000, 0x20000})
    for (int32_t d = -3; d <= 9; d++) codes.push_back(base + d);
  for (int i = 0; i < 100000; i++) {
    // On average a quarter of the draws each: the whole 32-bit range, -8 to +7 around 0x10000, the
    // same around 0x20000, and -0x10000 to 0x2FFFF, which spans both groups and the gap between
    // them.
    switch (rng() % 4) {
      case 0: codes.push_back(static_cast<int32_t>(rng())); break;  // anywhere
      case 1: codes.push_back(0x10000 + static_cast<int32_t>(rng() % 16) - 8); break;
      case 2: codes.push_back(0x20000 + static_cast<int32_t>(rng() % 16) - 8); break;
      default: codes.push_back(static_cast<int32_t>(rng() % 0x40000) - 0x10000); break;
    }
  }

  StandinHost host(descriptor());
  std::uniform_int_distribution<int32_t> any(INT_MIN, INT_MAX);
  int tried = 0;
  for (int32_t code : codes) {
    // About half the entries are arbitrary 32-bit values, the rest small ones: 0 to 255 for a
    // track, 0 or 1 for a check.
    for (auto &v : host.track) v = rng() % 2 ? any(rng) : static_cast<int32_t>(rng() % 256);
    for (auto &v : host.check) v = rng() % 2 ? any(rng) : static_cast<int32_t>(rng() % 2);
    // Copied first because update changes the host's arrays in place, and the model works from the
    // contents before it.
    const Track track = host.track;
    const Check check = host.check;
    // Emptied for each code, so the number of calls checked below belongs to this update alone.
    host.calls.clear();
    ASSERT_EQ(host.update(code), 1) << "code " << code;
    const ChangeOutcome want = model_change(code, track, check);
    ASSERT_EQ(host.track, want.track) << "code " << code;
    ASSERT_EQ(host.check, want.check) << "code " << code;
    ASSERT_EQ(host.calls.size(), want.refreshed ? 1u : 0u) << "code " << code;
    if (want.refreshed) {
      ASSERT_EQ(host.calls[0].kind, HostCall::refresh) << "code " << code;
      ASSERT_EQ(host.calls[0].check, want.check) << "code " << code << ": refresh before the last write";
      ASSERT_EQ(host.calls[0].track, want.track) << "code " << code << ": refresh before the last write";
    }
    tried++;
  }
  report_figure("change_codes", tried);
}

}  // namespace
}  // namespace morvane::test
