// One input through the plug-in to one output: the format of each side,
// the reading, the tint and the writing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "video.h"

namespace morvane {

class FilterHost;

// video: a container that FFmpeg's libraries read or write (mp4, mkv, ...).
enum class FileKind { png, jpeg, y4m, video };

struct JobOptions {
  std::optional<FileKind> format;  // of the output; else from its name or the input
  std::optional<int> quality;      // JPEG; else the input JPEG's, else 90
  int subsampling = 420;
  bool strip = false;
  VideoOptions video;
};

std::optional<FileKind> parse_format(const std::string &name);
// The kind a file's name says, in any case: .png, .jpg, .jpeg, .y4m or a video container.
std::optional<FileKind> kind_from_name(const std::string &path);

using Warn = std::function<void(const std::string &)>;

// Throws std::runtime_error naming the file and the reason; no output is
// left behind then. Metadata that the output cannot hold is named through `warn`.
void run_job(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
             const Warn &warn, const VideoProgress &progress);

// A PNG or JPEG file (or '-'), read as run_job reads it; throws naming the file.
struct Image;
Image load_picture(const std::string &path);
// A picture encoded as run_job writes it; what the format cannot hold of
// its metadata is named in `dropped`.
std::string picture_bytes(const Image &image, FileKind kind, const JobOptions &options, std::vector<std::string> &dropped);

// The input picture scaled to fit a panel, as it is and through every preset.
void run_contact_sheet(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                       const Warn &warn);

// The test chart through every preset, into out/contact-sheet.png.
void run_demo(FilterHost &host, bool quiet);

}  // namespace morvane
