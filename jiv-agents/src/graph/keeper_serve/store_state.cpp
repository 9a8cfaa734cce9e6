/*
 * Reads a graph store's rows, caches them by content version and renders them as reply text or as
 * graph file text. A gated read asks for the store's version, hands out the cached graph if it
 * matches, and otherwise loads the rows and asks for the version again before keeping them. A
 * cached graph is immutable and renders its two texts on first demand, so many requests can share
 * them. Other reads bypass the cache and open the database afresh. Store errors are turned into a
 * kind word and a message on the way out.
 */
#include "graph/keeper_serve/store_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/parallel/slices.h"
#include "graph/api/node_reading.h"
#include "backlog/api_writes/api_writes.h"
#include "graph/store/archive_read.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "journal/store_remote/base64.h"

namespace jiv::graph_keeper {

namespace fs = std::filesystem;
using graph_store::StoreError;

// Several store errors share one word: a plain message, a refusal and a failed mutation all answer
// "invalid". The starting value also covers a kind that no case names.
Fail from_store(const StoreError& e) {
  using K = StoreError::Kind;
  const char* kind = "invalid";
  switch (e.kind) {
    case K::Message:
    case K::Refused:
    case K::MutationFailed:
      kind = "invalid";
      break;
    case K::Unreadable:
      kind = "unreadable";
      break;
    case K::NoEntries:
      kind = "malformed_root";
      break;
    case K::LockBusy:
      kind = "lock_timeout";
      break;
    case K::VersionConflict:
      kind = "conflict";
      break;
    case K::MissingValue:
      kind = "empty_field_update";
      break;
    case K::Sqlite:
      kind = "sqlite";
      break;
    case K::Io:
      kind = "io";
      break;
  }
  return {kind, e.message()};
}

namespace {

// Writes "[" elem "," elem ... "]" with the elements written by `one(i, out)`;
// a whole graph's rows are written on a few threads, each slice into its own
// text, and joined in order.
template <class F>
void join_array(std::size_t n, std::string& out, const F& one) {
  out.push_back('[');
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::string>> parts;
  slices::in_slices(n, [&](std::size_t b, std::size_t e) {
    std::string part;
    for (std::size_t i = b; i < e; ++i) {
      // The comma depends on the index in the whole array, not in the slice, so the slices join by
      // plain concatenation: five elements cut as 0-2 and 3-4 give "e0,e1,e2" and ",e3,e4".
      if (i) part.push_back(',');
      one(i, part);
    }
    // Only the hand-over is locked. The elements are written outside the lock, so `one` must be
    // fit to run on several threads at once.
    std::lock_guard lock(mu);
    parts.emplace_back(b, std::move(part));
  });
  // Slices finish in no fixed order; sorting by their first index restores the order of the rows.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The extra byte is for the closing bracket, so the joined text needs a single allocation.
  std::size_t total = out.size() + 1;
  for (const auto& p : parts) total += p.second.size();
  out.reserve(total);
  for (const auto& p : parts) out.append(p.second);
  out.push_back(']');
}

// One row as a read answers it: its computed reading first, as
// `attach_reading` puts it, written without copying the row.
void write_read_row(const Json& row, std::string& out) {
  if (!row.is_object()) return json_text::append_compact(out, row);
  // Splicing a second "_reading" in front would give the object a duplicate key, so this rarer
  // case works on a copy of the row instead.
  if (row.contains("_reading")) {
    Rows one{row};
    node_reading::attach_reading(one);
    return json_text::append_compact(out, one[0]);
  }
  auto reading = node_reading::reading_for(row);
  if (!reading) return json_text::append_compact(out, row);
  // Splices text: {"id":"N1"} with reading "x" becomes {"_reading":"x","id":"N1"}, the row's own
  // opening brace being skipped. An empty row is just "{}", two characters, and gets no comma.
  std::string row_text;
  json_text::append_compact(row_text, row);
  out.append("{\"_reading\":");
  json_text::append_compact_string(out, *reading);
  if (row_text.size() > 2) out.push_back(',');
  out.append(row_text, 1, std::string::npos);
}

std::shared_ptr<const std::string> rows_text(const Rows& rows, bool with_reading) {
  auto text = std::make_shared<std::string>();
  try {
    join_array(rows.size(), *text, [&](std::size_t i, std::string& out) {
      if (with_reading)
        write_read_row(rows[i], out);
      else
        json_text::append_compact(out, rows[i]);
    });
  } catch (...) {
    // Empty text marks failure without ambiguity, since even zero rows give "[]". Swallowing the
    // exception also lets call_once finish, so the failure is kept for this cached graph rather
    // than tried again on each request.
    text->clear();
  }
  return text;
}

}  // namespace

Json array_of(Rows rows) {
  Json out = Json::array();
  // Replaces the JSON array's underlying vector in one move, so no row is copied.
  out.get_ref<Json::array_t&>() = std::move(rows);
  return out;
}

Json object_with_room(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

void append_reply_text(std::string& out, const Json& v) {
  // Objects and short arrays recurse in place, so a long array nested deep in a reply still
  // reaches the threaded path. Both paths write the same text.
  if (v.is_array() && v.size() >= slices::kSplitFrom) {
    join_array(v.size(), out, [&](std::size_t i, std::string& part) { append_reply_text(part, v[i]); });
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      json_text::append_compact_string(out, k);
      out.push_back(':');
      append_reply_text(out, val);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      append_reply_text(out, e);
    }
    out.push_back(']');
  } else {
    json_text::append_compact(out, v);
  }
}

std::shared_ptr<const std::string> CachedGraph::entries_text() const {
  // Callers that arrive during the first rendering wait for it. Once call_once returns, the text
  // no longer changes and can be read without a lock.
  std::call_once(text_once_, [&] { text_ = rows_text(*entries_, false); });
  return text_;
}

std::shared_ptr<const std::string> CachedGraph::read_text() const {
  // Has its own flag, so the readings are computed only if a read asks for them.
  std::call_once(read_once_, [&] { read_text_ = rows_text(*entries_, true); });
  return read_text_;
}

Fail sqlite_unreadable(const fs::path& graph, std::string_view text) {
  // The store is named by its graph path but kept in a database beside it, so the message swaps
  // the extension: graph.json is reported as graph.db.
  fs::path db = backlog::anchor_path(graph);
  db.replace_extension("db");
  return {"unreadable", fmt::format("graph at {} could not be read: {}", db.string(), text)};
}

// The returned pointer shares ownership, so the graph stays valid after the lock is released and
// even after the cache is reset. A copy of another version is passed over, not dropped.
std::shared_ptr<const CachedGraph> cached_hit(StoreState& st, std::string_view version) {
  std::shared_lock lock(st.cache_lock);
  if (st.cached && st.cached->version() == version) return st.cached;
  return nullptr;
}

// Bypasses the cache and takes no lock itself; the callers here hold the store lock shared around
// it.
Out<Rows> read_state(StoreState& st) {
  auto conn = backlog::read_connection(st.graph);
  if (!conn) return Err(sqlite_unreadable(st.graph, conn.error().message()));
  auto rows = backlog::export_rows(*conn);
  if (!rows) return Err(sqlite_unreadable(st.graph, rows.error().message()));
  return std::move(*rows);
}

Out<std::string> state_version(StoreState& st) {
  auto v = backlog::version(st.graph);
  if (!v) return Err(sqlite_unreadable(st.graph, v.error().message()));
  return std::move(*v);
}

Out<GatedRead> read_graph_gated(StoreState& st) {
  // Taken before the rows, so the rows are at least as new as the version they are handed out
  // with.
  JIV_ASSIGN_OR_RETURN(std::string version, state_version(st));
  if (auto hit = cached_hit(st, version)) return GatedRead{hit, hit->version(), hit->entries()};
  std::lock_guard load(st.load_lock);
  // Looks again because another thread may have loaded this version while this one waited for the
  // load lock.
  if (auto hit = cached_hit(st, version)) return GatedRead{hit, hit->version(), hit->entries()};
  // Every row exported with its defaults filled and non-objects dropped.
  auto read = graph_store::read_rows(st.graph);
  if (!read) return Err(sqlite_unreadable(st.graph, read.error().message()));
  Rows rows = std::move(*read);
  if (st.between_load_reads) st.between_load_reads();
  // Only equal versions before and after prove that the rows belong to one version. If a write
  // lands in between, the first reading differs from this one and the rows are not cached.
  JIV_ASSIGN_OR_RETURN(std::string again, state_version(st));
  auto entries = std::make_shared<const Rows>(std::move(rows));
  // A store that moved while it was read, or one with nothing in it, is
  // handed out as read and never kept: the next read looks again.
  if (again != version || entries->empty()) return GatedRead{nullptr, version, entries};
  auto graph = std::make_shared<const CachedGraph>(version, entries);
  {
    // Held exclusively just to swap the pointer; the loading above leaves readers of the cache
    // unblocked.
    std::unique_lock lock(st.cache_lock);
    st.cached = graph;
  }
  return GatedRead{graph, version, entries};
}

Out<std::pair<std::shared_ptr<const Rows>, std::string>> cached_entries_gated(StoreState& st) {
  JIV_ASSIGN_OR_RETURN(GatedRead read, read_graph_gated(st));
  return std::pair{std::move(read.entries), std::move(read.version)};
}

Out<std::shared_ptr<const Rows>> cached_entries(StoreState& st, bool keep_malformed) {
  // Takes the store lock itself, so a caller must not hold it already: a std::shared_mutex may not
  // be locked again by the thread that owns it.
  std::shared_lock lock(st.store_lock);
  // The cached rows have their defaults filled and non-objects dropped, so stored values as they
  // are can only come from a fresh read.
  if (keep_malformed) {
    JIV_ASSIGN_OR_RETURN(Rows rows, read_state(st));
    return std::make_shared<const Rows>(std::move(rows));
  }
  JIV_ASSIGN_OR_RETURN(auto gated, cached_entries_gated(st));
  return std::move(gated.first);
}

void refresh_cache_after_publish(StoreState& st) {
  std::unique_lock lock(st.cache_lock);
  // Releases only the cache's own reference; requests still using the old graph keep it alive
  // until they finish.
  st.cached.reset();
}

Out<backlog::RowQuery> row_query(const Json& params) {
  backlog::RowQuery q;
  if (params.is_object()) {
    if (auto it = params.find("filter"); it != params.end()) {
      auto filter = backlog::api_writes::decode_node_filter(*it);
      if (!filter) return Err(Fail::invalid("bad filter: " + filter.error()));
      q.filter = std::move(*filter);
    }
    if (auto it = params.find("fields"); it != params.end()) {
      auto fields = backlog::api_writes::decode_string_list(*it);
      if (!fields) return Err(Fail::invalid("bad fields: " + fields.error()));
      q.fields = std::move(*fields);
    }
    // Unlike a bad filter or field list, a value that is not a boolean is not refused: it counts
    // as absent, and archived rows are included.
    if (auto it = params.find("include_archived"); it != params.end() && it->is_boolean())
      q.include_archived = it->get<bool>();
    else
      q.include_archived = true;
  } else {
    q.include_archived = true;
  }
  q.with_blockers = true;
  return q;
}

// Goes to the database on each call, without the cache and without taking the store lock.
Out<Rows> query_entries(StoreState& st, const backlog::RowQuery& query, bool keep_malformed) {
  auto conn = backlog::read_connection(st.graph);
  if (!conn) return Err(sqlite_unreadable(st.graph, "sqlite: " + conn.error().message()));
  auto rows = backlog::query_rows(*conn, query, backlog::RowReadMode::Strict);
  if (!rows) return Err(sqlite_unreadable(st.graph, "sqlite: " + rows.error().message()));
  if (!keep_malformed) std::erase_if(*rows, [](const Json& r) { return !r.is_object(); });
  return std::move(*rows);
}

Out<std::map<std::string, std::int64_t>> row_versions(StoreState& st, const std::vector<std::string>* ids) {
  // A null pointer asks for every row, while an empty list is passed on as a list with no ids.
  auto out = backlog::row_versions(st.graph, ids ? std::optional<std::vector<std::string>>(*ids) : std::nullopt);
  if (!out) return Err(Fail{"sqlite", "sqlite: " + out.error()});
  return std::move(*out);
}

std::string serialize_graph_file(const Rows& rows) {
  // The text of {"entries": rows}, written around the rows rather than from a
  // copy of them in a document.
  std::string out = "{\n  \"entries\": ";
  // Without rows the array stays on one line as "[]"; otherwise each row starts on its own line.
  if (rows.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += "    ";
      // The 2 is the nesting depth: a row sits inside the root object and the array, matching the
      // four blanks written before it.
      graph_store::write_value(rows[i], 2, out);
      if (i + 1 < rows.size()) out.push_back(',');
      out.push_back('\n');
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

std::uint64_t outcome_gate_bytes(const graph_store::MutateOutcome& outcome) {
  // The keeper's writes take no backup, so the count is the text alone.
  return serialize_graph_file(outcome.rows).size();
}

Out<Json> handle_read_file(StoreState& st) {
  // Held across both reads, so no whole-store write in this process can come between the rows and
  // the version reported with them.
  std::shared_lock lock(st.store_lock);
  JIV_ASSIGN_OR_RETURN(Rows rows, read_state(st));
  std::string text = serialize_graph_file(rows);
  // The padding loop fills the last group of four: 10 bytes encode to 14 characters, which become
  // 16. Text that is already padded is left alone.
  std::string b64 = store_remote::base64::encode(std::vector<std::uint8_t>(text.begin(), text.end()));
  while (b64.size() % 4 != 0) b64.push_back('=');
  JIV_ASSIGN_OR_RETURN(std::string version, state_version(st));
  Json out = Json::object();
  out["bytes_b64"] = std::move(b64);
  // Filled with the store's content version; no digest of the encoded bytes is computed here.
  out["sha256"] = std::move(version);
  return out;
}

Out<Rows> read_archive(const fs::path& path, bool keep_malformed) {
  auto raw = graph_store::read_archive_raw(path);
  if (!raw) return Err(from_store(raw.error()));
  using K = graph_store::ArchiveRead::Kind;
  // A missing archive is a success with no rows, while unparsable text and a root without entries
  // are refused under different kind words.
  switch (raw->kind) {
    case K::Missing:
      return Rows{};
    case K::Entries: {
      Rows rows = std::move(raw->entries);
      graph_store::apply_defaults(rows, keep_malformed);
      return rows;
    }
    case K::Malformed:
      return Err(Fail{"corrupt", raw->text});
    case K::NoEntries:
      return Err(Fail{"malformed_root", fmt::format("graph at {} root object has no 'entries' key", path.string())});
  }
  return Rows{};
}

Out<Json> handle_read_archive(const Json& params) {
  // The key is checked first because indexing a const JSON object needs it to exist. Missing
  // params, a missing path and a path that is not a string all end in the same refusal.
  const Json* path = params.is_object() && params.contains("path") ? &params["path"] : nullptr;
  if (!path || !path->is_string()) return Err(Fail::invalid("read_archive needs a path"));
  Rows rows;
  // Only rows count here: an absent, unreadable or malformed archive is empty.
  auto raw = graph_store::read_archive_raw(path->get<std::string>());
  if (raw && raw->kind == graph_store::ArchiveRead::Kind::Entries) {
    rows = std::move(raw->entries);
    graph_store::apply_defaults(rows, false);
  }
  Json out = Json::object();
  // Must run before the rows are moved into the reply on the next step.
  out["serialized"] = serialize_graph_file(rows);
  out["entries"] = array_of(std::move(rows));
  return out;
}

// Live rows win: live N1, N2 with archived N2, N3 gives N1, N2, N3. An archive that cannot be
// examined or read leaves the live rows alone instead of failing the request.
Rows entries_with_archive(const Rows& live, const fs::path& archive) {
  std::error_code ec;
  (void)fs::status(archive, ec);
  if (ec) return live;
  auto archived = read_archive(archive, false);
  if (!archived) return live;
  std::unordered_set<std::string> ids;
  for (const auto& r : live)
    if (auto id = graph_store::entry_id(r)) ids.insert(*id);
  Rows out = live;
  for (auto& r : *archived) {
    auto id = graph_store::entry_id(r);
    // An archived row without an id is dropped, since it cannot be compared with the live ones;
    // live rows are kept with or without an id.
    if (r.is_object() && id && !ids.contains(*id)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jiv::graph_keeper
