// One tinted video stream going out: the encoder a user would expect for it
// (its codec family where the container takes it, else the container's
// own, or what --codec names), opened with the threads the system gives;
// its display matrix kept, warned of or applied; its HDR10 records written
// by the encoder and beside the stream; the frames turned and converted
// for the encoder where they must be. Errors carry no file name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "formats/video/ffmpeg.h"
#include "formats/video/ffmpeg_encoders.h"
#include "formats/video/ffmpeg_hdr.h"
#include "formats/video/ffmpeg_input.h"
#include "host/threads/timings.h"

extern "C" {
struct SwsContext;
}

namespace morvane {

class VideoEncoder {
 public:
  using Warn = std::function<void(const std::string &)>;
  using Mux = std::function<void(AVPacket *)>;  // a packet in the output stream's time base, its index set
  // The encoder for `video` of `input`, opened, and its stream added to
  // `out`. Throws where the container cannot hold the codec asked, or the
  // encoder cannot take the settings. `timings` may be null.
  VideoEncoder(const AVFormatContext &input, const DecodedVideo &video, AVFormatContext &out, const EncoderChoice &choice,
               bool apply_rotation, const Warn &warn, Timings *timings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder &) = delete;
  VideoEncoder &operator=(const VideoEncoder &) = delete;

  // A tinted frame, its pts in the input stream's time base; null: the end.
  void encode(AVFrame *frame, const Mux &mux);
  const AVStream &stream() const { return *out_stream_; }

 private:
  const AVCodec *choose_encoder() const;
  void plan_rotation();
  Codec setup(const AVCodec *codec, int threads, int spare, AVDictionary **opts) const;
  void open();
  void add_stream();
  void keep_hdr(const std::string &encoder);
  AVFrame *for_encoder(AVFrame *frame);
  void drain(const Mux &mux);

  const AVFormatContext &input_;
  DecodedVideo video_;
  AVFormatContext &out_;
  EncoderChoice choice_;
  bool apply_rotation_;
  Warn warn_;
  Timings *timings_;
  Codec enc_;
  AVStream *out_stream_ = nullptr;
  HdrRecords hdr_;
  std::optional<std::string> hdr_params_;  // the encoder's, where it writes the records
  int turn_ = 0;                           // quarter turns clockwise applied to the frames
  SwsContext *sws_ = nullptr;
  Frame turned_, converted_;
  Packet packet_;
  bool sent_ = false, ended_ = false;  // a frame, the end of stream
};

}  // namespace morvane
