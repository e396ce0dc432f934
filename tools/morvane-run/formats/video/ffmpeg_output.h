// A video file as FFmpeg's libraries write it: every tinted video stream
// encoded again (VideoEncoder), each other stream of the input copied packet
// for packet where the container holds it, else converted to the
// container's usual codec for it (sound, text subtitles), else refused
// before anything is written, unless the user leaves it out on purpose; its
// chapters, metadata, stream side data and HDR records kept. Errors carry
// no file name; a write error is the output file's own (the system's reason).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"
#include "formats/video/ffmpeg_encoders.h"
#include "formats/video/ffmpeg_input.h"
#include "formats/video/ffmpeg_muxer.h"
#include "formats/video/ffmpeg_streams.h"
#include "formats/video/ffmpeg_transcode.h"
#include "formats/video/ffmpeg_video_encoder.h"
#include "system/output_file.h"
#include "host/threads/timings.h"

namespace morvane {

struct VideoOutputOptions {
  std::optional<std::string> container;  // --format's; else the name's, else a pipe's (output_container)
  EncoderChoice encoder;
  StreamChoice streams;
  bool apply_rotation = false;  // turn the pixels as the display matrix asks, and store no matrix
  bool seekable = true;         // false: a pipe or a device, written front to back
};

class VideoOutput {
 public:
  using Warn = std::function<void(const std::string &)>;
  // The container chosen for `path`, its encoders opened and its streams
  // made. What is left out on purpose is named through `warn`, what is
  // converted through `note`. Throws where the video itself cannot go
  // there, a stream can be neither kept nor converted (naming each, and the
  // containers that would hold it), or the container cannot be written
  // front to back and the output is not seekable. `timings` may be null.
  VideoOutput(const VideoInput &input, const std::string &path, const VideoOutputOptions &options, const Warn &warn,
              const Warn &note, Timings *timings);
  ~VideoOutput();
  VideoOutput(const VideoOutput &) = delete;
  VideoOutput &operator=(const VideoOutput &) = delete;

  // The container's header into `file`, which then takes everything written.
  void start(OutputFile &file);
  // A tinted frame of the input's video stream `stream`, its pts in that stream's time base.
  void write_frame(AVFrame *frame, int stream);
  // A packet of another input stream; one the output does not keep is dropped.
  void write_packet(AVPacket *packet);
  // The encoders and conversions flushed and the trailer written.
  void finish();

 private:
  // What becomes of an input stream.
  struct Route {
    int to = -1;                                   // the output stream; -1: not kept
    std::unique_ptr<VideoEncoder> encoder;         // a tinted video
    std::unique_ptr<StreamConversion> conversion;  // sound or subtitles converted
  };
  void refuse_unseekable(const AVOutputFormat *container) const;
  void route_streams();
  std::string route_other(const AVStream &ist);
  void copy_stream(const AVStream &ist);
  void convert_stream(const AVStream &ist, const AVCodec *encoder);
  void attach_cover(const AVStream &ist);
  std::string route_chapters();
  std::vector<const AVStream *> kept() const;
  void convert(Route &route, const AVPacket *packet);
  void mux(AVPacket *packet);
  [[noreturn]] void fail(const std::string &what, int rc) const;
  static int write_bytes(void *opaque, uint8_t *buf, int size);
  static int64_t seek(void *opaque, int64_t offset, int whence);

  const VideoInput &input_;
  VideoOutputOptions options_;
  Warn warn_, note_;
  Timings *timings_;
  OutputContext out_;
  AVDictionary *header_options_ = nullptr;  // movflags for a fragmented MP4
  std::vector<Route> routes_;               // by input stream
  // what is left out on purpose, and the conversions: told once every stream has its way
  std::vector<std::string> left_out_, notes_;
  OutputFile *file_ = nullptr;
  std::exception_ptr io_error_;  // the output file's own, kept through libavformat
  std::string said_;             // the libraries' last error while writing the header or trailer
  Io io_;
};

}  // namespace morvane
