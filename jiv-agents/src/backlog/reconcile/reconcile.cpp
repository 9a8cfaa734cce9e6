/*
 * Finds open backlog nodes whose pull request has merged, closes them in the graph and carries out
 * what follows from each close. run parses the words and, except for a dry run, claims the scope
 * before once_at drives the legs in a fixed order over one shared Pass. Binding comes before the
 * scan so that the scan sees the new links. Candidates that get through the holds become
 * closeable, and the close leg writes them in one mutation. A dry run plays the close on a copy of
 * the rows. The other legs add their results to the report, which is written last.
 */
#include "backlog/reconcile/reconcile.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <system_error>

#include "backlog/closures/closures.h"
#include "backlog/drift_scan/grouping.h"
#include "backlog/merge_state/merge_evidence.h"
#include "backlog/merge_state/merge_state.h"
#include "backlog/pr_link/pr_link.h"
#include "backlog/pr_url/pr_url.h"
#include "backlog/promise/promise.h"
#include "backlog/reconcile/close_mutation.h"
#include "backlog/reconcile/drift_emit.h"
#include "backlog/reconcile/report.h"
#include "backlog/reconcile/status_drift.h"
#include "backlog/supersession/supersession.h"
#include "backlog/workflow_verbs/done_verb.h"
#include "backlog/binding/binding.h"
#include "backlog/ready/row_helpers.h"
#include "board/pr_closure/pr_closure.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "claims/verbs/reap.h"
#include "evidence/scrape/scrape.h"
#include "graph/nodes/node_ref.h"
#include "merge/provenance/merge_provenance.h"
#include "plans/law_match/law_match.h"
#include "pr_watch/sync/sync_canonical.h"
#include "registry/ledger/ledger_axes.h"
#include "backlog/drift_scan/listing.h"
#include "backlog/drift_scan/reverts.h"
#include "backlog/drift_scan/open_binding.h"
#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/read_at_path.h"
#include "graph/model/settings.h"
#include "graph/store/settle_edges.h"
#include "graph/writes/close.h"
#include "graph/writes/reconcile_legs.h"

namespace jiv::backlog::reconcile {

namespace fs = std::filesystem;

namespace {

// Auto-discovery reads at most this many merged pull requests per pass.
constexpr std::size_t kDiscoveryCap = 20;

constexpr const char* kUsage =
    "usage: jiv-agents backlog reconcile [--dry-run|-N] [--node ID] [--json|-J] [--pr-number N] [--repo owner/repo]\n";
constexpr const char* kExclusive =
    "--node and --pr-number are mutually exclusive: --pr-number already scopes the scan to every node its own "
    "trailer claims, which --node cannot narrow without silently stranding the other claimed nodes "
    "stamped-but-unclosed. Run them separately.\n";

// The whole text has to be a number: "+12" gives 12, "12x" gives none, and so does a value too
// large for 64 bits. The plus sign is taken off by hand because from_chars accepts a leading minus
// but not a plus.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer leads into the row itself, so it is good only while that row exists and is not
// changed. Null covers a missing key, a value that is not a string and a row that is not an
// object.
const std::string* string_member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A reopen stamp as the graph writes it, or a naive one read as UTC.
std::optional<time_text::Clock::time_point> parse_instant(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  // The text is tried as it stands first, so an offset it already carries is honoured; only when
  // that fails is "Z" added, which turns 2026-01-01T10:00:00 into 10:00 UTC.
  if (auto t = time_text::parse_rfc3339(text)) return t;
  return time_text::parse_rfc3339(std::string(text) + "Z");
}

// Uses the error-code form, so a path that cannot be examined counts as no directory instead of
// throwing.
std::optional<fs::path> existing_dir(const fs::path& p) {
  std::error_code ec;
  if (!p.empty() && fs::is_directory(p, ec)) return p;
  return std::nullopt;
}

// The working state one pass carries from leg to leg.
struct Pass {
  // Borrowed, not copied: the caller's Args has to outlive the pass.
  const Args& args;
  fs::path graph_path;
  // The graph as last read. The binding and close legs write to the file rather than rely on this
  // copy, so it is read again after them.
  Rows rows;
  // Changed files by pull request number, used where a record does not list its own.
  FilesByPr files_by_pr;
  // Collected by the legs and printed together on stderr just before the report.
  std::vector<std::string> warnings;
  ReportInputs report;
  // Set once the `--pr-number` pull request has been read, merged or not; pr_scope derives the
  // repository from it when no `--repo` was given.
  std::optional<std::string> pr_url;
  // The candidates that apply_holds let through. The close leg and the simulation work from this
  // list, not from the sweep's candidates.
  std::vector<MergeDriftRecord> closeable;
  // Nodes whose reopen was outweighed by a later merge; the close mutation is told about them
  // along with the closeable records.
  std::set<std::string> reopen_overrides;
};

// Binds every node the `--pr-number` pull request's closure line names, all or
// nothing, before the scan looks for merges.
void closure_binding_leg(Pass& p) {
  // The option is read without a test because once_at runs this leg only when a pull request
  // number was given.
  const std::int64_t n = *p.args.pr_number;
  const std::string N = std::to_string(n);
  // The text goes into the report in either mode; only the line on stderr is left out for JSON
  // output.
  auto warn = [&](const std::string& text) {
    if (!p.args.json) std::fprintf(stderr, "warning: reconcile --pr-number: %s\n", text::visible_controls(text).c_str());
    p.report.closure_refused = text;
  };
  auto ctx = merge_state::fetch_pr_closure_context(n, p.args.repo);
  if (!ctx) {
    warn("could not query PR #" + N + ": " + ctx.error().message);
    return;
  }
  p.pr_url = ctx->url;
  const auto ids = org_board::pr_closure::parse(ctx->body);
  // An unmerged pull request claims nothing. closure_claims stays empty, so its nodes do not enter
  // the scope as claims and epics_waiting_leg does not run. The warning appears only when the
  // closure line did name nodes.
  if (ctx->state != "MERGED") {
    if (!ids.empty()) warn("PR #" + N + " is not merged (state=" + ctx->state + ")");
    return;
  }
  p.report.closure_claims = ids;
  if (!ids.empty()) {
    auto [refusal, bound] =
        binding::bind_claims(p.rows, p.graph_path, ids, n, ctx->url, p.args.repo, p.args.dry_run);
    // The rows are read back even after a refusal. If that read fails, the leg ends here with the
    // earlier rows still in place, and the scan goes on with those.
    if (!p.args.dry_run) {
      auto fresh = graph_store::read_rows(p.graph_path);
      if (!fresh) {
        warn("the graph re-read failed: " + fresh.error().message());
        return;
      }
      p.rows = std::move(*fresh);
    }
    if (refusal) {
      if (!p.args.json)
        std::fprintf(stderr, "warning: reconcile --pr-number %s: refused binding: %s\n", N.c_str(),
                     text::visible_controls(*refusal).c_str());
      p.report.closure_refused = *refusal;
    } else {
      p.report.closure_bound = bound;
      if (!bound.empty() && !p.args.json) {
        std::string joined;
        for (const auto& id : bound) joined += (joined.empty() ? "" : ", ") + id;
        std::fprintf(stderr, "reconcile --pr-number %s: bound %s\n", N.c_str(), text::visible_controls(joined).c_str());
      }
    }
  }
  // Kept so that prefetch_changed_files need not fetch the same pull request a second time.
  p.files_by_pr[n] = ctx->files;
}

std::optional<std::string> repo_toplevel() {
  // git waits without a limit of its own; ten seconds, then it counts as failed.
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", {"rev-parse", "--show-toplevel"}), 10);
  if (!out || !out->success()) return std::nullopt;
  auto top = std::string(text::trim(out->out));
  if (top.empty()) return std::nullopt;
  return top;
}

// The nodes a pull-request pass looks at: those its closure line claims, the
// open ref-less nodes of this repository, and the open nodes carrying the PR.
std::set<std::string> pr_scope(Pass& p) {
  const std::int64_t n = *p.args.pr_number;
  std::set<std::string> scope(p.report.closure_claims.begin(), p.report.closure_claims.end());
  const auto top = repo_toplevel();
  // An explicit `--repo` wins over the repository in the pull request's URL.
  std::optional<std::string> slug = p.args.repo ? p.args.repo : pr_link::repo_slug_from_url(p.pr_url);
  if (!slug && !p.args.json)
    p.warnings.push_back("warning: reconcile --pr-number " + std::to_string(n) +
                         ": could not resolve this repo's slug; scoping to exact trailer claims and open ref-less "
                         "nodes only, skipping any ref-stamped bare-number match");
  for (const auto& row : p.rows) {
    const auto* id = string_member(row, "id");
    // Closed nodes are passed over here; one can still be in scope because the closure line names
    // it.
    if (!id || !backlog_ready::node_is_open(row)) continue;
    const auto refs = merge_evidence::node_pr_refs(row);
    // A node without any pull request is taken only when its directory lies in this checkout.
    // Outside a git repository there is no toplevel to compare with, so none of these are added.
    if (refs.empty()) {
      if (top && binding::node_cwd_in_repo(row, *top)) scope.insert(*id);
      continue;
    }
    // Without a repository a bare number says too little: #12 of one repository and #12 of another
    // look the same, so nodes that carry refs are left out.
    if (!slug) continue;
    for (const auto& ref : refs) {
      if (ref.number != n) continue;
      // A ref whose URL names no repository is accepted on its number alone. Otherwise the
      // repositories have to agree, with case ignored, so "O/R" matches "o/r".
      auto ref_slug = pr_link::repo_slug_from_url(ref.url);
      if (!ref_slug || text::ascii_iequals(*ref_slug, *slug)) scope.insert(*id);
    }
  }
  return scope;
}

fs::path cwd_or_dot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// Compares recently merged pull requests with the rows to find nodes whose work was reverted. A
// listing that cannot be had ends the leg without a warning, and a dry run lists the hits without
// writing to the graph.
void revert_leg(Pass& p) {
  auto merged = drift_scan::list_merged_pr_branches(".", 30);
  if (!merged) return;
  auto hits = drift_scan::detect_reverted_nodes(*merged, p.rows);
  if (hits.empty()) return;
  if (!p.args.dry_run) {
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    for (const auto& h : hits) pairs.emplace_back(h.node_id, h.revert_pr);
    auto out = reconcile_cli::run_revert_leg(p.graph_path, pairs);
    if (!out) p.warnings.push_back("warning: revert detection skipped: " + out.error().message());
  }
  for (const auto& h : hits)
    p.report.outcomes.reverted.push_back(Json{{"node_id", h.node_id}, {"revert_pr", h.revert_pr}});
}

void sync_leg(Pass& p) {
  // A dry run still fills in an outcome, so the report can tell a leg that was not run from one
  // that found nothing.
  if (p.args.dry_run) {
    p.report.outcomes.sync_catchup = Json{{"outcome", "not-run"}};
    return;
  }
  auto r = sync_canonical::run_catchup(sync_canonical::Deps::real(), cwd_or_dot());
  // In JSON mode these lines would mix with the report on stdout, so only the structured outcome
  // below is kept.
  if (!p.args.json) {
    for (const auto& line : r.stdout_lines) std::printf("%s\n", text::visible_controls(line).c_str());
    // stdout may be buffered while stderr is not; flushing here keeps the two sets of lines in
    // order when both go to the same place.
    std::fflush(stdout);
    for (const auto& line : r.stderr_lines) std::fprintf(stderr, "%s\n", text::visible_controls(line).c_str());
    if (r.outcome != "fresh" && r.outcome != "disabled")
      std::fprintf(stderr, "sync catch-up: %s\n", text::visible_controls(r.outcome).c_str());
  }
  p.report.outcomes.sync_catchup = Json{{"outcome", r.outcome},
                                        {"stale", r.stale},
                                        {"pr_number", r.pr_number ? Json(*r.pr_number) : Json(nullptr)},
                                        {"swept", r.swept},
                                        {"detail", r.detail}};
}

void claim_reap_leg(Pass& p) {
  // The second argument decides whether claims are really retired, and a dry run passes false.
  // That is why the counter read below is "would_reap" in a dry run and "reaped" otherwise.
  const nlohmann::ordered_json reap = claim_verbs::reap_roots({}, !p.args.dry_run, std::nullopt, 20);
  if (!p.args.json) {
    // A counter that is missing or not an unsigned number reads as 0, and 0 prints no line.
    auto count = [&](const char* key) -> std::uint64_t {
      auto it = reap.find(key);
      return it != reap.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    if (auto n = count(p.args.dry_run ? "would_reap" : "reaped"); n > 0)
      std::fprintf(stderr, "claim reap: %s %llu dead claim(s)\n", p.args.dry_run ? "would archive" : "archived",
                   static_cast<unsigned long long>(n));
    if (auto d = count("deferred"); d > 0)
      std::fprintf(stderr, "claim reap: %llu claim(s) left for the next pass (the 20s budget ran out)\n",
                   static_cast<unsigned long long>(d));
    for (const char* key : {"reap_failed", "root_errors"}) {
      auto it = reap.find(key);
      if (it == reap.end() || !it->is_array() || it->empty()) continue;
      std::string items;
      // Shows at most the first three entries. With five errors the line gives the count 5, three
      // texts and "...".
      for (std::size_t i = 0; i < 3 && i < it->size(); ++i) {
        if (!(*it)[i].is_string()) continue;
        if (!items.empty()) items += "; ";
        items += (*it)[i].get<std::string>();
      }
      std::fprintf(stderr, "warning: claim reap %s: %zu (%s%s)\n", key, it->size(),
                   text::visible_controls(items).c_str(), it->size() >= 4 ? "..." : "");
    }
  }
  auto errors = reap.find("root_errors");
  Json out = Json::object();
  // Only root errors turn the outcome into "error"; claims that could not be reaped are reported
  // under their own key and leave it "ok".
  out["outcome"] = errors != reap.end() && errors->is_array() && !errors->empty() ? "error" : "ok";
  for (const auto& [k, v] : reap.items()) out[k] = v;
  p.report.outcomes.claim_reap = std::move(out);
}

void epics_waiting_leg(Pass& p) {
  const Rows* rows = &p.rows;
  // In a dry run the claimed nodes are still open in p.rows. The simulated rows have them closed,
  // so an epic is not reported as waiting on work this pass would finish.
  if (p.args.dry_run && p.report.preview && p.report.preview->simulated_rows) rows = &*p.report.preview->simulated_rows;
  // A set, so an epic with several claimed children is reported once. If A and B are children of E
  // and only A was closed, the line reads "E still open, waiting on: B".
  std::set<std::string> epics;
  for (const auto& id : p.report.closure_claims)
    if (const Json* row = graph_store::find_row(*rows, id))
      if (const auto* parent = string_member(*row, "parent")) epics.insert(*parent);
  for (const auto& epic : epics) {
    const Json* row = graph_store::find_row(*rows, epic);
    // An epic that is closed by now, or is not in the graph, waits on nothing.
    if (!row || !backlog_ready::node_is_open(*row)) continue;
    std::vector<std::string> outstanding;
    for (const auto& child : *rows)
      if (const auto* parent = string_member(child, "parent"); parent && *parent == epic && backlog_ready::node_is_open(child))
        if (const auto* id = string_member(child, "id")) outstanding.push_back(*id);
    if (outstanding.empty()) continue;
    if (!p.args.json) {
      std::string joined;
      for (const auto& id : outstanding) joined += (joined.empty() ? "" : ", ") + id;
      std::fprintf(stderr, "%s still open, waiting on: %s\n", text::visible_controls(epic).c_str(),
                   text::visible_controls(joined).c_str());
    }
    p.report.outcomes.epics_waiting.push_back(Json{{"epic", epic}, {"outstanding", outstanding}});
  }
}

void ledger_harvest_leg(Pass& p) {
  std::int64_t filled = 0, marked = 0;
  // Without a ledger path nothing is harvested and the leg reports zeros. Rows without a string id
  // are left out of the index, since sessions are matched to nodes by that id.
  if (auto ledger = ledger_path_for_leg()) {
    std::map<std::string, Json> by_id;
    for (const auto& row : p.rows)
      if (const auto* id = string_member(row, "id")) by_id[*id] = row;
    auto got = ledger_axes::harvest_sessions(*ledger, by_id, p.args.dry_run);
    if (got) {
      filled = got->first;
      marked = got->second;
    } else {
      // Printed in JSON mode too, as it goes to stderr and leaves the output on stdout intact.
      std::fprintf(stderr, "warning: ledger harvest skipped: %s\n", text::visible_controls(got.error()).c_str());
    }
  }
  if (!p.args.json) {
    std::printf("ledger harvest: filled %lld, marked %lld\n", static_cast<long long>(filled),
                static_cast<long long>(marked));
    std::fflush(stdout);
  }
  p.report.outcomes.ledger_harvest = Json{{"filled", filled}, {"marked", marked}};
}

// The graph steps' binding rule, as the binding area gives it: each item's
// node id bound to the PR.
reconcile_cli::BindResult bind_rows(Rows& rows, const std::vector<Json>& items, std::int64_t pr,
                                    const std::optional<std::string>& url, const std::optional<std::string>& repo,
                                    bool additional) {
  // Adapts the binding rule to the shape the graph steps call, so the dry run and the real write
  // in heals_leg decide by the same rule. Items without a string node_id are dropped before
  // binding.
  std::vector<std::string> refs;
  for (const auto& item : items)
    if (const auto* id = string_member(item, "node_id")) refs.push_back(*id);
  auto bound = binding::bind_pr_rows(rows, refs, pr, url, repo, additional);
  reconcile_cli::BindResult r;
  r.status = bound.status;
  r.refusal = bound.reason;
  r.bound = bound.bound_ids();
  return r;
}

// Binds open pull requests to the nodes their branches name, before the scan.
void heals_leg(Pass& p, drift_scan::ListingCache& listing) {
  // No set means that every node is considered; `--node` narrows the search to one.
  std::optional<std::set<std::string>> only;
  if (p.args.node) only = std::set<std::string>{*p.args.node};
  auto [found, advisories] = drift_scan::collect_open_binding_heals(p.rows, only, &listing, drift_scan::query_seam);
  std::vector<reconcile_cli::OpenBindingHeal> heals;
  for (const auto& h : found) heals.push_back({h.node_id, h.pr_url, h.pr_number, h.rebind});
  std::vector<Json> applied;
  if (!heals.empty()) {
    if (p.args.dry_run) {
      // The dry run sends the same step through a copy of the rows. applied then lists what would
      // be bound while p.rows and the file stay as they were, and each entry is marked "would".
      Rows copy = p.rows;
      (void)reconcile_cli::heals_leg_persist(heals, bind_rows, applied)(copy);
      for (auto& a : applied) a["would"] = true;
    } else {
      reconcile_cli::run_heals_leg(p.graph_path, heals, bind_rows, applied);
      // If nothing was applied the rows are still current. If the fresh read fails, the pass
      // carries on with the rows it has.
      if (!applied.empty())
        if (auto fresh = graph_store::read_rows(p.graph_path)) p.rows = std::move(*fresh);
    }
  }
  if (!p.args.json) {
    for (const auto& a : applied) {
      const auto* node = string_member(a, "node");
      const auto* url = string_member(a, "url");
      std::fprintf(stderr, "open_pr_bound: %s -> PR #%lld (%s)\n", node ? text::visible_controls(*node).c_str() : "?",
                   static_cast<long long>(json_text::i64_member(a, "pr").value_or(0)),
                   url ? text::visible_controls(*url).c_str() : "");
    }
    for (const auto& line : advisories) std::fprintf(stderr, "warning: %s\n", text::visible_controls(line).c_str());
  }
  p.report.open_pr_bound = std::move(applied);
  p.report.open_binding_advisories = std::move(advisories);
}

// On a whole-graph pass: the merged pull requests the scan found may name
// further nodes in their closure lines; bind those and scan again.
void auto_discovery(Pass& p, std::vector<MergeDriftRecord>& records, drift_scan::ListingCache& listing,
                    const drift_scan::Clock& now) {
  // These point into records, so records must not change until the loop below has finished. The
  // rescan at the end replaces the whole vector only after the last pointer has been used.
  std::vector<const MergeDriftRecord*> prs;
  std::set<std::int64_t> seen;
  // Several nodes can share one pull request; the first record with a number stands for all of
  // them, so it is read once.
  for (const auto& r : records)
    if (!r.error && r.state == "MERGED" && seen.insert(r.pr_number).second) prs.push_back(&r);
  // With 23 distinct pull requests, 20 are read now and the numbers of the last 3 are printed as
  // deferred.
  if (prs.size() > kDiscoveryCap) {
    std::string numbers;
    for (std::size_t i = kDiscoveryCap; i < prs.size(); ++i)
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(prs[i]->pr_number);
    std::fprintf(stderr, "reconcile: auto-discovery capped at %zu; deferred %zu PR(s) to a later sweep: %s\n",
                 kDiscoveryCap, prs.size() - kDiscoveryCap, numbers.c_str());
    prs.resize(kDiscoveryCap);
  }
  const auto deadline = now() + std::chrono::seconds(60);
  bool bound_any = false;
  for (const auto* r : prs) {
    // Tested between pull requests, so a read already under way may run past the deadline.
    // Bindings made before the stop are kept.
    if (now() >= deadline) {
      std::fprintf(stderr,
                   "reconcile: auto-discovery stopped at its 60s budget (gh is slow or degraded); the rest defers to a "
                   "later sweep\n");
      break;
    }
    // The number alone does not identify a pull request. The repository comes from its URL, else
    // from the record's checkout, and without either it is skipped.
    auto slug = pr_link::repo_slug_from_url(r->pr_url);
    if (!slug && r->cwd) slug = pr_link::resolve_current_repo_slug(fs::path(*r->cwd));
    if (!slug) continue;
    auto ctx = merge_state::fetch_pr_closure_context(r->pr_number, slug);
    if (!ctx) continue;
    // Stored before the closure line is looked at, because the files are wanted for the close even
    // when no further node is named.
    p.files_by_pr[r->pr_number] = ctx->files;
    auto ids = org_board::pr_closure::parse(ctx->body);
    if (ids.empty()) continue;
    // Going through a set removes duplicates and leaves the claims sorted, also when two pull
    // requests name the same node.
    std::set<std::string> claims(p.report.closure_claims.begin(), p.report.closure_claims.end());
    claims.insert(ids.begin(), ids.end());
    p.report.closure_claims.assign(claims.begin(), claims.end());
    auto [refusal, bound] = binding::bind_claims(p.rows, p.graph_path, ids, r->pr_number, r->pr_url, slug, p.args.dry_run);
    p.report.closure_bound.insert(p.report.closure_bound.end(), bound.begin(), bound.end());
    if (!bound.empty()) bound_any = true;
    else if (refusal)
      std::fprintf(stderr, "warning: reconcile: auto-discovered PR #%lld refused binding: %s\n",
                   static_cast<long long>(r->pr_number), text::visible_controls(*refusal).c_str());
  }
  // The bindings went to the graph file, so the rows are read back before the second scan;
  // otherwise it would miss the nodes just bound.
  if (bound_any && !p.args.dry_run)
    if (auto fresh = graph_store::read_rows(p.graph_path)) p.rows = std::move(*fresh);
  // closure_bound holds only what this function bound, since the leg that fills it for
  // `--pr-number` does not run on a whole-graph pass. Empty means the first scan still stands.
  if (!p.report.closure_bound.empty())
    records = drift_scan::scan_merge_drift(p.rows, std::nullopt, &listing, drift_scan::query_seam, now);
}

void prepare_whole_graph(Pass& p) {
  auto& sweep = p.report.sweep;
  auto ids = [](const closures::IdSet& set) { return std::vector<std::string>(set.begin(), set.end()); };
  // Worked out before the close. Stranded epics and contained nodes are reason enough for
  // close_leg to write, even when no pull request has merged.
  sweep.strandable_epics = ids(closures::strandable_epic_ids(p.rows));
  sweep.strandable_contained = ids(closures::strandable_contained_ids(p.rows));
  sweep.strandable_orphans = ids(closures::strandable_orphan_ids(p.rows));
  // A dry run stops here: the supersession evidence and edge settlement below serve only the real
  // close, so no GitHub reads are spent on them.
  if (p.args.dry_run) return;
  for (const auto& [successor, row] : supersession::successors_owing_verification(p.rows)) {
    auto pr = json_text::i64_member(row, "pr_number");
    if (!pr) continue;
    const auto* url = string_member(row, "pr_url");
    auto slug = pr_link::repo_slug_from_url(url ? std::optional<std::string>(*url) : std::nullopt);
    // The node's directory is needed only when its URL does not name the repository to ask.
    std::optional<fs::path> dir;
    if (!slug)
      if (const auto* cwd = string_member(row, "cwd")) dir = fs::path(*cwd);
    auto state = merge_state::query_pr_merge_state(*pr, slug, dir, true);
    if (!state) {
      const auto& e = state.error();
      // A failed read is kept with its remedy for the report instead of being dropped. The loop
      // goes on, so one unreadable pull request does not cost the others their evidence.
      Json failure = Json::object();
      failure["successor"] = successor;
      failure["pr_number"] = std::to_string(*pr);
      failure["error"] = e.message;
      failure["kind"] = e.kind;
      failure["remedy"] = merge_state::PrReadError::remedy_for(e, *pr, slug);
      sweep.supersession_evidence_failures.push_back(std::move(failure));
      continue;
    }
    // An unmerged successor is neither evidence nor a failure; it is simply left for a later pass.
    if (state->state != "MERGED") continue;
    Json evidence = Json::object();
    evidence["changed_files"] = state->files;
    evidence["files_truncated"] = state->files_truncated;
    evidence["pr_number"] = *pr;
    evidence["merged_at"] = state->merged_at ? Json(*state->merged_at) : Json(nullptr);
    sweep.supersession_evidence.emplace_back(successor, std::move(evidence));
  }
  // The settled edges and their receipts travel in the sweep to the close mutation, and a
  // non-empty list of receipts is enough to make close_leg write.
  auto settled = graph_store::settle_blocked_by_edges(p.rows);
  Json edges = Json::object();
  for (const auto& [id, list] : settled.settled) edges[id] = list;
  sweep.edge_settlement = Json{{"blocked_by", edges}, {"receipts", Json(settled.receipts)}};
}

// Used for passes narrowed to a node or pull request; a whole-graph pass gathers files in
// auto_discovery. Once a fetch succeeds, other candidates of the same pull request reuse it. After
// a failed fetch there is no entry, so the next such candidate tries again.
void prefetch_changed_files(Pass& p) {
  for (const auto& c : p.report.sweep.candidates) {
    if (!c.changed_files.empty() || p.files_by_pr.count(c.pr_number)) continue;
    auto ctx = merge_state::fetch_pr_closure_context(c.pr_number, pr_link::repo_slug_from_url(c.pr_url));
    if (ctx) p.files_by_pr[c.pr_number] = ctx->files;
  }
}

// True when another of the node's pull requests merged after its reopen, which
// lifts the reopen's hold; any read failure keeps the hold.
bool later_merge_outranks_reopen(const Json& row, const MergeDriftRecord& record, const std::optional<fs::path>& dir) {
  const auto* stamp = string_member(row, "reopened_at");
  auto reopened = stamp ? parse_instant(*stamp) : std::nullopt;
  // Without a readable reopen stamp no merge can be shown to be later, so the hold stays.
  if (!reopened) return false;
  for (const auto& ref : merge_evidence::node_pr_refs(row)) {
    // The record's own pull request is the one the reopen already outranked; only another one can
    // lift the hold.
    if (ref.number == record.pr_number) continue;
    auto state = merge_state::query_pr_merge_state(ref.number, pr_link::repo_slug_from_url(ref.url), dir, false);
    if (!state) return false;
    if (state->state != "MERGED" || !state->merged_at) continue;
    // Strictly later, so a merge at the very instant of the reopen does not count. With a reopen
    // at 10:00, a merge at 09:00 is passed over and one at 11:00 lifts the hold.
    if (auto merged = parse_instant(*state->merged_at); merged && *merged > *reopened) return true;
  }
  return false;
}

void apply_holds(Pass& p) {
  for (const auto& record : p.report.sweep.candidates) {
    // Stands in for a node missing from the rows, filled from the record, so that the checks below
    // have a row to read. It is declared out here because row points at it until the end of the
    // round.
    Json stand_in;
    const Json* row = graph_store::find_row(p.rows, record.node_id);
    if (!row) {
      stand_in = Json{{"id", record.node_id},
                      {"plan_path", record.plan_path ? Json(*record.plan_path) : Json(nullptr)},
                      {"pr_number", record.pr_number},
                      {"pr_url", record.pr_url ? Json(*record.pr_url) : Json(nullptr)}};
      row = &stand_in;
    }
    const auto* cwd = string_member(*row, "cwd");
    const auto* project = string_member(*row, "project");
    auto dir = existing_dir(drift_scan::effective_reconcile_cwd(
        cwd ? *cwd : "", project ? std::optional<std::string>(*project) : std::nullopt));
    // The reopen is judged before the promise, and a held record goes straight to the next one, so
    // a node is held here for one reason at most.
    if (workflows::reopen_outranks_merge(*row, record.merged_at.value_or(""))) {
      if (!later_merge_outranks_reopen(*row, record, dir)) {
        p.report.held.emplace_back(record.node_id, reopen_held_detail(*row, record.pr_number), "reopen_held");
        continue;
      }
      p.reopen_overrides.insert(record.node_id);
    }
    auto verdict = promise::resolve_promise_evidence(*row, dir, {});
    // A warning by itself does not hold the node; the class of the verdict alone decides that.
    if (verdict.warning) {
      p.report.promise_warnings.push_back(Json{{"node_id", record.node_id}, {"warning", *verdict.warning}});
      if (!p.args.json) p.warnings.push_back("warning: " + text::visible_controls(*verdict.warning));
    }
    // An unknown promise holds the node just as a refused one does, but under its own kind, so the
    // report can tell unmet from undecided. Every other class lets the record through to the
    // close.
    if (verdict.klass == promise::PromiseClass::Refused)
      p.report.held.emplace_back(record.node_id, verdict.refusal.value_or(""), "promise_unmet");
    else if (verdict.klass == promise::PromiseClass::Unknown)
      p.report.held.emplace_back(record.node_id, verdict.refusal.value_or(""), "promise_unknown");
    else
      p.closeable.push_back(record);
  }
}

// What each close leaves outside the graph: the plan stamped with its pull
// request and graduated, and the retro sentinel; one row per close.
// A close may free the next work of its epic or project; the advance verb
// decides that, as a child of the program the operator runs.
void auto_continue(const MergeDriftRecord& r, const Json* row, std::vector<std::string>& warnings) {
  const std::string id = text::visible_controls(r.node_id);
  const std::string failed = "warning: auto-continue advance after closing " + id + " failed: ";
  // The id becomes a word of the child's command line: one beginning with "-"
  // would be read as an option.
  if (!node_ref::is_wellformed_node_id(r.node_id)) {
    warnings.push_back(failed + "the node id is not well formed");
    return;
  }
  // `--closed` takes the id as the next word. The project and directory are added only when the
  // row has them; without a directory the child runs where this process runs.
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"backlog", "advance", "--closed", r.node_id});
  const std::string* project = row ? string_member(*row, "project") : nullptr;
  if (project) {
    cmd.args.push_back("--project");
    cmd.args.push_back(*project);
  }
  if (const std::string* cwd = row ? string_member(*row, "cwd") : nullptr)
    cmd.cwd = drift_scan::effective_reconcile_cwd(*cwd, project ? std::optional<std::string>(*project) : std::nullopt);
  // Its output is not the pass's: keep only a little of it, and drop that.
  cmd.keep_cap = 4096;
  // Waits for the child for up to 300 seconds. A child that could not be run or was killed at that
  // limit adds a warning, and neither touches the close, which has already been written.
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), 300);
  if (!ran)
    warnings.push_back(failed + text::visible_controls(ran.error().message()));
  else if (ran->timed_out)
    warnings.push_back("warning: auto-continue advance after closing " + id + " exceeded 300s; killed");
}
std::vector<Json> post_close_leg(const std::vector<MergeDriftRecord>& closed, const Rows& rows,
                                 std::vector<std::string>& warnings, const std::function<void()>& renew) {
  std::vector<Json> out;
  const auto retro_dir = retro_pending_dir();
  const auto ledger = ledger_path_for_leg();
  for (const auto& r : closed) {
    // One close can spend 300 seconds in auto_continue alone, and the claim lasts 1800, so six
    // such closes would use it up if it were not renewed before each.
    if (renew) renew();
    bool stamped = false;
    // stamped tells whether there was a plan and a pull request URL to put in it. Without a URL
    // the plan is still handed on, but the row says false.
    if (r.plan_path && !r.plan_path->empty()) {
      workflow_verbs::stamp_and_graduate_plan(*r.plan_path, r.pr_url, r.session_id);
      stamped = r.pr_url.has_value();
    }
    // Stays null in the report unless the file was written; the warning then carries the reason.
    Json sentinel = nullptr;
    const std::string id = text::visible_controls(r.node_id);
    if (!retro_dir) {
      warnings.push_back("warning: closed " + id + " but failed to write its retro sentinel: no state root");
    } else if (auto written = drift_emit::write_retro_sentinel(r, *retro_dir)) {
      sentinel = text::utf8_lossy(written->string());
    } else {
      warnings.push_back("warning: closed " + id + " but failed to write its retro sentinel: " +
                         text::visible_controls(written.error()));
    }
    (void)drift_emit::emit_session_satisfied_for_record(r, "reconcile_detected_merge");
    (void)drift_emit::emit_human_touch_for_record(r);
    if (ledger) {
      const Json* row = graph_store::find_row(rows, r.node_id);
      // The repository of the current directory names the project if it can be resolved; the
      // node's own project is the fallback, and null is left when neither is known.
      Json project = nullptr;
      if (auto slug = pr_link::resolve_current_repo_slug(std::nullopt)) project = *slug;
      else if (const auto* own = row ? string_member(*row, "project") : nullptr) project = *own;
      // Collects the ids of the sessions the node lists; entries without a string session_id are
      // skipped, and a node without sessions gives an empty array.
      Json sessions = Json::array();
      if (row && row->contains("sessions") && (*row)["sessions"].is_array())
        for (const auto& s : (*row)["sessions"])
          if (const auto* sid = string_member(s, "session_id")) sessions.push_back(*sid);
      Json entry = Json{{"ledger_path", ledger->string()},
                        {"node_id", r.node_id},
                        {"pr_number", r.pr_number},
                        {"pr_url", r.pr_url ? Json(*r.pr_url) : Json(nullptr)},
                        {"project", project},
                        {"merged_at", r.merged_at ? Json(*r.merged_at) : Json(nullptr)},
                        {"plan_path", r.plan_path ? Json(*r.plan_path) : Json(nullptr)},
                        {"node_sessions", sessions}};
      if (auto upsert = ledger_axes::ledger_backstop_core(rows, entry); !upsert)
        warnings.push_back("warning: ledger upsert for " + id + " (PR #" + std::to_string(r.pr_number) +
                           ") failed: " + text::visible_controls(upsert.error()) + "; node close unaffected");
    }
    (void)drift_emit::emit_gate_escape_for_record(r, required_bots_for(r));
    out.push_back(Json{{"node_id", r.node_id},
                       {"pr_number", r.pr_number},
                       {"pr_url", r.pr_url ? Json(*r.pr_url) : Json(nullptr)},
                       {"plan_stamped", stamped},
                       {"sentinel", sentinel}});
    // Comes last for each record, so the sentinel, journal lines and ledger entry are attempted
    // before a child may start the next work.
    auto_continue(r, graph_store::find_row(rows, r.node_id), warnings);
  }
  return out;
}

// Each close says the pull request merged outside the ship gate, once per
// pull request, in the journal every worktree of its repository shares.
void record_provenance(const std::vector<MergeDriftRecord>& closed) {
  for (const auto& r : closed) {
    const bool has_dir = r.cwd && !r.cwd->empty();
    std::optional<std::string> slug = pr_link::repo_slug_from_url(r.pr_url);
    if (!slug && has_dir) slug = pr_link::resolve_current_repo_slug(fs::path(*r.cwd));
    // Numbers of zero or less are turned away before the cast below, where -1 would become
    // 18446744073709551615.
    if (!slug || r.pr_number <= 0 || !has_dir) continue;
    auto journal = law_match::project_events_journal_in(fs::path(*r.cwd));
    if (!journal) continue;
    const auto pr = static_cast<std::uint64_t>(r.pr_number);
    // The check comes before each write, so two nodes closed by the same pull request, or a later
    // pass over it, leave a single record.
    if (!merge_provenance::has_record(*journal, *slug, pr))
      merge_provenance::record_outside_merge(*journal, pr, *slug, r.merged_at, r.merge_sha);
  }
}

void close_leg(Pass& p, bool whole) {
  const auto& sweep = p.report.sweep;
  const auto& receipts = sweep.edge_settlement.is_object() && sweep.edge_settlement.contains("receipts")
                             ? sweep.edge_settlement["receipts"]
                             : Json();
  // Any one of these is reason to write: a record to close, a stranded epic or contained node,
  // supersession evidence, or an edge receipt. With none of them the leg leaves the graph alone.
  const bool work = !p.closeable.empty() || !sweep.strandable_epics.empty() || !sweep.strandable_contained.empty() ||
                    !sweep.supersession_evidence.empty() || (receipts.is_array() && !receipts.empty());
  if (!work) return;
  // Worked out once before the write. The mutation may run more than once, and each attempt then
  // uses the same rollups.
  Rollups rollups;
  for (const auto& r : p.closeable)
    if (const Json* row = graph_store::find_row(p.rows, r.node_id)) rollups[r.node_id] = workflows::rollup_from_ledger(*row);

  CloseResult result;
  // The call wants a result of the graph step's own type. The mutation ignores it and fills
  // result, which has the fields the report needs.
  reconcile_cli::CloseResult unused;
  auto failed = reconcile_cli::run_close_leg(
      p.graph_path,
      [&](Rows& rows, reconcile_cli::CloseResult&) {
        // The store may run the write again; every attempt starts from nothing.
        result = CloseResult{};
        close_mutator(rows, p.closeable, p.files_by_pr, sweep, p.reopen_overrides, whole, rollups, result);
      },
      unused);
  // close_result stays unset after a failure, so once_at skips the follow-up work and no plan is
  // stamped or sentinel written for a close that did not happen.
  if (failed) {
    p.warnings.push_back(*failed);
    return;
  }
  record_provenance(result.closed_records);
  // The mutation can hold back nodes as well; these join the ones apply_holds recorded.
  for (const auto& h : result.held) p.report.held.push_back(h);
  p.report.supersession_unverified = result.supersessions_unverified;
  p.report.close_result = std::move(result);
}

// Plays the close on a copy of the rows and keeps the result as the preview. p.rows is left as
// read, and the altered copy is later used by epics_waiting_leg.
void simulate(Pass& p) {
  const auto& sweep = p.report.sweep;
  const bool strandable =
      !sweep.strandable_epics.empty() || !sweep.strandable_contained.empty() || !sweep.strandable_orphans.empty();
  if (p.closeable.empty() && !strandable) return;
  Rows rows = p.rows;
  std::vector<std::string> parents, contained, released;
  Reparents moves;
  workflows::OneClosingActor closing;
  for (const auto& r : p.closeable) {
    Json* row = graph_store::find_row(rows, r.node_id);
    // A cascade from an earlier record may already have completed this node in the copy; closing
    // it again would list its effects twice.
    if (!row || (row->contains("completed_at") && !(*row)["completed_at"].is_null())) continue;
    workflows::apply_completion_fields(*row, true);
    for (auto& m : workflows::reparent_live_children(rows, r.node_id)) moves.push_back(m);
    // The record's own file list is preferred, and files_by_pr fills in only when that list is
    // empty.
    std::vector<std::string> files = r.changed_files;
    if (files.empty())
      if (auto it = p.files_by_pr.find(r.pr_number); it != p.files_by_pr.end()) files = it->second;
    auto c = closures::cascade_close_contained(rows, r.node_id, r.merged_at, closures::PrEvidence{files, r.pr_number});
    contained.insert(contained.end(), c.closed.begin(), c.closed.end());
    released.insert(released.end(), c.released.begin(), c.released.end());
    for (auto& id : workflows::cascade_close_parents(rows, r.node_id)) parents.push_back(id);
  }
  // These sweeps work on the rows as the simulated closes left them, so the cascades above have to
  // come first.
  if (strandable) {
    auto c = closures::sweep_close_stranded_contained(rows);
    contained.insert(contained.end(), c.closed.begin(), c.closed.end());
    released.insert(released.end(), c.released.begin(), c.released.end());
    for (auto& id : closures::sweep_close_done_epics(rows)) parents.push_back(id);
    for (auto& m : closures::sweep_reparent_stranded_orphans(rows)) moves.push_back(m);
  }
  Preview preview;
  preview.carried = closures::sweep_stamp_carried_sessions(rows);
  preview.rows = preview_rows(parents, contained, released, moves);
  // The rows are moved out here, so everything that reads them has to come before this line.
  preview.simulated_rows = std::move(rows);
  p.report.preview = std::move(preview);
}

}  // namespace

std::variant<Args, Help, Usage> parse_args(const std::vector<std::string>& words) {
  // Help is looked for in every word before anything else is parsed, so it wins over a bad option
  // and even over a value, as in `--node -h`.
  for (const auto& w : words)
    if (w == "--help" || w == "-h") return Help{};
  Args a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--dry-run" || w == "-N") {
      a.dry_run = true;
    } else if (w == "--json" || w == "-J") {
      a.json = true;
    } else if (w == "--node" || w == "--repo" || w == "--pr-number") {
      // An option at the end of the line has no value and gives the usage text. Otherwise the next
      // word is taken as it stands, even if it looks like an option: `--node --json` sets the node
      // to "--json". When an option is repeated, the last one counts.
      if (i + 1 >= words.size()) return Usage{kUsage};
      const std::string& v = words[++i];
      if (w == "--node") {
        a.node = v;
      } else if (w == "--repo") {
        a.repo = v;
      } else {
        auto n = parse_i64(v);
        if (!n) return Usage{kUsage};
        a.pr_number = *n;
      }
    } else {
      return Usage{kUsage};
    }
  }
  if (a.node && a.pr_number) return Usage{kExclusive};
  return a;
}

const std::string& help_text() {
  static const std::string text =
      "jiv-agents backlog reconcile\n"
      "Close open backlog nodes whose PR has merged outside the ship gate.\n"
      "\n"
      "The completion ritual (stamp plan -> mark node done -> capture follow-ups)\n"
      "runs automatically only through /target's ship gate or\n"
      "scripts/lib/pr-merge.sh. A PR merged any other way (manual GitHub merge,\n"
      "bare gh pr merge) leaves the node open. This verb detects that drift and\n"
      "closes it mechanically: mark done, best-effort stamp the plan, and drop a\n"
      "retro sentinel so a later session captures follow-ups. It never\n"
      "auto-creates inbox lines or backlog nodes, never auto-resumes work, and\n"
      "never clobbers a node that is already done.\n"
      "\n"
      "Side effect: also runs claim GC, retiring dead claims from graph.db\n"
      "into claim_history for at most 20s. Claims it did not reach are\n"
      "reported as deferred and wait for a later run. --dry-run\n"
      "propagates to it (no retiring). This fires on every throttled\n"
      "auto-reconcile, including the SessionStart hook - not just a manual\n"
      "invocation.\n"
      "\n"
      "Options:\n"
      "  --dry-run, -N    Report candidates only; mutate nothing (graph stays byte-identical).\n"
      "  --node ID        Restrict the scan to a single node id (ab-XXXXXXXX).\n"
      "  --json, -J       Emit structured JSON instead of a human summary.\n"
      "  --pr-number N    Bind every node named in this merged PR's exact closure line (Fixes, or the retired "
      "Backlog-Closure: spelling) to the PR (filling an absent primary or appending to additional_prs) BEFORE the "
      "drift scan below runs, so a PR naming several nodes closes all of them in this one invocation rather than "
      "only the one node stamped at creation. All-or-nothing: an unknown, malformed, or cross-repo claim binds "
      "nothing.\n"
      "  --repo OWNER/REPO  owner/repo scoping --pr-number's gh query and cross-repo claim check. Resolved from the "
      "checkout's origin remote when omitted.\n"
      "  -h, --help       Show this message and exit.\n"
      "\n"
      "Paired verb: `jiv backlog reopen <id> --reason ...` reverses a close this\n"
      "made. It refuses on a merged PR, which is what closed the node here, so an\n"
      "intentional correction of an auto-close needs --force. Correction is\n"
      "reopen, a verb the native binary serves after the python leg retired.\n";
  return text;
}

// Runs with the same key exclude each other. A node, a pull request and the whole graph give
// different keys, such as "flight:backlog-reconcile:pr:o/r:12" for a pull request. current_slug is
// called only when a pull request comes without `--repo`.
std::string claim_key(const Args& args, const std::function<std::optional<std::string>()>& current_slug) {
  if (args.node) return "flight:backlog-reconcile:node:" + *args.node;
  if (args.pr_number) {
    std::string repo = args.repo ? *args.repo : current_slug().value_or("unresolved");
    return "flight:backlog-reconcile:pr:" + repo + ":" + std::to_string(*args.pr_number);
  }
  return "flight:backlog-reconcile";
}

// Runs one pass and returns its exit status. A graph that cannot be read ends it with 1 before any
// leg has run; after that, trouble inside a leg becomes a warning or a report entry and the next
// leg still runs.
int once_at(const Args& args, const fs::path& graph_path, const std::function<void()>& renew,
            const drift_scan::Clock& now) {
  auto read = graph_store::read_rows(graph_path);
  if (!read) {
    std::fprintf(stderr, "reconcile: the graph read failed: %s\n", read.error().message().c_str());
    return 1;
  }
  // Filled by position, so the order here has to follow the fields of Pass; a new field in the
  // middle would shift the values after it.
  Pass p{args, graph_path, std::move(*read), {}, {}, {}, {}, {}, {}};
  p.report.dry_run = args.dry_run;
  p.report.json = args.json;
  const bool whole = whole_graph(args);

  if (args.pr_number) closure_binding_leg(p);
  drift_scan::ListingCache listing;
  if (!args.pr_number) heals_leg(p, listing);
  std::optional<std::set<std::string>> scope;
  if (args.node) scope = std::set<std::string>{*args.node};
  // Needs the claims and URL that closure_binding_leg stored, so it cannot move ahead of that leg.
  if (args.pr_number) scope = pr_scope(p);
  auto records = drift_scan::scan_merge_drift(p.rows, scope, &listing, drift_scan::query_seam, now);

  if (whole) auto_discovery(p, records, listing, now);
  // Replaces the whole sweep, so prepare_whole_graph has to come after it, or the stranded lists
  // and evidence it adds would be lost.
  p.report.sweep = classify(records);
  if (whole) prepare_whole_graph(p);
  else prefetch_changed_files(p);
  apply_holds(p);

  // Status drift reads the rows as they stood before the close.
  const Rows before = p.rows;
  if (!args.dry_run) {
    close_leg(p, whole);
    auto fresh = graph_store::read_rows(graph_path);
    // If this read fails, the follow-up work uses the rows from before the close.
    if (fresh) p.rows = std::move(*fresh);
    // Set only when the close mutation was written, which ties the follow-up work to closes that
    // really took place.
    if (p.report.close_result)
      p.report.closed_rows = post_close_leg(p.report.close_result->closed_records, p.rows, p.warnings, renew);
  } else {
    simulate(p);
  }
  // Renews the claim before each leg, because the legs after the close can be slow too. A dry run
  // gets no renew function and skips that.
  auto step = [&](void (*leg)(Pass&)) {
    if (renew) renew();
    leg(p);
  };
  if (whole) step(revert_leg);
  step(sync_leg);
  step(claim_reap_leg);
  if (!p.report.closure_claims.empty()) step(epics_waiting_leg);
  step(ledger_harvest_leg);
  if (whole) {
    if (renew) renew();
    p.report.outcomes.reclaimed = status_drift(before);
  }

  // Warnings are printed and flushed before the report, so they do not land in the middle of it.
  for (const auto& line : p.warnings) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return report_leg(p.report);
}

// Returns 0 for help and for a scope another run holds, 2 for bad usage, and otherwise the status
// of the pass.
int run(const std::vector<std::string>& words) {
  auto parsed = parse_args(words);
  if (std::holds_alternative<Help>(parsed)) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (auto* u = std::get_if<Usage>(&parsed)) {
    std::fputs(u->text.c_str(), stderr);
    return 2;
  }
  const Args& args = std::get<Args>(parsed);
  const fs::path graph = settings::graph_path();
  // A dry run takes no claim, so it neither waits for a running pass nor keeps one out.
  if (args.dry_run) return once_at(args, graph);

  const std::string key = claim_key(args, [] { return pr_link::resolve_current_repo_slug(std::nullopt); });
  // The process id tells concurrent runs on one machine apart. Renewing and releasing use this
  // same key and holder, so they apply to this run's claim.
  const std::string holder = "reconcile-" + std::to_string(::getpid());
  claims::AcquireOpts opts;
  // 1800000 ms is 30 minutes. The renew function below passes the same figure, so each renewal
  // grants the full period again.
  opts.ttl_ms = 1800000;
  opts.reason = "single-flight";
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value)) {
    std::string who = other->holder;
    std::int64_t held_for = 0;
    // The claim record, if it can be read, gives the holder and the start time. Otherwise the
    // holder from the refusal is shown with 0 seconds. The age is kept from going negative when
    // clocks disagree and is cut to whole seconds, so 90500 ms shows as 90.
    if (auto path = claims::claim_path(key, std::nullopt))
      if (auto record = claims::read_claim_file(*path)) {
        who = record->holder;
        held_for = std::max<std::int64_t>(time_text::now_unix_ms() - record->acquired_at, 0) / 1000;
      }
    if (args.json)
      std::printf("{\"held\": true, \"holder\": %s, \"held_for_s\": %lld}\n", json_text::quote(who).c_str(),
                  static_cast<long long>(held_for));
    else
      std::printf(
          "backlog reconcile: held, a run for this scope is already in flight (holder=%s, held_for_s=%llds); the "
          "in-flight run owns the work, this one stood down\n",
          text::visible_controls(who).c_str(), static_cast<long long>(held_for));
    // Standing down counts as success, since the run already in flight covers the same scope.
    return 0;
  }
  if (!outcome.acquired()) return 0;
  // A pass that waits on many closes' side effects can outlive the claim's
  // life; renewing before each keeps a second run from taking the scope.
  auto renew = [&] { (void)claim_store::renew(key, holder, 1800000, std::nullopt); };
  // The status is kept until the claim has been released, so the next run for this scope need not
  // wait for the claim to expire.
  int status = once_at(args, graph, renew);
  (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
  return status;
}

}  // namespace jiv::backlog::reconcile
