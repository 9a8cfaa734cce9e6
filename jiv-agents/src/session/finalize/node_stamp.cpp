/*
 * Writes the outcome of a session to its backlog node through `jiv` child processes, and to its
 * plan file through the plan_doc calls. The node's execution stamp first has to pass the gates,
 * which read the end reason, the manifest and the git history; the pull request stamp needs only a
 * node and an open PR. The plan is stamped, then validated, then graduated, and a failed stamp
 * ends that sequence. The functions share no state and report through `say`, so the text on
 * standard error is part of what they deliver.
 */
#include "session/finalize/node_stamp.h"

#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"
#include "plans/plan_stamp/plan_stamp.h"
#include "session/finalize/front_end.h"
#include "session/finalize/messages.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/manifest_fields.h"
#include "session/lifecycle/pr_info.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::finalize::stamps {

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16,777,216 bytes; a plan that cannot be read under this limit gives no expected
// count.
constexpr std::size_t kPlanReadCap = std::size_t{16} << 20;

std::string trimmed(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

// A backlog verb of `jiv` in `dir`; true when it exited 0 within its limit. What
// it printed goes to standard error: standard output may be a hook's answer.
bool run_backlog_verb(const fs::path& dir, std::vector<std::string> args) {
  auto run = run_jiv(dir, std::move(args), kStampStepLimit);
  if (!run) return false;
  pass_through(*run);
  return run->success();
}

bool ships_a_pull_request(std::string_view reason) {
  auto outcome = run_outcome::classify_legacy(reason);
  // Both layers must hold a value before `**outcome` is read; a reason that yields neither counts
  // as not shipped.
  if (!outcome || !*outcome) return false;
  const auto& o = **outcome;
  return o.kind == run_outcome::RunOutcome::Kind::finished &&
         o.finished.delivery == run_outcome::Delivery::pull_request;
}

// G4's commit evidence: a first-parent, non-merge commit since the session's
// initial head authored at or after its start; any unreadable line fails it.
bool has_session_commit(const fs::path& dir, const std::string& initial_head, std::int64_t since) {
  // `%at` prints the author time in epoch seconds, which a rebase keeps, so older work replayed
  // during the session stays older. The ":/" pathspec means the whole tree even when `dir` is a
  // subdirectory, and having a pathspec makes git leave out commits that change no file.
  auto listing = finalize::git_capture(
      dir, {"log", "--no-merges", "--first-parent", "--format=%at", initial_head + "..HEAD", "--", ":/"});
  if (!listing) return false;
  bool found = false;
  for (std::string_view raw : split_lines(*listing)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto value = text::parse_decimal<std::int64_t>(line, {.plus = true, .minus = true});
    if (!value) return false;
    // No early return on a match: the remaining lines still have to parse, or the whole listing is
    // refused.
    found = found || *value >= since;
  }
  return found;
}

}  // namespace

// Gates run from cheap to costly, and git is asked only once the manifest is complete. The order
// also decides which failure is reported when several apply, and it makes the later dereferences
// of `initial_head` and `created_at` valid. For example "2026-03-01T10:00:00+02:00" becomes
// 1772352000, and a commit authored in that very second counts.
std::optional<GateFailure> ship_gates(const fs::path& dir, const ManifestFields& m, std::string_view reason) {
  if (!ships_a_pull_request(reason)) return GateFailure{"G1", std::string(reason) + " is not a ship terminal"};
  if (!m.harness_session_id) return GateFailure{"G2", "manifest carries no harness_session_id"};
  if (!m.initial_head || !m.created_at) return GateFailure{"G4", "manifest predates initial_head/created_at"};
  auto since = finalize::parse_utc_epoch(*m.created_at);
  if (!since) return GateFailure{"G4", "unparseable created_at " + *m.created_at};
  if (!has_session_commit(dir, *m.initial_head, *since))
    return GateFailure{"G4", "no non-merge commit in " + *m.initial_head + "..HEAD authored at/after " + *m.created_at};
  return std::nullopt;
}

void stamp_node_do(const fs::path& dir, const ManifestFields& m, std::string_view reason) {
  if (!m.graph_node_id) return;
  const std::string& node = *m.graph_node_id;
  if (auto failed = ship_gates(dir, m, reason)) {
    say("finalize: do stamp skipped for node " + node + " (" + failed->gate + ": " + failed->detail + ")");
    return;
  }
  // Passing the gates guarantees that `harness_session_id` and `created_at` are set, so both are
  // dereferenced here without another check.
  std::vector<std::string> args{
      "backlog", "session", "add", node, "--phase", "execute", "--require-session", *m.harness_session_id};
  if (m.plan_path) {
    args.emplace_back("--guard-plan");
    args.push_back(*m.plan_path);
  }
  args.insert(args.end(), {"--started-at", *m.created_at, "--ended-at", time_text::now_rfc3339_ms()});
  if (!run_backlog_verb(dir, std::move(args))) say("finalize: do stamp failed for node " + node + " (non-fatal)");
}

// Looks the pull request up first, so without one no backlog verb is run. Number and URL go into a
// single update and are therefore recorded by the same call.
void stamp_node_pr(const fs::path& dir, const std::optional<std::string>& node) {
  if (!node) return;
  auto pr = finalize::gh_pr_ref(dir);
  if (!pr) {
    say("finalize: no open PR found for branch; skipped pr_number stamp for node " + *node);
    return;
  }
  const std::string number = std::to_string(pr->number);
  if (run_backlog_verb(dir, {"backlog", "update", *node, "--pr-number", number, "--pr-url", pr->url}))
    say("finalize: stamped pr_number " + number + " on node " + *node);
  else
    say("finalize: pr_number stamp failed for node " + *node + " (non-fatal)");
}

std::optional<std::string> stamp_and_graduate(const fs::path& dir, std::string_view plan_path,
                                              std::string_view session_id, std::optional<std::uint64_t> expected,
                                              bool graduate, const std::optional<std::string>& pr_url_override,
                                              const std::optional<fs::path>& events, const PlanValidator& validate) {
  // Holds one URL at most. The branch lookup runs only without an override, and finding nothing
  // leaves the list empty rather than ending the step.
  std::vector<std::string> urls;
  if (pr_url_override)
    urls.push_back(*pr_url_override);
  else if (auto url = finalize::gh_pr_url(dir))
    urls.push_back(*url);
  // With std::filesystem an absolute `plan_path` replaces `dir` here instead of being appended to
  // it.
  const fs::path plan = dir / fs::path(std::string(plan_path));

  auto stamped = plan_doc::stamp::cmd_stamp(plan, session_id, urls, expected, false, events);
  if (stamped.code != 0) {
    say("finalize: plan stamp exit " + std::to_string(stamped.code) + ": " + trimmed(stamped.output));
    return "stamp";
  }
  // An empty std::function would throw when called, so a caller may pass no validator and skip
  // this step.
  if (!plan_path.empty() && validate) {
    // The stamp stays whatever the validation says: it is only reported.
    auto run = validate(dir, plan);
    if (!run) {
      say("finalize: post-stamp `jiv do plan validate` spawn failed: " + run.error().message());
    } else if (!run->success()) {
      say("finalize: post-stamp `jiv do plan validate` FAILED (exit " + exit_code_text(*run) +
          "); stamp NOT rolled back - fix the plan frontmatter next session:\n" + trimmed(run->out) + "\n" +
          trimmed(run->err));
    }
  }
  // Reached even after a failed validation; only a failed stamp keeps a plan from being graduated.
  if (graduate) {
    auto graduated = plan_doc::stamp::cmd_graduate(plan, false, events);
    if (graduated.code != 0) {
      say("finalize: plan graduate exit " + std::to_string(graduated.code) + ": " + trimmed(graduated.output));
      return "graduate";
    }
  }
  return std::nullopt;
}

// Scans lines instead of parsing YAML. The first "---" opens the front matter and the next one
// ends the scan; inside it, an unindented "projects:" opens the block. The first indented line
// there sets the entry depth, and only lines at that depth count: with "  - name: a", "    url:
// u", "  - name: b" the depth is 2 and the count 2.
std::optional<std::uint64_t> derive_expected_url_count(const fs::path& dir, std::string_view plan_path,
                                                       bool cross_project) {
  if (!cross_project) return std::nullopt;
  auto body = safe_read::read_regular(dir / fs::path(std::string(plan_path)), kPlanReadCap);
  if (!body) return std::nullopt;
  bool in_front = false, in_block = false;
  std::optional<std::size_t> entry_indent;
  std::uint64_t count = 0;
  for (std::string_view line : split_lines(*body)) {
    // Needed for CRLF files: a blank line would otherwise hold a "\r" at column 0, look like a new
    // top-level key and end the block early.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line) == "---") {
      if (in_front) break;
      in_front = true;
      continue;
    }
    if (!in_front) continue;
    const std::size_t indent = line.find_first_not_of(" \t");
    const bool blank = indent == std::string_view::npos;
    if (!in_block) {
      in_block = !blank && indent == 0 && line.starts_with("projects:");
      continue;
    }
    if (blank || text::trim(line).starts_with("#")) continue;
    // Any unindented text closes the block, including list items written at column 0, which
    // therefore give no count.
    if (indent == 0) break;
    if (!entry_indent) entry_indent = indent;
    if (indent == *entry_indent) ++count;
  }
  // Zero is turned into none because the stamp refuses an expected count below 1 with exit code 2.
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace jiv::finalize::stamps
