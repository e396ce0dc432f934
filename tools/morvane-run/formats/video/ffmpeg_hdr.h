// HDR10's static records, the mastering display's colour volume (SMPTE ST
// 2086) and the content light level (CTA-861.3), carried from the input to
// the encoder and the container. FFmpeg 5.1's encoders do not read them
// from the frames: x265 and SVT-AV1 take them as parameters.
#pragma once

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <optional>
#include <string>

#include "formats/video/ffmpeg.h"

namespace morvane {

struct HdrRecords {
  std::optional<AVMasteringDisplayMetadata> display;
  std::optional<AVContentLightMetadata> light;
  bool any() const { return display || light; }
};

// The stream's records, else those of its first frame (where HEVC keeps them, in SEI).
HdrRecords hdr_records(const AVStream &stream, const AVFrame &first);

// The encoder's parameters that write the records into the video, for its
// "x265-params" or "svtav1-params" (key=value:key=value); nullopt for an
// encoder that takes none.
std::optional<std::string> hdr_encoder_params(const std::string &encoder, const HdrRecords &records);
// The records as the stream's side data, where the stream has none: what the container writes.
void add_hdr_side_data(AVStream &stream, const HdrRecords &records);

}  // namespace morvane
