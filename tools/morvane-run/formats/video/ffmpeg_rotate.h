// The turn a stream's display matrix asks players for, and frames turned
// by it, for outputs that cannot store the matrix (--apply-rotation).
#pragma once

#include <optional>
#include <string>

#include "formats/video/ffmpeg.h"

namespace morvane {

struct Turn {
  int quarters = 0;       // clockwise, as a player turns the frames to show them: 0 to 3
  bool mirrored = false;  // the matrix also flips the frames
  bool exact = true;      // false: a mirror, or an angle not a multiple of 90°
  double degrees = 0;     // clockwise, as the matrix says
  // "turned by 90° clockwise", "mirrored and turned by 0° clockwise", for messages
  std::string said() const;
};

// The stream's display matrix as a turn; none (0) when it has no matrix.
Turn display_turn(const AVStream &stream);

// Throws when a quarter turn would change the frame's chroma layout (4:2:2,
// 4:1:1, 4:4:0): its chroma planes are not subsampled alike both ways.
void check_turnable(AVPixelFormat format, int quarters);

// `in` turned clockwise by `quarters` into `out`, whose buffers are made
// here when it has none of the turned size; its properties are in's.
void turn_frame(const AVFrame &in, int quarters, AVFrame &out);

}  // namespace morvane
