// What the preview shows and its downloads are made from: a picture held
// whole, or a video whose frames are decoded on request, each read by the
// command line's own readers from the file the jobs read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "formats/pictures/picture.h"
#include "formats/registry.h"
#include "formats/video/ffmpeg.h"
#include "system/output_file.h"

namespace morvane {

class FilterHost;
class InputFile;
class VideoInput;

struct PreviewMedia {
  int64_t id = 0;    // a new one for each file opened
  std::string name;  // as the user named it: the file's own name, or the upload's
  std::string path;  // what the jobs read: the file named on the command line, or an upload's copy
  std::shared_ptr<const ScratchFile> copy;  // an upload's
  Format format = Format::png;             // told from its bytes: a picture's, else video
  std::shared_ptr<const Image> picture;    // a picture's pixels as stored
  int orientation = 1;                     // EXIF's, or a video's turn as one
  double duration = 0, rate = 0;           // a video's, in seconds and frames a second; 0: unknown
  int64_t frames = 0;
  int pages = 1;                  // a picture file's pictures (pages, frames, a burst's): the first is shown
  int32_t width = 0, height = 0;  // as shown, upright
  bool alpha = false;

  bool video() const { return !is_picture(format); }
};

// `path` read as the command line reads it, a picture claiming more than
// `max_pixels` (0: no bound) refused; errors name it `name`.
std::shared_ptr<PreviewMedia> open_media(const std::string &path, const std::string &name, int64_t max_pixels,
                                         int64_t id, std::shared_ptr<const ScratchFile> copy = nullptr);

// `message` with `path` named `name` wherever it names it: a message about
// an upload's copy names the upload as the user did.
std::string renamed(std::string message, const std::string &path, const std::string &name);

// The media as the page shows it, upright and fitted (never enlarged), as
// it is or tinted, a video by its frame at a time; kept for the next
// request of the same. Belongs to one thread at a time.
class PreviewViews {
 public:
  PreviewViews();
  ~PreviewViews();
  // 8 bits a sample; `seconds` is a video's time, from its first frame.
  Image view(FilterHost &host, const PreviewMedia &media, int32_t width, int32_t height, double seconds, bool tinted);

 private:
  struct Fitted {
    int64_t media = -1;
    int32_t width = 0, height = 0;
    double seconds = -1;
    Image image;
  };
  const AVFrame &frame(const PreviewMedia &media, double seconds);
  const Image &fitted(const PreviewMedia &media, int32_t width, int32_t height, double seconds);

  Fitted fitted_;
  int64_t open_ = -1;  // the video opened, by media id
  std::unique_ptr<InputFile> file_;
  std::unique_ptr<VideoInput> input_;
  double frame_seconds_ = -1;
  Frame frame_;
};

}  // namespace morvane
