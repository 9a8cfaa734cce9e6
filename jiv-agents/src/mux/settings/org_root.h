#pragma once
// The state root of the org views (the lead's pages and ledgers). The front
// door hands it to the rundown verb and the web board serves the pages under it,
// so it lives below both.

#include <filesystem>
#include <string>

namespace jiv::org_root {

struct LeadStateRoot {
  std::filesystem::path path;
  bool followed = true;
};

/// The state root of the org views: the configured `state_dir`, its environment
/// references expanded, when it can be followed; else the default root.
LeadStateRoot lead_state_root();

/// `$NAME` and `${NAME}` references replaced by their set, UTF-8 values; the rest as written.
std::string expand_references(const std::string& value);

}  // namespace jiv::org_root
