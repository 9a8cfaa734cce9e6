/*
 * Compares the parked stores under `backups/state-root-migration` with the live stores of one root
 * and collects the rows the live side lacks. `audit` walks families, then tables, then stamps, and
 * hands each parked store to `compare`, which returns a record and adds missing rows to the shared
 * AuditRun. Afterwards the sources are fingerprinted again, and only then is the digest computed,
 * because it covers the records, rows and errors gathered before. Many problems are collected in
 * `errors` so that the walk can go on; others end the audit at once.
 */
#include "doctor/state_recovery/audit.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "doctor/state_recovery/inventory.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Device and inode are kept beside the content hash, so a file replaced by another with the same
// bytes still counts as changed.
struct Fingerprint {
  std::string hash;
  std::uint64_t dev = 0, ino = 0;
};

// The working state of one audit.
struct AuditRun {
  // A reference to the caller's result: `compare` adds missing rows to it directly and reads its
  // records to see which sources were already checked.
  Audit& out;
  std::map<std::string, Fingerprint> seen;                                 // source path text -> first use
  std::map<std::string, std::pair<std::string, std::string>> row_hashes;  // row_hash key -> (identity, source)
};

// The prefix is the table alias with its dot, put before each quoted name. An empty column list
// gives empty text.
std::string column_list(const std::vector<std::string>& columns, const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + std::string(prefix) + recovery::quoted(columns[i]);
  return out;
}

// The live path as a read-only URI: "%", "?" and "#" escaped in that order, so
// no part of the path can be read as a query or fragment.
std::string live_uri(const std::string& live) {
  // "%" has to come first, or the "%" of a later escape would be escaped again. `/a%b?c#d` becomes
  // `/a%25b%3Fc%23d`, and the only real query is the added `mode=ro`, which keeps the live store
  // read-only.
  std::string s;
  for (char c : live) s += c == '%' ? std::string("%25") : std::string(1, c);
  std::string t;
  for (char c : s) t += c == '?' ? std::string("%3F") : std::string(1, c);
  std::string u;
  for (char c : t) u += c == '#' ? std::string("%23") : std::string(1, c);
  return "file:" + u + "?mode=ro";
}

// The first row's columns as text, or nothing when there is no row.
Result<std::optional<std::vector<std::string>>, std::string> first_text_row(store_conn::Conn& c,
                                                                              const std::string& sql, int columns) {
  auto st = c.prepare(sql);
  if (!st) return Err(st.error().message());
  auto row = st->step();
  if (!row) return Err(row.error().message());
  // An empty optional inside a successful result, so callers can tell "no conflict found" from a
  // failed query.
  if (!*row) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> texts;
  for (int i = 0; i < columns; ++i) texts.push_back(st->col_text(i));
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// Compares one table of one parked store with the live store and returns its record. Missing rows
// go into the run as they are found, so an error halfway leaves the earlier ones there; the caller
// then adds the error, which keeps `zero_missing` false.
Result<Json, std::string> compare(AuditRun& run, const std::string& family, const OwningTable& t,
                                   const fs::path& stamp, const fs::path& source, const fs::path& live) {
  JIV_ASSIGN_OR_RETURN(const std::string src, utf8_path(source));
  // Taken once per source, at its first use and before it is opened. Later tables of the same
  // store keep this first value, which `audit` checks again at the end.
  if (!run.seen.count(src)) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Err(std::generic_category().message(errno));
    JIV_ASSIGN_OR_RETURN(auto hash, source_hash(source));
    run.seen[src] = {std::move(hash), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  JIV_ASSIGN_OR_RETURN(auto c, ro(source.string()));
  // One snapshot of the source for every read of this comparison.
  if (auto r = c.exec("BEGIN"); !r) return Err(r.error().message());
  JIV_ASSIGN_OR_RETURN(auto inventory, tables(c, family));
  // The queries below use the live table's column names and key for both sides, so the parked
  // table must match in name, columns and key.
  const bool same = std::any_of(inventory.begin(), inventory.end(), [&](const OwningTable& o) {
    return o.table == t.table && o.columns == t.columns && o.key == t.key;
  });
  if (!same) return Err(std::string("owning schema differs from live"));
  const bool recorded = std::any_of(run.out.records.begin(), run.out.records.end(),
                                    [&](const Json& r) { return r["source"] == src; });
  // The integrity check is skipped once a table of this source has a record, so a store with
  // several tables is not checked again for each.
  if (!recorded) JIV_TRY(integrity(c));
  if (!text::valid_utf8(live.native())) return Err(std::string("invalid live path"));
  {
    auto attach = c.prepare("ATTACH DATABASE ?1 AS published");
    if (!attach) return Err(attach.error().message());
    // The URI is bound as a parameter, so quotes in the path need no SQL escaping.
    attach->bind(1, live_uri(live.native()));
    if (auto r = attach->run(); !r) return Err(r.error().message());
  }

  const std::string qt = recovery::quoted(t.table);
  if (t.table == "events") {
    // IS NOT treats two NULLs as equal and NULL against a value as different. With `<>` such a
    // difference would give NULL and be missed.
    std::string differs;
    for (std::size_t i = 0; i < t.columns.size(); ++i)
      differs += (i ? " OR " : "") + ("s." + recovery::quoted(t.columns[i]) + " IS NOT d." + recovery::quoted(t.columns[i]));
    JIV_ASSIGN_OR_RETURN(auto clash, first_text_row(c,
                                                    "SELECT s.event_id FROM main.events s JOIN published.events d "
                                                    "ON s.event_id=d.event_id WHERE " + differs + " LIMIT 1",
                                                    1));
    if (clash) return Err("identity payload conflict " + (*clash)[0] + " between " + src + " and " + path_text(live));
    // The opposite clash: one row_hash under two event ids, which the join on event_id cannot see.
    JIV_ASSIGN_OR_RETURN(auto hash_clash,
                         first_text_row(c,
                                        "SELECT s.event_id,d.event_id FROM main.events s JOIN published.events d "
                                        "ON s.row_hash=d.row_hash WHERE s.event_id<>d.event_id LIMIT 1",
                                        2));
    if (hash_clash)
      return Err("row_hash conflict " + (*hash_clash)[0] + " with " + (*hash_clash)[1] + ", sources " + src + " and " +
                 path_text(live));
  }
  // Counts all parked rows of the table, whether live or missing, for the record's `rows`.
  auto count = c.query_int("SELECT count(*) FROM main." + qt);
  if (!count) return Err(count.error().message());
  std::string key_condition;
  // `t.key` holds positions in `t.columns`. IS lets a NULL key part match a NULL, so such a row is
  // not reported as missing when it is live.
  for (std::size_t i = 0; i < t.key.size(); ++i) {
    const std::string qc = recovery::quoted(t.columns[t.key[i]]);
    key_condition += (i ? " AND " : "") + ("s." + qc + " IS d." + qc);
  }
  auto st = c.prepare("SELECT " + column_list(t.columns, "s.") + " FROM main." + qt +
                      " s WHERE NOT EXISTS(SELECT 1 FROM published." + qt + " d WHERE " + key_condition + ")");
  if (!st) return Err(st.error().message());
  std::uint64_t missing = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) break;
    std::vector<SqlValue> values;
    for (int i = 0; i < static_cast<int>(t.columns.size()); ++i) values.push_back(column_value(*st, i));
    std::vector<SqlValue> key_values;
    for (auto k : t.key) key_values.push_back(values[k]);
    const std::string identity = signature(key_values);
    // The family is part of the key because several families have a table called `events`. The map
    // sorts by this key, which fixes the order of the identities.
    const std::string row_key = family + "/" + t.table + "/" + identity;
    const std::string payload = signature(values);
    // Relies on row_hash being the second column of an events table. The query above compares with
    // the live store only; this finds a clash between rows of different stamps.
    if (t.table == "events" && values.size() > 1) {
      const std::string rk = value_key(values[1]);
      auto held = run.row_hashes.find(rk);
      if (held != run.row_hashes.end() && held->second.first != identity)
        return Err("row_hash conflict " + row_key + " with " + held->second.first + ", sources " +
                   held->second.second + " and " + src);
      run.row_hashes[rk] = {identity, src};
    }
    // The same row may be parked in several stamps. Equal values are fine and the first source is
    // kept; different values leave no single row to put back, so that is an error.
    if (auto held = run.out.missing.find(row_key); held != run.out.missing.end()) {
      if (signature(held->second.values) != payload)
        return Err("backup identity conflict " + row_key + ": " + held->second.source + " and " + src);
    } else {
      run.out.missing.emplace(row_key, MissingRow{family, t.table, t.columns, std::move(values), identity, src});
    }
    // Also counts rows already collected from an earlier stamp. A row parked in two stamps adds 1
    // to both records but only 1 to `missing_by_family`.
    ++missing;
  }
  Json record = Json::object();
  auto& m = json_text::members(record);
  if (stamp.has_filename()) {
    JIV_ASSIGN_OR_RETURN(auto name, utf8_path(stamp.filename()));
    m.emplace_back("stamp", name);
  } else {
    m.emplace_back("stamp", nullptr);
  }
  JIV_ASSIGN_OR_RETURN(const std::string live_text, utf8_path(live));
  const Fingerprint& f = run.seen[src];
  m.emplace_back("family", family);
  m.emplace_back("table", t.table);
  m.emplace_back("source", src);
  m.emplace_back("live", live_text);
  m.emplace_back("source_sha256", f.hash);
  m.emplace_back("dev", f.dev);
  m.emplace_back("ino", f.ino);
  m.emplace_back("rows", count->value_or(0));
  m.emplace_back("missing", missing);
  m.emplace_back("status", "audited");
  return record;
}

}  // namespace

// `audit` compares this exact message to decide whether to stop, so the two texts must change
// together.
Result<std::string, std::string> utf8_path(const fs::path& p) {
  if (!text::valid_utf8(p.native())) return Err(std::string("path contains invalid UTF-8 characters"));
  return p.native();
}

// Compact output with strict handling: invalid UTF-8 makes dump throw, and the text is refused
// instead of being hashed with replaced bytes.
Result<std::string, std::string> digest_text(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// Hashes the members in the order they are added, so moving one changes every digest. Each missing
// row enters as its key and payload signature, in map order. The records bring in source hashes,
// inodes and missing counts, so a replaced source or a recovered row gives a new digest.
// `records`, `missing` and `errors` must be final before the call.
Result<std::string, std::string> packet_digest(const Audit& a) {
  Json identities = Json::array();
  for (const auto& [key, row] : a.missing) identities.push_back(Json::array({key, signature(row.values)}));
  Json o = Json::object();
  auto& m = json_text::members(o);
  m.emplace_back("root", a.root);
  m.emplace_back("records", a.records);
  m.emplace_back("identities", std::move(identities));
  m.emplace_back("errors", a.errors);
  m.emplace_back("binary_sha256", a.binary_sha256);
  m.emplace_back("replay_policy", "history-only-v1");
  JIV_ASSIGN_OR_RETURN(auto text, digest_text(o));
  return digest::hex(digest::sha256(text));
}

Json audit_json(const Audit& a) {
  Json o = Json::object();
  // Members are appended in order, which fixes the order of the printed object. Nothing is
  // computed here, so the digest must already be set.
  auto& m = json_text::members(o);
  m.emplace_back("root", a.root);
  m.emplace_back("mode", a.mode);
  m.emplace_back("state_mutations", a.state_mutations);
  m.emplace_back("records", a.records);
  Json by_family = Json::object();
  for (const auto& [family, n] : a.missing_by_family) json_text::members(by_family).emplace_back(family, n);
  m.emplace_back("missing_by_family", std::move(by_family));
  m.emplace_back("missing_identities", a.missing_identities);
  m.emplace_back("binary_sha256", a.binary_sha256);
  m.emplace_back("errors", a.errors);
  m.emplace_back("packet_digest", a.packet_digest);
  m.emplace_back("zero_missing", a.zero_missing);
  return o;
}

// Returns an error when the root, the backup directory or the program cannot be read, when a live
// store fails its integrity check, or when a path is not valid UTF-8. A store that cannot be
// opened or compared only adds to `errors`, and the other stores are still audited.
Result<Audit, std::string> audit(const fs::path& root_in, const fs::path& executable) {
  std::error_code ec;
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) return Err(ec.message());
  Audit out;
  JIV_ASSIGN_OR_RETURN(out.root, utf8_path(root));
  const fs::path backups = root / "backups" / "state-root-migration";
  std::vector<fs::path> stamps;
  {
    fs::directory_iterator it(backups, ec), end;
    if (ec) return Err(path_text(backups) + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return Err(ec.message());
      stamps.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // entering its body. This check is what reports the failure.
    if (ec) return Err(ec.message());
  }
  // One directory: component order is the byte order of the names.
  std::sort(stamps.begin(), stamps.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  // Starts every family at 0, so a family without losses still appears in the counts.
  for (auto family : RECOVERY_FAMILIES) out.missing_by_family[std::string(family)] = 0;
  JIV_ASSIGN_OR_RETURN(out.binary_sha256, source_hash(executable));

  AuditRun run{out, {}, {}};
  for (auto family_view : RECOVERY_FAMILIES) {
    const std::string family(family_view);
    const fs::path live = root / "db" / (family + ".db");
    auto c = ro(live.string());
    if (!c) {
      out.errors.push_back(c.error());
      continue;
    }
    auto inventory = tables(*c, family);
    if (!inventory) {
      out.errors.push_back(path_text(live) + ": " + inventory.error());
      continue;
    }
    if (auto ok = integrity(*c); !ok) return Err(path_text(live) + ": " + ok.error());
    for (const auto& t : *inventory) {
      // Row hashes are compared across the stamps of one table only, so they must not carry over
      // to the next table or family.
      run.row_hashes.clear();
      for (const auto& stamp : stamps) {
        // Checked inside the table loop, so one stray entry is reported once per table compared.
        if (!fs::is_directory(stamp, ec)) {
          out.errors.push_back("unexpected backup entry " + path_text(stamp));
          continue;
        }
        const fs::path source = stamp / (family + ".db");
        struct stat st {};
        // A stamp need not hold every family; one without this store is passed over and gets no
        // record.
        if (::stat(source.c_str(), &st) != 0) continue;
        auto record = compare(run, family, t, stamp, source, live);
        if (record) {
          out.records.push_back(std::move(*record));
        } else if (record.error() == "path contains invalid UTF-8 characters") {
          return Err(record.error());
        } else {
          out.errors.push_back(path_text(source) + " " + t.table + ": " + record.error());
        }
      }
    }
  }
  // Repeats hash, device and inode for each source used. A store written or swapped while the
  // audit ran would make its rows and its recorded hash disagree, so it becomes an error.
  for (const auto& [path, first] : run.seen) {
    struct stat st {};
    auto again = source_hash(fs::path(path));
    if (!again || ::stat(path.c_str(), &st) != 0 || *again != first.hash ||
        static_cast<std::uint64_t>(st.st_dev) != first.dev || static_cast<std::uint64_t>(st.st_ino) != first.ino)
      out.errors.push_back(path + ": source changed during audit");
  }
  for (const auto& [key, row] : out.missing) {
    // Counts each distinct row once, since the map has already merged copies from several stamps.
    ++out.missing_by_family[row.family];
    Json id = Json::object();
    auto& m = json_text::members(id);
    m.emplace_back("key", key);
    m.emplace_back("family", row.family);
    m.emplace_back("table", row.table);
    // Only an events row whose first column is text has an event id; for the rest the field is
    // null.
    const auto* event_id = row.table == "events" && !row.values.empty() ? std::get_if<std::string>(&row.values[0])
                                                                         : nullptr;
    m.emplace_back("event_id", event_id ? Json(*event_id) : Json(nullptr));
    m.emplace_back("identity_hash", row.identity_hash);
    m.emplace_back("payload_hash", signature(row.values));
    m.emplace_back("source", row.source);
    out.missing_identities.push_back(std::move(id));
  }
  JIV_ASSIGN_OR_RETURN(out.packet_digest, packet_digest(out));
  // Errors count too: a store that could not be read may hide missing rows, so an empty map alone
  // is not enough.
  out.zero_missing = out.missing.empty() && out.errors.empty();
  return out;
}

}  // namespace jiv::event_cli::recovery
