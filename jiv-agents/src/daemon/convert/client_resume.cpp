/*
 * Converts a claude session that runs on a pane into a background session, by stopping the pane
 * process and resuming the same session id with --bg. The outside effects go through
 * ClientResumeSeams, while the decisions (which flags to carry, which roster row is the new
 * session, whether its id is acceptable) are functions of their arguments. run_client_resume_with
 * sets the order: prove the account, park the claims, stop the pane, relaunch, find the session,
 * judge its id, re-pin the claims, flip the row. Once the pane is stopped, a failure before the
 * session is accepted rolls the row back; after that the new session stays.
 */
#include "daemon/convert/client_resume.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/convert/claim_repin.h"
#include "daemon/convert/convert.h"
#include "daemon/convert/server_resume.h"
#include "drivers/claude/claude_program.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/update.h"
#include "resume/pane_stop/pane_stop.h"
#include "resume/wake/claude_stop_child.h"

namespace jiv::convert::client_resume {

namespace {

// Each flag listed here is taken to have exactly one value, since carried_flags copies one token
// after it. A switch without a value would need separate handling there.
constexpr std::array<std::string_view, 4> kCarried = {"--model", "--effort", "--add-dir", "--permission-mode"};

bool carried(std::string_view flag) {
  for (auto f : kCarried)
    if (f == flag) return true;
  return false;
}

}  // namespace

// Flags come out as separate tokens whichever way they were written: {"claude", "--model", "opus",
// "--verbose", "--effort=high"} gives {"--model", "opus", "--effort", "high"}. Tokens that are
// neither a carried flag nor its value are dropped.
std::vector<std::string> carried_flags(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (auto eq = a.find('='); eq != std::string::npos) {
      // "--model=" has nothing after the sign and is dropped whole, so the relaunch never gets a
      // flag with its value missing.
      if (carried(std::string_view(a).substr(0, eq)) && eq + 1 < a.size()) {
        out.push_back(a.substr(0, eq));
        out.push_back(a.substr(eq + 1));
      }
      continue;
    }
    if (!carried(a) || i + 1 >= argv.size()) continue;
    // A next token that is itself a flag is not this flag's value.
    const std::string& value = argv[i + 1];
    // The index is not advanced here, so the next token is looked at as a flag itself: "--model
    // --effort high" still yields "--effort high".
    if (!value.empty() && value[0] == '-') continue;
    out.push_back(a);
    out.push_back(value);
    // Steps over the value, so that a value holding '=' or spelled like a flag is not parsed a
    // second time.
    ++i;
  }
  return out;
}

std::vector<std::string> resume_argv(const std::string& session_id, const std::vector<std::string>& carried_tokens) {
  std::vector<std::string> out = {"--bg", "--resume", session_id};
  out.insert(out.end(), carried_tokens.begin(), carried_tokens.end());
  return out;
}

// A row with the previous session id wins at once, even if its short id was known before.
// Otherwise only one new short id counts: with known {a1, b2}, rows {a1, b2, c3} give c3, while a
// further d4 gives nothing. An empty `known` leaves nothing to compare against, so then a row is
// accepted only when it is the sole one.
std::optional<claude_roster::ClaudeAgentRow> relaunched_row(const std::vector<std::string>& known,
                                                            const std::vector<claude_roster::ClaudeAgentRow>& rows,
                                                            const std::string& previous) {
  for (const auto& r : rows)
    if (r.session_id == previous) return r;
  if (!known.empty()) {
    const claude_roster::ClaudeAgentRow* fresh = nullptr;
    for (const auto& r : rows) {
      if (std::find(known.begin(), known.end(), r.short_id) != known.end()) continue;
      // Two new sessions: neither can be proven to be this one.
      if (fresh) return std::nullopt;
      fresh = &r;
    }
    return fresh ? std::optional(*fresh) : std::nullopt;
  }
  if (rows.size() == 1) return rows.front();
  return std::nullopt;
}

// The order of the checks is the rule. A missing id is refused first, an unchanged id passes for
// any row, and a teamed row is refused before allow_new_id is looked at, so that option cannot
// move a team to a new id.
IdVerdict id_verdict(const std::string& previous, const std::optional<std::string>& reported, bool allow_new_id,
                     bool teamed) {
  if (!reported || reported->empty())
    return RefusedId{"the relaunched session reported no id, so it cannot be proven to be this session"};
  if (*reported == previous) return SameId{};
  if (teamed)
    return RefusedId{fmt::format(
        "the relaunch minted {} rather than {}, and this row is teamed; moving a team to a new session id is "
        "succession, not conversion",
        *reported, previous)};
  if (allow_new_id) return ChangedId{previous, *reported};
  return RefusedId{fmt::format(
      "the relaunch minted {} rather than {}. Converting would change the session id, which no caller authorized; "
      "re-run with --allow-new-id to accept it",
      *reported, previous)};
}

void to_claude_thread(state::RegistryEntry& row, const std::string& short_id, std::optional<uint32_t> pid,
                      const std::string& session_id) {
  row.substrate = "thread";
  row.host_mode = "interactive";
  row.short_id = short_id;
  row.mux.reset();
  row.pid = pid;
  // The start time is read for the very pid stored above and cleared along with it, so the row
  // never pairs a new pid with the old process's start time.
  row.pid_start_time = pid ? process_proof::process_start_time(*pid) : std::nullopt;
  row.harness_session_id = session_id;
  // Both id fields are written together; entry_holds_session matches a claude session by this one
  // and does not look at harness_session_id.
  row.claude_session_uuid = session_id;
}

}  // namespace jiv::convert::client_resume

namespace jiv::daemon::convert {

namespace cl = jiv::convert::client_resume;
namespace sr = jiv::convert::server_resume;
using protocol::ErrorCode;
using protocol::Response;

namespace {

// The roster is polled for up to 20 s every 500 ms, which makes about 41 reads at most, and fewer
// when a read itself takes time.
constexpr auto kSettleFor = std::chrono::seconds(20);
constexpr auto kSettleEvery = std::chrono::milliseconds(500);
constexpr uint64_t kRelaunchSecs = 120;
// A command line longer than this is not one a harness was started with.
constexpr size_t kArgvCap = 1 << 20;

// A command line that cannot be read becomes an empty one. The conversion then goes on without
// carried flags instead of failing.
std::vector<std::string> live_argv(uint32_t pid) {
  return census::argv_of(pid, kArgvCap).value_or(std::vector<std::string>{});
}

// The account the relaunch runs under is the row's own recorded one; a roster
// that files the row's session under another account leaves the binding unproven.
Result<std::optional<std::filesystem::path>, std::string> account_root(const claude_roster::ClaudeAgentsSnapshot& snap,
                                                                       const state::RegistryEntry& row) {
  // Two absent accounts count as equal, and "default" is only how the message prints an absent
  // one. A row without a short id, or one the roster does not list, has nothing to contradict it
  // and goes on to the lookup below.
  if (!row.short_id.empty())
    if (const auto* listed = snap.find(row.short_id); listed && listed->account != row.launch_account)
      return Err(fmt::format("the roster lists {} under account {}, but the row records {}", row.short_id,
                             listed->account.value_or("default"), row.launch_account.value_or("default")));
  return claude_roster::removal_config_dir(snap, row.short_id, row.launch_account);
}

}  // namespace

// Taken before the relaunch, this list is the baseline against which relaunched_row tells a new
// session from an old one.
std::vector<std::string> roster_short_ids(const claude_roster::ClaudeAgentsSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& r : snap.rows) out.push_back(r.short_id);
  return out;
}

std::optional<claude_roster::ClaudeAgentRow> settle_roster(const std::vector<std::string>& known,
                                                           const std::string& session_id) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  return settle_roster_with(known, session_id,
                            SettleSeams{claude_roster::read_all_agents_union, std::chrono::steady_clock::now,
                                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }});
}

std::optional<claude_roster::ClaudeAgentRow> settle_roster_with(const std::vector<std::string>& known,
                                                                const std::string& session_id,
                                                                const SettleSeams& seams) {
  // The deadline is checked after a read, so there is at least one read, and the last one happens
  // at or after the deadline rather than a full interval before it.
  const auto deadline = seams.now() + kSettleFor;
  for (;;) {
    auto snap = seams.read_roster();
    // Rows of an unknown roster prove nothing. Left in place, a partial list with a single row
    // could be accepted as the new session when `known` is empty.
    if (snap.unknown) snap.rows.clear();
    auto row = cl::relaunched_row(known, snap.rows, session_id);
    // A row picked before its session id is written is not proven yet.
    if (row && row->session_id && !row->session_id->empty()) return row;
    if (seams.now() >= deadline) return std::nullopt;
    seams.sleep(kSettleEvery);
  }
}

// Meant for failures after the pane process is gone: it marks the row exited and tells the user
// how to resume. The returned text depends on whether the registry write succeeded, but the
// rolled-back phase is emitted either way.
std::string rolled_back(const Ctx& ctx, const std::filesystem::path& registry, const ConvertPlan& plan,
                        const sr::RowSnapshot& snapshot, const std::string& cause) {
  auto done = state::update_registry(registry, [&](state::Registry& reg) {
    if (auto* r = row_named(reg, plan.name)) {
      snapshot.restore(*r);
      // Set after the restore, so the row reads exited whatever status the snapshot may bring
      // back.
      r->status = state::AgentStatus::Exited;
    }
  });
  emit_phase(ctx, plan, "rolled-back", Json{{"error", cause}});
  if (done)
    return fmt::format(
        "convert {}: {}. The row is back on its pane shape and reads exited. Bring the session back with: jiv agents "
        "resume {}",
        plan.name, cause, plan.name);
  return fmt::format(
      "convert {}: {} AND the rollback failed ({}). The session is stopped. Bring it back with: jiv agents resume {}",
      plan.name, cause, done.error().message(), plan.name);
}

Result<void, std::string> stop_background_claude(const std::string& short_id,
                                                 const std::optional<std::filesystem::path>& config_dir) {
  const lifecycle_stop::ClaudeStopOutcome outcome =
      lifecycle_stop::bounded_claude_stop_in(lifecycle_stop::kClaudeStopBound, short_id, config_dir);
  using Kind = lifecycle_stop::ClaudeStopOutcome::Kind;
  if (outcome.kind == Kind::timed_out) return Err(std::string("the stop did not answer within 15s"));
  if (outcome.kind == Kind::start_failed) return Err("the stop could not start: " + outcome.start_error);
  if (outcome.success()) return {};
  // A normal exit is decoded to its code, so a wait status of 256 prints as 1. A child ended by a
  // signal has no exit code, and its raw status is printed instead.
  const int code = WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : outcome.status;
  return Err(fmt::format("the stop exited {}: {}", code, text::trim(text::utf8_lossy(outcome.err))));
}

Result<void, std::string> run_relaunch(const std::vector<std::string>& args, const std::string& cwd,
                                       const std::optional<std::filesystem::path>& config_dir) {
  bounded_cmd::Command cmd(claude_program::program(), args);
  cmd.cwd = cwd;
  // The variable gets an entry in both cases. A missing account root is handed over as an explicit
  // absence, not left out, where the daemon's own setting could go unnoticed.
  cmd.env["CLAUDE_CONFIG_DIR"] = config_dir ? std::optional<std::string>(config_dir->string()) : std::nullopt;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kRelaunchSecs);
  if (!ran) return Err("claude --bg failed to start: " + ran.error().message());
  // The time limit is tested before the exit status, so a relaunch that was cut off is reported as
  // such and not by the status its ending left behind.
  if (ran->timed_out) return Err(fmt::format("claude --bg did not return within {}s and was stopped", kRelaunchSecs));
  if (ran->success()) return {};
  const int code = ran->exit_code().value_or(ran->status);
  return Err(fmt::format("claude --bg exited {}: {}", code, text::trim(text::utf8_lossy(ran->err))));
}

ClientResumeSeams production_client_resume_seams() {
  // The members are filled by position, so this order must follow the declaration of
  // ClientResumeSeams.
  return ClientResumeSeams{live_argv,
                           claude_roster::read_all_agents_union,
                           [](const state::RegistryEntry& row) { return pane_stop::stop_pane_process_confirmed(row); },
                           run_relaunch,
                           settle_roster,
                           stop_background_claude};
}

Response run_client_resume(const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan, bool allow_new_id) {
  return run_client_resume_with(ctx, req, plan, allow_new_id, production_client_resume_seams());
}

Response run_client_resume_with(const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan,
                                bool allow_new_id, const ClientResumeSeams& seams) {
  auto fail = [&](std::string message) { return Response::err(req.id, ErrorCode::internal, std::move(message)); };
  auto phase = [&](const char* name) { emit_phase(ctx, plan, name); };
  const uint32_t child = jiv::convert::host_child_pid(plan.host);
  const auto registry = ctx.home.registry_json();
  auto row = read_row(registry, plan.name);
  if (!row)
    return fail(fmt::format("convert {}: the row vanished between classification and the relaunch; nothing was moved",
                            plan.name));
  if (!row->harness_session_id || row->harness_session_id->empty())
    return fail(fmt::format("convert {}: the row names no harness session id, so there is nothing to resume",
                            plan.name));
  const std::string previous = *row->harness_session_id;
  // An absent role level and level 0 both mean not teamed.
  const bool teamed = row->role_level && *row->role_level != 0;
  // The snapshot and the command line are both taken while the pane still runs. After the stop the
  // process has no arguments left to read, and the snapshot is what a rollback restores.
  const auto snapshot = sr::RowSnapshot::of(*row);
  const auto carried = cl::carried_flags(seams.argv_of(child));

  // The account is proven before anything moves: a relaunch under the wrong
  // account would land the session where its owner cannot reach it.
  const auto before = seams.read_roster();
  auto config_dir = account_root(before, *row);
  if (!config_dir)
    return fail(fmt::format(
        "convert {}: the claude account root for this session could not be resolved ({}), so the relaunch never ran "
        "rather than landing on the wrong account. The session is still on its pane.",
        plan.name, config_dir.error()));
  // An unreadable roster gives an empty baseline, which puts relaunched_row on its stricter rule:
  // the previous id, or a single row.
  const auto known = before.unknown ? std::vector<std::string>{} : roster_short_ids(before);

  // Parking comes before the stop so that the claims have a live process behind them in the gap
  // between the old writer and the new one.
  auto held = park_session_claims(child, static_cast<uint32_t>(::getpid()));
  if (!held)
    return fail(fmt::format(
        "convert {}: claims could not be re-pinned to the daemon, so the conversion never started and the pane is "
        "untouched: {}",
        plan.name, held.error()));
  phase("claims-held");

  auto stopped = seams.stop(*row);
  if (!stopped.confirmed)
    return fail(fmt::format(
        "convert {}: the pane child {} could not be proven gone ({}), so the relaunch never ran. A relaunch over a "
        "live session forks it rather than continuing it. The session is still on its pane, and its claims are held "
        "by the daemon.",
        plan.name, child, stopped.detail));
  phase("pane-stopped");
  // Usable only from here on, since it writes the row as exited, which is true only once the pane
  // process is proven gone.
  auto roll_back = [&](const std::string& cause) { return fail(rolled_back(ctx, registry, plan, snapshot, cause)); };

  if (auto launched = seams.relaunch(cl::resume_argv(previous, carried), row->cwd, *config_dir); !launched)
    return roll_back(fmt::format("the relaunch could not start ({})", launched.error()));
  auto found = seams.settle(known, previous);
  if (!found)
    return roll_back(
        "the relaunched session never appeared on the claude roster, or more than one new session did and none "
        "could be proven to be this one");

  auto verdict = cl::id_verdict(previous, found->session_id, allow_new_id, teamed);
  if (const auto* refused = std::get_if<cl::RefusedId>(&verdict)) {
    // A refused session is already running, so it is stopped before the row goes back. If that
    // stop fails the rollback still happens, and the message names the session left behind.
    if (auto ended = seams.stop_background(found->short_id, *config_dir); !ended)
      return roll_back(fmt::format("{}. The session it started ({}) could not be stopped ({}); stop it with: jiv agents "
                                   "stop {}",
                                   refused->reason, found->short_id, ended.error(), found->short_id));
    return roll_back(refused->reason);
  }
  const auto* changed = std::get_if<cl::ChangedId>(&verdict);
  const std::string accepted = changed ? changed->next : previous;

  std::optional<std::string> repin_failed;
  // A failure here is kept and reported only after the row flip. The session already lives in the
  // background, and the row has to say so whether or not the claims moved.
  if (found->pid) repin_failed = repin_failures(*held, *found->pid);
  auto flipped = state::update_registry(registry, [&](state::Registry& reg) {
    if (auto* r = row_named(reg, plan.name)) cl::to_claude_thread(*r, found->short_id, found->pid, accepted);
  });
  // No rollback from this point: restoring the pane shape would describe a process that is gone
  // while the new session runs.
  if (!flipped)
    return fail(fmt::format(
        "convert {}: the session is live in the background as {} but the row flip failed: {}. Re-run the same "
        "command; it reclassifies from what is true.",
        plan.name, found->short_id, flipped.error().message()));
  emit_phase(ctx, plan, "flipped", Json{{"short_id", found->short_id}, {"session_id", accepted}});
  if (repin_failed)
    return fail(fmt::format(
        "convert {}: the session converted and reads live as {}, but claims could not be re-pinned to the new writer: "
        "{}. They are still held by the daemon, so nothing reads stale.",
        plan.name, found->short_id, *repin_failed));

  Json result = plan_json(plan, false);
  result["short_id"] = found->short_id;
  result["session_id"] = accepted;
  // The roster may list the session without a pid. Its claims were then not re-pinned, and the
  // caller sees null here.
  result["writer_pid"] = found->pid ? Json(*found->pid) : Json(nullptr);
  result["stop_detail"] = stopped.detail;
  // These fields are added only for an accepted new id, and the receipt then names both ids so
  // that the change is visible to the user.
  if (changed) {
    result["id_changed"] = true;
    result["previous_session_id"] = changed->previous;
    result["receipt"] = fmt::format("{}\n  NOTE: the session id changed from {} to {}; --allow-new-id authorized it.\n",
                                    plan.receipt(), changed->previous, changed->next);
  }
  return Response::ok(req.id, std::move(result));
}

}  // namespace jiv::daemon::convert
