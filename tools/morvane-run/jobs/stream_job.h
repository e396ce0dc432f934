// A YUV4MPEG2 stream through the plug-in, frame by frame, read, tinted and
// written by three threads at once so that the copies to and from the
// system overlap the work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jobs/job.h"
#include "system/input_file.h"

namespace morvane {

class FilterHost;

// Throws std::runtime_error naming the input or the output and the reason;
// the output is committed only when the whole stream went through.
void tint_stream(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                 const std::function<void(int64_t frames)> &progress);

}  // namespace morvane
