/*
 * Gathers the inputs of the cost report and hands them to attribute. Session roots come from the
 * home and the census, open phases from the backlog database, and test pids from the claims
 * listing. The sources fail differently: a missing database or an unreadable claims listing just
 * means no phases or no test runs, while a database that exists but cannot be read fails the whole
 * report.
 */
#include "session/session_cost/price.h"

#include <sys/stat.h>

#include <string_view>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "graph/db/graph_meta.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "session/session_cost/roots.h"

namespace jiv::session_cost {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Also the order in which the phases found for one row are emitted; attribute keeps a session's
// last one, so the order carries meaning.
constexpr std::string_view kPhases[] = {"think", "blueprint", "execute", "review", "ship"};
constexpr std::string_view kHolder = "test-run:";

// The store sits beside the agents home, in its parent directory; a home path without a parent is
// used itself.
fs::path backlog_path(const paths::AgentsHome& home) {
  const fs::path& h = home.path();
  return state_layout::place(h.has_parent_path() ? h.parent_path() : h, "graph.json");
}

}  // namespace

Result<std::vector<PhaseRow>, std::string> open_phase_rows(const fs::path& graph_path) {
  // The store's rows live in its database beside the legacy name, which itself
  // never exists: its absence alone would hide every store.
  struct stat st {};
  if (::stat(backlog::database_path(graph_path).c_str(), &st) != 0) return std::vector<PhaseRow>{};
  auto failed = [&](const std::string& error) { return graph_path.string() + ": sqlite: " + error; };
  backlog::RowQuery q;
  q.include_archived = true;
  q.fields = std::vector<std::string>{"id", "session_id", "node", "phase", "harness", "started_at", "ended_at",
                                      "sessions"};
  q.with_blockers = true;
  // The connection closes as soon as the rows are read.
  auto read = [&]() -> Result<std::vector<Json>, std::string> {
    auto conn = backlog::read_connection(graph_path);
    if (!conn) return Err(failed(conn.error().message()));
    auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
    if (!rows) return Err(failed(rows.error().message()));
    return std::move(*rows);
  };
  auto rows = read();
  if (!rows) return Err(rows.error());
  std::vector<PhaseRow> out;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    auto sid = row.find("session_id");
    // Without a session there is nothing to charge the phase to.
    if (sid == row.end() || !sid->is_string()) continue;
    for (std::string_view phase : kPhases) {
      if (!graph_store::is_open_phase_row(row, phase)) continue;
      PhaseRow p;
      p.session_id = sid->get<std::string>();
      // A missing or non-string node leaves the phase in the list with no node.
      if (auto node = row.find("node"); node != row.end() && node->is_string()) p.node = node->get<std::string>();
      p.phase = std::string(phase);
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::set<std::uint32_t> test_pids() {
  std::set<std::uint32_t> out;
  auto records = claims::list_strict("test:");
  if (!records) return out;
  for (const auto& rec : *records) {
    std::string_view holder = rec.holder;
    if (!holder.starts_with(kHolder)) continue;
    holder.remove_prefix(kHolder.size());
    // "4242:cargo-test" is cut to "4242"; with no colon, find returns npos and substr keeps the
    // whole text.
    holder = holder.substr(0, holder.find(':'));
    // A malformed or out-of-range number drops that claim alone, and two claims naming one pid
    // collapse in the set.
    if (auto pid = text::parse_decimal<std::uint32_t>(holder, {.plus = true})) out.insert(*pid);
  }
  return out;
}

Result<Json, std::string> price(const paths::AgentsHome& home, const std::vector<census::ProcRow>& census) {
  auto roots = session_roots(home, census);
  auto phases = open_phase_rows(backlog_path(home));
  // Returns the error before any attribution, so a caller gets no report with silently missing
  // stages.
  if (!phases) return Err(phases.error());
  const Attribution a = attribute(census, roots, *phases, test_pids());
  Json report = Json::object();
  report["sessions"] = a.sessions;
  report["unresolved"] = a.unresolved;
  report["top_rss"] = a.top_rss;
  return report;
}

}  // namespace jiv::session_cost
