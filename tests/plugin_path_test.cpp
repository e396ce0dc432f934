// Where morvane-run looks for its plug-in, on folders laid out as an
// installed tree and a build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/plugin/plugin_path.h"

namespace fs = std::filesystem;

namespace morvane::test {
namespace {

// Checks the order in which find_plugin tries places, using a scratch tree where only the
// existence of files decides the outcome. SetUp leaves just an empty bin folder; each test adds
// the files it needs, then passes the chosen path, the environment value and the program's path as
// plain arguments, so the process's own environment is never changed. A hit is compared as a path
// string, a miss through the text carried by PluginNotFound.
class PluginPath : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's trees.
    root_ = fs::temp_directory_path() / ("morvane-plugin-path-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path program() const { return root_ / "bin" / "morvane-run"; }
  // Folds any ".." by text alone, so the path can be compared as a string even when nothing exists
  // there.
  fs::path installed() const { return (root_ / "bin" / MORVANE_PLUGIN_RELATIVE_DIR / "morvane.so").lexically_normal(); }
  fs::path beside() const { return root_ / "bin" / "morvane.so"; }
  fs::path other() const { return root_ / "elsewhere.so"; }
  void make(const fs::path &file) const {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // search. Its one byte is no loadable library: finding it must not depend on loading it.
    std::ofstream(file) << "x";
  }

  fs::path root_;
};

TEST_F(PluginPath, InstalledFolderThenBesideTheProgramThenWhatTheUserGives) {
  struct Case {
    const char *what;
    std::vector<fs::path> files;  // made before the search
    std::string chosen, environment;
    fs::path found;
  };
  const Case cases[] = {
      {"an installed tree", {installed()}, "", "", installed()},
      {"a build tree", {beside()}, "", "", beside()},
      {"the installed folder comes first", {installed(), beside()}, "", "", installed()},
      {"MORVANE_PLUGIN over the program's folders", {installed(), other()}, "", other().string(), other()},
      {"--plugin over MORVANE_PLUGIN", {beside(), other()}, other().string(), beside().string(), other()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the installed file of the first case would still be there in the second and
    // win over the one beside the program.
    fs::remove_all(root_);
    for (const fs::path &f : c.files) make(f);
    EXPECT_EQ(find_plugin({c.chosen, c.environment, program()}), c.found.string());
  }
}

TEST_F(PluginPath, NoneThereNamesEveryPlaceAndHowToPointElsewhere) {
  try {
    find_plugin({"", "", program()});
    FAIL() << "found a plug-in in an empty tree";
  } catch (const PluginNotFound &e) {
    EXPECT_EQ(std::string(e.what()), "no plug-in found; looked for:\n  " + installed().string() + "\n  " +
                                         beside().string() +
                                         "\ngive its path with --plugin PATH or MORVANE_PLUGIN=PATH");
  }
}

TEST_F(PluginPath, APathTheUserGivesIsTheOnlyPlaceLookedAt) {
  // Both default places are filled, so a fallback would succeed and return instead of throwing.
  make(installed());
  make(beside());
  struct Case {
    std::string chosen, environment, looked_for;
  } cases[] = {
      {other().string(), "", other().string() + " (--plugin)"},
      {"", other().string(), other().string() + " (MORVANE_PLUGIN)"},
      // dlopen would search the library path for a bare name: it is a file here
      {"morvane.so", "", "./morvane.so (--plugin)"},
      // a folder is no plug-in
      {(root_ / "bin").string(), "", (root_ / "bin").string() + " (--plugin)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.looked_for);
    try {
      find_plugin({c.chosen, c.environment, program()});
      // Unlike FAIL, this doesn't return, so the remaining cases still run.
      ADD_FAILURE() << "fell back to the program's folders";
    } catch (const PluginNotFound &e) {
      EXPECT_EQ(e.places, "looked for:\n  " + c.looked_for + "\ngive its path with --plugin PATH or MORVANE_PLUGIN=PATH");
    }
  }
}

TEST_F(PluginPath, AProgramThatCannotTellWhereItIsSaysSo) {
  try {
    find_plugin({"", "", fs::path()});
    FAIL() << "found a plug-in with no program path";
  } catch (const PluginNotFound &e) {
    EXPECT_NE(std::string(e.what()).find("/proc/self/exe"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("--plugin PATH or MORVANE_PLUGIN=PATH"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace morvane::test
