/*
 * Closes a backlog node by its id and hands the calls it does not cover, such as completion flags
 * or another tracker backend, to the Python `done`. The words are parsed into a DoneArgs, and
 * run_done then forwards, refuses or closes. For a close it gathers merge and promise evidence
 * first, makes one single-row write, and acts on the report that write fills in. Plan stamping,
 * the retro hook, claim release and the audit event come after the write, so a failed or refused
 * close touches none of them. Their failures do not change the exit code, since the node is
 * already closed by then.
 */
#include "backlog/workflow_verbs/done_verb.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/forward/forward.h"
#include "backlog/merge_state/merge_evidence.h"
#include "backlog/pr_url/pr_url.h"
#include "backlog/promise/promise.h"
#include "backlog/workflow_verbs/internal/print.h"
#include "backlog/workflow_verbs/workflow_verbs.h"
#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/close.h"
#include "graph/writes/workflows.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "plans/plan_stamp/plan_project.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::backlog::workflow_verbs {

namespace fs = std::filesystem;
namespace me = merge_evidence;
using json_text::Json;

namespace {

constexpr const char* kSeparatePaths =
    "Error: the close flags (--force/--reason/--skip-stamp) and the completion flags "
    "(--pr/--pr-url/--link/--note/--backfill/--force-overwrite) are separate paths. A deliberate half-ship closes on "
    "the id alone: `jiv backlog done <id> --force --reason ...`\n";
constexpr const char* kRetroProgram =
    "import json,sys;from jiv.provenance.spawn_think import on_node_retro;on_node_retro(json.load(sys.stdin))";
// A state file far past any real one is no agent's.
constexpr std::size_t kStateCap = 4u << 20;

// Reads a whole word as a decimal number. std::from_chars does not accept a leading '+', so it is
// dropped first: "+12" gives 12, while "", "12a" and a value past 64 bits give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int forward_done(const std::vector<std::string>& words) { return forward::forward_to_python("done", words); }

using print::err;
using print::out;

}  // namespace

// Never fails: a word it cannot place sets `unknown`, and run_done decides what that means. When a
// flag is repeated, the later one overwrites the earlier.
DoneArgs parse_done_args(const std::vector<std::string>& words) {
  DoneArgs a;
  // A valued flag takes the next word whatever it looks like; a joined value
  // runs from the first "=" to the next one.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Moves the loop index past the value so it is not parsed again as a flag or id. `w` stays
    // bound to the flag itself. With no word left it gives nullopt.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 < words.size()) return words[++i];
      return std::nullopt;
    };
    // Matches when '=' directly follows the flag name, so "--pr-url=x" is not taken for "--pr"
    // although that is tested earlier. "--note=a=b" gives "a", and "--note=" gives an empty
    // string, not nullopt.
    auto joined = [&](std::string_view flag) -> std::optional<std::string> {
      if (w.size() <= flag.size() || w.compare(0, flag.size(), flag) != 0 || w[flag.size()] != '=')
        return std::nullopt;
      std::string_view rest = std::string_view(w).substr(flag.size() + 1);
      return std::string(rest.substr(0, rest.find('=')));
    };
    if (w == "-F" || w == "--force") {
      a.force = true;
    } else if (w == "--backfill") {
      a.backfill = true;
    } else if (w == "--skip-stamp") {
      a.skip_stamp = true;
    } else if (w == "--force-overwrite") {
      a.force_overwrite = true;
    } else if (w == "-R" || w == "--reason") {
      a.reason = next();
    } else if (auto v = joined("--reason")) {
      a.reason = v;
    } else if (w == "-p" || w == "--pr" || w == "--pr-number") {
      auto v = next();
      a.pr = v ? parse_i64(*v) : std::nullopt;
    } else if (auto pv = joined("--pr")) {
      a.pr = parse_i64(*pv);
    } else if (w == "-l" || w == "--url" || w == "--link") {
      a.link = next();
    } else if (auto lv = joined("--link")) {
      a.link = lv;
    } else if (w == "-m" || w == "--note") {
      a.note = next();
    } else if (auto nv = joined("--note")) {
      a.note = nv;
    } else if (w == "--repo") {
      a.repo = next();
    } else if (auto rv = joined("--repo")) {
      a.repo = rv;
    } else if (w == "--pr-url") {
      a.pr_url = next();
    } else if (auto uv = joined("--pr-url")) {
      a.pr_url = uv;
    } else if (w.size() > 1 && w[0] == '-') {
      // A lone "-" is too short to count as a flag and falls through to the id branch.
      a.unknown = true;
    } else if (!a.id) {
      a.id = w;
    } else {
      // A second bare word is not an error here; it marks the call as one for the Python side.
      a.unknown = true;
    }
  }
  return a;
}

// Besides whatever a forwarded call returns, the exit codes are 0 for closed or already done, 1
// for a bad id, a missing node, a store error or live children, 2 for misuse of flags, 3 for
// refused merge evidence, 4 for evidence that could not be settled, 5 for an open PR and 6 for a
// refused promise.
int run_done(const std::vector<std::string>& words) {
  if (words.empty() || std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "-h" || w == "--help";
      }))
    return forward_done(words);
  const DoneArgs a = parse_done_args(words);
  const bool close_flags = a.force || a.reason || a.skip_stamp;
  // `note` is left out because it is handled in both branches below: an error beside close flags,
  // a forward without them.
  const bool completion_flags = a.backfill || a.force_overwrite || a.pr || a.pr_url || a.repo || a.link;
  // Mixing the two flag families is settled before `unknown` is looked at, so `--force --pr 5
  // --bogus` exits 2 here instead of being forwarded.
  if (completion_flags) {
    if (!close_flags) return forward_done(words);
    err(kSeparatePaths);
    return 2;
  }
  if (close_flags) {
    if (a.note) {
      err(kSeparatePaths);
      return 2;
    }
    if (a.unknown) return forward_done(words);
    if (!a.id) {
      err("Error: an explicit node id is required with the close flags (--force/--reason/--skip-stamp); branch "
          "auto-detect applies to the completion surface only\n");
      return 2;
    }
  } else if (a.note || !a.id || !node_ref::has_node_id_prefix(*a.id) || a.unknown) {
    return forward_done(words);
  }

  if (settings::tracker_backend() != "graph") return forward_done(words);
  const std::string& typed = *a.id;
  // Reached with a malformed id only when a close flag was given; without one, such a word has
  // already been forwarded above.
  if (!node_ref::has_node_id_prefix(typed)) {
    err(fmt::format("Error: task_id must be a <prefix>-<4..8 hex> node id, got '{}'\n", typed));
    return 1;
  }
  if (a.force && !a.reason) {
    err("Error: --force requires --reason TEXT (explain why the cross-check is bypassed)\n");
    return 2;
  }
  const fs::path graph_path = settings::graph_path();
  // This read serves the checks before the write. The graph can change while evidence is gathered,
  // which is why the report is tested again for a missing or already closed node after the write.
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) {
    err("Error: the backlog graph could not be read\n");
    return 1;
  }
  const Json* found = workflows::find_node(*rows, typed);
  if (!found || workflows::truthy_field(*found, "archived_at")) {
    err(fmt::format("Error: feature {} not found\n", typed));
    return 1;
  }
  const Json node = *found;
  // From here on the id stored in the row is used, with the typed word as a fallback when the row
  // has no string id.
  const std::string id = graph_store::s_str(node, "id").value_or(typed);
  // Before the write a `completed_at` of false already reads as a close made.
  if (auto c = node.find("completed_at"); c != node.end() && !c->is_null()) {
    // Exit 0 makes a repeated close harmless: no evidence is queried and no follow-up work runs a
    // second time.
    err(fmt::format("{} is already done\n", id));
    return 0;
  }
  std::optional<fs::path> cwd;
  if (auto c = graph_store::s_str(node, "cwd")) cwd = fs::path(*c);
  const std::vector<me::PrRef> refs = me::node_pr_refs(node);

  // Set only once a merge is confirmed. It decides both the `merged` input of the close and
  // whether the plan gets stamped with a PR, so it stays empty for a node without PRs.
  std::optional<std::string> merged_url;
  if (!a.force) {
    if (!refs.empty()) {
      const me::MergeEvidence ev = me::resolve_merge_evidence(refs, cwd);
      switch (ev.verdict) {
        // The one verdict that goes on; it still has to pass the promise gate below. The other
        // cases return before anything is written.
        case me::MergeVerdict::merged:
          merged_url = ev.url;
          break;
        case me::MergeVerdict::open:
          err(fmt::format("awaiting merge: PR #{} is OPEN, not merged. {} stays in_review and closes on merge "
                          "(reconcile / merge-triggered advance). Use --force --reason TEXT for an early close.{}\n",
                          ev.open_pr.value_or(0), id, ev.detail ? fmt::format(" (note: {})", *ev.detail) : ""));
          return 5;
        case me::MergeVerdict::unavailable:
          err(me::render_merge_evidence_failure(id, ev, "open") + "\n");
          return 4;
        case me::MergeVerdict::refused: {
          // The refused evidence carries its reason as the message.
          const std::string reason =
              ev.message ? *ev.message
                         : ev.detail ? *ev.detail : fmt::format("PR #{}: no merged evidence", refs.front().number);
          if (!ev.remedy)
            err(fmt::format("Refused: {} cross-check failed: {}\nUse --force --reason TEXT to bypass.\n", id, reason));
          else
            err(me::render_merge_evidence_failure(id, ev, "open") + "\n");
          // A refusal leaves an event behind, while the open and unavailable verdicts above only
          // print.
          Json data = Json::object();
          data["node_id"] = id;
          data["pr_number"] = refs.front().number;
          data["reason"] = reason;
          emit_event("backlog_done_refused", data);
          return 3;
        }
      }
    }
    // Runs for nodes without PRs as well as after a confirmed merge, so merge evidence alone does
    // not close a node.
    const promise::PromiseVerdict gate = promise::resolve_promise_evidence(node, cwd, {});
    if (gate.klass == promise::PromiseClass::Pass) {
      if (gate.warning) err(fmt::format("warning: {}\n", *gate.warning));
    } else {
      if (gate.refusal) err(*gate.refusal + "\n");
      // 6 means the promise was judged and refused; 4 covers the remaining classes other than
      // Pass.
      return gate.klass == promise::PromiseClass::Refused ? 6 : 4;
    }
  } else if (!refs.empty()) {
    // A forced close looks at the first PR alone and for the record only: a failed query becomes
    // state UNKNOWN and the close goes on.
    const me::PrRef& first = refs.front();
    auto reading = me::query_pr_state(first.number, pr_link::repo_slug_from_url(first.url), cwd);
    const std::string state = reading ? reading->state : "UNKNOWN";
    // A forced close records a merge only when GitHub said so: an open PR
    // closed early did not merge.
    if (reading && reading->state == "MERGED") merged_url = reading->url ? reading->url : first.url;
    err(fmt::format("Warning: force-closing {} (reason: {}). PR #{} state={}.\n", id, *a.reason, first.number, state));
    Json data = Json::object();
    data["node_id"] = id;
    data["force_reason"] = *a.reason;
    data["pr_number"] = first.number;
    data["pr_state"] = state;
    emit_event("backlog_done_forced", data);
  } else {
    err(fmt::format("Warning: force flag set on advisory node {} (reason: {}); no PR refs to check.\n", id, *a.reason));
  }

  workflows::CloseInput input;
  input.id = id;
  input.force = a.force;
  input.merged = merged_url.has_value();
  input.rollup = workflows::rollup_from_ledger(node);
  // nlohmann::json throws by default when it dumps invalid UTF-8, so a malformed session id is
  // dropped instead of being carried into the close.
  if (auto s = env::nonempty("CLAUDECODE_SESSION_ID"); s && text::valid_utf8(*s)) input.ambient_session = s;
  workflows::CloseReport report;
  // `input` is moved away here, so later code uses `id`. The callback fills `report`, which has
  // meaning only once the write itself has succeeded.
  auto wrote = backlog::mutate_single_row(graph_path, "backlog_done", workflows::close_node(std::move(input), report));
  if (!wrote) {
    err(fmt::format("Error: {}\n", wrote.error().message()));
    return 1;
  }
  // A write call without an error may still have closed nothing. These three outcomes must be
  // ruled out before the success message and the follow-up work.
  if (report.not_found) {
    err(fmt::format("Error: feature {} not found\n", id));
    return 1;
  }
  if (report.already_done) {
    err(fmt::format("{} is already done\n", id));
    return 0;
  }
  if (report.live_children) {
    err(fmt::format("Error: cannot close {}: it still has {} live child(ren): {}. Closing would strand them under a "
                    "terminal parent. Re-run with --force --reason to close anyway (each child is re-parented to its "
                    "nearest live ancestor).\n",
                    id, report.live_children->size(), fmt::join(*report.live_children, ", ")));
    return 1;
  }
  // The node is closed from this point on, and the result is 0 whatever the steps below manage to
  // do.
  out(fmt::format("Marked {} done\n", id));
  if (!report.reparented.empty()) out(workflows::reparent_receipt(report.reparented) + "\n");
  drive_audit(id);
  // The plan path, session and closed parents come from the report of the write, not from the row
  // read earlier.
  canonical_post_close(graph_path, id, report.plan_path, report.session, report.closed_parents, a.skip_stamp,
                       merged_url);
  release_claim_at_closure(id);
  // Closing a node can close parents along with it, and their claims have to go too.
  for (const auto& parent : report.closed_parents) release_claim_at_closure(parent);
  return 0;
}

// `skip_stamp` turns off the plan work alone; the retro hook is still considered.
void canonical_post_close(const fs::path& graph_path, const std::string& id, const std::optional<std::string>& plan_path,
                          const std::optional<std::string>& session, const std::vector<std::string>& closed_parents,
                          bool skip_stamp, const std::optional<std::string>& merged_url) {
  if (!skip_stamp) {
    if (plan_path) stamp_and_graduate_plan(*plan_path, merged_url, session);
    // Parents closed by the same write are projected together with the node, so their plans do not
    // lag behind.
    std::vector<std::string> ids{id};
    ids.insert(ids.end(), closed_parents.begin(), closed_parents.end());
    project_plans(graph_path, ids);
  }
  bool retro = false;
  // One candidate that turns `on_retro` on is enough: if the first says false and the second true,
  // the hook runs.
  for (const auto& candidate : settings::config_candidates()) {
    if (!candidate.is_object()) continue;
    auto ts = candidate.find("think_spawn");
    if (ts != candidate.end() && ts->is_object() && workflows::truthy_field(*ts, "on_retro")) {
      retro = true;
      break;
    }
  }
  if (!retro) return;
  Json payload = Json::object();
  payload["id"] = id;
  // The key is left out when there is no plan, not sent as null.
  if (plan_path) payload["plan_path"] = *plan_path;
  (void)run_retro_hook(payload.dump(), kRetroHookLimit);
}

// Blocks the caller until the child ends or `limit` runs out. True means it ended in time; its
// exit status is not looked at here. The deadline uses the steady clock, so a change of the system
// time does not stretch or cut it.
bool run_retro_hook(const std::string& payload, std::chrono::milliseconds limit) {
  // The node's text rides standard input only, never the command line.
  bounded_cmd::Command cmd(scrape::jiv_py(), {"-c", kRetroProgram});
  cmd.keep_cap = 4096;
  auto done = bounded_cmd::output_until_stdin(std::move(cmd), std::chrono::steady_clock::now() + limit, payload);
  return done && !done->timed_out;
}

// Stamping needs a merged PR's URL, but graduation is tried with or without one, and after the
// stamp. A close without a known session is stamped as "backlog-close". Both results are dropped
// because the close has already been written.
void stamp_and_graduate_plan(const std::string& plan_path, const std::optional<std::string>& pr_url,
                             const std::optional<std::string>& session) {
  if (pr_url)
    (void)plan_doc::stamp::cmd_stamp(plan_path, session.value_or("backlog-close"), {*pr_url}, std::nullopt, false,
                                     std::nullopt);
  (void)plan_doc::stamp::cmd_graduate(plan_path, false, std::nullopt);
}

// Reads the graph afresh, so the projection reflects what is stored at the time of the call. An
// unreadable graph means no projection and no message.
void project_one_off_terminal(const fs::path& graph_path, const std::string& id) {
  auto rows = graph_store::read_rows(graph_path);
  if (!rows) return;
  (void)plan_doc::project::project_graph_nodes(*rows, {id}, std::nullopt, std::nullopt, id, std::nullopt);
}

// Releases the claim in up to two stores, the one the key resolves to and the default one, since a
// claim could sit in either. A failure is printed and the next store is still tried.
void release_claim_at_closure(const std::string& id) {
  const std::string key = "node:" + id;
  std::vector<std::optional<fs::path>> roots;
  roots.push_back(claims_root::claims_root_for(key));
  // The default store is the same one when the key's own root resolves there.
  auto own_dir = claims_root::claims_dir(key, roots.front());
  auto default_dir = claims_root::claims_dir(key, std::nullopt);
  // An empty first root already means the default store. Otherwise the default is skipped only
  // when both directories resolve and are equal; if either cannot be resolved, both stores are
  // tried.
  if (roots.front() && !(own_dir && default_dir && *own_dir == *default_dir)) roots.push_back(std::nullopt);
  for (const auto& root : roots)
    if (auto r = claim_store::force_release(key, "node closure", root); !r)
      err(fmt::format("node closure: claim release failed for {}: {}\n", key, r.error()));
}

// Emits at most one event per close, when some session's state shows an operator driving it. The
// event carries the node id but not which session matched, so the search stops at the first hit.
void drive_audit(const std::string& id) {
  // Each agent session keeps its state file in its own directory of the agents home.
  const fs::path home = paths::AgentsHome::from_env().path();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // A listing that broke off partway is still searched; only an error with nothing collected ends
  // the audit.
  if (ec && entries.empty()) return;
  // Directory iteration has no defined order, so sorting by name makes the scan repeatable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::path& x, const fs::path& y) { return x.filename().string() < y.filename().string(); });
  for (const auto& dir : entries) {
    // A separate error code per entry, so one that cannot be examined is skipped without ending
    // the scan.
    std::error_code dec;
    if (!fs::is_directory(dir, dec)) continue;
    auto text = safe_read::read_regular(dir / "state.json", kStateCap);
    if (!text || !text::valid_utf8(*text)) continue;
    // Parsing with exceptions off turns broken JSON, such as a half-written state file, into a
    // discarded value that the next line skips.
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto pty = doc.find("pty");
    if (pty == doc.end() || !pty->is_object()) continue;
    auto mode = pty->find("drive_mode");
    // The string test must come before get_ref below, which throws on any other type.
    if (!workflows::truthy_field(*pty, "drive_active") || mode == pty->end() || !mode->is_string()) continue;
    const std::string& m = mode->get_ref<const std::string&>();
    if (m != "step" && m != "paranoid" && m != "interactive") continue;
    Json data = Json::object();
    data["source"] = "backlog";
    data["task_id"] = id;
    emit_event("backlog_done_operator_initiated", data);
    return;
  }
}

}  // namespace jiv::backlog::workflow_verbs
