// morvane-run --serve: the plug-in's controls live in a browser, on a page
// served from this program at 127.0.0.1, with the picture (or a video's
// frames) tinted by the same host as the command line and the downloads
// written by the same jobs. Only this machine's own pages may use it: a
// request whose Host or Origin is not the server's own is refused, so that
// no other site in the user's browser can drive it or read pictures through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jobs/job.h"

namespace morvane {

class FilterHost;

struct ServeOptions {
  std::optional<std::string> file;  // a picture or a video; else the test chart
  int port = 8742;                  // 0: any free port
  JobOptions job;                   // the downloads' settings, as the command line gives them
  std::string plugin;               // loaded again by each of the server's threads
  int threads = 1;                  // of each of those threads' pools
};

// Serves until the program is interrupted. Prints the address on standard
// output first; throws when the port cannot be had or the file not read.
void serve_preview(FilterHost &host, const ServeOptions &options);

}  // namespace morvane
