/*
 * Carries out the outside reads and acts a merge decision rests on: bounded `jiv` and `gh` child
 * processes, the backlog graph, the lane claims and the merge slot. An unreadable source comes
 * back as an unknown verdict, an error or a hold text; live_lanes instead answers 0. node_binding
 * and main_repair_hold both find the PR's nodes through binding_of, so they agree on what it is
 * bound to. checks_read_from_reply runs nothing and just turns a reply's text into a ChecksRead.
 */
#include "merge/authorized_merge/real_probes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "board/prs/binding_verdicts.h"
#include "board/scope/scope.h"
#include "graph/api/typed_api.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "merge/authority/slot.h"
#include "merge/authorized_merge/wording.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {

using json_text::Json;

namespace {

// Decodes before trimming, since a Unicode blank can span several bytes and a child's output need
// not be valid UTF-8.
std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim(text::utf8_lossy(bytes), text::Blanks::Unicode));
}

// The pointer leads into `row` itself, so it is valid only while that row lives unchanged. Null
// covers a non-object row, a missing key and a value that is no string.
const std::string* text_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The tests run in this order so that `tags` is not dereferenced when it is an end iterator.
bool tagged_main_repair(const Json& row) {
  auto tags = row.is_object() ? row.find("tags") : row.end();
  if (!row.is_object() || tags == row.end() || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [](const Json& t) { return t.is_string() && t == "main-repair"; });
}

// Clamps before the cast: a number above INT64_MAX becomes INT64_MAX instead of turning negative.
std::int64_t signed_number(const PrFacts& facts) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(facts.number, std::numeric_limits<std::int64_t>::max()));
}

org_board::prs::PrBinding binding_of(const PrFacts& facts, const std::vector<Json>& rows) {
  return org_board::prs::pr_binding_keys(signed_number(facts), facts.head_ref, facts.url, facts.body, rows);
}

// The first line of `text` that reads as an unsigned count once trimmed (an
// optional "+" allowed); blank and other lines are skipped.
std::optional<std::uint64_t> first_count(std::string_view text) {
  // The loop also runs at at == size, so a last line without a newline, or an empty text, is still
  // looked at once. For "warn\n 3 \n" the first line does not parse, `at` moves to 5, and " 3 "
  // gives 3.
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto t = text::trim(text.substr(at, end - at), text::Blanks::Unicode);
    if (!t.empty())
      if (auto n = text::parse_decimal<std::uint64_t>(t)) return n;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// A command that cannot run and one that times out are errors. A non-zero exit is not: it comes
// back in the ShellRun, so callers must look at the code themselves.
Result<ShellRun, std::string> RealProbes::jiv(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                              std::uint64_t limit_secs) const {
  bounded_cmd::Command cmd(scrape::jiv_bin(), args);
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) return Err(run.error().message());
  if (run->timed_out) return Err(fmt::format("jiv timed out after {}s", limit_secs));
  return ShellRun{std::move(run->out), std::move(run->err), run->exit_code()};
}

Result<ShellRun, std::string> RealProbes::jiv_shell(const std::filesystem::path& cwd,
                                                    const std::vector<std::string>& args) const {
  return jiv(cwd, args, kJivSecs);
}

Result<GhRun, std::string> RealProbes::run_gh(const std::filesystem::path& cwd,
                                              const std::vector<std::string>& args) const {
  bounded_cmd::Command cmd("gh", args);
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGhSecs);
  if (!run) return Err(run.error().message());
  if (run->timed_out) return Err(fmt::format("gh timed out after {}s", kGhSecs));
  // Standard error is appended to standard output, so a caller that parses the text must cope with
  // extra lines, as first_count does.
  return GhRun{run->success(), text::utf8_lossy(run->out) + text::utf8_lossy(run->err)};
}

GateVerdict RealProbes::review_hold(const std::filesystem::path& cwd, std::uint64_t pr) const {
  auto run = jiv(cwd, {"do", "pr", "review-hold", "check", std::to_string(pr)}, kReviewHoldSecs);
  if (!run)
    return GateVerdict::unknown("review-activity-unreadable (" + run.error() +
                                "); refusing to assume no review is running");
  // Standard error is preferred as the explanation, with standard output used when it is blank.
  std::string detail = trimmed_lossy(run->stderr_bytes);
  if (detail.empty()) detail = trimmed_lossy(run->stdout_bytes);
  // Exit 0 passes, 3 blocks and everything else is unknown. A run without an exit code matches
  // neither number and is shown as "None", while exit 1 is shown as "Some(1)".
  if (run->code == 0) return GateVerdict::pass();
  if (run->code == 3) return GateVerdict::block(detail.empty() ? "a review is in flight on this PR" : detail);
  const std::string code = run->code ? "Some(" + std::to_string(*run->code) + ")" : "None";
  return GateVerdict::unknown("review-activity-unreadable (exit " + code + "): " + detail +
                              "; refusing to assume no review is running");
}

// Counts the claim records under the "lane-slot:" prefix. A repository root, claims directory or
// listing that cannot be had also gives 0, so callers cannot tell that from having no lanes.
std::uint64_t RealProbes::live_lanes(const std::filesystem::path& cwd) const {
  auto root = paths::canonical_repo_root(cwd);
  if (!root) return 0;
  auto dir = claims::claims_dir_for(*root);
  if (!dir) return 0;
  auto listing = claims::list_in_result_with_policy({*dir}, "lane-slot:", false, false);
  return listing ? listing->records.size() : 0;
}

GateVerdict RealProbes::node_binding(const std::filesystem::path& cwd, const PrFacts& facts) const {
  // Outside a resolvable repository the working directory itself is used to look up the project.
  const std::filesystem::path root = paths::canonical_repo_root(cwd).value_or(cwd);
  auto rows = backlog::api::rows(org_board::scope::graph_json_path());
  if (!rows) return GateVerdict::unknown("graph unreadable (" + rows.error().text + "); refusing to assume bound");
  // A repository without a backlog project has nothing to bind to.
  if (!backlog_ready::detect_project(*rows, text::utf8_lossy(root.native()))) return GateVerdict::pass();
  // A missing body is not an empty one: an empty body has no closure line, but a missing one may
  // have had it, so the answer is unknown. The check also makes the dereference of `facts.body`
  // below valid.
  if (!facts.body)
    return GateVerdict::unknown(
        "PR body was not in the fetch (deployed jiv predates the body field; jiv doctor update); refusing to assume "
        "bound");
  const auto keys = binding_of(facts, *rows);
  // Any one of the three keys, the branch name, a node's back-pointer or the body's trailer, is
  // enough to bind.
  if (!keys.branch_ids.empty() || !keys.backref_ids.empty() || !keys.trailer_ids.empty()) {
    // A body that hands its PR from one node to another binds only once the
    // graph has followed.
    if (auto refusal = org_board::prs::retarget_binding_refusal(keys, *facts.body, signed_number(facts), facts.url))
      return GateVerdict::block(*refusal);
    return GateVerdict::pass();
  }
  // Reached when no key was found. Without a url the back-pointer lookup proves nothing, so the
  // answer is unknown rather than a block.
  if (facts.url.empty())
    return GateVerdict::unknown(
        "PR carried no comparable url, so the graph back-pointer key could not be scoped; refusing to assume unbound");
  return GateVerdict::block(fmt::format(
      "PR {} is unbound: branch names no node; no node carries this PR; body carries no closure line. A merge the "
      "graph cannot see is refused. Bind it: pick or file the node (jiv backlog idea \"...\"), run jiv do pr "
      "closure-trailer <id> [--extra <id> ...], append the printed ONE line to the PR body, then retry. A revert or "
      "hotfix binds the same way; no flag bypasses this gate.",
      facts.number));
}

// Nullopt means no hold; a text is the reason for one. The working directory goes unused because
// the graph's path is found without it.
std::optional<std::string> RealProbes::main_repair_hold(const std::filesystem::path&, const PrFacts& facts) const {
  auto rows = backlog::api::rows(org_board::scope::graph_json_path());
  if (!rows)
    return "the graph is unreadable (" + rows.error().text +
           ") so no repair lane can be named; tag the repair node: jiv backlog update <node> --tag main-repair";
  const auto keys = binding_of(facts, *rows);
  // Holds pointers into `rows`, which must therefore not be changed while they are used. Nodes
  // stand in the order branch, back-pointer, trailer, and an id without a row is left out.
  std::vector<const Json*> bound;
  for (const auto* list : {&keys.branch_ids, &keys.backref_ids, &keys.trailer_ids})
    for (const auto& id : *list) {
      auto row = std::find_if(rows->begin(), rows->end(), [&](const Json& r) {
        const std::string* rid = text_at(r, "id");
        return rid && *rid == id;
      });
      if (row != rows->end()) bound.push_back(&*row);
    }
  // One bound node with the repair tag is enough to lift the hold, whatever its status.
  if (std::any_of(bound.begin(), bound.end(), [](const Json* r) { return tagged_main_repair(*r); })) return std::nullopt;
  // The first bound node that names a project narrows the lanes suggested below; an unbound PR has
  // no project, and lanes of all projects are then listed.
  std::optional<std::string> project;
  for (const Json* r : bound)
    if (const std::string* p = text_at(*r, "project")) {
      project = *p;
      break;
    }
  std::vector<std::string> lanes;
  for (const auto& r : *rows) {
    const std::string* id = text_at(r, "id");
    if (!id || !tagged_main_repair(r)) continue;
    const std::string* p = text_at(r, "project");
    // With a project known, a tagged node of another project, or of none, is skipped.
    if (project && (!p || *p != *project)) continue;
    const std::string* status = text_at(r, "status");
    // Only the exact status "done" closes a lane; a node without a status still counts as open.
    if (status && *status == "done") continue;
    lanes.push_back(*id);
  }
  if (!lanes.empty()) return fmt::format("the declared repair lane is {}", fmt::join(lanes, ", "));
  return "no node is declared the repair lane; tag the repair node: jiv backlog update <node> --tag main-repair";
}

GateVerdict RealProbes::ci_base(const std::filesystem::path& cwd, const PrFacts& facts,
                                const std::function<std::optional<std::vector<std::string>>()>& overlap) const {
  // gh fills {owner} and {repo} from the repository in the working directory, and the jq filter
  // reduces the reply to the bare count of commits the head is behind its base.
  auto run = run_gh(cwd, {"api", "repos/{owner}/{repo}/compare/" + facts.base_ref + "..." + facts.head_sha, "--jq",
                          ".behind_by"});
  if (!run) return GateVerdict::unknown("ci base compare unreadable: " + run.error());
  if (!run->success) return GateVerdict::unknown("ci base compare unreadable: " + first_line(run->text));
  // The text may carry lines from standard error beside the number, hence the scan for the first
  // line that is a count.
  const auto behind = first_count(run->text);
  if (!behind) return GateVerdict::unknown("ci base compare unreadable: expected behind_by, got " + first_line(run->text));
  // The path lists of the base's move and of the PR's files belong to the
  // merge gates above this area: only a PR behind its base needs them.
  if (*behind == 0 || !overlap) return ci_base_verdict(*behind, std::nullopt);
  // `overlap` is called nowhere else in this method, so its cost falls only on a PR that is behind
  // its base. Its own nullopt is passed to the verdict unchanged.
  return ci_base_verdict(*behind, overlap());
}

Result<void, std::string> RealProbes::take_slot(const std::filesystem::path& cwd, std::string_view base,
                                                std::uint64_t pr) const {
  return merge_slot::take_slot(cwd, base, pr);
}

void RealProbes::release_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) const {
  merge_slot::release_slot(cwd, base, pr);
}

// Text that is no JSON object gives a default ChecksRead. After that each key is read on its own,
// so a malformed one does not spoil the others.
ChecksRead checks_read_from_reply(std::string_view reply) {
  ChecksRead out;
  auto doc = json_text::parse(reply);
  if (!doc || !doc->is_object()) return out;
  const Json& d = *doc;
  if (auto it = d.find("optional_reviews_unresolved"); it != d.end()) {
    // An absent key leaves the field at its default, while a present but unusable value sets
    // {false, 0}. So 5 gives {true, 5}, and 9223372036854775808, which is beyond int64, gives
    // {false, 0}.
    const bool fits = it->is_number_integer() &&
                      !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    out.optional_reviews_unresolved =
        fits ? ChecksRead::Unresolved{true, it->get<std::int64_t>()} : ChecksRead::Unresolved{false, 0};
  }
  if (auto it = d.find("rerun_recovered"); it != d.end() && it->is_boolean()) out.rerun_recovered = it->get<bool>();
  // An array without strings still sets the field, to an empty list, which differs from leaving it
  // unset.
  if (auto it = d.find("recovered_failures"); it != d.end() && it->is_array()) {
    std::vector<std::string> names;
    for (const auto& e : *it)
      if (e.is_string()) names.push_back(e.get<std::string>());
    out.recovered_failures = std::move(names);
  }
  if (auto it = d.find("verdict"); it != d.end() && it->is_string()) out.verdict = it->get<std::string>();
  auto blockers = d.find("ready_blockers");
  bool github_blocked = false;
  // `missing_checks` is filled only when this list names "github_blocked"; the merge state alone
  // does not fill it.
  if (blockers != d.end() && blockers->is_array())
    for (const auto& b : *blockers) github_blocked = github_blocked || b == Json("github_blocked");
  if (github_blocked) {
    // Picks the most telling text there is: the missing checks' names, else the state's `source`,
    // else the plain "github_blocked". With ["build","lint"] the result is "build, lint".
    auto state = d.find("github_merge_state");
    if (state == d.end()) {
      out.missing_checks = "github_blocked";
    } else {
      std::vector<std::string> missing;
      if (state->is_object())
        if (auto m = state->find("missing_required_checks"); m != state->end() && m->is_array())
          for (const auto& e : *m)
            if (e.is_string()) missing.push_back(e.get<std::string>());
      const std::string joined = fmt::format("{}", fmt::join(missing, ", "));
      // Tests the joined text and not the list, so a single empty name also falls through to
      // `source`.
      if (!joined.empty()) {
        out.missing_checks = joined;
      } else {
        // The object test is repeated first in the condition below, so a state that is no object
        // falls back to the plain text without its iterator being dereferenced.
        auto source = state->is_object() ? state->find("source") : state->end();
        out.missing_checks =
            state->is_object() && source != state->end() && source->is_string() ? source->get<std::string>()
                                                                                : std::string("github_blocked");
      }
    }
  }
  return out;
}

}  // namespace jiv::authorized_merge
