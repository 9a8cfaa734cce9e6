/*
 * Judges whether a backlog node, and optionally its plan, still fits what is on origin/main in the
 * local git repository. run parses the words and calls run_report, which has freshness_report
 * build one JSON report, emits an event from it and prints it. The premise verdict is drawn from
 * the node's row, the plan verdict from the sha and the backticked paths in the plan file.
 * Something that could not be measured is mostly reported as a verdict beginning with
 * "unmeasured:" and not as an error exit.
 */
#include "backlog/freshness/freshness.h"

#include <algorithm>
#include <cstdio>

#include "backlog/note_stale/note_stale.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::freshness {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: jiv backlog freshness <node> [--plan <path>] [--json] [--graph <path>]";
constexpr const char* kName = "jiv-agents backlog freshness";
// Every git read here is of local refs; one that does not answer within this is
// counted as failed, with the verdict a failed command gives.
constexpr std::uint64_t kGitTimeoutSecs = 10;
// The ref as last fetched. Nothing here fetches, so the verdicts are only as recent as that.
constexpr const char* kMain = "origin/main";

std::optional<std::string> str_member(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json premise(std::string_view verdict, std::string_view evidence) {
  Json out = Json::object();
  out["verdict"] = std::string(verdict);
  out["evidence"] = std::string(evidence);
  return out;
}

// since is null when there is no recorded sha to name.
Json plan_object(std::string_view verdict, const std::optional<std::string>& since, std::string_view evidence) {
  Json out = Json::object();
  out["verdict"] = std::string(verdict);
  out["since"] = since ? Json(*since) : Json(nullptr);
  out["evidence"] = std::string(evidence);
  return out;
}

// Bytes of characters outside ASCII are not accepted and so end a path.
bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// Lines as the plan's front matter is read: split at LF, one trailing CR dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A line feed at the very end opens no further line, so "a" and "b", both ended, give two views.
  // The views point into text and must not outlive it.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string refs_text(std::string_view output) { return text::join(prs_in_subjects(output), ","); }

// With the refs #12 and #15 the line reads "src/a.cpp (#12,#15)".
std::string path_line(const std::string& path, const std::vector<std::string>& refs) {
  return refs.empty() ? path : path + " (" + text::join(refs, ",") + ")";
}

// `created_at` as git's --since takes it: RFC 3339 text as written, an
// offset-less stamp as its UTC instant with "+00:00".
std::optional<std::string> since_of(const Json& row) {
  auto created = str_member(row, "created_at");
  if (!created) return std::nullopt;
  std::string_view t = text::trim(*created);
  if (time_text::parse_rfc3339(t)) return std::string(t);
  if (auto instant = note_stale::parse_instant(t)) return time_text::rfc3339_shortest(*instant);
  return std::nullopt;
}

std::string short_sha(std::string_view sha) { return std::string(sha.substr(0, 9)); }

}  // namespace

// Runs git in dir and returns its trimmed output. Failing to start, running out of time and a
// failing exit code all give nullopt, while success without output gives an empty string. Callers
// asking whether some commit exists must therefore test for both.
std::optional<std::string> git_out(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", std::move(argv)), kGitTimeoutSecs);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(run->out)));
}

// If git fails the set is empty, so the verdicts find no cited path in it and answer unmeasured.
std::set<std::string> tracked_at(const fs::path& dir, std::string_view commit) {
  std::set<std::string> out;
  auto listing = git_out(dir, {"ls-tree", "-r", "--name-only", std::string(commit)});
  if (!listing) return out;
  for (std::string_view line : lines_of(*listing))
    if (!line.empty()) out.emplace(line);
  return out;
}

// Cuts text into runs of path characters and keeps those with a slash inside. From "see
// /src/a.cpp." comes src/a.cpp, with the leading slash skipped and the full stop cut, while a lone
// README.md is passed over. Whether a token is a real path is not decided here; the verdicts keep
// those that git tracks.
std::vector<std::string> path_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!token_char(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view cand = text.substr(i, end - i);
    while (!cand.empty() && (cand.back() == '.' || cand.back() == '/')) cand.remove_suffix(1);
    const auto slashes = static_cast<std::size_t>(std::count(cand.begin(), cand.end(), '/'));
    if (slashes >= 1 && cand.size() > slashes + 1) out.emplace_back(cand);
    i = end;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Collects words that start with # and go on in digits only, in order of first appearance. "Merge
// pull request #12 from x" gives #12; "(#12)" does not, because the word starts with a
// parenthesis.
std::vector<std::string> prs_in_subjects(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !blank(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (word.empty() || word[0] != '#') continue;
    if (!std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
  }
  return out;
}

// Reads one line of git's --name-status output. "R100", old path, new path, parted by tabs, gives
// status R and the old path; the similarity score is dropped. A line without a tab or with another
// status letter gives nullopt. prs starts empty and is filled by plan_verdict.
std::optional<PathChange> parse_diff_line(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0) return std::nullopt;
  const char status = line[0];
  if (status != 'A' && status != 'C' && status != 'D' && status != 'M' && status != 'R') return std::nullopt;
  std::string_view rest = line.substr(tab + 1);
  // For a rename or copy the second field is the old path: the one the plan cited.
  return PathChange{std::string(rest.substr(0, rest.find('\t'))), status, {}};
}

// Compares two trees, not the commits between them, so a path that was changed and then restored
// does not appear. Git sees only the listed paths here: a rename to a path outside the list shows
// up as a deletion.
std::vector<PathChange> diff_against_main(const fs::path& dir, std::string_view sha,
                                          const std::vector<std::string>& paths) {
  std::vector<std::string> args{"diff", "--name-status", "-M", std::string(sha), kMain, "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<PathChange> out;
  auto diff = git_out(dir, args);
  if (!diff) return out;
  for (std::string_view line : lines_of(*diff))
    if (auto change = parse_diff_line(line)) out.push_back(std::move(*change));
  return out;
}

// Checks the form only, 4 to 40 hexadecimal digits; whether such a commit exists is asked of git
// afterwards.
bool sha_form_ok(std::string_view sha) {
  return sha.size() >= 4 && sha.size() <= 40 && std::all_of(sha.begin(), sha.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Looks for main_sha in the front matter, up to the closing fence or, without one, the end of the
// text. The line main_sha: "0123abc" gives 0123abc.
std::optional<std::string> recorded_sha(std::string_view plan_text) {
  std::vector<std::string_view> lines = lines_of(plan_text);
  // The opening fence must be a whole line, ended by a line feed.
  const auto first_nl = plan_text.find('\n');
  if (lines.empty() || lines[0] != "---" || first_nl == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    std::string_view line = text::trim(lines[i]);
    constexpr std::string_view kKey = "main_sha:";
    // Indentation is not read, so a key nested under another counts too.
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = text::trim(text::trim(lines[i]).substr(kKey.size()));
    value = strip_all(strip_all(value, '"'), '\'');
    // A key with an empty value does not end the search; a later one may still answer.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Compares the paths the plan cites, as they stood at its recorded sha, with origin/main. The
// steps build on each other: a usable sha, then the tree at that sha, then the cited paths in it,
// then their changes. The first step that comes up empty ends in an unmeasured verdict.
Json plan_verdict(const fs::path& dir, std::string_view plan_text) {
  auto sha = recorded_sha(plan_text);
  if (!sha) return plan_object("unmeasured:no code_index.main_sha", std::nullopt, "the plan records no main sha");
  const std::string since = short_sha(*sha);
  // The sha is plan text: only a hexadecimal object name may reach git, so a
  // value like "--output=<file>" is never read as an option.
  if (!sha_form_ok(*sha) || !git_out(dir, {"rev-parse", "--verify", *sha + "^{commit}"}))
    return plan_object("unmeasured:sha not a local commit", since, *sha + " is not resolvable locally");
  // Cited paths are looked up in the old tree and not in today's, or a path deleted since would go
  // unnoticed.
  const std::set<std::string> tracked = tracked_at(dir, *sha);

  std::vector<std::string> cited;
  std::size_t segment = 0;
  std::size_t at = 0;
  // Text with `src/a.cpp` in the middle splits into segments 0, 1 and 2, and only number 1 is
  // scanned. A block fenced by three backticks also lands on an odd number, since the three marks
  // enclose two empty segments. The bound includes the end of the text, so a closing backtick
  // there still leaves a last, empty segment.
  while (at <= plan_text.size()) {
    auto tick = plan_text.find('`', at);
    std::string_view part = plan_text.substr(at, tick == std::string_view::npos ? std::string_view::npos : tick - at);
    // The odd segments between backticks are the spans; after an unbalanced last
    // backtick the rest of the text is one.
    if (segment % 2 == 1)
      for (auto& t : path_tokens(part))
        if (tracked.count(t)) cited.push_back(std::move(t));
    if (tick == std::string_view::npos) break;
    at = tick + 1;
    ++segment;
  }
  // path_tokens removes duplicates within one span only; the same path may be cited in several.
  std::sort(cited.begin(), cited.end());
  cited.erase(std::unique(cited.begin(), cited.end()), cited.end());
  if (cited.empty())
    return plan_object("unmeasured:no cited path exists at the sha", since,
                       "no backticked path matches the recorded tree");

  std::vector<PathChange> changes = diff_against_main(dir, *sha, cited);
  // One path that is gone outweighs the rest: the verdict is void even if others merely changed,
  // and no log is read then.
  std::vector<std::string> gone;
  for (const auto& c : changes)
    if (c.status == 'D' || c.status == 'R') gone.push_back(c.path);
  if (!gone.empty()) return plan_object("void", since, "deleted or renamed on main: " + text::join(gone, ", "));

  std::vector<std::string> lines;
  // If the log cannot be read, the path is still listed as changed, just without its pull
  // requests.
  for (auto& c : changes) {
    if (auto log = git_out(dir, {"log", "--first-parent", "--format=%s", *sha + ".." + kMain, "--", c.path}))
      c.prs = prs_in_subjects(*log);
    lines.push_back(path_line(c.path, c.prs));
  }
  if (!lines.empty()) return plan_object("drifted", since, "changed since " + since + ": " + text::join(lines, ", "));
  return plan_object("fresh", since, "no cited path changed since " + since);
}

// Goes from the cheapest evidence to the dearest, and the first that settles the matter wins: the
// node's status, a merge that names the node, then changes to the paths its text cites.
Json premise_verdict(const fs::path& dir, std::string_view node_id, const Json& row) {
  const std::string status = str_member(row, "status").value_or("");
  // The node's own status settles it without asking git.
  if (status == "in_review") return premise("partly_shipped", "node status in_review");
  if (status == "done" || status == "superseded") return premise("shipped", "node status " + status);
  // The git reads below use this resolved sha and not the ref's name, so they agree with each
  // other even if the ref moves meanwhile.
  auto main = git_out(dir, {"rev-parse", "--verify", std::string(kMain) + "^{commit}"});
  if (!main) return premise("unmeasured:no origin/main", "git could not resolve origin/main");

  const std::string id(node_id);
  // The pattern looks for the id between a slash and a dash, as in a branch name like
  // x/ab-12ab34cd-fix-login. The dash keeps a shorter id such as ab-12 from matching a longer one.
  auto merges = git_out(dir, {"log", "--first-parent", "--grep", "/" + id + "-", "--format=%s", *main});
  if (merges && !merges->empty())
    return premise("partly_shipped", "a merge on main names " + id + "- (" + refs_text(*merges) + ")");

  const std::set<std::string> tracked = tracked_at(dir, *main);
  // Joined with a space below, so the end of one field and the start of the next cannot run
  // together into one path.
  std::vector<std::string> parts;
  for (const char* key : {"title", "details", "dispatch_brief"})
    if (auto s = str_member(row, key)) parts.push_back(*s);
  std::vector<std::string> cited;
  for (auto& t : path_tokens(text::join(parts, " ")))
    if (tracked.count(t)) cited.push_back(std::move(t));
  if (cited.empty()) return premise("unmeasured:no cited repo path", "no cited path exists on main");

  auto since = since_of(row);
  if (!since) return premise("unmeasured:created_at unreadable", "no comparable created_at");
  std::vector<std::string> lines;
  // One log per path, so that each line carries only the pull requests that touched that path.
  for (const auto& path : cited) {
    auto log = git_out(dir, {"log", "--first-parent", "--format=%s", "--since", *since, *main, "--", path});
    if (log && !log->empty()) lines.push_back(path_line(path, prs_in_subjects(*log)));
  }
  if (!lines.empty()) return premise("changed", "changed since " + *since + ": " + text::join(lines, ", "));
  return premise("holds", std::to_string(cited.size()) + " cited path(s) exist, none changed since " + *since);
}

// An empty node is the only error; other trouble is put into the report. The node's own id, when
// its row is found, replaces the reference as typed.
Result<Json, std::string> freshness_report(const fs::path& graph, const fs::path& dir, std::string_view node,
                                           const std::optional<fs::path>& plan) {
  if (node.empty()) return Err(std::string("needs <node>"));
  graph_store::Rows rows;
  // A connection or query that fails leaves rows empty, and the premise then reads "node not
  // found". Archived rows are included, so an archived node can be judged too.
  if (auto conn = backlog::read_connection(graph)) {
    backlog::RowQuery q;
    q.filter.id_in = std::vector<std::string>{std::string(node)};
    q.include_archived = true;
    if (auto got = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal)) rows = std::move(*got);
  }
  // Points into rows, which must stay untouched while row is in use.
  const Json* row = graph_get::find_entry(rows, node);
  const std::string id = row ? str_member(*row, "id").value_or(std::string(node)) : std::string(node);

  Json report = Json::object();
  report["node"] = id;
  // An empty string stands for an origin/main that could not be resolved.
  report["main_sha"] = git_out(dir, {"rev-parse", "--verify", std::string(kMain) + "^{commit}"}).value_or("");
  report["premise"] = row ? premise_verdict(dir, id, *row) : premise("unmeasured:node not found", "no row in the graph");
  if (!plan) {
    report["plan"] = nullptr;
    return report;
  }
  auto text = safe_read::read_regular(*plan, safe_read::kStateDocCap);
  // Stays empty for a good file. Otherwise the reason becomes part of the plan verdict, and the
  // premise already worked out is kept.
  std::string error;
  if (!text)
    error = text.error().reason;
  else if (!text::valid_utf8(*text))
    error = "stream did not contain valid UTF-8";
  if (!error.empty()) {
    report["plan"] = plan_object("unmeasured:plan unreadable (" + error + ")", std::nullopt,
                                 "the plan file could not be read");
    return report;
  }
  // The notes are an extra: if their report fails, the plan verdict goes out without that key.
  Json verdict = plan_verdict(dir, *text);
  // The reference goes on as typed: the notes report resolves it itself.
  if (auto notes = note_stale::stale_report(graph, node, *plan)) verdict["notes"] = std::move(*notes);
  report["plan"] = std::move(verdict);
  return report;
}

// Gives, for example, "plan: fresh - no cited path changed since 0123abc". The dash is left out
// when there is no evidence text.
std::string line_of(const Json& verdict, std::string_view label) {
  std::string out(label);
  out += ": ";
  auto v = verdict.find("verdict");
  out += v != verdict.end() && v->is_string() ? v->get<std::string>() : "unmeasured:no verdict";
  auto e = verdict.find("evidence");
  if (e != verdict.end() && e->is_string() && !e->get_ref<const std::string&>().empty())
    out += " - " + e->get<std::string>();
  return out;
}

// Returns 0 once a report was made, whatever its verdicts say; 2 is for an external backend or a
// report that could not be built. Callers that need the verdict must read the output.
int run_report(const fs::path& graph, const fs::path& dir, std::string_view node, const std::optional<fs::path>& plan,
               bool json, const std::optional<fs::path>& events) {
  if (graph_get::external_backend_selected()) {
    std::fprintf(stderr,
                 "%s: the graph store is not the authoritative backend under the selected external tracker\n", kName);
    return 2;
  }
  auto report = freshness_report(graph, dir, node, plan);
  if (!report) {
    std::fprintf(stderr, "%s: %s\n", kName, text::visible_controls(report.error()).c_str());
    return 2;
  }
  const Json& r = *report;
  // Only the verdicts go into the event, not the evidence. A failed emit is a warning and changes
  // neither the output nor the exit code.
  if (events) {
    Json data = Json::object();
    data["node"] = r["node"];
    data["main_sha"] = r["main_sha"];
    data["premise"] = r["premise"]["verdict"];
    data["plan"] = r["plan"].is_null() ? Json(nullptr) : r["plan"]["verdict"];
    auto sent = events::EventEmitter(*events, "backlog").emit_fields("backlog_freshness_verdict", std::move(data));
    if (!sent)
      std::fprintf(stderr, "%s: WARNING: event emit failed: %s\n", kName,
                   text::visible_controls(sent.error().message()).c_str());
  }
  std::string out;
  if (json) {
    out = json_text::compact_dumps(r) + "\n";
  } else {
    // Evidence carries commit subjects and paths: controls shown, never sent raw.
    out = text::visible_controls(line_of(r["premise"], "premise")) + "\n";
    // The plan is null when none was asked for, and its line is then left out.
    if (!r["plan"].is_null()) out += text::visible_controls(line_of(r["plan"], "plan")) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Exactly one node is required and may stand before or after the options. A repeated --plan or
// --graph keeps its last value.
int run(const std::vector<std::string>& words) {
  std::optional<std::string> node;
  std::optional<fs::path> plan;
  std::optional<fs::path> graph;
  bool json = false;
  auto usage = [] {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") {
      json = true;
    } else if (w == "--plan" || w == "--graph") {
      if (i + 1 == words.size()) return usage();
      (w == "--plan" ? plan : graph) = fs::path(words[++i]);
    } else if (w.rfind("--", 0) == 0) {
      return usage();
    } else if (node) {
      return usage();
    } else {
      node = w;
    }
  }
  if (!node) return usage();
  std::error_code ec;
  // Git runs in the current directory, so the command judges the repository it is started in.
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  // The environment variable wins over the path worked out from the directory. One of the two is
  // passed on in any case, so a run from here tries to emit the event.
  fs::path events;
  if (auto set = env::var("JIV_EVENTS_PATH"))
    events = *set;
  else
    events = paths::events_path(dir);
  return run_report(graph.value_or(graph_get::default_graph_path()), dir, *node, plan, json, events);
}

}  // namespace jiv::backlog::freshness
