/*
 * Returns a view of JIV_VERSION, so callers get no copy.
 */
#include "version.h"

namespace jiv::version {

std::string_view text() { return JIV_VERSION; }

}  // namespace jiv::version
