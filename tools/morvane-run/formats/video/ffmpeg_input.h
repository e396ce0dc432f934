// A video file as FFmpeg's libraries read it: demuxed, its video stream
// decoded frame by frame in its own pixel format, the packets of its other
// streams passed on as they are. What is damaged or missing is found here:
// frames the decoder had to conceal or erred on, packets the demuxer marks
// corrupt, streams that end before the container says, and containers whose
// own end is missing. Errors carry no file name.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"
#include "host/colour/video_format.h"
#include "system/input_file.h"
#include "host/threads/timings.h"

namespace morvane {

// What the input hands on, in the file's order.
struct VideoItem {
  Frame frame;      // a decoded frame of a video stream (its best_effort_timestamp set, each after the last), or
  Packet packet;    // a packet of another stream, its stream_index the input's
  int stream = -1;  // a frame's: the input's video stream it is of
};

// A video stream as the input decodes it to be tinted.
struct DecodedVideo {
  const AVStream *stream;
  const AVCodecContext *decoder;  // as opened: size, aspect, colour tags, field order
  AVPixelFormat tinted;           // the pixel format its tinted frames take
  const AVFrame *first;           // its first frame (HDR records); null where it came too late to wait for
};

class VideoInput {
 public:
  using Emit = std::function<bool(VideoItem)>;
  // Throws when the file is no video FFmpeg reads, has no video stream (cover
  // art is none) or no decoder for it, its pixels are not Y'CbCr or grey of 8
  // to 16 bits, or no frame of it decodes. The first frame is decoded here.
  // With keep_partial, a file that is cut or damaged is read as far as it
  // goes instead of failing. `timings` may be null. The further video
  // streams (not cover art) that `further` says yes to are decoded too;
  // it throws, saying how to leave it out, for one that cannot be tinted.
  using Further = std::function<bool(int stream)>;
  VideoInput(InputFile &in, bool keep_partial, Timings *timings, const Further &further = {});
  VideoInput(const VideoInput &) = delete;
  VideoInput &operator=(const VideoInput &) = delete;

  const AVFormatContext &container() const { return *in_; }
  int video_index() const { return video_; }
  const AVStream &video() const { return *in_->streams[video_]; }
  // The decoder as opened: size, aspect, colour tags, field order.
  const AVCodecContext &decoder() const { return *dec_; }
  // The pixel format the tinted frames take: the decoder's, or for grey its 4:4:4 form.
  AVPixelFormat tinted_pixel_format() const { return tinted_pix_; }
  // The first decoded frame, with its side data (HDR records).
  const AVFrame &first_frame() const { return *first_; }
  // The frame count the file announces or its length implies; 0: unknown.
  int64_t total_frames() const;

  // The video stream `index` as decoded: the first, or a further one; nullopt for one not decoded.
  std::optional<DecodedVideo> decoded_video(int index) const;

  // A decoded frame's format: its own colour tags, else those of its
  // stream (-1: the first) as opened (the decoder's context belongs to the
  // reading thread). Throws for a frame in a layout that is not tinted.
  VideoFormat frame_format(const AVFrame &frame, int stream = -1) const;

  // Reads the file to its end, handing each item to `emit`, which says false
  // to stop. A file that is damaged or ends before its stated length throws,
  // or with keep_partial is read as far as it goes, partial() saying what was lost.
  void read(const Emit &emit);
  // With keep_partial: what was cut off or damaged; "" when nothing was.
  std::string partial() const;

  // The video's length in seconds from its first frame; 0: unknown.
  double duration() const;
  // The frame shown at `seconds` from the first frame: the last whose time
  // is not past it (the first frame before the start, the last after the
  // end), decoded from the key frame before it. For frames on request: an
  // input that has given one is not read() after.
  Frame frame_at(double seconds);

 private:
  enum class Step { more, end, stop };
  // A further video stream, decoded beside the first.
  struct FurtherVideo {
    int index = -1;
    DecoderErrors errors;  // before dec, which points here
    Codec dec;
    Frame first;
    AVPixelFormat tinted = AV_PIX_FMT_NONE;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    int64_t decoded = 0, errors_seen = 0, damaged = 0;
  };
  void open_further(const Further &further);
  FurtherVideo *further(int index) const;
  bool waiting_for_further() const;
  bool decode_further(FurtherVideo &v, const AVPacket *packet, const Emit &emit);
  bool flush(const Emit &emit);
  struct StreamEnd {
    int64_t packets = 0;
    int64_t end = INT64_MIN;  // the latest pts + duration, in the stream's time base
    int64_t last_duration = 0;
  };
  void open_container();
  void choose_video();
  static ThreadNeeds decoder_threads();
  void open_decoder();
  void explain_unknown_format(AVPixelFormat pix) const;
  void read_first_frame();
  Step step(const Emit &emit);
  int64_t start_pts() const;
  bool decode(const AVPacket *packet, const Emit &emit);
  bool drain_decoder(const Emit &emit);
  void note_frame();
  bool corrupt_packet(const AVPacket &packet);
  void damaged(int64_t frame, const std::string &what, int rc);
  void note_late_errors();
  bool cut_short(const std::string &what, int rc);
  void check_ends();
  std::string container_cut() const;
  std::string riff_cut() const;
  bool avi_beyond_riff() const;
  std::string asf_cut() const;
  std::vector<unsigned char> leading(int64_t at, size_t size) const;
  int64_t length() const;
  void set_timestamp(AVFrame &frame);
  std::string stream_name(int index) const;
  int64_t usual_duration(int index) const;
  LogWatch::Heard listener();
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
  DecoderErrors errors_;  // before dec_, which points here
  Codec dec_;
  Frame frame_;
  Frame first_;
  AVPixelFormat tinted_pix_ = AV_PIX_FMT_NONE;
  AVColorRange stream_range_ = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace stream_space_ = AVCOL_SPC_UNSPECIFIED;
  std::deque<VideoItem> ahead_;  // read while looking for the first frame
  bool ended_ = false;           // the file and the decoder are through
  bool stopped_ = false;         // cut short, with keep_partial
  int64_t decoded_ = 0;
  int64_t errors_seen_ = 0;      // of errors_.count, when the last frame came
  int64_t damaged_ = 0, first_damaged_ = 0;
  bool late_errors_ = false;     // errors after the last frame, with keep_partial
  int64_t last_timestamp_ = AV_NOPTS_VALUE;
  int64_t corrupt_packets_ = 0;
  int64_t video_packets_ = 0;  // but those an edit list leaves out
  std::vector<StreamEnd> ends_;
  int64_t bytes_read_ = 0;        // through read_packet: the length of a pipe, at its end
  // a pipe's first bytes, where containers give their lengths (a file's are read again)
  static constexpr size_t lead_size = 1 << 16;
  std::vector<unsigned char> lead_;
  int64_t video_data_end_ = -1;   // where the last video packet's data ends in the file
  bool ended_prematurely_ = false;  // the demuxer says so (Matroska)
  int corrupt_stream_ = -1;         // where the demuxer said it marked a packet corrupt
  std::string said_;                // the libraries' last error on the reading thread
  std::string partial_;
  std::vector<std::unique_ptr<FurtherVideo>> further_;
};

}  // namespace morvane
