#pragma once
// The analyzer of the validity sweep and the verdict rows it yields. The model's
// answer is advisory: a verdict is kept only when it cites evidence the packet
// holds, and every other answer becomes needs-human with a note saying why.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backlog/maintenance_validity/evidence.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::validity {

/// The instruction, system prompt and output schema sent with every analysis.
extern const char* const kAnalysisInstruction;
extern const char* const kAnalysisSystemPrompt;
extern const char* const kAnalysisSchema;

struct ValidityRow {
  std::string node_id;
  std::string fingerprint;
  std::string classification;
  std::string rationale;
  std::vector<std::string> evidence_ids;
  std::optional<std::string> target;
  std::optional<std::string> command;
  std::optional<std::string> note;
  double confidence = 0;
  bool watermark = true;
  bool stale = false;

  /// A row of `packet` with no evidence, target, command or note, watermarked and fresh.
  static ValidityRow make(const EvidencePacket& packet, std::string classification, std::string rationale,
                          double confidence);
};

using VerdictMap = std::map<std::string, json_text::Json>;

/// The prompt: the instruction, then "CONTEXT:" and the packets as compact ASCII JSON.
std::string analysis_prompt(const std::vector<EvidencePacket>& packets);
/// The model's bound in whole seconds: 120 without a limit, else the limit rounded up, never below 0.
std::uint64_t analysis_time_limit(std::optional<double> limit_s);

/// One model call for all packets; the verdict per node id, or the call's error text.
Result<VerdictMap, std::string> run_validity_analysis(const std::vector<EvidencePacket>& packets,
                                                      std::optional<double> limit_s);

/// The verdicts of the model's printed value, in any of the answer forms it gives.
Result<VerdictMap, std::string> parse_analysis(const json_text::Json& value);

/// The row one verdict (or none) earns for `packet`.
ValidityRow validate_row(const json_text::Json* verdict, const EvidencePacket& packet);

/// The needs-human rows of a sweep whose analyzer failed.
std::vector<ValidityRow> evidence_only_rows(const std::vector<EvidencePacket>& packets);

}  // namespace jiv::backlog::validity
