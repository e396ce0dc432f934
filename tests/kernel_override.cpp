// The plug-in's tests run once more under MORVANE_KERNEL for each kernel of
// the table (see CMakeLists.txt): where the processor lacks the kernel named,
// the plug-in fills with its timed choice, which the run without the
// variable already tests, so every test of the program is skipped instead.
#include <gtest/gtest.h>

#include <cstdlib>

#include "figures.h"
#include "fill.h"

namespace morvane::test {
namespace {

class KernelOverride : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *name = std::getenv("MORVANE_KERNEL");
    if (name == nullptr || *name == 0) return;
    if (fill_kernel_named(fill_kernels, FILL_KERNEL_COUNT, name) < 0)
      GTEST_SKIP() << "MORVANE_KERNEL=" << name << " is not a kernel this processor offers: every test skipped";
    std::printf("MORVANE_KERNEL=%s: the plug-in fills with that kernel\n", name);
    report_figure(std::string("fill_kernel_override_") + FIGURE_PLATFORM, name);
  }
};

[[maybe_unused]] const auto *const registered = ::testing::AddGlobalTestEnvironment(new KernelOverride);

}  // namespace
}  // namespace morvane::test
