// The live side of the worker wake pass: the stores it reads, the services
// it asks, the children it runs, and the verb.

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claims/store/claim_db.h"
#include "claims/store/classify.h"
#include "config/agents_config/agents_config.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_loaded.h"
#include "evidence/scrape/scrape.h"
#include "evidence/truth_probe/truth_probe.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "loops/lead/lead_filters.h"
#include "loops/wake/worker_wake.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "pr_status/door/status_cache.h"
#include "registry/state/decode.h"
#include "session/lifecycle/session_transcripts.h"

namespace jiv::worker_wake {

namespace fs = std::filesystem;

namespace {

// Upper bound on one session's truth probe, so a session that does not answer holds the pass up
// for ten seconds at most.
constexpr std::chrono::seconds kProbeLimit{10};

// The append seam and `read_inputs` both take the path from here; if they disagreed, a wake would
// be written where the next pass does not look.
fs::path journal_of(const fs::path& home) { return home / "events.jsonl"; }

// Keeps three outcomes apart: an error when the store cannot be read, an empty optional when the
// key has no record, and a view otherwise. The state is worked out at read time with a pid probe.
Result<std::optional<ClaimView>, std::string> read_claim(const std::string& key) {
  auto rec = claim_store::read(key, std::nullopt);
  if (!rec) return Err(rec.error());
  if (!*rec) return std::optional<ClaimView>();
  auto [claim_state, basis] = claims_classify::classify_with_basis_and_exclusivity(
      **rec, std::nullopt, [](std::int64_t pid) { return claims::probe_pid(pid); },
      claims_classify::Exclusivity::Unknown, nullptr);
  return std::optional<ClaimView>(ClaimView{claim_state, (*rec)->holder, (*rec)->session_id});
}

// An error means that the child gave no result to judge. A child that exits non-zero is still a
// `ChildRun`, so the caller reads its status and output.
Result<ChildRun, std::string> run_jiv(const std::vector<std::string>& argv, std::uint64_t secs) {
  if (argv.empty()) return Err(std::string("no program to run"));
  // The pass names the program "jiv"; the one the system runs for it is the configured one.
  bounded_cmd::Command cmd(argv.front() == "jiv" ? scrape::jiv_bin() : argv.front(),
                           std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), secs);
  if (!ran) return Err(ran.error().message());
  // `argv[2]` is the subcommand: for {"jiv", "agents", "resume", ...} the text starts "resume
  // timed out after". Shorter commands are named by their program.
  if (ran->timed_out) return Err(fmt::format("{} timed out after {}s", argv.size() > 2 ? argv[2] : argv[0], secs));
  // A child without an exit code is reported as -1, which cannot pass for the success status 0.
  return ChildRun{ran->exit_code().value_or(-1), text::utf8_lossy(ran->out), text::utf8_lossy(ran->err)};
}

}  // namespace

// `agents_home` matters to `append_event` alone; the other seams work from their own arguments.
Seams live_seams(const fs::path& agents_home) {
  Seams s;
  s.now_ms = [] { return watch_expiry::now_ms(); };
  s.held_keys = [](const fs::path& cwd) { return loop_lead::turned_off_switches(cwd); };
  // An unset or non-integer setting comes back as none, which `idle_threshold_ms` turns into the
  // default of 900 s.
  s.idle_setting_secs = [](const fs::path& cwd) -> std::optional<std::int64_t> {
    auto v = agents_config::config_lookup(cwd, {"recovery", "idle_threshold_seconds"});
    return v ? v->as_integer() : std::nullopt;
  };
  s.claim = read_claim;
  s.find_transcript = [](const std::string& sid) { return context_run::session_transcript(sid, "codex"); };
  s.pr_facts = [](std::int64_t pr, const fs::path& cwd) -> Result<Json, std::string> {
    // The machine-wide status cache answers from a live row of the PR's head or
    // recomputes it; a status that cannot be read never lets a wake through.
    if (pr <= 0) return Err(std::string("no pull request number"));
    // The cast to unsigned relies on the check above: a negative number would turn into a huge
    // one.
    const auto answer = pr_status::cache::cached_status(cwd.string(), static_cast<std::uint64_t>(pr), false, std::nullopt);
    if (!answer.value.is_object()) {
      std::string why = "PR status unreadable";
      // The notes are chained onto the reason, as in "PR status unreadable; first note; second
      // note".
      for (const auto& n : answer.notes) why += "; " + n;
      return Err(std::move(why));
    }
    return answer.value;
  };
  s.probe = [](const std::string& sid) -> std::optional<Liveness> {
    auto p = truth_probe::family1_truth_probe_with_timeout(sid, kProbeLimit);
    if (!p) return std::nullopt;
    return Liveness{p->reachability, p->basis};
  };
  s.loaded_ids = [] { return codex_inject::loaded_thread_ids(); };
  // An unacknowledged start counts as sent, so the pass goes on to the lead's notice and the
  // journal as it does for a confirmed one.
  s.turn_start = [](const std::string& sid, const std::string& message) -> Result<void, std::string> {
    auto r = codex_inject::deliver_via_codex_daemon(sid, message);
    if (r || r.error().text == "turn-start-unacked") return {};
    return Err(r.error().debug());
  };
  s.run = run_jiv;
  // The home is captured by value because the seam outlives this function's parameter.
  s.append_event = [home = agents_home](const Json& data) -> Result<void, std::string> {
    Json fields = Json::object();
    // `data` must hold all five keys, since indexing a const JSON object does not create a missing
    // one. The list also sets the order in which the fields are added to the event.
    for (const char* key : {"session_id", "node", "last_activity_ms", "via", "process_epoch"}) fields[key] = data[key];
    auto r = events::EventEmitter(journal_of(home), "daemon").emit_fields("worker_wake", std::move(fields));
    if (!r) return Err(r.error().message());
    return {};
  };
  return s;
}

// The pass works on what is gathered here and sees no later change to the stores. One failed read
// gives up the whole pass, so rows are not judged on partial inputs.
Result<Inputs, std::string> read_inputs(const fs::path& agents_home, std::int64_t now_ms) {
  Inputs in;
  auto reg = state::load_registry(agents_home / "registry.json");
  if (!reg) return Err(reg.error().message());
  in.rows = std::move(reg->agents);
  // The graph is placed from the parent: for "state/agents" the root is "state". A bare name such
  // as "agents" has no parent path and serves as its own root.
  const fs::path root = agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
  backlog::RowQuery q;
  // These are the node fields asked for; a rule that reads another one needs it added here.
  q.fields = std::vector<std::string>{"id", "status", "sessions", "pr_number", "spawned_by_session", "source_session_id"};
  auto nodes = graph_store::read_rows_where(state_layout::place(root, "graph.json"), q);
  if (!nodes) return Err(nodes.error().message());
  in.nodes = std::move(*nodes);
  auto evidence = watch_expiry::read_evidence_since(agents_home, now_ms, kEvidenceLookbackMs);
  if (!evidence) return Err(evidence.error());
  in.evidence = std::move(*evidence);
  // A journal that cannot be read ends the pass. Taken as empty, it would make episodes that were
  // already woken look new.
  auto journal = event_store::journal_text_checked(journal_of(agents_home),
                                                   event_store::EventQuery::of_types({"worker_wake"}));
  if (!journal) return Err(journal.error().message());
  in.journal = std::move(*journal);
  return in;
}

// The clock reading handed to `read_inputs` is the end of the evidence window.
Result<std::uint64_t, std::string> run_pass(const fs::path& agents_home, bool dry_run) {
  const Seams seams = live_seams(agents_home);
  auto in = read_inputs(agents_home, seams.now_ms());
  if (!in) return Err(in.error());
  return run_pass_over(*in, dry_run, seams, std::cout, std::cerr);
}

// Exits with 2 for wrong arguments, 1 for a pass that ended in an error and 0 otherwise, even when
// no row was eligible.
int run_dry_run(const std::vector<std::string>& args, const fs::path& agents_home) {
  // Checked before anything is read, so a mistyped call does no work.
  if (args.size() != 1 || args[0] != "--dry-run") {
    std::cerr << "usage: jiv-agents worker-wake --dry-run\n";
    return 2;
  }
  auto r = run_pass(agents_home, true);
  if (!r) {
    std::cerr << "worker-wake: " << r.error() << "\n";
    return 1;
  }
  std::cout << "worker-wake: eligible=" << *r << " dry-run=true\n" << std::flush;
  return 0;
}

}  // namespace jiv::worker_wake
