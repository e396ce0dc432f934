// The adapters driven by the real hosts that load them: ffmpeg's frei0r
// filter, MLT's melt, GStreamer's gst-launch-1.0 and the gegl command. What
// they write is read back by ffmpeg and checked against the tint's model
// (run_support.h) and against morvane-run's output on the same pictures.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/pictures/png.h"
#include "run_support.h"

namespace morvane::test {
namespace {

// Where the hosts find the adapters: the build tree's folders, named as
// each host is told (GEGL loads the modules of GEGL_PATH's last folder
// first, so the build tree's comes before one the package installed).
// MORVANE_PLUGIN is the test's to set.
const std::string frei0r_env = "env -u MORVANE_PLUGIN FREI0R_PATH='" MORVANE_FREI0R_FOLDER "' ";
const std::string gegl_env = "env -u MORVANE_PLUGIN GEGL_PATH='" GEGL_SYSTEM_FOLDER ":" MORVANE_GEGL_FOLDER "' ";

// A picture of mid-range colours with an alpha that differs from pixel to
// pixel, so that alpha taken from the wrong place or tinted shows.
Image rgba_picture(int width, int height) {
  Image im = test_picture(width, height);
  im.has_alpha = true;
  for (size_t i = 0; i < size_t(width) * height; i++) im.rgba[4 * i + 3] = uint16_t((i * 37 + 11) % 256);
  return im;
}

// Every frame of a video as ffmpeg decodes it to 8-bit RGBA.
std::vector<Image> frames_of(const MorvaneRun &t, const std::string &file, int width, int height) {
  const std::string raw = t.capture("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt rgba -");
  const size_t frame = size_t(width) * height * 4;
  std::vector<Image> frames;
  for (size_t at = 0; at + frame <= raw.size(); at += frame) {
    Image im;
    im.width = width;
    im.height = height;
    im.has_alpha = true;
    im.rgba.assign(raw.begin() + long(at), raw.begin() + long(at + frame));
    for (uint16_t &s : im.rgba) s = uint8_t(s);
    frames.push_back(std::move(im));
  }
  return frames;
}

// A picture as ffmpeg decodes it, as 8-bit RGBA: 16-bit samples (GEGL's
// float output saved) rounded to 8 here, as ffmpeg's own conversion rounds
// alpha 128 and up one level high.
Image picture_of(const MorvaneRun &t, const std::string &file, int width, int height) {
  Pixels p = read_png_ffmpeg(t, file);
  if (p.width != width || p.height != height || p.channels != 4) return Image{};
  if (p.depth == 16)
    for (uint16_t &s : p.samples) s = uint16_t((s + 128) / 257);
  p.depth = 8;
  return as_image(p);
}

// The worst difference of two pictures' samples, RGB and alpha apart.
struct Difference {
  int rgb = 0, alpha = 0;
};
Difference difference(const Image &a, const Image &b) {
  if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return {1 << 20, 1 << 20};
  Difference d;
  for (size_t i = 0; i < a.rgba.size(); i++) {
    const int e = std::abs(int(a.rgba[i]) - int(b.rgba[i]));
    int &worst = i % 4 == 3 ? d.alpha : d.rgb;
    worst = std::max(worst, e);
  }
  return d;
}

int exit_status(int rc) { return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1; }

class Adapters : public MorvaneRun {
 protected:
  // Runs a host's command line in the test's folder; its status, its
  // messages in `err` (-1 when it died of a signal).
  int host(const std::string &cmd, std::string *err = nullptr) const {
    const std::string log = path("host-err.txt");
    const int status = exit_status(std::system(("cd '" + dir_.string() + "' && " + cmd + " 2>'" + log + "'").c_str()));
    const std::string said = slurp(log);
    if (err) *err = said;
    if (status != 0 && !err) ADD_FAILURE() << cmd << "\n" << said;
    return status;
  }
  // The picture morvane-run makes of `in` with `args`.
  Image morvane_run(const std::string &in, const std::string &args, int width, int height) const {
    const Result r = run(args + " " + in + " by-morvane-run.png");
    EXPECT_EQ(r.status, 0) << r.err;
    return picture_of(*this, "by-morvane-run.png", width, height);
  }
  // `out` against the model of `in` tinted and against morvane-run's picture, within a level; alpha identical.
  void expect_tinted(const Image &in, const Image &out, Tint tint, const Image &by_run) const {
    const ModelError e = against_model(in, out, tint);
    EXPECT_LE(e.worst, 1.5) << e;
    const Difference d = difference(out, by_run);
    EXPECT_LE(d.rgb, 1) << "against morvane-run";
    EXPECT_EQ(d.alpha, 0) << "against morvane-run";
  }
};

// The colour frei0r's doubles give: each 0 to 1 for the track bar's 0 to 255.
std::string frei0r_rgb(Tint t) {
  auto unit = [](int v) { return std::to_string(v / 255.0); };
  return unit(t.r) + "|" + unit(t.g) + "|" + unit(t.b);
}

TEST_F(Adapters, FfmpegEveryPresetByNameAndTheColourOnRGB) {
  const Image in = rgba_picture(32, 24);
  spit("in.png", encode_png(in));
  for (const NamedPreset &p : preset_table) {
    SCOPED_TRACE(p.name);
    host(frei0r_env + "ffmpeg -v error -y -i in.png -vf frei0r=morvane:" + p.name + " out.png");
    expect_tinted(in, picture_of(*this, "out.png", 32, 24), p.rgb, morvane_run("in.png", std::string("--preset ") + p.name, 32, 24));
  }
  const Tint own{200, 120, 40};
  for (const std::string preset : {"custom", ""}) {
    SCOPED_TRACE("preset '" + preset + "'");
    host(frei0r_env + "ffmpeg -v error -y -i in.png -vf 'frei0r=morvane:" + preset + "|" + frei0r_rgb(own) + "' out.png");
    expect_tinted(in, picture_of(*this, "out.png", 32, 24), own, morvane_run("in.png", "--rgb 200,120,40", 32, 24));
  }
}

// A clip of RGBA frames through ffmpeg's filter, one frame large enough to
// go through the plug-in's bands on the adapter's pool and in strips of
// rows (its YC pixels pass the 16 MB a strip holds).
TEST_F(Adapters, FfmpegClipAndALargeFrame) {
  const Image in = rgba_picture(48, 32);
  spit("in.png", encode_png(in));
  host("ffmpeg -v error -loop 1 -i in.png -frames:v 6 -c:v png clip.mkv");
  host(frei0r_env + "ffmpeg -v error -i clip.mkv -vf frei0r=morvane:golden -c:v png out.mkv");
  const std::vector<Image> frames = frames_of(*this, "out.mkv", 48, 32);
  ASSERT_EQ(frames.size(), 6u);
  const Image by_run = morvane_run("in.png", "--preset golden", 48, 32);
  for (const Image &f : frames) expect_tinted(in, f, preset_table[4].rgb, by_run);

  const int w = 2048, h = 1544;  // 3.2 million pixels, two strips
  spit("large.png", encode_png(rgba_picture(w, h)));
  host(frei0r_env + "ffmpeg -v error -i large.png -vf frei0r=morvane:vermilion large-out.png");
  const Difference d = difference(picture_of(*this, "large-out.png", w, h), morvane_run("large.png", "--preset vermilion", w, h));
  EXPECT_LE(d.rgb, 1);
  EXPECT_EQ(d.alpha, 0);
}

// sendcmd sets the filter's parameters between frames: the frame at or
// after the command's time has the new tint, the ones before the old.
TEST_F(Adapters, FfmpegParametersChangedBetweenFramesTakeEffectOnTheNext) {
  const Image in = rgba_picture(32, 24);
  spit("in.png", encode_png(in));
  host("ffmpeg -v error -framerate 10 -loop 1 -i in.png -frames:v 8 -c:v png clip.mkv");
  host(frei0r_env + "ffmpeg -v error -i clip.mkv -vf \"sendcmd=c='0.35 frei0r filter_params lapis;0.55 frei0r "
                    "filter_params custom|" +
       frei0r_rgb({255, 0, 255}) + "',frei0r=morvane:sepia\" -c:v png out.mkv");
  const std::vector<Image> frames = frames_of(*this, "out.mkv", 32, 24);
  ASSERT_EQ(frames.size(), 8u);
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Tint want = i < 4 ? sepia : i < 6 ? preset_table[5].rgb : Tint{255, 0, 255};
    const ModelError e = against_model(in, frames[i], want);
    EXPECT_LE(e.worst, 1.5) << e;
  }
}

// Two instances in one graph, each with its own tint, side by side.
TEST_F(Adapters, FfmpegTwoInstancesInOneGraphDoNotMix) {
  const Image in = rgba_picture(32, 24);
  spit("in.png", encode_png(in));
  host(frei0r_env + "ffmpeg -v error -framerate 10 -loop 1 -i in.png -frames:v 3 -filter_complex "
                    "'split[a][b];[a]frei0r=morvane:crimson[x];[b]frei0r=morvane:bw[y];[x][y]hstack' -c:v png out.mkv");
  const std::vector<Image> frames = frames_of(*this, "out.mkv", 64, 24);
  ASSERT_EQ(frames.size(), 3u);
  for (const Image &f : frames) {
    EXPECT_LE(against_model(in, f, preset_table[3].rgb, {0, 0, 32, 24}).worst, 1.5) << "left: crimson";
    EXPECT_LE(against_model(in, f, preset_table[1].rgb, {32, 0, 32, 24}).worst, 1.5) << "right: black and white";
  }
}

// A preset no plug-in has, by the header's rule (ffmpeg's), said as given,
// however long; the frames keep the tint they had.
TEST_F(Adapters, FfmpegUnknownPresetNamedAsGiven) {
  const Image in = rgba_picture(16, 16);
  spit("in.png", encode_png(in));
  const std::string name(40, 'q');
  std::string err;
  EXPECT_EQ(host(frei0r_env + "ffmpeg -v error -i in.png -vf frei0r=morvane:" + name + " out.png", &err), 0) << err;
  EXPECT_NE(err.find("morvane (frei0r): no preset named '" + name + "' (the presets: "), std::string::npos) << err;
  EXPECT_LE(against_model(in, picture_of(*this, "out.png", 16, 16), sepia).worst, 1.5);
}

// Without the plug-in, ffmpeg fails with the adapter's reason, no crash:
// nothing where MORVANE_PLUGIN points, and an adapter copied away from its
// tree, which names the places it looked for it.
TEST_F(Adapters, FfmpegWithoutThePluginFailsCleanly) {
  spit("in.png", encode_png(rgba_picture(16, 16)));
  std::string err;
  int status = host(frei0r_env + "MORVANE_PLUGIN=none.so ffmpeg -v error -i in.png -vf frei0r=morvane out.png", &err);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("morvane (frei0r): no plug-in found; looked for:\n  ./none.so (MORVANE_PLUGIN)"), std::string::npos) << err;
  EXPECT_NE(err.find("Impossible to load frei0r instance"), std::string::npos) << err;

  // A plug-in cut short, as a copy that stopped leaves it.
  const std::string whole = slurp(MORVANE_PLUGIN_PATH);
  spit("cut.so", whole.substr(0, whole.size() / 8));
  status = host(frei0r_env + "MORVANE_PLUGIN=cut.so ffmpeg -v error -i in.png -vf frei0r=morvane out.png", &err);
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("morvane (frei0r): cannot load plug-in: ./cut.so: cut short ("), std::string::npos) << err;

  fs::create_directories(dir_ / "alone");
  fs::copy_file(MORVANE_FREI0R_FOLDER "/morvane.so", dir_ / "alone" / "morvane.so");
  status = host("env -u MORVANE_PLUGIN FREI0R_PATH=alone ffmpeg -v error -i in.png -vf frei0r=morvane out.png", &err);
  EXPECT_EQ(status, 1) << err;
  const fs::path alone = fs::canonical(dir_ / "alone");
  EXPECT_NE(err.find("looked for:\n  " + (alone / MORVANE_PLUGIN_FROM_FREI0R / "morvane.so").lexically_normal().string() +
                     "\n  " + (alone.parent_path() / "morvane.so").string() + "\nname it with MORVANE_PLUGIN=PATH"),
            std::string::npos)
      << err;
}

// melt with MLT's frei0r module, parameters by name; the same with the
// frame cut into slices that MLT runs on one instance at once, and frames
// on several threads.
TEST_F(Adapters, MeltWithItsFrei0rModule) {
  const Image in = rgba_picture(48, 36);
  spit("in.png", encode_png(in));
  host("ffmpeg -v error -framerate 10 -loop 1 -i in.png -frames:v 5 -c:v png clip.mkv");
  const Image by_run = morvane_run("in.png", "--preset lapis", 48, 36);
  for (const bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "in 3 slices, 3 frames at once" : "whole frames");
    const std::string threads = sliced ? " threads=3" : "", frames_at_once = sliced ? " real_time=-3" : "";
    fs::remove(path("out.mkv"));
    host(frei0r_env + "melt -silent clip.mkv -filter frei0r.morvane preset=lapis" + threads +
         " -consumer avformat:out.mkv vcodec=png pix_fmt=rgba an=1" + frames_at_once);
    const std::vector<Image> frames = frames_of(*this, "out.mkv", 48, 36);
    ASSERT_EQ(frames.size(), 5u);
    for (const Image &f : frames) expect_tinted(in, f, preset_table[5].rgb, by_run);
  }
  host(frei0r_env + "melt -silent clip.mkv -filter frei0r.morvane R=" + std::to_string(30 / 255.0) + " G=" +
       std::to_string(200 / 255.0) + " B=" + std::to_string(90 / 255.0) +
       " -consumer avformat:rgb.mkv vcodec=png pix_fmt=rgba an=1");
  const std::vector<Image> frames = frames_of(*this, "rgb.mkv", 48, 36);
  ASSERT_EQ(frames.size(), 5u);
  expect_tinted(in, frames[0], {30, 200, 90}, morvane_run("in.png", "--rgb 30,200,90", 48, 36));
}

// gst-launch-1.0 with plugins-bad's frei0r element, in a registry of the test's own.
TEST_F(Adapters, GstLaunchWithTheFrei0rElement) {
  const Image in = rgba_picture(40, 30);
  spit("in.png", encode_png(in));
  const std::string env = frei0r_env + "GST_REGISTRY='" + path("registry.bin") + "' ";
  std::string said;
  host(env + "gst-inspect-1.0 frei0r-filter-morvane > inspect.txt", &said);
  const std::string inspect = slurp(path("inspect.txt"));
  for (const char *property : {"preset", "r", "g", "b"})
    EXPECT_NE(inspect.find(std::string("\n  ") + property + " "), std::string::npos) << property << "\n" << inspect << said;
  const struct {
    std::string properties, args;
    Tint tint;
  } cases[] = {{"preset=crimson", "--preset crimson", preset_table[3].rgb},
               {"r=" + std::to_string(10 / 255.0) + " g=" + std::to_string(250 / 255.0) + " b=" + std::to_string(128 / 255.0),
                "--rgb 10,250,128", {10, 250, 128}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.properties);
    host(env + "gst-launch-1.0 -q filesrc location=in.png ! pngdec ! videoconvert ! frei0r-filter-morvane " + c.properties +
         " ! videoconvert ! pngenc ! filesink location=out.png");
    expect_tinted(in, picture_of(*this, "out.png", 40, 30), c.tint, morvane_run("in.png", c.args, 40, 30));
  }
}

// The gegl command: every preset by name and the colour on r, g, b, on a
// picture of many chunks (its odd size cuts the last of each row and
// column short), alike on one thread and on eight.
TEST_F(Adapters, GeglEveryPresetOnEveryChunkOnAnyThreads) {
  const int w = 301, h = 157;
  const Image in = rgba_picture(w, h);
  spit("in.png", encode_png(in));
  struct Case {
    std::string properties, args;
    Tint tint;
  };
  std::vector<Case> cases;
  for (const NamedPreset &p : preset_table) cases.push_back({std::string("preset=") + p.name, std::string("--preset ") + p.name, p.rgb});
  cases.push_back({"r=250 g=20 b=140", "--rgb 250,20,140", {250, 20, 140}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties);
    const Image by_run = morvane_run("in.png", c.args, w, h);
    // one thread and eight for one of them; GEGL's own count for the rest
    for (const std::string threads : c.tint.r == 250 ? std::vector<std::string>{"1", "8"} : std::vector<std::string>{""}) {
      SCOPED_TRACE("GEGL_THREADS=" + threads);
      fs::remove(path("out.png"));
      host(gegl_env + (threads.empty() ? "" : "GEGL_THREADS=" + threads + " ") + "gegl in.png -o out.png -- morvane:tint " +
           c.properties);
      expect_tinted(in, picture_of(*this, "out.png", w, h), c.tint, by_run);
    }
  }
}

// GEGL's own plug-in folder under the user's data folder, the plug-in named
// by MORVANE_PLUGIN; without any plug-in the operation is not registered.
TEST_F(Adapters, GeglFromTheUsersPluginFolder) {
  if (fs::exists(GEGL_SYSTEM_FOLDER "/morvane.so"))
    GTEST_SKIP() << "the package is installed: GEGL loads its module from " GEGL_SYSTEM_FOLDER " before the user's";
  const Image in = rgba_picture(20, 10);
  spit("in.png", encode_png(in));
  const fs::path folder = dir_ / "data" / "gegl-0.4" / "plug-ins";
  fs::create_directories(folder);
  fs::copy_file(MORVANE_GEGL_FOLDER "/morvane.so", folder / "morvane.so");
  const std::string user = "env -u MORVANE_PLUGIN -u GEGL_PATH XDG_DATA_HOME='" + path("data") + "' ";
  host(user + "MORVANE_PLUGIN='" MORVANE_PLUGIN_PATH "' gegl in.png -o out.png -- morvane:tint preset=sepia");
  expect_tinted(in, picture_of(*this, "out.png", 20, 10), sepia, morvane_run("in.png", "--preset sepia", 20, 10));

  std::string err;
  EXPECT_NE(host(user + "gegl --exists morvane:tint", &err), 0);
  EXPECT_NE(err.find("morvane:tint is not registered: no plug-in found; looked for:\n  " +
                     (fs::canonical(folder) / MORVANE_PLUGIN_FROM_GEGL / "morvane.so").lexically_normal().string()),
            std::string::npos)
      << err;
}

// The module in two of GEGL's folders (the package's and a build tree's, or
// the user's): the first GEGL loads (from GEGL_PATH's last folder) registers
// the operation, each other copy says it is not used, and GLib has no second
// type of the same name to warn of.
TEST_F(Adapters, GeglModuleInTwoFoldersOneServes) {
  spit("in.png", encode_png(rgba_picture(8, 8)));
  fs::create_directories(dir_ / "copy");
  fs::copy_file(MORVANE_GEGL_FOLDER "/morvane.so", dir_ / "copy" / "morvane.so");
  std::string err;
  EXPECT_EQ(host("env -u MORVANE_PLUGIN GEGL_PATH='" GEGL_SYSTEM_FOLDER ":" + path("copy") + ":" MORVANE_GEGL_FOLDER "' "
                 "MORVANE_PLUGIN='" MORVANE_PLUGIN_PATH "' gegl in.png -o out.png -- morvane:tint preset=bw", &err), 0) << err;
  std::string unused;
  for (const fs::path module : {dir_ / "copy" / "morvane.so", fs::path(GEGL_SYSTEM_FOLDER "/morvane.so")})
    if (fs::exists(module))
      unused += "morvane:tint is registered already, by another copy of its module: " + fs::canonical(module).string() +
                " is not used\n";
  EXPECT_EQ(err, unused);
}

// The frei0r entries as a host calls them, for what no host here does on
// its own: a string parameter handed as the text itself (GStreamer 1.22's
// running element) and as the address of its pointer (the header's rule),
// an unknown preset, and the values read back.
TEST(Frei0rEntries, StringsEitherWayAndUnknownPresets) {
  void *so = dlopen(MORVANE_FREI0R_FOLDER "/morvane.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(so) << dlerror();
  auto entry = [&](const char *name) { return dlsym(so, name); };
  auto init = reinterpret_cast<int (*)()>(entry("f0r_init"));
  auto deinit = reinterpret_cast<void (*)()>(entry("f0r_deinit"));
  auto construct = reinterpret_cast<void *(*)(unsigned, unsigned)>(entry("f0r_construct"));
  auto destruct = reinterpret_cast<void (*)(void *)>(entry("f0r_destruct"));
  auto set = reinterpret_cast<void (*)(void *, void *, int)>(entry("f0r_set_param_value"));
  auto get = reinterpret_cast<void (*)(void *, void *, int)>(entry("f0r_get_param_value"));
  ASSERT_TRUE(init && deinit && construct && destruct && set && get);
  ASSERT_EQ(init(), 1);
  void *instance = construct(16, 8);
  ASSERT_TRUE(instance);
  auto preset = [&] {
    const char *text = nullptr;
    get(instance, &text, 0);
    return std::string(text ? text : "(null)");
  };
  EXPECT_EQ(preset(), "custom");
  double r = -1;
  get(instance, &r, 1);
  EXPECT_DOUBLE_EQ(r, 107 / 255.0);
  char lapis[] = "lapis", *address = lapis;
  set(instance, &address, 0);
  EXPECT_EQ(preset(), "lapis") << "the address of the pointer";
  char vermilion[] = "vermilion";
  set(instance, vermilion, 0);
  EXPECT_EQ(preset(), "vermilion") << "the text itself";
  char bw[] = "bw\0\0\0\0\0\0";  // a short name whose pointer's bytes are mostly zero
  set(instance, bw, 0);
  EXPECT_EQ(preset(), "bw") << "a short text itself";
  char wrong[] = "lapiz", *wrong_address = wrong;
  set(instance, &wrong_address, 0);
  EXPECT_EQ(preset(), "bw") << "an unknown name leaves the tint as it was";
  // The text itself, whose NUL and the bytes after it (what the heap left
  // there) read as a pointer to mapped memory that holds a short text.
  const uintptr_t page = 0x123456007000, aimed = page + 0x762;
  void *mapped = mmap(reinterpret_cast<void *>(page), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == reinterpret_cast<void *>(page)) {
    std::memcpy(reinterpret_cast<char *>(aimed), "zz", 3);
    char sepia_first[8] = "sepia";
    set(instance, sepia_first, 0);
    char bw_then_pointer[8];
    std::memcpy(bw_then_pointer, &aimed, 8);
    std::memcpy(bw_then_pointer, "bw", 3);
    set(instance, bw_then_pointer, 0);
    EXPECT_EQ(preset(), "bw") << "a text whose bytes read as a pointer to other text";
    munmap(mapped, 4096);
  } else {
    ADD_FAILURE() << "no page at " << std::hex << page;
  }
  double g = 2.5;
  set(instance, &g, 2);
  get(instance, &g, 2);
  EXPECT_DOUBLE_EQ(g, 1.0) << "clamped to frei0r's 0 to 1";
  destruct(instance);
  deinit();
  dlclose(so);
}

}  // namespace
}  // namespace morvane::test
