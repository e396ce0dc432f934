// morvane-run --serve: the plug-in's controls live in a browser, on a page
// served from this program at 127.0.0.1, with the picture tinted by the same
// host as the command line. Only this machine's own pages may use it: a
// request whose Host or Origin is not the server's own is refused, so that no
// other site in the user's browser can drive it or read pictures through it.
#pragma once

#include <optional>
#include <string>

#include "jobs/job.h"

namespace morvane {

class FilterHost;

struct ServeOptions {
  std::optional<std::string> picture;  // else the test chart
  int port = 8742;                     // 0: any free port
  JobOptions job;                      // JPEG settings of the downloads
};

// Serves until the program is interrupted. Prints the address on standard
// output first; throws when the port cannot be had.
void serve_preview(FilterHost &host, const ServeOptions &options);

}  // namespace morvane
