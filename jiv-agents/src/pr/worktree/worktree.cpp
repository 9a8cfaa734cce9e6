/*
 * Turns a pull request number or a branch name into the path of the local worktree that has the
 * branch checked out. `run` reads one JSON request and picks the lookup: a number is first turned
 * into its head branch by `gh`, then both ways meet in `resolve`, which searches git's worktree
 * listing. Failures travel up as plain strings in a `Result`, and `run` alone prints them and
 * chooses the exit code. Nothing is kept between calls.
 */
#include "pr/worktree/worktree.h"

#include <sys/wait.h>

#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::pr_worktree {

namespace br = loopcheck::bounded_run;
using Json = json_text::Json;

namespace {

constexpr std::string_view kLabel = "pr-worktree";

// A child killed by a signal has no exit code to read, so `WIFEXITED` must be tested first; such a
// child counts as failed.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

// Holds one entry open at a time. A blank line, the next `worktree` line or the end of the input
// closes it, so the last entry needs no blank line after it.
std::vector<Entry> parse_porcelain(const std::string& listing) {
  std::vector<Entry> entries;
  Entry open;
  bool is_open = false;
  // Does nothing when no entry is open, so a blank line followed by a `worktree` line adds the
  // entry once. The reset clears the moved-from strings, so that a branch cannot leak into the
  // next entry.
  auto close = [&] {
    if (is_open) entries.push_back(std::move(open));
    open = Entry{};
    is_open = false;
  };
  std::string_view rest = listing;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("worktree ")) {
      close();
      // 9 is the length of "worktree "; the rest of the line is the path, blanks included.
      open.path = std::string(line.substr(9));
      is_open = true;
    } else if (line.starts_with("branch refs/heads/")) {
      // 18 is the length of "branch refs/heads/", so `refs/heads/x/y` gives `x/y`. A branch line
      // before the first `worktree` line is dropped.
      if (is_open) open.branch = std::string(line.substr(18));
    } else if (line.empty()) {
      close();
    }
  }
  close();
  return entries;
}

Result<std::string, std::string> resolve(const std::filesystem::path& cwd, const std::string& branch) {
  // Detached entries carry an empty branch, so an empty name would match one of them below. The
  // trim serves this test alone; the comparison uses the name as given.
  if (text::trim(branch).empty()) return Err(std::string("PR head branch is empty"));
  auto r = br::bounded_read("git", {"worktree", "list", "--porcelain"}, cwd, "git worktree list",
                            std::chrono::seconds(kListSecs));
  if (!r) {
    const auto& e = r.error();
    if (e.kind == br::GhReadError::Kind::timeout)
      return Err("git worktree list could not run: timed out after " + std::to_string(kListSecs) + "s");
    return Err("git worktree list could not run: " + (e.detail.empty() ? e.render() : e.detail));
  }
  if (!exited_zero(r->status)) return Err("git worktree list failed: " + trimmed(text::utf8_lossy(r->err)));
  for (const Entry& e : parse_porcelain(r->out)) {
    std::error_code ec;
    // git goes on listing a worktree whose directory was deleted, so the directory is checked too.
    // With the `error_code` a path that cannot be examined counts as absent instead of throwing.
    if (e.branch == branch && std::filesystem::is_directory(e.path, ec)) return text::utf8_lossy(e.path);
  }
  return Err("no local worktree on PR branch " + branch);
}

Result<std::string, std::string> resolve_pr_with_timeout(const std::filesystem::path& cwd, const std::string& number,
                                                         const std::string& gh, std::uint64_t timeout_secs) {
  const auto n = text::parse_decimal<std::uint64_t>(number);
  if (!n || *n == 0) return Err("invalid PR number: " + number);
  // Printing the parsed number again drops the sign, so "+12" enters the API path as `12`.
  const std::string digits = std::to_string(*n);
  // `gh` fills in `{owner}` and `{repo}` from the repository at `cwd`, so `cwd` must lie inside
  // the right one.
  auto r = br::bounded_read(gh, {"api", "repos/{owner}/{repo}/pulls/" + digits, "--jq", ".head.ref"}, cwd, kLabel,
                            std::chrono::seconds(timeout_secs));
  if (!r) return Err(br::bounded_read_diagnostic(kLabel, r.error()));
  if (!exited_zero(r->status))
    return Err("gh api pulls/" + digits + " failed: " + trimmed(text::utf8_lossy(r->err)));
  // `gh` ends its output with a newline, which would defeat the exact comparison in `resolve`.
  // Empty output becomes its error for an empty branch.
  return resolve(cwd, trimmed(text::utf8_lossy(r->out)));
}

int run(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    err << "pr-worktree: could not read request: " << std::generic_category().message(EIO) << '\n';
    return 2;
  }
  std::string why;
  const std::optional<Json> request = json_text::parse(body, &why);
  if (!request) {
    err << "pr-worktree: invalid request: " << why << '\n';
    return 2;
  }
  // Gives null for a request that is no object, so `[1,2]` ends as a missing branch or number with
  // exit 3, not as an unreadable request.
  auto member = [&](const char* key) -> const Json* {
    if (!request->is_object()) return nullptr;
    auto it = request->find(key);
    return it == request->end() ? nullptr : &*it;
  };
  std::filesystem::path cwd;
  if (const Json* c = member("cwd"); c != nullptr && c->is_string()) {
    cwd = c->get<std::string>();
  } else {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
  }
  std::optional<std::string> number;
  // A negative or fractional number leaves `number` unset, so the branch is used instead. A string
  // is taken as it is and judged later, so "-5" ends in an error.
  if (const Json* p = member("pr")) {
    if (p->is_string()) number = p->get<std::string>();
    else if (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0))
      number = std::to_string(p->get<std::uint64_t>());
  }
  std::uint64_t bound = kDefaultGhSecs;
  // The sign is checked before the unsigned read, since -4 would otherwise turn into a huge bound.
  // Zero, negatives and strings keep the default.
  if (const Json* t = member("timeout_secs");
      t != nullptr && (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() > 0))) {
    if (const auto secs = t->get<std::uint64_t>(); secs > 0) bound = secs;
  }
  Result<std::string, std::string> found = Err(std::string("branch or PR number is required"));
  // The number wins over the branch, and a failed lookup by number does not fall back to the
  // branch.
  if (number) {
    found = resolve_pr_with_timeout(cwd, *number, "gh", bound);
  } else if (const Json* b = member("branch"); b != nullptr && b->is_string()) {
    found = resolve(cwd, b->get<std::string>());
  }
  if (!found) {
    // The errors carry gh's and git's words and the branch GitHub named.
    err << "pr-worktree: " << text::visible_controls(found.error()) << '\n';
    return 3;
  }
  Json answer = Json::object();
  answer["worktree"] = *found;
  out << json_text::compact_dumps(answer, false) << '\n';
  return 0;
}

int run() { return run(std_streams::in(), std_streams::out(), std_streams::err()); }

}  // namespace jiv::pr_worktree
