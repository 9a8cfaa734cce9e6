/*
 * Looks up the compaction limit of a harness, from the most specific configuration key to a
 * built-in default.
 */
#include "lead/verdict/compaction_ceiling.h"

#include "config/agents_config/agents_config.h"

namespace jiv::lead_verdict_inputs {

Result<std::uint64_t, std::string> compaction_ceiling_for(const std::filesystem::path& cwd, std::string_view harness) {
  const std::string h(harness);
  const std::vector<std::pair<std::string, agents_config::KeyPath>> keys = {
      {"lead.handoff." + h + ".compaction_ceiling", {"lead", "handoff", h, "compaction_ceiling"}},
      {"lead.compaction_ceiling", {"lead", "compaction_ceiling"}},
  };
  // The first key that is present decides: a bad value under the harness key is an error and does
  // not fall through to the general key.
  for (const auto& [name, key] : keys) {
    auto v = agents_config::config_lookup(cwd, key);
    if (!v) continue;
    auto n = v->as_integer();
    if (!n) return Err("config " + name + " must be an integer");
    if (*n < 0) return Err("config " + name + " must be a non-negative integer");
    // The cast is sound because negative values have already returned; zero is a valid ceiling.
    return static_cast<std::uint64_t>(*n);
  }
  return harness == "codex" ? std::uint64_t{12} : std::uint64_t{3};
}

}  // namespace jiv::lead_verdict_inputs
