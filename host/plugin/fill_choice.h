// The fill kernel the plug-in chooses as it loads, chosen again in this
// process by the same code (src/fill.h): the kernel MORVANE_KERNEL names if
// the processor offers it, else the timed choice. The plug-in exports
// nothing but its descriptor, so this is how a host or a test learns what it
// runs; where two kernels time within noise of each other, the two choices
// may differ.
#pragma once

#include <string>

#include "fill.h"

namespace morvane {

FILL_CHOICE fill_choice_here();
// "avx512 (timed, ticks of the best of 8 rounds: avx512 310, ...)"
std::string describe(const FILL_CHOICE &choice);

}  // namespace morvane
