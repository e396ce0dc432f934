// Sound and text subtitles the output container cannot hold as they are,
// decoded and encoded again into its usual codec for them: the choice of
// that codec, and the conversion itself (libswresample between the sound's
// sample format, rate and layout and the encoder's; a text subtitle's
// events as its decoder gives them to the encoder). Errors carry no file name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"

namespace morvane {

// The encoder that turns `stream` into something `container` can hold
// beside `kept`: for sound the container's usual codec (Opus for WebM, AAC
// for the MP4 family, MPEG-TS and FLV, else its muxer's own: MP2 for
// MPEG-PS, MP3 for AVI ...), for text subtitles its usual text (WebVTT for
// WebM, mov_text for the MP4 family; in Matroska ASS for those that carry
// styles, ASS and mov_text, SubRip for plain text); or `asked`, the encoder
// a user named. A sound encoder is opened as the conversion would open it
// (at `bitrate`), and the muxer asked about what it made, beside `kept`:
// one that cannot keep the sound's channels, or fails to open, is passed
// over. Null where none can, `why` then saying why: for the
// container's own choice a clause to follow "cannot hold it" (", and a
// bitmap subtitle is not converted to text"), for `asked` one of its own
// ("the mp4 container cannot hold ass (--subtitle-codec ass)").
const AVCodec *conversion_for(const AVOutputFormat *container, const std::vector<const AVStream *> &kept,
                              const AVStream &stream, const AVCodec *asked, std::string &why,
                              std::optional<int64_t> bitrate = std::nullopt);

// A stream of the input decoded and encoded again; the writing thread calls it.
class StreamConversion {
 public:
  using Mux = std::function<void(AVPacket *)>;  // a packet in the encoder's time base
  virtual ~StreamConversion() = default;
  // A packet of the input stream, in its time base; null: the end, the
  // encoder flushed. The packets made go to `mux`.
  virtual void send(const AVPacket *packet, const Mux &mux) = 0;
  // The encoder as opened: its parameters are the output stream's.
  const AVCodecContext &encoder() const { return *enc_; }

 protected:
  Codec dec_, enc_;
  Packet packet_ = new_packet();
};

// The conversion of `stream` by `encoder` for `container`: sound keeps its
// channel layout, its sample rate where the encoder takes it (else the
// nearest above), and takes `bitrate`, else the source's (for lossy
// sound) within what the codec makes of that many channels, else a usual
// rate per channel. Throws where the decoder or encoder cannot be opened
// or cannot keep the channels.
std::unique_ptr<StreamConversion> open_conversion(const AVStream &stream, const AVCodec *encoder,
                                                  const AVOutputFormat *container, std::optional<int64_t> bitrate);

}  // namespace morvane
