// Reads of node rows, the locked read-modify-write of a whole row set, and the
// retrying frame through which backlog verbs hand over their mutation steps.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/parallel/slices.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/internal/prior_statuses.h"
#include "graph/store/members.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/share_access.h"
#include "graph/store/table_bridge.h"
#include "os/private_mode/private_mode.h"
#include "registry/identity/identity.h"
#include "store/backup/backup.h"

namespace jiv::graph_store {

namespace fs = std::filesystem;

// ---- Reads ----------------------------------------------------------------------

namespace {

Result<Rows, StoreError> read_with(const fs::path& graph_path, const backlog::RowQuery& q, backlog::RowReadMode mode) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(StoreError::sqlite(conn.error()));
  auto rows = backlog::query_rows(*conn, q, mode);
  if (!rows) return Err(StoreError::sqlite(rows.error()));
  return std::move(*rows);
}

backlog::RowQuery all_rows() {
  backlog::RowQuery q;
  q.include_archived = true;
  return q;
}

}  // namespace

Result<Rows, StoreError> read_rows(const fs::path& p) { return read_with(p, all_rows(), backlog::RowReadMode::Normal); }
Result<Rows, StoreError> read_rows_strict(const fs::path& p) {
  return read_with(p, all_rows(), backlog::RowReadMode::Strict);
}
Result<Rows, StoreError> read_rows_where(const fs::path& p, const backlog::RowQuery& q) {
  return read_with(p, q, backlog::RowReadMode::Normal);
}
Result<Rows, StoreError> read_rows_where_strict(const fs::path& p, const backlog::RowQuery& q) {
  return read_with(p, q, backlog::RowReadMode::Strict);
}

Result<std::optional<Json>, StoreError> read_one(const fs::path& p, std::string_view id) {
  backlog::RowQuery q = all_rows();
  q.filter.id_in = std::vector<std::string>{std::string(id)};
  JIV_ASSIGN_OR_RETURN(Rows rows, read_with(p, q, backlog::RowReadMode::Normal));
  if (rows.empty()) return std::optional<Json>();
  if (rows.size() == 1) return std::optional<Json>(std::move(rows.front()));
  for (auto& r : rows)
    if (auto rid = entry_id(r); rid && identity::ascii_iequals(*rid, id)) return std::optional<Json>(std::move(r));
  return std::optional<Json>();
}

// ---- Snapshots ----------------------------------------------------------------------

Result<void, backlog::DbError> snapshot_db(const fs::path& graph_path, std::int64_t now_ms) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::open(graph_path));
  return snapshot_db(conn, graph_path, now_ms);
}

namespace {

// `last_snapshot_ms` as an unsigned 128-bit decimal ("+" allowed, "-" not),
// or the parser's complaint.
Result<unsigned __int128, std::string> snapshot_ms(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return Err(std::string("cannot parse integer from empty string"));
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char ch : t) {
    if (ch < '0' || ch > '9') return Err(std::string("invalid digit found in string"));
    unsigned digit = static_cast<unsigned>(ch - '0');
    if (v > (max - digit) / 10) return Err(std::string("number too large to fit in target type"));
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

Result<void, backlog::DbError> snapshot_db(store_conn::Conn& conn, const fs::path& graph_path, std::int64_t now_ms) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> last, backlog::meta(conn, "last_snapshot_ms"));
  if (last) {
    auto taken = snapshot_ms(*last);
    if (!taken)
      return Err(backlog::DbError::failure(fmt::format("last_snapshot_ms is not an integer: {}", taken.error())));
    // A stored time ahead of the clock (one that went back) also counts as within the hour.
    auto now = static_cast<unsigned __int128>(now_ms < 0 ? 0 : now_ms);
    if (*taken > now || now - *taken < 3600000) return {};
  }
  fs::path anchor = backlog::anchor_path(graph_path);
  if (!anchor.has_parent_path())
    return Err(backlog::DbError::failure(fmt::format("{} has no parent directory", graph_path.string())));
  fs::path dir = anchor.parent_path() / "backups";
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(backlog::DbError::failure(fmt::format("{}: {}", dir.string(), ec.message())));
  fs::path target = dir / ("graph.db." + backup::backup_stamp());
  if (auto r = conn.run("VACUUM INTO ?1", target.string()); !r)
    return Err(backlog::DbError::failure(fmt::format("snapshot {}: {}", target.string(), r.error().message())));
  JIV_TRY(backlog::stamp_meta(conn, "last_snapshot_ms", std::to_string(now_ms)));
  backup::rotate_backups(dir, "graph.db.");
  return {};
}

// ---- The locked mutation ------------------------------------------------------------

namespace {

// The stored rows, shared with the process's copy of the export when it holds them.
Result<std::shared_ptr<const Rows>, StoreError> export_stored(store_conn::Conn& conn) {
  auto rows = backlog::export_shared(conn);
  if (!rows) return Err(StoreError::sqlite(rows.error()));
  return std::move(*rows);
}

// The stored content version as `backlog::version` reads it, on an open connection.
Result<std::string, StoreError> stored_version(store_conn::Conn& conn) {
  auto v = backlog::meta(conn, "version");
  if (!v) return Err(StoreError::sqlite(v.error()));
  if (!*v) return Err(StoreError::sqlite(backlog::DbError::failure("SQLite graph has no version")));
  return std::move(**v);
}

// The rows' normal form with the stored rows' prior statuses, the gates and the
// write plan: everything the mutation decides from the two row sets alone.
struct PreparedMutation {
  backlog::PreparedSync sync;  // points into the caller's rows
  std::vector<std::pair<std::string, std::string>> released;
  size_t non_objects = 0;
  bool same_store = false;
};

// The members of the curation key, found in one pass over an object row.
struct CurationMembers {
  const Json *status = nullptr, *priority = nullptr, *rank = nullptr, *parent = nullptr, *blocked_by = nullptr,
             *size = nullptr;
  explicit CurationMembers(const Json& row) {
    if (!row.is_object()) return;
    static constexpr std::string_view kKeys[] = {"status", "priority", "rank", "parent", "blocked_by", "size"};
    auto found = find_members(row.get_ref<const Json::object_t&>(), kKeys);
    status = found[0], priority = found[1], rank = found[2], parent = found[3], blocked_by = found[4],
    size = found[5];
  }
};

}  // namespace

// The curation key a row has after defaults, with its own status, against the
// prior row's key with its recomputed status: a missing priority reads "p2"
// and a missing `blocked_by` an empty list, as the defaults would fill them;
// the other keys read null when missing.
bool touched_against(const Json& row_value, const Json& prior_value, const std::string& prior_status) {
  static const Json null_value = nullptr, empty_list = Json::array();
  CurationMembers row(row_value);
  auto status = row.status;
  if (!status || !status->is_string() || status->get_ref<const std::string&>() != prior_status) return true;
  CurationMembers prior(prior_value);
  auto prior_priority = prior.priority;
  auto priority = row.priority;
  std::string_view spelled = "p2";
  if (priority) {
    if (!priority->is_string()) {
      if (!(*priority == (prior_priority ? *prior_priority : null_value))) return true;
    } else {
      spelled = priority->get_ref<const std::string&>();
    }
  }
  if (!priority || priority->is_string()) {
    if (spelled == "high")
      spelled = "p1";
    else if (spelled == "medium")
      spelled = "p2";
    else if (spelled == "low")
      spelled = "p3";
    if (!prior_priority || !prior_priority->is_string() || prior_priority->get_ref<const std::string&>() != spelled)
      return true;
  }
  const std::pair<const Json*, const Json*> keys[] = {
      {row.rank, prior.rank}, {row.parent, prior.parent}, {row.blocked_by, prior.blocked_by}, {row.size, prior.size}};
  for (size_t i = 0; i < 4; ++i) {
    auto [now, was] = keys[i];
    const Json& fallback = i == 2 ? empty_list : null_value;  // a missing `blocked_by` reads as the empty list
    if (!((now ? *now : fallback) == (was ? *was : null_value))) return true;
  }
  return false;
}

namespace {

// The diff's before set: the stored rows' canonical form. The process's copy
// keeps it when it served the stored rows; else it is worked out from the
// moment the rows are read, on a large graph on a thread of its own beside
// everything the mutation does up to the diff.
class BeforeSet {
 public:
  explicit BeforeSet(std::shared_ptr<const Rows> stored)
      : stored_(std::move(stored)),
        kept_(backlog::export_cache::canonical(stored_)),
        task_([this] { work(); }, !kept_ && stored_->size() >= kBesideFrom) {}
  BeforeSet(const BeforeSet&) = delete;
  BeforeSet& operator=(const BeforeSet&) = delete;

  /// The canonical rows, once worked out.
  const Rows& rows() {
    task_.wait();
    return kept_ ? *kept_ : own_;
  }
  /// Lets go of the rows, so that the copy can follow the write in place; a
  /// whole set of its own is freed beside the write.
  void let_go() {
    task_.wait();
    kept_.reset();
    spare_rows::let_go(std::move(own_));
  }

  /// From how many rows the set is worked out on a thread of its own.
  static constexpr size_t kBesideFrom = 512;

 private:
  void work() {
    if (!kept_) {
      own_ = *stored_;
      canonicalize_entries(own_);
    }
    stored_.reset();  // the mutation holds them as long as it reads them
  }

  std::shared_ptr<const Rows> stored_;
  std::shared_ptr<const Rows> kept_;
  Rows own_;
  slices::BesideTask task_;  // last: it may read the members above as soon as it starts
};

// What the step did to rows copied from the kept finished rows, when each row
// keeps its place: `rows[k]` and `prior[k]` stand for `stored[from[k]]`, every
// stored row has an id, each id once, and only the rows at `moved` differ
// from the finished rows they were copied from (and keep their ids). The
// checks that judge each row against its stored twin and pass every row that
// did not move then look at the moved rows alone, and a row's twin is found
// by its place instead of by an index of every id.
struct Narrow {
  std::vector<size_t> from;
  std::vector<size_t> moved;
  /// Per moved row: the id and parent of the finished row it was copied from.
  Rows moved_was;
};

// Each row's bytes as the step received it: every value written as its kind
// and what it holds (a text or a list by its length first, a number by its
// eight bytes), an object's members in order. A row whose bytes are the same
// after the step holds the same members in the same order, with the same
// values of the same kinds, so the rows the step moved are found exactly
// without a copy of the rows to compare against. A value that changed kind
// but not value (an integer written again as a float) has its row read as
// moved, which only has that row worked out again.
class RowShots {
 public:
  explicit RowShots(const Rows& rows) : shots_(rows.size()) {
    std::atomic<bool> sound{true};
    // Each row's bytes are written into one buffer and then kept at their
    // size: one block a row instead of one for each time its text outgrows it.
    slices::in_slices(
        rows.size(),
        [&](size_t b, size_t e) {
          std::string bytes;
          for (size_t i = b; i < e; ++i) {
            bytes.clear();
            if (!bytes_of(rows[i], bytes)) sound = false;
            shots_[i].assign(bytes);
          }
        },
        slices::kSplitFrom);
    sound_ = sound;
  }

  struct Found {
    std::vector<size_t> moved;  ///< ascending
    Rows links;                 ///< per moved row: the id and parent it had
  };
  /// Where `rows` differ from the rows shot. Nothing when they are not those
  /// rows row for row (more or fewer, a row whose id moved), or when more than
  /// `most` moved.
  std::optional<Found> moved(const Rows& rows, size_t most) const {
    if (!sound_ || rows.size() != shots_.size()) return std::nullopt;
    std::vector<char> differs(rows.size(), 0);
    slices::in_slices(
        rows.size(),
        [&](size_t b, size_t e) {
          for (size_t k = b; k < e; ++k) {
            std::string_view in = shots_[k];
            if (!same_bytes(rows[k], in) || !in.empty()) differs[k] = 1;
          }
        },
        slices::kSplitFrom);
    Found out;
    for (size_t k = 0; k < rows.size(); ++k)
      if (differs[k]) out.moved.push_back(k);
    if (out.moved.size() > most) return std::nullopt;
    for (size_t k : out.moved) {
      std::string_view bytes = shots_[k];
      Json was;
      if (!value_from(bytes, was) || !bytes.empty() || !was.is_object()) return std::nullopt;
      auto id = entry_id_ref(rows[k]);
      auto was_id = entry_id_ref(was);
      if (!id || !was_id || *id != *was_id) return std::nullopt;
      Json links = Json::object();
      if (auto at = was.find("id"); at != was.end()) links["id"] = *at;
      if (auto at = was.find("parent"); at != was.end()) links["parent"] = *at;
      out.links.push_back(std::move(links));
    }
    return out;
  }

 private:
  template <class T>
  static void put(std::string& out, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.append(b, sizeof v);
  }
  static void put_text(std::string& out, const std::string& t) {
    put(out, static_cast<std::uint64_t>(t.size()));
    out += t;
  }

  static bool bytes_of(const Json& v, std::string& out) noexcept {
    using T = Json::value_t;
    try {
      switch (v.type()) {
        case T::null:
          out += 'n';
          return true;
        case T::boolean:
          out += v.get<bool>() ? 't' : 'f';
          return true;
        case T::number_integer:
          out += 'i';
          put(out, v.get<std::int64_t>());
          return true;
        case T::number_unsigned:
          out += 'u';
          put(out, v.get<std::uint64_t>());
          return true;
        case T::number_float:
          out += 'd';
          put(out, v.get<double>());
          return true;
        case T::string:
          out += 's';
          put_text(out, v.get_ref<const std::string&>());
          return true;
        case T::array: {
          const auto& items = v.get_ref<const Json::array_t&>();
          out += '[';
          put(out, static_cast<std::uint64_t>(items.size()));
          for (const auto& item : items)
            if (!bytes_of(item, out)) return false;
          return true;
        }
        case T::object: {
          const auto& members = v.get_ref<const Json::object_t&>();
          out += '{';
          put(out, static_cast<std::uint64_t>(members.size()));
          for (const auto& [key, value] : members) {
            put_text(out, key);
            if (!bytes_of(value, out)) return false;
          }
          return true;
        }
        default:  // binary or discarded: no row holds one; its row reads as moved
          return false;
      }
    } catch (...) {
      return false;
    }
  }

  template <class T>
  static bool same_as(std::string_view& in, T v) {
    if (in.size() < sizeof v || std::memcmp(in.data(), &v, sizeof v) != 0) return false;
    in.remove_prefix(sizeof v);
    return true;
  }
  static bool same_text(std::string_view& in, const std::string& t) {
    if (!same_as(in, static_cast<std::uint64_t>(t.size())) || in.size() < t.size() ||
        std::memcmp(in.data(), t.data(), t.size()) != 0)
      return false;
    in.remove_prefix(t.size());
    return true;
  }
  static bool same_kind(std::string_view& in, char kind) {
    if (in.empty() || in.front() != kind) return false;
    in.remove_prefix(1);
    return true;
  }

  // Whether `bytes_of(v)` would write what stands at the front of `in`,
  // taken off it; told without writing them.
  static bool same_bytes(const Json& v, std::string_view& in) {
    using T = Json::value_t;
    switch (v.type()) {
      case T::null:
        return same_kind(in, 'n');
      case T::boolean:
        return same_kind(in, v.get<bool>() ? 't' : 'f');
      case T::number_integer:
        return same_kind(in, 'i') && same_as(in, v.get<std::int64_t>());
      case T::number_unsigned:
        return same_kind(in, 'u') && same_as(in, v.get<std::uint64_t>());
      case T::number_float:
        return same_kind(in, 'd') && same_as(in, v.get<double>());
      case T::string:
        return same_kind(in, 's') && same_text(in, v.get_ref<const std::string&>());
      case T::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        if (!same_kind(in, '[') || !same_as(in, static_cast<std::uint64_t>(items.size()))) return false;
        for (const auto& item : items)
          if (!same_bytes(item, in)) return false;
        return true;
      }
      case T::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        if (!same_kind(in, '{') || !same_as(in, static_cast<std::uint64_t>(members.size()))) return false;
        for (const auto& [key, value] : members)
          if (!same_text(in, key) || !same_bytes(value, in)) return false;
        return true;
      }
      default:
        return false;
    }
  }

  template <class T>
  static bool take(std::string_view& in, T& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
  }
  static bool take_text(std::string_view& in, std::string& t) {
    std::uint64_t n = 0;
    if (!take(in, n) || in.size() < n) return false;
    t.assign(in.data(), n);
    in.remove_prefix(n);
    return true;
  }

  // The value whose bytes `bytes_of` wrote at the front of `in`, taken off it.
  static bool value_from(std::string_view& in, Json& v) {
    if (in.empty()) return false;
    const char kind = in.front();
    in.remove_prefix(1);
    switch (kind) {
      case 'n':
        v = nullptr;
        return true;
      case 't':
      case 'f':
        v = kind == 't';
        return true;
      case 'i': {
        std::int64_t x = 0;
        if (!take(in, x)) return false;
        v = x;
        return true;
      }
      case 'u': {
        std::uint64_t x = 0;
        if (!take(in, x)) return false;
        v = x;
        return true;
      }
      case 'd': {
        double x = 0;
        if (!take(in, x)) return false;
        v = x;
        return true;
      }
      case 's': {
        std::string t;
        if (!take_text(in, t)) return false;
        v = std::move(t);
        return true;
      }
      case '[': {
        std::uint64_t n = 0;
        if (!take(in, n) || n > in.size()) return false;
        v = Json::array();
        for (std::uint64_t i = 0; i < n; ++i) {
          Json item;
          if (!value_from(in, item)) return false;
          v.push_back(std::move(item));
        }
        return true;
      }
      case '{': {
        std::uint64_t n = 0;
        if (!take(in, n) || n > in.size()) return false;
        v = Json::object();
        auto& members = v.get_ref<Json::object_t&>();
        for (std::uint64_t i = 0; i < n; ++i) {
          std::string key;
          Json value;
          if (!take_text(in, key) || !value_from(in, value)) return false;
          members.emplace_back(std::move(key), std::move(value));
        }
        return true;
      }
      default:
        return false;
    }
  }

  std::vector<std::string> shots_;
  bool sound_ = true;
};

// Whether `row` holds the members of the object `was` it was copied from,
// `was`'s member at `placed[k]` as its k-th.
bool same_as_copied(const Json& row, const Json& was, const std::uint32_t* placed) {
  if (!row.is_object() || row.size() != was.size()) return false;
  const auto& members = row.get_ref<const Json::object_t&>();
  const auto& members_was = was.get_ref<const Json::object_t&>();
  for (size_t k = 0; k < members.size(); ++k) {
    const auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(k));
    const auto& w = *(members_was.begin() + static_cast<std::ptrdiff_t>(placed[k]));
    if (m.first != w.first || m.second != w.second) return false;
  }
  return true;
}

// The rows at `at` of `rows`, and the stored twins of those rows.
std::pair<Rows, Rows> moved_and_twins(const Rows& rows, const Rows& stored, const Narrow& n) {
  std::pair<Rows, Rows> out;
  out.first.reserve(n.moved.size());
  out.second.reserve(n.moved.size());
  for (size_t k : n.moved) {
    out.first.push_back(rows[k]);
    out.second.push_back(stored[n.from[k]]);
  }
  return out;
}

Result<PreparedMutation, StoreError> prepare_mutation(const fs::path& graph_path, const Rows& stored, Rows& own_prior,
                                                      Rows& rows, const PlanRungs* rungs,
                                                      const std::optional<fs::path>& release_report_path,
                                                      BeforeSet& before, const Narrow* narrow,
                                                      const PriorStatuses* kept_prior) {
  PreparedMutation out;
  // A row that did not move holds its finished row's members, child list
  // among them, but for those the passes below rewrite: the status members a
  // child's summary reads are kept, so that only the lists around the rows
  // that changed are worked out again.
  StatusMembers copied_status;
  if (narrow) copied_status = status_members(rows);
  // Three strands that only share reads of `stored`: the stored rows' canonical
  // form for the diff (`before`, under way already), the prior statuses, and
  // the rows' own pipeline. On a large graph the first two run beside the third.
  bool large = stored.size() >= BeforeSet::kBesideFrom;
  // The overlay's "blocked" is derived on every read; it must never come back
  // as a stored status. The prior rows are ours: their statuses are recomputed
  // in place, and the recompute leaves the other members of the curation key
  // as the defaults made them. The process's copy of the export keeps them
  // worked out when it served the stored rows (and no plan rungs are given).
  slices::BesideTask prior_task(
      [&] {
        if (kept_prior) return;
        if (narrow)
          underive_blocked_at(own_prior, stored, narrow->from);
        else
          underive_blocked(own_prior, stored);
        recompute_statuses_with_plan_rungs(own_prior, rungs);
      },
      large && !kept_prior);
  const Rows& prior = kept_prior ? kept_prior->rows : own_prior;
  // With the prior statuses kept, a row that did not move is underived and
  // recomputed as its prior row was, and only the moved rows and the parents
  // above them are worked out again.
  const PriorStatuses* narrow_prior = narrow && kept_prior && !rungs ? kept_prior : nullptr;
  if (narrow_prior)
    underive_blocked_moved(rows, stored, *narrow_prior, narrow->moved);
  else if (narrow)
    underive_blocked_at(rows, stored, narrow->from);
  else
    underive_blocked(rows, stored);

  for (const auto& r : stored)
    if (!r.is_object()) ++out.non_objects;

  if (narrow) {
    // A row that did not move holds its stored twin's texts, or no text where
    // the defaults filled a null: nothing in it is refused.
    auto [moved, twins] = moved_and_twins(rows, stored, *narrow);
    if (auto why = refuse_new_empty_presence(twins, moved)) return Err(StoreError::missing_value(*why));
  } else if (auto why = refuse_new_empty_presence(stored, rows)) {
    return Err(StoreError::missing_value(*why));
  }
  ensure_slugs(rows);
  // With the narrowed recompute, the rows whose status may differ from their
  // prior rows'; every other row's curation key equals its prior row's.
  std::optional<std::vector<size_t>> redone;
  if (narrow_prior) redone = recompute_statuses_moved(rows, *narrow_prior, narrow->moved);
  if (!redone) recompute_statuses_with_plan_rungs(rows, rungs);
  std::string stamp = time_text::isoformat(time_text::now());

  prior_task.wait();
  // Each row's prior row by its id; with each id in its place, the prior row
  // in the same place.
  std::unordered_map<std::string_view, const Json*> prior_by_id;
  if (!narrow) {
    prior_by_id.reserve(prior.size());
    for (const auto& r : prior)
      if (auto id = entry_id_ref(r)) prior_by_id[*id] = &r;
  }
  auto prior_of = [&](size_t i, const std::string& id) -> const Json* {
    if (narrow) return &prior[i];
    auto it = prior_by_id.find(id);
    return it == prior_by_id.end() ? nullptr : it->second;
  };
  auto prior_status = [&](const Json& p) { return s_str(p, "status").value_or(""); };

  // Each row is stamped from its own prior row alone, so the rows go in slices.
  // A row whose curation key is known to equal its prior row's is stamped as
  // its prior row alone, judged against itself, would be; the copy keeps that.
  std::vector<char> was_redone;
  if (redone) {
    was_redone.assign(rows.size(), 0);
    for (size_t i : *redone) was_redone[i] = 1;
  }
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          Json& r = rows[i];
          auto id = entry_id_ref(r);
          if (!id) continue;
          if (redone && !was_redone[i]) {
            if (narrow_prior->touched_alone[i]) r["touched_at"] = stamp;
            continue;
          }
          const Json* p = prior_of(i, *id);
          if (!p) continue;
          if (touched_against(r, *p, prior_status(*p))) r["touched_at"] = stamp;
        }
      },
      slices::kLightSplitFrom);

  out.same_store = release_report_path && same_file(*release_report_path, graph_path);
  // A row whose status equals its prior row's enters neither done nor superseded.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (redone && !was_redone[i]) continue;
    Json& r = rows[i];
    auto id = entry_id(r);
    if (!id) continue;
    auto st = s_str(r, "status");
    if (!st || (*st != "done" && *st != "superseded")) continue;
    if (const Json* p = prior_of(i, *id)) {
      auto was = prior_status(*p);
      if (was == "done" || was == "superseded") continue;
    }
    r["locked_by"] = nullptr;
    r["locked_at"] = nullptr;
    if (out.same_store) out.released.emplace_back(*id, *st);
  }

  if (narrow)
    canonicalize_copied(rows, narrow->moved, narrow->moved_was, copied_status);
  else
    canonicalize_entries(rows);
  Result<void, StoreError> gated = [&]() -> Result<void, StoreError> {
    if (!narrow) return enforce_write_gates(graph_path, stored, rows);
    auto [moved, twins] = moved_and_twins(rows, stored, *narrow);
    return enforce_write_gates_moved(graph_path, stored, rows, twins, moved);
  }();
  const Rows& before_rows = before.rows();
  JIV_TRY(gated);
  out.sync = backlog::prepare_sync(before_rows, rows);
  // The plan points into the after rows alone.
  before.let_go();
  return out;
}

// The locked mutation; `held` is the graph lock when the caller already holds
// it, `shared` the stored rows when the caller exported them right after
// reading `request.expected_version` (else `request.stored`, else none), and
// `early` the write connection they were read on, if they were.
Result<MutateOutcome, StoreError> locked_mutate(const fs::path& graph_path, MutateRequest request,
                                                std::shared_ptr<const Rows> shared, std::chrono::nanoseconds deadline,
                                                const Hook* hook, const BoundedLock* held,
                                                std::optional<backlog::WriteConnection> early = std::nullopt,
                                                const Narrow* narrow = nullptr,
                                                std::shared_ptr<const PriorStatuses> kept_prior = nullptr,
                                                BeforeSet* before = nullptr) {
  std::error_code ec;
  if (graph_path.has_parent_path()) private_mode::create_private_directories(graph_path.parent_path(), ec);
  if (ec) return Err(StoreError::io(fmt::format("{}: {}", graph_path.parent_path().string(), ec.message())));

  std::string opening;
  if (!shared && request.stored) shared = std::make_shared<const Rows>(std::move(*request.stored));
  if (shared) {
    // The caller exported right after reading its version: that read is the opening one.
    opening = request.expected_version;
  } else {
    auto conn = backlog::read_connection(graph_path);
    if (!conn) return Err(StoreError::sqlite(conn.error()));
    JIV_ASSIGN_OR_RETURN(opening, stored_version(*conn));
    JIV_ASSIGN_OR_RETURN(shared, export_stored(*conn));
  }
  const Rows& stored = *shared;
  Rows prior;
  if (request.prior) {
    prior = std::move(*request.prior);
  } else if (!kept_prior) {
    prior = stored;
    apply_defaults(prior, false);
  }

  // Everything decided from the two row sets alone is decided before the lock,
  // so the lock covers only the version proof, the hook and the write. A
  // refusal found here is reported after the version proof, where it always was.
  const PlanRungs* rungs = request.plan_rungs ? &*request.plan_rungs : nullptr;
  Rows& rows = request.rows;
  bool hooked = hook && *hook;
  std::optional<BeforeSet> own_before;
  if (!before) before = &own_before.emplace(shared);
  auto prepared = prepare_mutation(graph_path, stored, prior, rows, rungs, request.release_report_path, *before, narrow,
                                   kept_prior.get());
  // Let go, so that the copy brings the kept prior statuses up to date in
  // place; those no copy keeps (a fresh process's) are freed beside the rest.
  spare_rows::let_go(std::move(kept_prior));
  spare_rows::let_go(std::move(prior));

  std::optional<BoundedLock> own;
  if (!held) {
    JIV_ASSIGN_OR_RETURN(BoundedLock lock, BoundedLock::acquire(graph_path, deadline));
    own.emplace(std::move(lock));
  }
  auto lock_start = std::chrono::steady_clock::now();

  // One write connection serves the version proof, the write and the snapshot:
  // the graph lock is held, so the open does its set-up without taking it. The
  // one the rows were read on serves while it still names the store; it sat
  // outside any transaction, so the proof below reads the newest commit.
  std::optional<backlog::WriteConnection> conn;
  if (early) {
    auto serves = backlog::still_serves(*early, graph_path);
    if (!serves) return Err(StoreError::sqlite(serves.error()));
    if (*serves) conn = std::move(early);
    early.reset();
  }
  if (!conn) {
    auto fresh = backlog::open_keepable(graph_path, true);
    if (!fresh) return Err(StoreError::sqlite(fresh.error()));
    conn.emplace(std::move(*fresh));
  }
  JIV_ASSIGN_OR_RETURN(std::string locked, stored_version(conn->conn()));
  if (locked != opening || opening != request.expected_version) {
    // The connection is sound; the retry reads through it again.
    backlog::keep(std::move(*conn));
    return Err(StoreError::version_conflict());
  }
  if (!prepared) return Err(prepared.error());
  if (hooked) JIV_TRY((*hook)(stored));
  // Not read again: let go before the write, so the export copy this process
  // keeps can follow the write in place instead of copying itself. Rows no
  // copy holds are freed beside the write.
  spare_rows::let_go(std::move(shared));

  auto written = backlog::retry_on_busy_prepared(conn->conn(), prepared->sync, locked);
  if (!written) {
    if (written.error().conflict) {
      backlog::keep(std::move(*conn));
      return Err(StoreError::version_conflict());
    }
    return Err(StoreError::sqlite(written.error().message()));
  }

  MutateOutcome out;
  out.version = written->version;
  // The write has committed: a failed snapshot must not read as a failed
  // mutation, or the caller would apply it a second time.
  auto snap = snapshot_db(conn->conn(), graph_path, static_cast<std::int64_t>(time_text::now_epoch_ms()));
  if (!snap) {
    out.snapshot_warning = snap.error().message();
    std::fprintf(stderr, "warning: graph snapshot failed: %s\n", out.snapshot_warning->c_str());
  } else {
    // Left open for this process's next write: its statements, schema and
    // set-up checks then cost nothing more there.
    backlog::keep(std::move(*conn));
  }
  internal::last_lock_hold() = std::chrono::steady_clock::now() - lock_start;

  out.rows = std::move(rows);
  out.released = std::move(prepared->released);
  out.same_store = prepared->same_store;
  out.non_object_rows = prepared->non_objects;
  return out;
}

// A copy of the rows, each given its own defaults (`fill_row_defaults`) in one
// pass, in slices: neither reads another row. The finishing passes that do
// come after.
Rows copy_with_own_defaults(const Rows& stored) {
  Rows rows(stored.size());
  slices::in_slices(
      rows.size(),
      [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          copy_with_row_defaults(stored[i], rows[i]);
        }
      },
      slices::kSplitFrom);
  return rows;
}

// The stored rows finished with their defaults (as `export_cache::finished`
// gives them for the process's copy) when no copy holds them, as in a fresh
// process's one write: worked out for this write alone, so that the passes
// after the step look at the rows it moved instead of at every row. With
// `ids_once`, whether every row has an id of its own.
std::shared_ptr<Rows> finished_here(const Rows& stored, bool* ids_once) {
  auto made = std::make_shared<Rows>(copy_with_own_defaults(stored));
  Rows& rows = *made;
  finish_defaults(rows, true);
  // Each id once, told by the ids in order: a graph's worth of them sorts in
  // less time than a set of them is built.
  std::vector<std::string_view> ids;
  ids.reserve(rows.size());
  bool once = true;
  for (const auto& r : rows) {
    auto id = entry_id_ref(r);
    if (!id) {
      once = false;
      break;
    }
    ids.emplace_back(*id);
  }
  if (once) {
    std::sort(ids.begin(), ids.end());
    once = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  }
  *ids_once = once;
  return made;
}

}  // namespace

// The rows go back for the next mutation's copy to be written into.
MutateOutcome::~MutateOutcome() { spare_rows::keep(std::move(rows)); }

std::chrono::nanoseconds last_lock_hold() { return internal::last_lock_hold(); }
bool last_mutation_narrowed() { return internal::last_mutation_narrowed(); }

Result<MutateOutcome, StoreError> locked_mutate_with_hook(const fs::path& graph_path, MutateRequest request,
                                                          std::chrono::nanoseconds deadline, const Hook* hook) {
  internal::last_mutation_narrowed() = false;
  return locked_mutate(graph_path, std::move(request), nullptr, deadline, hook, nullptr);
}

Result<std::optional<MutateOutcome>, StoreError> mutate_rows(const fs::path& graph_path,
                                                             std::chrono::nanoseconds deadline,
                                                             const std::optional<PlanRungs>& plan_rungs,
                                                             const Hook* hook, const MutationStep& step) {
  // After a version conflict the frame reads, steps and writes while holding
  // the graph lock, so other frame writers cannot move the version under it
  // again; a busy backlog no longer starves a writer through five conflicts.
  std::optional<BoundedLock> held;
  for (int attempt = 0;; ++attempt) {
    // One connection reads the version, and one export serves the step (as
    // `read_rows` would give it), the prior statuses and the before set of the write.
    // It is the write connection an earlier write of this process left open,
    // when that one still serves; the locked write then goes on with it.
    std::string version;
    std::shared_ptr<const Rows> stored;
    auto kept = backlog::take_kept(graph_path);
    if (!kept) return Err(StoreError::sqlite(kept.error()));
    if (*kept) {
      JIV_ASSIGN_OR_RETURN(version, stored_version((*kept)->conn()));
      JIV_ASSIGN_OR_RETURN(stored, export_stored((*kept)->conn()));
    } else {
      auto conn = backlog::read_connection(graph_path);
      if (!conn) return Err(StoreError::sqlite(conn.error()));
      JIV_ASSIGN_OR_RETURN(version, stored_version(*conn));
      JIV_ASSIGN_OR_RETURN(stored, export_stored(*conn));
    }
    // The rows finished with their defaults are kept with the process's copy
    // of the export (or finished here once when no copy holds the stored
    // rows); only the passes that read the whole set after the step run here.
    Rows rows;
    bool ids_once = false;
    // Rows no copy holds (a fresh process's) are finished here once, and
    // their canonical form, the diff's before set, is worked out beside the
    // finishing and the step. A copy read for one write (the first after it
    // was dropped) goes the whole way, as the copy works out its finished rows
    // only when asked for them the second time.
    std::optional<BeforeSet> before;
    const bool uncopied = stored.use_count() == 1;
    if (uncopied) before.emplace(stored);
    auto finished = backlog::export_cache::finished(stored, &ids_once);
    std::shared_ptr<Rows> made;
    if (!finished && uncopied) finished = made = finished_here(*stored, &ids_once);
    std::vector<size_t> from, copied_at;
    std::vector<std::uint32_t> copied_from;
    // The non-objects the finished rows keep in place are dropped, as
    // `apply_defaults` drops them.
    if (finished) {
      from.reserve(finished->size());
      for (size_t i = 0; i < finished->size(); ++i)
        if ((*finished)[i].is_object()) from.push_back(i);
    }
    // Finished rows made for this write alone, each an object with an id of
    // its own, are handed to the step themselves, their members put in
    // canonical key order, instead of copied: what the step moved is found
    // against each row's bytes as it received them (`RowShots`).
    const bool handed = made && ids_once && from.size() == made->size();
    if (handed) order_members(*made);
    // The prior statuses need only the members the recompute reads. The
    // process's copy keeps them worked out for the finished rows when every
    // finished row is an object and no plan rungs are given: the rows the
    // step receives are then the finished rows, row for row (their members
    // in canonical key order, which no status reads).
    std::shared_ptr<const PriorStatuses> kept_prior;
    const bool priors_fit = finished && ids_once && !plan_rungs && from.size() == finished->size();
    if (priors_fit) kept_prior = backlog::export_cache::prior_statuses(stored, finished);
    // Finished rows the copy does not keep have their prior statuses worked
    // out here, beside the step's copy and the step (or beside the bytes of
    // rows handed to the step, which must wait for them): the same as the
    // copy would keep for them.
    std::shared_ptr<const PriorStatuses> own_prior;
    std::optional<slices::BesideTask> prior_beside;
    if (priors_fit && !kept_prior)
      prior_beside.emplace(
          [&] {
            if (auto p = prior_statuses(*finished, *stored))
              own_prior = std::make_shared<const PriorStatuses>(std::move(*p));
          },
          finished->size() >= BeforeSet::kBesideFrom);
    std::optional<RowShots> shots;
    if (handed) {
      shots.emplace(*made);
      // The step changes the rows the prior statuses are worked out from.
      if (prior_beside) {
        prior_beside->wait();
        kept_prior = std::move(own_prior);
        prior_beside.reset();
      }
      rows = std::move(*made);
    } else if (finished) {
      // Each row with room for the members the passes below may still append
      // (`touched_at`, `ownership_defect`): a row grown past its room moves
      // every member, and each long key is copied again. Its members are
      // copied in canonical key order, so that the canonical form puts only the
      // rows that gained or lost members in order again; `copied_from` keeps
      // where each member came from, row after row from `copied_at[i]` on.
      // The copy keeps those places beside the finished rows, and is written
      // into the rows an earlier mutation handed back, which are in that
      // order already.
      auto kept_places = backlog::export_cache::finished_key_places(finished);
      rows = spare_rows::take();
      rows.resize(from.size());
      copied_at.assign(from.size() + 1, 0);
      for (size_t i = 0; i < from.size(); ++i) copied_at[i + 1] = copied_at[i] + (*finished)[from[i]].size();
      copied_from.resize(copied_at.back());
      slices::in_slices(
          rows.size(),
          [&](size_t b, size_t e) {
            KeyOrder key_order;
            for (size_t i = b; i < e; ++i) {
              const Json& row_from = (*finished)[from[i]];
              const size_t n = row_from.size();
              std::uint32_t* placed = copied_from.data() + copied_at[i];
              if (kept_places && (*kept_places)[from[i]].size() == n) {
                const auto& kept = (*kept_places)[from[i]];
                std::copy(kept.begin(), kept.end(), placed);
              } else {
                const std::vector<size_t>* order = key_order.of(row_from.get_ref<const Json::object_t&>());
                for (size_t k = 0; k < n; ++k) placed[k] = static_cast<std::uint32_t>(order ? (*order)[k] : k);
              }
              spare_rows::assign_in_order(rows[i], row_from, placed, 2);
            }
          },
          slices::kSplitFrom);
    } else {
      rows = copy_with_own_defaults(*stored);
      finish_defaults(rows, false);
      // The step sees its rows in one key order, whichever way they came.
      order_members(rows);
    }
    std::optional<Rows> prior;
    if (!finished || (handed && !kept_prior)) {
      prior.emplace(rows.size());
      slices::in_slices(
          rows.size(),
          [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) (*prior)[i] = status_inputs(rows[i]);
          },
          slices::kLightSplitFrom);
    }
    JIV_ASSIGN_OR_RETURN(StepAnswer answer, step(rows));
    if (answer == StepAnswer::no_change) {
      if (*kept) backlog::keep(std::move(**kept));
      return std::optional<MutateOutcome>();
    }
    // The rows the step moved, found by their places, when every row keeps
    // its place and its id; else the passes below look at every row.
    std::optional<Narrow> narrow;
    if (handed) {
      if (auto found = shots->moved(rows, std::max<size_t>(16, rows.size() / 8))) {
        narrow.emplace();
        narrow->from = std::move(from);
        narrow->moved = std::move(found->moved);
        narrow->moved_was = std::move(found->links);
      }
    } else if (finished && ids_once && from.size() == finished->size() && rows.size() == from.size()) {
      narrow.emplace();
      std::vector<char> moved(rows.size(), 0);
      std::atomic<bool> kept_ids{true};
      slices::in_slices(
          rows.size(),
          [&](size_t b, size_t e) {
            for (size_t k = b; k < e; ++k) {
              const Json& was = (*finished)[from[k]];
              if (same_as_copied(rows[k], was, copied_from.data() + copied_at[k])) continue;
              moved[k] = 1;
              auto id = entry_id_ref(rows[k]);
              auto was_id = entry_id_ref(was);
              if (!id || !was_id || *id != *was_id) kept_ids = false;
            }
          },
          slices::kSplitFrom);
      for (size_t k = 0; k < rows.size(); ++k)
        if (moved[k]) narrow->moved.push_back(k);
      if (kept_ids && narrow->moved.size() <= std::max<size_t>(16, rows.size() / 8)) {
        narrow->from = std::move(from);
        for (size_t k : narrow->moved) {
          const Json& was = (*finished)[narrow->from[k]];
          Json links = Json::object();
          if (auto id = was.find("id"); id != was.end()) links["id"] = *id;
          if (auto parent = was.find("parent"); parent != was.end()) links["parent"] = *parent;
          narrow->moved_was.push_back(std::move(links));
        }
      } else
        narrow.reset();
    }
    // The prior statuses worked out beside are waited for only now: finding
    // the rows the step moved does not read them.
    if (prior_beside) {
      prior_beside->wait();
      kept_prior = std::move(own_prior);
    }
    if (!kept_prior && !prior) {
      // The rows as the step received them were the finished rows at `from`,
      // members reordered, which no status reads.
      const std::vector<size_t>& copied = narrow ? narrow->from : from;
      prior.emplace(copied.size());
      slices::in_slices(
          copied.size(),
          [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) (*prior)[i] = status_inputs((*finished)[copied[i]]);
          },
          slices::kLightSplitFrom);
    }
    // Let go before the write, so that the kept rows are brought up to date in place.
    spare_rows::let_go(std::move(finished));
    MutateRequest req;
    req.plan_rungs = plan_rungs;
    req.rows = std::move(rows);
    req.expected_version = std::move(version);
    req.prior = std::move(prior);
    internal::last_mutation_narrowed() = narrow.has_value();
    auto out = locked_mutate(graph_path, std::move(req), std::move(stored), deadline, hook, held ? &*held : nullptr,
                             std::move(*kept), narrow ? &*narrow : nullptr, std::move(kept_prior),
                             before ? &*before : nullptr);
    if (!out) {
      auto k = out.error().kind;
      if ((k == StoreError::Kind::LockBusy || k == StoreError::Kind::VersionConflict) && attempt < 4) {
        held.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (k == StoreError::Kind::VersionConflict) {
          auto lock = BoundedLock::acquire(graph_path, deadline);
          if (lock) held.emplace(std::move(*lock));
        }
        continue;
      }
      return Err(out.error());
    }
    // Published, or kept in the outbox for the next flush: the write is done.
    // The graph lock is let go first, so no writer waits on the primary. A
    // refusal has brought this replica up to the primary's rows: the step runs
    // again on them, over its own local write, which stands either way.
    held.reset();
    auto published = backlog_share::publish_after_write(share_access(), graph_path);
    if (published) return std::optional<MutateOutcome>(std::move(*out));
    if (attempt < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return Err(StoreError::sqlite(published.error()));
  }
}

}  // namespace jiv::graph_store
