#pragma once
// The composition of a spawn from configuration: the records handed from stage
// to stage, the stages (lane walk, billing axes, harness-keyed overlay, mechanical
// axes, pane bundle, assembly with the vendor check and journal) and the driver
// that runs them in their fixed order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::spawn_compose {

using agents_config::ConfigTable;
using agents_config::ConfigValue;
using json_text::Json;

/// What the gathering step collects once per request.
struct Inputs {
  std::vector<std::string> argv;   ///< element 0 is the verb word
  std::vector<std::string> verbs;  ///< the shipped harness verbs
  std::string harness = "claude";  ///< the calling session's harness
  std::optional<std::string> node_verb;
  std::optional<std::string> env_node;
  std::optional<std::string> node;
  Json scan = Json::object();
  Json facts = Json::object();
  std::optional<Json> node_row;
  ConfigValue defaults;        ///< agents.defaults
  ConfigValue profiles;        ///< agents.profiles
  ConfigValue dispatch_verbs;  ///< dispatch.verbs
  bool permission_builtin = true;
  bool verbose = false;
};

/// The facts of the spawn's own command line, read from the scan.
struct Axes {
  std::optional<std::string> explicit_harness, explicit_vendor, route_value, model_value, role, explicit_substrate,
      permission_value, flag_node, seed, name;
  bool has_harness = false, has_model = false, has_effort = false, explicit_vendor_present = false,
       explicit_route = false, has_permission = false, account_flag_present = false, tab_flag_present = false,
       positional_present = false;

  /// The axes of a scan object (missing or mistyped members read as absent).
  static Axes from_scan(const Json& scan);
};

/// One configured value and the rung it came from.
struct Field {
  std::string value;  ///< trimmed; empty means unset
  std::optional<std::string> rung;
};

/// The eight configured values of a spawn.
struct Fields {
  Field provider, model, effort, substrate, permission_mode, route, account, pane_group;
};

/// The working record of one composition.
struct Stage {
  std::optional<uint64_t> lane_index;
  std::string work_verb;
  std::string verb;
  std::string fingerprint;
  Axes axes;
  std::optional<std::string> resolved_harness;
  std::optional<std::string> injected_substrate;
  std::optional<Fields> fields;
  std::optional<Json> lane_fields;
  std::optional<Json> candidate;
  std::optional<Json> overlay;
  const Inputs* inputs = nullptr;
  const ConfigTable* profile = nullptr;
  ConfigTable defaults;
  bool grid_account_injected = false, node_named = false, harness_resolved = false, harness_present = false,
       model_present = false, effort_present = false;

  /// The fields; reading them before the driver did is a programming error.
  Fields& read_fields();
};

/// What the composition answers, collected as the stages run.
struct Seam {
  std::vector<std::string> messages;
  std::vector<Json> applied;
  std::vector<Json> suppressed;
  std::vector<std::string> inject;
  std::vector<std::string> tail;
  std::vector<Json> events;
  std::optional<std::vector<std::string>> argv;
  std::optional<Json> stdout_payload;
  std::optional<int32_t> exit;
  bool injected = false;
  bool role_gate_needed = false;

  /// Records a refusal: the message, and exit code 2.
  void refuse(std::string message);
};

/// The composition's answer.
struct Answer {
  std::vector<std::string> argv;
  std::vector<std::string> stderr_lines;
  int32_t exit = 0;
  std::optional<Json> stdout_payload;
  std::vector<Json> events;
  bool injected = false;
  bool role_gate_needed = false;

  /// {"argv", "stderr", "exit", "stdout", "events", "injected", "role_gate_needed"}.
  Json to_value() const;
};

/// One configured value through the lane, profile and defaults rungs.
Field field_read(const std::optional<Json>& lane_fields, std::optional<uint64_t> lane_index, const ConfigTable* profile,
                 const std::string& verb, const ConfigTable& defaults, const std::string& name);

/// The rung (profile or defaults) that would supply a scalar, without its value.
std::optional<std::string> scalar_rung(const ConfigTable* profile, const std::string& verb, const ConfigTable* defaults,
                                       const std::string& name);

/// The first verb-shaped word of a seed, without "/", "$" or "jiv:".
std::optional<std::string> verb_token(const std::optional<std::string>& seed);

/// The inputs of a composition request gathered from the payload, configuration and the backlog.
Inputs gather(const Json& payload, const std::filesystem::path& cwd);

/// Composes one spawn; a refusal is an answer with exit 2.
Answer compose(const Inputs& inputs);

// ---- stages, each updating the stage record and the seam ----

void walk_stage(Stage& stage, Seam& seam);
void billing_axes(Stage& stage, Seam& seam);
void overlay_stage(Stage& stage, Seam& seam);
void mechanical_axes(Stage& stage, Seam& seam);
void pane_bundle_stage(Stage& stage, Seam& seam);
void assemble(Stage& stage, Seam& seam);
void vendor_check(const Stage& stage, Seam& seam, const std::optional<std::string>& model_source);
void journal(const Stage& stage, const Seam& seam, const std::string& fingerprint);

/// The harness the spawn resolves to, computed once per composition.
std::optional<std::string> resolved_harness(Stage& stage);
/// The lane walk's candidate when it is a grid pick (no "lane_rung").
std::optional<Json> grid_candidate(const Stage& stage);
/// The overlay form of a configuration table.
Json overlay_payload(const ConfigTable* table);
/// The lane, then the overlay's effective entry, else the fallback.
Field seamed_read(const Stage& stage, const std::string& name, const Field& fallback);
/// Stores the effort, substrate and permission-mode fields.
void set_fields(Stage& stage, Field effort, Field substrate, Field permission_mode);
/// Copies an axes decision's messages, inject pairs, applied and suppressed entries into the seam.
void apply_axes_answer(Seam& seam, const Json& answer);

}  // namespace jiv::spawn_compose
