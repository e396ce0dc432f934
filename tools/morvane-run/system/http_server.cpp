#include "system/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace morvane {

using Clock = std::chrono::steady_clock;

const std::string *HttpRequest::param(const std::string &name) const {
  for (const auto &[key, value] : query)
    if (key == name) return &value;
  return nullptr;
}

size_t HttpRequest::header_count(const std::string &name) const {
  return size_t(std::count_if(headers.begin(), headers.end(),
                              [&](const auto &h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; }));
}

std::string HttpRequest::header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

HttpFile &HttpFile::operator=(HttpFile &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HttpFile::~HttpFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Shared by the loop and the thread that makes the answer; the connection
// is suspended only while it waits for one.
struct HttpLater::State {
  std::mutex mutex;
  MHD_Connection *connection = nullptr;
  int wake = -1;  // the loop's, to be woken when the answer is ready
  bool suspended = false;
  std::function<HttpResponse()> make;  // set once the answer is ready
};

void HttpLater::operator()(std::function<HttpResponse()> make) const {
  std::lock_guard lock(state_->mutex);
  state_->make = std::move(make);
  if (state_->suspended) {
    state_->suspended = false;
    MHD_resume_connection(state_->connection);  // the loop calls the access handler again
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(state_->wake, &one, sizeof one);  // a full counter wakes it as well
  }
}

namespace {

// SO_REUSEADDR alone: on Linux it lets a restarted server bind past the
// last one's TIME_WAIT connections, but never beside a socket that listens.
int listen_socket(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fd, 64) != 0) {
    const int error = errno;
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error) +
                             (error == EADDRINUSE ? " (in use? try --port)" : ""));
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
  return ntohs(at.sin_port);
}

MHD_Result collect(void *fields, MHD_ValueKind, const char *key, const char *value) {
  static_cast<HttpFields *>(fields)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Response *file_response(HttpFile &file) {
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return nullptr;
  MHD_Response *r = MHD_create_response_from_fd64(uint64_t(st.st_size), file.fd());
  if (r) file.release();  // closed with the response
  return r;
}

MHD_Response *buffer_response(std::string &text) {
  auto *body = new std::string(std::move(text));
  MHD_Response *r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void *b) { delete static_cast<std::string *>(b); }, body);
  if (!r) delete body;
  return r;
}

bool send(MHD_Connection *c, HttpResponse response) {
  MHD_Response *r = response.file.is_open() ? file_response(response.file) : buffer_response(response.body);
  if (!r) return false;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  for (const auto &[name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(c, unsigned(response.status), r);
  MHD_destroy_response(r);
  return queued == MHD_YES;
}

}  // namespace

struct HttpServer::Loop {
  struct Connection {
    int fd;
    Clock::time_point deadline;  // max(): an answer is on its way
    bool dropped = false;
  };
  struct Pending {
    HttpRequest request;
    std::optional<HttpResponse> refusal;  // sent once the body is read and dropped
    bool answered = false;
    std::shared_ptr<HttpLater::State> later;  // the handler answers later
  };

  HttpLimits limits;
  HeadCheck head_check;
  Handler handler;
  int listen_fd = -1, port = 0;
  int wake_fd = -1;  // written when a suspended connection is resumed from another thread
  MHD_Daemon *daemon = nullptr;
  std::map<MHD_Connection *, Connection> connections;

  static MHD_Result access(void *self, MHD_Connection *c, const char *url, const char *method, const char *,
                           const char *upload, size_t *upload_size, void **request) {
    Loop &loop = *static_cast<Loop *>(self);
    try {
      if (!*request) {
        auto *pending = new Pending;
        *request = pending;
        return loop.head(c, *pending, url, method) ? MHD_YES : MHD_NO;
      }
      return loop.body(c, *static_cast<Pending *>(*request), upload, upload_size) ? MHD_YES : MHD_NO;
    } catch (const std::exception &) {  // out of memory: the connection is closed
      return MHD_NO;
    }
  }

  bool answer(MHD_Connection *c, Pending &pending, HttpResponse response) {
    pending.answered = true;
    if (auto at = connections.find(c); at != connections.end()) at->second.deadline = Clock::time_point::max();
    return send(c, std::move(response));
  }

  // The head is in. A refused request is answered once its body has been
  // read and dropped (within the deadline): a client still sending when the
  // socket closes would see the connection reset instead of the reason. One
  // that waits for "100 Continue" is answered at once.
  bool head(MHD_Connection *c, Pending &pending, const char *url, const char *method) {
    HttpRequest &r = pending.request;
    r.method = method;
    r.path = url;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect, &r.query);
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect, &r.headers);
    pending.refusal = head_check(r);
    const std::string length = r.header("Content-Length");
    if (!pending.refusal && !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > limits.body)
      pending.refusal = too_large();
    if (pending.refusal && strcasecmp(r.header("Expect").c_str(), "100-continue") == 0)
      return answer(c, pending, std::move(*pending.refusal));
    return true;
  }

  bool body(MHD_Connection *c, Pending &pending, const char *upload, size_t *upload_size) {
    if (pending.later) return resumed(c, pending);
    if (pending.answered) {
      *upload_size = 0;
      return true;
    }
    if (*upload_size) {
      const size_t size = std::exchange(*upload_size, 0);
      if (pending.refusal) return true;
      if (pending.request.body.size() + size > limits.body) {
        pending.refusal = too_large();
        pending.request.body = {};
        return true;
      }
      pending.request.body.append(upload, size);
      return true;
    }
    if (pending.refusal) return answer(c, pending, std::move(*pending.refusal));
    HttpLater later;
    later.state_ = std::make_shared<HttpLater::State>();
    later.state_->connection = c;
    later.state_->wake = wake_fd;
    std::optional<HttpResponse> now = handle([&] { return handler(pending.request, later); });
    if (now) return answer(c, pending, std::move(*now));
    // An answer to come: the connection waits without a deadline, unless it is ready already.
    pending.later = later.state_;
    std::unique_lock lock(pending.later->mutex);
    if (pending.later->make) {
      lock.unlock();
      return resumed(c, pending);
    }
    MHD_suspend_connection(c);
    pending.later->suspended = true;
    if (auto at = connections.find(c); at != connections.end()) at->second.deadline = Clock::time_point::max();
    return true;
  }

  // The answer made elsewhere is ready.
  bool resumed(MHD_Connection *c, Pending &pending) {
    std::function<HttpResponse()> make;
    {
      std::lock_guard lock(pending.later->mutex);
      make = std::move(pending.later->make);
    }
    pending.later.reset();
    return answer(c, pending, *handle([&] { return std::optional<HttpResponse>(make()); }));
  }

  template <typename Make>
  static std::optional<HttpResponse> handle(const Make &make) {
    try {
      return make();
    } catch (const std::exception &e) {  // the handler's own are answered; this is what is left
      HttpResponse r;
      r.status = 500;
      r.body = e.what();
      return r;
    }
  }

  HttpResponse too_large() const {
    HttpResponse r;
    r.status = 413;
    r.body = limits.body_too_large;
    return r;
  }

  // An answer sent (or the connection gone): the next request has a new deadline.
  static void completed(void *self, MHD_Connection *c, void **request, MHD_RequestTerminationCode) {
    Loop &loop = *static_cast<Loop *>(self);
    delete static_cast<Pending *>(std::exchange(*request, nullptr));
    if (auto at = loop.connections.find(c); at != loop.connections.end())
      at->second.deadline = Clock::now() + loop.limits.request;
  }

  static void notify(void *self, MHD_Connection *c, void **, MHD_ConnectionNotificationCode what) {
    Loop &loop = *static_cast<Loop *>(self);
    if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
      loop.connections.erase(c);
      return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    loop.connections[c] = {info ? info->connect_fd : -1, Clock::now() + loop.limits.request};
    if (loop.connections.size() > loop.limits.connections) loop.drop_stalest(c);
  }

  // The connection still waiting for its request the longest, not the new one.
  void drop_stalest(MHD_Connection *keep) {
    Connection *stalest = nullptr;
    for (auto &[c, connection] : connections)
      if (c != keep && !connection.dropped && connection.deadline != Clock::time_point::max() &&
          (!stalest || connection.deadline < stalest->deadline))
        stalest = &connection;
    if (stalest) drop(*stalest);
  }

  // The connection is shut, not closed: libmicrohttpd sees it end and closes
  // the socket itself, after which it is forgotten here.
  static void drop(Connection &connection) {
    if (connection.fd >= 0) shutdown(connection.fd, SHUT_RDWR);
    connection.dropped = true;
  }

  void drop_overdue() {
    const Clock::time_point now = Clock::now();
    for (auto &[c, connection] : connections)
      if (!connection.dropped && connection.deadline <= now) drop(connection);
  }

  int32_t milliseconds_to_next_deadline() const {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const auto &[c, connection] : connections)
      if (!connection.dropped) next = std::min(next, connection.deadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return int32_t(std::max<decltype(wait)>(wait, 0));
  }
};

HttpServer::HttpServer(int port, HttpLimits limits, HeadCheck head_check, Handler handler)
    : loop_(std::make_unique<Loop>()) {
  Loop &l = *loop_;
  l.limits = std::move(limits);
  l.head_check = std::move(head_check);
  l.handler = std::move(handler);
  l.listen_fd = listen_socket(port);
  l.port = bound_port(l.listen_fd);
  l.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wake_fd < 0) {
    close(l.listen_fd);
    throw std::runtime_error(std::string("cannot make an event: ") + std::strerror(errno));
  }
  l.daemon =
      MHD_start_daemon(MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Loop::access, &l, MHD_OPTION_LISTEN_SOCKET, l.listen_fd,
                       MHD_OPTION_NOTIFY_COMPLETED, &Loop::completed, &l, MHD_OPTION_NOTIFY_CONNECTION, &Loop::notify,
                       &l, MHD_OPTION_CONNECTION_LIMIT, unsigned(4 * l.limits.connections),
                       MHD_OPTION_CONNECTION_TIMEOUT, unsigned(l.limits.idle.count()), MHD_OPTION_END);
  if (!l.daemon) {
    close(l.listen_fd);
    close(l.wake_fd);
    throw std::runtime_error("cannot serve on 127.0.0.1:" + std::to_string(l.port));
  }
}

HttpServer::~HttpServer() {
  MHD_stop_daemon(loop_->daemon);  // which closes the listening socket too
  close(loop_->wake_fd);
}

int HttpServer::port() const { return loop_->port; }

// libmicrohttpd's sockets and the wake-up of an answer made elsewhere, in
// one wait: a connection resumed from another thread is not seen by
// libmicrohttpd's own wait when it polls for us.
void HttpServer::run() {
  Loop &l = *loop_;
  const MHD_DaemonInfo *info = MHD_get_daemon_info(l.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  pollfd waits[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {l.wake_fd, POLLIN, 0}};
  for (;;) {
    int32_t wait = l.milliseconds_to_next_deadline();
    MHD_UNSIGNED_LONG_LONG own = 0;
    if (MHD_get_timeout(l.daemon, &own) == MHD_YES) wait = int32_t(std::min<MHD_UNSIGNED_LONG_LONG>(own, wait));
    poll(waits, 2, wait);
    if (waits[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] const ssize_t n = read(l.wake_fd, &count, sizeof count);
    }
    MHD_run(l.daemon);
    l.drop_overdue();
  }
}

}  // namespace morvane
