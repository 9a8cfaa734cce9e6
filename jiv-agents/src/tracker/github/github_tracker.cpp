/*
 * Turns tracker calls into `gh issue` command lines and the JSON they print into nodes and
 * candidates. Each call goes through run_gh, then a check of the exit code, and, except for a
 * close, through loads; these steps turn failures into tracker errors labelled with the repository
 * or id. Listings take their repository from the setting, while read and close take it from the id
 * and work without the setting. The tracker keeps just the repository and the runner, so each
 * answer comes from a fresh `gh` run.
 */
#include "tracker/github/github_tracker.h"

#include <cstdio>
#include <cstdlib>

#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"

namespace jiv::tracker {

namespace {

// The patterns are this build's own; one that cannot compile is a fault of the build.
regex::Regex compiled(std::string_view pattern) {
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "github tracker pattern: %s\n", re.error().message().c_str());
    std::abort();
  }
  return std::move(*re);
}

const regex::Regex& id_pattern() {
  // Owner, repo and digits are the three groups parse_github_id reads. Neither name may hold a
  // slash, so "acme/app/x#1" does not match. The static is compiled on first use and kept for the
  // life of the process.
  static const regex::Regex re = compiled(R"(^([A-Za-z0-9._-]+)/([A-Za-z0-9._-]+)#([0-9]+)$)");
  return re;
}

// The owner/repo part of the id pattern alone.
const regex::Regex& repo_pattern() {
  static const regex::Regex re = compiled(R"(^[A-Za-z0-9._-]+/[A-Za-z0-9._-]+$)");
  return re;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// A state that is missing or not a string counts as not open.
bool open_state(const Json& issue) {
  auto state = json_text::str_member(issue, "state");
  return state && text::ascii_iequals(*state, "open");
}

// Builds the id from the listing's repository and the issue's number: repository acme/app and
// {"number":7} give "acme/app#7". A number that is missing or does not fit 64 bits gives "#0"
// instead of failing the whole listing.
Candidate candidate_of_issue(const std::string& repo, const Json& issue, bool closed_listing) {
  Candidate c;
  c.node.id = repo + "#" + std::to_string(json_text::i64_member(issue, "number").value_or(0));
  c.node.title = json_text::str_member(issue, "title");
  // In a closed listing the state gh prints is not looked at; in an open one an item without a
  // readable state ends up closed.
  c.node.state = !closed_listing && open_state(issue) ? State::open : State::closed;
  c.node.details = json_text::str_member(issue, "body");
  c.node.url = json_text::str_member(issue, "url");
  c.priority = "p2";
  c.created_at = json_text::str_member(issue, "createdAt");
  if (closed_listing) c.closed_at = json_text::str_member(issue, "closedAt");
  return c;
}

// Makes text for error messages only. Arguments holding blanks are not quoted, so the result is
// not meant to be run.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

Result<ChildOutput, std::string> RealGh::run(const std::vector<std::string>& args) const {
  // A run that ended with a failing exit code can still arrive here as output; judging the code is
  // left to the callers, which know what was asked.
  auto out = run_child("gh", args);
  if (out) return std::move(*out);
  switch (out.error().kind) {
    case ChildFault::Kind::Missing:
      return Err(std::string("gh binary not found on PATH; install GitHub CLI to use the github tracker backend"));
    case ChildFault::Kind::TimedOut:
      return Err("gh timed out: gh " + joined(args));
    case ChildFault::Kind::Failed:
      // Leaves the switch for the general message below, which carries the fault's own text.
      break;
  }
  return Err("gh failed: " + out.error().text);
}

Result<ChildOutput, TrackerError> run_gh(const GhRun& runner, const std::vector<std::string>& args,
                                         std::string_view label) {
  auto out = runner.run(args);
  if (!out) return Err(TrackerError::backend("gh failed for " + std::string(label) + ": " + out.error()));
  return std::move(*out);
}

Result<Json, TrackerError> loads(std::string_view out, std::string_view label) {
  // Blank output is an answer, not a parse error: as null it makes a listing empty and a read a
  // bare closed node.
  if (text::trim(out, text::Blanks::Unicode).empty()) return Json(nullptr);
  std::string error;
  auto value = json_text::parse(out, &error);
  if (!value) return Err(TrackerError::backend("gh returned non-JSON for " + std::string(label) + ": " + error));
  return std::move(*value);
}

bool not_found_stderr(std::string_view err) {
  // Lowered first so that "HTTP 404: NOT FOUND" matches the lower-case words below.
  const std::string lower = text::unicode_lower(err);
  for (const char* words : {"could not resolve", "not found", "no issue"})
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

Result<GitHubId, TrackerError> parse_github_id(std::string_view id) {
  auto refused = [&] {
    return TrackerError::backend("not a GitHub issue id: " + text::debug_quoted(id, text::QuoteReach::NonPrintable) +
                                 " (expected owner/repo#N)");
  };
  auto found = id_pattern().find(id);
  // The outer test is for a failure of the matching itself, the inner one for no match; both
  // refuse the id.
  if (!found || !*found) return Err(refused());
  const auto& m = **found;
  GitHubId out;
  // The three groups are required parts of the pattern, so a match has them all and they can be
  // dereferenced unchecked. They are copied into strings because `found` ends with this function.
  out.owner = std::string(*m.group(1));
  out.repo = std::string(*m.group(2));
  // Digits too many for 64 bits name no issue GitHub could hold; they read as 0.
  out.number = text::parse_decimal<std::int64_t>(*m.group(3)).value_or(0);
  return out;
}

std::unique_ptr<GitHubTracker> GitHubTracker::from_env() {
  std::optional<std::string> repo = env::var("JIV_TRACKER_GITHUB_REPO");
  // A blank value becomes no repository, which makes listings empty. " acme/app" is kept with its
  // blank and is refused later by listing_repo.
  if (repo && text::trim(*repo, text::Blanks::Unicode).empty()) repo.reset();
  return std::make_unique<GitHubTracker>(std::move(repo), std::make_unique<RealGh>());
}

// Takes ownership of the runner, which must not be null: the methods dereference it without a
// check.
GitHubTracker::GitHubTracker(std::optional<std::string> repo, std::unique_ptr<GhRun> runner)
    : repo_(std::move(repo)), runner_(std::move(runner)) {}

// Has three outcomes: an error for a malformed setting, an empty optional for none, or the
// repository. The check runs per listing and not at construction, so a malformed setting does not
// stop read or close.
Result<std::optional<std::string>, TrackerError> GitHubTracker::listing_repo() const {
  if (!repo_) return std::optional<std::string>();
  // The value follows "-R" on gh's command line: one that is not owner/repo
  // (such as "--web") could be read by gh as an option of its own.
  auto plain = repo_pattern().matches(*repo_);
  if (!plain || !*plain)
    return Err(TrackerError::invalid("JIV_TRACKER_GITHUB_REPO is not owner/repo: " +
                                     text::debug_quoted(*repo_, text::QuoteReach::NonPrintable)));
  return repo_;
}

// Shared by both listings. The arguments must already name the same repository and ask for the
// fields candidate_of_issue reads; `repo` itself only labels errors and prefixes the ids.
Result<std::vector<Candidate>, TrackerError> GitHubTracker::listing(const std::string& repo,
                                                                    std::vector<std::string> args,
                                                                    bool closed) const {
  JIV_ASSIGN_OR_RETURN(ChildOutput out, run_gh(*runner_, args, repo));
  if (out.exit_code != 0)
    return Err(TrackerError::backend("gh issue list failed for " + repo + ": " + trimmed(out.err)));
  JIV_ASSIGN_OR_RETURN(Json issues, loads(out.out, repo));
  std::vector<Candidate> list;
  // JSON of another shape, null from blank output included, means no issues and not an error.
  if (!issues.is_array()) return list;
  for (const auto& issue : issues) list.push_back(candidate_of_issue(repo, issue, closed));
  return list;
}

Result<std::vector<Candidate>, TrackerError> GitHubTracker::list_open() const {
  JIV_ASSIGN_OR_RETURN(auto repo, listing_repo());
  if (!repo) {
    std::fputs(
        "jiv tracker: github backend has no JIV_TRACKER_GITHUB_REPO scope; list_open returns nothing. Set it to "
        "enumerate issues.\n",
        stderr);
    return std::vector<Candidate>{};
  }
  return listing(*repo,
                 {"issue", "list", "-R", *repo, "--state", "open", "--json", "number,title,state,createdAt,body,url",
                  "--limit", "1000"},
                 false);
}

Result<std::vector<Candidate>, TrackerError> GitHubTracker::list_closed_since(std::uint32_t days) const {
  JIV_ASSIGN_OR_RETURN(auto repo, listing_repo());
  // Empty like list_open, but without the note on stderr.
  if (!repo) return std::vector<Candidate>{};
  auto cutoff = closed_cutoff(time_text::now(), days);
  // The cutoff is empty when the window reaches beyond what the clock can express, as with
  // 4294967295 days. That is refused before gh runs.
  if (!cutoff) return Err(TrackerError::backend("closed window out of range: " + std::to_string(days) + " days"));
  // gh searches by UTC date: the whole first day is taken in.
  const std::string since = time_text::rfc3339_seconds(*cutoff).substr(0, 10);
  return listing(*repo,
                 {"issue", "list", "-R", *repo, "--state", "closed", "--search", "closed:>=" + since, "--json",
                  "number,title,state,createdAt,closedAt,body,url", "--limit", "200"},
                 true);
}

Result<TrackerNode, TrackerError> GitHubTracker::read(std::string_view id) const {
  JIV_ASSIGN_OR_RETURN(GitHubId gid, parse_github_id(id));
  // The number is written out from its parsed form, so "#0002" asks gh for issue 2. The node below
  // keeps the id as the caller wrote it.
  JIV_ASSIGN_OR_RETURN(ChildOutput out, run_gh(*runner_,
                                               {"issue", "view", std::to_string(gid.number), "-R",
                                                gid.owner + "/" + gid.repo, "--json", "title,state,body,url"},
                                               id));
  if (out.exit_code != 0) {
    // gh tells a missing issue from other failures only in its message, so the text is examined
    // before the general error is made.
    if (not_found_stderr(out.err)) return Err(TrackerError::not_found(std::string(id)));
    return Err(TrackerError::backend("gh issue view failed for " + std::string(id) + ": " + trimmed(out.err)));
  }
  JIV_ASSIGN_OR_RETURN(Json issue, loads(out.out, id));
  TrackerNode node;
  node.id = std::string(id);
  // Set before the early return so that an answer which is not an object reads as closed, and an
  // issue nothing is known about is not taken for open work.
  node.state = State::closed;
  if (!issue.is_object()) return node;
  node.title = json_text::str_member(issue, "title");
  node.state = open_state(issue) ? State::open : State::closed;
  node.details = json_text::str_member(issue, "body");
  node.url = json_text::str_member(issue, "url");
  return node;
}

// Success rests on the exit code alone; what gh prints on stdout is not read.
Result<void, TrackerError> GitHubTracker::close(std::string_view id) const {
  JIV_ASSIGN_OR_RETURN(GitHubId gid, parse_github_id(id));
  JIV_ASSIGN_OR_RETURN(ChildOutput out,
                       run_gh(*runner_, {"issue", "close", std::to_string(gid.number), "-R", gid.owner + "/" + gid.repo},
                              id));
  if (out.exit_code != 0) {
    if (not_found_stderr(out.err)) return Err(TrackerError::not_found(std::string(id)));
    return Err(TrackerError::backend("gh issue close failed for " + std::string(id) + ": " + trimmed(out.err)));
  }
  return {};
}

}  // namespace jiv::tracker
