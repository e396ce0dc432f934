// The plug-in's texts (its name, information and labels) are Shift-JIS byte
// strings, as the host reads them; every front end here shows them as UTF-8.
#pragma once

#include <string>

namespace morvane {

// The text itself when it does not convert.
std::string from_shift_jis(const char *text);

}  // namespace morvane
