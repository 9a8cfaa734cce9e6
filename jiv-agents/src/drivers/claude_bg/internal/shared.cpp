#include "drivers/claude_bg/internal/shared.h"

#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::claude_ask::internal {

Result<state::Registry, std::string> read_registry(const std::filesystem::path& path) {
  auto doc = registry_store::read(path);
  if (!doc) return Err(doc.error().message());
  auto decoded = state::decode_registry_value(path, std::move(*doc));
  if (!decoded) return Err(decoded.error().message());
  return std::move(decoded->registry);
}

}  // namespace jiv::claude_ask::internal
