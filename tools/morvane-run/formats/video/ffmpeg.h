// What the FFmpeg input and output share: owners of the libraries' objects,
// their error texts and log, codecs opened with the threads the system
// gives, and how a frame's pixel layout maps onto the frame views the
// converters read and write.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/colour/video_format.h"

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

// How much of the libraries' own talk reaches standard error: nothing
// (their errors reach the user through ours, with the file's name), or with
// verbose their information too. The encoders that log by themselves are
// told the same (x265 through its parameters, SVT-AV1 through SVT_LOG).
enum class LibraryLog { errors_through_ours, verbose };
// Once, before any thread starts: the log is the process's.
void set_library_log(LibraryLog level);
LibraryLog library_log();

// What the libraries say on this thread while a watch is open on it:
// warnings and errors, without their "[name @ 0x...]" prefix. Watches nest;
// the innermost hears.
class LogWatch {
 public:
  using Heard = std::function<void(int level, const std::string &text)>;
  explicit LogWatch(Heard heard);
  ~LogWatch();
  LogWatch(const LogWatch &) = delete;
  LogWatch &operator=(const LogWatch &) = delete;
  // The watch open on this thread, or null.
  static LogWatch *current();
  void tell(int level, const std::string &text) const { heard_(level, text); }

 private:
  Heard heard_;
  LogWatch *outer_;
};

// A decoder's errors, counted from whichever of its threads says them: the
// decoder context's opaque points here (frame threads copy it).
struct DecoderErrors {
  static constexpr uint32_t tag = 0x4d6f7276;  // "Morv": an opaque that is ours
  uint32_t mark = tag;
  std::atomic<int64_t> count{0};
};

// How many more threads the system would give this process now, up to
// `most`: made, counted, ended, and waited for until the system has let
// them go (a joined thread still counts against a limit for a moment).
int spare_threads(int most);

// A codec opened with the threads the system gives. Where `own` threads
// are spare (what the codec starts when left to itself) it chooses
// (thread_count 0); else it is given what is spare but `keep` (for what
// starts after it), at most a thread a core and one, then fewer, halving
// down to one, since a codec that cannot start its threads fails to open.
// `make` sets up a fresh context (not opened) for a thread count (0: the
// codec's own choice), knowing how many are spare, and the options to open
// it with; it may throw where the codec cannot work with so few. One that
// fails with all the threads it starts is not tried again. Throws
// "WHAT: reason" with the first failure's reason, the library's own words
// added where it said any.
struct ThreadNeeds {
  int own = 64;   // started by the codec left to itself, at most
  int keep = 0;   // to leave spare for what comes after it
};
using CodecSetup = std::function<Codec(int threads, int spare, AVDictionary **options)>;
Codec open_with_threads(const CodecSetup &make, const std::string &what, ThreadNeeds needs);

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
