// morvane-run: a command-line host for the Morvane plug-in.
#include <iconv.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "filter_host.h"
#include "image.h"
#include "output_file.h"
#include "stream.h"
#include "tint.h"
#include "y4m.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

const char usage[] = R"(usage: morvane-run [options] INPUT OUTPUT
       morvane-run [options] -o DIR INPUT...
       morvane-run [options]                  the demo: out/contact-sheet.png

Tints pictures and video through the Morvane plug-in: every pixel keeps its
brightness and takes the colour of the tint.

Inputs are PNG (8 or 16 bits, grey, RGB, with alpha, which passes through),
JPEG, or YUV4MPEG2 streams (8-bit 4:2:0 or 4:4:4). '-' is standard input or
output, for YUV4MPEG2. A picture's output format follows the OUTPUT name
(.png, .jpg, .jpeg); with -o DIR each output takes its input's file name.

options:
  --preset NAME     sepia (the default), bw, vermilion, crimson, golden, lapis
  --rgb R,G,B       a tint colour of your own, 0 to 255 each
  --threads N       worker threads of the host's pool (default: all cores)
  --no-threads      switch the plug-in's multi-thread box off
  --plugin PATH     the plug-in library (default: morvane.so beside this program)
  -o, --output DIR  batch mode: write every output into DIR
  --list-presets    print the presets, with their labels and colours
  -q, --quiet       no progress line
  -h, --help        this text
)";

struct Options {
  std::optional<std::string> preset;
  std::optional<std::array<int32_t, 3>> rgb;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool no_threads = false;
  std::string plugin;
  std::optional<std::string> output_dir;
  bool list_presets = false;
  bool quiet = false;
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

Options parse(int argc, char **argv) {
  Options o;
  o.plugin = default_plugin();
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " wants a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << usage;
      std::exit(0);
    } else if (a == "--preset") {
      o.preset = value();
      if (!find_preset(*o.preset)) throw UsageError("unknown preset '" + *o.preset + "'");
    } else if (a == "--rgb") {
      o.rgb = parse_rgb(value());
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
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else {
      o.positional.push_back(a);
    }
  }
  if (o.preset && o.rgb) throw UsageError("--preset and --rgb both choose the tint: give one");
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

std::string from_shift_jis(const char *text) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string in(text), out(in.size() * 3 + 1, '\0');
  char *src = in.data(), *dst = out.data();
  size_t in_left = in.size(), out_left = out.size();
  const size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - out_left);
  return out;
}

void list_presets(FilterHost &host) {
  const FILTER &d = host.descriptor();
  for (const auto &p : presets) {
    host.choose_preset(p.check_box);
    const auto rgb = host.rgb();
    std::printf("%-10s %-16s %s  R %3d  G %3d  B %3d\n", p.name, p.english,
                from_shift_jis(d.check_name[p.check_box]).c_str(), rgb[0], rgb[1], rgb[2]);
  }
}

bool is_y4m(const std::string &path) {
  if (path == "-") return true;
  return fs::path(path).extension() == ".y4m";
}

void run_picture(FilterHost &host, const std::string &in_path, const std::string &out_path) {
  ImageFormat out_format;
  if (!format_from_name(out_path, out_format))
    throw std::runtime_error(out_path + ": unknown output format (use .png, .jpg or .jpeg)");
  Image image;
  try {
    image = decode_image(read_file(in_path));
  } catch (const std::exception &e) {
    const std::string what = e.what();
    throw std::runtime_error(what.rfind(in_path, 0) == 0 ? what : in_path + ": " + what);
  }
  tint_image(host, image);
  write_file(out_path, out_format == ImageFormat::png ? encode_png(image) : encode_jpeg(image));
}

void run_one(FilterHost &host, const std::string &in, const std::string &out, Progress &progress) {
  if (is_y4m(in) != is_y4m(out))
    throw std::runtime_error(in + ": a YUV4MPEG2 stream goes to a YUV4MPEG2 output, a picture to a picture");
  if (is_y4m(in))
    tint_stream(host, in, out, [&](int64_t frames) { progress.frames(frames); });
  else
    run_picture(host, in, out);
}

void run_demo(FilterHost &host, bool quiet) {
  fs::create_directories("out");
  const Image sheet = contact_sheet(host, test_chart(320, 200));
  write_file("out/contact-sheet.png", encode_png(sheet));
  if (!quiet) std::fprintf(stderr, "wrote out/contact-sheet.png (%dx%d)\n", sheet.width, sheet.height);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "morvane-run: %s\n\n%s", e.what(), usage);
    return 2;
  }
  try {
    FilterHost host(o.plugin, o.threads);
    if (o.list_presets) {
      list_presets(host);
      return 0;
    }
    if (o.positional.empty()) {
      run_demo(host, o.quiet);
      return 0;
    }
    if (o.preset) host.choose_preset(find_preset(*o.preset)->check_box);
    if (o.rgb) host.set_rgb((*o.rgb)[0], (*o.rgb)[1], (*o.rgb)[2]);
    if (o.no_threads) host.set_multi_thread(false);
    Progress progress(o.quiet);
    if (!o.output_dir) {
      run_one(host, o.positional[0], o.positional[1], progress);
      return 0;
    }
    fs::create_directories(*o.output_dir);
    int failed = 0;
    for (size_t i = 0; i < o.positional.size(); i++) {
      const std::string &in = o.positional[i];
      try {
        run_one(host, in, (fs::path(*o.output_dir) / fs::path(in).filename()).string(), progress);
      } catch (const std::exception &e) {
        std::fprintf(stderr, "\nmorvane-run: %s\n", e.what());
        failed++;
      }
      progress.files(i + 1, o.positional.size());
    }
    return failed ? 1 : 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "morvane-run: %s\n", e.what());
    return 1;
  }
}
