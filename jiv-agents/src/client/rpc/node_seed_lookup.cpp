#include "client/rpc/node_seed_lookup.h"

#include "graph/nodes/node_seed.h"

namespace jiv::routing {

spawn_cwd::NodeLookup node_seed_lookup() {
  return [](const spawn_cwd::Json& params, const std::filesystem::path& caller) -> spawn_cwd::NodeCwd {
    // A request that chose its directory (a "cwd", --here or --fresh) is not moved by its node.
    auto [fresh, here] = spawn_cwd::fresh_here_flags(params);
    if (fresh || here || (params.is_object() && params.contains("cwd"))) return std::monostate{};
    auto outcome = node_seed::spawn_node_cwd(params, caller);
    if (const auto* r = std::get_if<node_seed::Redirect>(&outcome)) return spawn_cwd::UseDir{r->cwd};
    if (const auto* r = std::get_if<node_seed::Refusal>(&outcome)) return spawn_cwd::RefuseDir{r->message};
    return std::monostate{};
  };
}

}  // namespace jiv::routing
