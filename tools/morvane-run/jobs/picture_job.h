// A picture through the plug-in: PNG, JPEG, WebP, TIFF, HEIC or AVIF in and
// out, read, tinted and written strip by strip, or held whole where it must
// be, page by page for a file of several.
#pragma once

#include <string>

#include "formats/pictures/picture.h"
#include "formats/registry.h"
#include "jobs/job.h"
#include "system/input_file.h"

namespace morvane {

class FilterHost;

// `input` is a picture of `in_format`; the output's format is `out_format`.
void run_picture(FilterHost &host, InputFile &input, Format in_format, const std::string &out, Format out_format,
                 const JobOptions &options, const Warn &warn);

// The metadata that holds colours of the picture or the time it changed,
// made to fit the picture tinted with the host's settings: the EXIF
// thumbnail tinted through the plug-in (or dropped, where that cannot be
// done safely), bKGD tinted, tIME set to now. `depth` is the picture's.
// What `note` is told (the chunks no output keeps among them) goes to the
// user about the output.
void tint_metadata(FilterHost &host, Metadata &meta, int depth, const Warn &note);

// A picture file (or '-'), read whole as run_picture reads it (the first
// picture of a file of several); throws naming the file. `jpeg_quality`,
// where given, is set to the file's estimated JPEG quality (0 for the other
// formats), `format` to its format, `pages` to the number of pictures it
// holds. A picture past `max_pixels` is refused.
Image load_picture(const std::string &path, int *jpeg_quality = nullptr, Format *format = nullptr,
                   int64_t max_pixels = default_max_pixels, int *pages = nullptr);

// The input picture scaled to fit a panel, as it is and through every preset.
void run_contact_sheet(FilterHost &host, const std::string &in, const std::string &out, const JobOptions &options,
                       const Warn &warn);

}  // namespace morvane
