// A decoded video frame as a picture for the eye (the preview's frames):
// RGB by the frame's own matrix and range, through libswscale.
#pragma once

#include "formats/pictures/picture.h"
#include "formats/video/ffmpeg.h"

namespace morvane {

// 8 bits a sample, opaque; `format` is the frame's (VideoInput::frame_format).
Image picture_of_frame(const AVFrame &frame, const VideoFormat &format);

}  // namespace morvane
