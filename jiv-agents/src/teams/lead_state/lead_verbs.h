#pragma once
// The lead verbs about a lead's own team: `lead-state`, which joins the
// registry, the project map and the scope's manifest into one answer that never
// fails on a missing source, and `lead-shape`, which rewrites the manifest's
// shape or, given `--term`, its term.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::lead_state {

/// Is a scope teamed, by whom, and does its manifest agree. Null is unknown.
struct LeadState {
  std::optional<bool> teamed;
  std::optional<std::string> scope;
  std::optional<std::string> shape;
  std::optional<std::string> manifest_session;
  std::optional<std::string> registry_session;
  std::optional<bool> live;
  std::optional<bool> split;
  std::optional<std::string> manifest_path;
  std::optional<bool> team_on_manifest;
  std::optional<std::string> unknown_reason;  ///< the first gap met
  /// The ten keys in declaration order, every one present.
  nlohmann::ordered_json to_json() const;
};

/// The state of `scope` (else of `session`'s row) from the registry at
/// `registry`, the project map of `cwd` and the manifests under `root`'s `leads`.
LeadState lead_state_in_repo(const std::filesystem::path& root, const std::filesystem::path& cwd,
                             const std::optional<std::string>& scope, const std::optional<std::string>& session,
                             const std::optional<std::string>& harness, const std::filesystem::path& registry);

/// `state` completed from the manifest of `scope` under `root`; a reason already
/// set is kept.
LeadState with_manifest(LeadState state, std::string_view scope, const std::filesystem::path& root);

/// The `lead-state` verb (also `term-state`): one JSON line, exit 0; usage 2.
int run_lead_state(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_lead_state(std::span<const std::string> args);

/// Appends one event to the project journal and to the global one when it is another.
using JournalBoth = void (*)(const std::filesystem::path& project, const std::filesystem::path& global,
                             std::string_view type, const nlohmann::ordered_json& data);

/// The `lead-shape` verb (also `term-shape`): the term mode when an argument is
/// exactly `--term`, else the shape mode.
int run_lead_shape_or_term(std::span<const std::string> args, JournalBoth journal, std::ostream& out,
                           std::ostream& err);

/// Shape mode: `--scope S --shape pass|org|team [--session ID] [--root PATH]`.
int run_lead_shape(std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// Term mode: the guarded rewrite of the manifest's term, the lead clock
/// stamped and `lead_term` journaled through `journal`.
int run_lead_term(std::span<const std::string> args, JournalBoth journal, std::ostream& out, std::ostream& err);

}  // namespace jiv::lead_state
