#include "jobs/stream_job.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "formats/video/y4m.h"
#include "host/filter/filter_host.h"
#include "host/threads/pipeline.h"
#include "host/filter/tint.h"
#include "system/output_file.h"

namespace morvane {
namespace {

// A frame in place, or from its mapping into y, u and v, its planes made for
// the output format (grey has no chroma); the mapping let go as soon as it
// is read.
void tint_frame(FrameTinter &tinter, const VideoFormat &out, Y4mFrame &frame) {
  const VideoFormat &in = tinter.input_format();
  frame.mapped.populate();  // here, not in the bands; not on reading, where frames wait mapped
  const FrameView view = frame.read_view(in);
  const size_t bps = out.bytes_per_sample();
  if (frame.mapped) frame.y.resize(size_t(out.width) * out.height * bps);
  if (in.grey || frame.mapped) {
    const size_t chroma = size_t(out.chroma_width()) * out.chroma_height() * bps;
    frame.u.resize(chroma);
    frame.v.resize(chroma);
  }
  tinter.tint(view, frame.view(out));
  frame.mapped = MappedBytes();
}

size_t frame_bytes(const VideoFormat &f) {
  const size_t bps = f.bytes_per_sample();
  return size_t(f.width) * f.height * bps + (f.grey ? 0 : 2 * size_t(f.chroma_width()) * f.chroma_height() * bps);
}

// Frames in flight: one for each of the three stages at least, more while
// they hold less than 16 MB (a frame read in its mapping holds only what is
// made of it: each slot is an output frame).
int ring_size(const VideoFormat &f) {
  return int(std::clamp<size_t>((size_t{16} << 20) / std::max<size_t>(frame_bytes(f), 1), 3, 8));
}

}  // namespace

void tint_stream(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                 const std::function<void(int64_t)> &progress) {
  const std::string &in_name = input.name(), out_name = display_name(out_path);
  Timings *t = options.timings;
  std::optional<Y4mReader> reader;
  named(in_name, [&] { reader.emplace(input); });
  // The first frame is read before anything the size of a frame is
  // allocated, so that a header claiming a huge picture costs only the
  // bytes that really follow it.
  auto first = std::make_unique<Y4mFrame>();
  // A regular file is read in its mapping: its pages are the frames, and
  // the only copy is the one into the output.
  const bool have_first = named(in_name, [&] { return reader->read(*first, true); });
  const VideoFormat &format = reader->header().format;
  const VideoFormat tinted = tinted_format(format);
  OutputFile out = named(out_name, [&] { return OutputFile(out_path); });
  named(out_name, [&] { out.write(encode_y4m_header(reader->header(), tinted)); });
  if (!have_first) {
    named(out_name, [&] { out.commit(); });
    return;
  }
  // Everything that may fail to allocate comes before the threads start.
  FrameTinter tinter(host, format, tinted, t);
  std::vector<std::unique_ptr<Y4mFrame>> frames;  // the first one among them
  frames.push_back(std::move(first));
  for (int i = 1; i < ring_size(tinted); i++) frames.push_back(std::make_unique<Y4mFrame>());
  bool first_pending = true;  // frames[0], read already, goes through first
  int64_t written = 0;
  run_pipeline<Y4mFrame>(
      std::move(frames),
      [&](Y4mFrame &f) {
        if (std::exchange(first_pending, false)) return true;
        Timings::Scope scope(t, Timings::read);
        return named(in_name, [&] { return reader->read(f, true); });
      },
      [&](Y4mFrame &f) { tint_frame(tinter, tinted, f); },
      [&](Y4mFrame &f) {
        Timings::Scope scope(t, Timings::write);
        named(out_name, [&] {
          out.write(encode_y4m_frame_head(f));
          out.write(f.y);
          out.write(f.u);
          out.write(f.v);
        });
        progress(++written);
      });
  named(out_name, [&] { out.commit(); });
}

}  // namespace morvane
