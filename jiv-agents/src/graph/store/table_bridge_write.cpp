// The write side of the backlog tables: diff-and-write of a document, the
// authoritative publish with its read-back, the busy retries, the guarded
// single-row write and its gate event.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/parallel/slices.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/comments.h"
#include "graph/tables/costs.h"
#include "graph/tables/encounters.h"
#include "graph/tables/findings.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/sessions.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"

namespace jiv::backlog {

namespace fs = std::filesystem;

bool WriteError::busy() const { return store_conn::is_busy_code(code); }

using slices::in_slices;

namespace {

// A failure that carries no SQLite code: busy is told only by the lock and the commit.
WriteError text_error(DbError e) { return WriteError{std::move(e), 0, false}; }
WriteError text_error(std::string t) { return text_error(DbError::failure(std::move(t))); }
WriteError sql_error(const store_conn::SqlError& e) { return WriteError{DbError(e), e.code, false}; }

std::string value_text(const Json& v) { return graph_store::to_python_json(v); }

// The content version as `content_version` computes it: SHA-256 over each
// row's graph JSON text followed by a zero byte, "sqlite:" and the hex digest.
class VersionHash {
 public:
  void add(std::string_view text) {
    h_.update(text);
    h_.update(std::string_view("\0", 1));
  }
  std::string finish() { return "sqlite:" + digest::hex(h_.finish()); }

 private:
  digest::Sha256 h_;
};

// The content version over the rows' texts, writing out those of the rows at
// which `write` is set (every row's without it) into `texts`, which holds the
// others already. The hash takes the texts in order, so on a large graph the
// rows are written out a chunk at a time, the writing threads taking the
// chunks from the front, while a thread of its own hashes each chunk as soon
// as it is written: the hash follows the writing instead of starting once all
// of it is done.
std::string write_and_hash(const Rows& rows, std::vector<std::string>& texts, const std::vector<char>* write) {
  constexpr size_t kChunk = 64;
  const size_t n = rows.size();
  auto write_at = [&](size_t i) {
    if (!write || (*write)[i]) graph_store::write_value(rows[i], 0, texts[i]);
  };
  VersionHash h;
  if (n < slices::kSplitFrom) {
    for (size_t i = 0; i < n; ++i) write_at(i);
    for (const auto& t : texts) h.add(t);
    return h.finish();
  }
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::atomic<bool>> written(chunks);
  std::atomic<size_t> next{0};
  slices::BesideTask hashing(
      [&] {
        for (size_t c = 0; c < chunks; ++c) {
          written[c].wait(false, std::memory_order_acquire);
          for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) h.add(texts[i]);
        }
      },
      true);
  const size_t writers = std::min<size_t>(slices::kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
  in_slices(
      writers,
      [&](size_t, size_t) {
        for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
          for (size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i) write_at(i);
          written[c].store(true, std::memory_order_release);
          written[c].notify_one();
        }
      },
      1);
  hashing.wait();
  return h.finish();
}

// The content version of rows.
std::string version_of_rows(const Rows& rows) {
  std::vector<std::string> texts(rows.size());
  return write_and_hash(rows, texts, nullptr);
}

// Two values compared member by member, in order. `Exact`: the same value for
// value, kinds down to signed against unsigned integers and floats bit for bit,
// what a caller can tell apart, so one can stand for the other. Otherwise:
// the same graph JSON text (an integer is never equal to a float), a cheap
// first test before any text is written.
template <bool Exact>
bool same_values(const Json& a, const Json& b) {
  using T = Json::value_t;
  if (a.type() != b.type()) {
    if constexpr (Exact) return false;
    auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
    return integral(a.type()) && integral(b.type()) && a == b;
  }
  switch (a.type()) {
    case T::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_values<Exact>(i->second, j->second)) return false;
      return true;
    }
    case T::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_values<Exact>(x[i], y[i])) return false;
      return true;
    }
    case T::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      if constexpr (Exact) return std::memcmp(&x, &y, sizeof x) == 0;
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default:
      return a == b;
  }
}

bool same_text(const Json& a, const Json& b) { return same_values<false>(a, b); }

// True when the canonical forms (nulls in objects dropped, keys sorted) of the
// two values have the same text, decided without writing either text.
bool canonical_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  if (a.is_object() && b.is_object()) {
    auto members = [](const Json& o) {
      std::vector<std::pair<std::string_view, const Json*>> m;
      m.reserve(o.size());
      for (auto it = o.begin(); it != o.end(); ++it)
        if (!it.value().is_null()) m.emplace_back(it.key(), &it.value());
      std::sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      return m;
    };
    auto x = members(a), y = members(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !canonical_equal(*x[i].second, *y[i].second)) return false;
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!canonical_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.type() == T::object || b.type() == T::object || a.type() == T::array || b.type() == T::array) return false;
  return same_text(a, b);
}

// True when the two objects hold the same members but for nulls, in the same
// order and with the same text: then their canonical forms are equal too. The
// common case of a row that only gained or lost null members, decided without
// sorting either row's keys.
bool same_text_but_nulls(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  const auto& x = a.get_ref<const Json::object_t&>();
  const auto& y = b.get_ref<const Json::object_t&>();
  auto i = x.begin(), j = y.begin();
  for (;;) {
    while (i != x.end() && i->second.is_null()) ++i;
    while (j != y.end() && j->second.is_null()) ++j;
    if (i == x.end() || j == y.end()) return i == x.end() && j == y.end();
    if (i->first != j->first || !same_text(i->second, j->second)) return false;
    ++i;
    ++j;
  }
}

bool identical(const Json& a, const Json& b) { return same_values<true>(a, b); }

constexpr std::uint32_t kNoRow = UINT32_MAX;

// What the write plan found of each after row: the before row it was compared
// with, and whether the two have the same members but for nulls, in the same
// order and with the same text.
struct Pairs {
  std::vector<std::uint32_t> before_of;  // kNoRow for a new row
  std::vector<char> alike;
};

Result<WritePlan, WriteError> plan_changes_from(const Rows& before, const Rows& after, const std::vector<char>* same_at,
                                                Pairs* pairs = nullptr);

}  // namespace

Json sorted_value(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, val] : keys) out[k] = sorted_value(*val);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_value(e));
    return out;
  }
  return v;
}

std::string canonical_row(const Json& row) { return value_text(sorted_value(model::strip_nulls_value(row))); }

Result<void, DbError> save_aggregate(store_conn::Conn& conn, const model::Node& node) {
  JIV_TRY(nodes::save(conn, node));
  JIV_TRY(sessions::save(conn, node.id, node.sessions.value_or(std::vector<model::SessionRecord>{})));
  JIV_TRY(comments::save(conn, node.id, node.progress_notes.value_or(std::vector<model::Comment>{})));
  JIV_TRY(findings::save(conn, node.id, node.findings.value_or(std::vector<model::Finding>{})));
  JIV_TRY(encounters::save(conn, node.id, node.encounters.value_or(std::vector<model::Encounter>{})));
  std::vector<model::PullRequest> prs;
  if (node.primary_pr) prs.push_back(*node.primary_pr);
  if (node.additional_prs)
    for (const auto& p : *node.additional_prs) prs.push_back(p);
  JIV_TRY(pull_requests::save(conn, node.id, prs));
  relations::Lists lists{node.relations.blocked_by, node.relations.related, node.relations.supersedes};
  JIV_TRY(relations::save(conn, node.id, lists));
  JIV_TRY(costs::save(conn, node.id, node.cost_sessions.value_or(std::vector<model::CostRecord>{})));
  return {};
}

Result<void, DbError> delete_aggregate(store_conn::Conn& conn, std::string_view id) {
  JIV_TRY(nodes::remove(conn, id));
  JIV_TRY(sessions::remove(conn, id));
  JIV_TRY(comments::remove(conn, id));
  JIV_TRY(encounters::remove(conn, id));
  JIV_TRY(findings::remove(conn, id));
  JIV_TRY(pull_requests::remove(conn, id));
  JIV_TRY(relations::remove(conn, id));
  JIV_TRY(costs::remove(conn, id));
  return {};
}

Result<WritePlan, WriteError> plan_changes(const Rows& before, const Rows& after) {
  return plan_changes_from(before, after, nullptr);
}

namespace {

// `plan_changes`, told which after rows are identical to the before row at
// their own position (`(*same_at)[i]`): those pairs are unchanged without a comparison.
Result<WritePlan, WriteError> plan_changes_from(const Rows& before, const Rows& after, const std::vector<char>* same_at,
                                                Pairs* found) {
  // The first row without a usable id, and the ids of the rows before it.
  std::optional<std::pair<size_t, const char*>> unusable;
  std::vector<std::pair<std::string_view, size_t>> after_ids;
  after_ids.reserve(after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    auto id = graph_store::entry_id_ref(after[i]);
    if (!id || id->empty()) {
      unusable.emplace(i, id ? "empty" : "missing");
      break;
    }
    after_ids.emplace_back(*id, i);
  }
  // Sorted by id, then place: of each run of one id, every row but the first
  // repeats it, and the repeat placed first is the one reported, unless an
  // unusable row comes before it.
  std::sort(after_ids.begin(), after_ids.end());
  std::optional<size_t> repeat;  // index into after_ids
  for (size_t k = 1; k < after_ids.size(); ++k)
    if (after_ids[k].first == after_ids[k - 1].first && (!repeat || after_ids[k].second < after_ids[*repeat].second))
      repeat = k;
  if (repeat) return Err(text_error(fmt::format("duplicate id in after rows: {}", after_ids[*repeat].first)));
  if (unusable)
    return Err(text_error(
        fmt::format("row at ordinal {} is unrepresentable: {} string id", unusable->first, unusable->second)));
  // Every after id is a distinct string, in ascending byte order: the order of the read-back.
  WritePlan plan;
  plan.after_ids.reserve(after_ids.size());
  for (const auto& [id, at] : after_ids) plan.after_ids.emplace_back(id);
  // By-id views, ascending; among before rows sharing an id the later one counts.
  std::vector<std::pair<std::string_view, size_t>> before_ids;
  for (size_t i = 0; i < before.size(); ++i)
    if (auto id = graph_store::entry_id_ref(before[i])) before_ids.emplace_back(*id, i);
  std::stable_sort(before_ids.begin(), before_ids.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  size_t kept = 0;
  for (size_t i = 0; i < before_ids.size(); ++i) {
    if (i + 1 < before_ids.size() && before_ids[i + 1].first == before_ids[i].first) continue;
    before_ids[kept++] = before_ids[i];
  }
  before_ids.resize(kept);
  // The rows present on both sides are compared first, in slices: the text
  // first, then the canonical comparison; both are decided structurally,
  // without writing the rows out.
  std::vector<std::pair<size_t, size_t>> pairs;  // (before index, after index)
  for (size_t x = 0, y = 0; x < before_ids.size() && y < after_ids.size();) {
    int order = before_ids[x].first.compare(after_ids[y].first);
    if (order == 0)
      pairs.emplace_back(before_ids[x++].second, after_ids[y++].second);
    else if (order < 0)
      ++x;
    else
      ++y;
  }
  std::vector<char> unchanged_at(after.size(), 0);
  if (found) {
    found->before_of.assign(after.size(), kNoRow);
    found->alike.assign(after.size(), 0);
    for (const auto& [b, a] : pairs) found->before_of[a] = static_cast<std::uint32_t>(b);
  }
  in_slices(pairs.size(), [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      bool alike;
      if (same_at && pairs[k].first == pairs[k].second && (*same_at)[pairs[k].second]) {
        alike = true;
      } else {
        const Json& was = before[pairs[k].first];
        const Json& now = after[pairs[k].second];
        alike = same_text(was, now) || same_text_but_nulls(was, now);
        unchanged_at[pairs[k].second] = alike || canonical_equal(was, now);
      }
      if (alike) unchanged_at[pairs[k].second] = 1;
      if (found) found->alike[pairs[k].second] = alike;
    }
  });
  // One walk of the two id orders merged: every id of either side, ascending.
  size_t bi = 0, ai = 0;
  while (bi < before_ids.size() || ai < after_ids.size()) {
    int order = bi == before_ids.size()  ? 1
                : ai == after_ids.size() ? -1
                                         : before_ids[bi].first.compare(after_ids[ai].first);
    if (order < 0) {
      plan.steps.push_back(
          WritePlan::Step{std::string(before_ids[bi].first), WritePlan::Kind::Delete, std::nullopt, 0, nullptr});
      ++bi;
      continue;
    }
    const Json& row = after[after_ids[ai].second];
    auto ordinal = static_cast<std::int64_t>(after_ids[ai].second);
    std::string_view id = after_ids[ai].first;
    ++ai;
    if (order == 0) {
      ++bi;
      if (unchanged_at[static_cast<size_t>(ordinal)]) continue;
    }
    auto node = model::Node::from_json(row);
    if (node) {
      node->ordinal = ordinal;
      plan.steps.push_back(
          WritePlan::Step{std::string(id), WritePlan::Kind::Aggregate, std::move(*node), ordinal, &row});
    } else {
      plan.steps.push_back(WritePlan::Step{std::string(id), WritePlan::Kind::Raw, std::nullopt, ordinal, &row});
    }
  }
  return plan;
}

}  // namespace

Result<WriteReport, WriteError> apply_plan(store_conn::Conn& conn, const WritePlan& plan) {
  WriteReport report;
  for (const auto& step : plan.steps) {
    const std::string& id = step.id;
    switch (step.kind) {
      case WritePlan::Kind::Delete:
        if (auto ok = delete_aggregate(conn, id); !ok) return Err(text_error(std::move(ok).error()));
        if (auto ok = nodes::delete_raw(conn, id); !ok) return Err(text_error(std::move(ok).error()));
        report.deleted.push_back(id);
        continue;
      case WritePlan::Kind::Aggregate:
        if (auto ok = save_aggregate(conn, *step.node); !ok) return Err(text_error(std::move(ok).error()));
        if (auto ok = nodes::delete_raw(conn, id); !ok) return Err(text_error(std::move(ok).error()));
        break;
      case WritePlan::Kind::Raw:
        if (auto ok = nodes::save_raw(conn, id, step.ordinal, *step.row); !ok)
          return Err(text_error(std::move(ok).error()));
        if (auto ok = delete_aggregate(conn, id); !ok) return Err(text_error(std::move(ok).error()));
        break;
    }
    report.written.push_back(id);
  }
  return report;
}

Result<WriteReport, WriteError> write_changed(store_conn::Conn& conn, const Rows& before, const Rows& after) {
  JIV_ASSIGN_OR_RETURN(WritePlan plan, plan_changes(before, after));
  return apply_plan(conn, plan);
}

Result<void, DbError> confirm_ids_landed(store_conn::Conn& conn, const Rows& after) {
  std::set<std::string> expected;
  for (const auto& r : after)
    if (auto id = graph_store::entry_id(r)) expected.insert(*id);
  return confirm_ids_landed(conn, std::vector<std::string>(expected.begin(), expected.end()));
}

Result<void, DbError> confirm_ids_landed(store_conn::Conn& conn, const std::vector<std::string>& list) {
  // The list names every row of the graph, so the stored ids are read whole,
  // by statements kept with the connection, rather than looked up in chunks.
  std::int64_t stored = 0;
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const char* sql : {"SELECT id FROM nodes", "SELECT id FROM nodes_raw"}) {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, conn.cached(sql));
    store_conn::Rewind done(st);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      ++stored;
      if (!st->is_null(0)) ids.emplace_back(st->col_view(0));
    }
  }
  std::sort(ids.begin(), ids.end());
  auto found = [&](const std::string& id) { return std::binary_search(ids.begin(), ids.end(), id); };
  std::vector<std::string> missing;
  for (const auto& id : list)
    if (!found(id)) missing.push_back(id);
  if (static_cast<std::int64_t>(list.size()) == stored && missing.empty()) return {};
  std::string shown = "[";
  for (size_t i = 0; i < missing.size(); ++i) shown += (i ? ", " : "") + graph_store::debug_quote(missing[i]);
  shown += "]";
  return Err(DbError::failure(fmt::format("publish read-back mismatch: expected {} ids, stored {}; missing ids {}",
                                          list.size(), stored, shown)));
}

namespace {

// Reads the stored version inside the open write transaction.
Result<void, WriteError> check_version(store_conn::Conn& conn, const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto v = backlog::meta(conn, "version");
  if (!v) return Err(text_error(v.error()));
  if (!*v || **v != *expected) {
    WriteError e = text_error("version conflict: the graph changed since the caller's snapshot");
    e.conflict = true;
    return Err(e);
  }
  return {};
}

Result<void, WriteError> commit(store_conn::Txn& txn) {
  if (auto ok = txn.commit(); !ok) return Err(sql_error(ok.error()));
  return {};
}

// The ids a plan writes, with the relations around them as they stand before
// it; a plan that adds, deletes or writes raw rows is not followed row by row.
std::vector<std::string> follow_plan(store_conn::Conn& conn, export_cache::OwnWrite& follow, const WritePlan& plan) {
  std::vector<std::string> ids;
  if (!follow.armed()) return ids;
  for (const auto& step : plan.steps) {
    if (step.kind != WritePlan::Kind::Aggregate) {
      follow.give_up();
      return {};
    }
    ids.push_back(step.id);
  }
  follow.around(conn, ids);
  return ids;
}

}  // namespace

namespace {

using export_cache::MutationTexts;
using export_cache::RowText;

constexpr std::uint32_t kNullMember = RowText::kNull;

// The row's graph JSON text as `write_value` writes it, with its members' places.
void render_row(const Json& row, RowText& out) {
  out.text.clear();
  out.members.clear();
  if (!row.is_object() || row.empty()) {
    graph_store::write_value(row, 0, out.text);
    return;
  }
  out.members.reserve(row.size());
  out.text += "{\n";
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!out.members.empty()) out.text += ",\n";
    auto at = static_cast<std::uint32_t>(out.text.size());
    out.members.push_back(it.value().is_null() ? at | kNullMember : at);
    out.text += "  ";
    graph_store::write_json_string(it.key(), out.text);
    out.text += ": ";
    graph_store::write_value(it.value(), 1, out.text);
  }
  out.text += "\n}";
  if (out.text.size() >= kNullMember) out.members.clear();  // places too far in to mark
}

// The member `k` of a kept text: from its indent to the end of its value.
std::string_view member_text(const RowText& t, size_t k) {
  size_t b = t.members[k] & ~kNullMember;
  size_t e = k + 1 < t.members.size() ? (t.members[k + 1] & ~kNullMember) - 2 : t.text.size() - 2;
  return std::string_view(t.text).substr(b, e - b);
}

// True when the key is written as itself: printable ASCII but the quote and the backslash.
bool plain_key(std::string_view key) {
  for (char ch : key) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// True when the member text starts with the indent and `key` quoted, then
// `rest` (": null" or ": " for a value).
bool member_is(std::string_view text, std::string_view key, std::string_view rest) {
  if (!plain_key(key) || text.size() < key.size() + 4 + rest.size()) return false;
  return text.substr(0, 3) == "  \"" && text.substr(3, key.size()) == key && text[3 + key.size()] == '"' &&
         text.substr(4 + key.size(), rest.size()) == rest;
}

// The one member of a canonical row that its canonical form can work out
// again when the row itself was not put in place.
bool is_child_list(const std::string& key) { return key.size() == 8 && key == "children"; }

constexpr std::string_view kChildListHead = "  \"children\": ";

// True when `member` is the text of a child list member holding `list`.
bool child_list_is(std::string_view member, const Json& list) {
  if (member.substr(0, kChildListHead.size()) != kChildListHead) return false;
  std::string_view value = member.substr(kChildListHead.size());
  if (list.is_array() && list.empty()) return value == "[]";
  std::string& text = graph_store::internal::child_list_text();
  text.clear();
  graph_store::write_value(list, 1, text);
  return value == text;
}

// The text of `row`, which has the same members but for nulls, in the same
// order and with the same text, as the row `kept` was written from: when its
// nulls stand where the kept row's did, it is the kept text; else it is put
// together from the kept members' texts and its own nulls. 0 when neither can
// be told from the text (a key written escaped, a row of another shape): the
// row is then written out; 1 when it is the kept text, 2 when put together.
int text_from_kept(const Json& row, RowText& kept, RowText& out) {
  if (!row.is_object() || row.empty() || kept.members.empty()) return 0;
  const auto& members = row.get_ref<const Json::object_t&>();
  if (members.size() == kept.members.size()) {
    // The members that are not null are those of the kept row, in order, so
    // the texts are the same when the nulls stand at the same places under the
    // same keys. A null's kept text is its key quoted and ": null": a key
    // without a backslash that equals the text between the quotes is that key
    // (every escape writes a backslash).
    // The child list is written out and compared: the canonical row may have
    // had its list worked out again since the kept text was written.
    const char* text = kept.text.data();
    bool same = true;
    size_t k = 0;
    for (auto m = members.begin(); m != members.end() && same; ++m, ++k) {
      const bool null = m->second.is_null();
      if (null != ((kept.members[k] & kNullMember) != 0)) {
        same = false;
      } else if (!null && is_child_list(m->first)) {
        same = child_list_is(member_text(kept, k), m->second);
      } else if (null) {
        const std::string& key = m->first;
        const size_t b = kept.members[k] & ~kNullMember;
        const size_t e = k + 1 < kept.members.size() ? (kept.members[k + 1] & ~kNullMember) - 2 : kept.text.size() - 2;
        same = e - b == key.size() + 10 && key.find('\\') == std::string::npos &&
               std::memcmp(text + b + 3, key.data(), key.size()) == 0;
      }
    }
    if (same) {
      out = std::move(kept);
      return 1;
    }
  }
  out.text.clear();
  out.members.clear();
  out.text.reserve(kept.text.size() + 64);
  out.members.reserve(members.size());
  out.text += "{\n";
  size_t next = 0;  // the kept member that gives the next value
  auto skip_nulls = [&] {
    while (next < kept.members.size() && (kept.members[next] & kNullMember)) ++next;
  };
  for (const auto& [key, value] : members) {
    if (!out.members.empty()) out.text += ",\n";
    auto at = static_cast<std::uint32_t>(out.text.size());
    if (value.is_null()) {
      out.members.push_back(at | kNullMember);
      out.text += "  ";
      graph_store::write_json_string(key, out.text);
      out.text += ": null";
      continue;
    }
    skip_nulls();
    if (next == kept.members.size()) return 0;
    std::string_view m = member_text(kept, next++);
    if (!member_is(m, key, ": ")) return 0;
    out.members.push_back(at);
    if (is_child_list(key)) {
      out.text += kChildListHead;
      graph_store::write_value(value, 1, out.text);
    } else {
      out.text += m;
    }
  }
  skip_nulls();
  if (next != kept.members.size()) return 0;
  out.text += "\n}";
  if (out.text.size() >= kNullMember) out.members.clear();
  return 2;
}

// The content version of the after rows from their texts, hashed from the
// last kept hash state whose rows all have the texts they had then.
std::string hash_from(const std::vector<RowText>& texts, size_t same_prefix, MutationTexts* was,
                      std::vector<digest::Sha256>& checkpoints) {
  constexpr size_t kEvery = MutationTexts::kCheckpointRows;
  checkpoints.clear();
  size_t start = 0;
  if (was && !was->checkpoints.empty()) {
    size_t k = std::min(was->checkpoints.size() - 1, same_prefix / kEvery);
    checkpoints.reserve(texts.size() / kEvery + 1);
    for (size_t c = 0; c <= k; ++c) checkpoints.push_back(std::move(was->checkpoints[c]));
    start = k * kEvery;
  }
  digest::Sha256 h = checkpoints.empty() ? digest::Sha256() : checkpoints.back();
  for (size_t i = start; i < texts.size(); ++i) {
    if (i % kEvery == 0 && i / kEvery == checkpoints.size()) checkpoints.push_back(h);
    h.update(texts[i].text);
    h.update(std::string_view("\0", 1));
  }
  if (texts.size() % kEvery == 0 && texts.size() / kEvery == checkpoints.size()) checkpoints.push_back(h);
  return "sqlite:" + digest::hex(h.finish());
}

// The content version of `after`, written against the texts the last mutation
// kept with `before` (the copy's canonical form): an after row the plan found
// alike to a before row linked to a kept text takes that text, or puts its
// own together from it; every other row is written out. The new texts are
// kept in their place.
std::string version_from_kept(const Rows& before, const Rows& after, const Pairs& pairs,
                              export_cache::TakenTexts taken) {
  MutationTexts& was = taken.texts;
  MutationTexts now;
  now.rows.resize(after.size());
  now.alike_to.assign(before.size(), MutationTexts::kNone);
  // Which kept text each row's text came from whole (kNoRow: put together or written).
  std::vector<std::uint32_t> whole(after.size(), kNoRow);
  in_slices(after.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const std::uint32_t p = pairs.before_of[i];
      const bool alike = p != kNoRow && pairs.alike[i];
      const std::uint32_t j = alike && p < was.alike_to.size() ? was.alike_to[p] : MutationTexts::kNone;
      int from = j != MutationTexts::kNone && j < was.rows.size() ? text_from_kept(after[i], was.rows[j], now.rows[i])
                                                                   : 0;
      if (from == 0) render_row(after[i], now.rows[i]);
      if (from == 1) whole[i] = j;
    }
  });
  for (size_t i = 0; i < after.size(); ++i) {
    const std::uint32_t p = pairs.before_of[i];
    if (p != kNoRow && pairs.alike[i] && !now.rows[i].members.empty()) now.alike_to[p] = static_cast<std::uint32_t>(i);
  }
  // The rows before the first whose text differs from the one hashed at its
  // place last time hash as they did then.
  size_t same_prefix = 0;
  for (size_t n = std::min(after.size(), was.rows.size()); same_prefix < n; ++same_prefix) {
    if (whole[same_prefix] == same_prefix) continue;
    if (now.rows[same_prefix].text != was.rows[same_prefix].text) break;
  }
  std::string version = hash_from(now.rows, same_prefix, &was, now.checkpoints);
  export_cache::keep_mutation_texts(before, taken.generation, std::move(now));
  return version;
}

}  // namespace

PreparedSync prepare_sync(const Rows& before, const Rows& after) {
  PreparedSync p;
  auto taken = export_cache::take_mutation_texts(before);
  if (!taken) {
    // Both only read the rows: on a large graph the version is hashed beside
    // the plan, and dropped when there is no plan.
    std::string version;
    slices::BesideTask hashing([&] { version = version_of_rows(after); },
                                            after.size() >= slices::kSplitFrom);
    p.plan = plan_changes(before, after);
    hashing.wait();
    if (p.plan) p.version = std::move(version);
    return p;
  }
  Pairs pairs;
  p.plan = plan_changes_from(before, after, nullptr, &pairs);
  if (p.plan) p.version = version_from_kept(before, after, pairs, std::move(*taken));
  return p;
}

namespace {

Result<std::string, WriteError> sync_prepared_on(store_conn::Conn& conn, const PreparedSync& prepared,
                                                 const std::optional<std::string>& expected_version) {
  auto txn = store_conn::Txn::begin_immediate(conn);
  if (!txn) return Err(sql_error(txn.error()));
  // A single-row writer may have committed since the caller proved its
  // version under the graph lock; writing over it would lose that change.
  JIV_TRY(check_version(conn, expected_version));
  if (!prepared.plan) return Err(prepared.plan.error());
  export_cache::OwnWrite follow(conn);
  auto written = follow_plan(conn, follow, *prepared.plan);
  JIV_TRY(apply_plan(conn, *prepared.plan));
  if (auto ok = backlog::stamp_version(conn, prepared.version); !ok) return Err(text_error(std::move(ok).error()));
  if (auto ok = confirm_ids_landed(conn, prepared.plan->after_ids); !ok) return Err(text_error(std::move(ok).error()));
  follow.around(conn, written);
  JIV_TRY(commit(*txn));
  follow.committed();
  return prepared.version;
}

}  // namespace

Result<std::string, WriteError> authoritative_sync_prepared(const fs::path& graph_path, const PreparedSync& prepared,
                                                            const std::optional<std::string>& expected_version) {
  auto conn = backlog::open_connection(graph_path);
  if (!conn) return Err(text_error(conn.error()));
  return sync_prepared_on(*conn, prepared, expected_version);
}

Result<std::string, WriteError> authoritative_sync(const fs::path& graph_path, const Rows& before, const Rows& after,
                                                   const std::optional<std::string>& expected_version) {
  return authoritative_sync_prepared(graph_path, prepare_sync(before, after), expected_version);
}

std::string busy_refusal(unsigned attempts, double seconds, std::string_view last_error) {
  return fmt::format(
      "graph write refused: the store was busy after {} attempts over {:.1f}s (sqlite: {}). Nothing was written; no "
      "node was created. Run `jiv backlog get <id>` to confirm, then retry.",
      attempts, static_cast<float>(seconds), last_error);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The fixed busy schedule shared by every writer: three attempts, 100 ms then 200 ms apart.
template <class T, class F>
Result<std::pair<T, unsigned>, WriteError> with_busy_retry(F attempt) {
  auto start = std::chrono::steady_clock::now();
  WriteError last;
  for (unsigned n = 0; n < 3; ++n) {
    if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (n == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = attempt();
    if (r) return std::make_pair(std::move(*r), n);
    if (!r.error().busy()) return Err(r.error());
    last = r.error();
  }
  WriteError refusal = text_error(busy_refusal(3, seconds_since(start), last.message()));
  return Err(refusal);
}

}  // namespace

Result<SyncResult, WriteError> retry_on_busy_prepared(const fs::path& graph_path, const PreparedSync& prepared,
                                                      const std::optional<std::string>& expected_version) {
  JIV_ASSIGN_OR_RETURN(auto written, with_busy_retry<std::string>([&] {
                         return authoritative_sync_prepared(graph_path, prepared, expected_version);
                       }));
  return SyncResult{std::move(written.first), written.second};
}

Result<SyncResult, WriteError> retry_on_busy_prepared(store_conn::Conn& conn, const PreparedSync& prepared,
                                                      const std::optional<std::string>& expected_version) {
  JIV_ASSIGN_OR_RETURN(
      auto written, with_busy_retry<std::string>([&] { return sync_prepared_on(conn, prepared, expected_version); }));
  return SyncResult{std::move(written.first), written.second};
}

Result<SyncResult, WriteError> retry_on_busy(const fs::path& graph_path, const Rows& before, const Rows& after,
                                             const std::optional<std::string>& expected_version) {
  // The rows do not change between attempts, so neither do the plan and the version.
  return retry_on_busy_prepared(graph_path, prepare_sync(before, after), expected_version);
}

namespace {

// What identifies one stored state: every stamp changes `api_version`.
struct Stamp {
  std::optional<std::string> version, api_version;
  bool operator==(const Stamp&) const = default;
};

Result<Stamp, WriteError> read_stamp(store_conn::Conn& conn) {
  Stamp s;
  auto v = backlog::meta(conn, "version");
  if (!v) return Err(text_error(v.error()));
  auto a = backlog::meta(conn, "api_version");
  if (!a) return Err(text_error(a.error()));
  s.version = *v;
  s.api_version = *a;
  return s;
}

// The whole document and the stamp it was read at, in one read transaction;
// or the process's copy of the export with the stamp read beside it, when no
// commit landed around that read.
// The rows are shared with the copy, never copied out of it.
Result<std::pair<std::shared_ptr<const Rows>, Stamp>, WriteError> snapshot_rows(store_conn::Conn& conn) {
  auto claims = nodes::node_claims_by_id();
  export_cache::Mark at;
  if (auto hit = export_cache::lookup_shared(conn, claims, &at)) {
    auto stamp = read_stamp(conn);
    auto again = export_cache::mark_of(conn);
    if (stamp && again && *again == at) return std::make_pair(std::move(hit), std::move(*stamp));
  }
  auto before = export_cache::worth_keeping() ? export_cache::mark_of(conn) : std::nullopt;
  auto begun = conn.exec("BEGIN");
  if (!begun) return Err(sql_error(begun.error()));
  auto stamp = read_stamp(conn);
  std::vector<export_cache::RowPlace> places;
  auto rows = stamp ? export_with(conn, claims, before ? &places : nullptr) : Result<Rows, DbError>(Rows{});
  (void)conn.exec("ROLLBACK");
  if (!stamp) return Err(stamp.error());
  if (!rows) return Err(text_error(rows.error()));
  auto shared = std::make_shared<Rows>(std::move(*rows));
  if (before) export_cache::store_shared(conn, *before, shared, std::move(places), claims);
  return std::make_pair(std::shared_ptr<const Rows>(std::move(shared)), std::move(*stamp));
}

// The change, the guards, the touch stamps and the write plan over one
// document; nothing is written.
struct Prepared {
  std::shared_ptr<const Rows> before;  // shared with the export copy when it served them
  Rows after;
  std::vector<std::string> after_texts;              // graph JSON text of each after row, for the version
  std::vector<char> same;                            // after[i] is identical to before[i]
  Result<WritePlan, WriteError> plan = WritePlan{};  // points into `after`, whose buffer moves with it
  std::string version;                               // of `after_texts`, when there is a plan
};

// The content version over ready texts: what `content_version` computes from the rows.
std::string version_of_texts(const std::vector<std::string>& texts) {
  VersionHash h;
  for (const auto& t : texts) h.add(t);
  return h.finish();
}

// A copy of the rows, made in slices.
Rows copy_of(const Rows& rows) {
  Rows out(rows.size());
  in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = rows[i];
  });
  return out;
}

// For each after row, whether it is identical to the before row at its position.
std::vector<char> same_places(const Rows& before, const Rows& after) {
  std::vector<char> same(after.size(), 0);
  in_slices(std::min(before.size(), after.size()), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) same[i] = identical(before[i], after[i]);
  });
  return same;
}

// The rows a change moved, beside the stored rows of the same ids, for the
// checks that compare each row with its stored twin and pass every row that
// did not change: the blank-field refusal, the node-state policy and the gate
// slots whose rules say so. Nothing
// when the narrow view could judge otherwise than the whole rows (a stored row
// without an id, or an id stored twice) or would not be much narrower.
struct Moved {
  Rows prior, rows;
  std::vector<size_t> at;                                   // after positions of `rows`
  std::unordered_map<std::string_view, const Json*> twin;  // stored row by id
};

std::optional<Moved> moved_rows(const Rows& before, const Rows& after, const std::vector<char>& same) {
  Moved m;
  m.twin.reserve(before.size());
  for (const auto& r : before) {
    auto id = graph_store::entry_id_ref(r);
    if (!id || !m.twin.emplace(*id, &r).second) return std::nullopt;
  }
  for (size_t i = 0; i < after.size(); ++i)
    if (!same[i]) m.at.push_back(i);
  if (m.at.size() > std::max<size_t>(16, after.size() / 8)) return std::nullopt;
  std::unordered_set<std::string_view> given;
  for (size_t i : m.at) {
    m.rows.push_back(after[i]);
    auto id = graph_store::entry_id_ref(after[i]);
    if (!id) continue;
    auto it = m.twin.find(*id);
    if (it != m.twin.end() && given.insert(*id).second) m.prior.push_back(*it->second);
  }
  return m;
}

// The write gates, over the moved rows alone where each judges as on the whole rows.
Result<void, graph_store::StoreError> gates_of(const fs::path& graph_path, const Rows& before, const Rows& after,
                                               const std::optional<Moved>& moved) {
  if (!moved) return graph_store::enforce_write_gates(graph_path, before, after);
  return graph_store::enforce_write_gates_moved(graph_path, before, after, moved->prior, moved->rows);
}

Result<std::optional<Prepared>, WriteError> prepare_change(const fs::path& graph_path,
                                                           std::shared_ptr<const Rows> shared, const ChangeFn& change) {
  const Rows& before = *shared;
  // The rows kept from this process's last single-row write, brought up to
  // the copy, when it served them; else a copy.
  auto kept = export_cache::take_working(shared);
  Rows after = kept ? std::move(kept->rows) : copy_of(before);
  auto changed = change(after);
  if (!changed) return Err(text_error(changed.error()));
  if (!*changed) return std::optional<Prepared>();
  // Slugs touch no field the blank-field refusal reads, so giving them first
  // changes nothing it decides.
  graph_store::ensure_slugs(after);
  std::vector<char> same = same_places(before, after);
  auto moved = moved_rows(before, after, same);
  auto why = moved ? graph_store::refuse_new_empty_presence(moved->prior, moved->rows)
                   : graph_store::refuse_new_empty_presence(before, after);
  if (why) return Err(text_error(graph_store::StoreError::missing_value(*why).message()));
  // The same gates as the locked mutation: prose budget, title gate, caps, done evidence.
  if (auto ok = gates_of(graph_path, before, after, moved); !ok) return Err(text_error(ok.error().message()));
  std::string stamp = time_text::isoformat(time_text::now());
  if (moved) {
    // A row identical to its stored twin keeps its curation key.
    for (size_t i : moved->at) {
      Json& r = after[i];
      auto id = graph_store::entry_id_ref(r);
      if (!id) continue;
      auto it = moved->twin.find(*id);
      if (it != moved->twin.end() && !graph_store::same_curation_key(*it->second, r)) r["touched_at"] = stamp;
    }
  } else {
    std::unordered_map<std::string_view, const Json*> first_before;
    first_before.reserve(before.size());
    for (const auto& r : before)
      if (auto id = graph_store::entry_id_ref(r)) first_before.emplace(*id, &r);
    for (auto& r : after) {
      auto id = graph_store::entry_id_ref(r);
      if (!id) continue;
      auto it = first_before.find(*id);
      if (it != first_before.end() && !graph_store::same_curation_key(*it->second, r)) r["touched_at"] = stamp;
    }
  }
  Prepared p{std::move(shared), std::move(after), {}, std::move(same), WritePlan{}, {}};
  // A row identical to the kept one has its kept text; only the others are written.
  p.after_texts.resize(p.after.size());
  std::vector<char> unwritten(p.after.size(), 1);
  for (size_t i = 0; i < p.after.size(); ++i) {
    if (kept && p.same[i] && kept->known[i]) {
      p.after_texts[i] = std::move(kept->texts[i]);
      unwritten[i] = 0;
    }
  }
  // The version, when the recompute rewrites nothing, is hashed as the texts
  // are written, beside the plan: neither reads what the other writes.
  slices::BesideTask planning([&] { p.plan = plan_changes_from(*p.before, p.after, &p.same); },
                              p.after.size() >= slices::kSplitFrom);
  std::string version = write_and_hash(p.after, p.after_texts, &unwritten);
  planning.wait();
  if (p.plan) p.version = std::move(version);
  return std::optional<Prepared>(std::move(p));
}

// Folds the recompute's rewrites into the after rows and their texts, so that
// the version names what is stored.
void fold_recompute(Prepared& p, const std::vector<nodes::StatusChange>& changes) {
  if (changes.empty()) return;
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(p.after.size());
  for (size_t i = 0; i < p.after.size(); ++i)
    if (auto id = graph_store::entry_id_ref(p.after[i])) first.emplace(*id, i);
  for (const auto& ch : changes) {
    auto it = first.find(ch.id);
    if (it == first.end()) continue;
    Json& row = p.after[it->second];
    row["status"] = ch.status;
    if (ch.defect) {
      auto parsed = json_text::parse(*ch.defect);
      row["ownership_defect"] = parsed ? *parsed : Json(*ch.defect);
    } else {
      row.erase("ownership_defect");
    }
    p.after_texts[it->second] = value_text(row);
    if (it->second < p.same.size()) p.same[it->second] = 0;
  }
}

}  // namespace

namespace {

Result<bool, WriteError> single_row_on(store_conn::Conn* conn, const fs::path& graph_path, const ChangeFn& change) {
  // The whole document is read, the change prepared and the write planned
  // before the write lock is taken; inside BEGIN IMMEDIATE the stamp proves
  // nothing was committed since. Only when something was does the attempt read
  // the rows again under the lock.
  JIV_ASSIGN_OR_RETURN(auto pre, snapshot_rows(*conn));
  JIV_ASSIGN_OR_RETURN(std::optional<Prepared> prepared, prepare_change(graph_path, std::move(pre.first), change));
  if (!prepared) return false;
  // The version when the recompute rewrites nothing, hashed before the lock.
  std::string version = prepared->plan ? prepared->version : std::string();
  auto txn = store_conn::Txn::begin_immediate(*conn);
  if (!txn) return Err(sql_error(txn.error()));
  auto held_from = std::chrono::steady_clock::now();
  JIV_ASSIGN_OR_RETURN(Stamp now, read_stamp(*conn));
  if (!(now == pre.second)) {
    RowQuery all;
    all.include_archived = true;
    auto before = query_rows(*conn, all, RowReadMode::Export);
    if (!before) return Err(text_error(before.error()));
    JIV_ASSIGN_OR_RETURN(prepared,
                         prepare_change(graph_path, std::make_shared<const Rows>(std::move(*before)), change));
    if (!prepared) return false;  // rolled back when the transaction drops
    if (prepared->plan) version = prepared->version;
  }
  if (!prepared->plan) return Err(prepared->plan.error());
  export_cache::OwnWrite follow(*conn);
  auto written = follow_plan(*conn, follow, *prepared->plan);
  JIV_TRY(apply_plan(*conn, *prepared->plan));
  auto recomputed = nodes::recompute_status(*conn);
  if (!recomputed) return Err(text_error(recomputed.error()));
  if (!recomputed->empty()) {
    fold_recompute(*prepared, *recomputed);
    version = version_of_texts(prepared->after_texts);
  }
  for (const auto& ch : *recomputed) follow.also(ch.id);
  if (auto ok = backlog::stamp_version(*conn, version); !ok) return Err(text_error(std::move(ok).error()));
  follow.around(*conn, written);
  JIV_TRY(commit(*txn));
  // The after rows become the next write's working rows: those identical to
  // the rows read stand for them, texts and all.
  if (prepared->after.size() == prepared->before->size()) {
    export_cache::Working w{std::move(prepared->after), std::move(prepared->after_texts), std::move(prepared->same)};
    export_cache::keep_working(prepared->before, std::move(w));
  }
  // Let go of the rows read before the write, so the export copy follows the
  // write in place instead of copying itself; rows no copy holds are freed
  // beside the rest of the write.
  graph_store::spare_rows::let_go(std::move(prepared->before));
  follow.committed();
  graph_store::internal::last_write_hold() = std::chrono::steady_clock::now() - held_from;
  return true;
}

}  // namespace

Result<bool, WriteError> mutate_single_row_once(const fs::path& graph_path, const ChangeFn& change) {
  // The write connection an earlier write of this process left open serves
  // while it still names the store and needs no set-up; else one is opened.
  auto kept = backlog::take_kept(graph_path);
  if (!kept) return Err(text_error(kept.error()));
  if (!*kept) {
    auto opened = backlog::open_keepable(graph_path, false);
    if (!opened) return Err(text_error(opened.error()));
    kept->emplace(std::move(*opened));
  }
  auto done = single_row_on(&(*kept)->conn(), graph_path, change);
  // A failed attempt closes its connection; the next one opens afresh.
  if (done) backlog::keep(std::move(**kept));
  return done;
}

std::chrono::nanoseconds last_write_hold() { return graph_store::internal::last_write_hold(); }

Result<bool, DbError> mutate_single_row(const fs::path& graph_path, std::string_view mutation, const ChangeFn& change) {
  auto start = std::chrono::steady_clock::now();
  auto r = with_busy_retry<bool>([&] { return mutate_single_row_once(graph_path, change); });
  if (!r) return Err(std::move(r).error().cause);
  if (r->first) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    emit_gate_event(mutation, static_cast<unsigned __int128>(ms), r->second);
  }
  return r->first;
}

void emit_gate_event(std::string_view mutation, unsigned __int128 waited_ms, std::uint32_t retry_count) {
  std::int64_t stamp = static_cast<std::int64_t>(time_text::now_epoch_ms());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  auto space = paths::space_dir_opt(cwd);
  if (!space) return;
  fs::path journal = *space / "events.jsonl";
  fs::create_directories(journal.parent_path(), ec);
  events::EventEmitter emitter(journal, "backlog");
  Json data = Json::object();
  data["keeper_pid"] = static_cast<std::uint64_t>(getpid());
  data["window_started_ms"] = stamp;
  data["window_finished_ms"] = stamp;
  data["completed_window_seconds"] = 0u;
  data["wait_ms_bounds"] = Json::array({static_cast<std::uint64_t>(waited_ms)});
  data["wait_ms_counts"] = Json::array({1u});
  data["mutation_count"] = 1u;
  data["bytes_written"] = 0u;
  data["retry_count"] = retry_count;
  data["mutation"] = std::string(mutation);
  (void)emitter.emit("graph_write_gate", data);
}

namespace receipt {

void emit_line_to(std::ostream& out, std::string_view line) {
  out << line << '\n';
  out.flush();
}

}  // namespace receipt

}  // namespace jiv::backlog
