// Opening an index directory (not yet available in this build).
#include "ivf_rabitq/index/open.h"

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/handle.h"

namespace korvane::index {

Result<std::shared_ptr<IvfIndex>> open_index(platform::FileSystem& /*fs*/,
                                             const platform::Path& dir,
                                             const std::optional<std::set<std::string>>&) {
  record_open_attempt();
  return Error(ErrorKind::kIo,
               str_cat("cannot open the index at ", dir.string(),
                       ": opening an existing index is not supported by this build yet"));
}

}  // namespace korvane::index
