/*
 * Works out when open phase entries in the graph ended and writes those ends back. The end of a
 * ship entry comes from the caller or from the node's pull request, read through git for merged
 * ones and through gh for closed ones; the end of a think, blueprint or review entry comes from a
 * stamp function asked by session id. The closings read the graph first, collect their plan in
 * memory and write last, so an empty plan writes nothing. A node whose pull request cannot be
 * looked up just drops out of the plan, while trouble with the graph is returned as Failure pairs.
 */
#include "gc/phase_close/phase_close.h"

#include <sys/wait.h>

#include <cctype>
#include <map>
#include <functional>
#include <set>
#include <string>

#include "base/text/lines.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_adopt.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_store.h"
#include "graph/store/graph_db.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::phase_close {

namespace {

using json_text::Json;

// The bound is handed to each program on its own, so closed_time, which runs git and then gh, can
// spend it twice for one node.
constexpr std::uint64_t kTimeoutSecs = 30;

// Gives the output only of a program that exited by itself with status 0. WIFEXITED is tested
// first because WEXITSTATUS has no meaning for a process ended by a signal. Callers cannot tell
// the kinds of failure apart; they all arrive as nullopt.
std::optional<std::string> run(const std::string& program, std::vector<std::string> args, const std::string& cwd) {
  auto out = loopcheck::bounded_run::bounded_read(program, args, cwd, "gc-sweep", std::chrono::seconds(kTimeoutSecs));
  if (!out || !WIFEXITED(out->status) || WEXITSTATUS(out->status) != 0) return std::nullopt;
  return out->out;
}

// Reads decimal digits after at most one "+": "+42" gives 42. The emptiness test follows the
// removal of the sign, so a lone "+" is no number.
std::optional<std::uint64_t> pr_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both builtins store into n and return true on overflow, so 99999999999999999999, which is
    // above the 64-bit limit, gives no number instead of a wrapped one that could name another
    // pull request.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

// Goes from the checkout's origin URL to "owner/name", asks the GitHub API for the pull request
// and reads its closing time. Any step that fails gives nullopt, and the caller then leaves the
// node open.
std::optional<std::string> closed_time(const std::string& cwd, std::uint64_t pr) {
  auto url = run("git", {"remote", "get-url", "origin"}, cwd);
  if (!url) return std::nullopt;
  auto repo = github_repo(*url);
  if (!repo) return std::nullopt;
  auto body = run("gh", {"api", "repos/" + *repo + "/pulls/" + std::to_string(pr)}, cwd);
  if (!body) return std::nullopt;
  auto v = json_text::parse(*body);
  if (!v || !v->is_object()) return std::nullopt;
  // Merged after all: its end is the merge commit's, which a later sweep learns.
  if (auto m = v->find("merged_at"); m != v->end() && m->is_string()) return std::nullopt;
  auto c = v->find("closed_at");
  if (c == v->end() || !c->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(c->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // The stamp is rewritten in UTC: "2025-03-02T04:05:06+02:00" becomes "2025-03-02T02:05:06Z".
  return time_text::rfc3339_seconds(*t);
}

// "." and ".." consist of allowed characters but would change the meaning of the API path the part
// is put into, so they are refused by name. The cast to unsigned char is needed because isalnum is
// undefined for negative values.
bool repo_part(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<std::string> github_repo(std::string_view url) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  // No two prefixes can match the same URL, so at most one sets rest. It stays empty for another
  // host, a local path or a bare prefix.
  std::string_view rest;
  for (std::string_view prefix : {"https://github.com/", "ssh://git@github.com/", "git@github.com:"})
    if (url.starts_with(prefix)) rest = url.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The split is at the first slash, so "acme/app/extra" leaves "app/extra" as the name, and
  // repo_part refuses it for the slash.
  std::string_view owner = rest.substr(0, slash), name = rest.substr(slash + 1);
  if (!repo_part(owner) || !repo_part(name)) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

bool open_ship(const Json& row) {
  auto s = row.find("sessions");
  if (s == row.end() || !s->is_array()) return false;
  for (const auto& rec : *s) {
    if (!rec.is_object()) continue;
    auto p = rec.find("phase");
    if (p == rec.end() || *p != "ship") continue;
    auto e = rec.find("ended_at");
    // One open entry decides for the whole row, even when an ended ship entry stands beside it.
    // The type is tested before get_ref, which throws on anything but a string.
    if (e == rec.end() || !e->is_string() || e->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

std::vector<Failure> end_ship(const std::filesystem::path& graph_path, const std::vector<ShipPlan>& plans) {
  std::vector<backlog::api::PhaseEndItem> items;
  items.reserve(plans.size());
  for (const auto& p : plans) items.push_back({p.node_id, p.ended_at, p.reason});
  // The batch goes out in a single call, so an error cannot be pinned to one node and is reported
  // under "*".
  auto ended = backlog::api::phase_end(graph_path, "ship", items);
  if (!ended) return {{"*", "ship rows: " + ended.error().message()}};
  return {};
}

std::vector<Failure> close_ship_rows_at(const std::filesystem::path& graph_path, const std::vector<ShipEnd>& ends,
                                        const std::string& reason) {
  if (ends.empty()) return {};
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return {{"*", "graph unreadable"}};
  backlog::RowQuery query;
  query.fields = std::vector<std::string>{"id", "sessions", "cwd", "pr_number", "merge_status"};
  auto rows = backlog::query_rows(*conn, query, backlog::RowReadMode::Normal);
  // The store's own text is dropped: the caller journals one failure for the
  // whole step, and the graph's trouble is journaled by its own readers.
  if (!rows) return {{"*", "graph unreadable"}};
  // Holds the ids whose ship phase is open as the graph is read. It is not updated while the plans
  // are built, so a node named twice in ends gets two plans, passed on in the order given.
  std::set<std::string> open;
  for (const auto& row : *rows) {
    if (!row.is_object() || !open_ship(row)) continue;
    if (auto id = row.find("id"); id != row.end() && id->is_string()) open.insert(id->get<std::string>());
  }
  std::vector<ShipPlan> plans;
  for (const auto& [node, at] : ends)
    if (open.count(node)) plans.push_back({node, at, reason});
  if (plans.empty()) return {};
  return end_ship(graph_path, plans);
}

// Tries the merge form first and falls back to the trailing "(#N)" when that form does not apply.
std::optional<std::uint64_t> subject_pr_number(std::string_view subject) {
  constexpr std::string_view kMerge = "Merge pull request #";
  // kMerge is 20 characters long, so the substr below starts at the end of the subject at the
  // latest.
  if (subject.size() >= 20 && subject.starts_with(kMerge)) {
    std::string_view rest = subject.substr(kMerge.size());
    // Once a space follows the prefix, the text before it decides alone: "Merge pull request #x
    // branch" gives nothing and the "(#N)" form is not tried. Without a space the search goes on
    // below.
    if (std::size_t sp = rest.find(' '); sp != std::string_view::npos) return pr_number(rest.substr(0, sp));
  }
  if (!subject.ends_with(')')) return std::nullopt;
  // The last "(#" counts, so "fix (#12) and more (#57)" gives 57.
  std::size_t open = subject.rfind("(#");
  if (open == std::string_view::npos) return std::nullopt;
  // Takes what lies between "(#" and the final ")". In "subject (#57)" the size is 13 and open is
  // 8, so 2 characters are read from position 10. The ")" always comes after the "(#", so the
  // length cannot drop below zero.
  return pr_number(subject.substr(open + 2, subject.size() - 1 - (open + 2)));
}

std::map<std::uint64_t, std::string> merge_stamps_of_log(std::string_view log) {
  std::map<std::uint64_t, std::string> stamps;
  // A carriage return left on the line would hide the final ")" from subject_pr_number.
  for (std::string_view line : text::lines_dropping_cr(log)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto number = subject_pr_number(line.substr(tab + 1));
    if (!number) continue;
    auto at = time_text::parse_rfc3339(line.substr(0, tab));
    if (!at) continue;
    // Newest first: the newest commit naming a pull request wins.
    std::string stamp = time_text::rfc3339_shortest(*at);
    // The suffix is 6 characters long and is swapped for "Z", so "2025-01-02T05:00:00+02:00" ends
    // up as "2025-01-02T03:00:00Z". Fractions of a second are kept.
    if (stamp.ends_with("+00:00")) stamp.replace(stamp.size() - 6, 6, "Z");
    // emplace does not replace an existing key, and that is what keeps the first, newest stamp.
    stamps.emplace(*number, std::move(stamp));
  }
  return stamps;
}

// The pointer leads into the memo itself. It stays valid while other directories are added,
// because std::map does not move its elements, but not beyond the life of the MergeStamps object.
const std::map<std::uint64_t, std::string>* MergeStamps::of(const std::string& cwd) {
  auto it = by_cwd_.find(cwd);
  if (it == by_cwd_.end()) {
    std::optional<std::map<std::uint64_t, std::string>> stamps;
    // %x09 prints the tab that merge_stamps_of_log splits on, so the format and that parser must
    // change together.
    if (auto log = run("git", {"log", "origin/main", "--first-parent", "--format=%cI%x09%s"}, cwd))
      stamps = merge_stamps_of_log(*log);
    // A failed log is stored as an empty optional, so later nodes of the same directory do not
    // start git again.
    it = by_cwd_.emplace(cwd, std::move(stamps)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<Json>& rows) {
  MergeStamps memo;
  // The memo lasts for this one call: its rows share a log, and the next call reads the history
  // afresh.
  return ship_backfill_plan(rows, memo);
}

std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<Json>& rows, MergeStamps& memo) {
  std::vector<backlog::api::PhaseEndItem> out;
  for (const auto& row : rows) {
    if (!row.is_object() || !open_ship(row)) continue;
    auto id = row.find("id"), pr = row.find("pr_number"), cwd = row.find("cwd"), status = row.find("merge_status");
    if (id == row.end() || !id->is_string() || pr == row.end() || !pr->is_number_integer() || cwd == row.end() ||
        !cwd->is_string() || status == row.end() || !status->is_string())
      continue;
    // A number parsed from text without a minus is held as unsigned, but one built from a signed
    // C++ value may be held as signed, so the sign is checked only there. Unchecked, -1 would turn
    // into 18446744073709551615.
    if (!pr->is_number_unsigned() && pr->get<std::int64_t>() < 0) continue;
    const std::uint64_t number = pr->get<std::uint64_t>();
    const auto& dir = cwd->get_ref<const std::string&>();
    const auto& st = status->get_ref<const std::string&>();
    if (st == "merged") {
      const auto* stamps = memo.of(dir);
      if (!stamps) continue;
      auto hit = stamps->find(number);
      // A number that the log does not name gives no plan. Nothing here fetches, so a merge counts
      // once the local origin/main contains it.
      if (hit != stamps->end()) out.push_back({id->get<std::string>(), hit->second, "merge-commit"});
    } else if (st == "closed") {
      // This lookup is not remembered: every closed node that gets here runs git, and then gh if
      // the origin is a GitHub repository.
      if (auto at = closed_time(dir, number)) out.push_back({id->get<std::string>(), *at, "pr-closed"});
    }
  }
  return out;
}

namespace {

// Both sides of a comparison must go through this. Only A to Z are lowered, so the key does not
// depend on the locale.
std::string session_key(std::string_view id) {
  std::string key(text::trim(id));
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// The graph lies beside the agents home, in its parent directory; a path without a parent serves
// as the root itself.
std::filesystem::path home_graph_path(const paths::AgentsHome& home) {
  std::filesystem::path root = home.path().has_parent_path() ? home.path().parent_path() : home.path();
  return state_layout::place(root, "graph.json");
}

// Every node row with the fields the closings read; none when the graph cannot be read.
std::optional<std::vector<Json>> read_nodes(const std::filesystem::path& graph) {
  auto conn = backlog::read_connection(graph);
  if (!conn) return std::nullopt;
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "sessions", "cwd", "pr_number", "merge_status"};
  auto nodes = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!nodes) return std::nullopt;
  return std::move(*nodes);
}

}  // namespace

std::vector<Failure> close_retired_rows(const paths::AgentsHome& home, const std::vector<state::RegistryEntry>& rows) {
  return close_retired_rows_with(home, rows, claude_adopt::transcript_stamp);
}

std::vector<Failure> close_retired_rows_with(const paths::AgentsHome& home,
                                             const std::vector<state::RegistryEntry>& rows,
                                             const std::function<std::optional<std::string>(std::string_view)>& stamp) {
  // Blank ids must stay out: an entry without a session_id is looked up as an empty key below, and
  // an empty key in this set would close all such open entries.
  std::set<std::string> retired;
  for (const auto& r : rows)
    if (r.harness_session_id)
      if (std::string key = session_key(*r.harness_session_id); !key.empty()) retired.insert(std::move(key));
  if (retired.empty()) return {};
  const std::filesystem::path graph = home_graph_path(home);
  auto nodes = read_nodes(graph);
  if (!nodes) return {{"*", "graph unreadable"}};
  struct Close {
    std::string node, harness, session, phase;
  };
  // Copies of the strings are collected from the whole graph before the first write, so the
  // closings do not depend on the rows that were read.
  std::vector<Close> closes;
  for (const auto& node : *nodes) {
    auto id = node.find("id");
    auto sessions = node.find("sessions");
    if (id == node.end() || !id->is_string() || sessions == node.end() || !sessions->is_array()) continue;
    for (const auto& entry : *sessions) {
      std::optional<std::string> phase;
      for (const char* p : {"think", "blueprint", "review"})
        if (graph_store::is_open_phase_row(entry, p)) {
          phase = p;
          break;
        }
      if (!phase) continue;
      auto sid = entry.find("session_id");
      const std::string stored = sid != entry.end() && sid->is_string() ? sid->get<std::string>() : std::string();
      // The normalized key is used only for matching; the id as stored is what goes to stamp and
      // session_end.
      if (!retired.contains(session_key(stored))) continue;
      auto h = entry.find("harness");
      closes.push_back(Close{id->get<std::string>(), h != entry.end() && h->is_string() ? h->get<std::string>() : "",
                             stored, *phase});
    }
  }
  std::vector<Failure> failures;
  for (const auto& c : closes) {
    // The closings are written one by one, so a failure is recorded against its node and the rest
    // still go on. The stamp is asked once per entry, not per session, and may give nothing.
    auto ended = backlog::api::session_end(graph, c.node, c.session, "reap-sweep", c.phase, c.harness, stamp(c.session));
    if (!ended) failures.emplace_back(c.node, c.phase + " row: " + ended.error().message());
  }
  return failures;
}

std::vector<Failure> settle_ship_rows(const paths::AgentsHome& home) {
  const std::filesystem::path graph = home_graph_path(home);
  auto nodes = read_nodes(graph);
  if (!nodes) return {{"*", "graph unreadable"}};
  std::vector<ShipPlan> plans;
  // The plan is a temporary that lives as long as the loop, so its strings can be moved out. What
  // the plan calls ended_by is passed on as the reason.
  for (auto& item : ship_backfill_plan(*nodes))
    plans.push_back({std::move(item.node_id), std::move(item.ended_at), std::move(item.ended_by)});
  if (plans.empty()) return {};
  return end_ship(graph, plans);
}

}  // namespace jiv::phase_close
