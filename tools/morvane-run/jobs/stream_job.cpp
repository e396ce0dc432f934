#include "jobs/stream_job.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "formats/y4m.h"
#include "hosting/filter_host.h"
#include "hosting/pipeline.h"
#include "hosting/tint.h"
#include "system/mapped_file.h"
#include "system/output_file.h"

namespace morvane {
namespace {

size_t frame_bytes(const VideoFormat &f) {
  const size_t bps = f.bytes_per_sample();
  return size_t(f.width) * f.height * bps + (f.grey ? 0 : 2 * size_t(f.chroma_width()) * f.chroma_height() * bps);
}

// Planes of `f` in the frame's own y, u and v: where it was read into them,
// the frame is tinted in place (grey growing the chroma it lacked).
void size_planes(Y4mFrame &frame, const VideoFormat &f) {
  const size_t bps = f.bytes_per_sample(), chroma = size_t(f.chroma_width()) * f.chroma_height() * bps;
  frame.y.resize(size_t(f.width) * f.height * bps);
  frame.u.resize(chroma);
  frame.v.resize(chroma);
}

// Planes of `f` one after another from `at`.
FrameView planes_at(uint8_t *at, const VideoFormat &f) {
  const ptrdiff_t bps = f.bytes_per_sample(), luma = ptrdiff_t(f.width) * f.height * bps,
                  chroma = ptrdiff_t(f.chroma_width()) * f.chroma_height() * bps;
  FrameView v;
  v.y = {at, f.width * bps, 1, 0};
  v.u = {at + luma, f.chroma_width() * bps, 1, 0};
  v.v = {at + luma + chroma, f.chroma_width() * bps, 1, 0};
  return v;
}

// A frame in flight. Where the output file maps, the frame is tinted
// straight into the file's pages (`window`: its FRAME line and planes),
// and the writing thread has nothing to copy; otherwise into the frame's
// own planes, written out whole in order.
struct StreamFrame {
  Y4mFrame frame;
  std::string head;  // "FRAME...\n"
  OutputWindow window;
};

// Frames in flight: enough for the stages to overlap, few enough that
// those of a 4K stream hold about 50 MB.
int ring_size(const VideoFormat &f) {
  return int(std::clamp<size_t>((size_t{48} << 20) / std::max<size_t>(frame_bytes(f), 1), 4, 8));
}

}  // namespace

void tint_stream(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                 const std::function<void(int64_t)> &progress) {
  const std::string &in_name = input.name(), out_name = display_name(out_path);
  Timings *t = options.timings;
  // A file is read where it lies, in its mapping; a pipe is copied out.
  std::unique_ptr<MappedFile> map = input.regular() ? MappedFile::map(input.regular_file(), input.size()) : nullptr;
  std::optional<Y4mReader> reader;
  named(in_name, [&] { reader.emplace(input, map.get()); });
  // The first frame is read before anything the size of a frame is
  // allocated, so that a header claiming a huge picture costs only the
  // bytes that really follow it.
  auto first = std::make_unique<StreamFrame>();
  const bool have_first = named(in_name, [&] { return reader->read(first->frame); });
  const VideoFormat &format = reader->header().format;
  const VideoFormat tinted = tinted_format(format);
  OutputFile out = named(out_name, [&] { return OutputFile(out_path); });
  const std::string header = encode_y4m_header(reader->header(), tinted);
  named(out_name, [&] { out.write(header); });
  if (!have_first) {
    named(out_name, [&] { out.commit(); });
    return;
  }
  const size_t in_bytes = frame_bytes(format), out_bytes = frame_bytes(tinted);
  int64_t out_at = int64_t(header.size());  // where the next frame goes
  // A frame's room in the output, mapped where the output maps: the first
  // tells for all.
  auto place = [&](StreamFrame &f, bool mapped) {
    f.head = encode_y4m_frame_head(f.frame);
    if (mapped) f.window = named(out_name, [&] { return out.map_at(out_at, f.head.size() + out_bytes); });
    out_at += int64_t(f.head.size() + out_bytes);
  };
  place(*first, true);
  const bool mapped_out = bool(first->window);
  // Everything that may fail to allocate comes before the threads start.
  FrameTinter tinter(host, format, tinted, t);
  std::vector<std::unique_ptr<StreamFrame>> frames;  // the first one among them
  frames.push_back(std::move(first));
  for (int i = 1; i < ring_size(format); i++) frames.push_back(std::make_unique<StreamFrame>());
  if (!mapped_out)
    for (auto &f : frames) size_planes(f->frame, tinted);
  bool first_pending = true;  // frames[0], read and placed already, goes through first
  int64_t written = 0;
  run_pipeline<StreamFrame>(
      std::move(frames),
      [&](StreamFrame &f) {
        if (!std::exchange(first_pending, false)) {
          Timings::Scope scope(t, Timings::read);
          if (!named(in_name, [&] { return reader->read(f.frame); })) return false;
          place(f, mapped_out);
        }
        return true;
      },
      [&](StreamFrame &f) {
        if (mapped_out) return tinter.tint(f.frame.input(format), planes_at(f.window.data() + f.head.size(), tinted));
        size_planes(f.frame, tinted);
        tinter.tint(f.frame.input(format), f.frame.view(tinted));
      },
      [&](StreamFrame &f) {
        Timings::Scope scope(t, Timings::write);
        if (mapped_out) {
          std::memcpy(f.window.data(), f.head.data(), f.head.size());
          f.window = {};  // unmapped: what is resident is what is in flight
        } else {
          named(out_name, [&] {
            out.write(f.head);
            out.write(f.frame.y);
            out.write(f.frame.u);
            out.write(f.frame.v);
          });
        }
        if (map) map->release_before(f.frame.offset + int64_t(in_bytes));
        progress(++written);
      });
  named(out_name, [&] { out.commit(); });
}

}  // namespace morvane
