/*
 * Decides whether a run may go on with the node it names, re-bind to that node's open PR, move to
 * a child node, or be refused. The run entry turns arguments or a JSON object into a request,
 * prepare makes the decision, and the resulting receipt is printed as JSON or as key=value lines.
 * prepare finds the row in the backlog graph, strips options and node names from the input to get
 * the follow-up scope, and then adopts, refuses or forks. Adoption needs proof from two sides: git
 * must report a linked worktree's branch, and GitHub must report an open PR with that head.
 */
#include "backlog/target_binding/target_binding.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "backlog/create/create_node.h"
#include "backlog/create/provenance.h"
#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "github/facts/gh_probe.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_store.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::backlog::target_binding {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: jiv backlog target-binding (--stdin | --input <text> [--node <id>] [--plan-path <path>] [--phase "
    "init|start] [--allow-in-review]) [--env]";
constexpr std::uint64_t kGitTimeoutSecs = 10;
// Counted in UTF-8 characters, not bytes, because first_chars does the cutting.
constexpr std::size_t kTitleScopeChars = 90;

std::optional<std::string> text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folds an empty string into none, so callers can use value_or for a default without treating ""
// as a value.
std::optional<std::string> nonempty_text(const Json& row, const char* key) {
  auto t = text_of(row, key);
  return t && !t->empty() ? t : std::nullopt;
}

// A key holding JSON null counts as absent; any other value counts as present, even false or an
// empty string.
bool present(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

// A PR number counts only as a whole number in the signed 64-bit range.
std::optional<std::int64_t> pr_of(const Json& row) {
  auto it = row.find("pr_number");
  if (it == row.end()) return std::nullopt;
  // Tested before the signed case because nlohmann's is_number_integer is also true for unsigned
  // values; the range check keeps a number such as 9223372036854775808 from wrapping to a negative
  // one.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// The words are views into `s`, so the text behind it must outlive the result. Runs of blanks give
// no empty words.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t end = i;
    while (end < s.size() && !blank(s[end])) ++end;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Changes ASCII letters only, independent of locale, which leaves the bytes of UTF-8 text intact.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pointer refers into `rows` and is null when the reference finds no row.
const Json* row_for(const std::vector<Json>& rows, std::string_view reference) {
  auto at = node_ref::find_node_index(rows, reference);
  return at ? &rows[*at] : nullptr;
}

std::string next_hint(std::string_view id) {
  return "jiv do target start \"" + std::string(id) + " <follow-up scope, one sentence>\"";
}

// Carries its own leading space, so "PR" plus the label reads "PR #12" with a number and plain
// "PR" without one.
std::string pr_label(const std::optional<std::int64_t>& pr) { return pr ? " #" + std::to_string(*pr) : ""; }

// Source and effective node are both `id`; when a follow-up child is adopted, the receipt
// therefore names the child in both places.
Receipt adopted(const std::string& id, std::int64_t pr, const std::string& branch) {
  Receipt r = receipt("adopt", "open_pr_worktree", id);
  r.pr = pr;
  r.message = "target binding: ADOPTED: re-binding this session to node " + id + " on the open PR #" +
              std::to_string(pr) + " (branch " + branch +
              " is that PR's head). No new PR: drive this one with /jiv:ship pr check.";
  return r;
}

// Handles a run with no scope of its own. GitHub is asked only when the row has a usable PR number
// and the directory is a linked worktree; any failed step leads to the refusal, so a network error
// never counts as proof.
Receipt adopt_or_refuse(const Json& row, const std::string& id, const std::optional<std::int64_t>& pr,
                        const fs::path& dir, const std::optional<std::string>& branch) {
  if (pr && branch && adoption_proven(read_pr(dir, *pr, nonempty_text(row, "pr_url")), *branch))
    return adopted(id, *pr, *branch);
  Receipt r = receipt("refused", "existing_pr", id);
  r.pr = pr;
  r.next = next_hint(id);
  r.message = "target binding: REFUSED: node " + id + " is in_review (PR" + pr_label(pr) +
              "). A fresh run would bind a second PR to a node whose own PR already shipped.\n\nPick ONE:\n  1) "
              "Address review on the existing PR: /jiv:ship pr check, from that PR's own worktree\n  2) New work "
              "beyond that PR gets its own child node:\n       " +
              *r.next;
  return r;
}

// The existing child that stands for this follow-up: born of the node, still
// live, and carrying this very scope.
create_cli::ExistingRow child_lookup(const std::string& id, const std::string& scope) {
  // Captures copies of both strings, so the lookup does not depend on the caller's variables
  // staying alive.
  return [id, scope](const std::vector<Json>& rows) -> std::optional<Json> {
    for (const Json& r : rows) {
      if (!r.is_object()) continue;
      // Comparing an optional with a string makes a missing field unequal, so both links must be
      // present and name this node.
      if (text_of(r, "parent") != id || text_of(r, "source_node_id") != id) continue;
      // Completed children are not skipped here on purpose of the result: fork needs to see them
      // to answer already_delivered instead of filing the same scope twice.
      if (present(r, "superseded_by") || present(r, "deferred_at")) continue;
      auto details = text_of(r, "details");
      if (details && is_follow_up_of(scope, *details)) return r;
    }
    return std::nullopt;
  };
}

// `r` is a refusal from the start, and each failing step only changes its reason and message;
// success builds a separate receipt. The order is session proof, birth or reuse of the child, then
// checks on a reused child.
Receipt fork(const Request& req, const std::string& id, const std::string& scope, const Json& row,
             const std::optional<std::int64_t>& pr, const fs::path& dir) {
  Receipt r = receipt("refused", "actor_unknown", id);
  r.scope = scope;
  // Checked before anything is created, so a process without a session id leaves no child behind.
  if (!create_cli::session_provenance(dir, std::nullopt, std::nullopt).session_id) {
    r.message = "target binding: REFUSED: follow-up work on " + id +
                " needs a child node, and this process cannot prove which session would own its birth. Run it "
                "from a harness session.";
    return r;
  }
  create_cli::AddArgs args;
  // Only the title is shortened. The details keep the full scope, which is what a later run
  // compares to find this child again.
  args.title = "Follow-up to " + id + ": " + first_chars(scope, kTitleScopeChars);
  // Any type other than "bug", a missing one included, becomes "feature".
  args.type = text_of(row, "type") == "bug" ? "bug" : "feature";
  args.domain = nonempty_text(row, "domain").value_or("code");
  args.priority = nonempty_text(row, "priority").value_or("p2");
  // Only a literal true is inherited; a text "true" or a number is read as false.
  auto be = row.find("blocks_everything");
  args.blocks_everything = be != row.end() && be->is_boolean() && be->get<bool>();
  args.difficulty = nonempty_text(row, "difficulty").value_or("medium");
  args.project = nonempty_text(row, "project");
  args.cwd = nonempty_text(row, "cwd");
  args.details = scope;
  // child_lookup requires both this link and source_node to equal the node's id, so setting just
  // one would stop later runs from reusing the child.
  args.parent = id;
  args.source_node = id;
  args.source_kind = "from_supervisor";
  // The lookup goes in with the arguments, and a child it matched comes back in `existing`; that
  // is how a repeated request ends as reuse.
  auto born = create_cli::create_node(args, child_lookup(id, scope));
  if (!born) {
    r.reason = "birth_refused";
    r.message = "target binding: REFUSED: the follow-up child for " + id +
                " could not be filed: " + std::string(text::trim(born.error().message));
    return r;
  }
  const std::string child = born->id;
  r.effective_node = child;
  if (born->existing) {
    const Json& existing = *born->existing;
    // Tested before the PR number, because a delivered child may still carry one and must not be
    // adopted or driven again.
    if (present(existing, "completed_at")) {
      r.reason = "already_delivered";
      r.message = "target binding: REFUSED: follow-up " + child + " already delivered this scope for " + id +
                  ". File new work with different scope.";
      return r;
    }
    // A reused child with its own PR falls under the same rule as the source node: adopt it from
    // the worktree of that open PR, otherwise refuse.
    if (auto child_pr = pr_of(existing)) {
      auto branch = linked_branch(dir);
      if (branch && adoption_proven(read_pr(dir, *child_pr, nonempty_text(existing, "pr_url")), *branch))
        return adopted(child, *child_pr, *branch);
      r.reason = "child_has_pr";
      r.pr = child_pr;
      r.message = "target binding: REFUSED: follow-up " + child + " already carries PR #" + std::to_string(*child_pr) +
                  " for this scope. Drive that PR from its own worktree with /jiv:ship pr check.";
      return r;
    }
  }
  const bool reused = born->existing.has_value();
  Receipt f = receipt("forked", reused ? "reused_child" : "new_child", id);
  f.effective_node = child;
  f.reused = reused;
  // This is the source node's PR, not the child's; a child that reaches this point has no usable
  // PR number.
  f.pr = pr;
  f.scope = scope;
  // Reported only when the run brought a plan that differs from the source node's own. A row
  // without a plan counts as different.
  if (req.plan_path && text_of(row, "plan_path") != req.plan_path) f.effective_plan = req.plan_path;
  f.message = "target binding: FORKED: " + id + " already has a PR, so this follow-up binds child " + child + " (" +
              (reused ? "reusing" : "filed") + "). " + id + " stays open with its own PR and plan.";
  f.next = "jiv do target start " + child + " --no-merge";
  return f;
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Empty optionals are written as null instead of being left out, so a reader finds the same keys
// for every verdict.
Json Receipt::to_json() const {
  Json out = Json::object();
  out["verdict"] = verdict;
  out["reason"] = reason;
  out["source_node"] = opt_text(source_node);
  out["effective_node"] = opt_text(effective_node);
  out["pr"] = pr ? Json(*pr) : Json(nullptr);
  out["scope"] = opt_text(scope);
  out["reused"] = reused;
  out["effective_plan"] = opt_text(effective_plan);
  out["message"] = message;
  out["next"] = opt_text(next);
  return out;
}

// Callers overwrite only what differs; the remaining fields keep their defaults, such as no PR and
// reused set to false.
Receipt receipt(std::string_view verdict, std::string_view reason, const std::optional<std::string>& node) {
  Receipt r;
  r.verdict = verdict;
  r.reason = reason;
  r.source_node = node;
  r.effective_node = node;
  return r;
}

// Each round takes one byte and then its continuation bytes, those of the form 10xxxxxx. For "aéb"
// and n = 2 the index goes 0, 1, 3, giving "aé" in three bytes. Text shorter than n comes back
// whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Only the details are folded, so `scope` must already have single spaces, as scope_of produces.
// The comparison is otherwise exact, including letter case.
bool is_follow_up_of(std::string_view scope, std::string_view details) {
  std::vector<std::string> words;
  for (auto w : words_of(details)) words.emplace_back(w);
  return text::join(words, " ") == scope;
}

// Options are dropped only at the front, while the node's name is dropped anywhere. For node N,
// "bg N fix the bg job" gives "fix the bg job": the first "bg" is an option, and the later one
// belongs to the sentence.
std::optional<std::string> scope_of(std::string_view input, std::string_view node_id, const std::vector<Json>& rows) {
  static const std::set<std::string> kOptions = {"s",     "m",       "l",         "bg",         "fork",
                                                 "small", "medium",  "large",     "agent",      "clean",
                                                 "batched", "beastmode", "auto-merge", "--no-merge", "adversarial"};
  std::vector<std::string_view> words = words_of(input);
  std::vector<std::string> kept;
  bool leading = true;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (leading) {
      const std::string low = lowered(w);
      if (kOptions.count(low)) continue;
      // "beast mode" may come as two words, so a following "mode" is consumed with it; "beast"
      // alone is dropped as well.
      if (low == "beast") {
        if (i + 1 < words.size() && lowered(words[i + 1]) == "mode") ++i;
        continue;
      }
    }
    // The word may be another reference that the row lookup resolves to the same node, so the
    // resolved row's id is compared too.
    bool names_node = w == node_id;
    if (!names_node)
      if (const Json* row = row_for(rows, w)) names_node = text_of(*row, "id").value_or("") == node_id;
    // The node's name also ends the option stretch: in "N small fix" the word "small" stays in the
    // scope.
    leading = false;
    if (names_node) continue;
    kept.emplace_back(w);
  }
  std::string joined = text::join(kept, " ");
  std::string_view s = joined;
  // Quotes are stripped along with blanks, so N followed by a quoted sentence gives the sentence
  // without its outer quotes.
  auto trimmable = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'';
  };
  while (!s.empty() && trimmable(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmable(s.back())) s.remove_suffix(1);
  // Input made only of options and the node's name has no scope, which prepare treats as a request
  // about the node itself.
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> linked_branch(const fs::path& dir) {
  // git prints the answers in argument order, one per line: git directory, common directory,
  // branch. The checks below rely on those positions.
  bounded_cmd::Command cmd("git", {"rev-parse", "--git-dir", "--git-common-dir", "--abbrev-ref", "HEAD"});
  cmd.cwd = dir;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitTimeoutSecs);
  // A failed start, a timeout and a nonzero exit all give none, which callers read as no proof for
  // adoption.
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  std::string out = text::utf8_lossy(run->out);
  std::vector<std::string> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // For a detached head git prints the word HEAD in place of a branch. Any other number of lines
  // means the positions cannot be relied on.
  if (lines.size() != 3 || lines[2].empty() || lines[2] == "HEAD") return std::nullopt;
  // Equal git and common directories: the main checkout, never a PR's own
  // worktree. From a subdirectory git prints one of them absolute and the other
  // relative, so both are compared as the directories they name.
  auto named = [&](const std::string& p) {
    // Relative answers are resolved against `dir`, the directory git ran in. If the file system
    // cannot resolve the path, the comparison falls back to its purely textual normal form.
    std::error_code ec;
    fs::path abs = fs::path(p).is_absolute() ? fs::path(p) : dir / p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
  };
  if (lines[0] == lines[1] || named(lines[0]) == named(lines[1])) return std::nullopt;
  return lines[2];
}

std::optional<PrFact> read_pr(const fs::path& dir, std::int64_t number, const std::optional<std::string>& url) {
  // The row's own PR link decides the repository first; the git remote of `dir` is only the
  // fallback when the link yields no slug.
  auto slug = pr_link::repo_slug_from_url(url);
  if (!slug) slug = finalize::owner_repo_from_git_remote(dir);
  // The slug goes into the API path: only an owner/name pair of plain characters.
  if (!slug || !pr_link::is_repo_slug(*slug)) return std::nullopt;
  auto answer = pr_status_facts::RealGhProbe{}.run_gh({"api", "repos/" + *slug + "/pulls/" + std::to_string(number)},
                                                      dir);
  if (!answer || !answer->ok) return std::nullopt;
  auto doc = json_text::parse(answer->out);
  if (!doc || !doc->is_object()) return std::nullopt;
  PrFact fact;
  // GitHub's REST answer gives a merged pull request the state "closed", so the merge time is what
  // tells it apart from one closed unmerged.
  if (present(*doc, "merged_at")) {
    fact.state = "MERGED";
  } else {
    auto state = text_of(*doc, "state");
    if (!state || state->empty()) return std::nullopt;
    fact.state = *state;
    // The REST state arrives in lower case, and adoption_proven compares with "OPEN".
    for (char& c : fact.state)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const Json* ref = nullptr;
  if (auto head = doc->find("head"); head != doc->end() && head->is_object())
    if (auto r = head->find("ref"); r != head->end() && r->is_string()) ref = &*r;
  // Without a head branch the fact could prove nothing, so the whole read gives none.
  if (!ref) return std::nullopt;
  fact.head = ref->get<std::string>();
  return fact;
}

// The empty-head test keeps an empty branch name from matching an empty head. The branch
// comparison is exact and case-sensitive.
bool adoption_proven(const std::optional<PrFact>& fact, std::string_view branch) {
  return fact && fact->state == "OPEN" && !fact->head.empty() && fact->head == branch;
}

// The checks run from cheap to costly: graph row, node state, scope, and only then git and GitHub.
// A node without a PR, or one completed, superseded or deferred, returns before any of those
// outside calls.
Receipt prepare(const Request& req, const fs::path& dir) {
  auto read = graph_store::read_rows_strict(settings::graph_path());
  if (!read) {
    bool named = req.node.has_value();
    // With the graph unreadable, a well-formed id in the input is enough to refuse, since its PR
    // cannot be ruled out; a run that names no node goes on.
    for (auto w : words_of(req.input)) named = named || node_ref::is_wellformed_node_id(w);
    if (!named) return receipt("continue", "no_node", std::nullopt);
    Receipt r = receipt("refused", "graph_unreadable", std::nullopt);
    r.message = "target binding: REFUSED: the backlog graph is unreadable (" + read.error().message() +
                "), so nothing can prove the named node has no PR. Nothing was claimed. Fix the graph and retry.";
    return r;
  }
  const std::vector<Json>& rows = *read;
  const Json* row = nullptr;
  // An explicit node wins outright: if it finds no row, the input is not searched for another one.
  if (req.node) {
    row = row_for(rows, *req.node);
  } else {
    // Collects distinct ids, so naming one node twice still selects it. Well-formed words that
    // find no row are ignored.
    std::set<std::string> ids;
    for (auto w : words_of(req.input)) {
      if (!node_ref::is_wellformed_node_id(w)) continue;
      if (const Json* found = row_for(rows, w))
        if (ids.insert(text_of(*found, "id").value_or("")).second) row = found;
    }
    // Two different nodes named: nothing says which one the run is about.
    if (ids.size() != 1) row = nullptr;
  }
  if (!row || !row->is_object()) return receipt("continue", "no_node", std::nullopt);
  const std::string id = text_of(*row, "id").value_or("");

  // Any non-null pr_number counts as a PR here, even one pr_of cannot read. In that case `pr` is
  // empty, adoption cannot be proven, and the run ends in a refusal, a deferral or a fork.
  auto pr_member = row->find("pr_number");
  if (pr_member == row->end() || pr_member->is_null() || present(*row, "completed_at") ||
      present(*row, "superseded_by") || present(*row, "deferred_at"))
    return receipt("continue", "not_delivered", id);
  const std::optional<std::int64_t> pr = pr_of(*row);

  auto scope = scope_of(req.input, id, rows);
  if (!scope) {
    // The allowance is tested before the phase, so with it a missing scope is refused in both
    // phases. Otherwise start hands the decision on to init, and init adopts or refuses.
    if (req.allow_in_review) {
      Receipt r = receipt("refused", "missing_scope", id);
      r.pr = pr;
      r.next = next_hint(id);
      r.message = "target binding: REFUSED: node " + id + " already has PR" + pr_label(pr) +
                  ". The in-review allowance mints a child node for follow-up work, and no follow-up scope was given.";
      return r;
    }
    if (req.start_phase) return receipt("continue", "defer_to_init", id);
    return adopt_or_refuse(*row, id, pr, dir, linked_branch(dir));
  }
  // Only a plain init run tries adoption when it has a scope: inside the open PR's own worktree
  // the follow-up belongs to that PR. With the allowance or in the start phase it goes straight to
  // a child node.
  if (!req.allow_in_review && !req.start_phase && pr)
    if (auto branch = linked_branch(dir))
      if (adoption_proven(read_pr(dir, *pr, nonempty_text(*row, "pr_url")), *branch)) return adopted(id, *pr, *branch);
  return fork(req, id, *scope, *row, pr, dir);
}

// Exit status 2 marks a usage error. In JSON mode each verdict exits 0, so the caller must read
// the verdict field; with --env the status carries it: 1 refused, 3 forked, 0 otherwise.
int run(const std::vector<std::string>& words) {
  Request req;
  bool env_out = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Advances the loop index past the value it takes, even when that word looks like another
    // option. It gives none at the end of the list.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < words.size()) return words[++i];
      return std::nullopt;
    };
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    } else if (w == "--input") {
      req.input = value().value_or("");
    } else if (w == "--node") {
      auto v = value();
      // An empty value counts as not given, so a script can pass an unset variable without naming
      // a node.
      req.node = v && !v->empty() ? v : std::nullopt;
    } else if (w == "--plan-path") {
      auto v = value();
      req.plan_path = v && !v->empty() ? v : std::nullopt;
    } else if (w == "--phase") {
      auto v = value();
      if (!v || (*v != "init" && *v != "start")) {
        std::fprintf(stderr, "%s\n", kUsage);
        return 2;
      }
      req.start_phase = *v == "start";
    } else if (w == "--allow-in-review") {
      req.allow_in_review = true;
    } else if (w == "--env") {
      env_out = true;
    } else if (w == "--stdin") {
      // A failed read is parsed as what arrived, which is then no JSON.
      std::string text = safe_read::read_request("").value_or("");
      auto doc = json_text::parse(text);
      if (!doc) {
        std::fprintf(stderr, "target-binding: --stdin wants a JSON object\n%s\n", kUsage);
        return 2;
      }
      // Replaces whatever earlier arguments set, while arguments after --stdin still apply on top.
      // The --env choice is kept outside the request and survives.
      req = Request{};
      if (doc->is_object()) {
        req.input = text_of(*doc, "input").value_or("");
        req.node = nonempty_text(*doc, "node");
        req.plan_path = nonempty_text(*doc, "plan_path");
        // Unlike the --phase argument, any other text here means init and raises no usage error.
        req.start_phase = text_of(*doc, "phase") == "start";
        auto allow = doc->find("allow_in_review");
        req.allow_in_review = allow != doc->end() && allow->is_boolean() && allow->get<bool>();
      }
    } else {
      std::fprintf(stderr, "target-binding: unknown argument %s\n%s\n", text::visible_controls(w).c_str(), kUsage);
      return 2;
    }
  }
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  // If the current directory cannot be determined, the relative "." stands in and later calls
  // resolve it themselves.
  if (ec) dir = ".";
  const Receipt r = prepare(req, dir);
  if (!env_out) {
    std::string out = json_text::compact_dumps(r.to_json()) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // The message and values hold node text and commit subjects: controls shown, never sent raw.
  if (!r.message.empty())
    std::fprintf(stderr, "%s\n", text::visible_controls(r.message, text::LineFeeds::Keep).c_str());
  // A missing value still prints its key with nothing after the equals sign, so the set of lines
  // is the same for every verdict.
  auto line = [](const char* key, const std::optional<std::string>& v) {
    std::string s = std::string(key) + "=" + text::visible_controls(v.value_or("")) + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
  };
  line("verdict", r.verdict);
  line("reason", r.reason);
  line("source_node", r.source_node);
  line("effective_node", r.effective_node);
  line("pr", r.pr ? std::optional<std::string>(std::to_string(*r.pr)) : std::nullopt);
  line("next", r.next);
  // Reached only with --env; adopt and continue share status 0 and differ only in the printed
  // verdict.
  if (r.verdict == "refused") return 1;
  if (r.verdict == "forked") return 3;
  return 0;
}

}  // namespace jiv::backlog::target_binding
