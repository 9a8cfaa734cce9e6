// One journal's half of `find`: the import, the one read of every accepted row
// and the fold of those rows into the journal's record.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/text/lower.h"
#include "base/time_text/time_text.h"
#include "doctor/event_cli/event_cli.h"
#include "doctor/event_cli/internal/find_parts.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"

namespace jiv::event_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

using internal::kind_key_of;
using internal::kKindKeys;
using internal::saturating_add;

// Any stat failure reads as not there, a refused lookup as much as a missing file. Links are
// followed, so a dangling link counts as absent.
bool on_disk(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A stored line as its envelope. The plain reader takes the lines this system
// writes; any other line goes through the full reader, and a line that reader
// refuses (not JSON, too deep, too large) is an empty object.
Json envelope_of(const std::string& line) {
  if (auto v = json_text::parse_plain(line)) return std::move(*v);
  if (auto v = json_text::parse(line)) return std::move(*v);
  return Json::object();
}

// The top-level count wins, then the one under `data`, then 1. A member that does not read as a
// 64-bit integer is passed over, so `"3"` at the top with 5 under `data` gives 5. Zero and
// negative counts go through unchanged.
std::int64_t occurrence_of(const Json& envelope) {
  if (auto n = json_text::i64_member(envelope, "occurrence_count")) return *n;
  if (envelope.is_object())
    if (auto d = envelope.find("data"); d != envelope.end())
      if (auto n = json_text::i64_member(*d, "occurrence_count")) return *n;
  return 1;
}

// The arguments follow the order of kKindKeys, and the order of the appends is the order in which
// the keys print.
Json key_counts(std::uint64_t t, std::uint64_t k, std::uint64_t e) {
  Json o = Json::object();
  auto& m = json_text::members(o);
  m.emplace_back("type", t);
  m.emplace_back("kind", k);
  m.emplace_back("event", e);
  return o;
}

Json ms_text(const std::optional<std::int64_t>& ms) { return ms ? Json(rfc3339(*ms)) : Json(nullptr); }

// Lays down the keys that every outcome shares, in printing order. Later steps overwrite these
// values in place or append new keys after them, so an early return still carries zero counts and
// an empty span.
Json start_record(const fs::path& journal) {
  Json r = Json::object();
  auto& m = json_text::members(r);
  m.emplace_back("path", display(journal));
  m.emplace_back("status", "readable");
  m.emplace_back("rows", 0);
  m.emplace_back("matches", 0);
  m.emplace_back("keys", key_counts(0, 0, 0));
  Json span = Json::object();
  json_text::members(span).emplace_back("earliest", nullptr);
  json_text::members(span).emplace_back("latest", nullptr);
  m.emplace_back("span", std::move(span));
  m.emplace_back("kind_counts", Json::object());
  m.emplace_back("matching_rows", Json::array());
  return r;
}

// Overwrites the status where it stands and appends `error` last. Such a record has no `coverage`
// key.
Json unreadable(Json record, const std::string& error) {
  record["status"] = "unreadable";
  json_text::members(record).emplace_back("error", error);
  return record;
}

// The tally of one kind name. `by_key` is indexed as kKindKeys is, and its three cells add up to
// `count`.
struct KindRecord {
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t by_key[3] = {0, 0, 0};
};

bool passes(const Json& envelope, const std::string& kind_name, std::int64_t ts_ms, const FindFilter& f) {
  if (f.kind && kind_name != *f.kind) return false;
  // The bound is inclusive and compares the stored time, not the envelope's own `ts` text.
  if (f.since_ms && ts_ms < *f.since_ms) return false;
  if (f.session_id) {
    bool held = false;
    // One match under any of these keys is enough. A key that holds another value does not end the
    // search, and each key is also looked for under `data` and `payload`.
    for (const char* key : {"session_id", "target_session", "target_session_id", "to_session_id"}) {
      const Json* v = field_lookup(envelope, key);
      if (v && field_matches(*v, *f.session_id)) {
        held = true;
        break;
      }
    }
    if (!held) return false;
  }
  // Every named field must be present and match; a repeated name simply has to pass each time.
  for (const auto& [name, text] : f.fields) {
    const Json* v = field_lookup(envelope, name);
    if (!v || !field_matches(*v, text)) return false;
  }
  return true;
}

}  // namespace

// The pointer returned points into `envelope` and lives no longer than it does. The first place
// holding the key wins even when its value is null, and a name with a dot is one literal key, not
// a path.
const Json* field_lookup(const Json& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  // Looked up by a key made once: ordered_json's find wants the key type.
  const std::string key(name);
  if (auto it = envelope.find(key); it != envelope.end()) return &*it;
  for (const char* under : {"data", "payload"}) {
    auto d = envelope.find(under);
    if (d == envelope.end() || !d->is_object()) continue;
    if (auto it = d->find(key); it != d->end()) return &*it;
  }
  return nullptr;
}

// Strings compare exactly, null and booleans ignore the case of `text`, and everything else
// compares by its compact JSON text: 42 matches "42" but not "042".
bool field_matches(const Json& value, std::string_view text) {
  if (value.is_null()) return text.size() == 4 && text::ascii_iequals(text, "null");
  if (value.is_boolean()) return text::unicode_lower(text) == (value.get<bool>() ? "true" : "false");
  if (value.is_string()) return value.get_ref<const std::string&>() == text;
  return json_text::compact_dumps(value, false) == text;
}

std::string rfc3339(std::int64_t ms) {
  std::int64_t secs = ms / 1000, milli = ms % 1000;
  // Division truncates toward zero, so negative remainders are borrowed from the next unit up. For
  // -1 ms, milli becomes 999 and secs -1; then sod becomes 86399 and days -1, which gives
  // 1969-12-31T23:59:59.999Z.
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // RFC 3339 writes four-digit years; any other instant is shown as its count.
  static const std::int64_t first_day = time_text::days_from_civil(0, 1, 1);
  static const std::int64_t last_day = time_text::days_from_civil(9999, 12, 31);
  // This must come before the conversion below, since the calendar types cannot hold every day
  // count that a 64-bit millisecond value can produce.
  if (days < first_day || days > last_day) return std::to_string(ms);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod % 3600 / 60), static_cast<int>(sod % 60), static_cast<int>(milli));
  return buf;
}

// Failures come back as records with a status, never as an error to the caller. The import has to
// precede both the query and the coverage, or lines still only in the journal would be missed.
Json fold_journal(const fs::path& journal, const FindFilter& f) {
  auto store = event_store::try_store_path(journal);
  Json record = start_record(journal);
  if (!store) return unreadable(std::move(record), store.error().message());
  // Tested before the import, so asking about a journal that does not exist creates no store. A
  // store whose journal is gone is still read.
  if (!on_disk(journal) && !on_disk(*store)) {
    record["status"] = "absent";
    json_text::members(record).emplace_back(
        "coverage", internal::coverage_object("unreadable", nullptr, nullptr, nullptr, nullptr,
                                              "store " + display(*store) + " does not exist"));
    return record;
  }
  if (auto imported = event_store::import_all(journal); !imported)
    return unreadable(std::move(record), imported.error().message());
  // The query carries no filter because `rows`, `keys` and `span` describe the whole journal; the
  // filter is applied to each row further down.
  auto rows = event_store::query_events(journal, event_store::EventQuery{});
  if (!rows) return unreadable(std::move(record), rows.error().message());

  std::uint64_t row_count = 0, matches = 0, by_key[3] = {0, 0, 0};
  std::int64_t occurrences = 0;
  std::optional<std::pair<std::int64_t, std::string>> earliest, latest;
  std::vector<KindRecord> kinds;
  Json kept = Json::array();
  for (const auto& row : *rows) {
    Json envelope = envelope_of(row.line);
    if (envelope.is_object())
      if (auto ts = envelope.find("ts"); ts != envelope.end() && ts->is_string()) {
        // Rows are ordered by stored time but shown by their own `ts` text, so a row whose `ts` is
        // not a string cannot set either end.
        if (!earliest || row.ts_ms < earliest->first) earliest.emplace(row.ts_ms, ts->get<std::string>());
        if (!latest || row.ts_ms >= latest->first) latest.emplace(row.ts_ms, ts->get<std::string>());
      }
    // Counted before the kind is looked for, so `rows` includes lines that name no kind or could
    // not be parsed.
    ++row_count;
    const int key = kind_key_of(envelope);
    if (key < 0) continue;
    ++by_key[key];
    // A reference into the envelope, so the envelope may be moved away only after the last use of
    // the name. kind_key_of has already established a non-empty string here.
    const std::string& name = envelope[kKindKeys[key]].get_ref<const std::string&>();
    if (!passes(envelope, name, row.ts_ms, f)) continue;
    // Kinds stay in the order of their first match, which becomes the order of `kind_counts`. The
    // pointer is good only for this row, as a later append may move the vector's elements.
    KindRecord* tally = nullptr;
    for (auto& k : kinds)
      if (k.name == name) tally = &k;
    if (!tally) tally = &kinds.emplace_back(KindRecord{name});
    ++tally->count;
    ++tally->by_key[key];
    occurrences = saturating_add(occurrences, occurrence_of(envelope));
    ++matches;
    // The limit bounds only the envelopes kept; the counts go on over all matches.
    if (kept.size() < f.limit) kept.push_back(std::move(envelope));
  }

  const std::vector<std::string> asked = f.kind ? std::vector<std::string>{*f.kind} : std::vector<std::string>{};
  const auto cov = event_store::coverage(journal, f.since_ms, asked);
  // Appending puts `coverage` and then `occurrence_count` after the starting keys, while the
  // indexed assignments in between only replace values already in place.
  auto& m = json_text::members(record);
  m.emplace_back("coverage",
                 internal::coverage_object(cov.status, ms_text(cov.complete_since_ms), ms_text(cov.since_ms),
                                           ms_text(cov.first_ts_ms), ms_text(cov.last_ts_ms),
                                           cov.detail ? Json(*cov.detail) : Json(nullptr)));
  record["rows"] = row_count;
  record["matches"] = matches;
  m.emplace_back("occurrence_count", occurrences);
  record["keys"] = key_counts(by_key[0], by_key[1], by_key[2]);
  record["matching_rows"] = std::move(kept);
  record["span"]["earliest"] = earliest ? Json(earliest->second) : Json(nullptr);
  record["span"]["latest"] = latest ? Json(latest->second) : Json(nullptr);
  // This refers to a value inside the record, so no key may be appended to the record once it is
  // taken.
  Json& counts = record["kind_counts"];
  for (const auto& k : kinds) {
    Json entry = Json::object();
    json_text::members(entry).emplace_back("count", k.count);
    json_text::members(entry).emplace_back("keys", key_counts(k.by_key[0], k.by_key[1], k.by_key[2]));
    json_text::members(counts).emplace_back(k.name, std::move(entry));
  }
  return record;
}

}  // namespace jiv::event_cli
