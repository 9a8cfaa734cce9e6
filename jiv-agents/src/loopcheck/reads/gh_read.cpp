/*
 * Finds the checkout's head and its pull request, and sorts out why gh refused a read. The head
 * comes from the git directory's own files where their meaning is plain, and from a git child
 * otherwise. Pull request reads go through bounded_read under the fire's budget and keep three
 * results apart: an error, no pull request, and the parsed JSON. The labels put on those reads
 * later tell GraphQL reads from REST ones, which matters when the quota numbers are used to judge
 * a rate-limit refusal.
 */
#include "loopcheck/reads/gh_read.h"

#include <algorithm>
#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/read_bounds.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loopcheck::gh_read {

namespace fs = std::filesystem;
using bounded_run::GhReadError;

namespace {

constexpr std::size_t kTail = 200;
// read_pr_head_oid fails without headRefOid, so that field has to stay in the list.
constexpr const char* kViewFields = "state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author";

// The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_adapter(const std::string& gh) {
  std::string name = fs::path(gh).filename().string();
  return name == "jiv-gh-coverage" || name == "jiv-gh-loopcheck";
}

// An adapter gets labels that is_graphql_read does not list, so its reads are not counted as
// GraphQL ones.
std::pair<std::string, std::string> labels_for(const std::string& gh) {
  if (is_adapter(gh)) return {"pr_info_rest", "pr_info_rest_parse"};
  return {"pr_view", "pr_view_parse"};
}

// False covers both a read that failed and a non-zero exit, and out is left untouched in either
// case.
bool git_ok(const std::string& git, const std::vector<std::string>& args, const fs::path& cwd,
            std::string* out = nullptr) {
  auto r = bounded_run::git_bounded(git, args, cwd);
  if (!r || r->status != 0) return false;
  if (out) *out = r->out;
  return true;
}

// A missing path, a string or a fraction gives none, so callers do not mistake it for a zero.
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
  // The cut moves forward past continuation bytes so as not to start inside a character. With 201
  // bytes it falls at 1; if that is the second byte of a two-byte character, the tail starts at 2
  // and has 199 bytes.
  std::size_t from = t.size() - kTail;
  while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
  return t.substr(from);
}

namespace {

constexpr std::size_t kPackedRefsCap = std::size_t{16} << 20;

// 40 digits is a SHA-1 name and 64 a SHA-256 one; git writes both in lower case.
bool is_object_name(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first line of a small file of the git directory, without its line end.
std::optional<std::string> first_line(const fs::path& p) {
  auto text = safe_read::read_regular(p, safe_read::kSmallRecordCap);
  if (!text) return std::nullopt;
  // Without a newline, find gives npos and the whole text is the line.
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool owned_by_me(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

// None means that git has to be asked, not that there is no head. Each case this reader does not
// fully understand ends that way.
std::optional<std::string> head_from_git_dir(const fs::path& cwd) {
  if (paths::git_discovery_redirected()) return std::nullopt;
  auto probe = paths::probe_repo(cwd);
  if (probe.kind != paths::RepoProbe::Kind::Found) return std::nullopt;
  const fs::path gitdir = probe.gitdir ? *probe.gitdir : probe.root / ".git";
  // git refuses a checkout another user owns; only it can say what then.
  if (!owned_by_me(probe.root) || !owned_by_me(gitdir)) return std::nullopt;
  auto head = first_line(gitdir / "HEAD");
  if (!head) return std::nullopt;
  // A detached HEAD holds the commit itself.
  if (is_object_name(*head)) return *head;
  if (head->rfind("ref: refs/heads/", 0) != 0) return std::nullopt;
  // Drops the five characters of "ref: ", so "ref: refs/heads/main" leaves "refs/heads/main",
  // which is both the loose file's path and the name in packed-refs.
  const std::string ref = head->substr(5);
  fs::path common = gitdir;
  // A linked worktree has its own HEAD but shares its branches. From .git/worktrees/w, a commondir
  // of "../.." leads back to .git; an absolute path replaces gitdir altogether.
  if (auto rel = first_line(gitdir / "commondir")) {
    if (rel->empty()) return std::nullopt;
    common = gitdir / fs::path(*rel);
  }
  struct stat st {};
  // With this store the branches are not kept in the files read below.
  if (::stat((common / "reftable").c_str(), &st) == 0) return std::nullopt;
  // The loose file comes before packed-refs, which may still hold an older value for the same
  // branch. A loose file with other content ends the search for that reason.
  if (auto loose = first_line(common / ref)) {
    if (is_object_name(*loose)) return *loose;
    return std::nullopt;
  }
  auto packed = safe_read::read_regular(common / "packed-refs", kPackedRefsCap);
  if (!packed) return std::nullopt;
  std::string_view rest(*packed);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp = line.find(' ');
    // The name must match in full, so "refs/heads/main" does not take the line of
    // "refs/heads/main2". The header and the "^" lines fail this test as well.
    if (sp == std::string_view::npos || line.substr(sp + 1) != ref) continue;
    if (is_object_name(line.substr(0, sp))) return std::string(line.substr(0, sp));
    return std::nullopt;
  }
  // An unborn branch, or a ref kept some other way: git tells.
  return std::nullopt;
}

std::string git_head_sha(const std::string& git, const fs::path& cwd) {
  // The stock git answers HEAD from files a read of the git directory gives as
  // well, which spares the fire a child; a spent budget still goes the refused way.
  if (git == "git" && read_bounds::stopgate_read_timeout() > std::chrono::milliseconds(1))
    if (auto sha = head_from_git_dir(cwd)) return *sha;
  std::string out;
  // "unknown" is a plain word in place of a commit name, so callers have to expect it.
  if (!git_ok(git, {"rev-parse", "HEAD"}, cwd, &out)) return "unknown";
  return std::string(text::trim(bounded_run::lossy_text(out)));
}

std::optional<std::string> git_head_branch(const std::string& git, const fs::path& cwd) {
  std::string out;
  if (!git_ok(git, {"branch", "--show-current"}, cwd, &out)) return std::nullopt;
  std::string b(text::trim(bounded_run::lossy_text(out)));
  // On a detached HEAD git succeeds and prints nothing, which gives the same none as a failed
  // read.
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
    // gh exits non-zero when the branch has no pull request. That is an answer, not a failure, so
    // it comes back as an empty value.
    if (lower(r->err).find("no pull requests found") != std::string::npos) return std::optional<nlohmann::json>();
    return tl::make_unexpected(GhReadError::failed(label, stderr_tail(r->err)));
  }
  // Parsing without exceptions marks bad JSON as discarded, and the error then carries the parse
  // label to set it apart from a failed run.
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
  // Something other than an object is sent to end(), so one test below covers a wrong shape, a
  // missing field, a wrong type and an empty text.
  auto oid = v.is_object() ? v.find("headRefOid") : v.end();
  if (oid == v.end() || !oid->is_string() || oid->get<std::string>().empty())
    return tl::make_unexpected(GhReadError::failed(labels_for(gh).second, "missing headRefOid"));
  return std::optional(std::make_pair(oid->get<std::string>(), v));
}

// Shipped means that the pull request has this very commit, or that the work tree has no changes
// and HEAD is already in the remote main branch. The cheap comparisons come first, so equal
// commits start no git child.
bool head_is_shipped(std::string_view pr_head_sha, std::string_view local_head, const std::string& git,
                     const fs::path& cwd) {
  if (pr_head_sha.empty()) return false;
  if (pr_head_sha == local_head) return true;
  std::string status;
  // Untracked files are listed too, so a single new file makes the answer no.
  if (!git_ok(git, {"status", "--porcelain"}, cwd, &status) || !status.empty()) return false;
  std::string base;
  // The first name that resolves to a commit is used; origin/master is not tried when origin/main
  // exists.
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

// Keeps the directory: "/opt/bin/jiv-gh-loopcheck" becomes "/opt/bin/jiv-gh-coverage", and a bare
// name stays bare. Another program comes back unchanged.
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
  // The two GraphQL numbers are required, while the core count may be missing and is passed on as
  // none.
  if (!remaining || !reset) return std::nullopt;
  return GraphqlQuota{*remaining, *reset, int_at(j, "/resources/core/remaining")};
}

// A rate-limit refusal is secondary when no spent quota explains it. With GraphQL at 0 and core at
// 50, a GraphQL read gives false and a REST read true; with core at 0 both give false. Without
// quota numbers it is taken as secondary.
bool refusal_is_secondary(std::string_view detail, const std::optional<GraphqlQuota>& quota, bool graphql_read) {
  if (lower(detail).find("rate limit") == std::string::npos) return false;
  if (!quota) return true;
  if (graphql_read && quota->remaining == 0) return false;
  return !(quota->core_remaining && *quota->core_remaining == 0);
}

std::string graphql_exhausted_reason(const GraphqlQuota& q, std::int64_t now_secs) {
  // Whole minutes, rounded down: 150 s to the reset reads "~2m", and a reset already past reads
  // "~0m".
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
