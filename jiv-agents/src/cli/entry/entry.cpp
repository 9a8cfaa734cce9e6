#include "cli/entry/entry.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <string_view>
#include <type_traits>

#include "backlog/gates/install.h"
#include "backlog/orphan_plans/orphan_plans.h"
#include "base/text/text.h"
#include "cli/entry/terminal_vocab.h"
#include "resume/pane_rebind/pane_rebind.h"
#include "cli/entry/backlog_verb.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude_bg/bg_ask.h"
#include "evals/arm/evals_arm.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "evals/trend/trend.h"
#include "claims/store/takeover.h"
#include "board/org/threaded.h"
#include "board/pr_reads/pr_reads.h"
#include "claims/verbs/session_witness.h"
#include "evidence/truth_probe/truth_probe.h"
#include "gates/surface_check/surface_check.h"
#include "fleet/census/census_verb.h"
#include "home/state_migrate/keeper_census.h"
#include "mail/inject/transports.h"
#include "gc/native/gc_native.h"
#include "github/facts_cache/facts_cache.h"
#include "harness/reader/client.h"
#include "home/paths/paths.h"
#include "intel/corrections/verify.h"
#include "hooks/entry/dispatch.h"
#include "journal/events/switch_journal.h"
#include "mail/inject/hold_verb.h"
#include "mail/notify_self/mail_notify_self.h"
#include "needs/questions/intake.h"
#include "needs/questions/question_clear.h"
#include "pr/worktree/worktree.h"
#include "pr_watch/park/park.h"
#include "pr_watch/verb/pr_watch.h"
#include "pr_watch/sync/sync_canonical.h"
#include "registry/worktree_verdict/worktree_verdict.h"
#include "registry/doors/pending_session_row.h"
#include "plans/wave/wave.h"
#include "registry/doors/registry_commit.h"
#include "journal/events/events.h"
#include "session/first_check/birth_record.h"
#include "session/first_check/first_check.h"
#include "pr_status/door/run_door.h"
#include "needs/inbox/need_sources.h"
#include "session/context_hooks/context_run.h"
#include "spawn/dispatch/launch_workdir.h"
#include "harness/leaves/harness_leaves.h"

namespace jiv::entry {

// The links from lower areas up to the ones that serve them, for every verb that
// may reach them. The state-root probe needs none of them and runs before they are
// made: each lives in another part of the program, and the cheapest verb, run on
// every turn, would pay a page of each at start for nothing.
void wire_process() {
  // Every node-row write of this program meets the backlog's write gates.
  backlog::gates::install();
  // Rows this process removes from the registry are retired in their harness too.
  gc_native::install_surface_remover();
  // A Claude ask that no socket reaches asks the session truth probe why.
  claude_ask::set_truth_state(&truth_probe::family1_truth_state);
  // Its typed delivery is the mail transport, which proves the landing from the transcript.
  claude_ask::set_control_sock_delivery(&mail_inject::ask_control_sock_delivery);
  // A claim whose session the registry cannot settle is asked of the same probe.
  claim_verbs::set_truth_reachability(&truth_probe::reachability_within);
  // The board asks it about every claim holder and driving agent.
  org_board::set_truth_probe(&truth_probe::family1_truth_probe_many_measured_within);
  // Its needs source is the needs inbox's collection.
  org_board::set_needs_collect([](const std::filesystem::path& home, const std::vector<std::filesystem::path>& journals,
                                  const std::filesystem::path& ledger, std::uint64_t since, std::uint64_t floor,
                                  const std::filesystem::path& cwd) {
    json_text::Json rows = json_text::Json::array();
    for (const auto& item : needs::collect_needs_items(home, journals, ledger, since, floor, cwd))
      rows.push_back(item.to_json());
    return rows;
  });
  // Its merge gates are the PR status door's status reads.
  org_board::pr_reads::set_status_door([](const json_text::Json& request) {
    auto a = pr_status::cache::run_door("status-read", request);
    return org_board::pr_reads::StatusDoorAnswer{a.code, std::move(a.stdout_text), std::move(a.stderr_text)};
  });
  // The state relocation waits on stale keepers as the full census judges them.
  state_migrate::set_census(&census::components::relocation_census);
  // A parent's node claim may move to the child it spawned, at birth and on the child's acquire.
  claims::set_takeover_hook(&first_check::take_parent_claim);
  events::set_birth_recorder(&first_check::record_envelope);
  events::journal_switch_uses();
}

namespace {

// A fast verb that runs with the process wired.
template <auto run>
int wired(Words rest) {
  wire_process();
  if constexpr (std::is_invocable_v<decltype(run), Words>)
    return run(rest);
  else
    return run();
}

// The first fast tier: verbs that harnesses and agents call on every turn run
// here, before any runtime or dispatcher exists. Add a verb with one line.
constexpr Verb kFastVerbs[] = {
    {"state-root", +[]() { return agents_config::run_state_root_probe({}); }},
    {"registry-commit", wired<registry_commit::run>},
    {"pending-session-row", wired<pending_session_row::run>},
    {"launch-workdir", wired<launch_workdir::run_launch_workdir>},
    {"backlog", wired<run_backlog>},
    {"question-intake", wired<question_intake::run_question_intake>},
    {"question-clear", wired<question_clear::run_question_clear>},
    {"context-run", context_hooks::run_context_run},
    {"terminals", terminal_vocab::run_terminals},
    {"pane-rebind", pane_rebind::run},
    {"hook",
     +[](Words rest) {
       wire_process();
       return hook::dispatch(std::vector<std::string>(rest.begin(), rest.end()));
     }},
    {"mail-notify-self", mail_notify_self::run},
    {"gh-cache", +[]() { return gh_cache::run(); }},
    {"pr-worktree", +[]() { return pr_worktree::run(); }},
    {"mail-hold",
     +[](Words rest) {
       wire_process();
       return mail_hold::run_mail_hold(std::vector<std::string>(rest.begin(), rest.end()));
     }},
    {"surface-check", +[](Words rest) { return surface_check::run_surface_check({rest.begin(), rest.end()}); }},
    {"sync-canonical", +[]() { return sync_canonical::run_sync_canonical_verb(); }},
    {"worktree-reapable",
     +[](Words rest) {
       wire_process();
       return worktree_verdict::run_client({rest.begin(), rest.end()});
     }},
    {"wave", +[](Words rest) { return wave::run({rest.begin(), rest.end()}, std::cout, std::cerr); }},
    {"evals-attempt", +[](Words rest) { return eval_attempt::run_evals_attempt({rest.begin(), rest.end()}); }},
    // The conformance verbs: the door router takes the verb word with the rest.
    {"harness-beat", all(+[](Words whole) { return harness_reader::transport_doors({whole.begin(), whole.end()}); })},
    {"harness-probe", all(+[](Words whole) { return harness_reader::transport_doors({whole.begin(), whole.end()}); })},
    {"harness-matrix", all(+[](Words whole) { return harness_reader::transport_doors({whole.begin(), whole.end()}); })},
    {"backlog-orphan-plans",
     +[](Words rest) { return backlog::orphan_plans::run_orphan_plans({rest.begin(), rest.end()}); }},
    {"harness-roster", +[](Words rest) { return harness_roster::run_harness_roster(rest); }},
};

// The second fast tier: matched after the first, still run synchronously.
constexpr Verb kLateFastVerbs[] = {
    {"pr-park", wired<pr_park::run>},
    {"pr-watch", wired<pr_watch::run>},
    {"evals-arm", +[](Words rest) { return evals_arm::run_evals_arm({rest.begin(), rest.end()}); }},
    {"evals-trend", +[](Words rest) { return evals_trend::run_evals_trend({rest.begin(), rest.end()}); }},
    {"corrections-verify", +[](Words rest) { return corrections_verify::run({rest.begin(), rest.end()}); }},
};

// A line behind one for the same word in an earlier table could never answer.
static_assert(disjoint(kFastVerbs, kLateFastVerbs),
              "a late fast verb is shadowed by the first tier");

std::optional<int> run_tier(std::span<const Verb> real, std::span<const Verb> waiting,
                            const std::vector<std::string>& args) {
  if (const Verb* v = find(real, args[0])) return v->handler.call(args);
  if (const Verb* v = find(waiting, args[0])) return v->handler.call(args);
  return std::nullopt;
}

}  // namespace

int Handler::call(const std::vector<std::string>& args) const {
  Words whole(args);
  Words rest = whole.empty() ? whole : whole.subspan(1);
  switch (shape) {
    case Shape::rest:
      return words_fn(rest);
    case Shape::all:
      return words_fn(whole);
    case Shape::none:
      return none_fn();
    case Shape::rest_home: {
      auto home = paths::AgentsHome::from_env();
      return home_fn(rest, home);
    }
    case Shape::pending:
      return refuse_pending(args.empty() ? std::string() : args[0], missing);
  }
  return 1;
}

const Verb* find(std::span<const Verb> table, const std::string& word) {
  for (const auto& v : table) {
    size_t n = std::strlen(v.word);
    if (n == word.size() && n > 0 && std::memcmp(v.word, word.data(), n) == 0) return &v;
  }
  return nullptr;
}

// A line found in a table decides: a word waiting for its subsystem is not
// served, whichever table holds it.
static std::optional<bool> built_in(std::span<const Verb> table, const std::string& word) {
  if (const Verb* v = find(table, word)) return v->handler.shape != Handler::Shape::pending;
  return std::nullopt;
}

bool serves(const std::string& word) {
  for (std::span<const Verb> table : {std::span<const Verb>(kFastVerbs), std::span<const Verb>(kLateFastVerbs)})
    if (auto built = built_in(table, word)) return *built;
  return dispatch::serves(word);
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    if (!text::valid_utf8(args[i])) {
      std::fprintf(stderr, "jiv-agents: argument %zu is not valid UTF-8\n", i + 1);
      return 2;
    }
  }
  if (!args.empty()) {
    if (auto code = run_tier(kFastVerbs, {}, args)) return *code;
  }
  wire_process();
  if (!args.empty()) {
    // The second tier runs after the first; no runtime is ever built for it, since
    // the dispatcher below drives its own blocking client.
    if (auto code = run_tier(kLateFastVerbs, {}, args)) return *code;
  }
  return dispatch::run(std::move(args));
}

}  // namespace jiv::entry
