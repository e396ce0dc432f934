// The largest picture the host's records can describe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvane {

// FILTER_PROC_INFO holds 32-bit sizes and the 32-bit host addresses the
// picture: width and height positive, pixels * 6 bytes below 2^31.
inline void check_geometry(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) throw std::runtime_error("empty picture");
  if (width > INT32_MAX || height > INT32_MAX || width * height > INT32_MAX / 6)
    throw std::runtime_error("picture " + std::to_string(width) + "x" + std::to_string(height) +
                             " is too large for the host's 32-bit sizes");
}

}  // namespace morvane
