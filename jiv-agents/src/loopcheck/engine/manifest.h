#pragma once
// The session manifest as the decision reads it: the typed front matter, and
// single fields fetched from anywhere in the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::loopcheck::settings {

/// A budget cap: absent, a valid number, or malformed with its raw text.
template <class T>
struct Cap {
  std::optional<T> value;
  std::optional<std::string> malformed;
  bool present() const { return value || malformed; }
};

struct Manifest {
  std::optional<std::string> session_identity;  ///< jiv_id, else the first session_id
  std::optional<std::string> harness_session_id;
  std::optional<std::string> created_at;
  std::optional<std::string> plan_path;
  std::optional<std::string> legacy_status;  ///< BLOCKED, ABORTED or COMPLETE
  bool attended = true, advisory = false, no_ship = false, no_external = false, batched = false, planned = false;
  Cap<double> budget_cost_cap_usd;
  Cap<std::uint64_t> budget_wall_clock_cap_minutes;
};

/// The front matter, or none when the text has no "---" block.
std::optional<Manifest> parse_manifest(std::string_view text);

/// The first non-empty value of a `key:` line anywhere in the text, quotes
/// stripped from both ends.
std::optional<std::string> scan_manifest_field(std::string_view manifest, std::string_view key);

/// The node a manifest names: its `graph_node_id`, else the id of a
/// `target_claim_key` of the form "node:<id>".
std::optional<std::string> manifest_node(std::string_view manifest);

}  // namespace jiv::loopcheck::settings
