#pragma once
// The one JSON document the native harness program reads on its stdin: what
// the turn is (create or resume, session, directory, model, message, caps) and
// which model API it talks to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "drivers/jivane/endpoint.h"

namespace jiv::jivane_transcript {

/// A launch spec; written with all eighteen keys in this order, absent values as null.
struct LaunchSpec {
  std::uint64_t v = 2;
  std::string mode;  ///< "create" or "resume"
  std::string jiv_id;
  std::filesystem::path session_dir;
  std::filesystem::path cwd;
  std::string model;
  std::string message;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> node;
  std::optional<std::string> plan_path;
  std::optional<double> cost_cap_usd;
  std::optional<std::uint64_t> wall_cap_minutes;
  std::optional<std::filesystem::path> plugin_root;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> permission_mode;
  std::filesystem::path price_cache;
  std::uint64_t context_window = 0;
  EndpointSpec endpoint;
};

/// The spec as an ordered JSON object.
json_text::Json to_json(const LaunchSpec& spec);

/// The compact JSON text the program reads (no white space, no trailing newline).
std::string to_text(const LaunchSpec& spec);

}  // namespace jiv::jivane_transcript

namespace jiv::jivane_harness {

/// The four values a session manifest may give a spec.
struct ManifestValues {
  std::optional<double> cost_cap_usd;
  std::optional<std::uint64_t> wall_cap_minutes;
  std::optional<std::string> plan_path;
  std::optional<std::string> graph_node_id;
};

/// The manifest values of a manifest's text; a value failing its test is absent.
ManifestValues manifest_values(std::string_view manifest);

/// Fills a spec for a turn; the endpoint resolver's refusal text when it refuses.
Result<jivane_transcript::LaunchSpec, std::string> launch_spec(std::string_view mode, std::string_view session_id,
                                                               std::filesystem::path session_dir,
                                                               const std::filesystem::path& cwd, std::string_view model,
                                                               std::string_view message,
                                                               std::optional<std::uint64_t> timeout_secs,
                                                               std::optional<std::string> node,
                                                               std::optional<std::string> permission_mode);

}  // namespace jiv::jivane_harness
