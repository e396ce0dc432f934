// A video file as FFmpeg's libraries read it: demuxed, its video stream
// decoded frame by frame in its own pixel format, the packets of its other
// streams passed on as they are. Errors carry no file name.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "formats/ffmpeg.h"
#include "formats/video_format.h"
#include "system/input_file.h"
#include "system/timings.h"

namespace morvane {

// What the input hands on, in the file's order.
struct VideoItem {
  Frame frame;    // a decoded frame of the video, or
  Packet packet;  // a packet of another stream, its stream_index the input's
};

class VideoInput {
 public:
  // Throws when the file is no video FFmpeg reads, has no video stream or no
  // decoder for it, or its pixels are not Y'CbCr or grey of 8 to 16 bits.
  // With keep_partial a file that breaks off ends the reading there instead
  // of failing it. `timings` may be null.
  VideoInput(InputFile &in, bool keep_partial, Timings *timings);
  VideoInput(const VideoInput &) = delete;
  VideoInput &operator=(const VideoInput &) = delete;

  const AVFormatContext &container() const { return *in_; }
  int video_index() const { return video_; }
  const AVStream &video() const { return *in_->streams[video_]; }
  // The decoder as opened: size, aspect, colour tags, field order.
  const AVCodecContext &decoder() const { return *dec_; }
  // The pixel format the tinted frames take: the decoder's, or for grey its 4:4:4 form.
  AVPixelFormat tinted_pixel_format() const { return tinted_pix_; }
  // The frame count the file announces or its length implies; 0: unknown.
  int64_t total_frames() const;

  // A decoded frame's format: its own colour tags, else the stream's as
  // opened (the decoder's context belongs to the reading thread). Throws for
  // a frame in a layout that is not tinted.
  VideoFormat frame_format(const AVFrame &frame) const;

  // Reads the file to its end, handing each item to `emit`, which says false
  // to stop. A file that is damaged or ends before its stated length throws,
  // or with keep_partial ends the reading, partial() saying what was lost.
  void read(const std::function<bool(VideoItem)> &emit);
  const std::string &partial() const { return partial_; }

 private:
  void open_container();
  void open_decoder();
  bool drain_decoder(const std::function<bool(VideoItem)> &emit);
  bool damaged(const std::string &what, int rc);
  void check_whole();
  [[noreturn]] void fail(const std::string &what, int rc) const;
  static int read_packet(void *opaque, uint8_t *buf, int size);
  static int64_t seek(void *opaque, int64_t offset, int whence);

  InputFile &file_;
  bool keep_partial_;
  Timings *timings_;
  std::exception_ptr io_error_;  // the file's own, kept through libavformat
  Io io_;
  InputContext in_;
  int video_ = -1;
  const AVCodec *decoder_ = nullptr;
  Codec dec_;
  Frame frame_;
  AVPixelFormat tinted_pix_ = AV_PIX_FMT_NONE;
  AVColorRange stream_range_ = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace stream_space_ = AVCOL_SPC_UNSPECIFIED;
  int64_t decoded_ = 0;
  double last_seconds_ = 0;  // the last frame's time from the stream's start
  std::string partial_;
};

}  // namespace morvane
