// morvane-run: a command-line host for the Morvane plug-in.
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "filter_host.h"
#include "jobs.h"
#include "output_file.h"
#include "text.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

const char usage[] = R"(usage: morvane-run [options] INPUT OUTPUT
       morvane-run [options] -o DIR INPUT...
       morvane-run [options] --contact-sheet INPUT OUTPUT
       morvane-run [options]                  the demo: out/contact-sheet.png

Tints pictures and video through the Morvane plug-in: every pixel keeps its
brightness and takes the colour of the tint.

Inputs are PNG (1 to 16 bits, grey, RGB, palette, with alpha, which passes
through), JPEG (baseline, progressive, arithmetic; grey or colour), or
YUV4MPEG2 streams (8-bit 4:2:0 or 4:4:4); the format is read from the
input's first bytes. '-' is standard input or output. A picture's output
format follows the OUTPUT name (.png, .jpg, .jpeg, .y4m, in any case), or
--format; a pipe, a device or '-' takes the input's format. With -o DIR each
output takes its input's file name. EXIF (orientation included), ICC
profiles, XMP, IPTC, comments, density and PNG text and colour chunks are
kept as far as the output format holds them; the pixels are tinted as
stored, with no colour management.

options:
  --preset NAME     sepia (the default), bw, vermilion, crimson, golden, lapis,
                    or all: one output per preset, named OUTPUT-NAME.EXT
  --rgb R,G,B       a tint colour of your own, 0 to 255 each
  --format F        the output format: png, jpeg or y4m
  --quality N       JPEG quality 1 to 100 (default: the input JPEG's, else 90)
  --subsampling S   JPEG chroma subsampling: 420 (the default), 422 or 444
  --strip           keep no metadata
  --contact-sheet   INPUT scaled to fit, as it is and through every preset
  --threads N       worker threads of the host's pool (default: all cores)
  --no-threads      switch the plug-in's multi-thread box off
  --plugin PATH     the plug-in library (default: morvane.so beside this program)
  -o, --output DIR  batch mode: write every output into DIR
  --list-presets    print the presets, with their labels and colours
  -q, --quiet       no progress line
  --version         the versions of morvane-run and of the plug-in
  -h, --help        this text
  --                the arguments after it are files, even if they start with '-'
)";

struct Options {
  std::optional<std::string> preset;
  bool all_presets = false;
  std::optional<std::array<int32_t, 3>> rgb;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool no_threads = false;
  std::string plugin;
  std::optional<std::string> output_dir;
  bool list_presets = false;
  bool quiet = false;
  bool version = false;
  bool help = false;
  bool contact_sheet = false;
  JobOptions job;
  std::vector<std::string> positional;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int parse_int(const std::string &text, const std::string &option, int lowest, int highest) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
    throw UsageError(option + " wants a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not '" + text + "'");
  return value;
}

std::array<int32_t, 3> parse_rgb(const std::string &text) {
  std::array<int32_t, 3> rgb{};
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    const size_t comma = text.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) throw UsageError("--rgb wants R,G,B, not '" + text + "'");
    rgb[i] = parse_int(text.substr(start, comma - start), "--rgb", 0, 255);
    start = comma + 1;
  }
  return rgb;
}

std::string default_plugin() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./morvane.so") : (self.parent_path() / "morvane.so").string();
}

// dlopen searches the library path for a bare name: a name the user typed is a file.
std::string plugin_file(const std::string &name) {
  return name.find('/') == std::string::npos ? "./" + name : name;
}

Options parse(int argc, char **argv) {
  Options o;
  o.plugin = default_plugin();
  bool files_only = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " wants a value");
      return argv[++i];
    };
    if (files_only || a == "-" || a.empty() || a[0] != '-') {
      o.positional.push_back(a);
    } else if (a == "--") {
      files_only = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--preset") {
      o.preset = value();
      o.all_presets = *o.preset == "all";
      if (!o.all_presets && !find_preset(*o.preset)) throw UsageError("unknown preset '" + *o.preset + "'");
    } else if (a == "--rgb") {
      o.rgb = parse_rgb(value());
    } else if (a == "--format") {
      const std::string f = value();
      o.job.format = parse_format(f);
      if (!o.job.format) throw UsageError("--format wants png, jpeg or y4m, not '" + f + "'");
    } else if (a == "--quality") {
      o.job.quality = parse_int(value(), a, 1, 100);
    } else if (a == "--subsampling") {
      const std::string s = value();
      if (s != "420" && s != "422" && s != "444") throw UsageError("--subsampling wants 420, 422 or 444, not '" + s + "'");
      o.job.subsampling = std::stoi(s);
    } else if (a == "--strip") {
      o.job.strip = true;
    } else if (a == "--contact-sheet") {
      o.contact_sheet = true;
    } else if (a == "--threads") {
      o.threads = parse_int(value(), a, 1, 1024);
    } else if (a == "--no-threads") {
      o.no_threads = true;
    } else if (a == "--plugin") {
      o.plugin = plugin_file(value());
    } else if (a == "-o" || a == "--output") {
      o.output_dir = value();
    } else if (a == "--list-presets") {
      o.list_presets = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else {
      throw UsageError("unknown option " + a);
    }
  }
  if (o.help) return o;
  if (o.preset && o.rgb) throw UsageError("--preset and --rgb both choose the tint: give one");
  if (o.contact_sheet && (o.output_dir || o.positional.size() != 2))
    throw UsageError("--contact-sheet wants INPUT and OUTPUT");
  if (!o.output_dir && !o.positional.empty() && o.positional.size() != 2)
    throw UsageError("give INPUT and OUTPUT, or -o DIR and the inputs");
  if (o.output_dir && o.positional.empty()) throw UsageError("-o DIR wants inputs");
  return o;
}

// A progress line on a terminal; nothing otherwise.
class Progress {
 public:
  explicit Progress(bool quiet) : on_(!quiet && isatty(STDERR_FILENO)), start_(clock::now()) {}
  ~Progress() {
    if (on_ && shown_) std::fputs("\n", stderr);
  }
  void files(size_t done, size_t total) {
    if (on_) show("%zu/%zu files", done, total);
  }
  void frames(int64_t done) {
    if (!on_ || (done % 10 != 0)) return;
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    show("%lld frames, %.1f fps", static_cast<long long>(done), seconds > 0 ? done / seconds : 0.0);
  }
  // A message of its own line, not glued to the progress line.
  void message(const std::string &text) {
    if (on_ && shown_) std::fputs("\n", stderr);
    shown_ = false;
    std::fprintf(stderr, "morvane-run: %s\n", text.c_str());
  }

 private:
  using clock = std::chrono::steady_clock;
  template <typename... A>
  void show(const char *format, A... args) {
    std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, format, args...);
    shown_ = true;
  }
  bool on_;
  bool shown_ = false;
  clock::time_point start_;
};

std::string list_presets(FilterHost &host) {
  const FILTER &d = host.descriptor();
  std::string text;
  for (const auto &p : presets) {
    host.choose_preset(p.check_box);
    const auto rgb = host.rgb();
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %-16s %s  R %3d  G %3d  B %3d\n", p.name, p.english,
                  from_shift_jis(d.check_name[p.check_box]).c_str(), rgb[0], rgb[1], rgb[2]);
    text += line;
  }
  return text;
}

std::string version_text(FilterHost &host, const std::string &plugin) {
  return "morvane-run " MORVANE_VERSION "\nplug-in: " + from_shift_jis(host.descriptor().information) + " (" + plugin +
         ")\n";
}

// OUTPUT-NAME.EXT for the preset NAME.
std::string with_suffix(const std::string &path, const std::string &suffix) {
  const fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-" + suffix + p.extension().string())).string();
}

struct Task {
  std::string in, out;
  const Preset *preset;  // null: the tint as chosen
};

// Every output of the run, refused whole when two would share a file.
std::vector<Task> plan(const Options &o) {
  std::vector<Task> tasks;
  auto add = [&](const std::string &in, const std::string &out) {
    if (!o.all_presets) {
      tasks.push_back({in, out, nullptr});
      return;
    }
    for (const auto &p : presets) tasks.push_back({in, with_suffix(out, p.name), &p});
  };
  if (!o.output_dir) {
    add(o.positional[0], o.positional[1]);
  } else {
    for (const std::string &in : o.positional) {
      if (in == "-") throw UsageError("-o DIR takes files, not standard input");
      add(in, (fs::path(*o.output_dir) / fs::path(in).filename()).string());
    }
  }
  std::map<std::string, std::string> seen;
  for (const Task &t : tasks) {
    if (t.out == "-" || t.out.rfind("/dev/", 0) == 0) continue;
    const auto [at, fresh] = seen.emplace(fs::weakly_canonical(t.out).string(), t.in);
    if (!fresh)
      throw std::runtime_error(t.out + ": both " + at->second + " and " + t.in +
                               " would be written there; nothing was written");
  }
  return tasks;
}

int run(const Options &o) {
  Bands bands(o.threads);
  FilterHost host(o.plugin, bands);
  if (o.version) {
    write_stdout(version_text(host, o.plugin));
    return 0;
  }
  if (o.list_presets) {
    write_stdout(list_presets(host));
    return 0;
  }
  if (o.positional.empty()) {
    run_demo(host, o.quiet);
    return 0;
  }
  if (o.preset && !o.all_presets) host.choose_preset(find_preset(*o.preset)->check_box);
  if (o.rgb) host.set_rgb((*o.rgb)[0], (*o.rgb)[1], (*o.rgb)[2]);
  if (o.no_threads) host.set_multi_thread(false);
  Progress progress(o.quiet);
  auto warn = [&](const std::string &text) { progress.message(text); };
  if (o.contact_sheet) {
    run_contact_sheet(host, o.positional[0], o.positional[1], o.job, warn);
    return 0;
  }
  const std::vector<Task> tasks = plan(o);
  if (o.output_dir) fs::create_directories(*o.output_dir);
  const bool batch = tasks.size() > 1;
  int failed = 0;
  for (size_t i = 0; i < tasks.size(); i++) {
    const Task &t = tasks[i];
    if (t.preset) host.choose_preset(t.preset->check_box);
    try {
      run_job(host, t.in, t.out, o.job, warn, [&](int64_t frames) { progress.frames(frames); });
    } catch (const std::exception &e) {
      if (!batch) throw;
      progress.message(e.what());
      failed++;
    }
    if (batch) progress.files(i + 1, tasks.size());
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  remove_temporaries_on_signals();
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "morvane-run: %s\n\n%s", e.what(), usage);
    return 2;
  }
  try {
    if (o.help) {
      write_stdout(usage);
      return 0;
    }
    return run(o);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "morvane-run: %s\n\n%s", e.what(), usage);
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "morvane-run: not enough memory\n");
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "morvane-run: %s\n", e.what());
    return 1;
  }
}
