/*
 * Stores claim records as rows of an SQLite database and reads them back. A claims directory is
 * first mapped to its database path; rows_in then decodes that database row by row, and
 * list_in_result_with_policy merges several directories into one listing. On the writing side,
 * ensure_schema creates the table that put_record needs. Reading and writing meet only by column
 * position, so kColumns, the column numbers in parse_row and the bind order in put_record have to
 * change together.
 */
#include "claims/store/claims.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "store/store_conn/store_conn.h"

namespace jiv::claims {

namespace fs = std::filesystem;

// The first variable that is set and not empty wins, so HOME counts only when JIV_CLAIMS_ROOT
// gives nothing; with neither there is no root.
std::optional<fs::path> global_claims_root() {
  for (const char* var : {"JIV_CLAIMS_ROOT", "HOME"}) {
    if (auto v = env::nonempty(var)) return fs::path(*v);
  }
  return std::nullopt;
}

std::optional<fs::path> global_claims_dir() {
  auto root = global_claims_root();
  if (!root) return std::nullopt;
  return *root / ".jiv" / "claims";
}

// Works from the parent of the claims directory: for "/x/.jiv/claims" the layout is asked to place
// "graph.json" for "/x/.jiv", and the extension of the answer becomes "db".
Result<fs::path, ClaimsError> database_path_from_directory(const fs::path& dir) {
  // A bare relative name such as "claims" has an empty parent, and "/" is its own parent; both are
  // refused because neither leaves a state root to work from.
  if (!dir.has_parent_path() || dir.parent_path() == dir) return Err(ClaimsError{dir.string() + " has no state root"});
  fs::path p = state_layout::place(dir.parent_path(), "graph.json");
  p.replace_extension("db");
  return p;
}

// An explicit root is used as given and the environment is then not consulted; the lack of a
// machine-wide directory is an error only when no root was passed.
Result<fs::path, ClaimsError> database_path(const std::optional<fs::path>& root) {
  fs::path dir;
  if (root) {
    dir = *root / ".jiv" / "claims";
  } else {
    auto g = global_claims_dir();
    if (!g) return Err(ClaimsError{"claims root is unavailable"});
    dir = *g;
  }
  return database_path_from_directory(dir);
}

Result<bool, ClaimsError> primary_for(const fs::path&) { return false; }

namespace {

// Decodes the current row by position and stops at the first column that breaks its rule. Types
// are checked strictly because SQLite may hold a value of another type than the column declares.
Result<ClaimRecord, ClaimsError> parse_row(store_conn::Stmt& st) {
  ClaimRecord r;
  auto text = [&](int c, std::string& out) -> Result<void, ClaimsError> {
    if (st.is_null(c) || st.type(c) != 3 /* SQLITE_TEXT */)
      return Err(ClaimsError{"claim column " + std::to_string(c) + " is not text"});
    out = st.col_text(c);
    return {};
  };
  // NULL leaves the optional empty and is no error; a value of a non-text type still fails the
  // row.
  auto opt_text = [&](int c, std::optional<std::string>& out) -> Result<void, ClaimsError> {
    if (st.is_null(c)) return {};
    if (st.type(c) != 3) return Err(ClaimsError{"claim column " + std::to_string(c) + " is not text"});
    out = st.col_text(c);
    return {};
  };
  // Returns NULL as an empty optional, so each caller decides whether the column is required: 2, 3
  // and 6 reject it, 4 and 5 accept it.
  auto integer = [&](int c) -> Result<std::optional<std::int64_t>, ClaimsError> {
    if (st.is_null(c)) return std::optional<std::int64_t>();
    if (st.type(c) != 1 /* SQLITE_INTEGER */)
      return Err(ClaimsError{"claim column " + std::to_string(c) + " is not an integer"});
    return std::optional<std::int64_t>(st.col_int(c));
  };
  JIV_TRY(text(0, r.key));
  JIV_TRY(text(1, r.holder));
  JIV_ASSIGN_OR_RETURN(auto sv, integer(2));
  if (!sv) return Err(ClaimsError{"claim column 2 is not an integer"});
  // Checked before the narrowing cast, which would otherwise wrap: 4294967296 would be stored as
  // version 0.
  if (*sv < 0 || *sv > 4294967295LL) return Err(ClaimsError{"out of range integral type conversion attempted"});
  r.schema_version = static_cast<std::uint32_t>(*sv);
  JIV_ASSIGN_OR_RETURN(auto acq, integer(3));
  if (!acq) return Err(ClaimsError{"claim column 3 is not an integer"});
  r.acquired_at = *acq;
  JIV_ASSIGN_OR_RETURN(auto exp, integer(4));
  r.expires_at = exp;
  JIV_ASSIGN_OR_RETURN(auto pid, integer(5));
  if (pid) {
    // SQLite integers have 64 bits, so a pid such as 2147483648 is rejected here instead of
    // turning negative in the cast.
    if (*pid < INT32_MIN || *pid > INT32_MAX)
      return Err(ClaimsError{"out of range integral type conversion attempted"});
    r.pid = static_cast<std::int32_t>(*pid);
  }
  JIV_ASSIGN_OR_RETURN(auto pu, integer(6));
  if (!pu) return Err(ClaimsError{"claim column 6 is not an integer"});
  r.pid_unavailable = *pu != 0;
  JIV_TRY(text(7, r.host));
  for (auto [c, field] :
       {std::pair{8, &r.machine_id}, {9, &r.reason}, {10, &r.harness}, {11, &r.session_id}, {12, &r.pid_provenance}})
    JIV_TRY(opt_text(c, *field));
  std::string meta;
  // The column itself must be text or the row fails; only the JSON inside it is treated leniently.
  JIV_TRY(text(13, meta));
  auto parsed = json_text::parse(meta);
  if (parsed && parsed->is_object()) r.metadata = *parsed;  // lenient: anything else reads as empty
  return r;
}

// substr clamps to the length of s, so a key shorter than the prefix simply compares unequal, and
// an empty prefix matches every key.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<std::vector<ClaimRecord>, ClaimsError> rows_in(const fs::path& dir, std::optional<std::string_view> prefix) {
  JIV_ASSIGN_OR_RETURN(auto db, database_path_from_directory(dir));
  std::error_code ec;
  std::vector<ClaimRecord> out;
  // The error_code overload does not throw; a failed check counts as absent and also yields an
  // empty list.
  if (!fs::exists(db, ec)) return out;  // reading never creates a store
  auto conn = store_conn::open_read(db);
  if (!conn) return Err(ClaimsError{conn.error().message()});
  auto has = conn->query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'claims'");
  if (!has) return Err(ClaimsError{has.error().message()});
  // A database without the claims table is treated as holding no claims, so listing needs no
  // earlier ensure_schema.
  if (!*has) return out;
  auto st = conn->prepare("SELECT " + std::string(kColumns) + " FROM claims ORDER BY key");
  if (!st) return Err(ClaimsError{st.error().message()});
  for (;;) {
    auto row = st->step();
    // A failing step ends the whole listing with an error, unlike a row that was read but can't be
    // decoded.
    if (!row) return Err(ClaimsError{row.error().message()});
    if (!*row) break;
    auto rec = parse_row(*st);
    if (!rec) continue;  // an undecodable row is skipped in a listing
    if (prefix && !starts_with(rec->key, *prefix)) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

// Merges by key, with later directories overriding earlier ones, and returns the records in key
// order because the map is sorted. An error in one directory fails the whole call.
Result<Listing, ClaimsError> list_in_result_with_policy(const std::vector<fs::path>& dirs,
                                                        std::optional<std::string_view> prefix, bool,
                                                        bool drop_expired) {
  std::map<std::string, ClaimRecord> merged;
  Listing listing;
  // Read once, so every directory is judged against the same instant.
  std::int64_t now = static_cast<std::int64_t>(time_text::now_epoch_ms());
  for (const auto& d : dirs) {
    JIV_ASSIGN_OR_RETURN(auto recs, rows_in(d, prefix));
    listing.dirs.push_back(d);
    for (auto& r : recs) {
      // A claim expiring exactly now is already expired, and one without an expiry stays.
      // Filtering before the merge keeps an expired record in a later directory from replacing a
      // live one with the same key.
      if (drop_expired && r.expires_at && *r.expires_at <= now) continue;
      merged[r.key] = std::move(r);
    }
  }
  for (auto& [_, r] : merged) listing.records.push_back(std::move(r));
  return listing;
}

// IF NOT EXISTS makes repeated calls harmless, but a table that already exists keeps its columns,
// so a column added here does not reach older databases.
Result<void, ClaimsError> ensure_schema(store_conn::Conn& conn) {
  auto ok = conn.exec(
      "CREATE TABLE IF NOT EXISTS claims (\n"
      "  key TEXT PRIMARY KEY,\n"
      "  holder TEXT NOT NULL,\n"
      "  schema_version INTEGER NOT NULL,\n"
      "  acquired_at INTEGER NOT NULL,\n"
      "  expires_at INTEGER,\n"
      "  pid INTEGER,\n"
      "  pid_unavailable INTEGER NOT NULL DEFAULT 0,\n"
      "  host TEXT NOT NULL,\n"
      "  machine_id TEXT,\n"
      "  reason TEXT,\n"
      "  harness TEXT,\n"
      "  session_id TEXT,\n"
      "  pid_provenance TEXT,\n"
      "  metadata TEXT NOT NULL DEFAULT '{}'\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS claim_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  if (!ok) return Err(ClaimsError{ok.error().message()});
  return {};
}

// Replaces any row with the same key whoever holds it, so a caller that cares about the holder
// must check before calling.
Result<void, ClaimsError> put_record(store_conn::Conn& conn, const ClaimRecord& r) {
  auto ok = conn.run("INSERT OR REPLACE INTO claims (" + std::string(kColumns) +
                         ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
                     r.key, r.holder, static_cast<std::int64_t>(r.schema_version), r.acquired_at, r.expires_at,
                     r.pid ? std::optional<std::int64_t>(*r.pid) : std::nullopt,
                     static_cast<std::int64_t>(r.pid_unavailable ? 1 : 0), r.host, r.machine_id, r.reason, r.harness,
                     r.session_id, r.pid_provenance, json_text::compact_dumps(r.metadata));
  if (!ok) return Err(ClaimsError{ok.error().message()});
  return {};
}

}  // namespace jiv::claims
