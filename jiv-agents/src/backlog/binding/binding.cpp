/*
 * Ties a pull request to backlog rows and decides whether a node's working directory belongs to a
 * repository. bind_pr_rows works in two passes: the first resolves and checks each ref without
 * writing, the second edits the rows and records an outcome per ref. bind_claims runs it on a copy
 * for a dry run, or wraps it as the callback that run_bind_claims applies to the stored graph. The
 * path helpers work on text alone, so symbolic links are not followed.
 */
#include "backlog/binding/binding.h"

#include <set>

#include "backlog/merge_state/merge_evidence.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/lower.h"
#include "graph/nodes/node_ref.h"
#include "backlog/pr_url/pr_url.h"
#include "graph/writes/reconcile_legs.h"
#include "os/env/env.h"

namespace jiv::backlog::binding {

namespace {

PrRowBindResult refused(std::string why) { return PrRowBindResult{{}, std::move(why), "refused"}; }

Json url_json(const std::optional<std::string>& url) { return url ? Json(*url) : Json(nullptr); }

// An unsigned value above INT64_MAX is rejected, as are fractions such as 7.5; a row holding one
// of these counts as having no primary PR.
bool whole_i64(const Json* v) {
  return v && (v->is_number_integer() &&
               (v->is_number_unsigned() ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true));
}

}  // namespace

// The ids are the refs as the caller wrote them. A ref given twice appears once, because its
// second binding comes out as "already_bound".
std::vector<std::string> PrRowBindResult::bound_ids() const {
  std::vector<std::string> out;
  for (const auto& b : bindings)
    if (b.outcome == "filled_primary" || b.outcome == "appended_additional") out.push_back(b.node_id);
  return out;
}

PrRowBindResult bind_pr_rows(Rows& rows, const std::vector<std::string>& refs, std::int64_t pr_number,
                             const std::optional<std::string>& pr_url, const std::optional<std::string>& repo_slug,
                             bool rebind) {
  if (refs.empty()) return refused("no closure claims to bind");
  // An explicit slug wins over the one read from the URL. Both may be missing, which still permits
  // binding nodes that carry no PR yet.
  const auto claim_repo = repo_slug ? repo_slug : pr_link::repo_slug_from_url(pr_url);
  // Holds the row index for each ref, in the same order. The indices stay valid in the second pass
  // because it edits rows in place and neither adds nor removes any.
  std::vector<std::size_t> at;
  for (const auto& ref : refs) {
    auto idx = node_ref::find_node_index(rows, ref);
    if (!idx) return refused("unknown node: " + ref);
    auto prs = merge_evidence::node_pr_refs(rows[*idx]);
    if (!claim_repo && !prs.empty())
      return refused(ref +
                     " already carries a PR ref and this PR's repo is unresolvable - refusing an unscoped claim");
    if (claim_repo)
      for (const auto& p : prs) {
        auto slug = pr_link::repo_slug_from_url(p.url);
        if (!slug)
          return refused(ref + " already carries a PR #" + std::to_string(p.number) +
                         " ref with no resolvable repo; this PR is " + *claim_repo +
                         " - refusing an unverifiable cross-repo claim");
        // Letter case is ignored, so TEAM/Widgets and team/widgets are the same repository.
        if (!text::ascii_iequals(*slug, *claim_repo))
          return refused(ref + " already carries a " + *slug + " PR ref; this PR is " + *claim_repo +
                         " - refusing a cross-repo claim");
      }
    at.push_back(*idx);
  }
  const std::set<std::string> named(refs.begin(), refs.end());
  PrRowBindResult out{{}, std::nullopt, "bound"};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    Json& row = rows[at[i]];
    // The order of these checks matters. A row released from a node claimed in the same call is
    // left alone, then a PR already present is reported, and only then is a finished node turned
    // away, so a closed node that already has this PR reports "already_bound".
    auto outcome = [&]() -> std::string {
      auto rel = row.find("released_from");
      auto cont = row.find("contained_in");
      if (rel != row.end() && rel->is_string() && named.count(rel->get<std::string>()) &&
          (cont == row.end() || cont->is_null()))
        return "released";
      // The number alone is enough here, since the first pass refused any existing ref from
      // another or an unknown repository.
      for (const auto& p : merge_evidence::node_pr_refs(row))
        if (p.number == pr_number) return "already_bound";
      if (!backlog_ready::node_is_open(row)) return "already_done";
      auto old = row.find("pr_number");
      const bool has_primary = old != row.end() && whole_i64(&*old);
      if (rebind && has_primary) {
        Json extra = Json::array();
        auto old_url = row.find("pr_url");
        // The old number and URL are copied before the row is overwritten below. With primary 7
        // and additional 8, rebinding to 42 leaves 42 as primary and 7, 8 as additional.
        extra.push_back(Json::object({{"number", *old}, {"url", old_url != row.end() ? *old_url : Json(nullptr)}}));
        if (auto a = row.find("additional_prs"); a != row.end() && a->is_array())
          for (const auto& e : *a) extra.push_back(e);
        row["additional_prs"] = std::move(extra);
        row["pr_number"] = pr_number;
        row["pr_url"] = url_json(pr_url);
        // Cleared so that a status recorded for the earlier primary, such as "MERGED", does not
        // stand beside the new one.
        row["merge_status"] = nullptr;
        return "appended_additional";
      }
      // A rebind without a usable primary also ends up here, and existing additional_prs are kept.
      if (!has_primary) {
        row["pr_number"] = pr_number;
        row["pr_url"] = url_json(pr_url);
        return "filled_primary";
      }
      Json extra = Json::array();
      // A value that is not an array is dropped and replaced by a new list.
      if (auto a = row.find("additional_prs"); a != row.end() && a->is_array()) extra = *a;
      extra.push_back(Json::object({{"number", pr_number}, {"url", url_json(pr_url)}}));
      row["additional_prs"] = std::move(extra);
      return "appended_additional";
    }();
    out.bindings.push_back({refs[i], outcome});
  }
  return out;
}

std::pair<std::optional<std::string>, std::vector<std::string>> bind_claims(
    Rows& rows, const std::filesystem::path& graph_path, const std::vector<std::string>& refs, std::int64_t pr_number,
    const std::optional<std::string>& pr_url, const std::optional<std::string>& repo_slug, bool dry_run) {
  if (dry_run) {
    // A refusal comes before any edit, so moving the copy back then leaves the rows with the same
    // content.
    Rows copy = rows;
    auto r = bind_pr_rows(copy, refs, pr_number, pr_url, repo_slug, false);
    rows = std::move(copy);
    return {r.reason, r.bound_ids()};
  }
  std::vector<Json> items;
  for (const auto& ref : refs) items.push_back(Json::object({{"node_id", ref}}));
  // The leg hands the URL on as text; an absent one travels as the empty text.
  reconcile_cli::BindRows bind = [&](Rows& stored, const std::vector<Json>& claimed, std::int64_t pr,
                                     const std::optional<std::string>& url, const std::optional<std::string>& repo,
                                     bool) {
    std::vector<std::string> names;
    for (const auto& c : claimed) names.push_back(c.value("node_id", std::string()));
    // Turning the empty text back into an absent URL makes the row store null instead of "".
    auto r = bind_pr_rows(stored, names, pr, url && !url->empty() ? url : std::nullopt, repo, false);
    return reconcile_cli::BindResult{r.status, r.reason, r.bound_ids()};
  };
  reconcile_cli::ClaimReport report;
  reconcile_cli::run_bind_claims(graph_path, std::move(items), pr_number, pr_url.value_or(""), repo_slug, bind, report);
  return {report.refusal, report.bound_ids};
}

// For "/a/./b/../c//" the parts a and b are kept, ".." removes b, and c follows, giving "/a/c". A
// ".." with nothing left to remove is dropped, so "../x" becomes "x".
std::string normalize_path(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // The bound includes the end position, so a trailing slash yields one last empty part, which is
  // skipped before the loop breaks.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '/';
    out += kept[k];
  }
  return out;
}

bool node_cwd_in_repo(const Json& row, std::string_view repo_root) {
  auto it = row.is_object() ? row.find("cwd") : row.end();
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return true;
  std::string cwd = it->get<std::string>();
  // Only "~" and a leading "~/" are expanded. Without HOME the text stays as it is and is compared
  // literally.
  if (auto home = env::var("HOME")) {
    if (cwd == "~") cwd = *home;
    else if (cwd.rfind("~/", 0) == 0) cwd = *home + "/" + cwd.substr(2);
  }
  std::string c = normalize_path(cwd);
  std::string root = normalize_path(repo_root);
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The added slash keeps /repository out of /repo. A root of "/" has been stripped to empty by
  // now, so each absolute path matches it.
  return c == root || c.rfind(root + "/", 0) == 0;
}

}  // namespace jiv::backlog::binding
