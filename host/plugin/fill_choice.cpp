#include "host/plugin/fill_choice.h"

#include <cstdlib>
#include <memory>

namespace morvane {

FILL_CHOICE fill_choice_here() {
  struct alignas(64) TimingBuffer {  // on a line, as the plug-in's own
    YC_PIXEL pixels[FILL_TIMING_PIXELS];
  };
  const auto buffer = std::make_unique<TimingBuffer>();
  FILL_CHOICE choice;
  fill_choose(fill_kernels, FILL_KERNEL_COUNT, std::getenv("MORVANE_KERNEL"), buffer->pixels, &choice);
  return choice;
}

std::string describe(const FILL_CHOICE &choice) {
  const std::string chosen = fill_kernels[choice.chosen].name;
  if (choice.by_name) return chosen + " (named by MORVANE_KERNEL)";
  std::string timed;
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++)
    if (choice.ticks[i] != 0)
      timed += (timed.empty() ? "" : ", ") + std::string(fill_kernels[i].name) + " " + std::to_string(choice.ticks[i]);
  if (timed.empty()) return chosen + " (the only kernel offered)";
  return chosen + " (timed, ticks of the best of " + std::to_string(FILL_TIMING_ROUNDS) + " rounds: " + timed + ")";
}

}  // namespace morvane
