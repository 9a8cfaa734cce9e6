#include "checkin/beat/transcript_pass.h"

#include <filesystem>
#include <system_error>

#include "base/json_text/shared_line.h"

namespace jiv::lead_checkin {

TranscriptPass pass_over(const TranscriptOutcome& transcript, std::optional<double> since) {
  TranscriptPass pass;
  const auto* found = std::get_if<OwnTranscript>(&transcript);
  if (found == nullptr) return pass;
  // The harnesses each reader measures; for any other it answers without the lines.
  const std::string& harness = found->harness;
  pass.wake_meter.emplace(harness == "codex", since);
  if (harness != "opencode") pass.refusal_rate.emplace(harness);
  // A session without a subagents folder has nothing its notifications could
  // hold: its lines are not taken (a folder made since is read for itself).
  if (harness == "claude" && found->path) {
    std::error_code ec;
    if (std::filesystem::exists(subagent_hold::subagents_dir(*found->path), ec) || ec) pass.subagents.emplace();
  }
  if (harness == "claude" || harness == "codex") pass.repeated_asks.emplace(harness);
  if (harness == "claude") pass.skill_drift.emplace();

  json_text::PlainDoc doc;
  json_text::SharedLine shared(doc, found->checked_utf8);
  json_text::each_line(found->text, [&](std::string_view line) {
    shared.reset(line);
    pass.wake_meter->line(shared);
    if (pass.refusal_rate) pass.refusal_rate->line(shared);
    if (pass.subagents) pass.subagents->line(shared);
    if (pass.repeated_asks) pass.repeated_asks->line(shared);
    if (pass.skill_drift) pass.skill_drift->line(shared);
  });
  return pass;
}

}  // namespace jiv::lead_checkin
