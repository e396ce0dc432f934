#include "formats/video/ffmpeg.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// FFmpeg has one log for the process, so what it prints is process state:
// set once before threads start, read by the callback on any thread.
std::atomic<LibraryLog> printed{LibraryLog::errors_through_ours};
thread_local LogWatch *watching = nullptr;

// The threads of this process as the system counts them.
int live_threads() {
  FILE *status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  int threads = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  std::fclose(status);
  return threads;
}

// A decoder's errors, from its own context or a frame thread's copy of it,
// and its error concealment's word that it concealed a frame's damage (said
// for information, yet with frame threads the only sure sign: the frame may
// be handed out before its decode_error_flags are set). Not counted:
// H.264's word that a picture's memory management names one it never had,
// as every picture after a cut at an open GOP's key frame does (ffmpeg -ss
// -c copy, a recording started there), which loses nothing: the pictures
// that referred across the cut are dropped without it, as MPEG-2's and
// HEVC's decoders drop theirs, and damage comes with errors of its own.
void count_decoder_error(void *avcl, int level, const char *format) {
  const bool concealed = std::strncmp(format, "concealing ", 11) == 0;
  if ((level > AV_LOG_ERROR && !concealed) || std::strcmp(format, "mmco: unref short failure\n") == 0) return;
  if (!avcl || *static_cast<const AVClass **>(avcl) != avcodec_get_class()) return;
  auto *errors = static_cast<DecoderErrors *>(static_cast<AVCodecContext *>(avcl)->opaque);
  if (errors && errors->mark == DecoderErrors::tag) errors->count++;
}

void log_callback(void *avcl, int level, const char *format, va_list args) {
  level &= 0xff;
  const bool shown = printed.load(std::memory_order_relaxed) == LibraryLog::verbose && level <= AV_LOG_INFO;
  count_decoder_error(avcl, level, format);
  if (!shown && (level > AV_LOG_WARNING || !watching)) return;
  va_list copy;
  va_copy(copy, args);
  if (shown) {
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, format, copy, line, sizeof line, &prefix);
    std::fputs(line, stderr);
  }
  va_end(copy);
  if (watching && level <= AV_LOG_WARNING) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string said = text;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ' || said.back() == '.' || said.back() == ':'))
      said.pop_back();
    std::replace(said.begin(), said.end(), '\n', ' ');  // one line, inside ours
    if (!said.empty()) watching->tell(level, said);
  }
}

}  // namespace

void set_library_log(LibraryLog level) {
  printed = level;
  av_log_set_level(level == LibraryLog::verbose ? AV_LOG_INFO : AV_LOG_WARNING);
  av_log_set_callback(log_callback);
  // SVT-AV1 prints its own lines unless told: 1 is errors, 3 information. A
  // level the user set stays.
  setenv("SVT_LOG", level == LibraryLog::verbose ? "3" : "1", 0);
}

LibraryLog library_log() { return printed; }

LogWatch::LogWatch(Heard heard) : heard_(std::move(heard)), outer_(watching) { watching = this; }

LogWatch::~LogWatch() { watching = outer_; }

LogWatch *LogWatch::current() { return watching; }

void IoDeleter::operator()(AVIOContext *io) const {
  if (!io) return;
  av_freep(&io->buffer);
  avio_context_free(&io);
}

Frame new_frame() {
  Frame f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}

Packet new_packet() {
  Packet p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

Io new_io(bool writing, void *opaque, int (*read)(void *, uint8_t *, int), int (*write)(void *, uint8_t *, int),
          int64_t (*seek)(void *, int64_t, int)) {
  const int size = 1 << 16;
  auto *buffer = static_cast<unsigned char *>(av_malloc(size));
  if (!buffer) throw std::bad_alloc();
  Io io(avio_alloc_context(buffer, size, writing ? 1 : 0, opaque, read, write, seek));
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return io;
}

std::string av_error(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, text, sizeof text);
  return text;
}

bool layout_of(AVPixelFormat pix, VideoFormat &f) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
  if (!d) return false;
  const uint64_t refused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_FLOAT |
                           AV_PIX_FMT_FLAG_BAYER;
  if (d->flags & refused) return false;
  if ((d->flags & AV_PIX_FMT_FLAG_BE) != 0) return false;  // the host is little-endian
  if (d->nb_components != 1 && d->nb_components != 3) return false;
  const int depth = d->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  const int bytes = depth + d->comp[0].shift > 8 ? 2 : 1;
  for (int c = 0; c < d->nb_components; c++)
    if (d->comp[c].depth != depth || d->comp[c].step % bytes != 0 || d->comp[c].offset % bytes != 0) return false;
  f.grey = d->nb_components == 1;
  f.bits = depth;
  f.log2_chroma_w = f.grey ? 0 : d->log2_chroma_w;
  f.log2_chroma_h = f.grey ? 0 : d->log2_chroma_h;
  return true;
}

FrameView view_of(AVFrame *frame) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  const int bytes = d->comp[0].depth + d->comp[0].shift > 8 ? 2 : 1;
  auto plane = [&](int c) {
    const AVComponentDescriptor &k = d->comp[c];
    return PlaneView{frame->data[k.plane] + k.offset, frame->linesize[k.plane], k.step / bytes, k.shift};
  };
  FrameView v;
  v.y = plane(0);
  if (d->nb_components == 3) v.u = plane(1), v.v = plane(2);
  return v;
}

AVPixelFormat with_chroma(AVPixelFormat pix, int bits) {
  const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(pix);
  if (d->nb_components == 3) return pix;
  switch (bits) {
    case 8: return AV_PIX_FMT_YUV444P;
    case 9: return AV_PIX_FMT_YUV444P9;
    case 10: return AV_PIX_FMT_YUV444P10;
    case 12: return AV_PIX_FMT_YUV444P12;
    case 14: return AV_PIX_FMT_YUV444P14;
    default: return AV_PIX_FMT_YUV444P16;
  }
}

Matrix matrix_of(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return bt709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return bt2020;
    case AVCOL_SPC_SMPTE240M: return {0.212, 0.087};
    case AVCOL_SPC_FCC: return {0.30, 0.11};
    default: return bt601;  // BT.470BG, SMPTE 170M and untagged video
  }
}

int spare_threads(int most) {
  const int before = live_threads();
  std::mutex mutex;
  std::condition_variable done;
  bool go = false;
  std::vector<std::thread> made;
  made.reserve(size_t(std::max(most, 0)));
  std::exception_ptr failed;  // anything but the system's no, after the threads are ended
  try {
    while (int(made.size()) < most) made.emplace_back([&] {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return go; });
    });
  } catch (const std::system_error &) {
    // that is all there are
  } catch (...) {
    failed = std::current_exception();
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  done.notify_all();
  for (std::thread &t : made) t.join();
  if (failed) std::rethrow_exception(failed);
  for (int i = 0; i < 2000 && live_threads() > before; i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return int(made.size());
}

Codec open_with_threads(const CodecSetup &make, const std::string &what, ThreadNeeds needs) {
  // the first error said: a frame-threaded encoder's reason comes before its threads' "init failed"
  std::string said;
  LogWatch watch([&](int level, const std::string &text) {
    if (level <= AV_LOG_ERROR && said.empty()) said = text;
  });
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const int spare = spare_threads(needs.own + needs.keep);
  int first = 0;
  std::string first_said;
  for (int threads = spare >= needs.own + needs.keep ? 0 : std::clamp(spare - needs.keep, 1, cores + 1);;) {
    AVDictionary *options = nullptr;
    Codec codec = make(threads, spare, &options);
    said.clear();
    const int rc = avcodec_open2(codec.get(), codec->codec, &options);
    av_dict_free(&options);
    if (rc >= 0) return codec;
    if (!first) first = rc, first_said = said;
    if (threads <= 1) break;  // 0: it had all the threads it starts, and failed for another reason
    threads = std::max(1, (threads ? threads : spare) / 2);
  }
  throw std::runtime_error(what + ": " + av_error(first) + (first_said.empty() ? "" : " (" + first_said + ")"));
}

}  // namespace morvane
