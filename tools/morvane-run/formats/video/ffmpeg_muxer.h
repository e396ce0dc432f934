// The containers libavformat writes, as morvane-run chooses them and asks
// them what they hold: the one a name or --format gives, the one a pipe
// gets, whether a stream can go in (asked of the muxer itself), and what a
// container keeps beside the streams (rotation, HDR records).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/video/ffmpeg.h"

namespace morvane {

// The container a --format value or an extension names: a muxer's short
// name (matroska, mpegts, nut, yuv4mpegpipe) or a file extension (mkv, mp4,
// ts, m2ts, mpg, y4m); null when it names none that writes video.
const AVOutputFormat *container_named(const std::string &name);
// A name whose extension says a video file: a container that writes video,
// but not one of sound alone whose muxer takes a picture as cover art
// (.mp3, .flac, .m4a ...) nor a picture format FFmpeg writes as video
// (.gif, .webp, .avif ...).
bool video_file_name(const std::string &path);
// The names container_named takes: the muxers' names and their extensions.
std::vector<std::string> video_container_names();
// Whether libavformat would write a file of this name as video (mp4, mkv, mov, webm, avi, ts, y4m ...).
bool video_container_name(const std::string &path);

// The output's container: the one asked for, else the one its name says,
// else (a pipe, a device, a name of no container) the input's where it
// streams (Matroska, NUT, MPEG-TS), else Matroska.
const AVOutputFormat *output_container(const std::optional<std::string> &asked, const std::string &path,
                                       const AVInputFormat *input);

// Whether `container` can hold `candidate` beside `kept`, the streams it
// holds already: its muxer is asked (its codec table where it has one, and
// a header of them all written into nothing, which is where most muxers say
// no); MPEG-TS and PS, which take anything, by what they carry as itself.
bool holds(const AVOutputFormat *container, const std::vector<const AVStream *> &kept, const AVStream &candidate);
// The same for a stream of these parameters (an encoder's, as opened).
bool holds(const AVOutputFormat *container, const std::vector<const AVStream *> &kept, const AVCodecParameters &candidate,
           const AVDictionary *metadata = nullptr, int disposition = 0);
// The same for a stream not yet encoded, whose parameters lack what its
// encoder will give it (H.264's extradata): where the container has a codec
// table, its word; else a header tried, beside `kept`.
bool could_hold(const AVOutputFormat *container, const AVCodecParameters &stream,
                const std::vector<const AVStream *> &kept = {});
// "mkv, mp4 or ts": of the common containers, those that could hold the stream; "" for none.
std::string containers_holding(const AVCodecParameters &stream);
// The same for those that `takes` says yes to.
std::string containers_where(const std::function<bool(const AVOutputFormat *)> &takes);

// How strictly the container's muxer keeps to the container's standard
// (strict_std_compliance): as ffmpeg's own default, but YUV4MPEG2 above 8
// bits (unofficial, and read by ffmpeg and morvane-run) and FLAC in the MP4
// family (experimental in FFmpeg 5.1, an official mapping that ffmpeg reads
// back). Elsewhere what a muxer calls unofficial is not written: FLV took
// MPEG-4 part 2 video that no reader could parse.
int compliance(const AVOutputFormat *container);

// A container whose reader times most frames by the rate the video states:
// MPEG-PS (a time on a PES now and then), elementary streams (none),
// YUV4MPEG2 (its header's rate) and AVI (a frame a tick of its rate, an
// empty chunk for a tick with none). Its video is encoded with the frame
// rate as its time base, so that the rate the codec writes (H.264's timing
// info) and the container's are it.
bool times_frames_by_rate(const AVOutputFormat *container);

// The MP4 family (mov, mp4, 3gp, ipod ...): written fragmented where it cannot seek.
bool fragments(const AVOutputFormat *container);
// A container whose muxer must go back in its file to finish it, even fragmented: refused for pipes.
bool needs_seeking(const AVOutputFormat *container);
// Whether the container stores a display matrix (in FFmpeg 5.1 the MP4 family alone does).
bool stores_rotation(const AVOutputFormat *container);
// Whether the container stores HDR10's mastering display and light level records beside the stream.
bool stores_hdr(const AVOutputFormat *container);
// Whether the container keeps a picture as cover art: MP4 (covr), and
// Matroska as an attachment; the others take it for a video, or drop it
// without a word (MOV).
bool stores_cover_art(const AVOutputFormat *container);
// Whether the container stores chapters: Matroska, WebM, NUT and the MP4 family.
bool stores_chapters(const AVOutputFormat *container);
// The stream's metadata, disposition and side data (rotation, stereo, HDR
// records; the display matrix only with keep_rotation) onto `out`. A muxer
// writes its own DURATION: a copied one would be stale.
void copy_stream_extras(const AVStream &in, AVStream &out, bool keep_rotation);
// The stream's "encoder" tag for a stream `encoder` made here, in place of
// the one copied from the input ("Lavc59.37.100 libx264"), as ffmpeg writes it.
void name_encoder(AVStream &stream, const AVCodec &encoder);
// "matroska", "mp4": the muxer's short name, as messages give it.
std::string container_title(const AVOutputFormat *container);

}  // namespace morvane
