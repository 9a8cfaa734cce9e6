/*
 * Turns the watcher's two state documents into the rows that people and tools see. Paths locates
 * the files, parked_rows merges the active parks of both documents, and list_rows joins each park
 * with its backlog node, the newest recorded reason and a bucket, which row_json then serialises.
 * Ctx::live gathers the repository slug, backlog nodes, probe and clock beforehand, so list_rows
 * works from that snapshot but still reads the event journal and error log itself. Unreadable
 * input mostly degrades to empty text or fewer rows rather than an error.
 */
#include "pr_watch/park/internal/fields.h"
#include "pr_watch/park/park.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "config/agents_config/agents_config.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/query.h"
#include "merge/authorized_merge/pr_facts.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::pr_park {

namespace fs = std::filesystem;
using internal::active_park;
using internal::ascii_lower;
using internal::text_member;

namespace {

// The error log is long-lived and appended by every tick; only its tail can
// still speak about a park the watcher made recently.
constexpr std::uint64_t kErrLogTail = 1'048'576;

std::string text_or_empty(const Json& obj, const char* key) {
  const std::string* s = text_member(obj, key);
  return s ? *s : std::string();
}

// A clock set before 1970 counts as 0, so the result is never negative.
std::int64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

// ---- Paths --------------------------------------------------------------------

Paths Paths::for_root(const fs::path& root) {
  Paths p;
  p.state = state_layout::place(root, "pr-watcher-state.json");
  p.delivery = state_layout::place(root, "pr-watcher-state-delivery.json");
  p.events = root / "events.jsonl";
  p.err_log = state_layout::place(root, "pr-watcher.err.log");
  return p;
}

Paths Paths::from_home() {
  fs::path home = paths::AgentsHome::from_env().path();
  // A one-component relative home such as "agents" has an empty parent, hence the fallback
  // directory.
  fs::path parent = home.parent_path();
  return for_root(parent.empty() ? fs::path(".jiv") : parent);
}

Paths Paths::resolve(const fs::path& base) {
  std::string chosen;
  // A variable that is set but empty counts as unset, so the configuration is still consulted.
  if (auto v = env::var("JIV_STATE_DIR"); v && !v->empty()) {
    chosen = text::utf8_lossy(*v);
  } else if (auto cfg = agents_config::config_lookup(base, {"state_dir"});
             cfg && cfg->as_string() && !text::trim(*cfg->as_string()).empty()) {
    chosen = *cfg->as_string();
  } else {
    return from_home();
  }
  // Only a leading "~/" is expanded: with HOME=/h, "~/x" becomes /h/x. A bare "~" or "~user/x" is
  // taken as an ordinary relative path. Without HOME the chosen value is dropped for the default
  // root.
  if (chosen.size() >= 2 && chosen.starts_with("~/")) {
    auto home = env::var("HOME");
    if (!home) return from_home();
    return for_root(fs::path(*home) / chosen.substr(2));
  }
  fs::path v(chosen);
  if (v.is_absolute()) return for_root(v);
  // Relative values hang off `base`, not the process's working directory, so the result does not
  // depend on where the program was started.
  return for_root(base / v);
}

// ---- Parked entries -----------------------------------------------------------

std::optional<std::pair<std::string, std::uint64_t>> split_key(std::string_view key) {
  // "o/n#12" and "o/n#+12" both give ("o/n", 12). "o/n#", "o/n#1x" and "a#b#1" are rejected, the
  // last because everything after the first "#" must be digits.
  auto hash = key.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view num = key.substr(hash + 1);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently to another PR's
    // number. With n = 1844674407370955161, a next digit of 5 reaches exactly UINT64_MAX and
    // passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return std::make_pair(std::string(key.substr(0, hash)), n);
}

namespace {

// A document the watcher has not written yet, or one torn by an outside
// writer, holds nothing: the tick rewrites it whole on its next pass.
std::optional<Json> read_document(const fs::path& path) {
  auto text = safe_read::read_regular(path, 64u << 20);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::vector<Stored> parked_rows(const Paths& paths) {
  std::map<std::string, Stored> by_key;
  // Order matters: delivery is read second, so its assignment into the map overwrites the same key
  // from the state document.
  const std::pair<const fs::path*, bool> docs[] = {{&paths.state, false}, {&paths.delivery, true}};
  for (const auto& [path, from_delivery] : docs) {
    auto doc = read_document(*path);
    if (!doc) continue;
    for (auto& [key, entry] : doc->items()) {
      // Filtering comes before the overwrite, so a "handled" delivery entry does not hide an
      // active park under the same key in the state document.
      if (!active_park(entry)) continue;
      auto split = split_key(key);
      if (!split) continue;
      // The key keeps its stored spelling while the slug is lowered for comparison; keys differing
      // only in case therefore stay separate rows.
      by_key[key] = Stored{key, ascii_lower(split->first), entry, split->second, from_delivery};
    }
  }
  std::vector<Stored> out;
  out.reserve(by_key.size());
  for (auto& [k, s] : by_key) out.push_back(std::move(s));
  return out;
}

// ---- Context ------------------------------------------------------------------

Ctx Ctx::live(const fs::path& cwd, Paths paths) {
  Ctx c;
  c.paths = std::move(paths);
  if (auto identity = finalize::repo_identity_from_git_remote(cwd)) {
    auto slash = identity->find('/');
    // Drops everything up to the first slash: "host/Owner/Name" becomes "owner/name". An identity
    // without a slash leaves the slug empty.
    if (slash != std::string::npos) c.slug = ascii_lower(identity->substr(slash + 1));
  }
  if (auto conn = backlog::read_connection(org_board::scope::graph_json_path())) {
    backlog::RowQuery q;
    // node_for reads "id" and "status" from these projected nodes; dropping either here would
    // silently blank that column.
    q.fields = std::vector<std::string>{"id", "status", "pr_number", "pr_url", "additional_prs", "cwd"};
    q.include_archived = true;
    q.with_blockers = true;
    if (auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal)) {
      c.nodes.reserve(rows->size());
      for (auto& r : *rows) c.nodes.push_back(std::move(r));
    }
  }
  // Captures the directory by value because the probe outlives this call's reference parameter. An
  // empty state is reported as "OPEN".
  c.probe = [cwd](std::uint64_t pr) -> Result<std::pair<std::string, std::string>, std::string> {
    auto facts = authorized_merge::head_probe::read(cwd, pr);
    if (!facts) return tl::unexpected(facts.error());
    return std::make_pair(facts->head_sha, facts->state.empty() ? std::string("OPEN") : facts->state);
  };
  c.now = system_now;
  return c;
}

// ---- Rows ---------------------------------------------------------------------

std::pair<std::string, std::string> node_for(const std::vector<Json>& nodes, const std::string& slug,
                                             std::uint64_t pr) {
  for (const auto& n : nodes) {
    if (!graph_keeper::node_carries_pr(n, pr, slug)) continue;
    return {text_or_empty(n, "id"), text_or_empty(n, "status")};
  }
  return {};
}

namespace {

std::string event_detail(const Json& envelope) {
  // The const operator[] requires an existing key, so the contains check must come first. An event
  // with phase "merge", reason "conflict" and exit code 1 yields "merge; conflict; exit_code 1".
  const Json& d = envelope.contains("data") ? envelope["data"] : envelope;
  std::vector<std::string> parts;
  if (const std::string* phase = text_member(d, "phase")) parts.push_back(*phase);
  if (const std::string* reason = text_member(d, "reason")) parts.push_back(*reason);
  if (d.is_object() && d.contains("exit_code")) parts.push_back("exit_code " + json_text::compact_dumps(d["exit_code"], false));
  return text::join(parts, "; ");
}

std::string err_log_detail(const fs::path& log, std::uint64_t pr) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return {};
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A 3,000,000-byte log is read from offset 1,951,424. The cut may fall inside a line; such a
  // fragment normally fails to parse as an object and is skipped below.
  std::uint64_t from = size > kErrLogTail ? size - kErrLogTail : 0;
  auto raw = safe_read::read_regular_span(log, from, static_cast<std::size_t>(size - from));
  if (!raw) return {};
  std::string text = text::utf8_lossy(*raw);
  std::string_view rest(text);
  // Walks lines from the end, so the first match is the most recently appended. The empty piece
  // after a final newline is skipped like any unparsable line.
  while (!rest.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    const Json& d = v->contains("data") ? (*v)["data"] : *v;
    if (!d.is_object()) continue;
    auto it = d.find("pr");
    if (it == d.end() || !it->is_number_integer()) continue;
    // Negative numbers are refused before the cast, because -1 would otherwise turn into
    // 18446744073709551615 and could equal a huge PR number.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() != pr
                                 : (it->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(it->get<std::int64_t>()) != pr))
      continue;
    const std::string* reason = text_member(d, "reason");
    if (reason && !reason->empty()) return *reason;
  }
  return {};
}

}  // namespace

// Runs a journal query on each call, and reads the log tail as well when no event gives a detail,
// so listing costs grow with the number of parks.
std::string reason_detail(const Ctx& ctx, std::uint64_t pr) {
  event_store::EventQuery q;
  q.types = {"merge_grant_execution"};
  q.pr_number = static_cast<std::int64_t>(pr);
  if (auto rows = event_store::query_events(ctx.paths.events, q)) {
    // Goes from the last returned row backwards, passing over events whose detail is empty.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      auto v = json_text::parse(it->line);
      if (!v || !v->is_object()) continue;
      std::string detail = event_detail(*v);
      if (!detail.empty()) return detail;
    }
  }
  return err_log_detail(ctx.paths.err_log, pr);
}

std::vector<Row> list_rows(const std::vector<Stored>& stored, const Ctx& ctx) {
  std::vector<Row> rows;
  rows.reserve(stored.size());
  // Read once so that all rows are aged against the same instant. The check matters because
  // calling an empty std::function throws.
  const std::int64_t now = ctx.now ? ctx.now() : system_now();
  for (const auto& s : stored) {
    Row r;
    r.key = s.key;
    r.pr = s.pr;
    r.slug = s.slug;
    r.reason = text_or_empty(s.entry, "parked");
    r.pr_state = text_or_empty(s.entry, "last_seen_state");
    r.parked_head = text_or_empty(s.entry, "parked_head");
    std::tie(r.node, r.node_status) = node_for(ctx.nodes, s.slug, s.pr);
    if (const std::string* polled = text_member(s.entry, "last_polled_at")) {
      // Whole hours, rounded down for past times: 7,199 seconds gives 1. A missing or unparsable
      // time leaves the default of -1.
      if (auto t = time_text::parse_rfc3339_unix(*polled))
        r.age_hours = (now - static_cast<std::int64_t>(*t)) / 3600;
    }
    r.reason_detail = reason_detail(ctx, s.pr);
    const std::string& state = r.pr_state;
    // The repository test comes first, so another repository's merged PR is "foreign", not
    // "finished". A delivery entry is finished whatever its state text says, and an empty or
    // unknown state in the other document counts as "open".
    if (s.slug != ctx.slug)
      r.bucket = "foreign";
    else if (s.from_delivery || state == "MERGED" || state == "CLOSED")
      r.bucket = "finished";
    else
      r.bucket = "open";
    rows.push_back(std::move(r));
  }
  return rows;
}

Json row_json(const Row& r) {
  Json j = Json::object();
  j["key"] = r.key;
  j["pr"] = r.pr;
  j["slug"] = r.slug;
  j["reason"] = r.reason;
  j["reason_detail"] = r.reason_detail;
  j["node"] = r.node;
  j["node_status"] = r.node_status;
  j["pr_state"] = r.pr_state;
  // An unknown age is written as the number -1, not null, so readers must check for it.
  j["age_hours"] = r.age_hours;
  j["parked_head"] = r.parked_head;
  j["bucket"] = r.bucket;
  return j;
}

}  // namespace jiv::pr_park
