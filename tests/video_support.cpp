#include "video_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <string>

namespace morvane::test {

int frame_count(const MorvaneRun &t, const std::string &file) {
  return std::atoi(probe(t, file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
}

std::string audio_md5(const MorvaneRun &t, const std::string &file) {
  // (MPEG-TS lists a program's streams again)
  const bool aac = probe(t, file, "-select_streams a:0 -show_entries stream=codec_name").rfind("aac", 0) == 0;
  // each packet's data hash (framemd5's sixth column), not its timestamps or side data
  return t.capture("ffmpeg -v error -i '" + file + "' -map 0:a -c copy " + (aac ? "-bsf:a aac_adtstoasc " : "") +
                   "-f framemd5 - | grep -v '^#' | cut -d, -f6 | md5sum");
}

namespace {

// The decoder's errors, said on whichever of its threads: each copies the
// context's opaque, which points at the report. H.264's word after a cut at
// an open GOP, which loses nothing, is not damage to morvane-run.
void count_errors(void *avcl, int level, const char *format, va_list) {
  if ((level & 0xff) > AV_LOG_ERROR || !avcl || *static_cast<const AVClass **>(avcl) != avcodec_get_class()) return;
  if (std::string(format) == "mmco: unref short failure\n") return;
  if (auto *report = static_cast<DecoderReport *>(static_cast<AVCodecContext *>(avcl)->opaque)) report->errors++;
}

}  // namespace

DecoderReport decode_report(const std::string &path, int threads) {
  DecoderReport report;
  av_log_set_callback(count_errors);
  AVFormatContext *format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return report;
  avformat_find_stream_info(format, nullptr);
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec *codec = avcodec_find_decoder(format->streams[video]->codecpar->codec_id);
  AVCodecContext *decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, format->streams[video]->codecpar);
  decoder->thread_count = threads;
  decoder->err_recognition = AV_EF_CAREFUL | AV_EF_CRCCHECK;
  decoder->opaque = &report;
  avcodec_open2(decoder, codec, nullptr);
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  for (bool more = true; more;) {
    more = av_read_frame(format, packet) >= 0;
    if (more && packet->stream_index != video) {
      av_packet_unref(packet);
      continue;
    }
    report.packets += more;
    report.refused += avcodec_send_packet(decoder, more ? packet : nullptr) < 0 && more;
    av_packet_unref(packet);
    while (avcodec_receive_frame(decoder, frame) >= 0) {
      report.frames++;
      report.flagged += frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  av_log_set_callback(av_log_default_callback);
  return report;
}

void ffmpeg(const MorvaneRun &t, const std::string &args) { t.capture("ffmpeg -v error -y " + args + " </dev/null"); }

}  // namespace morvane::test
