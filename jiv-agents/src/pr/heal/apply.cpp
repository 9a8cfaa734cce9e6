/*
 * Walks all open pull requests of one repository and tries to bring each to green by a rebase, a
 * rerun follow-up or a pass of the drive loop. Pass::run() first loads what the pass compares
 * against (worktrees, journal keys, last sweep states), then hands each pull request to one(),
 * which ends its turn at the first reason to skip or passes it on to rebase() and heal().
 * Counters, the worst status so far and the journal rows build up in the Pass object; after the
 * loop, unknown failures become fleet tasks and a tick event and a summary line close the pass. A
 * dry run prints what it would do and journals no row per pull request. The free functions at the
 * end look up worktrees, claims and tasks and combine statuses.
 */
#include "pr/heal/apply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "claims/store/lease.h"
#include "feed/fleet_task/fleet_task.h"
#include "graph/nodes/node_branch.h"
#include "home/paths/paths.h"
#include "journal/event_rows/event_rows.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "loopcheck/coverage/awaiting_merge.h"
#include "pr/heal/journal.h"
#include "pr/heal/run_one.h"
#include "pr/heal/signatures.h"
#include "pr/heal/internal/text_of.h"
#include "pr/heal_extract/heal_extract.h"
#include "pr/heal_sweep/heal_sweep.h"
#include "pr/push/gh_api_pages.h"
#include "pr/push/gh_checks.h"
#include "pr/push/run_labeled.h"

namespace jiv::heal {

namespace fs = std::filesystem;
using json_text::Json;
using namespace std::chrono_literals;
using internal::kLabel;
using internal::lower;
using internal::text_at;

namespace {

// Counts over the whole pass, not per pull request, and failed attempts use it up too.
constexpr int kMaxRebases = 6;

// Orders statuses by weight, not by number: 0, then 2 (a run still in flight), then 1 (still red),
// then everything else.
int rank(int status) {
  if (status == 0) return 0;
  if (status == 2) return 1;
  if (status == 1) return 2;
  return 3;
}

// A suspect claim counts as held too, so doubt about a worker stops the healer just as a live one
// does.
bool held(claims::ClaimState s) { return s == claims::ClaimState::Live || s == claims::ClaimState::Suspect; }

// An empty setting means none was given, and the callees receive nullopt instead of an empty path.
std::optional<fs::path> claims_root_of(const Args& a) {
  if (a.claims_root.empty()) return std::nullopt;
  return fs::path(a.claims_root);
}

// A failure without a known signature, collected by heal() and filed only after the loop.
// rerun_key is "sha:run id" and stays empty when the check's link names no run.
struct Unknown {
  std::string pr, check, branch;
  std::optional<std::string> rerun_key;
};

// The state of one pass over one root.
class Pass {
 public:
  // The emitter is built from journal_, so journal_ has to stay declared before emitter_: members
  // are initialised in declaration order. a_ is a reference, so the caller's Args must outlive the
  // Pass.
  Pass(const Args& a, bool dry_run, Io io)
      : a_(a), dry_(dry_run), io_(io), journal_(journal_path(a.events_file)), emitter_(journal_, "pr-heal") {}

  int run();

 private:
  void count(const std::string& word) { ++counters_[word]; }
  // Counts `word` and journals its row (outside a dry run).
  void outcome(const std::string& word, const std::string& pr, const std::string& reason,
               const std::string& action = {}) {
    // Counting comes before the dry-run test, so the summary and the tick of a dry run still show
    // the skips.
    count(word);
    if (dry_) return;
    Json data = Json::object();
    data["pr"] = pr;
    data["action"] = action.empty() ? word : action;
    data["reason"] = reason;
    // A row that fails to land is reported and the pass goes on.
    if (auto r = emitter_.emit_fields("pr_heal_pr", data); !r)
      io_.err << "pr-heal: the pr_heal_pr row for PR " << pr << " did not land: " << r.error().message() << "\n";
  }
  // Has the same effect as fold_status(status_, 1): 0 and 2 become 1, while 3 and 4 stay.
  void raise_to_one() {
    if (status_ == 0 || status_ == 2) status_ = 1;
  }
  std::optional<fs::path> worktree_of(const std::string& branch) const {
    for (const auto& [b, p] : worktrees_)
      if (b == branch) return p;
    return std::nullopt;
  }
  void one(const heal_sweep::SweepEntry& e);
  bool rebase(const heal_sweep::SweepEntry& e, const PrFacts& facts, const std::string& trigger);
  void flake_follow_up(const std::string& head);
  void heal(const heal_sweep::SweepEntry& e, const PrFacts& facts, const std::optional<Json>& listed_rows);
  void rebase_conflict(const std::string& pr, const std::string& branch, const std::string& err);
  void unknown_escalation();

  const Args& a_;
  const bool dry_;
  Io io_;
  const fs::path journal_;
  const events::EventEmitter emitter_;
  Clock::time_point deadline_;
  Counters counters_;
  // acted_ lists a pull request twice when one drive both reran checks and healed it. pass_keys_
  // holds the reruns of this pass, journal_keys_ those already in the journal when it began.
  std::vector<std::string> acted_, pass_keys_, journal_keys_;
  std::vector<Unknown> unknowns_;
  int rebases_ = 0;
  int status_ = 0;
  // The outer optional tells whether main was asked yet, the inner one whether it could be read. A
  // failed read is thus remembered and not repeated for each pull request.
  std::optional<std::optional<std::vector<std::string>>> main_red_;
  bool note_printed_ = false;
  std::map<std::string, heal_sweep::PrSweepState> new_states_, last_states_;
  std::vector<std::pair<std::string, fs::path>> worktrees_;
  // Flakes already journaled, as "sha:run id:check name", so one rerun is not recorded again.
  std::set<std::string> guards_;
};

int Pass::run() {
  const auto start = Clock::now();
  // gh fills in {owner} and {repo} from the repository of the working directory. Without this list
  // there is nothing to walk, and the pass ends before any tick event.
  auto pages = pr_push::gh_api_pages(a_.gh, a_.cwd, "repos/{owner}/{repo}/pulls?state=open&per_page=100");
  if (!pages) {
    io_.err << "pr-heal: " << text::visible_controls(pages.error()) << "\n";
    return 4;
  }
  worktrees_ = worktrees_by_branch(a_.git, a_.cwd);
  journal_keys_ = event_rows::journal_rerun_keys(journal_);
  guards_ = journal_flake_guards(event_store::journal_text(journal_, {"pr_heal_flake"}));
  last_states_ = heal_sweep::last_sweep_states(journal_, a_.cwd.string());
  // The caller's deadline wins; otherwise the pass has 480 seconds from its start. This has to be
  // set before the loop, since one() and the drives read it.
  deadline_ = a_.deadline.value_or(start + 480s);
  for (const auto& e : heal_sweep::open_pr_sweeps(*pages)) one(e);

  // Runs after the loop so that reruns journaled during this pass are taken into account.
  if (!dry_) unknown_escalation();
  TickFacts t;
  t.counters = counters_;
  t.unknown = unknowns_.size();
  t.dry_run = dry_;
  t.rerun_keys = pass_keys_;
  t.elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  t.acted_prs = acted_;
  t.states = new_states_;
  emit_tick_event(a_, t, io_.err);
  std::vector<std::string> skipped;
  // Only the skip words are listed, without their prefix: two counts of skip_outside print as
  // "outside=2".
  for (const auto& [word, n] : counters_)
    if (word.starts_with("skip_")) skipped.push_back(fmt::format("{}={}", word.substr(5), n));
  auto n = [&](const char* word) { return counters_.count(word) ? counters_.at(word) : 0; };
  io_.out << fmt::format("pr heal: seen={} healed={} unknown={} skipped={}\n", n("seen"), n("healed"), unknowns_.size(),
                         text::join(skipped, ","));
  return status_;
}

void Pass::one(const heal_sweep::SweepEntry& e) {
  const std::string& pr = e.number;
  count("seen");
  // Once time is up the remaining pull requests are still walked, each counted as seen and
  // recorded as skipped.
  if (Clock::now() >= deadline_) {
    outcome("skip_deadline", pr, "the drive budget for this root is spent");
    return;
  }
  std::optional<Json> rows;
  std::optional<std::string> digest;
  if (e.head) {
    // A failed read is not an error here. It leaves no digest, so the unchanged shortcut cannot
    // apply and the pull request takes the full path.
    if (auto read = pr_push::read_checks(a_.gh, a_.cwd, *e.head)) {
      rows = std::move(*read);
      digest = heal_sweep::checks_digest(*rows);
      // Stored before any skip is decided, so the tick also carries the state of pull requests
      // left alone this time.
      if (digest) new_states_[pr] = heal_sweep::PrSweepState{*e.head, *digest};
    }
  }
  if (!dry_ && e.head && digest) {
    auto last = last_states_.find(pr);
    const bool same = last != last_states_.end() && last->second.head == *e.head && last->second.digest == *digest;
    // Only an explicit false is a conflict. A missing or null value, which GitHub gives while it
    // is still working out mergeability, is not.
    const bool conflicting = e.pr.contains("mergeable") && e.pr["mergeable"].is_boolean() && !e.pr["mergeable"].get<bool>();
    std::string base;
    if (auto b = e.pr.find("base"); b != e.pr.end()) base = text_at(*b, "ref");
    // Any pull request holding the slot of this base turns the shortcut off, not just this one.
    const bool slot = merge_slot_holder_pr(base, claims_root_of(a_), a_.cwd).has_value();
    // Keys begin with the head sha, so a match means a rerun of this very commit was journaled and
    // flake_follow_up() still has to look at its result.
    const bool rerun_pending = std::any_of(journal_keys_.begin(), journal_keys_.end(),
                                           [&](const std::string& k) { return k.starts_with(*e.head + ":"); });
    if (same && !conflicting && !slot && !rerun_pending) {
      io_.out << "skip unchanged: head sha and checks digest match the last sweep\n";
      outcome("skip_unchanged", pr, "head sha and checks digest match the last sweep");
      return;
    }
  }
  io_.out << "\u2500\u2500 PR " << pr << "\n";
  auto facts = read_pr(a_, pr);
  if (!facts) {
    io_.err << "pr-heal: " << text::visible_controls(facts.error()) << "\n";
    outcome("skip_read_error", pr, first_line(facts.error()));
    // A read error outranks 0, 1 and 2 but leaves an earlier 3 or 4 in place.
    if (status_ < 3) status_ = 4;
    return;
  }
  if (facts->outside) {
    outcome("skip_outside", pr, *facts->outside);
    return;
  }
  // A branch name can carry several node ids, and one held claim among them is enough to leave the
  // pull request to its worker.
  for (const auto& node : node_branch::node_ids(facts->head_ref)) {
    const std::string key = "node:" + node;
    auto [state, record] = claims::status(key, claims_root_of(a_));
    if (!held(state)) continue;
    const std::string holder = record ? record->holder : std::string();
    io_.out << "skip claim_held: " << key << " is held by " << text::visible_controls(holder)
            << "; the healer never pushes under a live worker\n";
    outcome("skip_claim_held", pr, key + " held by " + holder);
    return;
  }
  std::optional<std::string> trigger;
  // A conflict is tested first, so a conflicting pull request that also holds the slot is reported
  // as conflicting. The slot counts as a trigger only when its holder is this very number.
  if (facts->mergeable == false) {
    trigger = "conflicting";
  } else if (auto holder = merge_slot_holder_pr(facts->base_ref, claims_root_of(a_), a_.cwd);
             holder && std::to_string(*holder) == pr) {
    trigger = "merge-slot";
  }
  // A false return means the push verb failed for a reason other than a conflict, and the failing
  // checks are then still worth a look.
  if (trigger && rebase(e, *facts, *trigger)) return;
  if (!dry_) flake_follow_up(facts->head_sha);
  // The checks read earlier are reused only if the head has not moved since the listing; rows of
  // an older commit would describe the wrong code.
  heal(e, *facts, facts->head_sha == e.head.value_or("") ? rows : std::nullopt);
}

// Whether the pull request's turn ended.
bool Pass::rebase(const heal_sweep::SweepEntry& e, const PrFacts& facts, const std::string& trigger) {
  const std::string& pr = e.number;
  auto tree = worktree_of(facts.head_ref);
  if (!tree) {
    io_.out << "skip no_worktree: no checkout on branch " << text::visible_controls(facts.head_ref)
            << "; the rebase runs from the PR's own worktree\n";
    outcome("skip_no_worktree", pr, "rebase trigger, no worktree");
    return true;
  }
  if (rebases_ >= kMaxRebases) {
    io_.out << "skip rebase_budget: " << rebases_ << " rebases already this run\n";
    outcome("skip_rebase_budget", pr, "the per-run rebase budget is spent");
    return true;
  }
  // Leaves the budget untouched, so a dry run can announce more rebases than a real pass would
  // start.
  if (dry_) {
    io_.out << "would rebase: PR " << pr << " (" << trigger << ")\n";
    count("would_rebase");
    return true;
  }
  ++rebases_;
  // A copy, because a_ is shared and const: the time limit is to come from the pass deadline even
  // when the caller set none.
  Args timing = a_;
  timing.deadline = deadline_;
  auto r = pr_push::run_labeled(kLabel, seam_bin(a_.bin_dir, "jiv"), {"do", "pr", "push"}, *tree,
                                command_timeout(timing));
  // No result at all, as opposed to the verb running and exiting non-zero, which is handled
  // further down.
  if (!r) {
    io_.out << "skip rebase_failed: the push verb refused (" << text::visible_controls(r.error())
            << "); falling through to the heal path\n";
    outcome("skip_rebase_failed", pr, r.error());
    return false;
  }
  if (r->success) {
    auto [before, after] = behind_numbers(r->out);
    io_.out << "rebased: PR " << pr << " " << trigger << " behind " << before << " -> " << after << "\n";
    outcome("rebased", pr, fmt::format("{}; behind {} -> {}", trigger, before, after));
    acted_.push_back(pr);
    // The key must match the one rebase_conflict() files under, letter for letter, or the task
    // stays open after the conflict is gone.
    if (auto closed = fleet_task::close(questions_store(a_.events_file), "heal", "PR " + pr + " rebase conflict",
                                        a_.cwd.string(), "rebased", "heal");
        !closed)
      io_.err << "pr-heal: task close refused: " << closed.error() << "\n";
    return true;
  }
  // Relies on the wording of the push verb's message. If that text changes, conflicts are taken
  // for ordinary failures and fall through to heal().
  if (r->err.find("not safely rebasable") != std::string::npos) {
    rebase_conflict(pr, facts.head_ref, r->err);
    return true;
  }
  const std::string why = first_line(r->err);
  io_.out << "skip rebase_failed: the push verb refused (" << text::visible_controls(why)
          << "); falling through to the heal path\n";
  outcome("skip_rebase_failed", pr, why);
  return false;
}

void Pass::rebase_conflict(const std::string& pr, const std::string& branch, const std::string& err) {
  const std::string files = conflict_files(err);
  io_.out << "skip rebase_conflict: PR " << pr << " conflicts rebasing onto origin/main; the owner decides\n";
  outcome("skip_rebase_conflict", pr, files);
  const std::string key = "PR " + pr + " rebase conflict";
  std::string hint = "resolve by hand, then re-run `jiv do pr push`";
  // Cuts the advice out of the message: from behind the first "). " up to the next one, or to the
  // end if there is none. "Stopped (a.py). Merge by hand). More" gives "Merge by hand". Without
  // the mark the default hint stays.
  if (auto first = err.find("). "); first != std::string::npos) {
    auto rest = err.substr(first + 3);
    // The output's own line end is not part of the advice.
    hint = internal::trimmed(rest.substr(0, rest.find("). ")));
  }
  const std::string text =
      "heal: " + key + " onto origin/main" + (files.empty() ? std::string() : " in: " + files) + ". " + hint;
  // A branch that already merges main is sent to the push verb, any other to the rebase verb.
  const std::string repro = err.find("already merges origin/main") != std::string::npos ? "jiv do pr push --pr " + pr
                                                                                       : "jiv do pr rebase " + pr;
  if (file_task(a_, key, text, repro, branch, io_.err))
    io_.out << "escalated: PR " << pr << " rebase conflict is now a fleet task\n";
}

// Looks at reruns journaled for this commit and records those that came back without a failure as
// flakes.
void Pass::flake_follow_up(const std::string& head) {
  std::vector<std::string> run_ids;
  for (const auto& k : journal_keys_) {
    auto colon = k.find(':');
    // Splits "sha:run id" at the first colon and keeps the run ids of this head only.
    if (colon != std::string::npos && k.substr(0, colon) == head) run_ids.push_back(k.substr(colon + 1));
  }
  if (run_ids.empty()) return;
  auto rows = pr_push::read_checks_rows(a_.gh, a_.cwd, head);
  if (!rows) return;
  Json all = Json::array();
  for (auto& r : *rows) all.push_back(r);
  const auto key = origin_slug_key(a_);
  static const regex::Regex node_re = *regex::Regex::compile(R"(\b[a-z]+-[0-9a-f]{4,}\b)");
  for (const auto& id : run_ids) {
    auto selected = detect_flakes(all, id);
    // One failed or cancelled row means the rerun did not clear the failure, so nothing from that
    // run is recorded as a flake.
    const bool red = std::any_of(selected.begin(), selected.end(), [](const Json& r) {
      auto b = lower(text_at(r, "bucket"));
      return b == "fail" || b == "cancel";
    });
    if (selected.empty() || red) continue;
    for (const auto& row : selected) {
      if (!row.contains("name") || !row["name"].is_string()) continue;
      const std::string name = row["name"].get<std::string>();
      const std::string guard = head + ":" + id + ":" + name;
      if (guards_.count(guard)) continue;
      // Starts from the check's name and prefers something more precise from the job log: the
      // first pytest id, else the first cargo test, else the shards.
      std::string test = name;
      if (auto job = pr_push::job_id(text_at(row, "link"))) {
        const std::string log = strip_timestamps(cached_job_log(a_, key, *job));
        if (auto ids = extract::pytest_nodeids(log); !ids.empty()) test = ids.front();
        else if (auto names = extract::cargo_test_names(log); !names.empty()) test = names.front();
        else if (auto shards = shard_rollup_shards(log)) test = *shards;
      }
      // Earlier flakes under the same test key, across commits. The first one that already has a
      // node lends it to this row, so a known flake gets no second backlog idea.
      const auto earlier = journal_flake_rows_for_key(journal_, test);
      std::optional<std::string> node;
      for (const auto& n : earlier)
        if (n) {
          node = n;
          break;
        }
      // Two earlier rows and the present one make the three passes the idea speaks of. If the call
      // fails, the row is still written, just without a node.
      if (!node && earlier.size() >= 2) {
        auto idea = pr_push::run_labeled(kLabel, seam_bin(a_.bin_dir, "jiv"),
                                         {"backlog", "idea", test + " is flaky: passed on rerun 3 times", "--source-kind",
                                          "from_observation"},
                                         a_.cwd, 60s);
        if (idea && idea->success)
          if (auto m = node_re.find(idea->out); m && *m) node = std::string((*m)->str());
      }
      Json data = Json::object();
      data["key_guard"] = guard;
      data["key"] = test;
      data["sha"] = head;
      data["run_id"] = id;
      data["check"] = name;
      if (node) data["node_id"] = *node;
      if (auto r = emitter_.emit_fields("pr_heal_flake", data); !r)
        io_.err << "pr-heal: the pr_heal_flake row did not land: " << r.error().message() << "\n";
      else guards_.insert(guard);
    }
  }
}

void Pass::heal(const heal_sweep::SweepEntry& e, const PrFacts& facts, const std::optional<Json>& listed_rows) {
  const std::string& pr = e.number;
  // Asked on the first pull request that gets this far, so a pass that skips them all saves the
  // call.
  if (!main_red_) {
    main_red_ = loopcheck::awaiting_merge::main_head_failing_checks(a_.gh, a_.cwd);
    if (!*main_red_ && !note_printed_) {
      io_.out << "note: could not read main's HEAD, so no row can be shown as inherited; a failure below may be "
                 "main's rather than this PR's\n";
      note_printed_ = true;
    }
  }
  // If main could not be read its list of red checks is empty, and each failure then counts as the
  // pull request's own.
  auto findings = findings_for(a_, facts.head_sha, main_red_->value_or(std::vector<std::string>{}), listed_rows, io_);
  if (!findings) {
    io_.err << "pr-heal: " << text::visible_controls(findings.error()) << "\n";
    outcome("skip_read_error", pr, first_line(findings.error()));
    if (status_ < 3) status_ = 4;
    return;
  }
  const auto act = actionable(*findings);
  if (act.empty()) {
    io_.out << "skip inherited: nothing red here that main is not already red on\n";
    outcome("skip_inherited", pr, "nothing red here that main is not already red on");
    return;
  }
  // Collected before the branches below, so an unknown failure is counted in a dry run and also
  // when other findings lead to a drive.
  for (const auto& f : act)
    if (f.cls == "unknown") {
      Unknown u{pr, f.check, facts.head_ref, std::nullopt};
      if (auto id = extract::run_id(f.link)) u.rerun_key = facts.head_sha + ":" + *id;
      unknowns_.push_back(std::move(u));
    }
  // True when no finding offers anything to do automatically: each remedy is an escalation and
  // none is a rerunnable class with a run id to restart.
  const bool escalate_only = std::all_of(act.begin(), act.end(), [](const Finding& f) {
    return std::holds_alternative<Escalate>(f.remedy) && !(rerunnable_class(f.cls) && extract::run_id(f.link));
  });
  if (escalate_only) {
    report(*findings, true, true, io_.out);
    outcome("skip_escalate_only", pr, act.front().check);
    raise_to_one();
    return;
  }
  if (dry_) {
    report(*findings, true, true, io_.out);
    count("would_heal");
    raise_to_one();
    return;
  }
  // Needed only from here on, because the drive changes files and must do so in the checkout of
  // this branch.
  auto tree = worktree_of(facts.head_ref);
  if (!tree) {
    io_.out << "skip no_worktree: no checkout on branch " << text::visible_controls(facts.head_ref)
            << "; heal it by hand from that PR's worktree\n";
    outcome("skip_no_worktree", pr, "no checkout on the branch; heal it by hand from the PR's worktree");
    raise_to_one();
    return;
  }
  // The drive gets its own copy of the settings, moved to the branch's worktree, with applying
  // switched on and bounded by what the whole pass has left.
  Args clone = a_;
  clone.cwd = *tree;
  clone.apply = true;
  clone.deadline = deadline_;
  auto one = run_one(clone, pr, io_);
  // Handled apart from the status, since a drive can start reruns and end with any result.
  if (!one.rerun_keys.empty()) {
    count("rerun");
    pass_keys_.insert(pass_keys_.end(), one.rerun_keys.begin(), one.rerun_keys.end());
    acted_.push_back(pr);
  }
  if (one.status == 0) {
    outcome("healed", pr, "the drive loop healed and pushed one fix");
    acted_.push_back(pr);
  } else if (one.status == 2) {
    outcome("skip_in_flight", pr, "a run is in flight; commit kept local");
  } else if (one.status == 3) {
    outcome("skip_dirty_tree", pr, "the PR's worktree refused an apply");
  } else {
    outcome("still_red", pr, "still red after the drive loop's pass", "escalated");
  }
  // Keeps the worst result of the pass, so a later success does not hide an earlier failure.
  status_ = fold_status(status_, one.status);
}

void Pass::unknown_escalation() {
  for (const auto& u : unknowns_) {
    // A failure that can be rerun becomes a task only after its rerun is in the journal; before
    // that it might still pass by itself. One without a run id is filed straight away.
    if (u.rerun_key) {
      // Read afresh, because journal_keys_ dates from the start of the pass and lacks reruns
      // started since.
      const auto keys = event_rows::journal_rerun_keys(journal_);
      if (std::find(keys.begin(), keys.end(), *u.rerun_key) == keys.end()) continue;
    }
    const std::string key = "PR " + u.pr + " check " + u.check;
    const std::string text = "heal: " + key + " failed with no playbook signature. Classify it with `jiv do pr heal " +
                             u.pr + "` (that report carries the log tail) or add a signature in crates/jiv-agents/src/heal.";
    if (file_task(a_, key, text, "jiv do pr heal " + u.pr, u.branch, io_.err))
      io_.out << "escalated: PR " << u.pr << " check " << text::visible_controls(u.check) << " is now a fleet task\n";
  }
}

}  // namespace

// In git's porcelain listing the "worktree" line precedes the "branch" line of the same entry, so
// the last path seen belongs to the branch found. A detached checkout has no branch line and is
// left out.
std::vector<std::pair<std::string, fs::path>> worktrees_by_branch(const std::string& git, const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto r = pr_push::run_labeled(kLabel, git, {"worktree", "list", "--porcelain"}, dir, 60s);
  // A failed listing gives no worktrees, which the callers then report as skip_no_worktree.
  if (!r || !r->success) return out;
  fs::path current;
  std::size_t at = 0;
  const std::string& text = r->out;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("worktree ")) {
      current = std::string(text::trim(line.substr(9)));
    } else if (line.starts_with("branch ")) {
      auto ref = text::trim(line.substr(7));
      // The 11 characters of "refs/heads/" are cut, so "refs/heads/feat/x" is stored as "feat/x"
      // and can be compared with a pull request's head ref.
      if (ref.starts_with("refs/heads/")) out.emplace_back(std::string(ref.substr(11)), current);
    }
  }
  return out;
}

// Gives a number only for a held slot whose holder reads "pr:" and a number: "pr:12" gives 12. A
// free slot, another kind of holder or an empty base gives nullopt.
std::optional<std::uint64_t> merge_slot_holder_pr(const std::optional<std::string>& base,
                                                  const std::optional<fs::path>& claims_root, const fs::path& dir) {
  if (!base || base->empty()) return std::nullopt;
  std::optional<fs::path> root = claims_root;
  if (!root) root = paths::canonical_repo_root(dir);
  auto [state, record] = claims::status("merge-slot:" + *base, root);
  if (!held(state) || !record) return std::nullopt;
  std::string_view holder = record->holder;
  if (!holder.starts_with("pr:")) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(holder.substr(3));
}

bool file_task(const Args& a, const std::string& key, const std::string& text, const std::string& run,
               const std::string& branch, std::ostream& err) {
  const auto nodes = node_branch::node_ids(branch);
  std::optional<std::string> node;
  // A task can be tied to one node, so the first id in the branch name is taken.
  if (!nodes.empty()) node = nodes.front();
  auto filed = fleet_task::file_once(questions_store(a.events_file), "heal", key, a.cwd.string(), text, run, node);
  if (!filed) {
    err << "pr-heal: task refused: " << filed.error() << "\n";
    return false;
  }
  // True only for a newly filed task. A key that was filed before is no error but returns false,
  // so the callers announce an escalation once.
  return std::holds_alternative<fleet_task::Filed>(*filed);
}

// On equal weight the earlier status stays: 3 followed by 4 remains 3, and 2 followed by 1 becomes
// 1.
int fold_status(int folded, int next) { return rank(next) > rank(folded) ? next : folded; }

int run_all_apply(const Args& a, bool dry_run, Io io) { return Pass(a, dry_run, io).run(); }

}  // namespace jiv::heal
