/*
 * Settles what kind of file each side of a job is, refuses combinations and options that make no
 * sense, and hands the work to the picture, raw stream or video path. run_job wraps run_named_job,
 * which opens the input, asks output_format for the other side and checks the options before any
 * of those paths starts. Input and output must both be pictures or both be video.
 */
#include "jobs/job.h"

#include <filesystem>
#include <system_error>

#include "formats/video/ffmpeg_input.h"
#include "jobs/picture_job.h"
#include "jobs/stream_job.h"
#include "jobs/video_job.h"
#include "system/input_file.h"
#include "system/output_file.h"

namespace morvane {

JpegOptions jpeg_options(const JobOptions &options, int source_quality, bool source_progressive) {
  JpegOptions jpeg;
  jpeg.quality = options.quality.value_or(source_quality > 0 ? source_quality : 90);
  jpeg.subsampling = options.subsampling;
  jpeg.progressive = source_progressive && !options.baseline;
  return jpeg;
}

Format output_format(const std::string &out, const JobOptions &options, Format input) {
  if (options.format) return *options.format;
  // A .y4m name for an input in a video container gives Format::video, so a.mp4 to b.y4m is a job
  // for tint_video; a YUV4MPEG2 input keeps Format::y4m and goes to tint_stream.
  if (const std::optional<Format> named = format_of_name(out))
    return *named == Format::y4m && input == Format::video ? Format::video : *named;
  std::error_code ec;
  const auto status = std::filesystem::status(out, ec);
  // A name that does not exist yet, or is a regular file, is not stream-like and ends in the usage
  // error below.
  const bool stream_like = descriptor_named(out) ||
                           (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status));
  if (stream_like) return input;
  throw UsageError(display_name(out) + ": unknown output format: name it " + picture_extensions() +
                   ", .y4m or a video container (.mp4, .mkv, .mov, .webm, .avi ...), or give --format " +
                   format_options());
}

void check_options_mean_something(const JobOptions &options, const std::string &in_name, Format in, Format out) {
  // YUV4MPEG2 into a container is neither of these, so --crf is accepted there but refused from
  // .y4m to .y4m.
  const bool picture = is_picture(in) && is_picture(out), raw_frames = in == Format::y4m && out == Format::y4m;
  if ((picture || raw_frames) && !options.video_only.empty())
    throw UsageError(options.video_only.front() + " is for video, and " + in_name +
                     (picture ? " is " + a_format(in) + " picture"
                              : " is a YUV4MPEG2 stream written again as raw frames, nothing encoded"));
  if (!is_picture(in) && !options.picture_only.empty())
    throw UsageError(options.picture_only.front() + " is for pictures, and " + in_name + " is video");
}

namespace {

void run_named_job(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                   const Warn &warn, const VideoProgress &progress) {
  const std::string in_name = input_name(in);
  InputFile input = named(in_name, [&] { return InputFile(in); });
  // The input's format comes from its first bytes, not its name, so a misnamed file is still read
  // as what it holds.
  const Format in_format = format_of_bytes(input.head()), out_format = output_format(out, options, in_format);
  const bool picture_in = is_picture(in_format), picture_out = is_picture(out_format);
  // A file named as video that opens as video: the output's kind is what is wrong.
  if (!picture_in && picture_out && in_format == Format::video && format_of_name(in) == Format::video) {
    // Opened only to see whether it opens: if not, named() reports the input's own error, and the
    // complaint about the output is never reached.
    named(in_name, [&] { VideoInput(input, false, nullptr); });
    throw std::runtime_error(display_name(out) + ": " + a_format(out_format) + " output holds a picture, and " +
                             in_name + " is video: give the output a video container's name (.mp4, .mkv ...)");
  }
  if (!picture_in && picture_out)
    throw FileError(in_name, in_format == Format::video
                                 ? "not a picture (" + std::string(picture_titles()) + ")"
                                 : "a YUV4MPEG2 stream goes to a video output (.y4m or a container such as .mp4, "
                                   ".mkv), not " + std::string(format_title(out_format)));
  if (picture_in && !picture_out)
    throw FileError(in_name, a_format(in_format) + " picture goes to a picture output (" +
                                 picture_titles() + "), not " + format_title(out_format));
  // Comes after the checks above, since it takes both sides to be of the same kind.
  check_options_mean_something(options, in_name, in_format, out_format);
  if (picture_in)
    run_picture(host, input, in_format, out, out_format, options, warn);
  else if (in_format == Format::y4m && out_format == Format::y4m)
    tint_stream(host, input, out, options, [&](int64_t frames) { progress(frames, 0); });
  else
    tint_video(host, input, out, options, progress, warn);
}

}  // namespace

// A memory failure that no step named is the input's, in our words.
void run_job(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
             const Warn &warn, const VideoProgress &progress) {
  // named() lets std::bad_alloc through without a file name, so it is caught here. Other errors
  // pass unchanged, and a UsageError keeps the type that makes the program exit 2.
  try {
    run_named_job(host, in, out, options, warn, progress);
  } catch (const std::bad_alloc &) {
    throw std::runtime_error(input_name(in) + ": not enough memory");
  }
}

}  // namespace morvane
