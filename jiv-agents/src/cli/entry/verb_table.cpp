// The dispatcher of jiv-agents: every verb word that is not a fast verb. The
// order is fixed: help and version, the verbs that see their own --help (table
// B), the help check, the other verbs (table C, with the conditional words of
// table D), retired words, and last the generic client path.
//
// To register a verb, add one line to the right table (see entry.h for the
// handler shapes) and take its word out of the *Pending table: a word in both
// does not compile.
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/std_streams/std_streams.h"
#include "base/version/version.h"
#include "backlog/style_check/cli.h"
#include "install/component_update/component_update.h"
#include "board/fold/run_org_fold.h"
#include "board/org/run_board.h"
#include "board/pr_closure/pr_closure.h"
#include "board/rundown/lead_rundown.h"
#include "checkin/beat/checkin_verb.h"
#include "claims/incident/incident_claim.h"
#include "fleet/digest/digest.h"
#include "fleet/incident_verb/incident_verb.h"
#include "fleet/orphan_reap/orphan_reap.h"
#include "fleet/cargo_builds/cargo_builds.h"
#include "fleet/test_run/test_run_verb.h"
#include "claims/verbs/claim_verbs.h"
#include "client/verbs/drive_authority.h"
#include "client/verbs/logs_verb.h"
#include "client/verbs/py_text.h"
#include "client/verbs/trace_verb.h"
#include "client/verbs/update_journal.h"
#include "attribution/node_route_verb/node_route_verb.h"
#include "attribution/roster_reap/roster_reap.h"
#include "gc/reap_verb/reap_verb.h"
#include "attribution/worked_nodes/worked_nodes.h"
#include "gc/native/gc_native.h"
#include "gc/sweep/retire_stage.h"
#include "gc/sweep/row_probe.h"
#include "cli/entry/entry.h"
#include "feed/activity/verb.h"
#include "feed/fleet_task/door.h"
#include "feed/operator_notice/notify_watch.h"
#include "feed/stalls/stalls.h"
#include "needs/day/verb.h"
#include "cli/entry/graph_get_route.h"
#include "lead/termination/escalation.h"
#include "lead/verdict/history_verb.h"
#include "lead/tenure/verdict.h"
#include "pr/body_check/body_check.h"
#include "pr/create/create.h"
#include "pr/heal/verb.h"
#include "pr/list/pr_list.h"
#include "pr/push/push_verb.h"
#include "pr/rebase/rebase.h"
#include "pr/test_delta/test_delta.h"
#include "cli/entry/report_verb.h"
#include "cli/entry/status_verb.h"
#include "cli/state_verb/state_path.h"
#include "client/restart/restart_run.h"
#include "client/resume/recover_verb.h"
#include "client/resume/resume_verb.h"
#include "resume/attach/attach.h"
#include "resume/revival/revival.h"
#include "review/honesty/sweep.h"
#include "review/judge/judge.h"
#include "pr_watch/canonical_check/canonical_check.h"
#include "pr_watch/release_notes/release_notes.h"
#include "pr_watch/source_pin/source_pin.h"
#include "client/rpc/client.h"
#include "base/version/json_output.h"
#include "client/rpc/routing.h"
#include "client/rpc/request.h"
#include "client/rpc/usage.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/codex/codex_assign_project.h"
#include "drivers/codex/codex_posture.h"
#include "drivers/codex/codex_review_start.h"
#include "evidence/subscribe/subscribe.h"
#include "evidence/wait/detect.h"
#include "evidence/wait/wait.h"
#include "fleet/census/census_verb.h"
#include "gates/acceptance/acceptance.h"
#include "gates/kill_criteria/kill_criteria.h"
#include "gates/prove_it/prove_it.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "gates/verify_evidence/verify_evidence.h"
#include "harness/manifest/manifest_eval.h"
#include "harness/sandbox_probe/sandbox_probe.h"
#include "home/cutover/cutover.h"
#include "pr_watch/gh_budget/gh_budget.h"
#include "merge/authorized_door/authorized_door.h"
#include "merge/main_ci_proof/main_ci_proof.h"
#include "graph/nodes/node_origin.h"
#include "graph/select_read/select_read.h"
#include "home/paths/paths.h"
#include "home/reclaim/reclaim.h"
#include "install/plugin_install/verb.h"
#include "intel/verb/verb.h"
#include "loops/reentry/reentry_verb.h"
#include "loops/retask/transport.h"
#include "loops/target/loop_verb.h"
#include "loops/verb/loops_verb.h"
#include "journal/events/emit_schema.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/review_coverage_verb.h"
#include "loops/wake/worker_wake.h"
#include "mail/backfill/mail_backfill.h"
#include "mail/inject/mail_inject_verb.h"
#include "mail/envelope/mail_envelope.h"
#include "mail/announce_read/announce_read.h"
#include "mail/control_drain/mail_control_drain.h"
#include "mail/receipt/mail_receipt.h"
#include "mail/remote/mail_remote.h"
#include "mail/machine_mail/machine_mail.h"
#include "mail/teach/mail_teach.h"
#include "mail/threads/threads.h"
#include "needs/distress/distress.h"
#include "needs/inbox/needs_verb.h"
#include "registry/adopt/adopt_verb.h"
#include "registry/doors/registry_json.h"
#include "registry/identity/naming.h"
#include "registry/rename/from_journal.h"
#include "resume/lifecycle/lifecycle_child.h"
#include "resume/routes/pane_relaunch.h"
#include "resume/routes/resume_args.h"
#include "review/publish/publish.h"
#include "plans/decision_trace/decision_trace.h"
#include "review/summary/summary.h"
#include "routing/route_slot/route_slot_verb.h"
#include "session/backfill/backfill.h"
#include "session/bash_census/bash_census.h"
#include "session/compaction/compaction.h"
#include "session/finalize/finalize.h"
#include "session/first_check/birth_record.h"
#include "session/lifecycle/manifest_lookup.h"
#include "session/start_bytes/start_bytes.h"
#include "session/task_context/doors.h"
#include "spawn/compose/spawn_overlay.h"
#include "spawn/dispatch/spawn_axes_door.h"
#include "teams/org_vacancies/org_vacancies.h"
#include "spawn/gate/fallback_chain.h"
#include "spawn/gate/provider_cap_verbs.h"
#include "spawn/gate/spawn_gate.h"
#include "spawn/gate/spawn_gate_verb.h"
#include "teams/drain/active_backlog_receipt.h"
#include "teams/lead_state/lead_verbs.h"
#include "teams/territory/territory_rows.h"
#include "plans/scratch/verb.h"
#include "evals/evals_macro/evals_macro.h"
#include "harness/leaves/harness_leaves.h"

namespace jiv::dispatch {

using entry::all;
using entry::pending;
using entry::Verb;
using entry::Words;

namespace {

bool contains(Words rest, std::string_view flag) {
  for (const auto& w : rest)
    if (w == flag) return true;
  return false;
}

std::string second_word(Words rest) { return rest.empty() ? std::string() : rest[0]; }

// The chain's link ids are the spawn overlay's, which sits above the gate.
int fallback_chain_arm(Words rest) { return fallback_chain::run_fallback_chain(rest, spawn_overlay::mint_link); }

int worker_wake_arm(Words rest) {
  return worker_wake::run_dry_run(std::vector<std::string>(rest.begin(), rest.end()),
                                  paths::AgentsHome::from_env().path());
}

int drive_authority_arm(Words rest) {
  return client_verbs::run_drive_authority(rest, paths::AgentsHome::from_env());
}

// ---- table D: words whose handler depends on further words ----

// With nothing after the verb word, rename reads a retask payload on standard input.
int rename_arm(Words rest) {
  if (rest.empty()) return retask::transport::run_payload();
  if (contains(rest, "--from-journal")) return rename::run_from_journal(rest, paths::AgentsHome::from_env());
  return routing::run_client_verb("rename", rest);
}

int provider_cap_arm(Words rest) { return provider_cap_verbs::run_provider_cap(rest); }

int finalize_arm(Words rest) { return finalize::run_finalize({rest.begin(), rest.end()}); }

int fleet_incident_arm(Words rest) {
  if (second_word(rest) == "cutover") return cutover::run_cutover(rest.subspan(1));
  if (second_word(rest) == "gh-budget") return gh_budget::run_gh_budget(rest.subspan(1));
  if (second_word(rest) == "claim") return incident_claim::run_claim(rest.subspan(1));
  // Other programs ask the machine's GitHub budget with a request on standard input.
  if (rest.empty())
    if (auto code = gh_budget::run_gh_budget_stdin_door()) return *code;
  return fleet_incident::run_fleet_incident(rest);
}

int mail_inject_arm(Words rest) {
  if (contains(rest, "--control-drain")) {
    std::vector<std::string> drain_args;
    for (const auto& w : rest)
      if (w != "--control-drain") drain_args.push_back(w);
    return mail_control_drain::run(drain_args);
  }
  return mail_inject::run_mail_inject(rest);
}

int claim_arm(Words rest) {
  if (second_word(rest) == "birth") return first_check::run_record(rest.subspan(1));
  return static_cast<int>(claim_verbs::run_claim(rest));
}

int claude_birth_exec_arm(Words rest) {
  if (second_word(rest) == "revive-proof") return revive_proof::run_revive_proof(rest.subspan(1));
  return claude_supervisor::run_birth_exec(std::vector<std::string>(rest.begin(), rest.end()));
}

int pr_heal_arm(Words rest) {
  if (second_word(rest) == "list") return pr_list::run_pr_list(std::vector<std::string>(rest.begin() + 1, rest.end()));
  return heal::run_heal(rest);
}

int authorized_merge_arm(Words rest) {
  return authorized_merge::door::run_authorized_merge(std::vector<std::string>(rest.begin(), rest.end()));
}

int loop_verb_arm(Words rest) { return loop_target::run_loop_verb(rest); }

// The client verbs heal a session-shaped token through the harness stores.
int logs_arm(Words rest) {
  return client_verbs::run_logs(std::vector<std::string>(rest.begin(), rest.end()), paths::AgentsHome::from_env(),
                                lifecycle_child::token_healer());
}

int subscribe_arm(Words rest) {
  return subscribe::run_subscribe(std::vector<std::string>(rest.begin(), rest.end()), paths::AgentsHome::from_env());
}

int update_journal_arm(Words rest) {
  return client_verbs::run_update_journal(std::vector<std::string>(rest.begin(), rest.end()));
}

int machine_mail_arm(Words rest) { return machine_mail::run(std::vector<std::string>(rest.begin(), rest.end())); }

int adopt_arm(Words rest) {
  return adopt_identity::run_adopt(std::vector<std::string>(rest.begin(), rest.end()), paths::AgentsHome::from_env());
}

int trace_arm(Words rest) {
  return client_verbs::run_trace(std::vector<std::string>(rest.begin(), rest.end()), paths::AgentsHome::from_env(),
                                 lifecycle_child::token_healer());
}

// "--verdict" may stand anywhere after the verb word; the verdict takes every word, itself included.
int lead_history_arm(Words rest) {
  if (contains(rest, "--verdict")) return lead_history::run_lead_verdict(rest, std_streams::out(), std_streams::err());
  return lead_history::run_lead_history(rest, std_streams::out(), std_streams::err());
}

int lead_escalation_text_arm(Words rest) {
  return lead_escalation::run_door(rest, std_streams::out(), std_streams::err());
}

// A term change is journaled as the stop hook journals its own rows.
int lead_shape_arm(Words w) {
  return lead_state::run_lead_shape_or_term(w, loopcheck::fire_history::emit_to_both, std_streams::out(),
                                            std_streams::err());
}

int loop_check_arm(Words w) { return loopcheck::run_loop_check(std::vector<std::string>(w.begin(), w.end())); }
int review_coverage_arm(Words w) {
  return loopcheck::review_coverage_verb::run_review_coverage(std::vector<std::string>(w.begin(), w.end()));
}

// The daemon's side of a review on a thread it hosts; the daemon is started when none answers.
int review_start_arm(Words rest) {
  using codex_inject::ReviewStartError;
  return codex_inject::run_review_start(rest, [](const codex_inject::Json& params)
                                                  -> Result<codex_inject::Json, ReviewStartError> {
    auto r = client::call(paths::AgentsHome::from_env(), client::resolve_daemon_bin(),
                          protocol::Request{1, "agent.review-start", params});
    if (!r) return Err(ReviewStartError::server(r.error().message()));
    if (r->error) return Err(ReviewStartError::server(r->error->text));
    return r->result.value_or(codex_inject::Json(nullptr));
  });
}

// A conversion goes to the daemon's convert door, unless the row has neither a
// pane nor a thread: then it is a plain re-entry. The re-entry is blocking and
// may end in an exec, so it runs on a thread of its own.
int resume_arm(Words rest) {
  auto home = paths::AgentsHome::from_env();
  std::vector<std::string> words(rest.begin(), rest.end());
  if (resume_args::requests_conversion(rest)) {
    auto reentry = resume_args::reentry_argv_for_unpaned_conversion(rest, home);
    if (!reentry) {
      auto conversion = resume_args::parse_conversion_args(rest);
      if (auto* refusal = std::get_if<std::string>(&conversion)) {
        std::fprintf(stderr, "jiv-agents: %s\n", refusal->c_str());
        return 2;
      }
      return routing::run_client_verb("resume", rest);
    }
    words = std::move(*reentry);
  }
  int code = 1;
  std::thread([&] { code = client_verbs::resume::run_resume(words, home); }).join();
  return code;
}

// ---- table B: dispatched before the help check, so --help reaches the handler ----

constexpr Verb kTableB[] = {
    {"source-pin", source_pin::run_source_pin},
    // Everything after the flag is ignored, --help included.
    {"--emit-schema", events::run_emit_schema},
    {"name-mint", naming::run_name_mint},
    {"name-codes", naming::run_name_codes},
    {"name-parse", naming::run_name_parse},
    {"mail-inject", mail_inject_arm},
    {"claim", claim_arm},
    {"claude-birth-exec", claude_birth_exec_arm},
    {"node-origin", node_origin::run_node_origin},
    // Every word but its two options is refused by the verb itself, --help included.
    {"mail-envelope", mail_envelope::run},
    {"mail-receipt", mail_receipt::run_mail_receipt},
    {"mail-backfill", mail_backfill::run_verb},
    // Every word after the target is the remote verb's, --help included.
    {"mail-remote", mail_remote::run},
    {"machine-mail-send", machine_mail_arm},
    {"review-start", review_start_arm},
    {"codex-assign-project", codex_inject::run_codex_assign_project},
    // Every word but its three flags is refused by the verb itself, --help included.
    {"manifest-eval", manifest::run_manifest_eval},
    // Every word but its one option is refused by the verb itself, --help included.
    {"manifest-for-session", manifest_lookup::run_manifest_for_session},
    // Help, in any position, prints the verb's own usage on standard output.
    {"finalize", finalize_arm},
    {"detect", scrape::detect::run_detect},
    // Every word but its flags is refused by the verb itself, --help included.
    {"resume-argv", pane_relaunch::run_resume_argv},
    // Every word but its two options is refused by the verb itself, --help included.
    {"reentry-plan", reentry::run_reentry_plan},
    // Every word but its two options is the verb's own, --help included.
    {"test-delta", +[](Words rest) { return test_delta::run_test_delta(rest); }},
    // A parse failure, help included, prints nothing: the verb answers itself.
    {"review-summary", review_summary::run_review_summary},
    // Help in any position prints the door's usage; any other word is refused.
    {"evidence-gate", evidence::run_evidence_gate},
    // Help in any position prints the door's usage without reading stdin; any other word is refused.
    {"lead-escalation-text", lead_escalation_text_arm},
    // Evals-loop scratch surgery: the sweep of the jobs' throw-away scripts and its report.
    {"scratch", all(scratch::run_cli)},
    // The body rides standard input, read only once the options parse.
    {"mail-record", decision_trace::run_mail_record},
    // Every word, help included, is the verb's own.
    {"style-check", backlog::style_check::run_style_check},
    // The request rides standard input; every word, help included, is the door's own.
    {"fleet-task", +[](Words rest) { return fleet_task::run_door({rest.begin(), rest.end()}); }},
    // Help in any position, also as a flag's value, prints the verb's usage.
    {"component-verdict", +[](Words rest) { return component_update::run_component_verdict(rest); }},
};

// ---- table C: dispatched after the help check ----

constexpr Verb kTableC[] = {
    {"authorized-merge", authorized_merge_arm},
    {"loop", loop_verb_arm},
    {"status", status_verb::run},
    {"state", state_path::run},
    {"compaction", compaction::run_compaction},
    {"bash-census", bash_census::run_bash_census},
    {"session-start-bytes", session_start_bytes::run_session_start_bytes},
    {"session-backfill", session_backfill::run},
    {"mail-teach", mail_teach::run_mail_teach},
    {"announce", announce_read::run_announce},
    {"reclaim", reclaim::run_reclaim},
    {"registry-json", registry_json::run_registry_json},
    {"rename", rename_arm},
    {"fleet-incident", fleet_incident_arm},
    {"resume", resume_arm},
    {"recover", client_verbs::recover::run_recover},
    {"attach", attach::run_attach},
    {"revival-check", revival_check::run_revival_check},
    {"pr-heal", pr_heal_arm},
    {"lead-history", lead_history_arm},
    {"graph-get", graph_get_route::run},
    {"prove-it-verdicts", prove_it_verdicts::run_prove_it_verdicts},
    {"select-read", select_read::run},
    {"spawn-gate", spawn_gate_verb::run_spawn_gate},
    {"provider-cap", provider_cap_arm},
    {"permission-tokens", codex_posture::run_permission_tokens},
    {"spawn-overlay", spawn_overlay::run_spawn_overlay},
    {"spawn-axes", spawn_axes::run_spawn_axes},
    {"report", report_verb::run_report_dispatch},
    {"chats", mail_threads::run_chats},
    {"mail-threads", mail_threads::run_mail_threads},
    {"route-slot", route_slot::run_route_slot},
    {"territory-rows", territory::run_territory_rows},
    {"org-vacancies", org_vacancies::run_org_vacancies},
    {"team-orphans", org_vacancies::run_org_vacancies},
    {"territory-verdict", spawn_gate::run_territory_verdict},
    {"loop-check", loop_check_arm},
    {"review-coverage", review_coverage_arm},
    {"fallback-chain", fallback_chain_arm},
    {"drive-authority", drive_authority_arm},
    {"worker-wake", worker_wake_arm},
    {"logs", logs_arm},
    {"trace", trace_arm},
    {"subscribe", subscribe_arm},
    {"update-journal", update_journal_arm},
    {"adopt", adopt_arm},
    {"restart", restart_run::run_restart_verb},
    {"census", census::components::run_census},
    {"wait", wait::run_wait},
    {"distress-scan", distress::run_distress_scan},
    {"needs", needs::run_needs},
    {"lead-checkin", lead_checkin::run_lead_checkin},
    {"lead-state", lead_state::run_lead_state},
    {"term-state", lead_state::run_lead_state},
    {"lead-shape", lead_shape_arm},
    {"term-shape", lead_shape_arm},
    {"active-backlog-receipt", active_backlog_receipt::run_active_backlog_receipt},
    {"ping", client_verbs::run_ping},
    {"task-context-prepare", task_context::run_prepare},
    {"task-context-show", task_context::run_show},
    {"task-context-stage", task_context::run_stage},
    {"task-context-payload", task_context::run_payload},
    {"task-context-revalidate", task_context::run_revalidate},
    {"task-context-gate", task_context::run_gate},
    {"pr-push", +[](Words rest) { return pr_push::run_push(rest); }},
    {"pr-body-check", +[](Words rest) { return pr_body_check::run(rest); }},
    {"pr-create",
     +[](Words rest) { return pr_create::run_pr_create_verb(std::vector<std::string>(rest.begin(), rest.end())); }},
    {"pr-rebase", +[](Words rest) { return pr_rebase::run_rebase(rest); }},
    {"kill-check", +[](Words rest) { return kill_criteria::run_kill_check({rest.begin(), rest.end()}); }},
    {"judge", blueprint_judge::run_judge},
    // Words after the verb are ignored: the payload on stdin is the whole request.
    {"publish-review", +[](Words) { return publish_review::run_publish_review(); }},
    {"canonical-check", +[](Words) { return canonical_check::run_canonical_check(); }},
    {"honesty-sweep",
     +[](Words rest) { return int(honesty_sweep::run_honesty_sweep({rest.begin(), rest.end()})); }},
    // Words after the verb are ignored: the payload on stdin is the whole request.
    {"release-notes", +[](Words) { return release_notes::run_release_notes(); }},
    {"node-route", +[](Words rest) { return node_route_verb::run_node_route({rest.begin(), rest.end()}); }},
    {"worked-nodes", +[](Words rest) { return worked_nodes::run_worked_nodes({rest.begin(), rest.end()}); }},
    {"verify-evidence", verify_evidence::run_verify_evidence},
    {"board", +[](Words rest) { return org_board::run_board({rest.begin(), rest.end()}); }},
    {"pr-closure-parse", all(org_board::pr_closure::run)},
    {"pr-closure-render", all(org_board::pr_closure::run)},
    {"org-fold", +[](Words rest) { return org_fold::run_org_fold({rest.begin(), rest.end()}); }},
    {"orphan-reap", +[](Words rest) { return orphan_reap::run_orphan_reap({rest.begin(), rest.end()}); }},
    {"team-fold", +[](Words rest) { return org_fold::run_org_fold({rest.begin(), rest.end()}); }},
    {"intel", +[](Words rest) { return intel::run_intel({rest.begin(), rest.end()}); }},
    {"evals-macro", +[](Words rest) { return evals_macro::run_evals_macro({rest.begin(), rest.end()}); }},
    {"lead-rundown", rundown::run_lead_ledger},
    {"term-ledger", rundown::run_lead_ledger},
    {"feed", feed::run_feed_verb},
    {"digest", digest::run_digest},
    {"day", day::run_day},
    {"plugin-install", +[](Words rest) { return plugin_install::run_plugin_install({rest.begin(), rest.end()}); }},
};

constexpr Verb kTableCPending[] = {
    // the client verbs of the daemon conversation
    {"reap", +[](Words rest) { return reap_verb::run_reap(rest, std_streams::out(), std_streams::err()); }},
    // state, registry, journal and sessions
    // spawn, capacity, routing and harness capability
    {"sandbox-probe", sandbox_probe::run_sandbox_probe},
    {"verbs", +[](Words rest) { return harness_verbs::run_verbs(rest); }},
    // pull requests, reviews, evidence and fleet operations
    {"probe-run",
     +[](Words rest) {
       // The main-branch CI proof is a proof of its own, not a plan's probes.
       if (!rest.empty() && rest.front() == "main-ci") return main_ci_proof::run({rest.begin() + 1, rest.end()});
       return acceptance_evidence::run_probe_run({rest.begin(), rest.end()});
     }},
    {"test-run", +[](Words rest) {
       if (!rest.empty() && rest.front() == "builds") return cargo_builds::run({rest.begin() + 1, rest.end()});
       return test_run::run_test_run({rest.begin(), rest.end()});
     }},
    {"roster-reap", +[](Words rest) {
       return roster_reap::run_roster_reap({rest.begin(), rest.end()}, std_streams::out(), std_streams::err(),
                                           {gc::probe_entry_ages, gc_native::apply_active_surface_removal,
                                            gc_sweep::resume_evidence_effect});
     }},
    {"loops", loops_verb::run_loops},
    {"stalls", +[](Words rest) { return stalls::run_stalls({rest.begin(), rest.end()}); }},
    {"notify-watch", +[](Words rest) { return operator_notice::run_notify_watch_verb({rest.begin(), rest.end()}); }},
};

// A line behind one for the same word in an earlier table could never answer.
static_assert(entry::disjoint(kTableC, kTableCPending), "a table C verb is also listed as not built");
static_assert(entry::disjoint(kTableB, kTableC) && entry::disjoint(kTableB, kTableCPending),
              "a table C word is shadowed by table B");

std::optional<int> run_table(std::span<const Verb> real, std::span<const Verb> waiting,
                             const std::vector<std::string>& args) {
  if (const Verb* v = entry::find(real, args[0])) return v->handler.call(args);
  if (const Verb* v = entry::find(waiting, args[0])) return v->handler.call(args);
  return std::nullopt;
}

}  // namespace

int run(std::vector<std::string> args) {
  if (args.empty()) {
    usage::print_help();
    return 0;
  }
  const std::string& word = args[0];
  Words rest = Words(args).subspan(1);

  // Table A: help and version.
  if (word == "-h" || word == "help" || word == "--help") {
    usage::print_help();
    return 0;
  }
  if (word == "-V" || word == "version" || word == "--version") {
    version::print_version(json_output::requested(rest));
    return 0;
  }
  if (auto code = run_table(kTableB, {}, args)) return *code;
  if (auto code = usage::maybe_print_usage(word, rest)) return *code;
  if (auto code = run_table(kTableC, kTableCPending, args)) return *code;
  if (auto pointer = usage::retired_verb_pointer(word)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(pointer->size()), pointer->data());
    return 2;
  }
  return routing::run_client_verb(word, rest);
}

bool serves(const std::string& word) {
  if (word == "-h" || word == "help" || word == "--help" || word == "-V" || word == "version" || word == "--version")
    return true;
  for (std::span<const Verb> table :
       {std::span<const Verb>(kTableB), std::span<const Verb>(kTableC), std::span<const Verb>(kTableCPending)})
    if (const Verb* v = entry::find(table, word)) return v->handler.shape != entry::Handler::Shape::pending;
  if (usage::retired_verb_pointer(word)) return false;
  return request::is_client_verb(word);
}

}  // namespace jiv::dispatch
