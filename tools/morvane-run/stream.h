// A YUV4MPEG2 stream through the plug-in, read, tinted and written by three
// threads at once so that the copies to and from the system overlap the work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace morvane {

class FilterHost;

// Throws std::runtime_error naming the input or the output and the reason;
// the output is committed only when the whole stream went through.
// `in` is open on the stream's first byte; `in_name` names it in messages.
void tint_stream(FilterHost &host, FILE *in, const std::string &in_name, const std::string &out_path,
                 const std::function<void(int64_t frames)> &progress);

}  // namespace morvane
