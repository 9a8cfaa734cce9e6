#pragma once
// The records the conformance reader's reports are built from: a field's
// verdict, one rubric line, and who measured with what. Their JSON forms are part
// of the `harness-probe` output, keys in the order written here.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::harness_reader {

using Json = nlohmann::ordered_json;

/// What a field probe concluded about one declared field.
enum class Verdict { agrees, disagrees, unprobeable, unknown };

/// "AGREES", "DISAGREES", "UNPROBEABLE" or "UNKNOWN".
std::string_view verdict_word(Verdict v);

/// One declared field's result.
struct FieldReport {
  std::string field;     ///< contract key, e.g. "model_switch_strategy"
  std::string kind;      ///< the declaration's kind
  Verdict verdict = Verdict::unknown;
  std::string detail;    ///< one sentence explaining the verdict
  std::string evidence;  ///< what the authority produced and the comparison used; may be empty

  /// `field`, `kind`, `verdict`, `detail`, then `evidence` when not empty.
  Json to_json() const;
};

/// One rubric line.
struct LineVerdict {
  std::string line;    ///< name in capitals, e.g. "SPAWN"
  std::string status;  ///< "pass", "fail" or "skip"
  std::string marker;  ///< what the line looks for, or the evidence a pass found
  uint32_t attempts = 1;
  std::string detail;

  /// The one maker of a line. A status outside the three words, a pass or fail
  /// without a marker, or no attempt is a programming error and stops the program.
  static LineVerdict make(std::string line, std::string status, std::string marker, uint32_t attempts,
                          std::string detail);
  /// The five keys, in order.
  Json to_json() const;
};

/// The provenance of a report.
struct MeasurementRecord {
  std::string harness;
  std::string version;         ///< the version line read; empty when none
  std::string version_status;  ///< "read" or "unreadable"
  std::string tier;            ///< "declared" or "live"
  std::string reader;          ///< "capability probe" or "live rubric"
  std::string account;
  std::string model;
  std::string requested_account;
  std::string requested_model;

  /// The table's keys in order, the optional texts left out when empty.
  Json to_json() const;
};

}  // namespace jiv::harness_reader
