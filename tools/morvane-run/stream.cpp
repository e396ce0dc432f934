#include "stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "channel.h"
#include "filter_host.h"
#include "output_file.h"
#include "tint.h"
#include "y4m.h"

namespace morvane {
namespace {

using FramePtr = std::unique_ptr<Y4mFrame>;
using FrameChannel = Channel<FramePtr>;


// The first error of any of the three threads, with the name it belongs to.
class FirstError {
 public:
  void set(const std::string &where, const std::exception &e) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = where.empty() ? std::string(e.what()) : where + ": " + e.what();
  }
  void rethrow() {
    std::lock_guard lock(mutex_);
    if (message_) throw std::runtime_error(*message_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;
};

}  // namespace

void tint_stream(FilterHost &host, FILE *in, const std::string &in_name, const std::string &out_path,
                 const std::function<void(int64_t)> &progress) {

  std::optional<Y4mReader> reader;
  try {
    reader.emplace(in);
  } catch (const std::exception &e) {
    throw std::runtime_error(in_name + ": " + e.what());
  }
  // The first frame is read before anything the size of a frame is
  // allocated, so that a header claiming a huge picture costs only the
  // bytes that really follow it.
  auto first = std::make_unique<Y4mFrame>();
  bool have_first;
  try {
    have_first = reader->read(*first);
  } catch (const std::exception &e) {
    throw std::runtime_error(in_name + ": " + e.what());
  }
  OutputFile out(out_path);
  out.write(encode_y4m_header(reader->header(), tinted_format(reader->header().format)));
  if (!have_first) {
    out.commit();
    return;
  }
  // Everything that may fail to allocate comes before the threads start.
  const VideoFormat &format = reader->header().format;
  FrameTinter tinter(host, format, tinted_format(format));

  constexpr size_t depth = 3;  // frames in flight between two stages
  FrameChannel free_frames(2 * depth + 2), read_frames(depth), tinted_frames(depth);
  // 2 * depth + 2 frames in all, the first one among them
  for (size_t i = 0; i < 2 * depth + 1; i++) free_frames.push(std::make_unique<Y4mFrame>());
  read_frames.push(std::move(first));
  FirstError error;
  auto stop_all = [&] {
    free_frames.close();
    read_frames.close();
    tinted_frames.close();
  };

  std::thread reading([&] {
    try {
      for (FramePtr f; (f = free_frames.pop());) {
        bool more;
        {
          Timings::Scope scope(host.timings(), Timings::read);
          more = reader->read(*f);
        }
        if (!more) break;
        if (!read_frames.push(std::move(f))) break;
      }
    } catch (const std::exception &e) {
      error.set(in_name, e);
      stop_all();
    }
    read_frames.close();
  });
  int64_t written = 0;
  std::thread writing([&] {
    try {
      for (FramePtr f; (f = tinted_frames.pop());) {
        Timings::Scope scope(host.timings(), Timings::write);
        out.write(encode_y4m_frame_head(*f));
        out.write(f->y);
        out.write(f->u);
        out.write(f->v);
        progress(++written);
        free_frames.push(std::move(f));
      }
    } catch (const std::exception &e) {
      error.set("", e);  // the output's own errors name it
      stop_all();
    }
  });

  for (FramePtr f; (f = read_frames.pop());) {
    tinter.tint(*f);
    if (!tinted_frames.push(std::move(f))) break;
  }
  tinted_frames.close();
  reading.join();
  writing.join();
  error.rethrow();
  out.commit();
}

}  // namespace morvane
