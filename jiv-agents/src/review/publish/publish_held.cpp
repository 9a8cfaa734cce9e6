#include "review/publish/publish_held.h"

namespace jiv::publish_review {

HeldAnswer publish_held(const std::filesystem::path&, const std::filesystem::path&) {
  return {"skipped", "no held review findings are kept for this repository"};
}

}  // namespace jiv::publish_review
