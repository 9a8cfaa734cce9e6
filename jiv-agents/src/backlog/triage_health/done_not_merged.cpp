/*
 * Finds nodes closed within the last week whose pull requests are not known to be merged.
 * done_not_merged_report picks them with closed_nodes, asks gh for the states of their
 * repositories' pull requests, and gathers forced closes from the event journals. A forced close
 * or one merged pull request clears a node. What is left is a violation when all its states are
 * known, and otherwise goes under `unknown` with a reason. The repository slug and number together
 * tie a node's reference to the listing.
 */
#include "backlog/triage_health/done_not_merged.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "backlog/triage_health/internal/members.h"
#include "backlog/triage_health/journal_lines.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::triage_health {

using detail::as_i64;
using detail::i64_at;
using detail::text_at;

using Json = json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kWindowMs = 7LL * 86'400'000;

// An empty slug means that no repository could be read from a URL. Such a reference finds no
// state, since empty slugs are not queried.
struct PrRef {
  std::string slug;
  int64_t number;
};

// `entry` points into the caller's entries, which must outlive this. `refs` starts with the node's
// own `pr_number`, so it is not empty.
struct Closed {
  const Json* entry;
  std::vector<PrRef> refs;
};

// An item of `additional_prs`: an integer is a number without a URL; an object
// gives its number from `pr_number`, else `number` (the node model's own name),
// and its URL from `url`.
std::optional<PrRef> additional_ref(const Json& item) {
  if (auto n = as_i64(item)) return PrRef{"", *n};
  if (!item.is_object()) return std::nullopt;
  auto n = i64_at(item, "pr_number");
  if (!n) n = i64_at(item, "number");
  if (!n) return std::nullopt;
  const std::string* url = text_at(item, "url");
  return PrRef{url ? repo_slug_from_url(*url) : std::string(), *n};
}

// A node needs a text `completed_at` that parses and its own `pr_number`; one with nothing but
// `additional_prs` is passed over. A close exactly at the cutoff still counts.
std::vector<Closed> closed_nodes(const triage::Entries& entries, int64_t cutoff) {
  std::vector<Closed> out;
  for (const Json& e : entries) {
    const std::string* completed = text_at(e, "completed_at");
    auto pr = i64_at(e, "pr_number");
    if (!completed || !pr) continue;
    auto at = time_text::parse_rfc3339(*completed);
    if (!at) continue;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    if (ms < cutoff) continue;
    Closed c{&e, {}};
    const std::string* url = text_at(e, "pr_url");
    c.refs.push_back({url ? repo_slug_from_url(*url) : std::string(), *pr});
    if (auto it = e.find("additional_prs"); it != e.end() && it->is_array())
      for (const Json& item : *it)
        if (auto r = additional_ref(item)) c.refs.push_back(std::move(*r));
    out.push_back(std::move(c));
  }
  return out;
}

using Forced = std::set<std::pair<std::string, std::optional<int64_t>>>;

// The details are taken from `data`, else `payload`, else the event itself. The node id may also
// stand at the top level of the event.
void add_forced(const Json& event, Forced& forced) {
  const Json* payload = &event;
  if (event.is_object()) {
    if (auto d = event.find("data"); d != event.end()) payload = &*d;
    else if (auto p = event.find("payload"); p != event.end()) payload = &*p;
  }
  const std::string* node = text_at(*payload, "node_id");
  if (!node) node = text_at(event, "node_id");
  if (!node) return;
  // Without a number the pair holds nullopt, which done_not_merged_report takes as clearing the
  // node whatever its pull requests.
  forced.insert({*node, i64_at(*payload, "pr_number")});
}

Forced forced_done(const std::vector<Closed>& closed, const std::vector<fs::path>& extra_roots) {
  std::vector<fs::path> roots;
  auto add_root = [&](const fs::path& p) {
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
  };
  for (const Closed& c : closed) {
    auto it = c.entry->find("_resolved_cwd");
    // `_resolved_cwd` wins whenever it is present, even if it is empty or not text; `cwd` is
    // looked at just when it is absent.
    const Json* dir = it != c.entry->end() ? &*it : nullptr;
    if (!dir) {
      auto cwd = c.entry->find("cwd");
      dir = cwd != c.entry->end() ? &*cwd : nullptr;
    }
    if (dir && dir->is_string() && !dir->get_ref<const std::string&>().empty())
      add_root(territory::normalize_path(dir->get_ref<const std::string&>()));
  }
  for (const fs::path& r : extra_roots) add_root(r);
  std::vector<fs::path> journals;
  for (const fs::path& r : roots) journals.push_back(r / ".jiv" / "events.jsonl");
  // Reading a journal twice would do no harm, because the forced closes are collected in a set.
  if (auto canonical = canonical_events_path()) journals.push_back(*canonical);
  Forced forced;
  for (const fs::path& j : journals)
    for (const Json& event : journal_events(j)) {
      // Any event whose text names a forced close counts, whatever its type says.
      if (json_text::compact_dumps(event, false).find("backlog_done_forced") == std::string::npos) continue;
      add_forced(event, forced);
    }
  return forced;
}

// Absent members are written as null, so the records keep the same shape.
Json record_of(const Json& e) {
  Json r = Json::object();
  for (const char* k : {"id", "title", "pr_number", "completed_at"}) {
    auto it = e.find(k);
    r[k] = it == e.end() ? Json(nullptr) : *it;
  }
  return r;
}

}  // namespace

// Takes the owner and repository from a URL: host/o/r/pull/12 loses its host, splits into o, r,
// pull, 12, drops the last two and gives o/r. Fewer than two segments left give an empty slug.
std::string repo_slug_from_url(std::string_view url) {
  std::string s(text::trim(url, text::Blanks::Unicode));
  while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  // The first segment is taken to be the host, so a bare o/r without one ends up empty.
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(p + 1);
  std::vector<std::string> seg;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) seg.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Requiring four segments keeps an owner called pull, as in host/pull/r, from being cut off.
  if (seg.size() >= 4 && seg[seg.size() - 2] == "pull") seg.resize(seg.size() - 2);
  if (seg.size() < 2) return {};
  return seg[seg.size() - 2] + "/" + seg.back();
}

// Runs one listing per distinct repository. A repository whose listing fails, times out or does
// not parse goes into `unreachable`, and the others are still asked.
RepoListing pr_states_by_repo(const std::vector<std::string>& slugs, uint64_t list_secs, uint64_t probe_secs) {
  RepoListing out;
  std::vector<std::string> repos;
  for (const auto& s : slugs)
    if (!s.empty()) repos.push_back(s);
  std::sort(repos.begin(), repos.end());
  repos.erase(std::unique(repos.begin(), repos.end()), repos.end());
  if (repos.empty()) return out;
  // A cheap first call: if gh does not run, all repositories are marked unreachable at once
  // instead of each waiting for its own listing to fail.
  auto probe = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("gh", {"--version"}), probe_secs);
  if (!probe || probe->exit_code() != std::optional<int>(0)) {
    out.unreachable.insert(repos.begin(), repos.end());
    return out;
  }
  for (const std::string& slug : repos) {
    // At most 200 pull requests come back per repository, so one beyond that has no state and is
    // later reported as "not in gh window".
    auto r = bounded_cmd::output_with_timeout_result(
        bounded_cmd::Command("gh", {"pr", "list", "--state", "all", "--limit", "200", "--repo", slug, "--json",
                                    "number,state"}),
        list_secs);
    if (!r || r->exit_code() != std::optional<int>(0)) {
      out.unreachable.insert(slug);
      continue;
    }
    const std::string text(text::trim(text::utf8_lossy(r->out), text::Blanks::Unicode));
    auto parsed = json_text::parse(text);
    if (!parsed) {
      out.unreachable.insert(slug);
      continue;
    }
    if (!parsed->is_array()) continue;
    for (const Json& pr : *parsed) {
      auto n = i64_at(pr, "number");
      const std::string* state = text_at(pr, "state");
      // Keyed by slug as well as number, because numbers repeat between repositories.
      if (n && state) out.states[{slug, *n}] = *state;
    }
  }
  return out;
}

Json done_not_merged_report(const triage::Entries& entries, const std::vector<fs::path>& extra_roots, int64_t now_ms,
                            uint64_t list_secs) {
  Json out = Json::object();
  out["violations"] = Json::array();
  out["unknown"] = Json::array();
  const int64_t cutoff = (now_ms < 0 ? 0 : now_ms) - kWindowMs;
  const std::vector<Closed> closed = closed_nodes(entries, cutoff);
  // With nothing closed in the window, neither gh nor the journals are touched.
  if (closed.empty()) return out;
  std::vector<std::string> slugs;
  for (const Closed& c : closed)
    for (const PrRef& r : c.refs) slugs.push_back(r.slug);
  const RepoListing listing = pr_states_by_repo(slugs, list_secs);
  const Forced forced = forced_done(closed, extra_roots);
  for (const Closed& c : closed) {
    const std::string* idp = text_at(*c.entry, "id");
    const std::string id = idp ? *idp : std::string();
    // Cleared by a forced close without a number, or by one that names any of the node's pull
    // requests.
    bool exempt = forced.count({id, std::nullopt}) > 0;
    for (const PrRef& r : c.refs) exempt = exempt || forced.count({id, r.number}) > 0;
    if (exempt) continue;
    // Parallel to `c.refs`, with null for an unknown state; the index is used below to get back to
    // the slug.
    std::vector<const std::string*> states;
    for (const PrRef& r : c.refs) {
      auto it = listing.states.find({r.slug, r.number});
      states.push_back(it == listing.states.end() ? nullptr : &it->second);
    }
    // Tested before the unknown states, so one merged pull request clears the node even if another
    // could not be looked up.
    if (std::any_of(states.begin(), states.end(), [](const std::string* s) { return s && *s == "MERGED"; })) continue;
    Json rec = record_of(*c.entry);
    auto missing = std::find(states.begin(), states.end(), nullptr);
    // One unknown state is enough to hold back the violation, since that pull request may be the
    // merged one. The reason comes from the first unknown reference.
    if (missing != states.end()) {
      const std::string& slug = c.refs[static_cast<std::size_t>(missing - states.begin())].slug;
      rec["reason"] = slug.empty()                     ? "no pr_url to resolve the repo"
                      : listing.unreachable.count(slug) ? "gh outage"
                                                        : "not in gh window";
      out["unknown"].push_back(std::move(rec));
    } else {
      // All states are known here and none is MERGED; the one recorded belongs to the node's own
      // `pr_number`.
      rec["pr_state"] = *states.front();
      out["violations"].push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace jiv::backlog::triage_health
