// The plug-in loaded and unloaded many times: each load hands out the same
// descriptor, deep, and unloading leaves nothing behind that breaks the next.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "figures.h"
#include "host/plugin/plugin_library.h"
#include "support.h"

namespace morvane::test {
namespace {

// The descriptor's content, with every pointer followed: comparable across
// loads at different addresses.
struct Snapshot {
  int32_t flags, track_count, check_count;
  std::string name, information;
  std::vector<std::string> track_names, check_names;
  std::vector<int32_t> track_default, track_s, track_e, check_default;
  // The three pointers among these go in as 0 or 1 for null or set, since addresses may differ
  // between loads. Nothing here demands zeros, only the same values as in the first load.
  std::vector<int32_t> zero_words;
  bool callbacks;

  explicit Snapshot(const FILTER &f)
      : flags(f.flags), track_count(f.track_count), check_count(f.check_count), name(f.name),
        information(f.information),
        zero_words{f.reserved_4,  f.reserved_8,  f.reserved_64, f.reserved_76, f.reserved_80,
                   f.reserved_88, f.reserved_92, f.track_values != nullptr, f.check_values != nullptr,
                   f.host_funcs != nullptr},
        callbacks(f.func_proc && f.func_init && f.func_exit && f.func_update) {
    // The descriptor's own counts bound these reads. Names are copied into strings because the
    // first snapshot outlives the library it was taken from.
    for (int i = 0; i < f.track_count; i++) {
      track_names.emplace_back(f.track_name[i]);
      track_default.push_back(f.track_default[i]);
      track_s.push_back(f.track_s[i]);
      track_e.push_back(f.track_e[i]);
    }
    for (int i = 0; i < f.check_count; i++) {
      check_names.emplace_back(f.check_name[i]);
      check_default.push_back(f.check_default[i]);
    }
    for (int32_t w : f.reserved_100) zero_words.push_back(w);
  }
  // Memberwise, so a field added to the struct joins the comparison by itself.
  bool operator==(const Snapshot &) const = default;
};

TEST(LoadCycles, EveryLoadHandsOutTheSameDescriptor) {
#if defined(_WIN32)
  const int rounds = 200;
  const char *figure = "load_cycles_wine";
#else
  const int rounds = 1000;
  const char *figure = "load_cycles_native";
#endif
  std::optional<Snapshot> first;
  int survived = 0;
  for (int round = 0; round < rounds; round++) {
    // Scoped to the round: it is destroyed before the next one is constructed, and f must not be
    // used past that point.
    PluginLibrary library(MORVANE_PLUGIN_PATH);
    FILTER *f = library.filter_table();
    ASSERT_EQ(f, library.filter_table()) << "round " << round;
    Snapshot now(*f);
    // Round 0 is compared with itself, so the check starts to tell something at round 1.
    if (!first) first = now;
    ASSERT_TRUE(now == *first) << "round " << round << " differs from the first";
    // The callbacks get a fresh table of zeros and null pointers, not the plug-in's own
    // descriptor.
    FILTER zeroed{};
    ASSERT_EQ(f->func_init(&zeroed), 1) << "round " << round;
    ASSERT_EQ(f->func_exit(&zeroed), 1) << "round " << round;
    // A failed ASSERT leaves the test at once, so no figure is reported for a run cut short.
    survived++;
  }
  EXPECT_EQ(survived, rounds);
  report_figure(figure, survived);
}

}  // namespace
}  // namespace morvane::test
