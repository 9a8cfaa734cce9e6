/*
 * Lists a repository's pull requests as one JSON array on standard output, with notes on standard
 * error. run_pr_list gathers the directory and HOME into a ListEnv, and list_prs does the rest: it
 * checks the arguments, takes the repository from --repo or from git's origin remote, pages
 * through the REST listing with gh, and shapes each element with pr_row. bind then marks the open
 * rows with their graph node. Failures in list_prs leave through fail as an error object and an
 * exit code, while a failed graph read is only noted on the rows.
 */
#include "pr/list/pr_list.h"

#include <ostream>

#include <fmt/format.h>

#include "backlog/pr_url/pr_url.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "board/prs/binding_verdicts.h"
#include "board/scope/scope.h"
#include "board/budget/run.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::pr_list {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Together with the page size this caps a listing at 20 * 100 = 2000 rows.
constexpr int kPages = 20;
constexpr std::size_t kPageSize = 100;
constexpr uint64_t kPageLimitSecs = 30;
// The listing's own bound on the remote read; a hung git must not hold the verb.
constexpr uint64_t kGitLimitSecs = 30;
constexpr const char* kUsage = "usage: pr-heal list [--state open|closed|all] [--repo owner/repo]; got ";

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The URL without its user information, so an error never shows a token.
std::string without_user(const std::string& url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos || scheme > at) return url;
  if (url.find('/', scheme + 3) < at) return url;
  return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// Gives null for a non-object as well as for a missing key, so callers can look into values of
// unknown shape. The pointer leads into `v` and must not outlive it.
const Json* at(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value at "/{side}/repo/full_name", when every step is an object key.
const Json* full_name(const Json& e, const char* side) {
  const Json* s = at(e, side);
  const Json* repo = s ? at(*s, "repo") : nullptr;
  return repo ? at(*repo, "full_name") : nullptr;
}

// Maps one REST element to the output's field names. Number, title, head ref and URL are required,
// and list_prs gives up the whole listing when one is absent; the other fields have fallbacks.
std::optional<Json> pr_row(const Json& e) {
  const Json* title = at(e, "title");
  const Json* head = at(e, "head");
  const Json* ref = head ? at(*head, "ref") : nullptr;
  const Json* url = at(e, "html_url");
  if (!json_text::i64_member(e, "number") || !title || !title->is_string() || !ref || !ref->is_string() || !url ||
      !url->is_string())
    return std::nullopt;
  std::string state = "UNKNOWN";
  // The REST API reports a merged pull request as "closed", so merged_at has to be looked at first
  // or MERGED would come out as CLOSED.
  const Json* merged = at(e, "merged_at");
  const Json* api_state = at(e, "state");
  if (merged && !merged->is_null())
    state = "MERGED";
  else if (api_state && api_state->is_string() && *api_state == "closed")
    state = "CLOSED";
  else if (api_state && api_state->is_string() && *api_state == "open")
    state = "OPEN";
  const Json* head_repo = full_name(e, "head");
  const Json* base_repo = full_name(e, "base");
  // Both names must be present and equal. A head repository that is null, as for a deleted fork,
  // therefore counts as cross-repository.
  const bool same = head_repo && base_repo && head_repo->is_string() && base_repo->is_string() && *head_repo == *base_repo;
  const Json* body = at(e, "body");
  Json row = Json::object();
  row["number"] = *json_text::i64_member(e, "number");
  row["state"] = state;
  row["title"] = *title;
  row["headRefName"] = *ref;
  row["isCrossRepository"] = !same;
  row["url"] = *url;
  // Kept for the verdicts that bind asks for; list_prs removes it before printing.
  row["body"] = body && body->is_string() ? *body : Json("");
  return row;
}

std::string source_text(const fs::path& cwd, const std::optional<std::string>& home) {
  const std::string dir = cwd.string();
  if (home && !home->empty() && *home != "/" && text::valid_utf8(*home)) {
    if (dir == *home) return "origin of ~; pass --repo owner/repo to choose";
    // The added slash stops a home of /home/a from matching /home/ab; /home/a/x is shown as ~/x.
    if (dir.starts_with(*home + "/"))
      return fmt::format("origin of ~/{}; pass --repo owner/repo to choose", dir.substr(home->size() + 1));
  }
  return fmt::format("origin of {}; pass --repo owner/repo to choose", dir);
}

}  // namespace

// The message goes into the JSON output and the list of notes stays empty. list_prs uses code 2
// for bad arguments and 4 for failures of the directory, git or gh.
ListOutcome fail(int code, const std::string& message) {
  Json obj = Json::object();
  obj["error"] = message;
  return ListOutcome{json_text::compact_dumps(obj, false), {}, code};
}

Result<std::string, std::string> origin_slug(const fs::path& cwd, const std::string& git) {
  bounded_cmd::Command cmd(git, {"remote", "get-url", "origin"});
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitLimitSecs);
  // A git that gave no result, one that ran out of time and one that exited with an error are told
  // apart, so the message names the real cause.
  if (!run) return Err("git: " + run.error().message());
  if (run->timed_out) return Err(fmt::format("git remote get-url origin timed out after {}s", kGitLimitSecs));
  if (!run->success()) {
    if (run->err.find("No such remote") != std::string::npos) return Err(std::string("no origin remote"));
    // Otherwise the first line of git's error output that is not blank becomes the message, with a
    // fixed text when there is none.
    std::string_view rest = run->err;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, nl));
      if (!line.empty()) return Err(std::string(line));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return Err(std::string("git remote get-url origin failed"));
  }
  const std::string url(text::trim(run->out));
  // The one rule of the system for a remote's owner/repo; the listing's slug is lower case.
  if (auto slug = backlog::pr_link::slug_from_remote(url)) return lower(*slug);
  return Err("origin is not a github remote: " + without_user(url));
}

void bind(std::vector<Json>& rows, const fs::path&) {
  // These point into `rows`, so the vector must not grow or be reordered while they are in use.
  std::vector<Json*> open;
  for (auto& row : rows)
    if (const Json* state = at(row, "state"); state && state->is_string() && *state == "OPEN") open.push_back(&row);
  // Without an open row there is nothing to bind, and the graph is not read.
  if (open.empty()) return;

  const fs::path graph = org_board::scope::graph_json_path();
  // Called on the spot, so that a failed connection and a failed query end in the same error
  // branch below.
  auto nodes = [&]() -> Result<std::vector<Json>, graph_store::StoreError> {
    auto conn = backlog::read_connection(graph);
    if (!conn) return Err(graph_store::StoreError::sqlite(conn.error()));
    backlog::RowQuery q;
    q.fields = std::vector<std::string>{"id",           "slug",   "status",  "completed_at", "superseded_by",
                                        "pr_number",    "pr_url", "additional_prs"};
    auto read = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
    if (!read) return Err(graph_store::StoreError::sqlite(read.error()));
    return std::vector<Json>(read->begin(), read->end());
  }();
  if (!nodes) {
    const std::string text = "graph binding read failed: " + nodes.error().message();
    // The listing still succeeds; each open row carries the reason in place of a binding.
    for (Json* row : open) (*row)["node_binding_error"] = text;
    return;
  }

  std::vector<Json> open_rows;
  open_rows.reserve(open.size());
  for (const Json* row : open) open_rows.push_back(*row);
  for (const auto& v : org_board::prs::pr_binding_verdicts(open_rows, *nodes)) {
    for (Json* row : open) {
      // Verdicts are matched back by number, because they were computed on copies. The first open
      // row with that number takes the verdict, and a row that gets none has no binding fields.
      if (json_text::i64_member(*row, "number") != v.pr_number) continue;
      (*row)["node_id"] = v.node_id ? Json(*v.node_id) : Json(nullptr);
      (*row)["node_binding"] = v.verdict;
      if (v.detail) (*row)["node_binding_detail"] = *v.detail;
      break;
    }
  }
}

// Arguments are checked before git runs, and the repository is settled before gh runs, so a bad
// call costs no remote read. A failure on a later page drops the rows already collected: the
// caller gets the full result or an error, never part of a listing with an error.
ListOutcome list_prs(const std::vector<std::string>& args, const ListEnv& env) {
  if (!env.cwd) return fail(4, "could not resolve owner/repo: " + env.cwd.error());
  const fs::path& cwd = *env.cwd;
  std::string state = "open";
  std::optional<std::string> repo;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // Arguments are read in pairs, so a flag in last place has no value and is refused. When a
    // flag is repeated, the last value wins.
    if ((args[i] != "--repo" && args[i] != "--state") || i + 1 == args.size()) return fail(2, kUsage + args[i]);
    if (args[i] == "--repo")
      repo = args[i + 1];
    else
      state = args[i + 1];
  }
  if (state != "open" && state != "closed" && state != "all") return fail(2, "--state must be open, closed, or all");
  // The value goes into a REST path: only an owner/repo slug may.
  if (repo && !backlog::pr_link::is_repo_slug(*repo)) return fail(2, kUsage + *repo);
  std::string source = "--repo";
  if (!repo) {
    auto slug = origin_slug(cwd, env.git);
    if (!slug) return fail(4, "could not resolve owner/repo: " + slug.error());
    repo = *slug;
    // Only a repository taken from origin names the directory it came from in the closing note,
    // with a hint to use --repo.
    source = source_text(cwd, env.home);
  }

  std::vector<Json> rows;
  ListOutcome done;
  for (int page = 1; page <= kPages; ++page) {
    auto run = org_board::budget::run_with_timeout_full(
        {env.gh, "api", fmt::format("repos/{}/pulls?state={}&per_page={}&page={}", *repo, state, kPageSize, page)},
        cwd, std::chrono::seconds(kPageLimitSecs));
    if (!run) {
      const std::string reason = run.error().timed_out
                                     ? fmt::format("timed out after {}s", kPageLimitSecs)
                                     : run.error().message;
      return fail(4, fmt::format("gh api pulls list page {} failed: {}", page, reason));
    }
    auto parsed = json_text::parse(run->out);
    if (!parsed) return fail(4, fmt::format("gh api pulls list page {} returned non-JSON", page));
    if (!parsed->is_array()) return fail(4, fmt::format("gh api pulls list page {} returned a non-array", page));
    for (const auto& e : *parsed) {
      auto row = pr_row(e);
      if (!row) return fail(4, fmt::format("gh api pulls list page {} carried a malformed row", page));
      rows.push_back(std::move(*row));
    }
    // A page that is not full is the last one: 100 rows and then 37 stop after page 2, while
    // exactly 100 rows take a second, empty page to find the end.
    if (parsed->size() < kPageSize) break;
    // Reached only when page 20 is full as well. The listing may end right there, so the note says
    // "possibly" and the rows are still returned.
    if (page == kPages) done.err.push_back(fmt::format("pr list: listing possibly truncated after {} rows", rows.size()));
  }

  bind(rows, cwd);
  Json out = Json::array();
  for (auto& row : rows) {
    // Must follow bind, which passes whole rows on to the verdicts.
    row.erase("body");
    out.push_back(std::move(row));
  }
  done.err.push_back(fmt::format("pr list: {} ({}), {} rows", *repo, source, out.size()));
  done.out = json_text::compact_dumps(out, false);
  return done;
}

int run_pr_list(const std::vector<std::string>& args) {
  ListEnv env;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The error is handed on in the environment, so that list_prs reports it like its other
  // failures, with code 4.
  if (ec)
    env.cwd = Err(ec.message());
  else
    env.cwd = cwd;
  env.home = env::var("HOME");
  const ListOutcome outcome = list_prs(args, env);
  std_streams::out() << outcome.out << '\n';
  // Flushed before the notes are written, so the JSON comes first when both streams go to one
  // terminal.
  std_streams::out().flush();
  for (const auto& line : outcome.err) std_streams::err() << line << '\n';
  return outcome.code;
}

}  // namespace jiv::pr_list
