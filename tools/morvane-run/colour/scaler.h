// Pictures scaled down for a view: a preview or a contact sheet's panel.
#pragma once

#include <cstdint>

#include "formats/picture.h"

namespace morvane {

// Box-filtered down to fit width x height (never enlarged), 8 bits a
// sample, opaque, without metadata.
Image scaled_to_fit(const Image &in, int32_t width, int32_t height);

}  // namespace morvane
