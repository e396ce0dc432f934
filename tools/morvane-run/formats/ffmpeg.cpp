/*
 * Hands out FFmpeg objects under owning pointers, throwing std::bad_alloc where an allocation
 * fails, and translates FFmpeg's pixel descriptors and colour tags into the program's own terms.
 * layout_of is the gate: it accepts a pixel format and fills in its depth and chroma shifts.
 * view_of and with_chroma read the descriptor without checking it, so they need a format that
 * layout_of has accepted.
 */
#include "formats/ffmpeg.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <new>

namespace morvane {

void IoDeleter::operator()(AVIOContext *io) const {
  if (!io) return;
  // libavformat may have replaced the buffer given at allocation, so the one held now is freed;
  // avio_context_free does not free it.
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
  // Until the context exists nothing owns the buffer; afterwards IoDeleter does.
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
  // Samples may sit above padding bits: P010 has depth 10 and shift 6, so 2 bytes. Steps and
  // offsets must be whole samples, as view_of divides by this size.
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
    // Steps turn from bytes into samples. NV12 keeps U and V in one plane at offsets 0 and 1, step
    // 2; P010's step of 4 bytes becomes 2.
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

}  // namespace morvane
