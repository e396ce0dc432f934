// morvane-run: a command-line host for the Morvane plug-in.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "demo.h"
#include "filter_host.h"
#include "convert.h"
#include "jobs.h"
#include "output_file.h"
#include "plugin_path.h"
#include "preview_server.h"
#include "text.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

const char usage[] = R"(Usage: morvane-run [options] INPUT OUTPUT
  or:  morvane-run [options] -o DIR INPUT...
  or:  morvane-run [options] --contact-sheet INPUT OUTPUT
  or:  morvane-run [options] --print-lut [--range tv|pc] [--bits N] [--matrix M]
  or:  morvane-run [options] --serve [PICTURE] [--port N]
  or:  morvane-run [options]

Tints pictures and video through the Morvane plug-in: every pixel keeps its
brightness and takes the colour of the tint. With no files it writes the
demo, a test chart through every preset, to out/contact-sheet.png.

Inputs are PNG (1 to 16 bits, grey, RGB, palette, with alpha, which passes
through), JPEG (baseline, progressive, arithmetic; grey or colour),
YUV4MPEG2 streams (4:2:0, 4:2:2, 4:4:4, 4:1:1, mono; 8 to 16 bits; limited
or full range), and video in any container and codec FFmpeg's libraries
read (mp4, mkv, mov, webm, avi ...); the kind is read from the input's first
bytes. '-' is standard input or output. The output's format follows the
OUTPUT name (.png, .jpg, .jpeg, .y4m or a video container, in any case), or
--format; a pipe, a device or '-' takes the input's format. With -o DIR each
output takes its input's file name.

Pictures keep EXIF (orientation included), ICC profiles, XMP, IPTC,
comments, density and PNG text and colour chunks as far as the output format
holds them; the pixels are tinted as stored, with no colour management.
Video keeps its sound, subtitles and attachments (copied, not re-encoded),
timestamps, colour tags, rotation, chapters and metadata; each frame is
converted to the host's YC pixels by the stream's own matrix and range and
encoded again: H.264 (libx264, CRF 18) for H.264 input, VP9 for VP9 and so
on, or the container's own codec.

Options:
  --preset NAME     sepia (the default), bw, vermilion, crimson, golden, lapis,
                    or all: one output per preset, named OUTPUT-NAME.EXT
  --rgb R,G,B       a tint colour of your own, 0 to 255 each
  --format F        the output format: png, jpeg or y4m
  --quality N       JPEG quality 1 to 100 (default: the input JPEG's, else 90)
  --subsampling S   JPEG chroma subsampling: 420 (the default), 422 or 444
  --strip           keep no metadata of a picture
  --codec NAME      the video encoder (libx264, libx265, libvpx-vp9, ffv1 ...)
  --crf N           the video encoder's constant quality (lower is better)
  --keep-partial    a video that breaks off: write the frames that decoded
  --contact-sheet   INPUT scaled to fit, as it is and through every preset
  --serve           a preview page at http://127.0.0.1:PORT/: the plug-in's own
                    controls and PICTURE (or the test chart), tinted live
  --port N          for --serve: the port, 8742 by default (0: any free one)
  --print-lut       print the tint's chroma as video samples, for ffmpeg's lutyuv
  --range R         for --print-lut: tv (limited, the default) or pc (full)
  --bits N          for --print-lut: the sample depth, 8 (the default) to 16
  --matrix M        for --print-lut: bt601 (the default), bt709 or bt2020
  --threads N       worker threads of the host's pool (default: all cores)
  --no-threads      switch the plug-in's multi-thread box off
  --plugin PATH     the plug-in library (or MORVANE_PLUGIN=PATH); by default
                    )" MORVANE_PLUGIN_RELATIVE_DIR R"(/morvane.so from this program's
                    folder, else morvane.so beside this program
  -o, --output DIR  batch mode: write every output into DIR
  --list-presets    print the presets, with their labels and colours
  -q, --quiet       no progress line
  --timings         print where the run's time went: read, decode, to YC,
                    tint, from YC, encode, write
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
  std::string plugin;  // --plugin's value, then the plug-in found
  std::optional<std::string> output_dir;
  bool list_presets = false;
  bool quiet = false;
  bool version = false;
  bool help = false;
  bool contact_sheet = false;
  bool print_lut = false;
  bool serve = false;
  bool timings = false;
  int port = 8742;
  VideoFormat lut;  // depth, range and matrix for --print-lut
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

Options parse(int argc, char **argv) {
  Options o;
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
    } else if (a == "--codec") {
      o.job.video.codec = value();
    } else if (a == "--crf") {
      o.job.video.crf = parse_int(value(), a, 0, 63);
    } else if (a == "--keep-partial") {
      o.job.video.keep_partial = true;
    } else if (a == "--timings") {
      o.timings = true;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port") {
      o.port = parse_int(value(), a, 0, 65535);
    } else if (a == "--print-lut") {
      o.print_lut = true;
    } else if (a == "--range") {
      const std::string r = value();
      if (r != "tv" && r != "pc") throw UsageError("--range wants tv or pc, not '" + r + "'");
      o.lut.full_range = r == "pc";
    } else if (a == "--bits") {
      o.lut.bits = parse_int(value(), a, 8, 16);
    } else if (a == "--matrix") {
      const std::string m = value();
      if (m == "bt601") o.lut.matrix = bt601;
      else if (m == "bt709") o.lut.matrix = bt709;
      else if (m == "bt2020") o.lut.matrix = bt2020;
      else throw UsageError("--matrix wants bt601, bt709 or bt2020, not '" + m + "'");
    } else if (a == "--threads") {
      o.threads = parse_int(value(), a, 1, 1024);
    } else if (a == "--no-threads") {
      o.no_threads = true;
    } else if (a == "--plugin") {
      o.plugin = value();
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
  if (o.print_lut && !o.positional.empty()) throw UsageError("--print-lut takes no files");
  if (o.serve) {
    if (o.positional.size() > 1 || o.output_dir) throw UsageError("--serve takes one picture at most");
    return o;
  }
  if (o.contact_sheet && (o.output_dir || o.positional.size() != 2))
    throw UsageError("--contact-sheet wants INPUT and OUTPUT");
  if (!o.output_dir && !o.positional.empty() && o.positional.size() != 2)
    throw UsageError("give INPUT and OUTPUT, or -o DIR and the inputs");
  if (o.output_dir && o.positional.empty()) throw UsageError("-o DIR wants inputs");
  return o;
}

// Progress on a terminal: one line kept up to date, or, when standard output
// is a pipe whose other end may write to the same terminal (ffmpeg does), a
// line every few seconds that overwrites nothing. Nothing when standard error
// is not a terminal.
class Progress {
 public:
  explicit Progress(bool quiet)
      : on_(!quiet && isatty(STDERR_FILENO)), in_place_(isatty(STDOUT_FILENO)), start_(clock::now()), last_(start_) {}
  ~Progress() {
    if (on_ && shown_) std::fputs("\n", stderr);
  }
  void files(size_t done, size_t total) {
    if (on_) show(false, "%zu/%zu files", done, total);
  }
  void frames(int64_t done, int64_t total) {
    if (!on_) return;
    const auto now = clock::now();
    if (now - last_ < std::chrono::milliseconds(in_place_ ? 200 : 3000)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? done / seconds : 0.0;
    if (total > done && fps > 0) {
      const long left = std::lround((total - done) / fps);
      show(!in_place_, "%lld/%lld frames, %.1f fps, %ld:%02ld left", static_cast<long long>(done),
           static_cast<long long>(total), fps, left / 60, left % 60);
    } else {
      show(!in_place_, "%lld frames, %.1f fps", static_cast<long long>(done), fps);
    }
  }
  // A message of its own line, not glued to the progress line.
  void message(const std::string &text) {
    if (on_ && shown_ && in_place_) std::fputs("\n", stderr);
    shown_ = false;
    std::fprintf(stderr, "morvane-run: %s\n", text.c_str());
  }

 private:
  using clock = std::chrono::steady_clock;
  template <typename... A>
  void show(bool whole_line, const char *format, A... args) {
    if (whole_line) {
      std::fputs("morvane-run: ", stderr);
      std::fprintf(stderr, format, args...);
      std::fputs("\n", stderr);
      return;
    }
    std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, format, args...);
    shown_ = true;
  }
  bool on_, in_place_;
  bool shown_ = false;
  clock::time_point start_, last_;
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

// The chroma every tinted pixel gets, as samples of the given depth, range
// and matrix: what ffmpeg's lutyuv needs to give the same frames.
std::string lut_text(FilterHost &host, VideoFormat format) {
  format.width = format.height = 1;
  format.log2_chroma_w = format.log2_chroma_h = 0;
  const VideoConverter convert(format);
  std::vector<YC_PIXEL> yc(1, YC_PIXEL{0, 0, 0});
  host.set_matrix(format.matrix);
  host.tint(yc.data(), 1, 1, 1);
  return "lutyuv=u=" + std::to_string(convert.chroma_sample(yc[0].cb)) + ":v=" +
         std::to_string(convert.chroma_sample(yc[0].cr)) + "\n";
}

// Said even when the plug-in is missing or does not load.
std::string version_text(const std::string &chosen) {
  const std::string text = "morvane-run " MORVANE_VERSION "\nplug-in: ";
  try {
    const std::string plugin = find_plugin(plugin_search(chosen));
    return text + plugin_information(plugin) + " (" + plugin + ")\n";
  } catch (const PluginNotFound &e) {
    return text + "not found; " + e.places + "\n";
  } catch (const std::runtime_error &e) {
    return text + e.what() + "\n";
  }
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

// The tint as the options choose it, on a host fresh from its start values.
void apply_settings(FilterHost &host, const Options &o) {
  if (o.preset && !o.all_presets) host.choose_preset(find_preset(*o.preset)->check_box);
  if (o.rgb) host.set_rgb((*o.rgb)[0], (*o.rgb)[1], (*o.rgb)[2]);
  if (o.no_threads) host.set_multi_thread(false);
}

bool picture_name(const std::string &path) {
  const std::optional<FileKind> kind = kind_from_name(path);
  return kind == FileKind::png || kind == FileKind::jpeg;
}

// A batch of pictures is done several files at once: each worker has a host
// record of its own (the host calls a record's callbacks one at a time); the
// calling thread keeps the run's host and its pool, the others have none, so
// that the files, not the rows, are shared out. At most eight pictures are
// held at once.
int run_batch(FilterHost &host, const Options &o, const std::vector<Task> &tasks, Progress &progress) {
  std::mutex lock;
  std::atomic<size_t> next{0}, done{0};
  std::atomic<int> failed{0};
  auto say = [&](const std::string &text) {
    std::lock_guard guard(lock);
    progress.message(text);
  };
  auto work = [&](FilterHost &h) {
    for (size_t i; (i = next++) < tasks.size();) {
      const Task &t = tasks[i];
      if (t.preset) h.choose_preset(t.preset->check_box);
      try {
        run_job(h, t.in, t.out, o.job, say, [](int64_t, int64_t) {});
      } catch (const std::exception &e) {
        say(e.what());
        failed++;
      }
      std::lock_guard guard(lock);
      progress.files(++done, tasks.size());
    }
  };
  auto helper = [&] {
    // A helper that cannot load the plug-in leaves its share to the others.
    try {
      Bands alone(1);
      FilterHost own(o.plugin, alone);
      apply_settings(own, o);
      own.set_timings(host.timings());
      work(own);
    } catch (const std::exception &) {
    }
  };
  const size_t workers = std::min<size_t>({size_t(o.threads), tasks.size(), 8});
  std::vector<std::thread> threads;
  try {
    for (size_t w = 1; w < workers; w++) threads.emplace_back(helper);
  } catch (const std::system_error &) {
    // fewer threads than asked for: the ones there are, and this one
  }
  work(host);
  for (auto &t : threads) t.join();
  return failed ? 1 : 0;
}

int run(const Options &o) {
  Bands bands(o.threads);
  FilterHost host(o.plugin, bands);
  if (o.list_presets) {
    write_stdout(list_presets(host));
    return 0;
  }
  apply_settings(host, o);
  if (o.print_lut) {
    write_stdout(lut_text(host, o.lut));
    return 0;
  }
  if (o.serve) {
    ServeOptions serve;
    if (!o.positional.empty()) serve.picture = o.positional[0];
    serve.port = o.port;
    serve.job = o.job;
    serve_preview(host, serve);
    return 0;
  }
  if (o.positional.empty()) {
    run_demo(host, o.quiet);
    return 0;
  }
  Progress progress(o.quiet);
  auto warn = [&](const std::string &text) { progress.message(text); };
  if (o.contact_sheet) {
    run_contact_sheet(host, o.positional[0], o.positional[1], o.job, warn);
    return 0;
  }
  Timings timings;
  if (o.timings) host.set_timings(&timings);
  const std::vector<Task> tasks = plan(o);
  if (o.output_dir) fs::create_directories(*o.output_dir);
  const bool batch = tasks.size() > 1;
  if (batch && std::all_of(tasks.begin(), tasks.end(), [](const Task &t) { return picture_name(t.in); })) {
    const int status = run_batch(host, o, tasks, progress);
    if (o.timings) progress.message("timings: " + timings.report());
    return status;
  }
  int failed = 0;
  for (size_t i = 0; i < tasks.size(); i++) {
    const Task &t = tasks[i];
    if (t.preset) host.choose_preset(t.preset->check_box);
    try {
      run_job(host, t.in, t.out, o.job, warn, [&](int64_t frames, int64_t total) { progress.frames(frames, total); });
    } catch (const std::exception &e) {
      if (!batch) throw;
      progress.message(e.what());
      failed++;
    }
    if (batch) progress.files(i + 1, tasks.size());
  }
  if (o.timings) progress.message("timings: " + timings.report());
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
    if (o.version) {
      write_stdout(version_text(o.plugin));
      return 0;
    }
    o.plugin = find_plugin(plugin_search(o.plugin));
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
