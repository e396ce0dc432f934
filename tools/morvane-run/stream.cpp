#include "stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pipeline.h"
#include "filter_host.h"
#include "output_file.h"
#include "tint.h"
#include "y4m.h"

namespace morvane {
namespace {

using FramePtr = std::unique_ptr<Y4mFrame>;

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

  // Eight frames in all, the first one among them.
  std::vector<FramePtr> frames;
  frames.push_back(std::move(first));
  for (int i = 1; i < 8; i++) frames.push_back(std::make_unique<Y4mFrame>());
  bool first_pending = true;  // frames[0], read already, goes through first
  int64_t written = 0;
  run_pipeline<Y4mFrame>(
      std::move(frames),
      [&](Y4mFrame &f) {
        if (std::exchange(first_pending, false)) return true;
        Timings::Scope scope(host.timings(), Timings::read);
        return reader->read(f);
      },
      [&](Y4mFrame &f) { tinter.tint(f); },
      [&](Y4mFrame &f) {
        Timings::Scope scope(host.timings(), Timings::write);
        out.write(encode_y4m_frame_head(f));
        out.write(f.y);
        out.write(f.u);
        out.write(f.v);
        progress(++written);
      },
      in_name);
  out.commit();
}

}  // namespace morvane
