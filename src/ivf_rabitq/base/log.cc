/*
 * Assembles the whole line in memory first, so the loop is needed only to finish partial writes or
 * retry interrupted ones.
 */
#include "ivf_rabitq/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane {

void log_warning(std::string_view message) {
  std::string line;
  // Nine bytes of prefix plus the newline.
  line.reserve(message.size() + 10);
  line.append("Korvane: ");
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace korvane
