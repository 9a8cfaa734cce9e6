#include "registry/state/accounting.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>

#include "graph/store/graph_db.h"
#include "graph/tables/entities.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/append.h"
#include "journal/events/events.h"
#include "os/census/census.h"
#include "registry/row/registry_doc.h"
#include "registry/row/row_helpers.h"
#include "registry/state/internal/process_state.h"
#include "registry/state/registry_store.h"
#include "registry/state/validate.h"

namespace jiv::state::inline store {

namespace fs = std::filesystem;

namespace {

std::string program_name() {
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (ec || exe.filename().empty()) return "unknown";
  return exe.filename().string();
}

}  // namespace

size_t account_for_removed_rows(const fs::path& registry, const std::vector<RegistryEntry>& before,
                                const std::vector<RegistryEntry>& after, receipt::RemovalKind kind) {
  std::vector<size_t> lost = removed_rows(before, after);
  if (lost.empty()) return 0;
  if (!registry.has_parent_path() || registry.parent_path().empty()) return 0;
  fs::path dir = registry.parent_path();
  events::EventEmitter emitter(dir / "events.jsonl", "daemon");
  // The last row's removal and the account of every row go to the journal in
  // one commit: opened before the last row is staged, the batch holds only
  // what is emitted after that row's receipt and cascade, with nothing but
  // this list's building between them. Each earlier row's removal is stored
  // as it is staged (even inside a batch the caller holds), before the next
  // row's cascade runs.
  std::optional<event_store::AppendBatch> last_and_account;
  auto emit = [&](const std::string& type, const json_text::Json& data) {
    if (last_and_account)
      emitter.emit_unchecked(type, data);
    else
      (void)emitter.emit(type, data);
  };
  std::string remover = program_name();
  json_text::Json list = json_text::Json::array();
  for (size_t n = 0; n < lost.size(); ++n) {
    if (n + 1 == lost.size()) last_and_account.emplace();
    receipt::stage_removal_accounting(dir, before[lost[n]], remover, emit, kind);
    list.push_back(lost_row_object(before[lost[n]]));
  }
  json_text::Json data = json_text::Json::object();
  data["writer"] = kRegistryWriter;
  data["pid"] = static_cast<int64_t>(::getpid());
  data["verb"] = invocation_verb();
  data["lost"] = std::move(list);
  emit("registry_rows_lost", data);
  return lost.size();
}

namespace {

// Absent matches only absent; present texts compare exactly.
bool same_triple(const RegistryEntry& a, const RegistryEntry& b) {
  return a.harness_session_id == b.harness_session_id && a.jiv_id == b.jiv_id && a.name == b.name;
}

bool triple_less(const RegistryEntry* a, const RegistryEntry* b) {
  return std::tie(a->harness_session_id, a->jiv_id, a->name) < std::tie(b->harness_session_id, b->jiv_id, b->name);
}

}  // namespace

std::vector<size_t> projected_rows(const std::vector<const RegistryEntry*>& before,
                                   const std::vector<RegistryEntry>& after) {
  std::vector<size_t> out;
  // Most writes change no identity and keep every row in its place: a row whose
  // triple is its predecessor's at the same index is never projected.
  std::optional<std::vector<const RegistryEntry*>> sorted;
  for (size_t i = 0; i < after.size(); ++i) {
    const RegistryEntry& row = after[i];
    if (!row.harness_session_id) continue;
    if (i < before.size() && same_triple(*before[i], row)) continue;
    if (!sorted) {
      sorted.emplace(before.begin(), before.end());
      std::sort(sorted->begin(), sorted->end(), triple_less);
    }
    if (!std::binary_search(sorted->begin(), sorted->end(), &row, triple_less)) out.push_back(i);
  }
  return out;
}

void project_identity(const fs::path& registry, const std::vector<const RegistryEntry*>& before,
                      const std::vector<RegistryEntry>& after) {
  std::vector<size_t> rows = projected_rows(before, after);
  if (rows.empty()) return;
  auto skipped = [](const std::string& why) {
    std::fprintf(stderr, "registry identity projection skipped: %s\n", why.c_str());
  };
  fs::path home = registry.parent_path();
  if (home.empty() || home.parent_path().empty()) {
    skipped(registry.string() + " has no state root");
    return;
  }
  fs::path graph = state_layout::place(home.parent_path(), "graph.json");
  // The write connection this thread kept from the registry's own write, when
  // it is on the graph's database and serves the graph as a fresh open would:
  // the schema is then read once for both. It goes back to the registry as the
  // registry left it, foreign keys off; one that cannot be is closed instead.
  auto close = [](store_conn::Conn& c) { store_conn::Conn closed = std::move(c); };
  std::optional<registry_store::ConnLease> lent;
  if (auto kept = state::internal::kept_conn().take(backlog::database_path(graph))) {
    lent.emplace(std::move(kept->conn));
    lent->taken = kept->file;
    lent->checkpoints_then = lent->conn.auto_checkpoints();
    auto adopted = backlog::adopt_writer(lent->conn, graph);
    if (!adopted) {
      close(lent->conn);
      skipped(adopted.error().message());
      return;
    }
    if (!*adopted) lent.reset();
  }
  std::optional<store_conn::Conn> opened;
  if (!lent) {
    auto conn = backlog::open(graph);
    if (!conn) {
      skipped(conn.error().message());
      return;
    }
    opened.emplace(std::move(*conn));
  }
  store_conn::Conn& conn = lent ? lent->conn : *opened;
  std::optional<std::string> failure;
  for (size_t i : rows) {
    const RegistryEntry& row = after[i];
    std::string h = effective_harness(row);
    std::optional<std::string> harness = h.empty() ? std::nullopt : std::optional<std::string>(h);
    // One short write transaction per row: rows projected before a failure stay projected.
    failure = [&]() -> std::optional<std::string> {
      if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return b.error().message();
      auto r = backlog::entities::upsert_identity(conn, *row.harness_session_id, harness, row.jiv_id, row.name);
      if (!r) {
        (void)conn.exec("ROLLBACK");
        return r.error().message();
      }
      if (auto c = conn.exec("COMMIT"); !c) {
        (void)conn.exec("ROLLBACK");
        return c.error().message();
      }
      return std::nullopt;
    }();
    if (failure) break;
  }
  if (lent && (!lent->conn.autocommit() || !lent->conn.exec("PRAGMA foreign_keys=OFF;"))) close(lent->conn);
  if (failure) skipped(*failure);
}

void project_identity(const fs::path& registry, const std::vector<RegistryEntry>& before,
                      const std::vector<RegistryEntry>& after) {
  std::vector<const RegistryEntry*> refs;
  refs.reserve(before.size());
  for (const auto& r : before) refs.push_back(&r);
  project_identity(registry, refs, after);
}

}  // namespace jiv::state::inline store
