#include "jobs/preview_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "colour/scaler.h"
#include "formats/registry.h"
#include "hosting/filter_host.h"
#include "hosting/tint.h"
#include "jobs/demo.h"
#include "jobs/picture_job.h"
#include "jobs/preview_page.h"
#include "system/text.h"

namespace morvane {
namespace {

constexpr size_t upload_limit = 64 << 20;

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
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int int_param(const httplib::Request &req, const char *name, int fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoi(req.get_param_value(name));
  } catch (const std::exception &) {
    throw std::runtime_error(std::string(name) + " wants a whole number");
  }
}

class PreviewServer {
 public:
  PreviewServer(FilterHost &host, const ServeOptions &options) : host_(host), options_(options) {
    if (options.picture) {
      source_ = load_picture(*options.picture, &source_quality_);
      name_ = std::filesystem::path(*options.picture).filename().string();
    } else {
      source_ = test_chart(960, 600);
      name_ = "chart.png";
    }
    routes();
  }

  void run() {
    const int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                        : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port <= 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + " (in use? try --port)");
    allowed_hosts_ = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    write_stdout("morvane-run: the preview is at http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl-C stops it)\n");
    server_.listen_after_bind();
  }

 private:
  // Host must name this server (no DNS rebinding), and a request from a page
  // must come from this server's own pages.
  bool allowed(const httplib::Request &req) const {
    const std::string host = req.get_header_value("Host");
    if (std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) == allowed_hosts_.end()) return false;
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + allowed_hosts_[0] && origin != "http://" + allowed_hosts_[1]) return false;
    }
    return req.get_header_value("Sec-Fetch-Site") != "cross-site";
  }

  void routes() {
    server_.set_payload_max_length(upload_limit);
    server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
      if (allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("this preview answers its own pages only", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.set_error_handler([](const httplib::Request &, httplib::Response &res) {
      if (res.status == 413)
        res.set_content("the picture is larger than the " + std::to_string(upload_limit >> 20) +
                            " MB the preview takes",
                        "text/plain");
    });
    handle_get("/", [this](const httplib::Request &, httplib::Response &res) {
      std::string page = preview_page;
      const std::string mark = "/*STATE*/null";
      // A file name in the state could hold "</script>": "<\/" reads the same in JSON.
      std::string state = state_json();
      for (size_t at = 0; (at = state.find("</", at)) != std::string::npos; at += 3) state.replace(at, 2, "<\\/");
      page.replace(page.find(mark), mark.size(), state);
      res.set_content(page, "text/html; charset=utf-8");
    });
    handle_get("/api/state", [this](const httplib::Request &, httplib::Response &res) { send_state(res); });
    handle_post("/api/update", [this](const httplib::Request &req, httplib::Response &res) {
      update(int_param(req, "code", -1), int_param(req, "value", 0));
      send_state(res);
    });
    handle_get("/api/preview", [this](const httplib::Request &req, httplib::Response &res) {
      picture(req, res, true);
    });
    handle_get("/api/original", [this](const httplib::Request &req, httplib::Response &res) {
      picture(req, res, false);
    });
    handle_get("/api/download", [this](const httplib::Request &req, httplib::Response &res) { download(req, res); });
    handle_post("/api/upload", [this](const httplib::Request &req, httplib::Response &res) {
      upload(req);
      send_state(res);
    });
  }

  using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

  // One request at a time reaches the plug-in; a bad one is told why.
  Handler guarded(Handler h) {
    return [this, h](const httplib::Request &req, httplib::Response &res) {
      std::lock_guard lock(mutex_);
      try {
        h(req, res);
      } catch (const std::exception &e) {
        res.status = 400;
        res.set_content(e.what(), "text/plain");
      }
      res.set_header("Cache-Control", "no-store");
    };
  }
  void handle_get(const char *path, Handler h) { server_.Get(path, guarded(std::move(h))); }
  void handle_post(const char *path, Handler h) { server_.Post(path, guarded(std::move(h))); }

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

  void send_state(httplib::Response &res) const { res.set_content(state_json(), "application/json"); }

  std::string state_json() const {
    const FILTER &d = host_.descriptor();
    const auto rgb = host_.rgb();
    const auto checks = host_.checks();
    std::string s = "{\"name\":" + json_string(from_shift_jis(d.name)) +
                    ",\"information\":" + json_string(from_shift_jis(d.information)) +
                    ",\"track_base\":" + std::to_string(UPDATE_TRACK_BASE) +
                    ",\"check_base\":" + std::to_string(UPDATE_CHECK_BASE) + ",\"tracks\":[";
    for (int i = 0; i < d.track_count; i++)
      s += std::string(i ? "," : "") + "{\"label\":" + json_string(from_shift_jis(d.track_name[i])) +
           ",\"min\":" + std::to_string(d.track_s[i]) + ",\"max\":" + std::to_string(d.track_e[i]) +
           ",\"value\":" + std::to_string(rgb[size_t(i)]) + "}";
    s += "],\"checks\":[";
    for (int i = 0; i < d.check_count; i++)
      s += std::string(i ? "," : "") + "{\"label\":" + json_string(from_shift_jis(d.check_name[i])) +
           ",\"value\":" + std::to_string(checks[size_t(i)]) + "}";
    const std::string out = std::filesystem::path(name_).stem().string() + "-tinted.png";
    const std::string command = "morvane-run --rgb " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                                std::to_string(rgb[2]) + " " + shell_word(name_) + " " + shell_word(out);
    s += "],\"command\":" + json_string(command) + ",\"version\":" + std::to_string(version_) +
         ",\"picture\":" + std::to_string(picture_) + "}";
    return s;
  }

  // The picture at screen size, tinted or as it is: JPEG, or PNG on request.
  void picture(const httplib::Request &req, httplib::Response &res, bool tinted) {
    const int width = std::clamp(int_param(req, "w", 960), 16, 7680);
    if (width != scaled_width_) {
      scaled_ = scaled_to_fit(source_, width, 4 * width);
      scaled_width_ = width;
    }
    Image image = scaled_;
    if (tinted) tint_image(host_, image);
    const bool png = req.get_param_value("format") == "png";
    res.set_content(encode_picture(image, png ? Format::png : Format::jpeg, JpegOptions{}),
                    png ? "image/png" : "image/jpeg");
  }

  void download(const httplib::Request &req, httplib::Response &res) {
    const bool png = req.get_param_value("format") != "jpeg";
    Image image = source_;
    tint_metadata(host_, image.meta, image.depth, [](const std::string &) {});  // the page shows no warnings
    tint_image(host_, image);
    res.set_content(encode_picture(image, png ? Format::png : Format::jpeg, jpeg_options(options_.job, source_quality_)),
                    png ? "image/png" : "image/jpeg");
    // An uploaded file's name, kept to characters that cannot break out of the header.
    std::string name = std::filesystem::path(name_).stem().string() + "-tinted" + (png ? ".png" : ".jpg");
    for (char &c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  }

  void upload(const httplib::Request &req) {
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "upload";
    try {
      source_ = decode_picture(req.body, &source_quality_);
    } catch (const std::exception &e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    name_ = std::filesystem::path(name).filename().string();
    scaled_width_ = -1;
    picture_++;
    version_++;
  }

  FilterHost &host_;
  ServeOptions options_;
  httplib::Server server_;
  std::vector<std::string> allowed_hosts_;
  std::mutex mutex_;
  Image source_, scaled_;
  std::string name_;
  int scaled_width_ = -1;
  int source_quality_ = 0;  // a JPEG's, for its download
  int64_t version_ = 0, picture_ = 0;
};

}  // namespace

void serve_preview(FilterHost &host, const ServeOptions &options) { PreviewServer(host, options).run(); }

}  // namespace morvane
