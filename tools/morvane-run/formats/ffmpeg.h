// What the FFmpeg input and output share: owners of the libraries' objects,
// their error texts, and how a frame's pixel layout maps onto the frame
// views the converters read and write.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "formats/video_format.h"

namespace morvane {

struct InputContextDeleter {
  void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct OutputContextDeleter {
  void operator()(AVFormatContext *c) const { avformat_free_context(c); }
};
struct CodecDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct IoDeleter {
  void operator()(AVIOContext *io) const;
};
using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Io = std::unique_ptr<AVIOContext, IoDeleter>;

Frame new_frame();
Packet new_packet();
// An I/O context of a 64 KB buffer over `opaque`'s callbacks; seek may be null.
Io new_io(bool writing, void *opaque, int (*read)(void *, uint8_t *, int), int (*write)(void *, uint8_t *, int),
          int64_t (*seek)(void *, int64_t, int));

std::string av_error(int rc);

// The layout of a pixel format the converters read: Y'CbCr or grey, planar
// or with interleaved chroma, 8 to 16 bits in the host's byte order, no
// alpha. False for anything else; the size and colour tags are left as they are.
bool layout_of(AVPixelFormat pix, VideoFormat &f);
// The frame's planes as the converters see them (a format layout_of takes).
FrameView view_of(AVFrame *frame);
// The same depth with chroma, for a grey input: planar 4:4:4.
AVPixelFormat with_chroma(AVPixelFormat pix, int bits);
Matrix matrix_of(AVColorSpace space);

}  // namespace morvane
