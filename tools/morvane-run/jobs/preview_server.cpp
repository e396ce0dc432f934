#include "jobs/preview_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>

#include "formats/registry.h"
#include "host/filter/filter_host.h"
#include "host/plugin/labels.h"
#include "host/plugin/presets.h"
#include "jobs/demo.h"
#include "jobs/preview_media.h"
#include "jobs/preview_page.h"
#include "jobs/preview_worker.h"
#include "system/http_server.h"
#include "system/input_file.h"
#include "system/text.h"
#include "system/output_file.h"

namespace morvane {
namespace {

constexpr uint64_t upload_limit = 64 << 20;
constexpr size_t exports_kept = 4;  // finished downloads kept for the next request of the same

// The names beside the plug-in's own labels, for those who read no Japanese.
constexpr const char *track_english[] = {"red", "green", "blue"};
const char *check_english(int32_t i) {
  if (i == 0) return "multi-threaded";
  for (const Preset &p : presets)
    if (p.check_box == i) return p.english;
  return "";
}

// JSON that may also stand inside the page's <script>: '<', '>' and '&'
// escaped, so that a name holding "<!--", "<script" or "</script>" cannot
// put the HTML parser into another state, and U+2028/9 too. JSON is
// Unicode: a byte that is no UTF-8 (a file's name may hold any) becomes U+FFFD.
std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (size_t at = 0; at < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    const size_t n = utf8_length(s, at);
    char esc[8];
    if (n == 0) {
      out += "\\ufffd";
      at++;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      at++;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      at++;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[at + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[at + 2]) == 0xA8 || static_cast<unsigned char>(s[at + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      at += 3;
    } else {
      out.append(s, at, n);
      at += n;
    }
  }
  return out + "\"";
}

// A shell word for the command line the page offers: a name of any bytes pastes back as itself.
std::string shell_word(const std::string &s) { return shell_escaped(s); }

// A whole number and nothing else: "1e3", "5.5" or "0x10" are refused, not read in part.
int whole_number(const HttpRequest &req, const char *name, int fallback) {
  const std::string *text = req.param(name);
  if (!text) return fallback;
  static const std::regex whole("[-+]?[0-9]{1,9}");
  if (!std::regex_match(*text, whole)) throw std::invalid_argument(std::string(name) + " wants a whole number");
  return std::stoi(*text);
}

// Seconds as the page writes them: "2", "2.04".
double seconds(const HttpRequest &req, const char *name) {
  const std::string *text = req.param(name);
  if (!text) return 0;
  static const std::regex decimal("[0-9]{1,7}(\\.[0-9]{1,9})?");
  if (!std::regex_match(*text, decimal)) throw std::invalid_argument(std::string(name) + " wants seconds, as 2.04");
  return std::stod(*text);
}

// RFC 6266: an ASCII name for old clients, one character a '_' where it
// could not be kept, and the name itself in UTF-8 (RFC 8187).
std::string content_disposition(const std::string &name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    const bool plain = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    if (plain)
      ascii += char(c);
    else if (c < 0x80 || c >= 0xC0)
      ascii += '_';  // one for each character, not each byte
    if (plain || std::string_view("!#$&+^`|~").find(char(c)) != std::string_view::npos) {
      encoded += char(c);
    } else {
      char pct[4];
      std::snprintf(pct, sizeof pct, "%%%02X", c);
      encoded += pct;
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

// The end of a file's name that the jobs read its format from, where it is a plain one.
std::string extension_of(const std::string &name) {
  const std::string ext = std::filesystem::path(name).extension().string();
  const bool plain = ext.size() > 1 && ext.size() <= 10 &&
                     std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isalnum(c); });
  return plain ? ext.substr(1) : "";
}

// An upload's bytes where the jobs read them: a scratch copy, not synced,
// since it lasts no longer than this program.
void write_copy(const std::string &path, const std::string &bytes, const std::string &name) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int error = errno;
  if ((f && std::fclose(f) != 0) || !written)
    throw std::runtime_error(name + ": cannot keep a copy to read: " + std::strerror(written ? errno : error));
}

// The command line's options that change what a download holds.
std::string job_words(const JobOptions &o) {
  std::string w;
  if (o.quality) w += " --quality " + std::to_string(*o.quality);
  if (o.subsampling != 420) w += " --subsampling " + std::to_string(o.subsampling);
  if (o.baseline) w += " --baseline";
  if (o.strip) w += " --strip";
  if (o.video.encoder.codec) w += " --codec " + shell_word(*o.video.encoder.codec);
  if (o.video.encoder.crf) w += " --crf " + std::to_string(*o.video.encoder.crf);
  if (o.video.keep_partial) w += " --keep-partial";
  if (o.video.apply_rotation) w += " --apply-rotation";
  return w;
}

// What a download is written as: the format, and the end of its name.
struct Output {
  std::string query;  // the download's format=: a picture format's name, or "own" for a video's
  Format format;
  std::string extension;
};

// A download, written by the command line's job on a thread of the
// preview's and kept, its name gone, for every request of the same.
struct ExportJob {
  enum State { waiting, running, done, failed, cancelled };
  struct Cancelled {};  // not a std::exception: the jobs' named() lets it pass

  int64_t id = 0;
  std::string key;   // the media, the settings, the output
  std::string name;  // of the download
  Output output;
  std::atomic<int64_t> frames{0}, total{0};
  std::atomic<bool> cancel{false};

  // The pages that asked for it (each its own token), on the loop's thread
  // alone: it is cancelled once none wants it and no request waits for it.
  std::set<std::string> askers;

  std::mutex mutex;  // over the rest
  State state = waiting;
  std::string message;             // why it failed
  std::vector<std::string> notes;  // the job's warnings
  HttpFile file;                   // done: what was written
  std::vector<HttpLater> waiting_for_it;
};

const char *state_name(ExportJob::State s) {
  static const char *names[] = {"waiting", "running", "done", "failed", "cancelled"};
  return names[s];
}

class PreviewServer {
 public:
  PreviewServer(FilterHost &host, const ServeOptions &options)
      : host_(host),
        options_(options),
        folder_(std::filesystem::temp_directory_path().string()),
        views_worker_(options.plugin, options.threads, host),
        files_worker_(options.plugin, options.threads, host),
        video_worker_(options.plugin, options.threads, host) {
    options_.job.format.reset();  // each download's own
    options_.job.video.container.reset();
    options_.job.timings = nullptr;  // the workers' runs are not the program's
    if (options.file) {
      const std::string &file = *options.file;
      std::error_code ec;
      std::shared_ptr<PreviewMedia> media;
      if (std::filesystem::is_regular_file(file, ec)) {
        media = open_media(file, input_name(file), options.job.max_pixels, ++media_ids_);
      } else {
        // standard input or a pipe, read once: the jobs read a copy
        InputFile input = named(input_name(file), [&] { return InputFile(file); });
        auto copy = std::make_shared<ScratchFile>(folder_, "");
        write_copy(copy->path(), named(input_name(file), [&] { return input.read_all(); }), input_name(file));
        media = open_media(copy->path(), input_name(file), options.job.max_pixels, ++media_ids_, copy);
      }
      media->name = file == "-" ? "stdin" : std::filesystem::path(file).filename().string();
      media_ = std::move(media);
    } else {
      auto chart = std::make_shared<ScratchFile>(folder_, ".png");
      write_file(chart->path(), encode_png(test_chart(960, 600)));
      media_ = open_media(chart->path(), "chart.png", 0, ++media_ids_, chart);
    }
    own_ = host_.rgb();
    start_strength_ = host_.strength();
    routes();
  }

  void run() {
    HttpLimits limits;
    limits.body = upload_limit;
    limits.body_too_large = "the file is larger than the " + std::to_string(upload_limit >> 20) + " MB the page takes";
    HttpServer server(
        options_.port, limits, [this](const HttpRequest &head) { return refused(head); },
        [this](HttpRequest &req, const HttpLater &later) { return answer(req, later); });
    const std::string at = std::to_string(server.port());
    allowed_hosts_ = {"127.0.0.1:" + at, "localhost:" + at};
    write_stdout("morvane-run: the preview is at http://127.0.0.1:" + at + "/ (Ctrl-C stops it)\n");
    server.run();
  }

 private:
  using Answer = std::optional<HttpResponse>;  // none: given later
  using Route = std::function<Answer(HttpRequest &, const HttpLater &)>;

  // Host must name this server (no DNS rebinding), only once (RFC 7230), and
  // a request from a page must come from this server's own pages.
  std::optional<HttpResponse> refused(const HttpRequest &req) const {
    if (req.header_count("Host") > 1) return text_response(400, "a request names its Host once");
    const std::string host = req.header("Host");
    bool ours = std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) != allowed_hosts_.end();
    if (ours && req.header_count("Origin")) {
      const std::string origin = req.header("Origin");
      ours = origin == "http://" + allowed_hosts_[0] || origin == "http://" + allowed_hosts_[1];
    }
    if (!ours || req.header("Sec-Fetch-Site") == "cross-site")
      return text_response(403, "this preview answers its own pages only");
    // An upload too large for the page is told by name at once, with the way to show it.
    const uint64_t length = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
    if (req.path == "/api/upload" && length > upload_limit) {
      const std::string name = upload_name(req);
      return text_response(413, name + " is " + std::to_string((length + (1 << 19)) >> 20) + " MB, more than the " +
                                    std::to_string(upload_limit >> 20) + " MB the page takes: morvane-run --serve " +
                                    shell_word(name) + " shows it whatever its size");
    }
    return std::nullopt;
  }

  // The name an upload is known by: the one the page gives, without folders.
  static std::string upload_name(const HttpRequest &req) {
    const std::string *given = req.param("name");
    std::string name = given ? std::filesystem::path(*given).filename().string() : "";
    return name.empty() || name == "." || name == ".." ? "upload" : name;
  }

  static HttpResponse no_store(HttpResponse res) {
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
  }

  // A bad request is told why.
  Answer answer(HttpRequest &req, const HttpLater &later) {
    const auto route = routes_.find(req.path);
    if (route == routes_.end()) return no_store(text_response(404, "no such page: " + req.path));
    if (route->second.first != req.method && !(req.method == "HEAD" && route->second.first == "GET")) {
      HttpResponse res = text_response(405, req.path + " takes " + route->second.first);
      res.headers.emplace_back("Allow", route->second.first);
      return no_store(std::move(res));
    }
    try {
      Answer res = route->second.second(req, later);
      if (res) return no_store(std::move(*res));
      return std::nullopt;
    } catch (const std::exception &e) {
      return no_store(text_response(400, e.what()));
    }
  }

  // An answer made on a worker's thread: the connection is resumed with it,
  // or with the reason it could not be made.
  static void give(const HttpLater &later, std::function<HttpResponse()> make) {
    later([make = std::move(make)]() {
      try {
        return no_store(make());
      } catch (const std::exception &e) {
        return no_store(text_response(400, e.what()));
      }
    });
  }

  void routes() {
    routes_["/"] = {"GET", [this](const HttpRequest &, const HttpLater &) { return page(); }};
    // export=ID: the state tells of that download, which a page follows, not of the latest.
    routes_["/api/state"] = {"GET", [this](const HttpRequest &req, const HttpLater &) {
                               return state(req.param("export") ? whole_number(req, "export", 0) : export_id_);
                             }};
    routes_["/api/update"] = {"POST", [this](const HttpRequest &req, const HttpLater &) {
                                update(whole_number(req, "code", -1), whole_number(req, "value", 0));
                                return state();
                              }};
    routes_["/api/colour"] = {"POST", [this](const HttpRequest &req, const HttpLater &) {
                                colour(req);
                                return state();
                              }};
    routes_["/api/strength"] = {"POST", [this](const HttpRequest &req, const HttpLater &) {
                                  const int value = whole_number(req, "value", -1);
                                  if (value < 0 || value > 100)
                                    throw std::invalid_argument("strength wants a whole percentage from 0 to 100");
                                  host_.set_strength(value);
                                  version_++;
                                  return state();
                                }};
    routes_["/api/reset"] = {"POST", [this](const HttpRequest &, const HttpLater &) {
                               host_.reset_controls();
                               host_.set_strength(start_strength_);
                               own_ = host_.rgb();
                               version_++;
                               return state();
                             }};
    routes_["/api/preview"] = {"GET", [this](const HttpRequest &req, const HttpLater &later) {
                                 return shown(req, later, true);
                               }};
    routes_["/api/original"] = {"GET", [this](const HttpRequest &req, const HttpLater &later) {
                                  return shown(req, later, false);
                                }};
    routes_["/api/download"] = {"GET", [this](const HttpRequest &req, const HttpLater &later) {
                                  return download(req, later);
                                }};
    // page=TOKEN: the page that asks, so that each may give up its own request.
    routes_["/api/export"] = {"POST", [this](const HttpRequest &req, const HttpLater &) {
                                const std::shared_ptr<ExportJob> job = export_for(output_of(req.param("format")));
                                job->askers.insert(page_of(req));
                                export_id_ = job->id;
                                return state();
                              }};
    // id=ID: that page no longer wants the download, which goes on for any
    // other that does; without it, the latest download is cancelled.
    routes_["/api/cancel"] = {"POST", [this](const HttpRequest &req, const HttpLater &) {
                                const bool own = req.param("id") != nullptr;
                                const auto job = export_by_id(own ? whole_number(req, "id", 0) : export_id_);
                                if (!job) return state();
                                if (own)
                                  job->askers.erase(page_of(req));
                                else
                                  job->askers.clear();
                                {
                                  std::lock_guard lock(job->mutex);
                                  if (job->askers.empty() && job->waiting_for_it.empty()) job->cancel = true;
                                }
                                return state(job->id);
                              }};
    routes_["/api/upload"] = {"POST", [this](HttpRequest &req, const HttpLater &later) {
                                return upload(req, later);
                              }};
  }

  HttpResponse page() const {
    std::string page = preview_page;
    const std::string mark = "/*STATE*/null";
    page.replace(page.find(mark), mark.size(), state_json());  // json_string keeps it inside the script
    HttpResponse res;
    res.content_type = "text/html; charset=utf-8";
    res.body = std::move(page);
    return res;
  }

  PreviewSettings settings() const { return {host_.rgb(), host_.checks(), host_.strength()}; }

  // A preset chosen, or none: the sliders' own colour is the one they had
  // while no preset was.
  int preset() const {
    const auto checks = host_.checks();
    for (int i = 1; i < 7; i++)
      if (checks[size_t(i)]) return i;
    return 0;
  }

  void changed() {
    if (!preset()) own_ = host_.rgb();
    version_++;
  }

  void update(int code, int value) {
    const FILTER &d = host_.descriptor();
    if (code >= UPDATE_TRACK_BASE && code < UPDATE_TRACK_BASE + d.track_count) {
      const int i = code - UPDATE_TRACK_BASE;
      host_.change_track(i, std::clamp(value, d.track_s[i], d.track_e[i]));
    } else if (code >= UPDATE_CHECK_BASE && code < UPDATE_CHECK_BASE + d.check_count) {
      host_.change_check(code - UPDATE_CHECK_BASE, value != 0);
    } else {
      throw std::invalid_argument("not a change code of this plug-in: " + std::to_string(code));
    }
    changed();
  }

  // A colour typed or picked: the three track bars moved to it, as a user
  // would move them, each change code in turn.
  void colour(const HttpRequest &req) {
    const std::string *rgb = req.param("rgb");
    static const std::regex hex("[0-9a-fA-F]{6}");
    if (!rgb || !std::regex_match(*rgb, hex)) throw std::invalid_argument("rgb wants six hex digits, as 6b4a2b");
    const unsigned long v = std::stoul(*rgb, nullptr, 16);
    for (int i = 0; i < 3; i++) host_.change_track(i, int32_t((v >> (16 - 8 * i)) & 0xFF));
    changed();
  }

  HttpResponse state() const { return state(export_id_); }
  HttpResponse state(int64_t export_id) const {
    HttpResponse res;
    res.content_type = "application/json";
    res.body = state_json(export_id);
    return res;
  }

  static std::string page_of(const HttpRequest &req) {
    const std::string *page = req.param("page");
    return page ? *page : "";
  }

  std::string controls_json() const {
    const FILTER &d = host_.descriptor();
    const auto rgb = host_.rgb();
    const auto checks = host_.checks();
    std::string s = "\"tracks\":[";
    for (int i = 0; i < d.track_count; i++)
      s += std::string(i ? "," : "") + "{\"label\":" + json_string(from_shift_jis(d.track_name[i])) +
           ",\"english\":" + json_string(track_english[i]) + ",\"min\":" + std::to_string(d.track_s[i]) +
           ",\"max\":" + std::to_string(d.track_e[i]) + ",\"value\":" + std::to_string(rgb[size_t(i)]) + "}";
    s += "],\"checks\":[";
    for (int i = 0; i < d.check_count; i++)
      s += std::string(i ? "," : "") + "{\"label\":" + json_string(from_shift_jis(d.check_name[i])) +
           ",\"english\":" + json_string(check_english(i)) + ",\"preset\":" + (i > 0 ? "true" : "false") +
           ",\"value\":" + std::to_string(checks[size_t(i)]) + "}";
    return s + "]";
  }

  // The end of the output's name the command line is shown with: the
  // input's own where it names the format of its bytes, else the format's.
  std::string own_extension() const {
    const PreviewMedia &m = *media_;
    const std::string ext = extension_of(m.name);
    const std::optional<Format> named = format_of_name(m.name);
    if (!ext.empty() && named && (*named == m.format || (m.video() && *named == Format::video))) return ext;
    return m.video() ? "mkv" : format_extension(m.format) + 1;  // without its dot
  }

  // The outputs a download may be: the input's own format, and for a
  // picture each picture format's that holds all its pictures.
  std::vector<Output> outputs() const {
    const Format own = media_->video() && media_->format != Format::y4m ? Format::video : media_->format;
    std::vector<Output> list{{media_->video() ? "own" : format_name(own), own, own_extension()}};
    if (!media_->video())
      for (Format f : picture_formats())
        if (f != own && (media_->pages == 1 || holds_pages_of(f, own)))
          list.push_back({format_name(f), f, format_extension(f) + 1});
    return list;
  }

  Output output_of(const std::string *asked) const {
    const std::vector<Output> list = outputs();
    if (!asked || *asked == "own") return list.front();
    const std::optional<Format> format = format_of_option(*asked);
    for (const Output &o : list)
      if (format && o.format == *format) return o;
    if (media_->video()) throw std::invalid_argument("format wants own: a video is downloaded as a video");
    std::string names;
    for (const Output &o : list) names += ", " + o.query;
    throw std::invalid_argument("format wants own" + names);
  }

  std::string output_name(const Output &o) const {
    return std::filesystem::path(media_->name).stem().string() + "-tinted." + o.extension;
  }

  std::string command() const {
    const auto rgb = host_.rgb();
    const std::string in = media_->name, out = output_name(outputs().front());
    std::string c = "morvane-run";
    if (const int p = preset())
      c += std::string(" --preset ") + presets[p - 1].name;
    else
      c += " --rgb " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]);
    if (host_.strength() != 100) c += " --strength " + std::to_string(host_.strength());
    if (!host_.multi_thread()) c += " --no-threads";
    c += job_words(options_.job);
    // A file whose name starts with '-' would be read as an option.
    const bool dashed = in.starts_with("-") || out.starts_with("-");
    return c + (dashed ? " -- " : " ") + shell_word(in) + " " + shell_word(out);
  }

  std::string export_json(int64_t id) const {
    const std::shared_ptr<ExportJob> job = export_by_id(id);
    if (!job) return "null";
    std::lock_guard lock(job->mutex);
    std::string notes;
    for (const std::string &n : job->notes) notes += (notes.empty() ? "" : ",") + json_string(n);
    return "{\"id\":" + std::to_string(job->id) + ",\"state\":\"" + state_name(job->state) +
           "\",\"frames\":" + std::to_string(job->frames.load()) + ",\"total\":" + std::to_string(job->total.load()) +
           ",\"name\":" + json_string(job->name) + ",\"format\":" + json_string(job->output.query) +
           ",\"message\":" + json_string(job->message) + ",\"notes\":[" + notes + "]}";
  }

  std::string state_json() const { return state_json(export_id_); }
  std::string state_json(int64_t export_id) const {
    const FILTER &d = host_.descriptor();
    const PreviewMedia &m = *media_;
    std::string downloads;
    for (const Output &o : outputs())
      downloads += std::string(downloads.empty() ? "" : ",") + "{\"format\":" + json_string(o.query) +
                   ",\"title\":" + json_string(o.format == Format::video ? "video" : format_title(o.format)) +
                   ",\"name\":" + json_string(output_name(o)) + "}";
    char video[160] = "null";
    if (m.video())
      std::snprintf(video, sizeof video, "{\"duration\":%.6f,\"rate\":%.6f,\"frames\":%lld}", m.duration, m.rate,
                    static_cast<long long>(m.frames));
    return "{\"name\":" + json_string(from_shift_jis(d.name)) +
           ",\"information\":" + json_string(from_shift_jis(d.information)) +
           ",\"track_base\":" + std::to_string(UPDATE_TRACK_BASE) +
           ",\"check_base\":" + std::to_string(UPDATE_CHECK_BASE) + "," + controls_json() +
           ",\"own\":[" + std::to_string(own_[0]) + "," + std::to_string(own_[1]) + "," + std::to_string(own_[2]) +
           "],\"strength\":" + std::to_string(host_.strength()) + ",\"command\":" + json_string(command()) + ",\"version\":" + std::to_string(version_) +
           ",\"picture\":" + std::to_string(picture_count_) + ",\"file\":" + json_string(m.name) +
           ",\"kind\":\"" + (m.video() ? "video" : "picture") + "\",\"video\":" + video +
           ",\"view\":{\"width\":" + std::to_string(m.width) + ",\"height\":" + std::to_string(m.height) +
           ",\"alpha\":" + (m.alpha ? "true" : "false") + "},\"downloads\":[" + downloads +
           "],\"formats\":" + json_string(picture_titles()) + ",\"export\":" + export_json(export_id) + "}";
  }

  // The media upright and fitted to w x h (full=1: at full size), tinted or
  // as it is: PNG where it has alpha or on request, JPEG otherwise. Made on
  // the views' thread.
  Answer shown(const HttpRequest &req, const HttpLater &later, bool tinted) {
    const PreviewMedia &m = *media_;
    const bool full = whole_number(req, "full", 0) != 0;
    const int width = full ? m.width : std::clamp(whole_number(req, "w", 960), 16, 7680);
    const int height = full ? m.height : std::clamp(whole_number(req, "h", 4 * width), 16, 7680);
    const double t = seconds(req, "t");
    const std::string *format = req.param("format");
    const bool png = m.alpha || (format && *format == "png");
    views_worker_.post([this, media = media_, s = settings(), width, height, t, tinted, png, later](FilterHost &host) {
      try {
        host.load_settings(s.tracks, s.checks);
        host.set_strength(s.strength);
        auto body = std::make_shared<std::string>(
            encode_picture(views_.view(host, *media, width, height, t, tinted), png ? Format::png : Format::jpeg));
        give(later, [body, png] {
          HttpResponse res;
          res.body = std::move(*body);
          res.content_type = png ? "image/png" : "image/jpeg";
          return res;
        });
      } catch (const std::exception &e) {
        give(later, [message = std::string(e.what())] { return text_response(400, message); });
      }
    });
    return std::nullopt;
  }

  std::shared_ptr<ExportJob> export_by_id(int64_t id) const {
    for (const auto &job : exports_)
      if (job->id == id) return job;
    return nullptr;
  }

  // The download of the media as it is now to `output`: the one made or
  // being made already, else a new one, handed to a worker.
  std::shared_ptr<ExportJob> export_for(const Output &output) {
    const PreviewSettings s = settings();
    std::string key = std::to_string(media_->id) + "/" + output.extension;
    for (const auto &values : {std::span<const int32_t>(s.tracks), std::span<const int32_t>(s.checks)})
      for (int32_t v : values) key.append(1, '/').append(std::to_string(v));
    key += "/" + std::to_string(s.strength);
    for (const auto &job : exports_) {  // not one that is being cancelled
      std::lock_guard lock(job->mutex);
      if (job->key == key && (job->state == ExportJob::done || (job->state < ExportJob::done && !job->cancel)))
        return job;
    }
    auto job = std::make_shared<ExportJob>();
    job->id = ++export_ids_;
    job->key = key;
    job->name = output_name(output);
    job->output = output;
    exports_.push_back(job);
    forget_finished();
    PreviewWorker &worker = media_->video() ? video_worker_ : files_worker_;
    worker.post([this, job, media = media_, s](FilterHost &host) { write_export(host, job, *media, s); });
    return job;
  }

  // The oldest finished downloads past the few kept; none that a page may still follow.
  void forget_finished() {
    for (auto at = exports_.begin(); exports_.size() > exports_kept && at != exports_.end();) {
      std::unique_lock lock((*at)->mutex);
      const bool finished = (*at)->state > ExportJob::running;
      lock.unlock();
      at = finished ? exports_.erase(at) : at + 1;
    }
  }

  // On a worker's thread: the command line's job writes the download.
  void write_export(FilterHost &host, const std::shared_ptr<ExportJob> &kept, const PreviewMedia &media,
                    const PreviewSettings &s) {
    ExportJob &job = *kept;
    std::vector<std::string> notes;
    ExportJob::State state = ExportJob::done;
    std::string message;
    HttpFile file;
    if (job.cancel) {
      state = ExportJob::cancelled;
    } else {
      {
        std::lock_guard lock(job.mutex);
        job.state = ExportJob::running;
      }
      std::string out_path;
      auto ours = [&](std::string text) { return renamed(renamed(std::move(text), media.path, media.name), out_path, job.name); };
      try {
        host.load_settings(s.tracks, s.checks);
        host.set_strength(s.strength);
        const ScratchFile out(folder_, "." + job.output.extension);
        out_path = out.path();
        run_job(
            host, media.path, out.path(), options_.job, [&](const std::string &w) { notes.push_back(ours(w)); },
            [&](int64_t frames, int64_t total) {
              job.frames = frames;
              job.total = total;
              if (job.cancel) throw ExportJob::Cancelled{};
            });
        file = HttpFile(::open(out.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.is_open()) throw std::runtime_error(job.name + ": cannot open what was written: " + std::strerror(errno));
      } catch (const ExportJob::Cancelled &) {
        state = ExportJob::cancelled;
      } catch (const std::bad_alloc &) {
        state = ExportJob::failed;
        message = job.name + ": not enough memory to write it";
      } catch (const std::exception &e) {
        state = ExportJob::failed;
        message = ours(e.what());
      }
    }
    std::vector<HttpLater> waiting;
    {
      std::lock_guard lock(job.mutex);
      job.state = state;
      job.message = state == ExportJob::cancelled ? job.name + ": cancelled" : message;
      job.notes = std::move(notes);
      job.file = std::move(file);
      waiting.swap(job.waiting_for_it);
    }
    for (const HttpLater &later : waiting) give(later, [this, kept] { return export_response(*kept); });
  }

  // On the loop's thread, the job finished.
  HttpResponse export_response(ExportJob &job) const {
    std::lock_guard lock(job.mutex);
    if (job.state != ExportJob::done) return text_response(job.state == ExportJob::cancelled ? 409 : 400, job.message);
    HttpResponse res;
    res.file = HttpFile(fcntl(job.file.fd(), F_DUPFD_CLOEXEC, 0));
    if (!res.file.is_open()) return text_response(500, job.name + ": " + std::strerror(errno));
    res.content_type = "application/octet-stream";  // an attachment, to be kept
    res.headers.emplace_back("Content-Disposition", content_disposition(job.name));
    return res;
  }

  // The download as the command line writes it, its metadata kept: once
  // written (on a worker's thread), to every request of the same.
  Answer download(const HttpRequest &req, const HttpLater &later) {
    std::shared_ptr<ExportJob> job;
    if (req.param("id")) {
      job = export_by_id(whole_number(req, "id", 0));
      if (!job) return text_response(404, "no such download: it was replaced by later ones");
    } else {
      job = export_for(output_of(req.param("format")));
      export_id_ = job->id;  // the state tells of the latest download, however it was asked for
    }
    {
      std::lock_guard lock(job->mutex);
      if (job->state <= ExportJob::running) {
        job->waiting_for_it.push_back(later);
        return std::nullopt;
      }
    }
    return export_response(*job);
  }

  // A file the user gave, copied where the jobs can read it and opened on
  // the views' thread; the page shows it once it is read, and the reason
  // when it is refused.
  Answer upload(HttpRequest &req, const HttpLater &later) {
    const std::string name = upload_name(req);
    if (req.body.empty()) throw std::invalid_argument(name + ": the upload is empty");
    auto bytes = std::make_shared<std::string>(std::move(req.body));
    const int64_t id = ++media_ids_;
    views_worker_.post([this, bytes, name, id, later](FilterHost &) {
      try {
        auto copy = std::make_shared<ScratchFile>(folder_, extension_of(name).empty() ? "" : "." + extension_of(name));
        write_copy(copy->path(), *bytes, name);
        std::shared_ptr<const PreviewMedia> media = open_media(copy->path(), name, options_.job.max_pixels, id, copy);
        give(later, [this, media] {
          if (media->id > media_->id) {
            media_ = media;
            picture_count_++;
            version_++;
          }
          return state();
        });
      } catch (const std::exception &e) {
        give(later, [message = std::string(e.what())] { return text_response(400, message); });
      }
    });
    return std::nullopt;
  }

  FilterHost &host_;
  ServeOptions options_;
  std::string folder_;  // of the uploads' copies and the downloads
  std::map<std::string, std::pair<std::string, Route>> routes_;  // path: method, handler
  std::vector<std::string> allowed_hosts_;
  std::shared_ptr<const PreviewMedia> media_;
  std::array<int32_t, 3> own_{};  // the sliders' colour while no preset is chosen
  int start_strength_ = 100;      // --strength's, to which Reset goes back
  int64_t version_ = 0, picture_count_ = 0, media_ids_ = 0, export_ids_ = 0, export_id_ = 0;
  std::deque<std::shared_ptr<ExportJob>> exports_;
  // The workers' own: the views' thread alone uses views_.
  PreviewViews views_;
  PreviewWorker views_worker_, files_worker_, video_worker_;
};

}  // namespace

void serve_preview(FilterHost &host, const ServeOptions &options) { PreviewServer(host, options).run(); }

}  // namespace morvane
