// A video file as FFmpeg's libraries write it: the tinted frames encoded
// (by the input's codec family where the container takes it, else the
// container's own codec), the input's other streams copied packet for
// packet where the container holds them, its chapters, metadata, stream
// side data and HDR records kept. Errors carry no file name; a write error
// is the output file's own (the system's reason).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"
#include "formats/video/ffmpeg_hdr.h"
#include "formats/video/ffmpeg_input.h"
#include "formats/video/ffmpeg_muxer.h"
#include "system/output_file.h"
#include "host/threads/timings.h"

extern "C" {
struct SwsContext;
}

namespace morvane {

struct EncoderChoice {
  std::optional<std::string> codec;  // the encoder; else the input's codec family
  std::optional<int> crf;            // the encoder's constant quality
};

// The video encoders --codec takes: those of this build's FFmpeg that run
// in software, not on a device of their own (VA-API, NVENC, V4L2, Quick
// Sync, OpenMAX), and not experimental ones, by name, with FFmpeg's title.
struct VideoEncoder {
  std::string name, title;
};
std::vector<VideoEncoder> video_encoders();
// A value --codec takes: an encoder's name, or a codec's (h264) for its encoder.
bool names_video_encoder(const std::string &name);

struct VideoOutputOptions {
  std::optional<std::string> container;  // --format's; else the name's, else a pipe's (output_container)
  EncoderChoice encoder;
  bool apply_rotation = false;  // turn the pixels as the display matrix asks, and store no matrix
  bool seekable = true;         // false: a pipe or a device, written front to back
};

class VideoOutput {
 public:
  using Warn = std::function<void(const std::string &)>;
  // The container chosen for `path`, its encoder opened and its streams
  // made. What it cannot keep of the input is named through `warn`.
  // Throws where the video itself cannot go there, or the container cannot
  // be written front to back and the output is not seekable. `timings` may be null.
  VideoOutput(const VideoInput &input, const std::string &path, const VideoOutputOptions &options, const Warn &warn,
              Timings *timings);
  ~VideoOutput();
  VideoOutput(const VideoOutput &) = delete;
  VideoOutput &operator=(const VideoOutput &) = delete;

  // The container's header into `file`, which then takes everything written.
  void start(OutputFile &file);
  // A tinted frame, its pts in the input video's time base.
  void write_frame(AVFrame *frame);
  // A packet of another input stream; one the output does not keep is dropped.
  void write_packet(AVPacket *packet);
  // The encoder flushed and the trailer written.
  void finish();

 private:
  void refuse_unseekable(const AVOutputFormat *container) const;
  const AVCodec *choose_encoder() const;
  void plan_rotation();
  void open_encoder();
  Codec setup_encoder(const AVCodec *codec, int threads, int spare, AVDictionary **opts) const;
  void add_video_stream();
  void keep_hdr(const std::string &encoder);
  void copy_other_streams();
  void attach_cover(const AVStream &ist);
  void copy_chapters();
  AVFrame *for_encoder(AVFrame *frame);
  void drain_encoder();
  void mux(AVPacket *packet);
  [[noreturn]] void fail(const std::string &what, int rc) const;
  static int write_bytes(void *opaque, uint8_t *buf, int size);
  static int64_t seek(void *opaque, int64_t offset, int whence);

  const VideoInput &input_;
  VideoOutputOptions options_;
  Warn warn_;
  Timings *timings_;
  OutputContext out_;
  AVDictionary *header_options_ = nullptr;  // movflags for a fragmented MP4
  Codec enc_;
  HdrRecords hdr_;
  std::optional<std::string> hdr_params_;  // the encoder's, where it writes the records
  int turn_ = 0;  // quarter turns clockwise applied to the frames
  std::vector<int> map_;  // input stream -> output stream, -1: not kept
  OutputFile *file_ = nullptr;
  std::exception_ptr io_error_;  // the output file's own, kept through libavformat
  std::string said_;             // the libraries' last error while writing the header or trailer
  Io io_;
  SwsContext *sws_ = nullptr;
  Frame turned_, converted_;
  Packet packet_;
};

}  // namespace morvane
