// Text for the user: the plug-in's Shift-JIS labels as UTF-8, and standard
// output that reports its own failure.
#pragma once

#include <string>

namespace morvane {

// The text itself when it does not convert.
std::string from_shift_jis(const char *text);

// Writes and flushes; throws naming <stdout> when the bytes did not all go out.
void write_stdout(const std::string &text);

}  // namespace morvane
