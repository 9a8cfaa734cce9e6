#pragma once
// Reap receipts: one JSON file per harness session that left the registry, kept
// in `reap-receipts` of the agents home. A receipt records who the session was,
// where its transcripts live, how to resume it, who removed it and why, and the
// clean-up effects that ran. It outlives the registry row.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::receipt {

using Json = json_text::Json;

/// One clean-up step recorded in a receipt.
struct EffectRecord {
  std::string op;       ///< e.g. "active-surface"
  std::string outcome;  ///< "confirmed-removed", "confirmed-already-absent", "kept", "failed", "not-applicable"
  std::optional<std::string> detail;  ///< present for confirmed-already-absent, kept and failed
  std::string at;                     ///< "YYYY-MM-DDTHH:MM:SSZ"
};

/// The receipt of a removed registry row, in the key order it is written.
struct ReapReceipt {
  std::string row_name;
  std::string short_id;
  std::string harness;
  std::string harness_session_id;
  std::string cwd;
  std::optional<std::string> log_path;
  std::string created_at;
  std::string reaped_at;
  std::string resume;
  std::optional<Json> ledger;
  std::string removed_by;
  std::string removal_trigger;
  std::optional<uint32_t> schema_version;
  std::optional<Json> identity;
  std::optional<Json> native_locator;
  std::optional<Json> model_provenance;
  std::vector<std::string> resume_argv;
  std::vector<EffectRecord> effects;
  std::optional<Json> assignment;
  std::optional<std::string> details_expired_at;
  std::optional<std::string> writer_build;
  std::optional<std::string> retirement_contract;
};

/// An I/O failure of reading or writing a receipt. `invalid_data` marks a file
/// that was read but does not hold a receipt (the message is the reader's).
struct IoError {
  std::error_code code;
  std::string text;
  bool invalid_data = false;

  std::string message() const { return text; }
};

/// Who stages a receipt.
enum class Writer { GcSweep, RosterReap, MergeReaper, Transaction };

/// The `removed_by` word of a writer ("gc-sweep", ..., or the invocation text).
std::string surface(Writer w);
/// The `removal_trigger` word: "unattended", or "session" for a Transaction outside the daemon.
std::string trigger(Writer w);

/// The receipt as its JSON object, keys in writing order, absent and empty members left out.
Json to_json(const ReapReceipt& r);
/// One effect record as its JSON object.
Json effect_json(const EffectRecord& e);

/// Why a receipt text does not decode, or why a row leaves no receipt.
struct ReceiptError {
  std::string text;

  std::string message() const { return text; }
};

/// Reads the text of one receipt file; the error names the missing, repeated or
/// mistyped key with the line and column where reading stopped.
Result<ReapReceipt, ReceiptError> parse_receipt(std::string_view text);

/// Maps a harness word or session id to a file-name part: ASCII letters, digits,
/// "-", "." and "_" pass; every other character (of any byte length) becomes "_".
std::string receipt_filename_part(std::string_view text);

/// "{harness}-{session}.json" with both parts mapped.
std::string receipt_file_name(std::string_view harness, std::string_view session_id);

/// `dir`/reap-receipts/`receipt_file_name(harness, session_id)`.
std::filesystem::path reap_receipt_path_for(const std::filesystem::path& dir, std::string_view harness,
                                            std::string_view session_id);

/// Writes the receipt atomically (private temporary file, sync, rename) as pretty
/// JSON with mode 0600, creating `reap-receipts` when missing.
Result<void, IoError> write_reap_receipt(const std::filesystem::path& dir, const ReapReceipt& r);

/// Reads one receipt file.
Result<ReapReceipt, IoError> read_reap_receipt(const std::filesystem::path& path);

/// Drops `ledger`, `effects` and `log_path`; stamps `details_expired_at` (once) when
/// anything was dropped. True when something was dropped.
bool expire_receipt_details(ReapReceipt& r);

/// The candidates whose `harness_session_id`, ASCII-lowercased, equals `query` byte for byte.
std::vector<const ReapReceipt*> narrow_exact_session(const std::vector<const ReapReceipt*>& candidates,
                                                     std::string_view query);

/// The outcomes that are not settled (settled: confirmed-removed, confirmed-already-absent, not-applicable).
std::vector<std::string> unconfirmed_outcomes(const std::vector<EffectRecord>& effects);

/// "op=outcome" for each record, in order.
std::vector<std::string> effect_summary(const std::vector<EffectRecord>& effects);

/// The ops every built receipt promises, joined with ",".
inline constexpr const char* kRetirementContract = "native-stop,active-surface,resume-evidence,mux-member";

}  // namespace jiv::receipt

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::receipt {

/// The outcome of one clean-up step.
struct CascadeOutcome {
  enum class Kind { ConfirmedRemoved, ConfirmedAlreadyAbsent, Kept, Failed, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::string detail;  ///< for ConfirmedAlreadyAbsent, Kept and Failed

  /// "confirmed-removed", "confirmed-already-absent", "kept", "failed", "not-applicable".
  std::string word() const;
  /// The effect record of this outcome under `op`, stamped now.
  EffectRecord effect_record(std::string_view op) const;
};

/// Retires a removed row's session in its harness (archive, index and roster
/// removal). The harness subsystems register theirs; without one the session is
/// kept, and the receipt says so.
using SurfaceRemover = CascadeOutcome (*)(const state::RegistryEntry& row);
/// Registers the process's active-surface remover (nullptr: none).
void set_active_surface_remover(SurfaceRemover remover);

/// Builds the receipt the removal of `row` leaves; writes nothing. Refusals:
/// "missing harness identity", "missing harness session identity",
/// "capability table unreadable: {}", "no interactive resume form declared: {}".
Result<ReapReceipt, ReceiptError> build_reap_receipt(const state::RegistryEntry& row, std::optional<Json> ledger,
                                                     Writer writer);

/// The resume argv of a Claude row from the composed argv.
std::vector<std::string> claude_resume_recipe(const state::RegistryEntry& row, std::string_view session_id,
                                              std::vector<std::string> composed);

/// The receipt decision door: {"file", "receipt"} for the ask's `row`, or {"refused": text}. Writes nothing.
Json decide_reap_receipt(const Json& ask);

/// How a row left the registry. Only a declared removal (the mutation of an
/// update transaction removed it) retires the session in its harness; a row lost
/// by a write that did not declare it gets its receipt, and its session is kept.
enum class RemovalKind { Declared, Lost };

/// An event sink: (event type, data object). Failures are the sink's own business.
using EmitFn = std::function<void(const std::string& type, const Json& data)>;

/// Stages the removal accounting of one removed row: the receipt first
/// (atomically), then, for a declared removal only, the harness-side retirement
/// recorded as an effect, then one `registry_row_removed` event.
void stage_removal_accounting(const std::filesystem::path& dir, const state::RegistryEntry& row,
                              const std::string& remover, const EmitFn& emit, RemovalKind kind);

}  // namespace jiv::receipt
