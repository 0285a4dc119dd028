#include "ivf_rabitq/filter/filter_cache.h"
