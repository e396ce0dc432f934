#include "jobs/video_job.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "formats/video/ffmpeg_input.h"
#include "formats/video/ffmpeg_output.h"
#include "formats/registry.h"
#include "formats/video/y4m.h"
#include "host/filter/filter_host.h"
#include "host/threads/pipeline.h"
#include "host/filter/tint.h"
#include "system/output_file.h"

namespace morvane {
namespace {

// The buffers of a tinted frame of `frame`, whose format is `f`.
Frame tinted_frame_buffer(const AVFrame &frame, const VideoFormat &f) {
  Frame out = new_frame();
  out->format = with_chroma(AVPixelFormat(frame.format), f.bits);
  out->width = f.width;
  out->height = f.height;
  if (av_frame_get_buffer(out.get(), 0) < 0) throw std::bad_alloc();
  return out;
}

void with_props_of(AVFrame &out, const AVFrame &frame) {
  av_frame_copy_props(&out, &frame);
  out.pts = frame.best_effort_timestamp;  // in the stream's time base until it is encoded
  out.pict_type = AV_PICTURE_TYPE_NONE;
}

// Decoded frames through the plug-in, each into a frame of its own (the
// encoder may still hold the ones before it), whose buffers come in turn
// from a ring so that a frame's pages are not faulted in anew every time.
class FrameRing {
 public:
  FrameRing(FilterHost &host, const VideoInput &input, int stream, Timings *timings)
      : host_(host), input_(input), stream_(stream), timings_(timings) {}

  Frame tinted(const AVFrame &frame) {
    const VideoFormat f = input_.frame_format(frame, stream_);
    if (!tinter_) {
      tinter_.emplace(host_, f, tinted_format(f), timings_);
    } else {
      const VideoFormat &first = tinter_->input_format();
      if (f.width != first.width || f.height != first.height || f.bits != first.bits || f.grey != first.grey ||
          f.log2_chroma_w != first.log2_chroma_w || f.log2_chroma_h != first.log2_chroma_h ||
          f.full_range != first.full_range)
        throw std::runtime_error("the picture changes size or format mid-stream");
    }
    // One still held downstream is not reused: av_frame_make_writable gives it a buffer of its own.
    Frame &slot = ring_[next_++ % ring_.size()];
    if (!slot) slot = tinted_frame_buffer(frame, f);
    if (av_frame_make_writable(slot.get()) < 0) throw std::bad_alloc();
    tinter_->tint(view_of(const_cast<AVFrame *>(&frame)), view_of(slot.get()));
    Frame out = new_frame();
    if (av_frame_ref(out.get(), slot.get()) < 0) throw std::bad_alloc();
    with_props_of(*out, frame);
    return out;
  }

 private:
  FilterHost &host_;
  const VideoInput &input_;
  int stream_;
  Timings *timings_;
  std::optional<FrameTinter> tinter_;
  std::vector<Frame> ring_ = std::vector<Frame>(8);  // more than can be in flight at once
  size_t next_ = 0;
};

}  // namespace

// Reading and decoding on one thread, tinting on this one, encoding and
// writing on a third, so that each of the codecs' own threads always has
// work waiting.
void tint_video(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                const VideoProgress &progress, const Warn &warn) {
  const std::string &in_name = input.name(), out_name = display_name(out_path);
  Timings *t = options.timings;
  const StreamChoice &streams = options.video.streams;
  // every further video stream is tinted too, but those left out on purpose
  const VideoInput::Further further = [&](int stream) {
    return !(streams.drop & kind_video) &&
           std::find(streams.drop_streams.begin(), streams.drop_streams.end(), stream) == streams.drop_streams.end();
  };
  std::optional<VideoInput> in;
  named(in_name, [&] { in.emplace(input, options.video.keep_partial, t, further); });
  OutputFile file = named(out_name, [&] { return OutputFile(out_path); });
  VideoOutputOptions choice;
  choice.container = options.format == Format::y4m ? std::optional<std::string>("yuv4mpegpipe") : options.video.container;
  choice.encoder = options.video.encoder;
  choice.streams = streams;
  choice.apply_rotation = options.video.apply_rotation;
  choice.seekable = file.seekable();
  std::optional<VideoOutput> out;
  named(out_name, [&] {
    const Warn note = [&](const std::string &n) {
      if (options.video.notes) warn(out_name + ": " + n);
    };
    out.emplace(*in, out_path, choice, [&](const std::string &w) { warn(out_name + ": " + w); }, note, t);
    out->start(file);
  });
  std::map<int, FrameRing> rings;  // by video stream: each its own size and format
  const int64_t total = in->total_frames();
  int64_t frames = 0;
  Stages<VideoItem> stages;
  stages.read = [&](const std::function<bool(VideoItem)> &emit) { named(in_name, [&] { in->read(emit); }); };
  stages.tint = [&](VideoItem &item) {
    if (!item.frame) return;
    FrameRing &ring = rings.try_emplace(item.stream, host, *in, item.stream, t).first->second;
    item.frame = named(in_name, [&] { return ring.tinted(*item.frame); });
  };
  stages.write = [&](VideoItem &item) {
    named(out_name, [&] {
      if (!item.frame) return out->write_packet(item.packet.get());
      out->write_frame(item.frame.get(), item.stream);
      if (item.stream == in->video_index()) progress(++frames, total);
    });
  };
  run_pipeline(stages, 4);
  named(out_name, [&] {
    out->finish();
    file.commit();
  });
  if (const std::string lost = in->partial(); !lost.empty()) warn(in_name + ": " + lost);
}

Frame tinted_frame(FilterHost &host, const VideoInput &input, const AVFrame &frame) {
  const VideoFormat f = input.frame_format(frame);
  FrameTinter tinter(host, f, tinted_format(f), nullptr);
  Frame out = tinted_frame_buffer(frame, f);
  tinter.tint(view_of(const_cast<AVFrame *>(&frame)), view_of(out.get()));
  with_props_of(*out, frame);
  return out;
}

VideoFormat video_format_of(const std::string &path) {
  return named(input_name(path), [&] {
    InputFile input(path);
    const Format kind = format_of_bytes(input.head());
    if (kind == Format::y4m) return Y4mReader(input).header().format;
    if (kind != Format::video)
      throw std::runtime_error(a_format(kind) + " picture: --print-lut reads a video's matrix and range");
    const VideoInput video(input, true, nullptr);
    return video.frame_format(video.first_frame());
  });
}

}  // namespace morvane
