#include "install/update_prebuilt/internal/bases.h"

#include <mutex>
#include <optional>

#include "install/update_prebuilt/release_source.h"

namespace jiv::update_prebuilt::detail {

namespace {
// Kept for the process because a test's server port is known only at run time.
std::mutex replaced_lock;
std::optional<Bases> replaced;
}  // namespace

Bases bases() {
  std::lock_guard hold(replaced_lock);
  if (replaced) return *replaced;
  return {JIV_RELEASE_WEB_BASE, JIV_RELEASE_API_BASE};
}

void set_bases(const Bases* replacement) {
  std::lock_guard hold(replaced_lock);
  if (replacement)
    replaced = *replacement;
  else
    replaced.reset();
}

}  // namespace jiv::update_prebuilt::detail
