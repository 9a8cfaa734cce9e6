/*
 * Decides whether a PR may merge by asking `gh` and `jiv` through the probes and by reading the
 * worktree's ledger and stub manifest, turning what comes back into a blocker or a pass. The gates
 * share no state and can be called separately. The overlap gate chains the ref, compare and
 * file-list readers; the plan gate starts from the ledger and runs the fidelity verb last. They
 * differ in what a failed read means: coverage and an unreadable manifest block, the plan gate
 * passes, and overlap passes until the base is known to have moved, then holds.
 */
#include "merge/gates/merge_gates.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "merge/gates/path_rules.h"
#include "merge/gates/repo_slug.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::merge_gates {

using authorized_merge::Blocker;
using authorized_merge::Probes;
using json_text::Json;

namespace {

// A ledger is a list of a worktree's PRs; one past this is not a ledger.
constexpr std::size_t kLedgerCap = 16u << 20;
// A stub manifest lists stubs, not their sources.
constexpr std::size_t kManifestCap = 1u << 20;
constexpr std::uint64_t kGitSecs = 10;
// GitHub's compare lists at most 300 files: at that many the list may be cut.
constexpr std::size_t kCompareCap = 300;

// Command output may hold invalid UTF-8, so it is made valid before the Unicode trim looks for
// blanks.
std::string trimmed(std::string_view s) { return std::string(text::trim(text::utf8_lossy(s), text::Blanks::Unicode)); }

const char* kStaleRetry = "; run jiv do pr push, then retry";

Blocker overlap_held(const std::string& why) { return Blocker::held("base_overlap", "stale base: " + why + kStaleRetry); }

// Names at most three paths to keep the blocker to one short line: five paths a to e give "a, b, c
// and 2 more".
std::string joined_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) out += (i ? ", " : "") + paths[i];
  if (paths.size() > 3) out += fmt::format(" and {} more", paths.size() - 3);
  return out;
}

// The JSON library can hold a non-negative integer as signed or unsigned, depending on how the
// value was made, so both are accepted. Negative numbers and floats such as 14.0 are not.
bool is_unsigned_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Call this after `is_unsigned_integer` has said yes; a negative value would wrap to a huge
// number.
std::uint64_t as_unsigned(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

std::string origin_url(const std::filesystem::path& cwd) {
  bounded_cmd::Command cmd("git", {"config", "--get", "remote.origin.url"});
  cmd.cwd = cwd;
  // The exit status is not consulted: no remote, no git and a hung git all read
  // as an empty URL, which picks the ledger's first entry of the PR.
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), kGitSecs);
  if (!run || run->timed_out) return {};
  return trimmed(run->out);
}

// The PR numbers a contract dependent's row names, own PR first.
std::vector<std::uint64_t> node_prs(const Json& row) {
  // Entries of `additional_prs` come as a number, a URL string, or an object with `number` or
  // `url`. In an object a usable `number` wins, and a malformed one falls through to the URL.
  // Entries that give no number are skipped, so one bad entry does not hide the others.
  std::vector<std::uint64_t> out;
  if (auto it = row.find("pr_number"); it != row.end() && is_unsigned_integer(*it)) out.push_back(as_unsigned(*it));
  auto extra = row.find("additional_prs");
  if (extra == row.end() || !extra->is_array()) return out;
  for (const auto& e : *extra) {
    std::optional<std::uint64_t> n;
    if (is_unsigned_integer(e)) n = as_unsigned(e);
    else if (e.is_string()) n = pull_number_from_url(e.get_ref<const std::string&>());
    else if (e.is_object()) {
      if (auto num = e.find("number"); num != e.end() && is_unsigned_integer(*num)) n = as_unsigned(*num);
      else if (auto url = e.find("url"); url != e.end() && url->is_string())
        n = pull_number_from_url(url->get_ref<const std::string&>());
    }
    if (n) out.push_back(*n);
  }
  return out;
}

}  // namespace

void breadcrumb(std::string_view text) {
  // The line is put together first, so text and newline go out in a single write call.
  const std::string line = fmt::format("pr-merge: {}\n", text);
  // A breadcrumb explains an answer; it never changes one, so a lost line is left lost.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool is_code_path(std::string_view path) { return !is_doc_path(path); }

std::optional<std::uint64_t> pull_number_from_url(std::string_view url) {
  constexpr std::string_view kPull = "/pull/";
  auto at = url.find(kPull);
  if (at == std::string_view::npos) return std::nullopt;
  // For "x/pull/42/files" the rest is "42/files" and the cut leaves "42". For "x/pull/42?w=1" no
  // slash ends the number, so "42?w=1" reaches the parser and gives none.
  std::string_view rest = url.substr(at + kPull.size());
  rest = rest.substr(0, rest.find(kPull));
  rest = rest.substr(0, rest.find('/'));
  return text::parse_decimal<std::uint64_t>(rest);
}

CoverageAnswer coverage_gate(const Probes& probes, const std::filesystem::path& cwd, std::uint64_t pr) {
  constexpr const char* kFailed = "coverage probe failed, merge refused";
  constexpr const char* kUnreviewed = "unreviewed merge refused";
  auto run = probes.jiv_shell(cwd, {"do", "pr", "coverage-check", std::to_string(pr), "--recompute"});
  // A probe that could not run says nothing about coverage, so it blocks as unknown rather than as
  // uncovered.
  if (!run) return {Blocker::unknown("review_coverage_unknown", fmt::format("{}: {}", kFailed, run.error())), {}};
  const std::string out = trimmed(run->stdout_bytes), err = trimmed(run->stderr_bytes);
  // Standard error is preferred as the explanation; standard output stands in when it is blank.
  const std::string said = err.empty() ? out : err;
  // No exit code means the verb gave no verdict, so whatever it printed cannot count as a pass.
  if (!run->code) return {Blocker::unknown("review_coverage_unknown", fmt::format("{}: {}", kFailed, said)), {}};
  // Just exit 0 leaves the switch and goes on to the journal check; the other branches return a
  // blocker. 3 and 5 are answers about the review and hold, while an unlisted code is treated like
  // a failed probe.
  switch (*run->code) {
    case 0: break;
    case 3:
      return {Blocker::held("review_coverage_uncovered", said.empty() ? kUnreviewed : fmt::format("{}: {}", kUnreviewed, said)),
              {}};
    case 5:
      return {Blocker::held("review_coverage_impossible", said.empty() ? "review coverage impossible at this head"
                                                                       : fmt::format("{}: {}", kUnreviewed, said)),
              {}};
    default:
      return {Blocker::unknown("review_coverage_unknown", said.empty() ? fmt::format("{} (exit {})", kFailed, *run->code)
                                                                       : fmt::format("{}: {}", kFailed, said)),
              {}};
  }
  // Every local agent can journal review attestations and the verb is outside
  // this system: its pass counts only beside a journaled review that is not the
  // PR author's own (the covered-head reader applies that rule).
  const auto covered = probes.covered_head ? probes.covered_head(cwd) : std::nullopt;
  // An absent probe, no answer and an empty head all count as not covered, so a caller that leaves
  // `covered_head` unset gets a hold even when the verb exits 0.
  if (!covered || covered->empty())
    return {Blocker::held("review_coverage_uncovered",
                          fmt::format("{}: no review beside the PR author's own covers this head", kUnreviewed)),
            {}};
  std::optional<std::string> note;
  // The prefix is 10 characters long, so "override: hotfix" yields the note "hotfix". The output
  // is already trimmed, so the prefix with nothing behind it has lost its last blank and gives no
  // note. Standard output is read here, not `said`, so a warning on standard error cannot hide the
  // note.
  if (out.size() >= 10 && out.starts_with("override: ")) note = out.substr(10);
  return {std::nullopt, std::move(note)};
}

std::optional<std::vector<std::string>> pr_file_paths(const Probes& probes, const std::filesystem::path& cwd,
                                                      std::uint64_t pr) {
  // The doubled braces reach `gh` as {owner} and {repo}, which it fills in from the repository of
  // `cwd`. The file list comes in pages, so without `--paginate` a large PR would lose files. The
  // filter prints one name per line and both names of a moved file, so a change to the old path is
  // seen too.
  auto run = probes.run_gh(cwd, {"api", fmt::format("repos/{{owner}}/{{repo}}/pulls/{}/files", pr), "--paginate",
                                 "--jq", ".[] | (.filename // empty), (.previous_filename // empty)"});
  if (!run) return std::nullopt;
  if (!run->success) {
    breadcrumb("overlap probe unavailable (gh pr files read failed); holding for a rebase");
    return std::nullopt;
  }
  return pr_file_lines(run->text);
}

std::optional<std::pair<std::string, std::string>> pr_base_head_refs(const Probes& probes,
                                                                     const std::filesystem::path& cwd,
                                                                     std::uint64_t pr) {
  auto run = probes.run_gh(cwd, {"pr", "view", std::to_string(pr), "--json", "baseRefName,headRefName"});
  if (!run || !run->success) return std::nullopt;
  auto doc = json_text::parse(run->text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A missing key and a value that is not a string both become an empty name, so the one emptiness
  // check below covers every bad shape.
  auto name = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string base = name("baseRefName"), head = name("headRefName");
  if (base.empty() || head.empty()) return std::nullopt;
  return std::pair{std::move(base), std::move(head)};
}

// An empty list and none mean different things: empty says the base changed no files, none says
// that could not be established. Callers must not merge the two, since the first lets the PR pass
// and the second holds it.
std::optional<std::vector<std::string>> base_move_paths_between(const Probes& probes, const std::filesystem::path& cwd,
                                                                const std::string& base, const std::string& head) {
  // The reverse compare (head...base) lists what the base changed since the merge base.
  auto run = probes.run_gh(cwd, {"api", fmt::format("repos/{{owner}}/{{repo}}/compare/{}...{}", head, base), "--jq",
                                 "{truncated: .truncated, names: [.files[] | ((.filename // empty), "
                                 "(.previous_filename // empty))]}"});
  if (!run) return std::nullopt;
  if (!run->success) {
    breadcrumb("overlap probe unavailable (gh reverse compare failed); holding for a rebase");
    return std::nullopt;
  }
  auto doc = json_text::parse(text::trim(run->text, text::Blanks::Unicode));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto names = doc->find("names");
  if (names == doc->end() || !names->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : *names) {
    // A single bad entry discards the whole list, because a path left out could be the very one
    // the PR also changes.
    if (!n.is_string() || n.get_ref<const std::string&>().empty()) {
      breadcrumb("overlap probe unavailable (compare file list carries non-string entries); holding for a rebase");
      return std::nullopt;
    }
    out.push_back(n.get<std::string>());
  }
  auto truncated = doc->find("truncated");
  // The count is of names, not files, so 150 moved files with two names each already reach 300.
  // That errs towards a hold. A missing or null `truncated` is not taken as a cut list.
  if ((truncated != doc->end() && *truncated == Json(true)) || out.size() >= kCompareCap) {
    breadcrumb(fmt::format("overlap probe unavailable (compare truncated, {} files; caps at 300); holding for a rebase",
                           out.size()));
    return std::nullopt;
  }
  return out;
}

// Works in two stages with opposite rules. Until the PR is known to be behind its base, a failed
// read passes with a breadcrumb; once it is known, a failed read holds, since a clash can no
// longer be ruled out.
std::optional<Blocker> overlap_blocker(const Probes& probes, const std::filesystem::path& cwd, std::uint64_t pr) {
  // Without live lanes nobody else is landing on the base: nothing to race.
  if (!probes.live_lanes || probes.live_lanes(cwd) == 0) return std::nullopt;
  // These refs serve the cheap question of whether the base moved at all.
  auto refs = pr_base_head_refs(probes, cwd, pr);
  if (!refs) {
    breadcrumb("stale-base probe unavailable (pr refs unreadable); merging without freshness hold");
    return std::nullopt;
  }
  // Base first, head second: `behind_by` then counts the commits on the base that the PR lacks.
  // The file comparison further down uses the opposite order.
  auto run = probes.run_gh(cwd, {"api", fmt::format("repos/{{owner}}/{{repo}}/compare/{}...{}", refs->first, refs->second),
                                 "-q", ".behind_by"});
  std::optional<std::uint64_t> behind;
  // A failed command and text that is no number both leave `behind` empty, so neither can be
  // mistaken for 0 commits behind.
  if (run && run->success) behind = text::parse_decimal<std::uint64_t>(text::trim(run->text, text::Blanks::Unicode));
  if (!behind) {
    breadcrumb("stale-base probe unavailable (gh compare failed); merging without freshness hold");
    return std::nullopt;
  }
  if (*behind == 0) return std::nullopt;
  // Built once here because two of the failures below return the same hold.
  const Blocker unreadable = overlap_held("overlap probe unavailable (base moved; could not compare file sets)");
  // The refs are read again and the new names go into the file comparison. The same failure that
  // passed above holds here, because the base is now known to have moved.
  refs = pr_base_head_refs(probes, cwd, pr);
  if (!refs) {
    breadcrumb("overlap probe unavailable (pr refs unreadable); holding for a rebase");
    return unreadable;
  }
  auto moved = base_move_paths_between(probes, cwd, refs->first, refs->second);
  if (!moved) return unreadable;
  auto own = pr_file_paths(probes, cwd, pr);
  if (!own) return overlap_held("overlap probe unavailable (the PR's own file read failed)");
  const auto shared = overlaps(*moved, *own);
  // Being behind is no reason to hold by itself; a moved base whose files do not clash with the
  // PR's passes.
  if (shared.empty()) return std::nullopt;
  return overlap_held("base move touches files this PR also changes (" + joined_paths(shared) + ")");
}

// Every failure gives none, which the plan gate takes as no plan to check.
std::optional<std::string> ledger_plan_path(const std::filesystem::path& cwd, std::uint64_t pr) {
  auto space = paths::worktree_space_dir_opt(cwd);
  if (!space) return std::nullopt;
  auto text = safe_read::read_regular(*space / "ledger.json", kLedgerCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  const Json* entries = nullptr;
  // The ledger may be a bare array or an object with an `entries` array; other shapes count as no
  // ledger.
  if (doc->is_array()) entries = &*doc;
  else if (doc->is_object())
    if (auto it = doc->find("entries"); it != doc->end() && it->is_array()) entries = &*it;
  if (!entries) return std::nullopt;
  // `chosen` below points into this vector, so it must stay alive and unchanged until the plan
  // path has been copied out.
  const auto kept = ledger_entries_of_pr(std::vector<Json>(entries->begin(), entries->end()), pr);
  if (kept.empty()) return std::nullopt;
  const auto slug = repo_slug_from_origin(origin_url(cwd));
  // Worktrees of two repositories can share a PR number; the URL tells them apart.
  const Json* chosen = &kept.front();
  // The first entry whose `pr_url` contains the slug wins. With no slug or no match the first
  // entry of the PR stays chosen, so an origin that cannot be read does not lose the plan.
  if (slug && !slug->empty())
    for (const auto& e : kept)
      if (auto url = e.find("pr_url"); url != e.end() && url->is_string() &&
                                       url->get_ref<const std::string&>().find(*slug) != std::string::npos) {
        chosen = &e;
        break;
      }
  auto plan = chosen->find("plan_path");
  if (plan == chosen->end() || !plan->is_string()) return std::nullopt;
  return plan->get<std::string>();
}

// The checks run from local to remote: ledger, then the PR's file list, then the fidelity verb.
// The first one that finds nothing to judge ends the gate with a pass, so the verb runs just for a
// PR with a recorded plan and at least one code file.
std::optional<Blocker> plan_fidelity_blocker(const Probes& probes, const std::filesystem::path& cwd, std::uint64_t pr) {
  auto plan = ledger_plan_path(cwd, pr);
  if (!plan) return std::nullopt;
  const std::string path(text::trim(*plan, text::Blanks::Unicode));
  if (path.empty()) return std::nullopt;
  auto files = probes.run_gh(cwd, {"pr", "view", std::to_string(pr), "--json", "files"});
  if (!files || !files->success) return std::nullopt;
  auto doc = json_text::parse(files->text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find("files");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  bool code = false;
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    auto it = f.find("path");
    // The name is taken from `path`, or from `filename` when `path` is absent. Entries with
    // neither are skipped and do not count as code.
    if (it == f.end()) it = f.find("filename");
    if (it == f.end() || !it->is_string()) continue;
    if (is_code_path(it->get_ref<const std::string&>())) {
      code = true;
      break;
    }
  }
  // A documentation-only PR cannot fall short of a plan's code.
  if (!code) return std::nullopt;
  auto run = probes.jiv_shell(cwd, {"plan", "fidelity", path, "--json"});
  if (!run) {
    breadcrumb(fmt::format("plan fidelity probe unavailable ({}); proceeding (fail-open)", run.error()));
    return std::nullopt;
  }
  // The exit code is optional, and an empty one also compares unequal to 0, so a run without an
  // exit code takes this branch too.
  if (run->code != 0) {
    breadcrumb("plan fidelity probe answered nonzero; proceeding (fail-open)");
    return std::nullopt;
  }
  auto answer = json_text::parse(text::trim(run->stdout_bytes, text::Blanks::Unicode));
  if (!answer || !answer->is_object()) return std::nullopt;
  // Just the JSON value true refuses. A missing field, the string "true" or the number 1 passes,
  // in line with the gate's fail-open rule.
  if (answer->value("refused", Json()) != Json(true)) return std::nullopt;
  auto reason = answer->find("reason");
  return Blocker::refused("plan_fidelity_refused",
                          "plan fidelity refused: " + (reason != answer->end() && reason->is_string()
                                                           ? reason->get<std::string>()
                                                           : std::string("uncovered shortfall")));
}

std::optional<Blocker> stub_manifest_gate(const std::filesystem::path& root, const std::vector<Json>& rows,
                                          std::uint64_t pr) {
  const Json* node = nullptr;
  for (const auto& row : rows) {
    // The object test must come first, because `value` throws on JSON that is not an object.
    if (!row.is_object() || row.value("dep", Json()) != Json("contract")) continue;
    const auto prs = node_prs(row);
    // A row matches through its own `pr_number` or any number drawn from `additional_prs`, so a
    // follow-up PR is held by the same manifest.
    if (std::find(prs.begin(), prs.end(), pr) != prs.end()) {
      node = &row;
      break;
    }
  }
  if (!node) return std::nullopt;
  auto id_it = node->find("id");
  // Only the first contract dependent of the PR is examined.
  if (id_it == node->end() || !id_it->is_string()) return std::nullopt;
  const std::string& id = id_it->get_ref<const std::string&>();
  // Shared by the read and parse failures below. Both hold, since a manifest that cannot be read
  // may still list stubs.
  auto malformed = [&](const std::string& why) {
    return Blocker::held("stub_manifest_unreconciled",
                         fmt::format("contract dependent {} carries a malformed stub-manifest (cannot prove stubs are "
                                     "gone): {}; reconcile before merge",
                                     id, why));
  };
  auto text = safe_read::read_regular(root / ".jiv" / ("stub-manifest-" + id + ".json"), kManifestCap);
  if (!text) {
    // A missing manifest means there is nothing to reconcile and passes. Other read errors hold,
    // so the kind of error has to be told apart here.
    if (text.error().kind == safe_read::ReadError::Kind::missing) return std::nullopt;
    return malformed(text.error().message());
  }
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return malformed(error);
  // Reconciled must be the JSON value true; the string "true" or an absent field leaves the PR
  // held.
  if (doc->is_object() && doc->value("reconciled", Json()) == Json(true)) return std::nullopt;
  // The count serves the message alone and does not decide the hold: a manifest with an empty or
  // missing `stubs` list is still held, reported as "0 stub(s)", until it is marked reconciled.
  std::size_t stubs = 0;
  if (doc->is_object())
    if (auto it = doc->find("stubs"); it != doc->end() && it->is_array()) stubs = it->size();
  return Blocker::held("stub_manifest_unreconciled",
                       fmt::format("contract dependent {} carries a unreconciled stub-manifest ({} stub(s)); reconcile "
                                   "before merge",
                                   id, stubs));
}

}  // namespace jiv::merge_gates
