/*
 * Reads pull requests through `gh api`, page by page, and reshapes every REST row into one fixed
 * set of fields. The open and merged listings are thin filters over that reader, and the cache
 * puts them behind a repository key, so that worktrees of one repository share an answer. A single
 * malformed row fails the whole listing, because a silently missing row could make a wrong match
 * look unique. Callers then search the rows with listing_answer.
 */
#include "backlog/drift_scan/listing.h"

#include <chrono>
#include <cstdio>

#include "backlog/merge_state/merge_state.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "backlog/pr_url/pr_url.h"
#include "loops/runtime/dispatch.h"
#include "pr/push/run_labeled.h"

namespace jiv::backlog::drift_scan {

namespace fs = std::filesystem;
namespace ms = merge_state;

namespace {

constexpr std::chrono::seconds kPageSecs{30};
constexpr std::size_t kPage = 100;

PrReadError malformed(std::string msg) { return PrReadError::make(std::move(msg), "malformed"); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Absent or non-text values count as different, so a head whose repository is null, as after a
// fork is deleted, reads as cross-repository.
bool same_text(const Json* a, const Json* b) { return a && b && a->is_string() && b->is_string() && *a == *b; }

}  // namespace

Result<Rows, PrReadError> rest_pr_rows(const fs::path& cwd, std::string_view state, int max_pages) {
  auto gh = loop_dispatch::which_binary("gh");
  // Tested before the slug is read, so a machine without gh gets an empty listing and not an
  // error.
  if (!gh) return Rows{};
  const std::string program = text::valid_utf8(gh->string()) ? gh->string() : std::string("gh");
  auto slug = ms::read_slug(std::nullopt, cwd);
  if (!slug) return Err(std::move(slug.error()));
  Rows rows;
  for (int page = 1;; ++page) {
    const std::string p = std::to_string(page);
    auto run = pr_push::run_labeled(
        ms::kReadLabel, program,
        {"api", "--allow-escape-sequences",
         "repos/" + *slug + "/pulls?state=" + std::string(state) + "&per_page=100&page=" + p},
        cwd, kPageSecs);
    if (!run) return Err(PrReadError::make(std::move(run.error()), ms::kAvailability));
    if (!run->success)
      return Err(PrReadError::make("gh api pulls (" + std::string(state) + ") failed: " +
                                   (text::trim(run->err).empty() ? run->out : run->err)));
    std::string why;
    auto doc = json_text::parse(text::trim(run->out), &why);
    if (!doc) return Err(malformed("gh api pulls list page " + p + " returned output that is not JSON: " + why));
    if (!doc->is_array()) return Err(malformed("gh api pulls list page " + p + " was not a JSON array"));
    for (const auto& e : *doc) {
      auto number = json_text::i64_member(e, "number");
      // A row without an integer number, such as 1.5, is passed over before its other fields are
      // checked.
      if (!number) continue;
      const Json* head = member(e, "head");
      const Json* ref = head ? member(*head, "ref") : nullptr;
      if (!ref || !ref->is_string()) return Err(malformed("gh api pulls list page " + p + " carried malformed head ref"));
      const Json* title = member(e, "title");
      const Json* url = member(e, "html_url");
      if (!title || !title->is_string() || !url || !url->is_string())
        return Err(malformed("gh api pulls list page " + p + " carried malformed title/url"));
      const Json* merged = member(e, "merged");
      const Json* merged_at = member(e, "merged_at");
      std::string row_state;
      // Tested before `state`, because GitHub reports a merged pull request as "closed". An empty
      // merged_at falls through to the state.
      if ((merged && merged->is_boolean() && merged->get<bool>()) || ms::str_field(merged_at)) {
        row_state = "MERGED";
      } else {
        const Json* st = member(e, "state");
        if (!st || !st->is_string()) return Err(malformed("REST row carried no state"));
        row_state = ms::upper_ascii(st->get<std::string>());
        if (row_state != "OPEN" && row_state != "CLOSED")
          return Err(malformed("malformed PR state " + text::debug_quoted(row_state)));
      }
      const Json* head_repo = member(*head, "repo");
      const Json* base = member(e, "base");
      const Json* base_repo = base ? member(*base, "repo") : nullptr;
      bool same_repo = same_text(head_repo ? member(*head_repo, "full_name") : nullptr,
                                 base_repo ? member(*base_repo, "full_name") : nullptr);
      const Json* body = member(e, "body");
      Json row = Json::object();
      row["number"] = *number;
      row["state"] = row_state;
      row["title"] = *title;
      row["headRefName"] = *ref;
      row["isCrossRepository"] = !same_repo;
      row["url"] = *url;
      row["mergedAt"] = merged_at ? *merged_at : Json(nullptr);
      row["body"] = body && body->is_string() ? *body : Json("");
      rows.push_back(std::move(row));
    }
    // The raw page size is compared, not the rows kept, so a skipped row cannot end the paging
    // early. 100 entries ask for another page, 99 end the listing.
    if (doc->size() < kPage) return rows;
    // Reaching the ceiling is a warning and not a failure: the caller gets the rows read so far.
    if (page >= max_pages) {
      std::fprintf(stderr,
                   "reconcile: gh api pulls list hit the max_pages=%d ceiling with a full last page; listing is "
                   "possibly truncated after %zu rows\n",
                   max_pages, rows.size());
      return rows;
    }
  }
}

Result<Rows, PrReadError> list_open_pr_branches(const fs::path& cwd) {
  if (!loop_dispatch::which_binary("gh")) return Rows{};
  // The second page exists to tell exactly 100 from more. 100 open requests pass with an empty
  // page 2; 150 give 100 + 50 rows and are refused below.
  auto rows = rest_pr_rows(cwd, "open", 2);
  if (!rows) return rows;
  if (rows->size() > kPage)
    return Err(PrReadError::make("open PR listing hit its 100-row limit; refusing a unique binding"));
  return rows;
}

Result<Rows, PrReadError> list_merged_pr_branches(const fs::path& cwd, std::size_t limit) {
  if (!loop_dispatch::which_binary("gh")) return Rows{};
  // Requests closed without a merge use up places in this single page, so fewer merged ones than
  // `limit` may come back.
  auto rows = rest_pr_rows(cwd, "closed", 1);
  if (!rows) return rows;
  Rows out;
  for (auto& r : *rows)
    if (out.size() < limit && r["state"] == "MERGED") out.push_back(std::move(r));
  return out;
}

Result<Rows, PrReadError> ListingCache::rows_for(std::string_view kind, const fs::path& cwd) {
  // The key is computed first, and its git answer is remembered in repo_keys_, so asking for the
  // second kind costs no further git call.
  auto key = std::make_pair(std::string(kind), repo_group_key(cwd, repo_keys_));
  if (auto f = failures_.find(key); f != failures_.end()) return Err(PrReadError::make(f->second));
  if (auto r = rows_.find(key); r != rows_.end()) return r->second;
  // Any kind other than "open" is read as merged. The limit equals the page size, so it cuts
  // nothing from the one page read.
  auto got = kind == "open" ? list_open_pr_branches(cwd) : list_merged_pr_branches(cwd, kPage);
  if (got) rows_.emplace(key, *got);
  else failures_.emplace(key, got.error().message);
  return got;
}

std::optional<Json> listing_answer(const Rows& rows, std::int64_t number, const std::optional<std::string>& repo) {
  for (const auto& r : rows) {
    // A row whose number is missing or not an integer yields no value and so matches nothing.
    if (json_text::i64_member(r, "number") != number) continue;
    if (!repo) return r;
    const Json* url = member(r, "url");
    auto slug = url && url->is_string() ? pr_link::repo_slug_from_url(url->get<std::string>()) : std::nullopt;
    // A row without a readable repository in its URL is accepted on its number alone.
    if (!slug || text::ascii_iequals(*slug, *repo)) return r;
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::drift_scan
