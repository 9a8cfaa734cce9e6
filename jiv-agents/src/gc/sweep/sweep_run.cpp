/*
 * Decides for the registry's rows which retire and which stay, files the answers in a GcSummary
 * and carries out the retirements. The entry points meet in sweep_with, which expires old
 * receipts, obtains the rows and hands them to one Run. Run::rows gathers shared evidence first
 * (graph, claims, probe ages, provenance, live peers), then passes each row to one_row, which
 * files why it stays or leaves a retire order. The orders are committed together at the end. A dry
 * run follows the same path but expires no receipts and stops before the commit.
 */
#include "gc/sweep/sweep_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "attribution/planning_lane/planning_lane.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_guard_settings.h"
#include "drivers/claude/agents_listing.h"
#include "evidence/attended/attended.h"
#include "fleet/test_run/build_wait.h"
#include "gc/adopt/adopt.h"
#include "gc/additional_prs/additional_prs.h"
#include "gc/inventory/harness_store_index.h"
#include "gc/native/gc_native.h"
#include "gc/sweep/hold_words.h"
#include "gc/sweep/provenance.h"
#include "gc/sweep/row_probe.h"
#include "gc/sweep/stale_do.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/process_proof/process_proof.h"
#include "registry/receipt/receipt.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/validate.h"
#include "resume/pane_stop/mux_pane.h"
#include "resume/pane_stop/stop_target.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::gc_sweep {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Kind = graph_store::WorkState::Kind;
using Ages = std::map<std::string, std::optional<std::int64_t>>;

constexpr std::int64_t kDaySecs = 86'400;

bool is_claude(const state::RegistryEntry& row) { return state::effective_harness(row) == "claude"; }

// An absent session id and a blank one both come out empty, so later code needs to test only for
// empty.
std::string trimmed_session(const state::RegistryEntry& row) {
  return std::string(text::trim(row.harness_session_id.value_or("")));
}

// A row without a positive pid gives false, because there is no process to prove dead. A true
// answer therefore guarantees that the pid is set, which the death text in one_row relies on.
bool pid_gone(const state::RegistryEntry& row) {
  return row.pid && *row.pid > 0 && process_proof::roster_death::pid_is_gone(static_cast<std::int64_t>(*row.pid));
}

// A row the probe left out and a row it listed without an age both come back absent.
std::optional<std::int64_t> age_of(const Ages& ages, const std::string& key) {
  auto it = ages.find(key);
  return it == ages.end() ? std::nullopt : it->second;
}

// ---- Receipt expiry ------------------------------------------------------------

void expire_receipts(const paths::AgentsHome& home, std::uint64_t retain_days, std::int64_t now, GcSummary& s) {
  // Expiry deletes no file: a receipt past retention has its details expired in memory and is then
  // written again. When the directory cannot be opened, for example because it does not exist,
  // nothing is reported.
  const fs::path dir = home.path() / "reap-receipts";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off partway still lets the files gathered so far be handled.
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // One order whatever the directory listing gives.
  std::sort(files.begin(), files.end());
  // Thirty days give 2,592,000 seconds. A day count too large to multiply becomes the largest
  // value, so a huge setting keeps receipts for longer instead of wrapping round to a short time.
  const std::uint64_t retention =
      retain_days > UINT64_MAX / kDaySecs ? UINT64_MAX : retain_days * static_cast<std::uint64_t>(kDaySecs);
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    auto keep = [&](std::string note) { s.kept_receipts.emplace_back(name, std::move(note)); };
    auto text = receipt::read_reap_receipt(file);
    if (!text) {
      // A file that reads but does not decode is malformed; any other failure is a read failure.
      if (text.error().invalid_data)
        keep(fmt::format("receipt malformed: {}", text.error().text));
      else
        keep(fmt::format("receipt unreadable: {}", text.error().text));
      continue;
    }
    receipt::ReapReceipt r = std::move(*text);
    auto reaped = time_text::parse_rfc3339_unix(r.reaped_at);
    if (!reaped) {
      keep("reaped_at missing or unparseable; a failed read is not evidence of age");
      continue;
    }
    // The parsed time is capped before the signed subtraction so that the cast cannot turn it
    // negative. A receipt dated later than now has a negative age, which counts as zero and so
    // stays within retention.
    const std::int64_t signed_age = now - static_cast<std::int64_t>(std::min<std::uint64_t>(*reaped, INT64_MAX));
    const std::uint64_t age = signed_age < 0 ? 0 : static_cast<std::uint64_t>(signed_age);
    // The limit itself is still kept: with a retention of 2,592,000 seconds, that exact age is
    // passed over and 2,592,001 goes on. Receipts within retention are not listed in the summary.
    if (age <= retention) continue;
    // On false the file is left as it is on disk and only a note is filed.
    if (!receipt::expire_receipt_details(r)) {
      keep("past retention window; identity core kept");
      continue;
    }
    auto written = receipt::write_reap_receipt(home.path(), r);
    if (!written) {
      keep(fmt::format("expiry rewrite failed: {}", written.error().text));
      continue;
    }
    // The name is filed only after the rewrite succeeded, so this list holds no receipt whose
    // expiry failed.
    s.expired_receipts.push_back(name);
  }
}

// ---- Claims --------------------------------------------------------------------

std::map<std::string, std::string> session_claims_of(const std::vector<state::RegistryEntry>& rows) {
  // Claims come from the global root, when there is one, and from the directories the rows work
  // in. The set below makes a directory shared by several rows be searched once.
  std::vector<fs::path> dirs;
  if (auto root = claims_root::global_claims_root()) dirs.push_back(*root / ".jiv" / "claims");
  std::set<std::string> cwds;
  for (const auto& r : rows)
    if (!r.cwd.empty()) cwds.insert(r.cwd);
  for (const auto& cwd : cwds) dirs.push_back(fs::path(cwd) / ".jiv" / "claims");
  std::map<std::string, std::string> out;
  auto listing = claims::list_in_result_with_policy(dirs, std::nullopt, false, true);
  // A claims read that fails is no claims: it can only keep fewer rows for a claim, never retire one.
  if (!listing) return out;
  for (const auto& c : listing->records) {
    if (!c.session_id) continue;
    const std::string key = graph_session_key(*c.session_id);
    // An empty key is skipped because it would match any row whose own session key is empty as
    // well.
    if (key.empty()) continue;
    // The first claim met for a session stays and later ones are dropped, which is enough because
    // a row's facts carry a single claim text.
    out.emplace(key, fmt::format("{} (holder {})", c.key, c.holder));
  }
  return out;
}

// ---- One run ---------------------------------------------------------------------

struct Provenance {
  ProvenanceVerdict verdict;
  // The age from the one probe made for all candidates together, absent when it gave none. A real
  // run measures again just before it retires the row.
  std::optional<std::int64_t> probe_age;
  // What the harness store matched for the row; both the provenance verdict and the attended check
  // read it.
  std::optional<std::vector<fs::path>> transcripts;
};

// The newest recently active spawn row on a node. The name settles equal creation times and lets a
// row see that the peer is itself.
struct Peer {
  std::string name;
  std::string created_at;
};

// Holds the state of one sweep. It keeps references to the arguments of sweep_with, so it must not
// outlive that call. The roster and pull request answers are fetched on first need and then
// reused, so that rows are judged against the same answers.
class Run {
 public:
  Run(const paths::AgentsHome& home, const events::EventEmitter& emitter, std::uint64_t grace, bool dry_run,
      const SweepCapabilities& caps, const std::optional<Release>& release, const DecideFn& decide, std::int64_t now,
      std::uint64_t open_work_secs, GcSummary& s)
      : home_(home),
        emitter_(emitter),
        grace_(grace),
        dry_run_(dry_run),
        caps_(caps),
        release_(release),
        decide_(decide),
        now_(now),
        open_work_secs_(open_work_secs),
        s_(s) {}

  /// `rows` must outlive the run.
  void rows(const std::vector<state::RegistryEntry>& rows);

 private:
  // A sweep that never asks for the roster does not read it, and one that asks several times sees
  // a single snapshot.
  const claude_roster::ClaudeAgentsSnapshot& roster() {
    if (!roster_) roster_ = caps_.claude_roster();
    return *roster_;
  }
  // Passes on the getter instead of the snapshot, so the roster is read only if the called
  // function invokes it.
  gc_adopt::RosterCell roster_cell() {
    return [this]() -> const claude_roster::ClaudeAgentsSnapshot& { return roster(); };
  }
  // Without a short id the row is looked up by the first eight characters of its session id:
  // "0123456789ab" is searched as "01234567". With neither there is nothing to look up and the
  // result is null.
  const claude_roster::ClaudeAgentRow* roster_row(const state::RegistryEntry& row) {
    if (!row.short_id.empty()) return roster().find(row.short_id);
    const std::string sid = row.harness_session_id.value_or("");
    if (sid.empty()) return nullptr;
    return roster().find(sid.substr(0, 8));
  }
  // Done and failed count as they stand, but stopped counts only while the row's own stop field is
  // unset. Rows of other harnesses have no terminal state here, and neither has a row the roster
  // does not list.
  std::optional<std::string> terminal_state(const state::RegistryEntry& row) {
    if (!is_claude(row)) return std::nullopt;
    const auto* r = roster_row(row);
    if (!r || !r->state) return std::nullopt;
    if (*r->state == "done" || *r->state == "failed") return r->state;
    if (*r->state == "stopped" && !row.stop) return r->state;
    return std::nullopt;
  }
  // The doubled braces come out as {owner} and {repo}, which gh fills in from the directory. The
  // cache key therefore needs the directory too: pull request 12 in two checkouts may be two
  // different ones.
  gc_open_pr_guard::LiveAnswer pr_state(std::int64_t pr, const fs::path& dir) {
    auto key = std::make_pair(pr, dir.string());
    if (auto it = pr_cache_.find(key); it != pr_cache_.end()) return it->second;
    using additional_prs::PrState;
    const PrState st = additional_prs::gh_pr_state(fmt::format("repos/{{owner}}/{{repo}}/pulls/{}", pr), dir);
    const auto answer = st == PrState::open      ? gc_open_pr_guard::LiveAnswer::open
                        : st == PrState::unknown ? gc_open_pr_guard::LiveAnswer::unread
                                                 : gc_open_pr_guard::LiveAnswer::not_open;
    // An unread answer is cached as well, so a lookup that failed is not repeated for later rows.
    pr_cache_.emplace(key, answer);
    return answer;
  }
  gc_open_pr_guard::LiveReader pr_reader() {
    return [this](std::int64_t pr, const fs::path& dir) { return pr_state(pr, dir); };
  }

  // A broad first filter: true means only that the row is worth weighing against the graph and the
  // probe, and one_row still decides. Rows with a role level drop out at once because they are
  // kept as teamed. The adopted check comes last since it may need the roster.
  bool selected(const state::RegistryEntry& row) {
    if (row.role_level) return false;
    return row.origin == "spawn" || pid_gone(row) || is_claude(row) ||
           gc_adopt::adopted_row_is_finished(row, roster_cell());
  }

  // The refusal has to be written before the hold, because the hold takes the detail by move. Once
  // a release has been applied to the row, later holds are filed without a refusal.
  void hold(const std::string& id, std::string_view reason, std::string detail, const HoldAge& age) {
    if (target_ && !released_)
      s_.release_refused.push_back(release_refused_hold(id, *release_, reason, detail));
    s_.holds.push_back(make_hold(id, reason, std::move(detail), age));
  }

  void file_keep(const state::RegistryEntry& row, const std::string& id, const gc::KeepReason& keep,
                 const Provenance& p, const HoldAge& age);
  OpenPrRow open_pr_row(const state::RegistryEntry& row, const std::string& id, const std::string& node,
                        std::optional<std::uint64_t> pr, bool dead, const HoldAge& age);
  // The provenance is null for a row that was not a candidate, and for every row when the graph
  // could not be read.
  void one_row(const state::RegistryEntry& row, const Provenance* p);

  const paths::AgentsHome& home_;
  const events::EventEmitter& emitter_;
  std::uint64_t grace_;
  bool dry_run_;
  const SweepCapabilities& caps_;
  const std::optional<Release>& release_;
  const DecideFn& decide_;
  std::int64_t now_;
  std::uint64_t open_work_secs_;
  GcSummary& s_;

  const std::vector<state::RegistryEntry>* rows_ = nullptr;
  // Stays absent when no row was a candidate or the read failed.
  std::optional<GraphRead> graph_;
  std::map<std::string, std::string> session_claims_;
  std::optional<std::vector<Json>> ledger_;
  std::optional<claude_roster::ClaudeAgentsSnapshot> roster_;
  std::map<std::pair<std::int64_t, std::string>, gc_open_pr_guard::LiveAnswer> pr_cache_;
  // Keyed by node and complete before the first call of one_row, so a row can find a newer peer
  // wherever it stands in the registry.
  std::map<std::string, Peer> live_peers_;
  lead_state::HolderCache holders_;
  // Keyed by row name, whereas the summary's lists carry the row id.
  RetireOrders orders_;
  std::vector<std::string> order_names_;  // the orders in the order rows were met
  // Filled while single rows are staged and handed on to the commit.
  StagedReceipts staged_;

  // The release state of the row in hand.
  bool target_ = false;
  // Set once the operator's release has been applied to this row; from then on no refusal is added
  // for it.
  bool released_ = false;
  std::optional<std::string> release_basis_;
};

OpenPrRow Run::open_pr_row(const state::RegistryEntry& row, const std::string& id, const std::string& node,
                           std::optional<std::uint64_t> pr, bool dead, const HoldAge& age) {
  OpenPrRow r;
  r.id = id;
  r.session_id = row.harness_session_id.value_or("");
  r.harness = state::effective_harness(row);
  r.node = node;
  r.pr = pr;
  r.cwd = row.cwd;
  r.transcript_age_s = age.age_s;
  // A row filed as dead leaves live and busy at their defaults, without asking the roster.
  if (dead) return r;
  if (is_claude(row)) {
    const auto* rr = roster_row(row);
    r.live = rr && rr->has_live_process(false);
    r.busy = rr && rr->state == "working";
  } else {
    // Without a pid nothing can be proven gone, so such a row counts as live until its status says
    // exited.
    r.live = !pid_gone(row) && row.status != state::AgentStatus::Exited;
  }
  return r;
}

// Turns a keep reason into an entry in its list and, where keep_hold has words for it, into a
// hold. A new reason needs its own branch below; without one the row would show up in no list.
void Run::file_keep(const state::RegistryEntry& row, const std::string& id, const gc::KeepReason& keep,
                    const Provenance& p, const HoldAge& age) {
  // A route that names no source is reported as "sessions".
  const std::string source =
      p.verdict.route.source ? std::string(node_route::source_text(*p.verdict.route.source)) : std::string("sessions");
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        using namespace gc::keep;
        if constexpr (std::is_same_v<T, Operator>) s_.kept_operator.push_back(id);
        else if constexpr (std::is_same_v<T, Teamed>) s_.kept_promoted.push_back(id);
        else if constexpr (std::is_same_v<T, NotSpawn>) s_.kept_not_spawn.emplace_back(id, k.origin);
        else if constexpr (std::is_same_v<T, NoProvenance>) s_.kept_no_provenance.push_back(id);
        else if constexpr (std::is_same_v<T, NodeConflict>) s_.kept_node_conflict.push_back({id, k.a, k.b});
        else if constexpr (std::is_same_v<T, PrStateContradicts>) s_.kept_pr_contradicts.push_back({id, k.node, k.detail});
        else if constexpr (std::is_same_v<T, PlanningUnclosed>) s_.kept_planning_unclosed.emplace_back(id, k.node);
        else if constexpr (std::is_same_v<T, OpenWork>) s_.kept_open_work.push_back({id, k.node, k.status, source});
        else if constexpr (std::is_same_v<T, OpenWorkStale>)
          s_.kept_open_work_stale.push_back({id, k.node, k.status, source});
        else if constexpr (std::is_same_v<T, Active>) s_.kept_active.emplace_back(id, k.age_s);
        else if constexpr (std::is_same_v<T, TranscriptUnresolved>) {
          const auto& work = p.verdict.work;
          // The last field is true only for work that is all done over several nodes: done ids A
          // and B give true, A alone gives false. An unknown hold time is reported as 0.
          s_.kept_transcript_unresolved.push_back(UnresolvedHold{
              id, unresolved_hold_secs(row, now_).value_or(0), work.kind == Kind::AllDone && work.done_ids.size() > 1});
        } else if constexpr (std::is_same_v<T, OpenPr>) {
          s_.kept_open_pr.emplace_back(id, k.node);
          s_.open_pr_rows.push_back(open_pr_row(row, id, k.node, static_cast<std::uint64_t>(k.pr), false, age));
        } else if constexpr (std::is_same_v<T, DeadOpenWork>) {
          // Work left by a dead row goes into the open work list with a fixed status and also into
          // its own list, where the entry has no pull request.
          s_.kept_open_work.push_back({id, k.node, "in_progress", source});
          s_.dead_work_rows.push_back(open_pr_row(row, id, k.node, std::nullopt, true, age));
        } else if constexpr (std::is_same_v<T, LiveClaim>) s_.kept_live_claim.emplace_back(id, k.detail);
        // GraphUnreadable and OpenDoRow were filed before the decision was asked.
      },
      keep);
  if (auto words = keep_hold(keep)) s_.holds.push_back(make_hold(id, words->first, words->second, age));
}

// Works in passes because each needs the one before it complete: candidates, then evidence, then
// peers, then a decision for each row, then worktrees shared with survivors, then the commit.
void Run::rows(const std::vector<state::RegistryEntry>& rows) {
  rows_ = &rows;
  // Only a candidate is weighed against the graph, so a registry without one
  // never reads it.
  std::vector<bool> candidate(rows_->size(), false);
  bool any_candidate = false;
  // The call to selected must stay on the left of the "or". On the right it would be skipped after
  // the first candidate, and later rows would wrongly stay unmarked.
  for (std::size_t i = 0; i < rows_->size(); ++i) any_candidate = (candidate[i] = selected((*rows_)[i])) || any_candidate;
  if (any_candidate) graph_ = caps_.read_graph(home_);
  session_claims_ = session_claims_of(*rows_);
  ledger_ = ledger_rows(default_ledger_path());

  // One probe for every candidate; none when the graph could not be read.
  std::vector<state::RegistryEntry> probed;
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    // Without a graph the candidates are dropped again, so no provenance is built and one_row gets
    // null.
    candidate[i] = candidate[i] && graph_.has_value();
    if (candidate[i]) probed.push_back((*rows_)[i]);
  }
  const Ages ages = probed.empty() ? Ages{} : caps_.probe_ages(probed);

  std::vector<std::optional<Provenance>> prov(rows_->size());
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    if (!candidate[i]) continue;
    const auto& row = (*rows_)[i];
    Provenance p;
    p.transcripts = caps_.store_match(row);
    p.verdict = provenance_verdict(row, trimmed_session(row), *graph_, p.transcripts, pr_reader());
    // Ages are keyed by row handle, so the lookup must use the handle and not the row id.
    p.probe_age = age_of(ages, gc::row_handle(row));
    prov[i] = std::move(p);
  }

  // The newest recently active spawn row on each node.
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    const auto& row = (*rows_)[i];
    if (!prov[i] || row.origin != "spawn" || !prov[i]->probe_age) continue;
    // Only a measured age from zero up to the grace period makes a live peer. With a grace of 600
    // seconds, 600 qualifies and 601 does not, the same border one_row draws.
    if (*prov[i]->probe_age < 0 || static_cast<std::uint64_t>(*prov[i]->probe_age) > grace_) continue;
    const auto& node = prov[i]->verdict.route.node;
    if (!node) continue;
    auto it = live_peers_.find(*node);
    if (it == live_peers_.end()) {
      // Creation times are compared as text, which follows time only as long as they share one
      // format. On equal times the greater name wins, "b" over "a", so the order of the rows does
      // not change the result.
      live_peers_.emplace(*node, Peer{row.name, row.created_at});
    } else if (row.created_at > it->second.created_at ||
               (row.created_at == it->second.created_at && row.name > it->second.name)) {
      it->second = Peer{row.name, row.created_at};
    }
  }

  // All rows must be judged before the worktrees are looked at, since a survivor is known only
  // once the full set of orders is.
  for (std::size_t i = 0; i < rows_->size(); ++i) one_row((*rows_)[i], prov[i] ? &*prov[i] : nullptr);

  // A retiring row's worktree that a surviving row still works in is handed over, not pruned.
  std::map<std::string, std::vector<std::string>> by_tree;
  for (const auto& name : order_names_) {
    const auto& o = orders_.at(name);
    if (o.worktree_cwd) by_tree[*o.worktree_cwd].push_back(name);
  }
  for (const auto& [tree, names] : by_tree) {
    const state::RegistryEntry* survivor = nullptr;
    for (const auto& r : *rows_) {
      // A survivor works in the same directory, compared as text, and has no retire order. The
      // smallest name is reported, whatever order the rows come in.
      if (r.cwd != tree || orders_.contains(r.name)) continue;
      if (!survivor || r.name < survivor->name) survivor = &r;
    }
    if (!survivor) continue;
    for (const auto& name : names) {
      auto& o = orders_.at(name);
      // Replaces what one_row chose from the tree alone. If w1 retires from /t while w2 stays
      // there, w1's order becomes shared and the pair (w1, w2) is filed.
      o.worktree = WorktreeDisposition::Shared;
      s_.kept_shared_tree.emplace_back(o.row_id, retire_row_id(*survivor));
    }
  }

  if (orders_.empty()) return;
  // The orders themselves are the report here. A shared tree was changed from prune above, so it
  // is not listed as one that would be pruned.
  if (dry_run_) {
    for (const auto& name : order_names_) {
      const auto& o = orders_.at(name);
      s_.retired.emplace_back(o.row_id, o.basis);
      if (o.worktree_cwd && o.worktree == WorktreeDisposition::Prune) s_.pruned.emplace_back(o.row_id, *o.worktree_cwd);
    }
    return;
  }
  CommitReport report = commit_retirements(home_, emitter_, "gc_sweep", *rows_, orders_, staged_, caps_.take_worktree);
  // The first three lists are still empty in a real run and can be replaced. Shared trees and
  // missing receipts may already hold entries from the earlier passes, so the commit's are added
  // to them.
  s_.retired = std::move(report.retired);
  s_.pruned = std::move(report.worktrees_pruned);
  s_.prune_failed = std::move(report.prune_failures);
  for (auto& e : report.worktrees_shared) s_.kept_shared_tree.push_back(std::move(e));
  for (auto& e : report.kept) s_.kept_no_receipt.push_back(std::move(e));
}

// Takes one row through a chain of checks and leaves a retire order only if it passes them all.
// Checks on the row itself come first, the gathered evidence and the decision next, and the steps
// that can stop a process last, so that a row kept for an earlier reason is not stopped.
void Run::one_row(const state::RegistryEntry& row, const Provenance* p) {
  const std::string id = retire_row_id(row);
  // These members describe only the row in hand. Without the reset, a release applied to one row
  // would carry over to the next.
  target_ = release_ && release_->handle == id;
  released_ = false;
  release_basis_.reset();

  // A release that finds its row kept for a reason it cannot override is refused.
  auto refuse_keep = [&](const std::optional<gc::KeepReason>& keep) {
    if (target_ && !released_) s_.release_refused.push_back(release_refused_keep(id, *release_, keep));
  };
  if (row.origin == "operator") {
    refuse_keep(gc::KeepReason{gc::keep::Operator{}});
    s_.kept_operator.push_back(id);
    return;
  }
  // The role level answers first, so the team manifest check runs only for rows without one. The
  // cache is shared by all rows of the run.
  if (row.role_level || lead_state::row_holds_manifest_live_team_cached(row, holders_)) {
    refuse_keep(gc::KeepReason{gc::keep::Teamed{}});
    s_.kept_promoted.push_back(id);
    return;
  }
  const std::optional<std::int64_t> probe_age = p ? p->probe_age : std::nullopt;
  // An absent or negative age makes both this and within_grace false: an unknown age proves
  // neither quiet nor activity. With a grace of 600 seconds, 601 is past it and 600 is within.
  const bool past_grace = probe_age && *probe_age >= 0 && static_cast<std::uint64_t>(*probe_age) > grace_;
  bool corpse = false;
  if (row.origin != "spawn") {
    const bool finished = gc_adopt::adopted_row_is_finished(row, roster_cell());
    // A row of another origin goes on only when it is finished or a corpse, and the corpse test is
    // tried only if it is not finished.
    corpse = !finished && gc_adopt::origin_corpse(row, past_grace, roster_cell());
    if (!finished && !corpse) {
      refuse_keep(gc::KeepReason{gc::keep::NotSpawn{row.origin.value_or("")}});
      s_.kept_not_spawn.emplace_back(id, row.origin.value_or(""));
      return;
    }
  }
  // A row that was not selected arrives with null provenance and is kept under this reason too,
  // even when other rows had the graph read for them. Everything below may rely on both being
  // there.
  if (!graph_ || !p) {
    refuse_keep(gc::KeepReason{gc::keep::GraphUnreadable{}});
    s_.kept_graph_unreadable.push_back(id);
    return;
  }
  const HoldAge age = hold_age(probe_age, row.created_at, now_);
  const std::string session = trimmed_session(row);
  const bool within_grace = probe_age && *probe_age >= 0 && static_cast<std::uint64_t>(*probe_age) <= grace_;

  // This check comes before the kind of release is looked at, so no release overrides an attended
  // row. The hold arrives ready made, which is why the refusal is written here and not through
  // hold.
  if (auto h = attended::sweep_hold(id, home_.path(), p->transcripts, session, within_grace, now_, age.age_s,
                                    age.basis)) {
    if (target_) s_.release_refused.push_back(release_refused_hold(id, *release_, h->reason, h->detail));
    s_.kept_attended.emplace_back(id, h->detail);
    s_.holds.push_back(std::move(*h));
    return;
  }

  const ReleaseKind kind = target_ ? release_kind(*release_) : ReleaseKind::None;

  // An open do row on a node that is done pins the row until it is settled.
  if (auto it = graph_->open_do_nodes.find(graph_session_key(session));
      it != graph_->open_do_nodes.end() && !it->second.empty()) {
    // The first node in the list stands for the row: it is named in the hold, and it is the one a
    // release settles.
    const std::string node = it->second.front();
    const std::string detail = settle_blocker_detail(*graph_, node);
    bool settled = false;
    // The release is compared with the reason and the detail as they are now, so one given for a
    // different blocker is not applied here.
    if (kind == ReleaseKind::OpenDoRow && release_->matches(hold_reason::kOpenDoRow, detail)) {
      auto done = settle_released_do_row(home_, node, session);
      if (done) {
        settled = released_ = true;
        // The basis is stored so that the retirement evidence can say the row went by an
        // operator's release.
        release_basis_ = release_basis_prefix(release_->reason, age.age_s, release_->detail);
      } else {
        s_.release_refused.push_back(release_refused_unfillable(id, node, done.error()));
        target_ = false;  // refused once; the hold below is filed without a second refusal
      }
    }
    if (!settled) {
      hold(id, hold_reason::kOpenDoRow, detail, age);
      s_.kept_open_do_row.emplace_back(id, node);
      return;
    }
  }

  const ProvenanceVerdict& verdict = p->verdict;
  const auto& work = verdict.work;
  const auto terminal = terminal_state(row);

  // Whether the row ran a process of its own that a linked worktree could be left by.
  const bool own_process = (is_claude(row) && row.host_mode == "interactive" && !row.short_id.empty()) ||
                           row.pid || row.mux || (!is_claude(row) && !row.short_id.empty());
  bool owns_worktree = false;
  if (own_process && !row.cwd.empty()) {
    std::error_code ec;
    // In a linked worktree .git is a regular file, while in a main checkout it is a directory. A
    // main checkout therefore gives false and is not put up for pruning, and neither is a path
    // that cannot be examined.
    owns_worktree = fs::is_regular_file(fs::path(row.cwd) / ".git", ec);
  }

  // The decision gets only these facts and the grace period. Evidence that should influence it has
  // to be put in here first.
  gc::GcRow facts;
  facts.quiet_age_s = probe_age;
  facts.verdict_keep = verdict.keep;
  facts.origin = row.origin;
  facts.harness_terminal = terminal;
  facts.work = work;
  facts.open_work_retire_s = static_cast<std::int64_t>(std::min<std::uint64_t>(open_work_secs_, INT64_MAX));
  facts.teamed = row.role_level.has_value();
  facts.worktree = owns_worktree;
  // A finished inside leg counts only while the row's own stop field is unset.
  facts.inside_leg_done = !row.stop && row.inside_leg && row.inside_leg->state == state::InsideLegState::Done;
  facts.delivery_settled = verdict.settled.has_value();
  facts.death_evidence = pid_gone(row) || terminal.has_value();
  facts.corpse = corpse;
  facts.status_terminal =
      row.status == state::AgentStatus::Exited || row.status == state::AgentStatus::PermanentDead;
  // Direct means that the node came from the sessions, the registry or the name. Any other source,
  // or none, leaves this false.
  facts.route_direct = verdict.route.source && (*verdict.route.source == node_route::NodeSource::Sessions ||
                                                *verdict.route.source == node_route::NodeSource::Registry ||
                                                *verdict.route.source == node_route::NodeSource::Name);
  if (auto c = session_claims_.find(graph_session_key(session)); c != session_claims_.end())
    facts.live_claim = c->second;
  auto signals = planning_lane::signals(graph_->session_index, planning_records(*graph_, session), session, row.name);
  if (signals) {
    facts.planning_lane = signals->nodes;
    facts.lane_closed = signals->ended;
    facts.lane_planned = signals->plans;
  }
  std::optional<std::string> peer_text;
  if (verdict.route.node) {
    // The peer must be another row and strictly newer. If two active rows on a node were created
    // at 10:00 and 11:00, the first is superseded and the second is not; with equal times neither
    // is.
    if (auto it = live_peers_.find(*verdict.route.node);
        it != live_peers_.end() && it->second.name != row.name && it->second.created_at > row.created_at) {
      peer_text = fmt::format("{} (created {})", it->second.name, it->second.created_at);
      facts.superseded = fmt::format("superseded on {} by live peer {}", *verdict.route.node, *peer_text);
      facts.pr_held_by_peer = true;
    }
  }
  std::optional<gc_open_pr_guard::OpenPrVerdict> pr;
  if (verdict.route.node) {
    // The three outcomes set different facts: an open pull request gives its node and number, one
    // that is not open releases the row from this guard, and an unread one is passed on as text so
    // that it is not mistaken for closed. No verdict sets none of them.
    pr = gc_open_pr_guard::open_pr_verdict(*graph_, session, *verdict.route.node, row.cwd, past_grace, pr_reader());
    if (pr) {
      using PK = gc_open_pr_guard::OpenPrVerdict::Kind;
      if (pr->kind == PK::Open) {
        facts.open_pr_node = pr->node;
        facts.open_pr = static_cast<std::uint64_t>(pr->pr);
      } else if (pr->kind == PK::NotOpen) {
        facts.pr_released = true;
      } else {
        facts.pr_state_unread = fmt::format("pr {} state unread", pr->pr);
      }
    }
  }

  std::optional<gc::KeepReason> keep = decide_(facts, grace_);
  // A planning or transcript hold the operator released is decided again with the override.
  if (keep && kind == ReleaseKind::Planning) {
    if (const auto* k = std::get_if<gc::keep::PlanningUnclosed>(&*keep);
        k && release_->matches(hold_reason::kPlanningUnfinished, planning_hold_detail(k->node, k->status))) {
      released_ = true;
      release_basis_ = release_basis_prefix(release_->reason, age.age_s, release_->detail);
      // Only this one reason is lifted, so the second decision may still keep the row for another.
      facts.planning_released = true;
      keep = decide_(facts, grace_);
    }
  }
  // A release has a single kind, so at most one of these two overrides applies to a row.
  if (keep && kind == ReleaseKind::TranscriptUnresolved && std::holds_alternative<gc::keep::TranscriptUnresolved>(*keep) &&
      release_->matches(hold_reason::kTranscriptUnresolved, hold_detail::kAbsenceIsNotQuiet)) {
    released_ = true;
    release_basis_ = release_basis_prefix(release_->reason, age.age_s, release_->detail);
    facts.unresolved_released = true;
    keep = decide_(facts, grace_);
  }
  if (keep) {
    refuse_keep(keep);
    file_keep(row, id, *keep, *p, age);
    return;
  }

  // Retire decided: what could still hold the row.
  if (!session.empty() && !terminal) {
    // Children are looked for only when the row has a session id and its harness has not reported
    // a terminal state. A clock below zero is raised to zero before the unsigned cast.
    if (const auto* child = spawn_edge::live_child_of(row, *rows_, static_cast<std::uint64_t>(std::max<std::int64_t>(now_, 0)))) {
      refuse_keep(std::nullopt);
      s_.kept_live_descendants.emplace_back(id, retire_row_id(*child));
      return;
    }
  }
  // Looked up afresh, since the process may have ended after the facts were gathered.
  const bool gone = pid_gone(row);
  if (!dry_run_) {
    // The shared probe ran before any row was judged, so a real run measures this row again right
    // before acting on it.
    const Ages again = caps_.probe_ages({row});
    const auto fresh_age = age_of(again, gc::row_handle(row));
    if (fresh_age) {
      const bool quiet = *fresh_age >= 0 && static_cast<std::uint64_t>(*fresh_age) > grace_;
      // Three ways on: the process is gone; the fresh age is past the grace period and either
      // there is no pid or no build wait is found for the directory; or the harness is terminal
      // and the age has not shrunk. For the last, 700 followed by 705 seconds passes, while 700
      // followed by 2 means something was written in between.
      const bool go = gone || (quiet && (!row.pid || !test_run::build_wait_since_ms(row.cwd))) ||
                      (terminal && probe_age && *fresh_age >= *probe_age);
      if (!go) {
        refuse_keep(gc::KeepReason{gc::keep::Active{*fresh_age}});
        s_.kept_active.emplace_back(id, *fresh_age);
        return;
      }
    } else {
      std::optional<state::InsideLegReport> fresh;
      // With no fresh age, the registry is loaded again to see whether the row's inside leg has
      // reported since the sweep began.
      if (auto reg = state::load_registry(home_.registry_json()))
        for (const auto& r : reg->agents)
          if (r.name == row.name) {
            fresh = r.inside_leg;
            break;
          }
      const bool live_report = row.inside_leg && row.inside_leg->state == state::InsideLegState::Working &&
                               row.inside_leg->is_live_at(static_cast<std::uint64_t>(std::max<std::int64_t>(now_, 0)));
      const bool unresolved_release = released_ && facts.unresolved_released;
      // The row goes on if its process is gone, if the operator released the missing transcript,
      // or if the first probe had an age, the old report is not a live working one and its
      // sequence number is unchanged. Otherwise silence could hide new work, so the row is held.
      const bool go = gone || unresolved_release ||
                      (probe_age && row.inside_leg && !live_report && fresh && fresh->seq == row.inside_leg->seq);
      if (!go) {
        std::string detail = probe_unread_detail(row.inside_leg, fresh, static_cast<std::uint64_t>(std::max<std::int64_t>(now_, 0)));
        hold(id, hold_reason::kProbeUnread, detail, age);
        s_.kept_probe_unread.emplace_back(id, std::move(detail));
        return;
      }
    }
  }

  std::optional<std::string> death;
  // Death texts replace one another by rank: evidence from the roster check overrides the pid
  // text, and the harness state is used only when neither gave anything.
  if (gone) death = fmt::format("pid {} is gone", *row.pid);
  if (is_claude(row)) {
    auto dd = gc_native::row_death_and_drift(row, roster());
    if (dd.evidence) death = dd.evidence;
    else if (dd.drift && !dry_run_)  // a dry run's events go nowhere
      (void)emitter_.emit("row_liveness_drift", Json{{"row", gc::row_handle(row)}, {"detail", *dd.drift}});
  }
  if (terminal && !death) death = fmt::format("harness state {}", *terminal);

  if (dry_run_) {
    // A dry run stops nothing, so a row that would have to be stopped first is held as needing a
    // live stop instead of being listed as retiring.
    if (is_claude(row) && !death) {
      std::string detail(hold_detail::kNoDeathEvidenceDryRun);
      hold(id, hold_reason::kNeedsLiveStop, detail, age);
      s_.needs_live_stop.emplace_back(id, std::move(detail));
      return;
    }
    if (row.substrate == "pane" && !death) {
      auto pre = pane_stop::precheck_pane_stop(row);
      using PK = pane_stop::PanePrecheck::Kind;
      if (pre.kind == PK::refused) {
        hold(id, hold_reason::kStopRefused, pre.detail, age);
        s_.stop_refused.emplace_back(id, pre.detail);
        return;
      }
      if (pre.kind == PK::stoppable) {
        std::string detail(hold_detail::kPanePidRunning);
        hold(id, hold_reason::kNeedsLiveStop, detail, age);
        s_.needs_live_stop.emplace_back(id, std::move(detail));
        return;
      }
      // A pane that is neither refused nor stoppable needs no stop, and the precheck's own text
      // serves as the death evidence.
      death = pre.detail;
    }
  }

  // A released stop hold: the run issues the stop itself and retires even when it does not confirm.
  bool issued_stop = false;
  bool stop_unconfirmed = false;
  if (kind == ReleaseKind::Stop) {
    released_ = true;
    release_basis_ = release_basis_prefix(release_->reason, age.age_s, release_->detail);
    // With death evidence there is nothing left to stop, so no stop is issued and none can be
    // unconfirmed.
    if (!death) {
      issued_stop = true;
      stop_unconfirmed = !caps_.stop(row);
    }
  }

  // Any one of these lets the row retire although its node has open work: a terminal harness, a
  // newer live peer, work marked idea or deferred, a settled delivery, or a pull request that is
  // not open. The order carries the same answer to the commit.
  const bool waived = terminal.has_value() || peer_text.has_value() ||
                      (work.kind == Kind::Working && (work.status == "idea" || work.status == "deferred")) ||
                      verdict.settled.has_value() ||
                      (pr && pr->kind == gc_open_pr_guard::OpenPrVerdict::Kind::NotOpen);
  const bool have_stop = death.has_value() || issued_stop;
  // Death evidence or the stop issued above answers for this step, so the row is not stopped a
  // second time.
  StopFn stop_step = [&](const state::RegistryEntry& r) { return have_stop || caps_.stop(r); };
  // A dry run's graph is the one its caller's reader shows (as the settlement
  // would leave it), which the open-work check of step 18 already read; staging
  // would read the stored graph instead.
  auto staged = stage_session_retirement(home_, row, ledger_ ? &*ledger_ : nullptr, dry_run_, !have_stop,
                                         waived || dry_run_,
                                         stop_step, pane_stop::run_mux_pane_kill, caps_.active_surface,
                                         caps_.mux_member, staged_);
  if (!staged) {
    const RetireRefusal& why = staged.error();
    using RK = RetireRefusal::Kind;
    // Refusals over a stop or open work also become holds that the operator can see. A failed
    // receipt and an unreadable graph are only listed.
    switch (why.kind) {
      case RK::StopNotConfirmed: {
        std::string detail = is_claude(row) && !death ? std::string(hold_detail::kClaudeStopUnconfirmed) : why.text;
        hold(id, hold_reason::kStopRefused, detail, age);
        s_.stop_refused.emplace_back(id, std::move(detail));
        return;
      }
      case RK::EffectNotConfirmed:
        hold(id, hold_reason::kStopRefused, why.text, age);
        s_.stop_refused.emplace_back(id, why.text);
        return;
      case RK::ReceiptFailed:
        s_.kept_no_receipt.emplace_back(id, why.text);
        return;
      case RK::OpenWork:
        // For this kind of refusal the text is the node's name, which is why it is passed on as a
        // node.
        hold(id, hold_reason::kOpenDoRow, settle_blocker_detail(*graph_, why.text), age);
        s_.kept_open_do_row.emplace_back(id, why.text);
        return;
      case RK::GraphUnreadable:
        s_.kept_graph_unreadable.push_back(id);
        return;
      case RK::NeedsLiveStop:
        hold(id, hold_reason::kNeedsLiveStop, why.text, age);
        s_.needs_live_stop.emplace_back(id, why.text);
        return;
    }
    return;
  }
  if (staged->note) s_.dry_run_unverified.emplace_back(id, *staged->note);

  RetireEvidence ev;
  // Finished work may name several nodes and unfinished work names one; any other kind leaves the
  // list empty.
  if (work.kind == Kind::AllDone) ev.nodes = work.done_ids;
  else if (work.kind == Kind::Working) ev.nodes = {work.node_id};
  ev.source = verdict.route.source;
  ev.agreeing = verdict.route.agreeing;
  ev.merge_statuses = verdict.notes;
  ev.status = work.kind == Kind::Working ? work.status : std::string(work.kind == Kind::AllDone ? "done" : "");
  // The status describes a single node, so it is paired only when there is exactly one. The
  // planning part below keeps to the same rule.
  if (ev.nodes.size() == 1) ev.node_statuses.emplace_back(ev.nodes.front(), ev.status);
  if (signals && !signals->nodes.empty() && ev.nodes.size() == 1) {
    const std::string& node = ev.nodes.front();
    RetireEvidence::Planning plan;
    plan.closed_by_session = std::find(signals->ended.begin(), signals->ended.end(), node) != signals->ended.end();
    plan.plan_written_by_session = std::find(signals->plans.begin(), signals->plans.end(), node) != signals->plans.end();
    ev.planning = plan;
  }
  ev.live_peer = peer_text;
  if (terminal) ev.terminal = std::make_pair(*terminal, std::string("claude roster"));
  ev.release_basis = release_basis_;
  ev.stop_unconfirmed = stop_unconfirmed;
  if (pr && pr->kind == gc_open_pr_guard::OpenPrVerdict::Kind::Unread) ev.pr_unread = pr->pr;

  RetireOrder order;
  order.row_id = id;
  order.basis = retirement_evidence(ev);
  order.created_at = row.created_at;
  order.open_work_waived = waived;
  order.released = released_;
  // Only a release of the transcript hold waives the pull request guard; other kinds of release
  // leave it in force.
  order.pr_guard_waived = released_ && kind == ReleaseKind::TranscriptUnresolved;
  if (owns_worktree) {
    order.worktree_cwd = row.cwd;
    const TreeProbe probe = caps_.tree_probe(row);
    using TK = TreeProbe::Kind;
    // The row retires whatever the tree looks like. Its worktree is pruned only when it is
    // reapable and its branch merged; otherwise it stays on disk and one of three lists says why.
    if (probe.kind == TK::reapable && probe.branch_merged) {
      order.worktree = WorktreeDisposition::Prune;
    } else {
      order.worktree = WorktreeDisposition::Keep;
      if (probe.kind == TK::not_reapable) s_.kept_dirty.emplace_back(id, row.cwd);
      else if (probe.kind == TK::reapable) s_.kept_unmerged.emplace_back(id, row.cwd);
      else s_.kept_unprobed.emplace_back(id, row.cwd);
    }
  }
  // A name is noted once, so a second order under the same name replaces the first but keeps its
  // place in the report.
  if (!orders_.contains(row.name)) order_names_.push_back(row.name);
  orders_[row.name] = std::move(order);
}

}  // namespace

SweepCapabilities production_capabilities(const paths::AgentsHome& home) {
  SweepCapabilities c;
  // Shared ownership keeps the index alive inside the returned function after this one ends, and
  // lets all rows use the same index.
  auto index = std::make_shared<gc_inventory::HarnessStoreIndex>();
  c.read_graph = read_graph_entries;
  c.store_match = [index](const state::RegistryEntry& row) { return index->matches(row); };
  c.probe_ages = gc::probe_entry_ages;
  // The path is copied into the function, so the capabilities do not depend on the home object
  // staying alive.
  c.stop = [dir = home.path()](const state::RegistryEntry& row) { return stop_row_process(dir, row); };
  c.active_surface = gc_native::apply_active_surface_removal;
  c.mux_member = gc_native::apply_mux_member_retirement;
  c.claude_roster = claude_roster::read_all_agents;
  c.tree_probe = production_tree_probe;
  c.take_worktree = worktree_take::rm_take_worktree;
  return c;
}

// Gives 0 when the clock's text cannot be parsed. Receipts then seem to come from the future,
// count as age zero and are not expired.
std::int64_t sweep_now() {
  const auto unix_now = time_text::parse_rfc3339_unix(time_text::now_rfc3339_like());
  return unix_now ? static_cast<std::int64_t>(std::min<std::uint64_t>(*unix_now, INT64_MAX)) : 0;
}

// Supplies the standard decision function and the current time. The clock is read once, so the
// whole sweep measures against the same moment.
GcSummary run_with_release(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                           std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                           const SweepCapabilities& caps, const std::optional<Release>& release) {
  return run_with_release_using(home, emitter, retire_grace_secs, dry_run, receipt_retain_days, caps, release,
                                gc::gc_decide, sweep_now());
}

namespace {

// The sweep proper: the open-work limit read, old receipts expired, then the
// rows `read` gives, asked for after the expiry as the registry always was.
template <class Read>
GcSummary sweep_with(const paths::AgentsHome& home, const events::EventEmitter& emitter, std::uint64_t retire_grace_secs,
                     bool dry_run, std::uint64_t receipt_retain_days, const SweepCapabilities& caps,
                     const std::optional<Release>& release, const DecideFn& decide, std::int64_t now, Read&& read) {
  GcSummary s;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The directory serves only to find the settings, so failing to read it falls back to the
  // relative path.
  if (ec) cwd = ".";
  const std::uint64_t open_work_secs = agents_config::open_work_retire_secs(cwd);

  if (!dry_run) expire_receipts(home, receipt_retain_days, now, s);

  const ReadRegistry registry = read(s);
  // A newer schema is reported but does not end the sweep: a registry at 41 gives the pair 41 and
  // 40, and its rows are still handled.
  if (registry.schema_version > kUnderstoodRegistrySchema)
    s.schema_skew = SchemaSkew{registry.schema_version, kUnderstoodRegistrySchema};
  // An empty registry returns before a Run exists, so neither claims nor graph nor roster are read
  // for it.
  if (registry.rows.empty()) return s;
  Run run(home, emitter, retire_grace_secs, dry_run, caps, release, decide, now, open_work_secs, s);
  run.rows(registry.rows);
  return s;
}

}  // namespace

GcSummary run_with_release_using(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                 std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                                 const SweepCapabilities& caps, const std::optional<Release>& release,
                                 const DecideFn& decide, std::int64_t now) {
  // Declared outside the reader so that the decoded registry lives until the sweep is over. If
  // reading fails it keeps this starting version, so the summary shows an unreadable registry and
  // no schema skew.
  state::Registry reg;
  reg.schema_version = kUnderstoodRegistrySchema;
  return sweep_with(home, emitter, retire_grace_secs, dry_run, receipt_retain_days, caps, release, decide, now,
                    [&](GcSummary& s) -> ReadRegistry {
                      const fs::path registry = home.registry_json();
                      auto raw = registry_store::read(registry);
                      // A failed read is passed on as a failed decode, so that one test below
                      // covers both.
                      auto decoded = raw ? state::decode_registry_value(registry, std::move(*raw))
                                         : Result<state::Decoded, state::StateError>(Err(raw.error()));
                      if (decoded)
                        reg = std::move(decoded->registry);
                      else
                        s.registry_unreadable = true;
                      return {reg.agents, reg.schema_version};
                    });
}

// Sweeps rows the caller already holds instead of reading them from disk. A real run may still
// load the registry file later, when one_row looks for a newer report from a row whose fresh probe
// gave no age.
GcSummary run_with_release_over(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                std::uint64_t retire_grace_secs, bool dry_run, std::uint64_t receipt_retain_days,
                                const SweepCapabilities& caps, const std::optional<Release>& release,
                                const DecideFn& decide, std::int64_t now, const ReadRegistry& registry) {
  return sweep_with(home, emitter, retire_grace_secs, dry_run, receipt_retain_days, caps, release, decide, now,
                    [&](GcSummary&) { return registry; });
}

}  // namespace jiv::gc_sweep
