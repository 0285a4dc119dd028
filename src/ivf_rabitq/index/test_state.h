// Unchecked access to the lock-guarded fields of an index state, for tests that set up or
// inspect a state no other thread is using at that moment (the lock analysis cannot know
// that). Production code takes the locks ivf_index.h names instead.
#pragma once

#include "ivf_rabitq/index/ivf_index.h"

namespace korvane::index {

#define KORVANE_UNLOCKED_FIELD_(field)                                                      \
  inline auto& unlocked_##field(IvfIndex& s) KORVANE_NO_THREAD_SAFETY_ANALYSIS {            \
    return s.field;                                                                         \
  }                                                                                         \
  inline const auto& unlocked_##field(const IvfIndex& s) KORVANE_NO_THREAD_SAFETY_ANALYSIS { \
    return s.field;                                                                         \
  }

KORVANE_UNLOCKED_FIELD_(delta)
KORVANE_UNLOCKED_FIELD_(tombstones)
KORVANE_UNLOCKED_FIELD_(columns)
KORVANE_UNLOCKED_FIELD_(id_map)
KORVANE_UNLOCKED_FIELD_(wal_file)
KORVANE_UNLOCKED_FIELD_(delta_stamp)
KORVANE_UNLOCKED_FIELD_(pending_count)

#undef KORVANE_UNLOCKED_FIELD_

}  // namespace korvane::index
