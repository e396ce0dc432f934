// Whether an AV1 still picture was coded losslessly, which AVIF does not
// say anywhere but in the picture's own frame header: a quantiser index
// of 0 with no offsets, and no segments to raise it. The sequence header
// is read by dav1d; the frame header, up to its quantisation parameters,
// here, for the reduced still-picture header that AVIF encoders write.
#pragma once

#include <optional>
#include <string>

namespace morvane {

// `obus`: the item's coded data (its OBUs). True or false where the frame
// header says; nothing where it cannot be told (another header form, a
// stream dav1d cannot read), which the caller takes as lossy.
std::optional<bool> av1_lossless(const std::string &obus);

}  // namespace morvane
