// The fill kernels the plug-in chooses as it loads, chosen again in this
// process by the same code (src/fill.h): for pictures in the cache and for
// pictures past it, the kernel MORVANE_KERNEL names if the processor offers
// it, else the timed choice, with each kernel's distance ahead, and the
// candidates that the first pictures past the bound try in the plug-in. The plug-in
// exports nothing but its descriptor, so this is how a host or a test learns
// what it runs; where two kernels time within noise of each other, the two
// choices may differ.
#pragma once

#include <string>

#include "fill.h"

namespace morvane {

FILL_CHOICE fill_choice_here();
// "avx512 none ahead in the cache, past 16 MB (half the 32 MB cache the
// processor reports) the first 25 pictures try avx512 192 bytes ahead, ...
// and plain, 5 each, and the fastest fills the rest; ticks of the best of 8
// rounds in the cache: avx512 4290, ...; of the best of 5 from memory,
// 0/192/512 bytes ahead: avx512 17368/16146/21892, ..., plain 23192"
std::string describe(const FILL_CHOICE &choice);

}  // namespace morvane
