/*
 * Runs `gh` to read pull requests and turns its output into typed results, with each failure
 * carried as a PrReadError. The merge-state path first looks for a stored row, then settles the
 * owner/repo, asks the REST endpoint, adds the changed files if wanted, and stores the result when
 * the PR is merged. Open and closed PRs are never stored, since their state can still change. The
 * closure-context path is separate: it uses `gh pr view`, bypasses the stored rows, and is more
 * lenient about missing fields.
 */
#include "backlog/merge_state/merge_state.h"

#include <sys/wait.h>

#include <chrono>

#include "backlog/merge_state/repo_slug.h"
#include "backlog/pr_link/pr_link.h"
#include "base/text/text.h"
#include "github/facts_cache/facts_cache.h"
#include "loops/runtime/dispatch.h"
#include "pr/push/run_labeled.h"

namespace jiv::backlog::merge_state {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kApiSecs{30};
constexpr std::chrono::seconds kViewSecs{30};
// A page with fewer rows than this is taken as the last one, so the value must match the
// `per_page` sent. With 30 pages it gives the limit of 30 × 100 = 3,000 files.
constexpr std::size_t kFilesPage = 100;
constexpr int kFilesPages = 30;
constexpr std::string_view kMergedKind = "merged";

// Returns a pointer into `obj`, valid only while that document lives unchanged. A non-object gives
// null just like a missing key, so callers need a single check.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent value is stored as JSON null, which `str_field` reads back as absent, so the optional
// fields survive the round trip through a stored row.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A stored merge row answers only in the shape it was written in.
std::optional<PrMergeState> from_cache(const Json& doc, std::int64_t pr, bool include_files) {
  // Without a string state the row is a miss, and the caller goes on to ask GitHub.
  const Json* info = member(doc, "info");
  const Json* state = info ? member(*info, "state") : nullptr;
  if (!state || !state->is_string()) return std::nullopt;
  const Json* files = member(doc, "files");
  // A row stored by a call that did not want files has no `files` array. It must miss here, or the
  // caller would take "not fetched" for "no files changed".
  if (include_files && !(files && files->is_array())) return std::nullopt;
  PrMergeState out;
  out.state = state->get<std::string>();
  if (files && files->is_array())
    for (const auto& f : *files)
      if (f.is_string()) out.files.push_back(f.get<std::string>());
  out.url = str_field(member(*info, "url"));
  out.merged_at = str_field(member(*info, "merged_at"));
  out.merge_sha = str_field(member(*info, "merge_sha"));
  out.pr = json_text::i64_member(*info, "pr").value_or(pr);
  return out;
}

}  // namespace

// Only a to z change, independent of locale; other bytes, including those of multi-byte
// characters, pass through.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::optional<std::string> str_field(const Json* value) {
  // The type test must come before `get_ref`, which throws on a value that is not a string. Null
  // is accepted so that the result of `member` can be passed straight in.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

Result<std::string, PrReadError> read_slug(const std::optional<std::string>& repo,
                                           const std::optional<fs::path>& cwd) {
  auto slug = repo ? repo : pr_link::resolve_current_repo_slug(cwd);
  // The check applies to a slug from the checkout as well as to a given one, because either is
  // pasted into an endpoint path.
  if (!slug || !is_safe_slug(*slug)) return Err(PrReadError::make(std::string(kNoRepo)));
  return *slug;
}

Result<Json, PrReadError> gh_api_json(std::string_view path, const fs::path& cwd) {
  auto run = pr_push::run_labeled(kReadLabel, "gh", {"api", "--allow-escape-sequences", std::string(path)}, cwd,
                                  kApiSecs);
  // The command gave no result at all, for instance because the time limit ran out, so it is
  // marked as an availability failure whatever the text says.
  if (!run) return Err(PrReadError::make(std::move(run.error()), kAvailability));
  if (!run->success) {
    // Prefers stderr, and falls back on stdout when stderr is blank, so a reason printed there is
    // not lost. No kind is passed, which leaves the classification to the message text.
    std::string msg = text::trim(run->err).empty() ? std::move(run->out) : std::move(run->err);
    return Err(PrReadError::make(std::move(msg)));
  }
  std::string why;
  auto doc = json_text::parse(text::trim(run->out), &why);
  if (!doc) return Err(PrReadError::make("gh api returned output that is not JSON: " + why, "malformed"));
  return std::move(*doc);
}

Result<std::vector<std::string>, PrReadError> read_files(std::int64_t pr, const std::optional<std::string>& repo,
                                                         const fs::path& cwd) {
  auto slug = read_slug(repo, cwd);
  if (!slug) return Err(std::move(slug.error()));
  std::vector<std::string> files;
  // Stops at the first short page: 250 files take three requests, the last with 50 rows, and
  // exactly 200 also take three, the last one empty. If page 30 is full the list may be
  // incomplete, so the loop ends in an error, even at exactly 3,000 files.
  for (int page = 1; page <= kFilesPages; ++page) {
    auto doc = gh_api_json("repos/" + *slug + "/pulls/" + std::to_string(pr) +
                               "/files?per_page=" + std::to_string(kFilesPage) + "&page=" + std::to_string(page),
                           cwd);
    if (!doc) return Err(std::move(doc.error()));
    if (!doc->is_array())
      return Err(PrReadError::make(
          "gh api pull files page " + std::to_string(page) + " returned a value that is not an array", "malformed"));
    std::size_t index = 0;
    for (const auto& row : *doc) {
      auto name = str_field(member(row, "filename"));
      // One bad row fails the whole read, since skipping it would return a list that looks
      // complete but is not. The index in the message counts from 0 within the page.
      if (!name)
        return Err(PrReadError::make("gh api pull files page " + std::to_string(page) + " carried malformed row " +
                                         std::to_string(index),
                                     "malformed"));
      files.push_back(std::move(*name));
      ++index;
    }
    if (doc->size() < kFilesPage) return files;
  }
  return Err(PrReadError::make("gh api pull files reached GitHub's 3,000-file cap without a short page"));
}

Result<PrMergeState, PrReadError> query_pr_merge_state(std::int64_t pr, const std::optional<std::string>& repo,
                                                       const std::optional<fs::path>& cwd_opt, bool include_files) {
  const fs::path cwd = cwd_opt.value_or(fs::path("."));
  // Stored rows are keyed by the repository as given, so a call without one neither reads nor
  // writes them.
  if (repo)
    if (auto root = gh_cache::rows_root(cwd)) {
      Json got = gh_cache::read_row(*root, *repo, kMergedKind, pr, std::nullopt, gh_cache::now_secs());
      if (const Json* row = member(got, "row"))
        if (auto hit = from_cache(*row, pr, include_files)) return *hit;
    }
  auto slug = read_slug(repo, cwd);
  if (!slug) return Err(std::move(slug.error()));
  auto doc = gh_api_json("repos/" + *slug + "/pulls/" + std::to_string(pr), cwd);
  if (!doc) return Err(std::move(doc.error()));
  PrMergeState out;
  out.pr = pr;
  const Json* merged = member(*doc, "merged");
  // GitHub's REST API reports a merged PR with state "closed", so `merged` is looked at first, and
  // `state` matters only when it is not true.
  if (merged && merged->is_boolean() && merged->get<bool>()) {
    out.state = "MERGED";
  } else {
    const Json* state = member(*doc, "state");
    if (!state || !state->is_string())
      return Err(PrReadError::make("REST PR info reader omitted required PR number or state", "malformed"));
    out.state = upper_ascii(state->get<std::string>());
    // MERGED is not accepted from the `state` word; it can come only from the flag above.
    if (out.state != "CLOSED" && out.state != "OPEN")
      return Err(PrReadError::make("REST PR info reader returned malformed state " + text::debug_quoted(out.state),
                                   "malformed"));
  }
  out.url = str_field(member(*doc, "html_url"));
  out.merged_at = str_field(member(*doc, "merged_at"));
  out.merge_sha = str_field(member(*doc, "merge_commit_sha"));
  // Files are fetched for merged PRs only, so an open or closed result has an empty list even when
  // files were asked for. A failed file read fails the whole call, before anything is stored.
  if (out.state == "MERGED" && include_files) {
    auto files = read_files(pr, *slug, cwd);
    if (!files) return Err(std::move(files.error()));
    out.files = std::move(*files);
  }
  if (out.state == "MERGED" && repo)
    if (auto root = gh_cache::rows_root(cwd)) {
      // Must keep the layout `from_cache` reads: the fields under `info`, with `files` beside it.
      Json row = Json::object({{"info", Json::object({{"pr", pr},
                                                      {"state", out.state},
                                                      {"url", opt_json(out.url)},
                                                      {"merged_at", opt_json(out.merged_at)},
                                                      {"merge_sha", opt_json(out.merge_sha)}})}});
      // Left out, not written as an empty array, when files were not requested; that absence makes
      // a later call that wants them ask GitHub again and store a fuller row.
      if (include_files) row["files"] = out.files;
      (void)gh_cache::write_row(*root, *repo, kMergedKind, pr, row, gh_cache::now_secs());
    }
  return out;
}

Result<ClosureContext, PrReadError> fetch_pr_closure_context(std::int64_t pr, const std::optional<std::string>& repo) {
  auto gh = loop_dispatch::which_binary("gh");
  if (!gh) return Err(PrReadError::make("gh CLI not found on PATH", kAvailability));
  // Checked before the value becomes a command argument. Without a repo, `gh` works out the
  // repository from the current directory.
  if (repo && !is_safe_slug(*repo)) return Err(PrReadError::make(std::string(kNoRepo)));
  std::vector<std::string> args = {"pr", "view", std::to_string(pr), "--json", "number,body,url,state,mergedAt,files"};
  if (repo) {
    args.emplace_back("--repo");
    args.push_back(*repo);
  }
  // The wait is bounded like every other read here; an overrun is GitHub
  // being unavailable, which the caller may wait out.
  auto run = pr_push::run_labeled(kReadLabel, gh->string(), args, fs::current_path(), kViewSecs);
  if (!run) {
    std::string msg = run.error();
    // A program that could not be started will not recover by waiting, so this case is not marked
    // as an availability failure, while other failures to get a result are.
    if (msg.find("outcome=unrunnable") != std::string::npos)
      return Err(PrReadError::make("gh subprocess failed to launch: " + msg));
    return Err(PrReadError::make(std::move(msg), kAvailability));
  }
  if (!run->success)
    return Err(PrReadError::make("gh pr view #" + std::to_string(pr) + " failed (rc=" +
                                 std::to_string(run->exit_code) + "): " + std::string(text::trim(run->err))));
  std::string_view out = text::trim(run->out);
  // Caught before parsing, so that a successful exit with no output gets its own message instead
  // of a JSON error.
  if (out.empty())
    return Err(PrReadError::make("gh pr view #" + std::to_string(pr) + " returned no output (exit 0)"));
  std::string why;
  auto doc = json_text::parse(out, &why);
  if (!doc) return Err(PrReadError::make("gh stdout was not JSON: " + why, "malformed"));
  ClosureContext ctx;
  if (const Json* files = member(*doc, "files"); files && files->is_array())
    for (const auto& f : *files) {
      // An entry may be a plain string or an object with a `path`. Others are skipped, unlike in
      // `read_files`, where a malformed row is an error.
      const Json* p = f.is_string() ? &f : member(f, "path");
      if (p && p->is_string() && !p->get_ref<const std::string&>().empty()) ctx.files.push_back(p->get<std::string>());
    }
  if (const Json* b = member(*doc, "body"); b && b->is_string()) ctx.body = b->get<std::string>();
  ctx.url = str_field(member(*doc, "url"));
  const Json* st = member(*doc, "state");
  // The word is passed on unchecked and without upper-casing, so callers must be ready for values
  // beyond the three merge states.
  ctx.state = st && st->is_string() ? st->get<std::string>() : "UNKNOWN";
  return ctx;
}

}  // namespace jiv::backlog::merge_state
