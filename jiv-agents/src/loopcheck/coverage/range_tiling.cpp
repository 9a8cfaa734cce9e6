#include "loopcheck/coverage/range_tiling.h"
