// The 32-bit Windows plug-in as the host meets it: the export table, the raw
// words of the descriptor at their byte offsets, and the calling convention.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "standin_host.h"
#include "support.h"

// Calls fn with nargs 32-bit arguments the way a C caller does and returns
// how many bytes of arguments the callee popped itself: 0 for the C
// convention, 4 * nargs for a callee that cleans its own stack.
extern "C" uint32_t probe_call(const void *fn, uint32_t nargs, const uint32_t *args,
                               uint32_t *result);
// The arguments are pushed from the last to the first, so args[0] ends up nearest the return
// address, as a C callee expects. %ebx keeps the stack pointer as it was just before the call, and
// the difference after the return is what the callee popped: with four arguments, a plain ret
// gives 0 and a ret $16 gives 16. %edi keeps the pointer from before the pushes, so the stack is
// restored under either convention. Both registers survive the call because a callee must preserve
// them; %ecx need not, so it is loaded again for the result.
asm(R"(
  .text
  .globl _probe_call
_probe_call:
  push %ebp
  mov %esp, %ebp
  push %esi
  push %edi
  push %ebx
  mov 12(%ebp), %ecx
  mov 16(%ebp), %esi
  mov %esp, %edi
1:
  test %ecx, %ecx
  jz 2f
  dec %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  mov %esp, %ebx
  call *8(%ebp)
  mov 20(%ebp), %ecx
  mov %eax, (%ecx)
  mov %esp, %eax
  sub %ebx, %eax
  mov %edi, %esp
  pop %ebx
  pop %edi
  pop %esi
  pop %ebp
  ret
)");

namespace morvane::test {
namespace {

// GetModuleHandleA finds only a module already loaded in the process and otherwise gives null; it
// takes no reference, so the handle is not to be freed.
HMODULE module() { return GetModuleHandleA(MORVANE_PLUGIN_PATH); }

// The offset is in bytes, not words. Copying avoids reading the record through a pointer of an
// unrelated type.
uint32_t word(const void *record, int offset) {
  uint32_t w;
  std::memcpy(&w, static_cast<const char *>(record) + offset, 4);
  return w;
}

// A word holds a whole pointer only where pointers are 32 bits wide, so these three casts tie the
// file to a 32-bit build.
const char *text(uint32_t address) { return reinterpret_cast<const char *>(address); }
const uint32_t *table(uint32_t address) { return reinterpret_cast<const uint32_t *>(address); }
const int32_t *values(uint32_t address) { return reinterpret_cast<const int32_t *>(address); }

TEST(Windows, OneEntryUnderTwoNamesAndTwoOrdinals) {
  plugin();
  HMODULE m = module();
  ASSERT_NE(m, nullptr);
  FARPROC by_name = GetProcAddress(m, "GetFilterTable");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(GetProcAddress(m, "GetFilterTable@0"), by_name);
  // MAKEINTRESOURCEA puts an ordinal where the name's pointer would go, so this looks the export
  // up by number.
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(1)), by_name);
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(2)), by_name);
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(3)), nullptr);
  EXPECT_EQ(GetProcAddress(m, "DllMain"), nullptr);
}

TEST(Windows, DescriptorWordsAtTheirByteOffsets) {
  const void *f = &descriptor();
  EXPECT_EQ(word(f, 0), 0x00040000u);
  EXPECT_STREQ(text(word(f, 12)), "Morvane");
  EXPECT_EQ(word(f, 16), 3u);
  // Two steps: the word at 20 is the address of a table, whose entries are themselves addresses of
  // strings.
  EXPECT_STREQ(text(table(word(f, 20))[0]), "R");
  EXPECT_STREQ(text(table(word(f, 20))[2]), "B");
  EXPECT_EQ(values(word(f, 24))[0], 107);
  EXPECT_EQ(values(word(f, 24))[2], 43);
  EXPECT_EQ(values(word(f, 28))[1], 0);
  EXPECT_EQ(values(word(f, 32))[1], 255);
  EXPECT_EQ(word(f, 36), 7u);
  EXPECT_EQ(std::strlen(text(table(word(f, 40))[0])), 16u);
  EXPECT_EQ(values(word(f, 44))[0], 1);
  EXPECT_EQ(values(word(f, 44))[1], 1);
  EXPECT_EQ(values(word(f, 44))[2], 0);
  EXPECT_STREQ(text(word(f, 84)), "Morvane ver0.1.2 by Tazuro");
  // The callbacks lie inside the plug-in's image.
  const auto base = reinterpret_cast<uint32_t>(module());
  // The upper bound is a fixed 1 MiB above the load address, not the image's size as its headers
  // give it.
  for (int offset : {48, 52, 56, 60}) {
    SCOPED_TRACE(offset);
    EXPECT_GT(word(f, offset), base);
    EXPECT_LT(word(f, offset), base + 0x100000);
  }
  // The record is read as 140 / 4 = 35 words. These 15 must be non-zero and the remaining 20 zero,
  // so filling another field means changing both this list and the count below.
  const int set[] = {0, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 84};
  int zero_words = 0;
  for (int offset = 0; offset < 140; offset += 4) {
    const bool is_set = std::find(std::begin(set), std::end(set), offset) != std::end(set);
    if (is_set) {
      EXPECT_NE(word(f, offset), 0u) << offset;
    } else {
      EXPECT_EQ(word(f, offset), 0u) << offset;
      zero_words++;
    }
  }
  EXPECT_EQ(zero_words, 20);
}

TEST(Windows, CallbacksUseTheCConvention) {
  const FILTER &f = descriptor();
  StandinHost host(f, ThreadService::custom, 1);
  host.convert_result = YC_PIXEL{1, -300, 400};
  Picture pic(4, 4, 4);
  const uint32_t rec = reinterpret_cast<uint32_t>(&host.record);
  uint32_t result = 0;
  auto probe = [&](const void *fn, std::initializer_list<uint32_t> args) {
    // Cleared so that a 1 left by the previous callback cannot pass for this one's result.
    result = 0;
    const std::vector<uint32_t> list(args);
    return host.call_with([&] { return probe_call(fn, list.size(), list.data(), &result); });
  };

  EXPECT_EQ(probe(reinterpret_cast<const void *>(f.func_init), {rec}), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(probe(reinterpret_cast<const void *>(f.func_exit), {rec}), 0u);
  EXPECT_EQ(result, 1u);

  // A callee given four arguments pops 0 or 16 bytes, so 99 still standing shows that the worker
  // was never run.
  uint32_t worker_popped = 99;
  host.on_run = [&](MULTI_THREAD_FUNC *worker, void *p1, void *p2) {
    const uint32_t args[] = {0, 1, reinterpret_cast<uint32_t>(p1), reinterpret_cast<uint32_t>(p2)};
    uint32_t ignored;
    worker_popped = probe_call(reinterpret_cast<const void *>(worker), 4, args, &ignored);
  };
  EXPECT_EQ(probe(reinterpret_cast<const void *>(f.func_proc), {rec, reinterpret_cast<uint32_t>(&pic.info())}), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(worker_popped, 0u);
  EXPECT_EQ(pic.check(-300, 400), "");

  EXPECT_EQ(probe(reinterpret_cast<const void *>(f.func_update), {rec, 0x20002}), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(host.check[2], 1);
}

}  // namespace
}  // namespace morvane::test
