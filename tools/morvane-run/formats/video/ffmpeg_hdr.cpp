/*
 * Carries the mastering display and content light records of an HDR input over to its output.
 * hdr_records gathers them from the input stream and its first frame; the result then goes to the
 * encoder as parameter text through hdr_encoder_params, or onto an output stream through
 * add_hdr_side_data. Either record may be missing, and the later steps then leave it out.
 */
#include "formats/video/ffmpeg_hdr.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace morvane {
namespace {

template <typename Record>
std::optional<Record> record_of(const AVStream &stream, AVPacketSideDataType stream_type, const AVFrame &frame,
                                AVFrameSideDataType frame_type) {
  // The stream's record wins and the frame is asked when the stream has none. A record shorter
  // than the struct is passed over, since copying it would read past its end. The result is a
  // copy, so it does not depend on the stream or frame living on.
  for (int i = 0; i < stream.nb_side_data; i++)
    if (stream.side_data[i].type == stream_type && stream.side_data[i].size >= sizeof(Record)) {
      Record r;
      std::memcpy(&r, stream.side_data[i].data, sizeof r);
      return r;
    }
  if (const AVFrameSideData *sd = av_frame_get_side_data(&frame, frame_type); sd && sd->size >= sizeof(Record)) {
    Record r;
    std::memcpy(&r, sd->data, sizeof r);
    return r;
  }
  return std::nullopt;
}

// x265's master-display: chromaticities in steps of 0.00002, luminance in
// steps of 0.0001 cd/m², green, blue, red, white point, then max and min.
std::string x265_display(const AVMasteringDisplayMetadata &d) {
  // Computes num * per_unit / den in integers, rounded to nearest: a chromaticity of 17/25 (0.68)
  // becomes 34000, and 1000 cd/m² becomes 10000000.
  auto steps = [](AVRational v, int64_t per_unit) { return long(av_rescale(v.num, per_unit, v.den)); };
  const AVRational(&p)[3][2] = d.display_primaries;
  char text[256];
  // FFmpeg stores the primaries as red, green, blue, so the indices run 1, 2, 0 to give green,
  // blue, red.
  std::snprintf(text, sizeof text, "G(%ld,%ld)B(%ld,%ld)R(%ld,%ld)WP(%ld,%ld)L(%ld,%ld)", steps(p[1][0], 50000),
                steps(p[1][1], 50000), steps(p[2][0], 50000), steps(p[2][1], 50000), steps(p[0][0], 50000),
                steps(p[0][1], 50000), steps(d.white_point[0], 50000), steps(d.white_point[1], 50000),
                steps(d.max_luminance, 10000), steps(d.min_luminance, 10000));
  return text;
}

// SVT-AV1's mastering-display: the same order, as decimals.
std::string svt_display(const AVMasteringDisplayMetadata &d) {
  char text[256];
  auto q = [](AVRational r) { return av_q2d(r); };
  // Five decimals hold a chromaticity step of 0.00002 and four a luminance step of 0.0001, so
  // 34000/50000 is written as 0.68000.
  std::snprintf(text, sizeof text, "G(%.5f,%.5f)B(%.5f,%.5f)R(%.5f,%.5f)WP(%.5f,%.5f)L(%.4f,%.4f)",
                q(d.display_primaries[1][0]), q(d.display_primaries[1][1]), q(d.display_primaries[2][0]),
                q(d.display_primaries[2][1]), q(d.display_primaries[0][0]), q(d.display_primaries[0][1]),
                q(d.white_point[0]), q(d.white_point[1]), q(d.max_luminance), q(d.min_luminance));
  return text;
}

bool has_side_data(const AVStream &stream, AVPacketSideDataType type) {
  for (int i = 0; i < stream.nb_side_data; i++)
    if (stream.side_data[i].type == type) return true;
  return false;
}

template <typename Record>
void add_side_data(AVStream &stream, AVPacketSideDataType type, const std::optional<Record> &record) {
  // A record already on the stream is kept, so a second call adds nothing.
  if (!record || has_side_data(stream, type)) return;
  // The stream owns this memory and frees it with itself.
  uint8_t *data = av_stream_new_side_data(&stream, type, sizeof(Record));
  if (!data) throw std::bad_alloc();
  std::memcpy(data, &*record, sizeof(Record));
}

}  // namespace

HdrRecords hdr_records(const AVStream &stream, const AVFrame &first) {
  HdrRecords r;
  r.display = record_of<AVMasteringDisplayMetadata>(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, first,
                                                     AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  // The encoders' texts print primaries and luminance together, so a half-filled record would pass
  // on values the input never gave.
  if (r.display && !(r.display->has_primaries && r.display->has_luminance)) r.display.reset();  // both or neither
  r.light = record_of<AVContentLightMetadata>(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, first,
                                              AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  return r;
}

std::optional<std::string> hdr_encoder_params(const std::string &encoder, const HdrRecords &records) {
  const bool x265 = encoder == "libx265", svt = encoder == "libsvtav1";
  // nullopt means the encoder takes no such parameters here; an empty string means it does, but
  // there was nothing to tell it.
  if (!x265 && !svt) return std::nullopt;
  std::string params;
  auto add = [&](const std::string &p) { params += (params.empty() ? "" : ":") + p; };
  if (records.display) add((x265 ? "master-display=" : "mastering-display=") + (x265 ? x265_display : svt_display)(*records.display));
  // With MaxCLL 1000 and MaxFALL 400, x265 gets "max-cll=1000,400" and SVT-AV1
  // "content-light=1000,400", after a colon where a display entry precedes it.
  if (records.light)
    add((x265 ? "max-cll=" : "content-light=") + std::to_string(records.light->MaxCLL) + "," +
        std::to_string(records.light->MaxFALL));
  return params;
}

void add_hdr_side_data(AVStream &stream, const HdrRecords &records) {
  add_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, records.display);
  add_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, records.light);
}

}  // namespace morvane
