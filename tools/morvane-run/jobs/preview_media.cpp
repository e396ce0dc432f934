/*
 * Opens a file for the preview, as a picture held whole or as a video of which only the facts are
 * kept, and makes the images shown from it. open_media tells the format from the first bytes, lets
 * one of two helpers fill the record, then swaps the sides where the orientation turns them.
 * PreviewViews::view takes untinted views and tinted pictures from a cache of one fitted image,
 * while a tinted video frame is tinted first and fitted afterwards. The decoder stays open between
 * calls for one video, until another id is asked for or a view fails.
 */
#include "jobs/preview_media.h"

#include <stdexcept>

#include "formats/video/ffmpeg_input.h"
#include "formats/video/ffmpeg_rotate.h"
#include "imaging/frame_picture.h"
#include "imaging/orientation.h"
#include "imaging/scaler.h"
#include "imaging/tint_image.h"
#include "jobs/job.h"
#include "jobs/picture_job.h"
#include "jobs/video_job.h"
#include "system/input_file.h"

namespace morvane {

std::string renamed(std::string message, const std::string &path, const std::string &name) {
  // An empty path would be found at every position, and the loop below would insert the name
  // without end.
  if (path == name || path.empty()) return message;
  // The search goes on after the inserted name, so a name that holds the path is not matched
  // again: with path "a.png" and name "my a.png" it would otherwise never finish.
  for (size_t at = 0; (at = message.find(path, at)) != std::string::npos; at += name.size())
    message.replace(at, path.size(), name);
  return message;
}

namespace {

// A player's quarter turns clockwise as the EXIF orientation that shows the same.
int orientation_of_turn(int quarters) {
  static const int orientation[4] = {1, 6, 3, 8};
  // The mask keeps the index within 0 to 3 for whole turns and negative ones too: 5 quarters give
  // index 1 and orientation 6, -1 gives index 3 and orientation 8.
  return orientation[quarters & 3];
}

// Fills the record with the sides as stored; open_media swaps them afterwards, once for pictures
// and videos alike. The format is not asked for, as the caller has already set it.
void open_picture(PreviewMedia &m, int64_t max_pixels) {
  auto picture = std::make_shared<Image>(load_picture(m.path, nullptr, nullptr, max_pixels, &m.pages));
  m.orientation = shown_orientation(picture->meta);
  m.alpha = picture->has_alpha;
  m.width = picture->width;
  m.height = picture->height;
  // Moved last, because the lines above still read through the pointer, which is null after the
  // move.
  m.picture = std::move(picture);
}

// The decoder opened here lasts only for this call and serves to read the facts; PreviewViews
// opens one of its own when a frame is wanted.
void open_video(PreviewMedia &m) {
  InputFile file = named(input_name(m.path), [&] { return InputFile(m.path); });
  named(input_name(m.path), [&] {
    const VideoInput input(file, true, nullptr);
    const AVFrame &first = input.first_frame();
    m.width = first.width;
    m.height = first.height;
    m.orientation = orientation_of_turn(display_turn(input.video()).quarters);
    m.duration = input.duration();
    // FFmpeg's function takes pointers that are not const, hence the casts on what the input hands
    // out as const.
    const AVRational rate = av_guess_frame_rate(const_cast<AVFormatContext *>(&input.container()),
                                                const_cast<AVStream *>(&input.video()), nullptr);
    // A rate without a positive numerator and denominator becomes 0, the record's value for
    // unknown, and is never divided; 30000/1001 gives about 29.97.
    m.rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    m.frames = input.total_frames();
  });
}

}  // namespace

// The id must differ for each file opened: PreviewViews compares ids alone to decide whether its
// open video and its fitted image still apply, so a reused id would show the earlier file.
std::shared_ptr<PreviewMedia> open_media(const std::string &path, const std::string &name, int64_t max_pixels,
                                         int64_t id, std::shared_ptr<const ScratchFile> copy) {
  auto m = std::make_shared<PreviewMedia>();
  m->id = id;
  m->name = name;
  m->path = path;
  // Holding a share of the scratch file keeps that object alive for as long as the record, whose
  // path is read again when a video's frames are wanted.
  m->copy = std::move(copy);
  try {
    {
      // The inner block closes this file before the chosen reader opens the same path for itself.
      const InputFile file = named(input_name(path), [&] { return InputFile(path); });
      m->format = format_of_bytes(file.head());
    }
    if (is_picture(m->format))
      open_picture(*m, max_pixels);
    else
      open_video(*m);
  } catch (const std::bad_alloc &) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and give only
    // the library's bare text.
    throw std::runtime_error(name + ": not enough memory to open it");
  } catch (const std::exception &e) {
    // The readers' errors name the file by input_name(path), so that is the text replaced with the
    // user's name for it.
    throw std::runtime_error(renamed(e.what(), input_name(path), name));
  }
  // From here on the sides are those of the upright picture: one stored as 4000 by 3000 with
  // orientation 6 is recorded as 3000 by 4000. The pixels themselves stay as stored.
  if (swaps_sides(m->orientation)) std::swap(m->width, m->height);
  return m;
}

// Constructor and destructor are defined here because the header only declares InputFile and
// VideoInput, and a unique_ptr needs the complete type to delete what it owns.
PreviewViews::PreviewViews() = default;
PreviewViews::~PreviewViews() = default;

// Gives the decoded frame for a time, reopening the file only for another media id and decoding
// only for another time. The reference is good until a later call replaces the frame.
const AVFrame &PreviewViews::frame(const PreviewMedia &media, double seconds) {
  if (open_ != media.id) {
    // The decoder is dropped before the file it was made on is replaced below.
    input_.reset();
    frame_.reset();
    file_ = std::make_unique<InputFile>(media.path);
    input_ = std::make_unique<VideoInput>(*file_, true, nullptr);
    // Recorded only once both the file and the decoder are open, so a constructor that throws does
    // not leave the new id standing for them.
    open_ = media.id;
    frame_seconds_ = -1;
  }
  // An exact comparison of the doubles is enough here: a time that differs in the last bit merely
  // costs another decode.
  if (!frame_ || frame_seconds_ != seconds) {
    frame_ = input_->frame_at(seconds);
    frame_seconds_ = seconds;
  }
  return *frame_;
}

// Upright and fitted, as it is.
const Image &PreviewViews::fitted(const PreviewMedia &media, int32_t width, int32_t height, double seconds) {
  // A picture has no time, so any time given with it is set to 0 and cannot cause a miss in the
  // cache.
  if (!media.video()) seconds = 0;
  Fitted &f = fitted_;
  // The tint is not part of the key, because the image kept here is untinted.
  if (f.media == media.id && f.width == width && f.height == height && f.seconds == seconds) return f.image;
  const bool swap = swaps_sides(media.orientation);
  // Scaling comes before turning, so the box is turned the other way first: for a view of 800 by
  // 600 and an orientation that swaps sides, the stored picture is fitted into 600 by 800, and
  // turning it brings it within 800 by 600.
  const int32_t w = swap ? height : width, h = swap ? width : height;
  if (media.video()) {
    const AVFrame &shown = frame(media, seconds);
    f.image = oriented(scaled_to_fit(picture_of_frame(shown, input_->frame_format(shown)), w, h), media.orientation);
  } else {
    f.image = oriented(scaled_to_fit(*media.picture, w, h), media.orientation);
  }
  // The key is written after the image is made, so that a failure while decoding or scaling leaves
  // the old key with the old image.
  f.media = media.id;
  f.width = width;
  f.height = height;
  f.seconds = seconds;
  return f.image;
}

// Both kinds of failure leave here as a runtime_error that starts with the media's name, and make
// the next frame wanted open the video again.
Image PreviewViews::view(FilterHost &host, const PreviewMedia &media, int32_t width, int32_t height, double seconds,
                         bool tinted) {
  try {
    if (!tinted || !media.video()) {
      // A copy, since tint_image changes the image in place and the cached one must stay as it is
      // for the next request with other settings.
      Image image = fitted(media, width, height, seconds);
      if (tinted) tint_image(host, image);
      return image;
    }
    // A frame is tinted as the video job tints it, in its own samples, then shown.
    const AVFrame &shown = frame(media, seconds);
    // The result is not kept: each tinted view of a video is tinted and scaled again, and only the
    // decoded frame is reused.
    const Frame out = tinted_frame(host, *input_, shown);
    const bool swap = swaps_sides(media.orientation);
    // Width and height change places for a quarter turn, as in fitted, because the frame is scaled
    // before it is turned.
    return oriented(scaled_to_fit(picture_of_frame(*out, input_->frame_format(*out)), swap ? height : width,
                                  swap ? width : height),
                    media.orientation);
  } catch (const std::bad_alloc &) {
    open_ = -1;
    // The message is built from the size asked for, not from the size of the picture or frame.
    throw std::runtime_error(media.name + ": " + out_of_memory(width, height).what());
  } catch (const std::exception &e) {
    open_ = -1;  // opened afresh next time
    throw std::runtime_error(renamed(media.name + ": " + e.what(), input_name(media.path), media.name));
  }
}

}  // namespace morvane
