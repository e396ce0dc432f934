// Text for the user: its width on a terminal, and standard output that
// reports its own failure.
#pragma once

#include <cstddef>
#include <string>

namespace morvane {

// The columns UTF-8 text takes on a terminal: two for each wide (CJK)
// character, none for a combining one, as wcwidth counts them.
size_t display_width(const std::string &utf8);

// Writes and flushes; throws naming <stdout> when the bytes did not all go out.
void write_stdout(const std::string &text);

}  // namespace morvane
