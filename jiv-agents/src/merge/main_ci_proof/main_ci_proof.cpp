/*
 * Decides whether a named workflow has passed on main with a graph node's merged pull request in
 * it, and prints the answer as one line. The command reads its two flags, looks the node up in the
 * graph, asks `gh` for the merge commit and main's recent runs, and hands those runs to the
 * classifier. The classifier does no reading of its own: it gets a callback that tells whether a
 * run's head contains the merge commit, so its rules work on plain JSON. The exit code is 0 for
 * green alone.
 */
#include "merge/main_ci_proof/main_ci_proof.h"

#include <iostream>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "merge/gates/repo_slug.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::main_ci_proof {

using json_text::Json;

namespace {

// Bounds each `gh` call by itself, so a proof that has to compare several heads can take several
// times as long.
constexpr std::uint64_t kGhSecs = 20;

// A value above the signed range is refused, since converting 9223372036854775808 would turn it
// negative.
std::optional<std::int64_t> signed_id(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

// Missing, null and non-string fields all read as empty, as with the conclusion of a run that is
// still going.
std::string text_or_empty(const Json& run, const char* key) {
  auto it = run.find(key);
  return it != run.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Proof unreadable(std::string message) { return {Proof::Kind::unreadable, {}, 0, std::move(message)}; }
Proof of(Proof::Kind kind, std::int64_t run = 0, std::string head = {}) { return {kind, std::move(head), run, {}}; }

// `gh ARGS` in `cwd`, bounded; none when it cannot run, times out or fails.
std::optional<std::string> gh(const std::filesystem::path& cwd, std::vector<std::string> args) {
  bounded_cmd::Command cmd("gh", std::move(args));
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), kGhSecs);
  // The causes are merged into one empty result, and the caller gives it meaning: a failed pull
  // request view counts as absent, a failed run list as unreadable.
  if (!out || out->timed_out || !out->success()) return std::nullopt;
  return text::utf8_lossy(out->out);
}

// Works through the local facts first, and each missing one ends the proof before the `gh` calls
// that depend on it.
Proof prove(const std::string& node_ref, const std::string& workflow) {
  auto rows = graph_store::read_rows(org_board::scope::graph_json_path());
  const Json* node = rows ? graph_get::find_entry(*rows, node_ref) : nullptr;
  if (!node || !node->is_object()) return unreadable(fmt::format("node {} unreadable", node_ref));
  auto pr = node->find("pr_number");
  std::optional<std::int64_t> number;
  if (pr != node->end()) number = signed_id(*pr);
  // An unsigned number past the signed range is still a PR number.
  const bool big = pr != node->end() && pr->is_number_unsigned() && !number;
  if (!big && (!number || *number <= 0)) return of(Proof::Kind::absent);
  const std::string pr_text = big ? std::to_string(pr->get<std::uint64_t>()) : std::to_string(*number);
  auto cwd_it = node->find("cwd");
  if (cwd_it == node->end() || !cwd_it->is_string()) return unreadable("node carries no cwd");
  const std::filesystem::path cwd = cwd_it->get<std::string>();

  auto view = gh(cwd, {"pr", "view", pr_text, "--json", "state,mergeCommit"});
  auto doc = view ? json_text::parse(*view) : std::nullopt;
  // The object check comes first because `value` throws on any other type. A missing state
  // compares unequal to "MERGED" and so reads as absent.
  if (!doc || !doc->is_object() || doc->value("state", Json()) != Json("MERGED")) return of(Proof::Kind::absent);
  const Json oid = doc->value(Json::json_pointer("/mergeCommit/oid"), Json());
  if (!oid.is_string()) return of(Proof::Kind::absent);
  const std::string merge = oid.get<std::string>();

  // The compare path needs owner and name, not the name alone.
  const auto slug = merge_gates::origin_slug(cwd);
  if (!slug) return unreadable("repo slug unreadable from the git remote");

  auto listed = gh(cwd, {"run", "list", "--branch", "main", "--workflow", workflow, "--limit", "40", "--json",
                         "databaseId,status,conclusion,headSha,workflowName,workflowDatabaseId"});
  if (!listed) return unreadable("run list read failed");
  std::string error;
  auto runs = json_text::parse(*listed, &error);
  if (!runs) return unreadable("run list malformed: " + error);
  return classify(*runs, workflow, [&](const std::string& head) {
    // The merge commit is the base and the run's head the other side, so "ahead" means the head
    // has the merge plus later commits, while "behind" means it is older than the merge.
    auto status = gh(cwd, {"api", fmt::format("repos/{}/compare/{}...{}", *slug, merge, head), "--jq", ".status"});
    if (!status) return Ancestry::undecided;
    // The output ends in a newline, which would defeat the comparisons below.
    const auto s = text::trim(*status, text::Blanks::Unicode);
    if (s == "ahead" || s == "identical") return Ancestry::contains;
    if (s == "behind" || s == "diverged") return Ancestry::not_contains;
    return Ancestry::undecided;
  });
}

}  // namespace

// Goes through the runs in the order given; the first finished run with a verdict whose head
// contains the merge settles it.
Proof classify(const Json& runs, const std::string& workflow, const std::function<Ancestry(const std::string&)>& ancestry) {
  if (!runs.is_array()) return unreadable("run list is not a JSON array");
  if (runs.empty()) return of(Proof::Kind::absent);
  std::vector<const Json*> kept;
  std::set<std::int64_t> ids;
  for (const auto& r : runs) {
    if (!r.is_object() || r.value("workflowName", Json()) != Json(workflow)) continue;
    // Points into `runs`, which must stay unchanged until the walk is over.
    kept.push_back(&r);
    if (auto it = r.find("workflowDatabaseId"); it != r.end())
      if (auto id = signed_id(*it)) ids.insert(*id);
  }
  // Two workflows of one name: which one proves the merge cannot be told.
  if (ids.size() >= 2) return of(Proof::Kind::ambiguous);
  if (kept.empty()) return of(Proof::Kind::absent);
  std::optional<std::int64_t> pending;
  for (const Json* r : kept) {
    const std::string status = text_or_empty(*r, "status"), conclusion = text_or_empty(*r, "conclusion"),
                      head = text_or_empty(*r, "headSha");
    std::optional<std::int64_t> id;
    if (auto id_it = r->find("databaseId"); id_it != r->end()) id = signed_id(*id_it);
    if (status != "completed") {
      // Remembers the first unfinished run that contains the merge but keeps going: with a running
      // run followed by a passed one that also contains it, the answer is green, not pending.
      if (!head.empty() && ancestry(head) == Ancestry::contains && id && !pending) pending = *id;
      continue;
    }
    // These conclusions say nothing about the code, so an older run may still decide.
    if (conclusion == "skipped" || conclusion == "neutral" || conclusion == "cancelled") continue;
    if (conclusion == "success" || conclusion == "failure") {
      if (head.empty()) return unreadable("a verdict run carries no head sha");
      const Ancestry a = ancestry(head);
      // Skipping the run instead would let an older one answer for it.
      if (a == Ancestry::undecided) return unreadable("ancestry read failed");
      if (a == Ancestry::not_contains) continue;
      return conclusion == "success" ? of(Proof::Kind::green, id.value_or(0), head) : of(Proof::Kind::red, id.value_or(0));
    }
    // A conclusion such as "timed_out" ends here and is quoted in the message.
    return unreadable("unknown conclusion " + Json(conclusion).dump());
  }
  if (pending) return of(Proof::Kind::pending, *pending);
  // The workflow has runs, but none of them gave a verdict or a pending run for this merge.
  return of(Proof::Kind::stale);
}

// Green returns at once; every other kind falls through to the 1 at the end.
int print_verdict(const Proof& p, std::ostream& out, std::ostream& err) {
  using K = Proof::Kind;
  switch (p.kind) {
    case K::green: out << "green run=" << p.run << " head=" << p.head << "\n"; return 0;
    case K::red: out << "red run=" << p.run << "\n"; break;
    case K::pending: out << "pending run=" << p.run << "\n"; break;
    case K::absent: out << "absent\n"; break;
    case K::stale: out << "stale\n"; break;
    case K::ambiguous: out << "ambiguous\n"; break;
    case K::unreadable:
      out << "unreadable\n";
      err << "main-ci proof: " << p.message << "\n";
      break;
  }
  return 1;
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> node, workflow;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A flag in last place has no value to take, so the loop ends and the usage text follows if
    // that flag is still unset.
    if (i + 1 >= args.size()) break;
    if (args[i] == "--node") node = args[++i];
    else if (args[i] == "--workflow") workflow = args[++i];
  }
  if (!node || !workflow) {
    std::cerr << "usage: jiv-agents probe-run main-ci --workflow <workflowName> --node <id>\n";
    // Kept apart from 1, so a caller can tell a wrong call from a proof that is not green.
    return 2;
  }
  return print_verdict(prove(*node, *workflow), std::cout, std::cerr);
}

}  // namespace jiv::main_ci_proof
