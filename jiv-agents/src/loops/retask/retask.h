#pragma once
// Retask: a live worker pane moved onto new work without a new spawn. The pure
// pieces (the worker and target records, whether the worker can be retasked in
// place, the harness's tier strategy, the status and menu readings and the
// receipt builders) and the executor that drives the steps through seams, so
// the order of the steps and every refusal are decided here and nowhere else.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::retask {

using Json = nlohmann::ordered_json;

/// The worker's registry row as a retask sees it.
struct RetaskRow {
  struct Pane {
    std::string session;
    std::uint64_t pane_id = 0;
  };
  std::string name;
  std::string harness;  ///< empty when the row has none
  std::optional<std::string> provider, model, effort, substrate, harness_session_id, launch_account;
  std::optional<Pane> mux;
  std::optional<std::string> jiv_id;
  bool live = false;  ///< the row's status is exactly `live`
};

/// What the caller asks the worker to become.
struct RetaskTarget {
  std::string harness;
  std::string verb = "target";
  std::optional<std::string> provider, model, effort, substrate, permission_mode, route, account;

  /// The payload's `target` object; an error text for anything else.
  static Result<RetaskTarget, std::string> from_payload(const Json& value);
};

/// Whether the worker can be retasked in place.
struct RetaskDetection {
  std::string kind;  ///< "refused", "spawn_required", "retask_ready" or "switch_pending"
  std::optional<std::string> reason;
};

/// The first test that decides: liveness, reachability, session, permission
/// mode, account, harness, provider, substrate, model, then the tier.
RetaskDetection detect_retask(const RetaskRow& row, const RetaskTarget& target,
                              const std::optional<std::string>& observed_permission_mode);

/// How a harness switches model and effort, and the rule id of its idle pane.
struct TierStrategy {
  std::string kind;  ///< "direct", "menu_walk" or "unsupported"
  std::vector<std::string> tokens;
  std::map<std::string, std::string> effort_labels;
  std::string status_command;
  std::string status_pattern;
  std::string ready_marker;
};

/// The packaged harness contract's strategy for `harness`, or its error text.
Result<TierStrategy, std::string> tier_strategy(std::string_view harness);

/// The (model, effort) the status pattern reads from the first match on a screen.
std::optional<std::pair<std::string, std::string>> status_tier(const TierStrategy& strategy, std::string_view screen);

/// Rows the menu cursor must move to reach the row best labelled `wanted`
/// (negative: up); nothing without a cursor or a candidate row.
std::optional<std::int64_t> menu_delta(std::string_view screen, std::string_view wanted);

/// The base receipt: refused, nothing done yet, and `reason`.
Json refused_receipt(std::string_view reason);

/// The receipt with each override set in its order: present keys keep their
/// place, new ones are appended.
Json override_receipt(Json receipt, const Json& overrides);

/// A restamp receipt as it is, a new session id as a succession receipt from
/// `predecessor`, anything else nothing.
std::optional<Json> transition_receipt(const Json& settled, std::string_view predecessor);

/// Why a seam could not do its work at all.
struct TransportFailure {
  std::string kind;  ///< pane_read_timeout, pane_send_timeout, pane_wait_timeout, identity_refused, view_left_worker
  std::optional<std::string> detail;
  std::string message() const { return detail ? kind + ": " + *detail : kind; }
};

/// The operations a retask needs of the world; each blocks until done.
struct RetaskSeams {
  std::function<std::optional<Json>()> source_preflight;
  std::function<Result<std::string, TransportFailure>()> read_frame;
  std::function<std::optional<Json>(const std::string& frame)> ready_frame;
  std::function<Result<bool, TransportFailure>(const std::string& text, bool submit)> send;
  std::function<Result<void, TransportFailure>()> settle;
  std::function<Result<Json, TransportFailure>()> restamp;
  std::function<std::optional<std::string>(const std::string& new_name)> rename;
  std::function<std::optional<std::string>(const std::string& model, const std::string& effort)> project_tier;
};

/// `settle`, then `read_frame`.
Result<std::string, TransportFailure> settled_read(const RetaskSeams& seams);

/// Moves the menu cursor on `screen` to the row labelled `label` and presses
/// Enter; whether the row was chosen.
Result<bool, TransportFailure> walk_menu(const RetaskSeams& seams, std::string_view screen, std::string_view label);

/// Clears the worker's pane, proves the succession, renames the worker for
/// `node`, reads and switches its tier, and submits `target_command`; every
/// decided outcome is a receipt, a seam that could not work is the failure.
Result<Json, TransportFailure> execute_retask(const RetaskRow& row, const RetaskTarget& target, std::string_view node,
                                              const std::string& target_command, const RetaskSeams& seams,
                                              const std::optional<std::string>& observed_permission_mode);

}  // namespace jiv::retask
