// Pictures made smaller for the eye (the preview, a contact sheet's panels)
// by libswscale.
#pragma once

#include <cstdint>

#include "formats/pictures/picture.h"

namespace morvane {

// Scaled down by area averaging to fit width x height, never enlarged: 8
// bits a sample, alpha kept (opaque when the picture has none), without
// metadata.
Image scaled_to_fit(const Image &in, int32_t width, int32_t height);
// The same of a picture as its reader gives it, strip by strip: the picture
// is never held whole. The reader is left after its last row.
Image scaled_to_fit(PictureReader &reader, int32_t width, int32_t height);

}  // namespace morvane
