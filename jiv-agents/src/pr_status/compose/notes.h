#pragma once
// What a finished PR status payload says to a person: the verdict line that
// always comes first and the notes that depend on the payload alone, so a
// payload composed now and one served from the cache read the same.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::compose {

/// A PR status computation's result: the payload, its exit code and its note lines.
struct ComposedStatus {
  json_text::Json value;
  int code = 0;
  std::vector<std::string> notes;
};

/// "{pr} {state} {verdict} {settled} {mergeable} {ready} @ {head}{coverage}{history} - {blockers}{failing}".
std::string verdict_line(const json_text::Json& payload);
/// The green-on-re-run note, when `rerun_recovered` is true.
void rerun_recovery_note(const json_text::Json& payload, std::vector<std::string>& notes);
/// One note per failure (and its unreached steps and detail).
void failures_note(const json_text::Json& payload, std::vector<std::string>& notes);
/// "note: coverage recompute: {}" unless the coverage was simply recomputed; empty otherwise.
std::string recompute_note(const json_text::Json& payload);
/// The outage note of a present `platform_incident`; empty otherwise.
std::string incident_note(const json_text::Json& payload);
/// The notes of a payload served from the status cache, after its verdict line.
std::vector<std::string> serve_notes(const json_text::Json& payload);
/// The answer for a PR whose read failed: code 4 and its verdict line as the one note.
/// `rate_limit_class` is empty when the failure was not a rate limit.
ComposedStatus error_payload(const std::string& pr, const std::string& reason, const std::string& rate_limit_class);

}  // namespace jiv::pr_status::compose
