// Rendering of operating-system errors and of damaged-file errors.
#include "ivf_rabitq/base/result.h"

#include <cstring>

#include "ivf_rabitq/base/strings.h"

namespace korvane {

namespace {

std::string describe_errno(int errno_value) {
  // strerror_r has two signatures; the GNU one may return a static string instead of
  // filling the buffer, so always use its return value.
  char buffer[256];
  buffer[0] = '\0';
#if defined(_GNU_SOURCE) && !defined(__APPLE__)
  const char* text = strerror_r(errno_value, buffer, sizeof(buffer));
#else
  const char* text = strerror_r(errno_value, buffer, sizeof(buffer)) == 0 ? buffer : "Unknown error";
#endif
  return str_cat(text, " (os error ", errno_value, ")");
}

}  // namespace

Error Error::from_errno(int errno_value) {
  return Error(errno_value == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
               describe_errno(errno_value), errno_value);
}

Error Error::from_errno(int errno_value, std::string_view context) {
  return Error(errno_value == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
               str_cat(context, ": ", describe_errno(errno_value)), errno_value);
}

namespace {

std::string corrupt_text(std::string_view file, std::string_view detail) {
  if (file.empty()) return str_cat("corrupt index: ", detail);
  return str_cat("corrupt index: ", file, " ", detail);
}

}  // namespace

Error Error::corrupt(std::string_view file, std::string_view detail) {
  return Error(ErrorKind::kInvalidData, corrupt_text(file, detail));
}

Error Error::corrupt_unreadable(std::string_view file, std::string_view detail,
                                const Error& cause) {
  return Error(cause.kind(), corrupt_text(file, detail), cause.os_code());
}

}  // namespace korvane
