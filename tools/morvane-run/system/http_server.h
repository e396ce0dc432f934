// A small HTTP/1.1 server on 127.0.0.1 over libmicrohttpd, run on the calling
// thread by one event loop: a slow or stalled client holds a socket, never a
// thread. Each request must arrive whole within a deadline (a trickle of
// bytes does not extend it), and past a number of open connections the one
// that has waited longest for its request is dropped, so that a request
// that arrives whole is answered whatever else is connected. Long work is
// answered later, from another thread, while the loop goes on answering
// the rest; a file is sent from its descriptor, never held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method, path;
  HttpFields query;    // decoded, in order
  HttpFields headers;  // in order, names as sent
  std::string body;
  // The first query argument of that name.
  const std::string *param(const std::string &name) const;
  // How often a header occurs, and its first value; names in any case.
  size_t header_count(const std::string &name) const;
  std::string header(const std::string &name) const;
};

// An open file, owned: closed unless handed on.
class HttpFile {
 public:
  HttpFile() = default;
  explicit HttpFile(int fd) : fd_(fd) {}
  HttpFile(HttpFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HttpFile &operator=(HttpFile &&other) noexcept;
  ~HttpFile();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  HttpFields headers;
  HttpFile file;  // where open, sent whole from its start in place of `body`
};

struct HttpLimits {
  uint64_t body = 1 << 20;  // larger bodies are refused, dropped unkept
  std::string body_too_large = "the body is too large";
  std::chrono::milliseconds request{5000};  // from the connection (or the last answer) to a whole request
  std::chrono::seconds idle{30};            // while an answer is being read
  size_t connections = 128;                 // open at once before the stalest waiting one is dropped
};

// The answer to a request, made on another thread: the connection waits,
// suspended (no deadline, no thread held), until the answer is ready, and
// `make` then runs on the loop's thread to give the response.
class HttpLater {
 public:
  // From any thread, once.
  void operator()(std::function<HttpResponse()> make) const;

 private:
  friend class HttpServer;
  struct State;
  std::shared_ptr<State> state_;
};

class HttpServer {
 public:
  // The head of a request, before its body is read: an answer here is sent
  // in place of the handler's, the body dropped unkept. The handler answers
  // the whole request, at once or, giving nothing, later through `later`;
  // it may take the request's body.
  using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest &head)>;
  using Handler = std::function<std::optional<HttpResponse>(HttpRequest &request, const HttpLater &later)>;

  // Listens on 127.0.0.1:port (0: any free port) without SO_REUSEPORT, so
  // that a second server cannot share the port; throws std::runtime_error
  // when the port cannot be had.
  HttpServer(int port, HttpLimits limits, HeadCheck head_check, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  int port() const;
  // Answers requests on this thread until the process ends.
  [[noreturn]] void run();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace morvane
