// Video files through the plug-in: the FFmpeg input (demux and decode)
// wired to the tinter and to the FFmpeg output (encode, copied streams,
// mux) through the same three-stage pipeline as pictures and streams.
#pragma once

#include <string>

#include "jobs/job.h"
#include "system/input_file.h"

namespace morvane {

class FilterHost;

// Throws std::runtime_error naming the file and the reason; the output is
// committed only when whole (or, with keep_partial, as far as it decoded).
void tint_video(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                const VideoProgress &progress, const Warn &warn);

}  // namespace morvane
