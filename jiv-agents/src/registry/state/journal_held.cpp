#include "registry/state/journal_held.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/json_text/json_text.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The spawn first; every other kind ends the row of its session. A reap ends
// the row even when the harness session stays resumable.
constexpr const char* kKinds[] = {"agent_spawned", "agent_removed", "agent_row_reaped", "registry_row_removed",
                                  "registry_rows_lost"};

struct Seen {
  int64_t ts_ms = 0;
  int64_t seq = 0;
  size_t kind = 0;
  std::string line;
};

std::string session_of(const Json& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("harness_session_id");
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<JournalHeld> journal_held_rows(const fs::path& journal, size_t window) {
  auto store = event_store::try_store_path(journal);
  if (!store) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*store, ec)) return std::nullopt;
  auto c = store_conn::open_read(*store);
  if (!c) return std::nullopt;
  // (type, ts_ms) is indexed and seq is the row id, so each query reads at
  // most `window` index entries whatever the journal's size.
  auto st = c->prepare(
      "SELECT seq, ts_ms, line FROM events WHERE type = ?1 AND reject_reason IS NULL "
      "ORDER BY ts_ms DESC, seq DESC LIMIT ?2");
  if (!st) return std::nullopt;
  std::vector<Seen> seen;
  // The oldest (ts_ms, seq) every kind still covers: a kind whose window is
  // full may have older events out of view.
  std::pair<int64_t, int64_t> horizon{INT64_MIN, INT64_MIN};
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    st->reset();
    st->bind(1, std::string_view(kKinds[k])).bind(2, static_cast<int64_t>(window));
    size_t got = 0;
    std::pair<int64_t, int64_t> oldest{INT64_MIN, INT64_MIN};
    for (;;) {
      auto more = st->step();
      if (!more) return std::nullopt;
      if (!*more) break;
      Seen s{st->col_int(1), st->col_int(0), k, st->col_text(2)};
      oldest = {s.ts_ms, s.seq};
      seen.push_back(std::move(s));
      ++got;
    }
    if (got >= window) horizon = std::max(horizon, oldest);
  }
  std::sort(seen.begin(), seen.end(),
            [](const Seen& a, const Seen& b) { return std::tie(a.ts_ms, a.seq) < std::tie(b.ts_ms, b.seq); });
  std::unordered_map<std::string, size_t> held;  // session id -> spawn position
  size_t position = 0;
  for (const auto& s : seen) {
    if (std::make_pair(s.ts_ms, s.seq) < horizon) continue;
    auto env = json_text::parse(s.line);
    if (!env || !env->is_object()) continue;
    auto data = env->find("data");
    if (data == env->end() || !data->is_object()) continue;
    if (s.kind == 0) {
      std::string sid = session_of(*data);
      if (!sid.empty()) held.insert_or_assign(std::move(sid), position++);
    } else if (s.kind == 4) {
      auto lost = data->find("lost");
      if (lost != data->end() && lost->is_array())
        for (const auto& row : *lost) held.erase(session_of(row));
    } else {
      held.erase(session_of(*data));
    }
  }
  std::vector<std::pair<size_t, std::string>> order;
  order.reserve(held.size());
  for (auto& [sid, at] : held) order.emplace_back(at, "session:" + sid);
  std::sort(order.begin(), order.end());
  JournalHeld out;
  out.store = *store;
  for (auto& [at, key] : order) out.keys.push_back(std::move(key));
  return out;
}

}  // namespace jiv::registry_store
