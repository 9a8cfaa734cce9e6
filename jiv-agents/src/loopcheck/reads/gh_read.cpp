#include "loopcheck/reads/gh_read.h"

#include <algorithm>
#include <cctype>

#include "base/text/text.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::gh_read {

namespace fs = std::filesystem;
using bounded_run::GhReadError;

namespace {

constexpr std::size_t kTail = 200;
constexpr const char* kViewFields = "state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_adapter(const std::string& gh) {
  std::string name = fs::path(gh).filename().string();
  return name == "jiv-gh-coverage" || name == "jiv-gh-loopcheck";
}

std::pair<std::string, std::string> labels_for(const std::string& gh) {
  if (is_adapter(gh)) return {"pr_info_rest", "pr_info_rest_parse"};
  return {"pr_view", "pr_view_parse"};
}

bool git_ok(const std::string& git, const std::vector<std::string>& args, const fs::path& cwd,
            std::string* out = nullptr) {
  auto r = bounded_run::git_bounded(git, args, cwd);
  if (!r || r->status != 0) return false;
  if (out) *out = r->out;
  return true;
}

std::optional<std::int64_t> int_at(const nlohmann::json& j, const char* ptr) {
  auto p = nlohmann::json::json_pointer(ptr);
  if (!j.contains(p)) return std::nullopt;
  const auto& v = j.at(p);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

std::string stderr_tail(std::string_view bytes) {
  std::string t(text::trim(text::utf8_lossy(bytes)));
  if (t.size() <= kTail) return t;
  std::size_t from = t.size() - kTail;
  while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
  return t.substr(from);
}

std::string git_head_sha(const std::string& git, const fs::path& cwd) {
  std::string out;
  if (!git_ok(git, {"rev-parse", "HEAD"}, cwd, &out)) return "unknown";
  return std::string(text::trim(bounded_run::lossy_text(out)));
}

std::optional<std::string> git_head_branch(const std::string& git, const fs::path& cwd) {
  std::string out;
  if (!git_ok(git, {"branch", "--show-current"}, cwd, &out)) return std::nullopt;
  std::string b(text::trim(bounded_run::lossy_text(out)));
  if (b.empty()) return std::nullopt;
  return b;
}

Result<std::optional<nlohmann::json>, GhReadError> read_pr_view(const std::string& gh, const fs::path& cwd,
                                                                const std::optional<std::string>& branch) {
  auto [label, parse_label] = labels_for(gh);
  std::vector<std::string> args = {"pr", "view"};
  if (branch) args.push_back(*branch);
  args.push_back("--json");
  args.push_back(kViewFields);
  auto r = bounded_run::bounded_read(gh, args, cwd, label, read_bounds::stopgate_read_timeout());
  if (!r) return tl::make_unexpected(r.error());
  if (r->status != 0) {
    if (lower(r->err).find("no pull requests found") != std::string::npos) return std::optional<nlohmann::json>();
    return tl::make_unexpected(GhReadError::failed(label, stderr_tail(r->err)));
  }
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (j.is_discarded()) return tl::make_unexpected(GhReadError::parse_failed(parse_label));
  return std::optional<nlohmann::json>(std::move(j));
}

Result<std::optional<std::pair<std::string, nlohmann::json>>, GhReadError> read_pr_head_oid(
    const std::string& gh, const fs::path& cwd, const std::optional<std::string>& branch) {
  auto view = read_pr_view(gh, cwd, branch);
  if (!view) return tl::make_unexpected(view.error());
  if (!*view) return std::optional<std::pair<std::string, nlohmann::json>>();
  const auto& v = **view;
  auto oid = v.is_object() ? v.find("headRefOid") : v.end();
  if (oid == v.end() || !oid->is_string() || oid->get<std::string>().empty())
    return tl::make_unexpected(GhReadError::failed(labels_for(gh).second, "missing headRefOid"));
  return std::optional(std::make_pair(oid->get<std::string>(), v));
}

bool head_is_shipped(std::string_view pr_head_sha, std::string_view local_head, const std::string& git,
                     const fs::path& cwd) {
  if (pr_head_sha.empty()) return false;
  if (pr_head_sha == local_head) return true;
  std::string status;
  if (!git_ok(git, {"status", "--porcelain"}, cwd, &status) || !status.empty()) return false;
  std::string base;
  for (const char* candidate : {"origin/main", "origin/master"})
    if (git_ok(git, {"rev-parse", "--verify", "--quiet", std::string(candidate) + "^{commit}"}, cwd)) {
      base = candidate;
      break;
    }
  if (base.empty()) return false;
  return git_ok(git, {"merge-base", "--is-ancestor", "HEAD", base}, cwd);
}

bool is_graphql_read(std::string_view label) {
  for (std::string_view l : {"pr_view", "pr_checks", "pr_reviews", "pr_commits", "pr_view_parse", "pr_checks_parse",
                             "pr_reviews_parse", "pr_commits_parse"})
    if (l == label) return true;
  return false;
}

std::string coverage_adapter(const std::string& gh) {
  fs::path p(gh);
  if (p.filename() != "jiv-gh-loopcheck") return gh;
  if (!p.has_parent_path() || p.parent_path().empty()) return "jiv-gh-coverage";
  return text::utf8_lossy((p.parent_path() / "jiv-gh-coverage").native());
}

std::optional<GraphqlQuota> probe_graphql_quota(const std::string& gh, const fs::path& cwd) {
  auto r = bounded_run::bounded_read(gh, {"api", "rate_limit"}, cwd, "graphql_quota",
                                     read_bounds::stopgate_read_timeout());
  if (!r || r->status != 0) return std::nullopt;
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto remaining = int_at(j, "/resources/graphql/remaining");
  auto reset = int_at(j, "/resources/graphql/reset");
  if (!remaining || !reset) return std::nullopt;
  return GraphqlQuota{*remaining, *reset, int_at(j, "/resources/core/remaining")};
}

bool refusal_is_secondary(std::string_view detail, const std::optional<GraphqlQuota>& quota, bool graphql_read) {
  if (lower(detail).find("rate limit") == std::string::npos) return false;
  if (!quota) return true;
  if (graphql_read && quota->remaining == 0) return false;
  return !(quota->core_remaining && *quota->core_remaining == 0);
}

std::string graphql_exhausted_reason(const GraphqlQuota& q, std::int64_t now_secs) {
  std::int64_t minutes = q.reset > now_secs ? (q.reset - now_secs) / 60 : 0;
  return "GraphQL quota exhausted (" + std::to_string(q.remaining) + " remaining, resets in ~" +
         std::to_string(minutes) +
         "m). `gh pr view` / `gh pr checks` cannot succeed until the reset: stop retrying them this window. `jiv do "
         "pr status <n>` still answers its CI verdict on the REST budget (the optional review-thread check inside it "
         "is still GraphQL, coalesced under its own TTL cache so a repeat poll costs nothing).";
}

bool stderr_is_unauthenticated(std::string_view text) {
  std::string l = lower(text);
  return l.find("gh auth login") != std::string::npos || l.find("not logged into") != std::string::npos;
}

}  // namespace jiv::loopcheck::gh_read
