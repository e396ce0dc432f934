// A video file as FFmpeg's libraries write it: the tinted frames encoded
// (by the input's codec family where the container takes it, else the
// container's own codec), the input's other streams copied packet for
// packet, its chapters, metadata and stream side data kept. Errors carry no
// file name; a write error is the output file's own (the system's reason).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/ffmpeg.h"
#include "formats/ffmpeg_input.h"
#include "system/output_file.h"
#include "system/timings.h"

extern "C" {
struct SwsContext;
}

namespace morvane {

// Whether libavformat would write a file of this name (mp4, mkv, mov, webm, avi, y4m ...).
bool video_container_name(const std::string &path);

struct EncoderChoice {
  std::optional<std::string> codec;  // the encoder; else the input's codec family
  std::optional<int> crf;            // the encoder's constant quality
};

class VideoOutput {
 public:
  using Warn = std::function<void(const std::string &)>;
  // The container `path` names, else (a pipe or a device) the input's own;
  // its encoder opened and its streams made. What it cannot keep of the
  // input is named through `warn`. `timings` may be null.
  VideoOutput(const VideoInput &input, const std::string &path, const EncoderChoice &choice, const Warn &warn,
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
  void open_encoder(const AVOutputFormat *container);
  void copy_other_streams();
  void copy_chapters();
  AVFrame *for_encoder(AVFrame *frame);
  void drain_encoder();
  void mux(AVPacket *packet);
  [[noreturn]] void fail(const std::string &what, int rc) const;
  static int write_bytes(void *opaque, uint8_t *buf, int size);
  static int64_t seek(void *opaque, int64_t offset, int whence);

  const VideoInput &input_;
  EncoderChoice choice_;
  Warn warn_;
  Timings *timings_;
  OutputContext out_;
  Codec enc_;
  std::vector<int> map_;  // input stream -> output stream, -1: not kept
  OutputFile *file_ = nullptr;
  std::exception_ptr io_error_;  // the output file's own, kept through libavformat
  Io io_;
  SwsContext *sws_ = nullptr;
  Frame converted_;
  Packet packet_;
};

}  // namespace morvane
