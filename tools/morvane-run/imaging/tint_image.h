// A picture held whole in memory through the plug-in: the demo's panels, a
// thumbnail, the preview.
#pragma once

#include "formats/pictures/picture.h"
#include "host/filter/filter_host.h"
#include "host/threads/timings.h"

namespace morvane {

void tint_image(FilterHost &host, Image &image, Timings *timings = nullptr);

}  // namespace morvane
