#include "ivf_rabitq/filter/compiled_filter.h"
