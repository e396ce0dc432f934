// Text for the user: its width on a terminal, and standard output that
// reports its own failure.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvane {

// The columns UTF-8 text takes on a terminal: two for each wide (CJK)
// character, none for a combining one, as wcwidth counts them.
size_t display_width(const std::string &utf8);

// The names of `known` a user most likely meant by `typed` (a preset, a
// codec, a format mistyped): those fewest edits away, matched without case,
// when that is at most a third of the longer name's length (at least one
// edit); a name that holds `typed` whole, or is held whole in it, counts as
// one edit away when the shorter has three letters or more ("x264" for
// "libx264").
// Empty when none is near.
std::vector<std::string> nearest_names(const std::string &typed, const std::vector<std::string> &known);
// ": did you mean libx264?", ": did you mean a or b?"; "" for no names.
std::string did_you_mean(const std::vector<std::string> &names);

// The length of the UTF-8 character at `at` (1 to 4 bytes), or 0 where the
// bytes there are no UTF-8 (a stray continuation, an overlong form, a
// surrogate, a character cut off).
size_t utf8_length(const std::string &s, size_t at);

// A word as GNU ls shows a name (its shell-escape quoting): as it is where
// every byte is one of `plain`, else in single quotes, a quote as '\'',
// and control characters and bytes that are no UTF-8 as $'\n' or $'\351'
// between quoted parts, so that the word pasted into a shell is the name.
std::string shell_escaped(const std::string &s,
                          const char *plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,");

// A file's name in a message: as it is, unless it holds a control character
// (an escape code, a newline) or bytes that are no UTF-8, which would reach
// the terminal as they are: then shell-escaped.
std::string printable_name(const std::string &name);

// A message as one line on a terminal, whatever the names in it hold: a
// control character (a newline, an escape) written as C writes it, \n,
// \t, \x1b ...
std::string one_line(const std::string &text);

// Writes and flushes; throws naming <stdout> when the bytes did not all go out.
void write_stdout(const std::string &text);

}  // namespace morvane
