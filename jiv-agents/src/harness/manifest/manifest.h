#pragma once
// Readiness manifests: per harness, the screen-state rules that tell from a pane
// what the agent is doing. This holds the built-in set by harness name with each
// rule's id and state, in evaluation order; the contract check reads only those.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::manifest {

/// One screen-state rule of a manifest.
struct ManifestRule {
  std::string id;     ///< the rule's name, stored exactly as written
  std::string state;  ///< the state it reports: "working", "idle" or "blocked"
};

/// A readiness manifest: its rules in evaluation order.
struct Manifest {
  uint32_t min_engine_version = 0;  ///< engine version the manifest asks for
  std::vector<ManifestRule> rules;  ///< rules, highest priority first
};

/// Failure to load or parse a manifest; one line of text.
struct ManifestError {
  std::string text;  ///< e.g. "manifest is not valid TOML: ..."

  std::string message() const { return text; }
};

/// The built-in manifest registered under exactly that harness name, or none.
Result<std::optional<Manifest>, ManifestError> load_manifest(std::string_view harness);

}  // namespace jiv::manifest
