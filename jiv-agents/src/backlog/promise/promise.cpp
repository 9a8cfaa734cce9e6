/*
 * Decides from a node's JSON row, its plan's frontmatter and outside readers whether the node may
 * close. The checks run in a fixed order: deferred carve-outs, the plan itself, open prove-it
 * verdicts, close probes, and last the count of merged pull requests; the first one with an
 * objection ends the run. The outside readers come in through `Deps`, so a caller can replace
 * them. The merge count keeps a failed read apart from a real shortfall, because the first may
 * leave the answer open while the second refuses. The two delivery functions at the end judge a
 * node from the merge states recorded in its row, without asking GitHub.
 */
#include "backlog/promise/promise.h"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "gates/prove_it/prove_it.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "plans/plan_doc/codec.h"

namespace jiv::backlog::promise {

namespace fs = std::filesystem;
using json_text::Json;
using merge_evidence::PrReadError;
using merge_evidence::PrRef;
namespace codec = plan_doc::codec;

namespace {

// `git worktree list` answers from the repository's own files at once; a
// child still running past this is stuck, and the gate falls back to the root.
constexpr std::uint64_t kWorktreeListSecs = 10;
// Limits the lines listed, not the count reported: seven carve-outs give five lines and "...and 2
// more".
constexpr std::size_t kShownCarveouts = 5;

// The pointer leads into `obj` and is good only while that value lives unchanged. A non-object, an
// absent key and a value of another type all give null, so callers need a single test.
const std::string* str_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Text from rows, plans and tools passes through here before it enters a message; the message
// builders further down expect their arguments already treated this way.
std::string shown(std::string_view s) { return text::visible_controls(s); }

// The views point into `text`, which must outlive them. The loop condition includes the end
// position, so "a\n" gives "a" and an empty last line, and empty text gives one empty line.
// Callers have to tolerate blanks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// A plan read as text: the system's error text, or that it is no UTF-8.
Result<std::string, std::string> read_text(const fs::path& file) {
  auto doc = safe_read::read_regular(file, safe_read::kConfigCap);
  if (!doc) return Err(doc.error().reason);
  if (!text::valid_utf8(*doc)) return Err(std::string("stream did not contain valid UTF-8"));
  return std::move(*doc);
}

// `plan` under `root`, or none when the joined path climbs out of it: a node
// row's `plan_path` must not make the gate read files outside the checkout.
std::optional<fs::path> under_root(const fs::path& root, const fs::path& plan) {
  // Works on the path text alone, so the file need not exist. With root `/r`, `a/../b.md` becomes
  // `/r/b.md`, while `../x.md` is `../x.md` relative to the root and gives none. Normalizing first
  // matters, because a `..` in the middle of the path would otherwise go unseen.
  const fs::path base = root.lexically_normal();
  const fs::path joined = (root / plan).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return joined;
}

// A key that is present but blank, or holds an empty list, counts as not declared.
bool declared(const codec::Value* v) {
  if (!v) return false;
  if (const auto* l = std::get_if<codec::InlineList>(v)) return !l->items.empty();
  if (const auto* l = std::get_if<codec::BlockList>(v)) return !l->items.empty();
  if (const auto* b = std::get_if<codec::Block>(v)) return !text::trim(b->text, text::Blanks::Unicode).empty();
  return !text::trim(std::get<codec::Scalar>(*v).text, text::Blanks::Unicode).empty();
}

// The count when it is a single-line scalar holding a signed decimal, else none.
std::optional<std::int64_t> expected_count(const codec::Value* v) {
  const auto* s = v ? std::get_if<codec::Scalar>(v) : nullptr;
  if (!s) return std::nullopt;
  // " +3 " gives 3 and "three" gives none. Negative numbers parse too, so callers must check the
  // range themselves.
  return text::parse_decimal<std::int64_t>(text::trim(s->text, text::Blanks::Unicode),
                                           text::DecimalForm{.plus = true, .minus = true});
}

// A non-empty `need` is preferred to the description, which is cut by code points so that no
// multi-byte character is split.
std::string carveout_line(const Json& c) {
  const auto* id = str_member(c, "id");
  const auto* need = str_member(c, "need");
  std::string what;
  if (need && !need->empty()) {
    what = *need;
  } else if (const auto* d = str_member(c, "description")) {
    what = std::string(text::first_code_points(*d, 80));
  }
  return "    " + shown(id ? *id : "?") + ": " + shown(what);
}

PromiseVerdict refused(std::string text) { return {std::move(text), std::nullopt, PromiseClass::Refused}; }

// Prefers the runner's own `reason` when its output is a JSON object; otherwise the exit code and
// the start of the raw output go into the message.
std::string probe_detail(const acceptance_evidence::ProbeRun& run) {
  const std::string_view out = text::trim(run.output, text::Blanks::Unicode);
  if (auto v = json_text::parse(out); v && v->is_object())
    if (const auto* reason = str_member(*v, "reason")) return *reason;
  return "close_probes declared but the probe runner did not evaluate them (rc=" + std::to_string(run.code) +
         "): " + std::string(text::first_code_points(out, 200));
}

}  // namespace

Deps Deps::real() {
  // The order must match the members of `Deps`, since this fills them by position.
  return {prove_it_verdicts::prove_it_verdict_rows, acceptance_evidence::decide_probe_run,
          merge_evidence::query_pr_state};
}

fs::path carveout_root(const std::optional<fs::path>& root) { return carveout_root_within(root, kWorktreeListSecs); }

fs::path carveout_root_within(const std::optional<fs::path>& root, std::uint64_t timeout_secs) {
  if (!root) return ".";
  bounded_cmd::Command cmd("git", {"worktree", "list", "--porcelain"});
  cmd.cwd = *root;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  // A git that is missing, fails or hangs printed nothing usable.
  const std::string out = run && !run->timed_out ? text::utf8_lossy(run->out) : std::string();
  // Each worktree is one record and a blank line ends it. The loop takes the records in turn and
  // returns the first that has a path, is not bare and holds a `.git` entry.
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find("\n\n", at);
    if (end == std::string::npos) end = out.size();
    std::optional<std::string> path;
    bool bare = false;
    for (auto line : lines_of(std::string_view(out).substr(at, end - at))) {
      if (line.starts_with("worktree ")) path = std::string(line.substr(9));
      // A bare repository has no working files, so its record cannot supply the carve-out file.
      if (text::trim(line) == "bare") bare = true;
    }
    // With the error code a failed lookup does not throw. The entry itself is examined, so `.git`
    // may be a directory, a file or a link.
    std::error_code ec;
    // git lists the main checkout first, so a linked worktree reads its file.
    if (path && !bare && fs::exists(symlink_status(fs::path(*path) / ".git", ec))) return *path;
    // Steps over the two newlines; after the last record this lands past the end and stops the
    // loop.
    at = end + 2;
  }
  return *root;
}

// A missing or unreadable file gives an empty list, and a line that is no JSON object is skipped,
// so neither blocks a close. Any deferred row still in the file counts as unharvested.
std::vector<Json> unharvested_deferred_carveouts(const fs::path& root, std::string_view id) {
  std::vector<Json> kept;
  auto doc = read_text(root / ".jiv" / "carveouts.jsonl");
  if (!doc) return kept;
  for (auto line : lines_of(*doc)) {
    auto v = json_text::parse(text::trim(line));
    if (!v || !v->is_object()) continue;
    const auto* kind = str_member(*v, "kind");
    const auto* node = str_member(*v, "node");
    // The move has to come last, as `kind` and `node` point into the value being moved.
    if (kind && *kind == "deferred" && node && *node == id) kept.push_back(std::move(*v));
  }
  return kept;
}

MergedRefCount count_merged_refs_with(const std::vector<PrRef>& refs, std::int64_t expected,
                                      const std::optional<fs::path>& root, const merge_evidence::StateReader& read) {
  MergedRefCount out;
  // A reference whose URL names no repository borrows the first one found earlier in the list;
  // until one is found, the read goes through `root`. The order of `refs` therefore matters: #5
  // without a repository is read in #4's if #4 comes first.
  std::optional<std::string> first_slug;
  for (const auto& ref : refs) {
    auto slug = pr_link::repo_slug_from_url(ref.url);
    if (slug && !first_slug) first_slug = slug;
    if (!slug) slug = first_slug;
    auto state = slug ? read(ref.number, slug, std::nullopt) : read(ref.number, std::nullopt, root);
    if (state) {
      // Reaching the target stops further reads and drops any failure kept so far, since it can no
      // longer change the answer. With a target of 2, one failed read and two merged ones end as 2
      // without an error. `failed_number` and `failed_repo` are not reset, so test `error` before
      // using them.
      if (state->state == "MERGED" && ++out.merged >= expected) {
        out.error.reset();
        return out;
      }
      continue;
    }
    const PrReadError& e = state.error();
    // The first failure is kept, and a later one replaces it only when the kept one is about
    // availability and the new one is not. If #1 is unavailable and #2 fails for another reason,
    // #2 is reported, so a lasting problem is not hidden behind a retryable one.
    const bool replaces = !out.error || (out.error->kind == merge_state::kAvailability &&
                                         PrReadError::make(e.message, e.kind).kind != merge_state::kAvailability);
    if (!replaces) continue;
    // The kept failure names its PR and carries the kind, never a stored fix.
    out.error = PrReadError::make("PR #" + std::to_string(ref.number) + ": " + e.message, e.kind);
    out.failed_number = ref.number;
    out.failed_repo = slug;
  }
  return out;
}

MergedRefCount count_merged_refs(const std::vector<PrRef>& refs, std::int64_t expected,
                                 const std::optional<fs::path>& root) {
  return count_merged_refs_with(refs, expected, root, merge_evidence::query_pr_state);
}

// The arguments go into the text unchanged; `resolve_promise_evidence_with` passes them through
// `shown` first.
std::string promise_refusal_b(std::string_view id, std::string_view plan_path, std::string_view detail) {
  return "Refused: " + std::string(id) + " declared close_probes and at least one failed.\n  plan: " +
         std::string(plan_path) + "\n  " + std::string(detail) +
         "\n\n  Two legal exits:\n    make every close_probe pass, then close; or\n    close with --force "
         "--reason \"<why the unmet probe is acceptable>\"";
}

std::string promise_refusal_c(std::string_view id, std::string_view plan_path, std::int64_t expected,
                              std::int64_t merged) {
  const std::string e = std::to_string(expected), m = std::to_string(merged);
  return "Refused: " + std::string(id) + " promised " + e + " ships; only " + m + " merged.\n  plan: " +
         std::string(plan_path) + "\n  expected_url_count: " + e + "    merged refs: " + m +
         "\n\n  Two legal exits:\n    ship the rest, then close; or\n    file the remainder (`jiv backlog idea`) "
         "and close with\n      --force --reason \"remaining ships filed as <id>\"";
}

PromiseVerdict resolve_promise_evidence_with(const Json& node, const std::optional<fs::path>& root,
                                             const std::vector<PrRef>& explicit_refs, const Deps& deps) {
  const auto* id_p = str_member(node, "id");
  // A row without an id gets an empty one, and the verdict check further down is then skipped.
  const std::string id = id_p ? *id_p : std::string();
  const std::string sid = shown(id);

  // Comes before the plan is looked up, so a node without a plan is also held back by its
  // carve-outs.
  auto carveouts = unharvested_deferred_carveouts(carveout_root(root), id);
  if (!carveouts.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < carveouts.size() && i < kShownCarveouts; ++i) lines.push_back(carveout_line(carveouts[i]));
    const std::string more = carveouts.size() > kShownCarveouts
                                 ? "\n    ...and " + std::to_string(carveouts.size() - kShownCarveouts) + " more"
                                 : std::string();
    return refused("Refused: " + sid + " would close with " + std::to_string(carveouts.size()) +
                   " unharvested deferred carve-out(s) filed by this node's session.\n  A `deferred` carve-out is "
                   "declared scope that did not ship.\n  carve-outs:\n" +
                   text::join(lines, "\n") + more +
                   "\n\n  Two legal exits:\n    harvest them into nodes (`jiv backlog retro sweep-carveouts` "
                   "previews;\n      `--apply` files and consumes each), then close; or\n    close with --force "
                   "--reason \"deferred carve-out <id> filed as <node>\"");
  }

  const auto* plan_path = str_member(node, "plan_path");
  // No plan means no promises: the default verdict is Pass without text.
  if (!plan_path || plan_path->empty()) return {};
  // Drops an anchor: `plans/a.md#part` is read as `plans/a.md`. Without a `#`, `find` returns
  // `npos` and the whole string is kept.
  const std::string cut = plan_path->substr(0, plan_path->find('#'));
  const std::string shown_cut = shown(cut), shown_full = shown(*plan_path);
  fs::path file(cut);
  // Only a relative path is joined to the root and held inside it. Without a root it is resolved
  // against the process's working directory.
  if (root && !root->empty() && !file.is_absolute()) {
    auto inside = under_root(*root, file);
    if (!inside)
      return refused(sid + ": promise gate cannot read plan " + shown_cut +
                     " (the plan path leaves the repository); the plan's promises are unverified. Restore the plan "
                     "or close with --force --reason.");
    file = *inside;
  }
  auto doc = read_text(file);
  if (!doc)
    return refused(sid + ": promise gate cannot read plan " + shown_cut + " (" + doc.error() +
                   "); the plan's promises are unverified. Restore the plan or close with --force --reason.");
  auto parsed = codec::parse_frontmatter(*doc);
  if (!parsed)
    return refused(sid + ": promise gate cannot parse plan " + shown_cut + " (" + shown(parsed.error()) +
                   "); the plan's promises are unverified. Fix the frontmatter or close with --force --reason.");
  // Both values are taken from this one parse, before any outside reader is asked.
  const bool probes = declared(parsed->fields.find("close_probes"));
  const auto expected = expected_count(parsed->fields.find("expected_url_count"));

  if (!id.empty()) {
    auto rows = deps.verdicts();
    // A failed verdict read ends the gate here with Pass and a warning, so the probes and the
    // merge count below do not run.
    if (!rows)
      return {std::nullopt, "prove-it verdict read failed (" + shown(rows.error()) + "); gate skipped for this close",
              PromiseClass::Pass};
    for (const auto& row : *rows) {
      const auto* node_id = str_member(row, "node");
      auto open = row.is_object() ? row.find("open") : row.end();
      // An absent, null or `false` member `open` means the verdict no longer stands; any other
      // value refuses. The end test must precede the dereferences.
      if (!node_id || *node_id != id || open == row.end() || open->is_null() || *open == false) continue;
      const auto* report = str_member(row, "report");
      const auto* claim = str_member(row, "claim");
      return refused(sid + ": prove-it FAIL on its own plan artifacts (" + shown(report ? *report : "") +
                     "): " + shown(claim ? *claim : "") +
                     ". Fix and re-run prove-it, rule with jiv inbox decide, or close with --force --reason.");
    }
  }

  if (probes) {
    // The runner receives the path as the row gives it, without the anchor, and the root
    // separately as `--cwd`, rather than the joined path built above.
    std::vector<std::string> args{"--plan", cut, "--key", "close_probes"};
    if (root && !root->empty()) {
      args.push_back("--cwd");
      args.push_back(root->string());
    }
    auto run = deps.probes(args);
    // The exit code alone decides; the output serves only to explain the refusal.
    if (run.code != 0) return refused(promise_refusal_b(sid, shown_full, shown(probe_detail(run))));
  }

  // Merges are counted only for a promise of two or more; a lower or absent count asks nothing of
  // GitHub.
  if (expected && *expected >= 2) {
    auto refs = merge_evidence::node_pr_refs(node);
    // Keeps one pull request from counting twice: with #12 on the node and #12 and #13 named by
    // the caller, the list is #12, #13. The node's own references stay in front, so theirs is the
    // first repository the count can lend to the others.
    std::set<std::int64_t> seen;
    for (const auto& r : refs) seen.insert(r.number);
    for (const auto& r : explicit_refs)
      if (seen.insert(r.number).second) refs.push_back(r);
    auto count = count_merged_refs_with(refs, *expected, root, deps.states);
    // Enough merges settle it whatever else happened. With 3 promised and 2 merged, clean reads
    // make the shortfall certain and refuse; an availability failure gives Unknown, because the
    // unread reference might be the third; another kind of failure refuses with its remedy.
    if (count.merged >= *expected) return {};
    if (!count.error) return refused(promise_refusal_c(sid, shown_full, *expected, count.merged));
    if (count.error->kind != merge_state::kAvailability)
      return refused("Refused: " + sid + " could not verify promised ships: " + shown(count.error->message) + "\n  " +
                     PrReadError::remedy_for(*count.error, count.failed_number, count.failed_repo));
    // The advice differs because an explicit reference is not yet stored on the node: a reconcile
    // of the node would not know it, so the same close command has to be run again.
    const std::string hint =
        explicit_refs.empty()
            ? "Retry with `jiv backlog reconcile --node " + sid + "` once GitHub answers."
            : std::string("Re-run the same close command once GitHub answers; it records the explicit --pr ref, "
                          "which this refusal exited before writing.");
    return {"Unknown: " + sid + " could not confirm " + std::to_string(*expected) + " ships (" +
                std::to_string(count.merged) + " confirmed MERGED): " + shown(count.error->message) +
                "\n  The read failed retryably; the node stays open. " + hint,
            std::nullopt, PromiseClass::Unknown};
  }
  return {};
}

PromiseVerdict resolve_promise_evidence(const Json& node, const std::optional<fs::path>& root,
                                        const std::vector<PrRef>& explicit_refs) {
  return resolve_promise_evidence_with(node, root, explicit_refs, Deps::real());
}

// The node's own merge counts as 1 even without a number. An additional entry needs a merged
// status and an integer number not yet seen: own #7 merged, then #7 merged, #8 merged and #9 open
// gives 2.
std::uint64_t delivery_merged_refs(const Json& node) {
  const auto* status = str_member(node, "merge_status");
  const bool merged = status && *status == "merged";
  std::uint64_t count = merged ? 1 : 0;
  std::set<std::int64_t> seen;
  // The node's own number is remembered only when it is merged; otherwise a merged additional
  // entry with that number still counts.
  if (merged)
    if (auto own = json_text::i64_member(node, "pr_number")) seen.insert(*own);
  auto extra = node.is_object() ? node.find("additional_prs") : node.end();
  if (extra == node.end() || !extra->is_array()) return count;
  for (const auto& e : *extra) {
    const auto* s = str_member(e, "merge_status");
    if (!s || *s != "merged") continue;
    auto number = json_text::i64_member(e, "number");
    if (number && seen.insert(*number).second) ++count;
  }
  return count;
}

// No plan or no stated count means settled, even with nothing merged. A plan that cannot be
// located, read or parsed means not settled, so a doubt never passes as a finished delivery.
bool merged_delivery_settled(std::uint64_t merged, const std::optional<std::string>& plan_path,
                             const std::optional<fs::path>& root) {
  if (!plan_path || plan_path->empty()) return true;
  std::string cut = plan_path->substr(0, plan_path->find('#'));
  // The filesystem library does not expand `~`, so it is done here; without `HOME` the plan cannot
  // be located.
  if (cut.starts_with("~/")) {
    auto home = env::var("HOME");
    if (!home) return false;
    cut = (fs::path(*home) / cut.substr(2)).string();
  }
  fs::path file(cut);
  if (file.is_relative()) {
    // Unlike the gate above, this does not fall back to the working directory when there is no
    // root.
    if (!root) return false;
    auto inside = under_root(*root, file);
    if (!inside) return false;
    file = *inside;
  }
  auto doc = read_text(file);
  if (!doc) return false;
  auto parsed = codec::parse_frontmatter(*doc);
  if (!parsed) return false;
  const auto* v = parsed->fields.find("expected_url_count");
  if (!v) return true;
  auto expected = expected_count(v);
  // A count that is present but not a number leaves the promise unknown, which is not the same as
  // no promise.
  if (!expected) return false;
  // The test for less than 2 must come first: it also takes in negative values, which the cast
  // would turn into huge unsigned numbers. A promise of 3 with 2 merged is not settled.
  return *expected < 2 || merged >= static_cast<std::uint64_t>(*expected);
}

}  // namespace jiv::backlog::promise
