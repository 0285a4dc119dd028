// The module's only diagnostic channel: single lines on standard error that begin
// "Korvane: ". Each line names the file or directory concerned.
#pragma once

#include <string_view>

namespace korvane {

// Writes "Korvane: " + `message` + "\n" to standard error in a single write, so lines from
// concurrent threads or processes never interleave. Never fails (a failed write is dropped).
void log_warning(std::string_view message);

}  // namespace korvane
