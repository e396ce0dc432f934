#include "jobs/preview_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "imaging/orientation.h"
#include "imaging/scaler.h"
#include "formats/registry.h"
#include "host/filter/filter_host.h"
#include "host/plugin/presets.h"
#include "host/filter/tint.h"
#include "imaging/tint_image.h"
#include "jobs/demo.h"
#include "jobs/picture_job.h"
#include "jobs/preview_page.h"
#include "system/http_server.h"
#include "host/plugin/labels.h"
#include "system/text.h"

namespace morvane {
namespace {

constexpr uint64_t upload_limit = 64 << 20;

// The names beside the plug-in's own labels, for those who read no Japanese.
constexpr const char *track_english[] = {"red", "green", "blue"};
const char *check_english(int32_t i) {
  if (i == 0) return "multi-threaded";
  for (const Preset &p : presets)
    if (p.check_box == i) return p.english;
  return "";
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// A shell word for the command line the page offers.
std::string shell_word(const std::string &s) {
  if (!s.empty() &&
      s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,") == std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A whole number and nothing else: "1e3", "5.5" or "0x10" are refused, not read in part.
int whole_number(const HttpRequest &req, const char *name, int fallback) {
  const std::string *text = req.param(name);
  if (!text) return fallback;
  static const std::regex whole("[-+]?[0-9]{1,9}");
  if (!std::regex_match(*text, whole)) throw std::invalid_argument(std::string(name) + " wants a whole number");
  return std::stoi(*text);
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

// The picture as the page shows it: upright, fitted to the size asked and
// kept for the next request of that size.
class ShownPicture {
 public:
  // `jpeg_quality`: the source JPEG's, for its download; 0 for a PNG.
  void set(Image source, int jpeg_quality = 0) {
    source_ = std::move(source);
    jpeg_quality_ = jpeg_quality;
    orientation_ = source_.meta.heif ? source_.meta.heif->orientation : exif_orientation(source_.meta.exif);
    key_ = {-1, -1};
  }
  const Image &source() const { return source_; }
  int jpeg_quality() const { return jpeg_quality_; }
  int width() const { return swaps_sides(orientation_) ? source_.height : source_.width; }
  int height() const { return swaps_sides(orientation_) ? source_.width : source_.height; }

  // Fitted to width x height, never enlarged, 8 bits a sample.
  const Image &fit(int width, int height) {
    if (key_ != std::pair(width, height)) {
      const bool swap = swaps_sides(orientation_);
      shown_ = oriented(scaled_to_fit(source_, swap ? height : width, swap ? width : height), orientation_);
      key_ = {width, height};
    }
    return shown_;
  }

 private:
  Image source_, shown_;
  int jpeg_quality_ = 0;
  int orientation_ = 1;
  std::pair<int, int> key_{-1, -1};
};

class PreviewServer {
 public:
  PreviewServer(FilterHost &host, const ServeOptions &options) : host_(host), options_(options) {
    if (options.picture) {
      int quality = 0;
      Image source = load_picture(*options.picture, &quality, &format_);
      picture_.set(std::move(source), quality);
      name_ = std::filesystem::path(*options.picture).filename().string();
    } else {
      picture_.set(test_chart(960, 600));
      name_ = "chart.png";
    }
    routes();
  }

  void run() {
    HttpLimits limits;
    limits.body = upload_limit;
    limits.body_too_large =
        "the picture is larger than the " + std::to_string(upload_limit >> 20) + " MB the preview takes";
    HttpServer server(
        options_.port, limits, [this](const HttpRequest &head) { return refused(head); },
        [this](const HttpRequest &req) { return answer(req); });
    const std::string at = std::to_string(server.port());
    allowed_hosts_ = {"127.0.0.1:" + at, "localhost:" + at};
    write_stdout("morvane-run: the preview is at http://127.0.0.1:" + at + "/ (Ctrl-C stops it)\n");
    server.run();
  }

 private:
  using Route = std::function<HttpResponse(const HttpRequest &)>;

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
    if (ours && req.header("Sec-Fetch-Site") != "cross-site") return std::nullopt;
    return text_response(403, "this preview answers its own pages only");
  }

  // A bad request is told why.
  HttpResponse answer(const HttpRequest &req) {
    HttpResponse res;
    const auto route = routes_.find(req.path);
    if (route == routes_.end()) {
      res = text_response(404, "no such page: " + req.path);
    } else if (route->second.first != req.method && !(req.method == "HEAD" && route->second.first == "GET")) {
      res = text_response(405, req.path + " takes " + route->second.first);
      res.headers.emplace_back("Allow", route->second.first);
    } else {
      try {
        res = route->second.second(req);
      } catch (const std::exception &e) {
        res = text_response(400, e.what());
      }
    }
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
  }

  void routes() {
    routes_["/"] = {"GET", [this](const HttpRequest &) { return page(); }};
    routes_["/api/state"] = {"GET", [this](const HttpRequest &) { return state(); }};
    routes_["/api/update"] = {"POST", [this](const HttpRequest &req) {
                                update(whole_number(req, "code", -1), whole_number(req, "value", 0));
                                return state();
                              }};
    routes_["/api/reset"] = {"POST", [this](const HttpRequest &) {
                               host_.reset_controls();
                               version_++;
                               return state();
                             }};
    routes_["/api/preview"] = {"GET", [this](const HttpRequest &req) { return shown(req, true); }};
    routes_["/api/original"] = {"GET", [this](const HttpRequest &req) { return shown(req, false); }};
    routes_["/api/download"] = {"GET", [this](const HttpRequest &req) { return download(req); }};
    routes_["/api/upload"] = {"POST", [this](const HttpRequest &req) {
                                upload(req);
                                return state();
                              }};
  }

  HttpResponse page() const {
    std::string page = preview_page;
    const std::string mark = "/*STATE*/null";
    // A file name in the state could hold "</script>": "<\/" reads the same in JSON.
    std::string state = state_json();
    for (size_t at = 0; (at = state.find("</", at)) != std::string::npos; at += 3) state.replace(at, 2, "<\\/");
    page.replace(page.find(mark), mark.size(), state);
    HttpResponse res;
    res.content_type = "text/html; charset=utf-8";
    res.body = std::move(page);
    return res;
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
    version_++;
  }

  HttpResponse state() const {
    HttpResponse res;
    res.content_type = "application/json";
    res.body = state_json();
    return res;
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

  std::string state_json() const {
    const FILTER &d = host_.descriptor();
    const auto rgb = host_.rgb();
    const std::string out = std::filesystem::path(name_).stem().string() + "-tinted.png";
    // A file whose name starts with '-' would be read as an option.
    const bool dashed = name_.starts_with("-") || out.starts_with("-");
    const std::string command = "morvane-run --rgb " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                                std::to_string(rgb[2]) + (dashed ? " -- " : " ") + shell_word(name_) + " " +
                                shell_word(out);
    return "{\"name\":" + json_string(from_shift_jis(d.name)) +
           ",\"information\":" + json_string(from_shift_jis(d.information)) +
           ",\"track_base\":" + std::to_string(UPDATE_TRACK_BASE) +
           ",\"check_base\":" + std::to_string(UPDATE_CHECK_BASE) + "," + controls_json() +
           ",\"command\":" + json_string(command) + ",\"version\":" + std::to_string(version_) +
           ",\"picture\":" + std::to_string(picture_count_) + ",\"format\":" + json_string(format_name(format_)) +
           ",\"format_title\":" + json_string(format_title(format_)) +
           ",\"view\":{\"width\":" + std::to_string(picture_.width()) +
           ",\"height\":" + std::to_string(picture_.height()) +
           ",\"alpha\":" + (picture_.source().has_alpha ? "true" : "false") + "}}";
  }

  // The picture upright and fitted to w x h (full=1: at full size), tinted or
  // as it is: PNG where it has alpha or on request, JPEG otherwise.
  HttpResponse shown(const HttpRequest &req, bool tinted) {
    const bool full = whole_number(req, "full", 0) != 0;
    const int width = full ? picture_.width() : std::clamp(whole_number(req, "w", 960), 16, 7680);
    const int height = full ? picture_.height() : std::clamp(whole_number(req, "h", 4 * width), 16, 7680);
    Image image = picture_.fit(width, height);
    if (tinted) tint_image(host_, image);
    const std::string *format = req.param("format");
    const bool png = image.has_alpha || (format && *format == "png");
    HttpResponse res;
    res.body = encode_picture(image, png ? Format::png : Format::jpeg, JpegOptions{});
    res.content_type = png ? "image/png" : "image/jpeg";
    return res;
  }

  // The whole picture as stored, its metadata kept: a viewer turns it by its
  // tag; in any picture format by its --format name, PNG by default.
  HttpResponse download(const HttpRequest &req) {
    const std::string *name = req.param("format");
    const std::optional<Format> asked = name ? format_of_option(*name) : Format::png;
    if (!asked || !is_picture(*asked))
      return text_response(400, "format: " + std::string(picture_titles()) + " by their names, not '" + *name + "'");
    const Format format = *asked;
    Image image = picture_.source();
    tint_metadata(host_, image.meta, image.depth, [](const std::string &) {});  // the page shows no warnings
    tint_image(host_, image);
    HttpResponse res;
    res.body = encode_picture(image, format, jpeg_options(options_.job, picture_.jpeg_quality()));
    res.content_type = format_mime(format);
    res.headers.emplace_back("Content-Disposition", content_disposition(std::filesystem::path(name_).stem().string() +
                                                                        "-tinted" + format_extension(format)));
    return res;
  }

  void upload(const HttpRequest &req) {
    const std::string *given = req.param("name");
    std::string name = given ? std::filesystem::path(*given).filename().string() : "";
    if (name.empty()) name = "upload";
    if (req.body.empty()) throw std::invalid_argument(name + ": the upload is empty");
    try {
      int quality = 0;
      Image source = decode_picture(req.body, &quality);
      picture_.set(std::move(source), quality);
      format_ = format_of_bytes({reinterpret_cast<const unsigned char *>(req.body.data()), req.body.size()});
    } catch (const std::exception &e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    name_ = name;
    picture_count_++;
    version_++;
  }

  FilterHost &host_;
  ServeOptions options_;
  std::map<std::string, std::pair<std::string, Route>> routes_;  // path: method, handler
  std::vector<std::string> allowed_hosts_;
  ShownPicture picture_;
  std::string name_;
  Format format_ = Format::png;  // the picture's own, which the page offers to download it in
  int64_t version_ = 0, picture_count_ = 0;
};

}  // namespace

void serve_preview(FilterHost &host, const ServeOptions &options) { PreviewServer(host, options).run(); }

}  // namespace morvane
