/*
 * Holds a Claude lead that has compacted more often than its ceiling until its scope's handoff doc
 * is fresh. The checks go from the manifest to the transcript, and only a lead past the ceiling
 * reaches the directory reader, which in the outer gate starts a child process. A failure up to
 * and including that reader gives no block; after it, a missing doc or an unreadable time does
 * block. The inner gate takes the reader and the clock as arguments, so it can run without a jiv
 * command.
 */
#include "loopcheck/engine/stale_doc_gate.h"

#include <sys/stat.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/records/handoff.h"
#include "lead/verdict/compaction_ceiling.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/read_bounds.h"
#include "session/compaction/compaction.h"

namespace jiv::lead_decide {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultCeiling = 3;

std::optional<std::int64_t> modified_secs(const fs::path& doc) {
  struct stat st {};
  if (::stat(doc.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

Block stale_doc_block(std::string_view scope, std::uint64_t ceiling, std::uint64_t compactions,
                      std::optional<std::uint64_t> age_hours) {
  const std::string age = age_hours ? std::to_string(*age_hours) + "h old" : std::string("missing");
  return {lead_escalation::reading_stale_team_doc(),
          "the team's handoff doc for " + std::string(scope) + " is " + age +
              " and this lead is past its compaction ceiling (" + std::to_string(compactions) + " > " +
              std::to_string(ceiling) +
              "); refresh it: bash \"$PLUGIN_ROOT/hooks/precompact-canon-doc.sh\" < /dev/null"};
}

std::optional<fs::path> jiv_handoff_dir(const std::string& jiv, const fs::path& cwd, std::string_view scope) {
  auto r = loopcheck::bounded_run::bounded_read(jiv, {"config", "paths", "handoff", "--scope", std::string(scope)}, cwd,
                                                "handoff doc path", loopcheck::read_bounds::stopgate_read_timeout());
  // A nonzero exit voids the output, even when a path was printed.
  if (!r || r->status != 0) return std::nullopt;
  const std::string out = text::utf8_lossy(r->out);
  // Without a newline, find gives npos and substr takes the whole output.
  const std::string first(text::trim(std::string_view(out).substr(0, out.find('\n'))));
  if (first.empty()) return std::nullopt;
  fs::path parent = fs::path(first).parent_path();
  // A bare name such as "core.md" has an empty parent, which names no directory to search.
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<Block> stale_team_doc_gate_with(const lead_termination::LeadManifest& lead, const fs::path& transcript,
                                              const fs::path& cwd, std::int64_t now, const HandoffDir& handoff_dir) {
  const std::string harness = lead.harness.empty() ? "claude" : lead.harness;
  if (harness != "claude") return std::nullopt;
  const std::string scope(text::trim(lead.scope));
  if (scope.empty()) return std::nullopt;
  const std::uint64_t ceiling = lead_verdict_inputs::compaction_ceiling_for(cwd, harness).value_or(kDefaultCeiling);
  auto created = time_text::parse_rfc3339(lead.created_at);
  if (!created) return std::nullopt;
  // Rounded down to whole seconds, so the cutoff is never later than the creation time.
  auto since = std::chrono::floor<std::chrono::seconds>(created->time_since_epoch()).count();
  auto count = compaction::count_boundaries_since(transcript, since);
  // Reaching the ceiling is still allowed: with 3, the fourth compaction is the first to count
  // against the lead.
  if (!count || *count <= ceiling) return std::nullopt;
  auto dir = handoff_dir(scope);
  if (!dir) return std::nullopt;
  auto doc = lead_checkin::team_handoff_doc(*dir, scope);
  if (!doc) return stale_doc_block(scope, ceiling, *count, std::nullopt);
  auto modified = modified_secs(*doc);
  // A doc whose time cannot be read cannot be shown fresh: it holds the lead,
  // with no age to show.
  if (!modified) return stale_doc_block(scope, ceiling, *count, std::nullopt);
  // A doc dated ahead of the clock gets age 0 and passes as fresh, and the unsigned cast below
  // never meets a negative number.
  const std::int64_t age = now > *modified ? now - *modified : 0;
  if (age <= kTeamDocFreshSecs) return std::nullopt;
  // Whole hours, rounded down: 86,401 seconds shows as 24h.
  return stale_doc_block(scope, ceiling, *count, static_cast<std::uint64_t>(age / 3600));
}

std::optional<Block> stale_team_doc_gate(const lead_termination::LeadManifest& lead, const fs::path& transcript,
                                         const fs::path& cwd, const std::string& jiv, std::int64_t now) {
  return stale_team_doc_gate_with(lead, transcript, cwd, now,
                                  [&](std::string_view scope) { return jiv_handoff_dir(jiv, cwd, scope); });
}

}  // namespace jiv::lead_decide
