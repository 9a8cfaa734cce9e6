/*
 * Retires a removed row's session from the store of the harness that ran it, and reports each
 * result as a CascadeOutcome value instead of an exception or bare error. Control enters through
 * apply_active_surface_removal, which first looks for a result already recorded on this thread,
 * then archives opencode sessions itself and hands the other harnesses to the cascade. The Claude
 * path takes one roster snapshot before the removal and a second one after it, because a
 * successful remover alone does not count as proof. Retirement from the mux store is a separate
 * path that runs the program's own command as a child process and reads its JSON reply.
 */
#include "gc/native/gc_native.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/cursor_agent/worker_servers.h"
#include "drivers/opencode/opencode_serve.h"
#include "drivers/opencode/session_archive.h"
#include "evidence/scrape/scrape.h"
#include "gc/inventory/census.h"
#include "home/paths/codex_home.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/process_proof/process_proof.h"
#include "registry/cleanup/claude_rm.h"
#include "registry/cleanup/codex_index.h"
#include "registry/row/row_verdict.h"
#include "registry/state/validate.h"

namespace jiv::gc_native {

namespace {

using Kind = CascadeOutcome::Kind;

CascadeOutcome outcome(Kind k, std::string detail = {}) { return CascadeOutcome{k, std::move(detail)}; }

// Accepts the prefix ses_ followed by at least one ASCII letter or digit. For example ses_abc123
// passes, ses_ fails on its length of 4, and ses_a-b fails on the hyphen. The ranges are spelled
// out so that the result does not depend on the locale.
bool opencode_session_id(const std::optional<std::string>& id) {
  if (!id || id->size() <= 4 || id->rfind("ses_", 0) != 0) return false;
  for (size_t i = 4; i < id->size(); ++i) {
    char c = (*id)[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string joined_warnings(const claude_roster::ClaudeAgentsSnapshot& s) {
  std::string out;
  for (const auto& w : s.warnings) out += (out.empty() ? "" : "; ") + w;
  return out;
}

// The id form, the home and the serve are checked in that order, and a miss on any of them ends as
// not applicable before a request is sent.
CascadeOutcome archive_opencode(const state::RegistryEntry& row) {
  if (!opencode_session_id(row.harness_session_id)) return outcome(Kind::NotApplicable);
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return outcome(Kind::NotApplicable);
  auto serve = opencode_serve::archive_capable_serve(home->path());
  if (!serve) return outcome(Kind::NotApplicable);
  const std::string& id = *row.harness_session_id;
  auto r = opencode_serve::archive_session(serve->base_url, serve->token, id);
  // An error from the call leaves the session's state unproven, so it is reported as kept; failed
  // is reserved for an accepted write that did not take effect.
  if (!r) return outcome(Kind::Kept, r.error());
  switch (*r) {
    case opencode_serve::ArchiveOutcome::Archived:
      return outcome(Kind::ConfirmedRemoved);
    case opencode_serve::ArchiveOutcome::AlreadyArchived:
      return outcome(Kind::ConfirmedAlreadyAbsent, fmt::format("opencode session {} was already archived", id));
    case opencode_serve::ArchiveOutcome::NotFound:
      return outcome(Kind::ConfirmedAlreadyAbsent, fmt::format("opencode session {} is absent from the store", id));
    // Leaves the switch for the failure return below, which a value outside the listed cases would
    // reach too.
    case opencode_serve::ArchiveOutcome::NotApplied:
      break;
  }
  return outcome(Kind::Failed,
                 fmt::format("opencode session {} is still unarchived after an accepted archive write", id));
}

// The outcome a removal on this thread already reached, by harness and session.
struct Retired {
  std::string harness;
  std::string session_id;
  CascadeOutcome outcome;
};
// One slot per thread, so scopes must not overlap: a second one replaces the first record, and
// whichever ends first clears the slot for both.
thread_local std::optional<Retired> t_retired;

}  // namespace

ScopedRetired::ScopedRetired(const state::RegistryEntry& row, CascadeOutcome outcome) {
  // Without a session id there would be nothing to match the record against later, so such a row
  // records nothing.
  if (outcome.kind == Kind::NotApplicable || !row.harness_session_id) return;
  t_retired = Retired{state::effective_harness(row), *row.harness_session_id, std::move(outcome)};
}

ScopedRetired::~ScopedRetired() { t_retired.reset(); }

std::optional<std::string> claude_row_id(const state::RegistryEntry& row) {
  if (!row.short_id.empty()) return row.short_id;
  // substr stops at the end of the string, so an id shorter than 8 characters is used whole;
  // 0b5c9e2a-6f1d gives 0b5c9e2a.
  if (row.harness_session_id && !row.harness_session_id->empty()) return row.harness_session_id->substr(0, 8);
  return std::nullopt;
}

bool claude_row_provably_absent(const claude_roster::ClaudeAgentsSnapshot* snapshot,
                                const std::optional<std::string>& id) {
  // Doubt of any kind answers false, which in the cascade means that the remover still runs. An
  // empty list with one warning is therefore not proof of absence.
  if (!snapshot || snapshot->unknown || !snapshot->warnings.empty() || !id) return false;
  return snapshot->find(*id) == nullptr;
}

std::optional<std::string> row_death_reason(const state::RegistryEntry& row,
                                            const claude_roster::ClaudeAgentsSnapshot& snapshot) {
  if (state::effective_harness(row) != "claude") return std::nullopt;
  auto id = claude_row_id(row);
  if (!id) return std::nullopt;
  const auto* found = snapshot.find(*id);
  if (!found) return std::nullopt;
  // The state word is tested before the pid, so a row marked stopped counts as dead even when its
  // pid still runs. Any other word, such as idle, leaves the decision to the pid.
  if (found->state && (*found->state == "stopped" || *found->state == "failed" || *found->state == "done"))
    return fmt::format("row {} present, state {}", *id, *found->state);
  if (found->pid && process_proof::roster_death::pid_is_gone(*found->pid))
    return fmt::format("row {} pid {} is gone", *id, *found->pid);
  return std::nullopt;
}

DeathAndDrift row_death_and_drift(const state::RegistryEntry& row,
                                  const claude_roster::ClaudeAgentsSnapshot& snapshot) {
  if (state::effective_harness(row) != "claude") return {};
  // This verdict is taken from the registry row alone; the roster is consulted afterwards, and how
  // depends on the verdict's kind.
  const row_verdict::Verdict verdict = row_verdict::jiv_verdict(row);
  switch (verdict.kind) {
    case row_verdict::Kind::Dead:
      return {verdict.text, std::nullopt};
    case row_verdict::Kind::Live: {
      auto id = claude_row_id(row);
      const auto* found = id ? snapshot.find(*id) : nullptr;
      // Drift compares two opinions, so a live row that the roster does not list, or lists without
      // a state word, yields neither evidence nor drift.
      if (!found || !found->state) return {};
      return {std::nullopt, row_verdict::drift({row_verdict::Kind::Live, "jiv rows"}, found->state)};
    }
    case row_verdict::Kind::Unknown:
      break;
  }
  return {row_death_reason(row, snapshot), std::nullopt};
}

std::string cascade_label(const state::RegistryEntry& row) { return claude_row_id(row).value_or(row.name); }

CascadeOutcome cascade_harness_session_result_with(const state::RegistryEntry& row,
                                                   const claude_roster::ClaudeAgentsSnapshot* snapshot,
                                                   const RosterReader& reader, const ClaudeRemover& remover) {
  std::string harness = state::effective_harness(row);
  if (harness == "codex") {
    // Tested before the home lookup, so a row without a session id is not applicable even when no
    // codex home can be found.
    if (!row.harness_session_id) return outcome(Kind::NotApplicable);
    auto home = paths::codex_home();
    if (!home) return outcome(Kind::Failed, "no codex home: CODEX_HOME and HOME are both unset");
    auto r =
        codex_index::cascade_codex_index(*home / "session_index.jsonl", *row.harness_session_id, cascade_label(row));
    if (!r) return outcome(Kind::Failed, r.error().message());
    if (*r) return outcome(Kind::ConfirmedRemoved);
    return outcome(Kind::ConfirmedAlreadyAbsent, "codex index row already absent");
  }
  if (harness == "claude") {
    auto id = claude_row_id(row);
    if (!id) return outcome(Kind::Failed, "claude cascade has no short id and no session id");
    if (!snapshot) return outcome(Kind::Failed, "claude cascade was given no roster snapshot");
    // Must come before the absence check: an unlisted pane row is not applicable, where the next
    // check could call it already absent. It also applies when the snapshot carries warnings.
    if (row.substrate && *row.substrate == "pane" && !snapshot->find(*id)) return outcome(Kind::NotApplicable);
    if (claude_row_provably_absent(snapshot, id))
      return outcome(Kind::ConfirmedAlreadyAbsent, fmt::format("claude row {} already absent", *id));
    if (auto err = remover(*id)) return outcome(Kind::Failed, *err);
    // The snapshot passed in predates the removal, so only a new read can show whether the row is
    // gone.
    auto fresh = reader();
    // Order matters here: a row that is found proves survival even in an incomplete list, while a
    // row missing from an unknown list proves nothing and ends as kept.
    if (fresh.find(*id)) return outcome(Kind::Failed, fmt::format("claude row {} survives successful claude rm", *id));
    if (fresh.unknown) return outcome(Kind::Kept, "claude post-removal list unreadable: " + joined_warnings(fresh));
    return outcome(Kind::ConfirmedRemoved);
  }
  if (harness == "cursor-agent") {
    // Capture runs first and ties the servers to the recorded pid and its start time, so a pid
    // since reused by another process gives an error here and nothing is reaped.
    auto captured = cursor_agent::capture_detached_worker_servers(row.pid, row.pid_start_time);
    if (!captured) return outcome(Kind::Kept, fmt::format("worker-server cleanup unverified: {}", captured.error()));
    auto reaped = cursor_agent::reap_detached_worker_servers(*captured);
    if (!reaped) return outcome(Kind::Failed, reaped.error());
    if (*reaped == 0) return outcome(Kind::ConfirmedAlreadyAbsent, "cursor-agent worker-server was already absent");
    return outcome(Kind::ConfirmedRemoved);
  }
  return outcome(Kind::NotApplicable);
}

CascadeOutcome apply_active_surface_removal(const state::RegistryEntry& row) {
  // Both harness and session id must match, so a record left for one session does not answer for
  // another row handled on the same thread.
  if (t_retired && row.harness_session_id && t_retired->harness == state::effective_harness(row) &&
      t_retired->session_id == *row.harness_session_id)
    return t_retired->outcome;
  if (state::effective_harness(row) == "opencode") return archive_opencode(row);
  // Only the Claude branch reads the roster; the others must not pay for a listing.
  std::optional<claude_roster::ClaudeAgentsSnapshot> snap;
  if (state::effective_harness(row) == "claude") snap = claude_roster::read_all_agents_union();
  // Dereferencing snap relies on the cascade calling the remover in its claude branch alone, which
  // is the one case where snap was filled.
  auto remover = [&](const std::string& short_id) -> std::optional<std::string> {
    auto dir = claude_roster::removal_config_dir(*snap, short_id, row.launch_account);
    if (!dir) return dir.error();
    return claude_rm::run_claude_rm_in(*dir, short_id);
  };
  return cascade_harness_session_result_with(row, snap ? &*snap : nullptr, claude_roster::read_all_agents_union,
                                             remover);
}

void install_surface_remover() { receipt::set_active_surface_remover(&apply_active_surface_removal); }

CascadeOutcome run_mux_retire_session(const std::string& mux_session, const std::string& harness,
                                      const std::string& session_id) {
  using K = CascadeOutcome::Kind;
  // Every value is one argv word: nothing here passes through a shell.
  const std::vector<std::string> args = {"mux",     "retire-session", mux_session, "--harness", harness,
                                         "--session-id", session_id,  "--json"};
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // A deleted working directory makes current_path fail; the root directory stands in so that the
  // command can still start.
  if (ec) cwd = "/";
  auto run = loopcheck::bounded_run::bounded_read(scrape::jiv_bin(), args, cwd, "mux retire-session",
                                                  std::chrono::seconds(15));
  if (!run) {
    using EK = loopcheck::bounded_run::GhReadError::Kind;
    if (run.error().kind == EK::timeout) return CascadeOutcome{K::Failed, "mux retire-session timed out"};
    if (run.error().kind == EK::unrunnable)
      return CascadeOutcome{K::Failed, fmt::format("mux retire-session failed to start: {}", run.error().detail)};
    return CascadeOutcome{K::Failed, fmt::format("mux retire-session wait failed: {}", run.error().detail)};
  }
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    // WEXITSTATUS has meaning only after a normal exit, so a child ended by a signal is reported
    // as -1.
    const int code = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
    std::string_view err = run->err;
    // Keeps the first line of the error text. Without a newline, find returns npos and substr
    // keeps the whole text.
    err = err.substr(0, err.find('\n'));
    return CascadeOutcome{K::Failed, fmt::format("mux retire-session exited {}: {}", code,
                                                 text::trim(text::utf8_lossy(err)))};
  }
  std::string why;
  auto parsed = json_text::parse(run->out, &why, json_text::Decoding::replace);
  if (!parsed) return CascadeOutcome{K::Failed, fmt::format("mux retire-session reply unparsable: {}", why)};
  const json_text::Json& reply = *parsed;
  // A reply that is not an object yields end() as well, so one comparison below covers both a
  // wrong shape and a missing key.
  auto retired = reply.is_object() ? reply.find("retired") : reply.end();
  // Rejects 1.5, "1" and -1. A negative count has to be refused before the unsigned read below,
  // which would turn it into a huge positive number.
  if (retired == reply.end() || !retired->is_number_integer() ||
      (retired->is_number_integer() && !retired->is_number_unsigned() && retired->get<std::int64_t>() < 0))
    return CascadeOutcome{K::Failed, "mux retire-session reply carried no retired count"};
  if (retired->get<std::uint64_t>() == 0)
    return CascadeOutcome{K::ConfirmedAlreadyAbsent, "the mux store retired 0 members for this session"};
  return CascadeOutcome{K::ConfirmedRemoved, ""};
}

CascadeOutcome apply_mux_member_retirement(const state::RegistryEntry& row) {
  using K = CascadeOutcome::Kind;
  auto members = gc_inventory::read_mux_members();
  if (!members) return CascadeOutcome{K::Failed, members.error()};
  const std::string harness = state::effective_harness(row);
  // A missing session id is compared as an empty string, so it matches only a member stored with
  // an empty session.
  const std::string session = row.harness_session_id.value_or("");
  const bool member = std::any_of(members->begin(), members->end(),
                                  [&](const auto& m) { return m.first == harness && m.second == session; });
  if (!member) {
    if (!row.mux) return CascadeOutcome{K::NotApplicable, ""};
    return CascadeOutcome{K::ConfirmedAlreadyAbsent, fmt::format("no live workspace member for {}:{}", harness, session)};
  }
  // A live member can exist although the row has no mux reference; the mux session then defaults
  // to main.
  return run_mux_retire_session(row.mux ? row.mux->session : std::string("main"), harness, session);
}

receipt::EffectRecord stop_outcome_effect(bool confirmed, std::optional<std::string> detail) {
  receipt::EffectRecord e;
  e.op = "native-stop";
  e.outcome = confirmed ? "confirmed-removed" : "failed";
  e.detail = std::move(detail);
  e.at = time_text::now_rfc3339_like();
  return e;
}

}  // namespace jiv::gc_native
