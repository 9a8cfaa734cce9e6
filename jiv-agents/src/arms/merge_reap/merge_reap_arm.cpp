/*
 * Cleans up after merged pull requests: it retires the agent rows tied to a request, removes the
 * request's worktree and journals what happened. A pass checks its period stamp, reads the graph,
 * ledger and pending requests once, fills in missing worktrees, probes the activity of the rows
 * concerned, and then takes the requests root by root through a ladder of checks. The first check
 * that fails holds the request for a later pass, and the hold file limits how often that is
 * announced. Rows go before the tree, so a checkout is not removed while one of its rows remains.
 */
#include "arms/merge_reap/merge_reap_arm.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "attribution/node_route/node_route.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/blocking/blocking_bound.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/supervisor_roster.h"
#include "fleet/build_dirs/idle.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/test_run/build_wait.h"
#include "gc/native/gc_native.h"
#include "gc/phase_close/phase_close.h"
#include "gc/sweep/retire_commit.h"
#include "gc/sweep/row_probe.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "pr/heal/apply.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/validate.h"
#include "resume/pane_stop/mux_pane.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::merge_reap::arm {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A worktree removal of a large checkout can take a while; this only keeps one
// wedged git from holding the worktree-sweep step for ever.
constexpr std::uint64_t kGitRemoveSecs = 300;
constexpr std::uint64_t kGitPruneSecs = 60;
// 9999-12-31T23:59:59Z: the last second a four-digit year can write.
constexpr std::int64_t kLastCalendarSecond = 253402300799;

// Clamps instead of overflowing, because the times subtracted here can come from parsed files and
// event records. Overflow with a negative b means the true result is too large, so the maximum is
// returned; otherwise it is too small. For example 1000 minus the smallest value gives the
// largest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Ages are signed, so a configured grace beyond the signed range becomes the largest age; a plain
// cast would turn it negative and let every request through at once.
std::int64_t grace_of(std::uint64_t secs) {
  return secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(secs);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A hold file's first word and the rest after the first run of whitespace.
std::pair<std::string_view, std::string_view> split_hold(std::string_view text) {
  // "  500 tree-held:process-cwd" gives the word "500" and the rest "tree-held:process-cwd". Text
  // with one word gives an empty rest, and blank text gives two empty views. Both views point into
  // the caller's text, which must outlive them.
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  const std::size_t word_start = at;
  while (at < text.size() && !is_space(text[at])) ++at;
  const std::string_view word = text.substr(word_start, at - word_start);
  return {word, text::trim(text.substr(at))};
}

// Any failed read becomes nullopt, so the callers treat an absent and an unreadable record alike.
std::optional<std::string> read_small(const fs::path& file) {
  auto body = safe_read::read_regular(file, safe_read::kSmallRecordCap);
  if (!body) return std::nullopt;
  return std::move(*body);
}

void emit(const events::EventEmitter& emitter, std::string_view type, const Json& data) {
  (void)emitter.emit(type, data);  // a failed write changes nothing the ladder decides
}

Json request_fields(const Request& r) {
  Json data = Json::object();
  data["request_id"] = r.request_id;
  data["repo"] = r.repo;
  data["pr"] = r.pr;
  return data;
}

void hold(const paths::AgentsHome& home, const events::EventEmitter& emitter, const Request& r,
          const std::string& reason, std::int64_t now) {
  emit_hold_once_per_hour(home, emitter, r, reason, now);
}

// The checks run from status to merge status to extra pull requests, and the first hit is the
// answer. A node missing from the map blocks as open. A node with no merge status passes that
// step, since it has nothing recorded that contradicts a merge.
std::optional<std::string> blocker_of(const NodeStates& nodes, const std::string& id) {
  auto it = nodes.find(id);
  if (it == nodes.end() || it->second.status != "done") return "node-open:" + id;
  const auto& ms = it->second.merge_status;
  if (ms && *ms != "merged") return "merge-status:" + *ms + ":" + id;
  if (it->second.open_additional > 0) return "additional-pr-open:" + id;
  return std::nullopt;
}

// These words follow the row's name in the hold reason, as in "worker:open_do_row", so they are
// text that ends up in the journal. The return after the switch covers a value outside the listed
// kinds.
std::string refusal_word(gc_sweep::RetireRefusal::Kind kind) {
  using Kind = gc_sweep::RetireRefusal::Kind;
  switch (kind) {
    case Kind::StopNotConfirmed: return "stop_refused";
    case Kind::EffectNotConfirmed: return "native_removal_unconfirmed";
    case Kind::ReceiptFailed: return "no_receipt";
    case Kind::OpenWork: return "open_do_row";
    case Kind::GraphUnreadable: return "graph_unreadable";
    case Kind::NeedsLiveStop: return "stop_unproven";
  }
  return "stop_refused";
}

std::string claim_text(const Request& r) { return "merge-cleanup:" + r.request_id + " all nodes done+merged"; }

// Uses the overload that does not throw; a path that cannot be examined counts as absent.
bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path state_root(const paths::AgentsHome& home) {
  return home.path().has_parent_path() ? home.path().parent_path() : home.path();
}

std::int64_t request_time(const Request& r) { return r.merged_at.value_or(r.ts); }
// The grace runs from the merge, but expiry runs from the later of merge and request. With ts 1000
// and merged_at 400 the grace counts from 400 and expiry from 1000, so a request written long
// after its merge is not expired on arrival.
std::int64_t expiry_base(const Request& r) { return std::max(r.ts, request_time(r)); }

bool is_claude(const state::RegistryEntry& row) { return state::effective_harness(row) == "claude"; }

// The one Claude agents listing of a pass, read the first time a proof needs it.
struct SharedListing {
  // Empty until the first get(), then kept for as long as this object lives, so later proofs judge
  // by the same listing.
  std::optional<claude_roster::ClaudeAgentsSnapshot> snapshot;
  const claude_roster::ClaudeAgentsSnapshot& get() {
    if (!snapshot) snapshot = claude_roster::read_all_agents();
    return *snapshot;
  }
  // The harness is tested first, so a pass without Claude rows does not take the listing at all.
  bool death_explained(const state::RegistryEntry& row) {
    return is_claude(row) && gc_native::row_death_and_drift(row, get()).evidence.has_value();
  }
};

}  // namespace

// Requests whose id is in the scan's closed set are left out. The rest are moved out of the local
// scan, in id order, which gives later passes the same order of work.
std::vector<Request> pending_merge_cleanup_requests_all(const paths::AgentsHome& home) {
  auto scan = merge_reap::scan_merge_cleanup_events(home.path());
  std::vector<Request> out;
  for (auto& [id, r] : scan.requests)  // the map keeps byte order of the ids
    if (!scan.closed.count(id)) out.push_back(std::move(r));
  return out;
}

bool merge_cleanup_requested(const paths::AgentsHome& home, const std::string& repo) {
  const auto pending = pending_merge_cleanup_requests_all(home);
  return std::any_of(pending.begin(), pending.end(), [&](const Request& r) { return r.repo == repo; });
}

// A row belongs to the request if any one of three links holds: its working directory is the
// worktree, its name is a listed candidate, or its name routes to one of the request's nodes. An
// unreadable or undecodable registry gives no rows, the same answer as no match.
std::vector<state::RegistryEntry> merge_cleanup_rows(const paths::AgentsHome& home, const Request& request) {
  const fs::path registry = home.registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return {};
  auto reg = state::decode_registry_value(registry, std::move(*doc));
  if (!reg) return {};
  const node_route::KnownIds nodes(request.node_ids.begin(), request.node_ids.end());
  std::vector<state::RegistryEntry> kept;
  for (auto& row : reg->registry.agents) {
    // The comparison is on exact text, so a row working in a subdirectory of the worktree is not
    // matched by this link.
    const bool by_tree = request.worktree && row.cwd == *request.worktree;
    const bool by_name = std::find(request.candidate_row_names.begin(), request.candidate_row_names.end(),
                                   row.name) != request.candidate_row_names.end();
    const bool by_route = !nodes.empty() && node_route::name_route(row.name, nodes).has_value();
    if (by_tree || by_name || by_route) kept.push_back(std::move(row));
  }
  // The stable sort keeps registry order among equal names, and unique then keeps the first of
  // them. The result holds one row per name, which the name-keyed orders in run_request depend on.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
             kept.end());
  return kept;
}

// A slash or NUL cannot stand in a file name. The percent sign is escaped as well so that two ids
// cannot share a file: "a/b" becomes "a%2Fb", while an id that is already "a%2Fb" becomes
// "a%252Fb".
fs::path hold_file(const paths::AgentsHome& home, const std::string& request_id) {
  std::string name = "merge-cleanup-hold.";
  for (char c : request_id) {
    if (c == '/') name += "%2F";
    else if (c == '%') name += "%25";
    else if (c == '\0') name += "%00";
    else name += c;
  }
  return home.path() / name;
}

// Returns the text after the time; a file with a time but no reason counts as having none.
std::optional<std::string> stored_hold_reason(const fs::path& file) {
  auto body = read_small(file);
  if (!body) return std::nullopt;
  const auto rest = split_hold(*body).second;
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

void emit_hold_once_per_hour(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                             const Request& request, const std::string& reason, std::int64_t now) {
  const fs::path file = hold_file(home, request.request_id);
  // With no file, or a first word that is not a number, the last notice counts as time 0, so the
  // first hold is announced at once.
  std::int64_t last = 0;
  std::string stored;
  if (auto body = read_small(file)) {
    auto [word, rest] = split_hold(*body);
    last = text::parse_decimal<std::int64_t>(word, text::DecimalForm{.plus = true, .minus = true}).value_or(0);
    stored = std::string(rest);
  }
  // The file is written before the event, and it then carries the new time, which starts the next
  // quiet interval.
  if (saturating_sub(now, last) >= kHoldNoticeSecs) {
    (void)atomic_file::write_file_atomic(file, fmt::format("{} {}", now, reason));
    Json data = request_fields(request);
    data["reason"] = reason;
    emit(emitter, "merge_cleanup_held", data);
    return;
  }
  // A new reason inside the interval is stored under the old time. It is not announced, it does
  // not put off the next notice, and the expiry event can still report the latest reason.
  if (reason != stored) (void)atomic_file::write_file_atomic(file, fmt::format("{} {}", last, reason));
}

// The row's own short id wins. Otherwise the harness session id is looked up in the Claude roster,
// and a missing id, roster or worker gives nullopt.
std::optional<std::string> row_stop_short(const state::RegistryEntry& row) {
  if (!row.short_id.empty()) return row.short_id;
  if (!row.harness_session_id) return std::nullopt;
  const std::string_view sid = text::trim(*row.harness_session_id);
  if (sid.empty()) return std::nullopt;
  auto roster = claude_roster::ClaudeRoster::load_default();
  if (!roster) return std::nullopt;
  const auto* worker = roster->find(sid);
  if (!worker) return std::nullopt;
  return worker->short_session_id();
}

bool remove_tree(const fs::path& tree, const fs::path& repo) {
  // The managed build directories of the checkout go with it; their own removal
  // keeps any a cargo still holds.
  (void)cargo_build_dirs::remove_for(tree);
  // Force lets git remove a checkout with modified or untracked files; the caller has already
  // required the request's nodes to be done.
  bounded_cmd::Command remove("git", {"worktree", "remove", "--force", tree.string()});
  // Run inside the checkout, git finds the owning repository by itself. The prune below has to run
  // from the main repository, since this directory is gone by then.
  remove.cwd = tree;
  auto r = bounded_cmd::output_with_timeout_result(std::move(remove), kGitRemoveSecs);
  // A command that could not start, ran past its bound or exited nonzero counts as not removed,
  // which makes the caller hold the request. The prune's result does not matter to that answer.
  if (!r || r->timed_out || r->exit_code() != 0) return false;
  bounded_cmd::Command prune("git", {"worktree", "prune"});
  prune.cwd = repo;
  (void)bounded_cmd::output_with_timeout_result(std::move(prune), kGitPruneSecs);
  return true;
}

// A tree is held when some live process has its working directory in it. If the directories cannot
// be listed, the answer is Unreadable and not Free, so missing knowledge does not lead to a
// removal.
TreeHold tree_is_held(const fs::path& tree) {
  const fs::path canon = paths::canonical_or_given(tree);
  auto live = cargo_build_dirs::live_cwds_cached();
  if (!live) return TreeHold::Unreadable;
  // The path is compared both as given and in canonical form, so a process that entered the tree
  // through a symbolic link is still found.
  for (const auto& dir : *live)
    if (paths::starts_with(dir, tree) || paths::starts_with(paths::canonical_or_given(dir), canon))
      return TreeHold::Held;
  return TreeHold::Free;
}

// Takes one request down the ladder and reports how much was removed and whether the request stays
// held. The order is graph, nodes, rows, tree, completion, and a return before the end leaves the
// later steps untouched for another pass.
RunResult run_request(const paths::AgentsHome& home, const events::EventEmitter& emitter, const Request& request,
                      const std::string& root, const std::optional<NodeStates>& nodes,
                      const std::optional<std::vector<Json>>& ledger, std::int64_t now, const RequestHooks& hooks,
                      const RowCollection& collected) {
  if (!nodes) {
    hold(home, emitter, request, "graph-unreadable", now);
    return {0, true};
  }
  std::optional<std::string> first_blocker;
  // Keeps the first blocker in the request's own node order, so the reason stays the same between
  // passes while the graph does.
  for (const auto& id : request.node_ids)
    if (auto b = blocker_of(*nodes, id); b && !first_blocker) first_blocker = std::move(b);
  // With no node ids the loop above finds no blocker, which would look like a finished request;
  // this check stops that.
  if (request.node_ids.empty()) {
    hold(home, emitter, request, "no-node-ids", now);
    return {0, true};
  }
  if (first_blocker) {
    hold(home, emitter, request, "node-open:" + *first_blocker, now);
    return {0, true};
  }

  std::vector<state::RegistryEntry> rows;
  // Rows gathered for the activity probe are reused, so the rows judged here are the ones whose
  // ages were measured. A request without a collection is read from the registry here.
  if (auto it = collected.find(request.request_id); it != collected.end())
    rows = it->second;
  else
    rows = merge_cleanup_rows(home, request);

  std::vector<std::string> kept, unremoved;
  std::vector<state::RegistryEntry> candidates;
  for (const auto& row : rows) {
    lead_state::HolderCache cache;  // lives for this one question
    // Promoted rows, holders of a live team and operator rows are reported as kept. They do not
    // hold the request, unlike the rows that end up in unremoved.
    if (row.role_level || lead_state::row_holds_manifest_live_team_cached(row, cache))
      kept.push_back(row.name + ":kept_promoted");
    else if (row.origin && *row.origin == "operator")
      kept.push_back(row.name + ":kept_operator");
    else
      candidates.push_back(row);
  }

  gc_sweep::RetireOrders orders;
  gc_sweep::StagedReceipts receipts;
  // Two answers count as stopped: a short id, which is journaled, and an empty string, which means
  // the row was stopped but no id is known. Just nullopt is a refusal.
  const gc_sweep::StopFn stop = [&](const state::RegistryEntry& row) {
    auto short_id = hooks.stop_merged_row(row);
    if (!short_id) return false;
    if (!short_id->empty()) {
      Json data = Json::object();
      data["short_id"] = *short_id;
      data["name"] = row.name;
      data["request_id"] = request.request_id;
      data["harness"] = state::effective_harness(row);
      emit(emitter, "merge_reaper_stopped", data);
    }
    return true;
  };
  const gc_sweep::MuxKillFn mux_kill = [](const std::string& session, std::uint64_t pane) {
    return pane_stop::run_mux_pane_kill(session, pane);
  };
  for (const auto& row : candidates) {
    // A row not proven gone is noted and passed over, and the other candidates are still staged;
    // the request is then held further down, with every such row in one reason.
    if (!hooks.row_is_gone(row)) {
      unremoved.push_back(row.name + ":still_writing");
      continue;
    }
    // Not a dry run; the graph obligation check is not skipped.
    auto staged = gc_sweep::stage_session_retirement(home, row, ledger ? &*ledger : nullptr, false, true, false, stop,
                                                     mux_kill, hooks.active_surface, hooks.mux_member, receipts);
    // The order is recorded below this point, so a row whose staging was refused is not handed
    // over for removal.
    if (!staged) {
      unremoved.push_back(row.name + ":" + refusal_word(staged.error().kind));
      continue;
    }
    // A note means the staging was not fully verified, so the row gets no order and counts as
    // unremoved.
    if (staged->note) {
      unremoved.push_back(row.name + ":dry_run_unverified");
      continue;
    }
    gc_sweep::RetireOrder order;
    order.row_id = gc_sweep::retire_row_id(row);
    order.basis = claim_text(request);
    order.created_at = row.created_at;
    orders.insert_or_assign(row.name, std::move(order));
  }

  // The names are copied out before the commit, and its report is then checked against them.
  std::vector<std::string> ordered;
  for (const auto& [name, order] : orders) ordered.push_back(name);
  // This ladder removes the request's worktree itself, after every row is gone.
  const gc_sweep::WorktreeTaker no_tree = [](const state::RegistryEntry&) { return worktree_take::WorktreeTake{}; };
  // Staging proves and prepares the rows one at a time; this one call commits those with an order,
  // using the receipts gathered above.
  gc_sweep::CommitReport report = gc_sweep::commit_retirements(home, emitter, "merge_reap", candidates, orders,
                                                               receipts, no_tree);
  for (const auto& [name, reason] : report.kept) kept.push_back(name + ":" + reason);
  // An ordered row that the report does not list as removed ends the attempt with a refusal event
  // naming the first such row, and the tree is not reached.
  for (const auto& name : ordered) {
    if (report.removed.count(name)) continue;
    Json data = request_fields(request);
    data["reason"] = "row-not-removed:" + name;
    emit(emitter, "merge_cleanup_refused", data);
    return {0, true};
  }
  const std::uint64_t removed = report.removed.size();
  // Rows that were ready have been removed by now and are counted, but the remaining ones still
  // keep the tree in place.
  if (!unremoved.empty()) {
    hold(home, emitter, request, "rows-kept:" + text::join(unremoved, ","), now);
    return {removed, true};
  }

  std::string tree_result = "no-worktree";
  std::uint64_t bytes = 0;
  // A request without a worktree, or whose worktree has already gone, goes on to completion with
  // "no-worktree" and 0 bytes.
  if (request.worktree && exists(*request.worktree)) {
    const fs::path tree(*request.worktree);
    switch (hooks.tree_is_held(tree)) {
      case TreeHold::Unreadable:
        hold(home, emitter, request, "tree-held:cwd-unreadable", now);
        return {removed, true};
      case TreeHold::Held:
        hold(home, emitter, request, "tree-held:process-cwd", now);
        return {removed, true};
      case TreeHold::Free:
        break;
    }
    // Measured before the removal, since there is nothing left to measure afterwards; a failed
    // measurement counts as 0 and does not stop the removal.
    bytes = blocking_bound::directory_bytes(tree).value_or(0);
    if (!hooks.remove_tree(tree, fs::path(root))) {
      hold(home, emitter, request, "tree-held:removal-failed", now);
      return {removed, true};
    }
    Json data = Json::object();
    data["path"] = *request.worktree;
    data["caller"] = "merge-reaper";
    data["claim"] = claim_text(request);
    data["reason"] = "pr-merged; dirty is not a hold for a done node";
    data["branch"] = request.branch ? Json(*request.branch) : Json(nullptr);
    data["force"] = true;
    data["reclaimed_bytes"] = bytes;
    emit(emitter, "worktree_removed", data);
    tree_result = "removed";
  }

  Json data = request_fields(request);
  data["reclaimed_bytes"] = bytes;
  data["removed_rows"] = std::vector<std::string>(report.removed.begin(), report.removed.end());
  data["kept"] = kept;
  // Tells a request that matched no rows from one whose rows were removed or kept.
  data["rows"] = (!candidates.empty() || !kept.empty()) ? "present" : "none-present";
  data["tree"] = tree_result;
  emit(emitter, "merge_cleanup_completed", data);
  std::error_code ec;
  // The hold is over, so its file goes too; a failure to delete it is ignored.
  fs::remove(hold_file(home, request.request_id), ec);
  // The tree counts as one more removal: two rows and a tree give 3, and a request with nothing
  // left to remove gives 0 although it completed.
  return {removed + (tree_result == "removed" ? 1 : 0), false};
}

RequestHooks production_hooks(const paths::AgentsHome& home, ActivityAges ages, std::uint64_t retire_grace_secs) {
  // Held by shared pointer because two hooks outlive this function and must use the same listing.
  auto listing = std::make_shared<SharedListing>();
  const std::int64_t grace = grace_of(retire_grace_secs);
  const fs::path dir = home.path();
  RequestHooks hooks;
  hooks.row_is_gone = [listing, ages = std::move(ages), grace](const state::RegistryEntry& row) {
    auto it = ages.find(gc::row_handle(row));
    // A row counts as quiet if its measured age is strictly greater than the grace. A row absent
    // from the map, or one with no age, does not, so unknown activity is not taken for silence.
    const bool stale = it != ages.end() && it->second && *it->second > grace;
    bool pid_check = row.pid.has_value();
    if (stale) {
      // Without a process id there is nothing to check beyond the silence, so a quiet row is taken
      // as gone.
      if (!row.pid) return true;
      // A row waiting for a cargo build slot is quiet, not gone.
      if (!test_run::build_wait_since_ms(row.cwd)) return true;
      pid_check = true;
    }
    // A recorded process that no longer exists proves the row gone even when it was active
    // recently. A zero or negative id is not probed, and the row falls through to the listing's
    // evidence.
    if (pid_check && *row.pid > 0 && process_proof::roster_death::pid_is_gone(*row.pid)) return true;
    return listing->death_explained(row);
  };
  hooks.stop_merged_row = [listing, dir](const state::RegistryEntry& row) -> std::optional<std::string> {
    const bool background = !row.mux && row.substrate.value_or("") != "pane" && row.substrate.value_or("") != "headless";
    // For a background row, evidence of death in the listing replaces the stop call, which is then
    // not made. Rows in a multiplexer, a pane or headless go through the stop itself.
    const bool stopped = (background && listing->death_explained(row)) || gc_sweep::stop_row_process(dir, row);
    if (!stopped) return std::nullopt;
    return row_stop_short(row).value_or("");
  };
  hooks.active_surface = gc_native::apply_active_surface_removal;
  hooks.mux_member = gc_native::apply_mux_member_retirement;
  hooks.tree_is_held = tree_is_held;
  hooks.remove_tree = remove_tree;
  return hooks;
}

// Runs one pass with its clock, activity probe and hooks supplied by the caller. The stamp is
// checked and written first; the rest works from state read once at the start, so the requests are
// judged by the same graph and ledger.
void consume_with(const paths::AgentsHome& home, const std::vector<std::string>& roots,
                  const events::EventEmitter& emitter, std::uint64_t retire_grace_secs, const PassSeams& seams) {
  const std::int64_t now = seams.now;
  const fs::path stamp = home.path() / "merge-reap.stamp";
  std::int64_t last = 0;
  if (auto body = read_small(stamp))
    last = text::parse_decimal<std::int64_t>(text::trim(*body), text::DecimalForm{.plus = true, .minus = true})
               .value_or(0);
  if (saturating_sub(now, last) < kPeriodSecs) return;
  // Written before any work, so a pass that fails is not retried within the period.
  (void)atomic_file::write_file_atomic(stamp, std::to_string(now));

  const std::optional<NodeStates> nodes = gc_sweep::read_graph_node_states(home);
  const std::optional<std::vector<Json>> ledger = gc_sweep::ledger_rows(gc_sweep::default_ledger_path());
  std::vector<Request> pending = pending_merge_cleanup_requests_all(home);

  // Each node of a merged request gets the merge time as its end. A time that is missing, negative
  // or past the last four-digit year is skipped, because it cannot be written as such a date.
  std::vector<phase_close::ShipEnd> ends;
  for (const auto& r : pending) {
    if (!r.merged_at || *r.merged_at < 0 || *r.merged_at > kLastCalendarSecond) continue;
    const std::string at = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(*r.merged_at));
    for (const auto& id : r.node_ids) ends.emplace_back(id, at);
  }
  const fs::path graph = state_layout::place(state_root(home), "graph.json");
  // A row that cannot be closed is journaled as a recovery error, and the pass goes on.
  for (const auto& [node, error] : phase_close::close_ship_rows_at(graph, ends, "merge")) {
    Json data = Json::object();
    data["op"] = "close_ship_rows";
    data["node"] = node;
    data["error"] = error;
    emit(emitter, "daemon_recovery_error", data);
  }

  std::map<std::string, std::vector<std::pair<std::string, fs::path>>> trees;
  for (const auto& root : roots) trees[root] = heal::worktrees_by_branch("git", fs::path(root));
  for (auto& r : pending) {
    // A recorded worktree is left alone. For the others the branch is looked up among the root's
    // worktrees and the first match is taken; a request whose repository is not in roots stays
    // without one.
    if (r.worktree || !r.branch) continue;
    auto it = trees.find(r.repo);
    if (it == trees.end()) continue;
    for (const auto& [branch, path] : it->second) {
      // The main checkout is never a request's worktree to remove.
      if (branch != *r.branch || paths::components_equal(path, fs::path(r.repo))) continue;
      r.worktree = text::utf8_lossy(path.string());
      break;
    }
  }

  const std::int64_t grace = grace_of(retire_grace_secs);
  RowCollection collected;
  std::vector<state::RegistryEntry> probe;
  for (const auto& root : roots) {
    for (const auto& r : pending) {
      if (r.repo != root) continue;
      const std::int64_t age = saturating_sub(now, request_time(r));
      const std::int64_t expiry_age = saturating_sub(now, expiry_base(r));
      // Mirrors the grace and expiry tests of the loop below, so rows are gathered just for
      // requests that will reach run_request.
      if (age < grace || expiry_age > kExpirySecs) continue;
      std::vector<state::RegistryEntry> rows;
      for (auto& row : merge_cleanup_rows(home, r))
        if (!row.role_level && row.origin.value_or("") != "operator") rows.push_back(std::move(row));
      probe.insert(probe.end(), rows.begin(), rows.end());
      // Stored even when empty, so that run_request finds an entry and does not read the registry
      // again.
      collected[r.request_id] = std::move(rows);
    }
  }
  // The ages of all gathered rows are probed in one call, and the hooks are built from them, so
  // this has to follow the loop above and precede the first request.
  const RequestHooks hooks = seams.hooks(seams.probe_ages(probe));

  std::uint64_t requests = 0, in_grace = 0, acted = 0, held = 0;
  for (const auto& root : roots) {
    for (const auto& r : pending) {
      if (r.repo != root) continue;
      ++requests;
      // An age equal to the grace is old enough. With a grace of 600, a merge 599 seconds ago
      // waits and one 600 seconds ago goes on.
      if (saturating_sub(now, request_time(r)) < grace) {
        ++in_grace;
        continue;
      }
      if (saturating_sub(now, expiry_base(r)) > kExpirySecs) {
        const fs::path file = hold_file(home, r.request_id);
        Json data = request_fields(r);
        data["reason"] = "expired";
        // Read before the file is deleted below, since it holds the last known reason the request
        // could not finish.
        data["last_hold"] = stored_hold_reason(file).value_or("none");
        emit(emitter, "merge_cleanup_expired", data);
        std::error_code ec;
        fs::remove(file, ec);
        // An expired request is counted among the requests but runs no ladder, so its rows and
        // worktree are left as they are.
        continue;
      }
      const RunResult run = run_request(home, emitter, r, root, nodes, ledger, now, hooks, collected);
      acted += run.acted;
      if (run.held) ++held;
    }
  }

  // The order decides the word. With no requests both counts are 0, so that case must come before
  // the grace comparison. Three requests with three in grace give "all_in_grace"; three with one
  // in grace and nothing removed give "held".
  std::optional<std::string> skip;
  if (requests == 0)
    skip = "no_requests";
  else if (in_grace == requests)
    skip = "all_in_grace";
  else if (acted == 0)
    skip = "held";
  daemon_arms::journal_tick(home, "reap", acted, skip, fmt::format("requests={} held={}", requests, held),
                            static_cast<std::uint64_t>(kPeriodSecs));
}

void consume_merge_cleanup_requests(const paths::AgentsHome& home, const std::vector<std::string>& roots,
                                    const events::EventEmitter& emitter, std::uint64_t retire_grace_secs) {
  PassSeams seams;
  seams.now = static_cast<std::int64_t>(time_text::unix_secs_or_zero(time_text::now()));
  seams.probe_ages = gc::probe_entry_ages;
  // The lambda refers to this function's arguments, which is sound because consume_with uses it
  // before returning.
  seams.hooks = [&](ActivityAges ages) { return production_hooks(home, std::move(ages), retire_grace_secs); };
  consume_with(home, roots, emitter, retire_grace_secs, seams);
}

}  // namespace jiv::merge_reap::arm
