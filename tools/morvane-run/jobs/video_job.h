// Video files through the plug-in: the FFmpeg input (demux and decode)
// wired to the tinter and to the FFmpeg output (encode, copied streams,
// mux) through the same three-stage pipeline as pictures and streams.
#pragma once

#include <string>

#include "formats/video/ffmpeg.h"
#include "host/colour/video_format.h"
#include "jobs/job.h"
#include "system/input_file.h"

namespace morvane {

class FilterHost;

// Throws std::runtime_error naming the file and the reason; the output is
// committed only when whole (or, with keep_partial, as far as it decoded).
void tint_video(FilterHost &host, InputFile &input, const std::string &out_path, const JobOptions &options,
                const VideoProgress &progress, const Warn &warn);

class VideoInput;

// One decoded frame of `input` through the plug-in as tint_video tints it,
// into a frame of its own (a grey one becomes 4:4:4).
Frame tinted_frame(FilterHost &host, const VideoInput &input, const AVFrame &frame);

// The samples a run would give the tinted frames of the video or YUV4MPEG2
// stream at `path` ('-': standard input): its depth, range and matrix, as
// its first frame has them. Throws naming the file.
VideoFormat video_format_of(const std::string &path);

}  // namespace morvane
