/*
 * Runs the kernel choice in this process and turns its result into one line of text.
 * fill_choice_here has fill_choose fill a FILL_CHOICE, and describe reads that record with the
 * shared kernel tables, timing nothing itself. The text goes from the kernel in the cache to those
 * past the bound, then to the ticks that were measured.
 */
#include "host/plugin/fill_choice.h"

#include <cstdlib>
#include <memory>

namespace morvane {

FILL_CHOICE fill_choice_here() {
  struct alignas(64) TimingBuffer {  // on a line, as the plug-in's own
    YC_PIXEL pixels[FILL_TIMING_PIXELS];
  };
  // make_unique value-initialises the buffer, so the pixels are zero before the first timing, and
  // it keeps the 64-byte alignment.
  const auto buffer = std::make_unique<TimingBuffer>();
  FILL_CHOICE choice;
  fill_choose(fill_kernels, FILL_KERNEL_COUNT, std::getenv("MORVANE_KERNEL"), buffer->pixels, &choice);
  return choice;
}

namespace {

std::string bytes_text(int64_t bytes) {
  // Only exact multiples take the larger unit: 16777216 gives "16 MB", 1572864 gives "1536 KB" and
  // 1000 stays "1000 bytes".
  if (bytes % (int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

std::string use_text(const FILL_USE &use) {
  const FILL_KERNEL &k = fill_kernels[use.kernel];
  std::string text = k.name;
  if (k.looks_ahead) {
    text += ' ';
    text += use.ahead ? std::to_string(use.ahead) + " bytes ahead" : "none ahead";
  }
  return text;
}

// "NAME T" items joined by ", ".
void add_item(std::string &list, const char *name, const std::string &ticks) {
  if (!list.empty()) list += ", ";
  list += name;
  list += ' ';
  list += ticks;
}

}  // namespace

std::string describe(const FILL_CHOICE &choice) {
  std::string text = use_text(choice.in_cache);
  text += " in the cache, ";
  // With two or more candidates the kernel past the bound is still to be found by trying, so the
  // list below stands in its place.
  if (choice.candidates < 2) text += use_text(choice.from_memory) + ' ';
  text += "past " + bytes_text(choice.from_memory_past) + " (half ";
  if (choice.cache_bytes)
    text += "the " + bytes_text(choice.cache_bytes) + " cache the processor reports)";
  else
    text += bytes_text(FILL_CACHE_UNREPORTED) + ": the processor reports no cache)";
  if (choice.candidates >= 2) {
    text += " the first " + std::to_string(choice.candidates * FILL_LEARN_TRIES) + " pictures try ";
    for (int32_t i = 0; i < choice.candidates; i++) {
      // Three candidates read "a, b and c", two read "a and b".
      if (i) text += i + 1 == choice.candidates ? " and " : ", ";
      text += use_text(choice.candidate[i]);
    }
    text += ", " + std::to_string(FILL_LEARN_TRIES) + " each, and the fastest fills the rest";
  }
  if (choice.by_name) text += "; named by MORVANE_KERNEL";
  std::string warm, cold, aheads;
  for (int32_t a = 0; a < FILL_AHEAD_COUNT; a++) {
    if (a) aheads += '/';
    aheads += std::to_string(fill_aheads[a]);
  }
  for (int32_t i = 0; i < FILL_KERNEL_COUNT; i++) {
    // Zero ticks are taken as no timing, so such a kernel gets no entry.
    if (choice.ticks[i] != 0) add_item(warm, fill_kernels[i].name, std::to_string(choice.ticks[i]));
    std::string row;
    for (int32_t a = 0; a < fill_aheads_of(&fill_kernels[i]); a++)
      if (choice.cold_ticks[i][a] != 0) {
        if (!row.empty()) row += '/';
        row += std::to_string(choice.cold_ticks[i][a]);
      }
    if (!row.empty()) add_item(cold, fill_kernels[i].name, row);
  }
  if (!warm.empty()) text += "; ticks of the best of " + std::to_string(FILL_TIMING_ROUNDS) + " rounds in the cache: " + warm;
  if (!cold.empty())
    text += "; of the best of " + std::to_string(FILL_COLD_ROUNDS) + " from memory, " + aheads + " bytes ahead: " + cold;
  if (warm.empty() && cold.empty() && !choice.by_name) text += "; the only kernel offered";
  return text;
}

}  // namespace morvane
