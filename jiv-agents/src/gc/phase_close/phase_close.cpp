#include "gc/phase_close/phase_close.h"

#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_adopt.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_store.h"
#include "graph/store/graph_db.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "graph/store/table_bridge.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::phase_close {

namespace {

using json_text::Json;

constexpr std::uint64_t kTimeoutSecs = 30;

std::optional<std::string> run(const std::string& program, std::vector<std::string> args, const std::string& cwd) {
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), kTimeoutSecs);
  if (!out || !out->success()) return std::nullopt;
  return out->out;
}

bool names_pr(std::string_view subject, std::int64_t pr) {
  const std::string needle = "#" + std::to_string(pr);
  for (std::size_t at = subject.find(needle); at != std::string_view::npos; at = subject.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (end == subject.size() || !std::isdigit(static_cast<unsigned char>(subject[end]))) return true;
  }
  return false;
}

// The committer time of the first commit of origin/main's first-parent history
// whose subject names the pull request ("Merge pull request #N" or "... (#N)").
std::optional<std::string> merge_time(const std::string& cwd, std::int64_t pr) {
  auto log = run("git", {"log", "--first-parent", "--format=%ct %s", "origin/main"}, cwd);
  if (!log) return std::nullopt;
  std::string_view text = *log;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !names_pr(line.substr(sp + 1), pr)) continue;
    std::uint64_t secs = 0;
    for (char c : line.substr(0, sp)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      secs = secs * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return time_text::rfc3339_like_from_secs(secs);
  }
  return std::nullopt;
}

std::optional<std::string> closed_time(const std::string& cwd, std::int64_t pr) {
  auto url = run("git", {"remote", "get-url", "origin"}, cwd);
  if (!url) return std::nullopt;
  auto repo = github_repo(*url);
  if (!repo) return std::nullopt;
  auto body = run("gh", {"api", "repos/" + *repo + "/pulls/" + std::to_string(pr)}, cwd);
  if (!body) return std::nullopt;
  auto v = json_text::parse(*body);
  if (!v || !v->is_object()) return std::nullopt;
  auto c = v->find("closed_at");
  if (c == v->end() || !c->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(c->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return time_text::rfc3339_seconds(*t);
}

bool repo_part(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<std::string> github_repo(std::string_view url) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  std::string_view rest;
  for (std::string_view prefix : {"https://github.com/", "ssh://git@github.com/", "git@github.com:"})
    if (url.starts_with(prefix)) rest = url.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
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
    if (e == rec.end() || !e->is_string() || e->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

std::vector<Failure> end_ship(const std::filesystem::path& graph_path, const std::vector<ShipPlan>& plans) {
  std::vector<backlog::api::PhaseEndItem> items;
  items.reserve(plans.size());
  for (const auto& p : plans) items.push_back({p.node_id, p.ended_at, p.reason});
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

std::vector<backlog::api::PhaseEndItem> ship_backfill_plan(const std::vector<Json>& rows) {
  std::vector<backlog::api::PhaseEndItem> out;
  for (const auto& row : rows) {
    if (!row.is_object() || !open_ship(row)) continue;
    auto id = row.find("id"), pr = row.find("pr_number"), cwd = row.find("cwd"), status = row.find("merge_status");
    if (id == row.end() || !id->is_string() || pr == row.end() || !pr->is_number_integer() || cwd == row.end() ||
        !cwd->is_string() || status == row.end() || !status->is_string())
      continue;
    const std::int64_t number = pr->get<std::int64_t>();
    if (number <= 0) continue;
    const auto& dir = cwd->get_ref<const std::string&>();
    const auto& st = status->get_ref<const std::string&>();
    std::optional<std::string> at;
    std::string by;
    if (st == "merged") {
      at = merge_time(dir, number);
      by = "merge-commit";
    } else if (st == "closed") {
      at = closed_time(dir, number);
      by = "pr-closed";
    }
    if (at) out.push_back({id->get<std::string>(), *at, by});
  }
  return out;
}

namespace {

std::string session_key(std::string_view id) {
  std::string key(text::trim(id));
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::filesystem::path home_graph_path(const paths::AgentsHome& home) {
  std::filesystem::path root = home.path().parent_path();
  if (root.empty()) root = home.path();
  return root / "graph.json";
}

}  // namespace

std::vector<Failure> close_retired_rows(const paths::AgentsHome& home, const std::vector<state::RegistryEntry>& rows) {
  return close_retired_rows_with(home, rows, claude_adopt::transcript_stamp);
}

std::vector<Failure> close_retired_rows_with(const paths::AgentsHome& home,
                                             const std::vector<state::RegistryEntry>& rows,
                                             const std::function<std::optional<std::string>(std::string_view)>& stamp) {
  std::set<std::string> retired;
  for (const auto& r : rows)
    if (r.harness_session_id)
      if (std::string key = session_key(*r.harness_session_id); !key.empty()) retired.insert(std::move(key));
  if (retired.empty()) return {};
  const std::filesystem::path graph = home_graph_path(home);
  auto conn = backlog::read_connection(graph);
  if (!conn) return {{"*", "graph unreadable"}};
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "sessions", "cwd", "pr_number", "merge_status"};
  auto nodes = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!nodes) return {{"*", "graph unreadable"}};
  struct Close {
    std::string node, harness, session, phase;
  };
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
      if (!retired.contains(session_key(stored))) continue;
      auto h = entry.find("harness");
      closes.push_back(Close{id->get<std::string>(), h != entry.end() && h->is_string() ? h->get<std::string>() : "",
                             stored, *phase});
    }
  }
  std::vector<Failure> failures;
  for (const auto& c : closes) {
    auto ended = backlog::api::session_end(graph, c.node, c.session, "reap-sweep", c.phase, c.harness, stamp(c.session));
    if (!ended) failures.emplace_back(c.node, c.phase + " row: " + ended.error().message());
  }
  return failures;
}

}  // namespace jiv::phase_close
