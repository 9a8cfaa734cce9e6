#pragma once
// The harness capability contract: the packaged TOML document parsed strictly into
// one checked `HarnessContract`, its lookups and the session argv renderers. A
// harness-specific fact is read here instead of branching on a harness name.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "harness/capabilities/records.h"

namespace jiv::harness_capabilities {

/// The one error of the contract; shown as "harness capability contract: " + text.
struct ContractError {
  std::string text;  ///< failure text without the shown prefix
  /// "harness capability contract: " followed by the text.
  std::string message() const;
  /// `ContractError("...")` with the text in quoted form.
  std::string debug() const;
};

/// The ten journey ids, in matrix order.
extern const std::array<std::string_view, 10> JOURNEY_KEYS;
/// The eleven feature keys.
extern const std::array<std::string_view, 11> FEATURE_KEYS;
/// The four feature claim states.
extern const std::array<std::string_view, 4> FEATURE_STATES;
/// The twenty key tokens of submit keys and permission responses.
extern const std::array<std::string_view, 20> KEY_TOKENS;

/// The parsed, checked contract. Maps iterate in ascending byte order of their keys.
struct HarnessContract {
  uint32_t map_version = 0;                            ///< contract revision
  std::map<std::string, HarnessCapabilities> harness;  ///< harness name -> row
  std::map<std::string, ProbeDecl> probe;              ///< field path -> instrument
  std::map<std::string, JourneyDecl> journeys;         ///< journey id -> instrument

  /// Reads and checks any contract text; nothing of a failed contract is returned.
  static Result<HarnessContract, ContractError> parse(std::string_view text);
  /// The packaged contract read anew; the caller owns the result. The build parsed and
  /// checked the packaged text and embedded the records in packed form, so this only
  /// unpacks them: the records equal `parse(packaged_text())`.
  static Result<HarnessContract, ContractError> packaged();

  /// The row of exactly that name, or "unknown harness {name:q} in capability contract".
  Result<std::reference_wrapper<const HarnessCapabilities>, ContractError> capabilities(std::string_view harness) const;
  /// The row's stance word for a lane; none for a missing row or lane key.
  std::optional<std::string_view> state_root_stance(std::string_view harness, std::string_view lane) const;
  /// "attach", "keeper" or "none": how a thread session of the harness is hosted.
  Result<std::string_view, ContractError> thread_lane(std::string_view harness) const;
  /// True when the row's interactive_attach form starts a server first (has a pre_exec).
  Result<bool, ContractError> attach_needs_server(std::string_view harness) const;
  /// Renders one lane's argv with the ids filled in; composes pre_exec when asked.
  Result<std::vector<std::string>, ContractError> render_session_argv_composed(
      std::string_view harness, std::string_view form, std::optional<std::string_view> session_id,
      std::optional<std::string_view> short_id, bool compose) const;
  /// A copy of the lane's pre_exec (possibly empty), whatever its kind.
  Result<std::vector<std::string>, ContractError> form_pre_exec(std::string_view harness, std::string_view form) const;
  /// The argv unchanged, or `sh -c "<pre_exec>; exec <argv>"` when compose and pre_exec is set.
  static std::vector<std::string> compose_maybe(const std::vector<std::string>& pre_exec, std::vector<std::string> argv,
                                                bool compose);
  /// The row's hook job of that name, or null. Never fails.
  const HookJob* hook_job(std::string_view harness, std::string_view job) const;
  /// The row's conversion, or the "unsupported" default for a row without one.
  Result<ConversionRow, ContractError> conversion(std::string_view harness) const;

  /// Every field of every row, probe and journey equal.
  bool operator==(const HarnessContract&) const = default;
};

/// "harness {harness:q} field {field:q}: {detail}" as a contract error.
ContractError field_error(std::string_view harness, std::string_view field, std::string_view detail);
/// The contract's quoted form: double quotes, backslash escapes, \u{..} for other
/// non-printable characters.
std::string quoted(std::string_view text);

/// Every rule on one row, in the fixed order; reads the harness's built-in manifest.
Result<void, ContractError> validate_row(std::string_view harness, const HarnessCapabilities& row);
/// The instrument rules of a probe or journey; returns the failure text.
std::optional<std::string> validate_instrument(std::string_view path, std::string_view kind, std::string_view authority,
                                               std::string_view pattern, std::string_view control,
                                               std::string_view marker, std::string_view reason);
/// The rules of a row's model switch strategy (field "model_switch_strategy").
Result<void, ContractError> validate_model_switch_strategy(std::string_view harness,
                                                           const ModelSwitchStrategy& strategy);

/// The argv of a declared probe's authority with "{bin}" replaced by the harness program.
/// Load-time checks keep the authority to "{bin}" and plain words, so no shell is needed.
std::vector<std::string> probe_authority_argv(std::string_view authority, std::string_view bin);

/// The packaged text, byte for byte the canonical harness_capabilities.toml.
std::string_view packaged_text();

/// render_session_argv_composed on the packaged contract, no short id, composed.
Result<std::vector<std::string>, ContractError> render_session_argv(std::string_view harness, std::string_view form,
                                                                    std::optional<std::string_view> session_id);
/// As render_session_argv, not composed.
Result<std::vector<std::string>, ContractError> render_session_argv_raw(std::string_view harness, std::string_view form,
                                                                        std::optional<std::string_view> session_id);
/// As render_session_argv, with a short id passed through.
Result<std::vector<std::string>, ContractError> render_session_argv_with_ids(std::string_view harness,
                                                                             std::string_view form,
                                                                             std::optional<std::string_view> session_id,
                                                                             std::optional<std::string_view> short_id);
/// Wraps a caller's argv with the packaged lane's pre_exec.
Result<std::vector<std::string>, ContractError> compose_pre_exec(std::string_view harness, std::string_view form,
                                                                 std::vector<std::string> argv);
/// Every word single-quoted ('\'' for a quote inside), joined by one space.
std::string sh_join(const std::vector<std::string>& words);

/// The operator-facing sentence explaining why a thread spawn cannot be served.
std::string thread_substrate_refusal(std::string_view harness);

/// The harnesses whose spawn claim is "native", in key order.
std::vector<std::string> seatable_harnesses(const HarnessContract& contract);
/// A row's claim state for a feature key; "unmeasured" when the row has no claim.
std::string_view feature_state(const HarnessCapabilities& row, std::string_view key);
/// "{key} by {reader} ({version}, {date})" per claim with a receipt, in key order.
std::vector<std::string> feature_receipts(const HarnessCapabilities& row);
/// The feature keys of the probe table's "features." entries, in key order.
std::vector<std::string> probed_feature_keys(const HarnessContract& contract);

/// A contract loaded once, on first use, whatever the number of threads asking.
class ContractCache {
 public:
  /// Caches the parse of `text` (kept by the cache).
  explicit ContractCache(std::string text);
  /// Caches what `load` returns; it runs once, on the first get.
  explicit ContractCache(std::function<Result<HarnessContract, ContractError>()> load);
  /// The contract, or the error of its one load.
  Result<std::reference_wrapper<const HarnessContract>, ContractError> get() const;
  /// How many loads ran (one after the first get).
  int parses() const { return parses_.load(); }

 private:
  std::string text_;
  std::function<Result<HarnessContract, ContractError>()> load_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Result<HarnessContract, ContractError>> parsed_;
  mutable std::atomic<int> parses_{0};
};

/// The process-wide cache of the packaged contract, unpacked on first use.
const ContractCache& packaged_cache();

/// The packaged row's mail_header_at; none without a row; the parse error when the
/// packaged contract fails to load (callers then fall back to the `@name` form).
Result<std::optional<bool>, ContractError> packaged_mail_header_at(std::string_view harness);
/// As packaged_mail_header_at, over a given cache.
Result<std::optional<bool>, ContractError> mail_header_at(const ContractCache& cache, std::string_view harness);

/// The raw-mail guard's decision on a plain body: the refusal text, or none when the
/// send passes. A native verb classed context-destroying or session-ending is refused
/// unless `ack` names it exactly; when the contract cannot be read, every leading
/// slash word is refused the same way, since its risk cannot be checked.
std::optional<std::string> raw_send_refusal(const Result<HarnessContract, ContractError>& contract,
                                            std::string_view body, std::string_view harness,
                                            std::optional<std::string_view> ack);
/// raw_send_refusal on the packaged contract, parsed anew.
std::optional<std::string> raw_send_refusal(std::string_view body, std::string_view harness,
                                            std::optional<std::string_view> ack);

}  // namespace jiv::harness_capabilities
