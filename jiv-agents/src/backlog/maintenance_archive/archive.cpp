/*
 * Moves old finished nodes of the backlog graph into and out of archive residency, which is
 * nothing more than an `archived_at` stamp on the row. run_archive reads all rows, lets sweep
 * decide and edit them in memory, and with --apply writes them back under a version check,
 * retrying when another writer interferes. Inside sweep, stale receipts are closed first,
 * partition then splits the terminal rows into eligible and held, and soft references to archived
 * nodes are dropped before stamping. run_unarchive finds one archived row and has its stamp
 * cleared. Both commands return process exit codes.
 */
#include "backlog/maintenance_archive/archive.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/api/typed_api.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/share_access.h"
#include "graph/store/table_bridge.h"
#include "journal/events/events.h"

namespace jiv::backlog::maintenance_archive {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Thirty days: 30 * 86,400.
constexpr std::int64_t kReceiptAgeSecs = 2'592'000;
constexpr std::int64_t kDaySecs = 86'400;
constexpr auto kLockDeadline = seconds(30);
// Counts the first try too, so at most four pauses happen.
constexpr int kAttempts = 5;
constexpr auto kRetryPause = milliseconds(100);

// Process-wide hook that run_archive calls between reading the rows and writing them, with the
// attempt number. It is empty until set_before_write fills it.
std::function<void(int)>& before_write() {
  static std::function<void(int)> hook;
  return hook;
}

// ---- timestamps ----------------------------------------------------------

struct Cursor {
  // Only a view: the text given to parse_form must outlive the cursor.
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // One or two digits, as a strptime-style field reads them.
  std::optional<int> field(std::size_t max_digits) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max_digits && std::isdigit(static_cast<unsigned char>(s[i])))
      v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
  }
};

// Reads "YYYY-MM-DD" and, when `sep` is given, the clock after it; `seconds`
// says whether ":SS[.f]" is part of the form and `offset` whether "+HH:MM" is.
std::optional<Micros> parse_form(std::string_view text, char sep, bool with_seconds, bool offset, bool date_only) {
  // Success requires the whole text to be consumed, so trailing characters reject this form and
  // leave parse_ts to try the next one.
  Cursor c{text};
  // A field may be shorter than its maximum, so "2026-1-5" reads the same as "2026-01-05". The
  // ok() check below rejects impossible dates such as February 30.
  auto y = c.field(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.field(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.field(2);
  if (!d) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  Micros t = sys_days(ymd);
  if (date_only) return c.done() ? std::optional<Micros>(t) : std::nullopt;
  if (!c.eat(sep)) return std::nullopt;
  auto h = c.field(2);
  if (!h || *h > 23 || !c.eat(':')) return std::nullopt;
  auto mi = c.field(2);
  if (!mi || *mi > 59) return std::nullopt;
  t += hours(*h) + minutes(*mi);
  if (!with_seconds) return c.done() ? std::optional<Micros>(t) : std::nullopt;
  if (!c.eat(':')) return std::nullopt;
  auto sec = c.field(2);
  // Second 60 is let through and carries over: 23:59:60 becomes midnight of the next day.
  if (!sec || *sec > 60) return std::nullopt;
  t += seconds(*sec);
  if (c.eat('.')) {
    std::size_t start = c.i;
    std::int64_t us = 0;
    int taken = 0;
    // Digits past the sixth are consumed but dropped, so the fraction is truncated to
    // microseconds. The padding loop scales short ones: ".5" gives us = 5 after one digit, then
    // 500000.
    while (!c.done() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
      if (taken < 6) us = us * 10 + (c.s[c.i] - '0'), ++taken;
      ++c.i;
    }
    if (c.i == start) return std::nullopt;
    for (; taken < 6; ++taken) us *= 10;
    t += microseconds(us);
  }
  if (offset) {
    if (c.done()) return std::nullopt;
    char sign = c.s[c.i];
    if (sign != '+' && sign != '-') return std::nullopt;
    ++c.i;
    auto oh = c.field(2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.field(2);
    if (!om) return std::nullopt;
    auto shift = hours(*oh) + minutes(*om);
    // Converts to UTC by undoing the offset: 12:00+02:00 becomes 10:00, and 12:00-02:00 becomes
    // 14:00.
    t = sign == '+' ? t - shift : t + shift;
  }
  return c.done() ? std::optional<Micros>(t) : std::nullopt;
}

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string stamp_seconds(Clock::time_point t) { return time_text::rfc3339_seconds(t); }

// Renders microseconds with a numeric offset, for example "2026-01-10T00:00:00.000123+00:00".
// Flooring to seconds keeps the fraction non-negative even for times before 1970.
std::string stamp_micros_offset(Clock::time_point t) {
  auto us = time_point_cast<microseconds>(t);
  auto secs = floor<seconds>(us);
  auto frac = (us - secs).count();
  std::string base = time_text::rfc3339_seconds(secs);
  base.pop_back();  // the "Z"
  return fmt::format("{}.{:06}+00:00", base, frac);
}

std::int64_t whole_secs(Clock::time_point t) { return floor<seconds>(t).time_since_epoch().count(); }

// ---- rows ----------------------------------------------------------------

const Json* member(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// Points into the row itself, so the result must not be used after that member is changed or the
// row is moved away.
const std::string* string_member(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Structured details are serialized, so the marker search in is_stale_receipt also finds text
// nested inside an object or array.
std::string details_text(const Json& row) {
  const Json* v = member(row, "details");
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return json_text::compact_dumps(*v);
}

// An idea nobody queued, locked or completed, carrying the marker text and created more than 30
// days ago. The comparison is strict, so a receipt of exactly 30 days stays. One without a
// readable created_at is left alone, since its age is unknown.
bool is_stale_receipt(const Json& row, std::int64_t now_secs) {
  if (!row.is_object()) return false;
  const std::string* status = string_member(row, "status");
  if (!status || *status != "idea") return false;
  for (auto key : {"queued_at", "locked_by", "completed_at"})
    if (is_set_value(row, key)) return false;
  if (details_text(row).find("retro-triage source_pr=None") == std::string::npos) return false;
  auto created = parse_ts(member(row, "created_at"));
  if (!created) return false;
  return floor<seconds>(*created).time_since_epoch().count() < now_secs - kReceiptAgeSecs;
}

// The first set key among the three time sources; an unparseable one is final.
std::optional<Micros> node_time(const Json& row) {
  // A junk completed_at therefore yields no time even when created_at is fine, and partition holds
  // the row under kNoTimestamp.
  for (auto key : {"completed_at", "updated", "created_at"})
    if (is_set_value(row, key)) return parse_ts(member(row, key));
  return std::nullopt;
}

// Splits the terminal rows of `working` into eligible and held, each held row with one reason. The
// numbers stored in the result are positions in `working`, not in `rows`, so a row is reached as
// rows[working[w]]. Non-terminal rows appear in neither list; they matter only through the ids
// they refer to.
Partition partition(const Rows& rows, const std::vector<std::size_t>& working, Clock::time_point now,
                    std::int64_t days) {
  std::vector<bool> terminal(working.size());
  // Ids that a non-terminal row still depends on. References between terminal rows are not
  // collected here and hold nothing back.
  std::unordered_set<std::string> hard;
  for (std::size_t w = 0; w < working.size(); ++w) {
    const Json& row = rows[working[w]];
    terminal[w] = graph_store::is_terminal_entry(row);
    if (terminal[w]) continue;
    for (auto key : {"blocked_by", "supersedes"})
      if (const Json* list = member(row, key); list && list->is_array())
        for (const Json& e : *list)
          if (e.is_string()) hard.insert(e.get<std::string>());
    for (auto key : {"parent", "superseded_by"})
      if (const std::string* s = string_member(row, key)) hard.insert(*s);
  }
  // Computed in double because `days` can be any 64-bit value from the command line, and
  // multiplying it by 86,400 as an integer could overflow.
  const double cutoff = static_cast<double>(whole_secs(now)) - static_cast<double>(days) * kDaySecs;

  Partition p;
  for (std::size_t w = 0; w < working.size(); ++w) {
    if (!terminal[w]) continue;
    const Json& row = rows[working[w]];
    // Tested before the age, so a recent node that is also referenced is reported as referenced.
    if (const std::string* id = string_member(row, "id"); id && hard.count(*id)) {
      p.held.emplace_back(w, kReferenced);
      continue;
    }
    auto t = node_time(row);
    if (!t) {
      p.held.emplace_back(w, kNoTimestamp);
      continue;
    }
    double at = static_cast<double>(t->time_since_epoch().count()) / 1e6;
    // Strictly older: a node sitting exactly on the cutoff is held as too recent.
    if (at < cutoff)
      p.eligible.push_back(w);
    else
      p.held.emplace_back(w, kTooRecent);
  }

  // A held peer holds its related nodes, and those hold theirs in turn.
  std::unordered_set<std::string> staying;
  for (const auto& [w, label] : p.held)
    if (const std::string* id = string_member(rows[working[w]], "id")) staying.insert(*id);
  // Repeats until a round moves nothing. If A lists B as related, B lists C and C is held, the
  // first round holds B and the second holds A. Each round that continues shrinks `eligible`, so
  // the loop ends even when relations form a cycle.
  for (;;) {
    std::vector<std::size_t> kept, moved;
    for (std::size_t w : p.eligible) {
      bool held = false;
      if (const Json* rel = member(rows[working[w]], "related"); rel && rel->is_array())
        for (const Json& e : *rel)
          if (e.is_string() && staying.count(e.get<std::string>())) {
            held = true;
            break;
          }
      (held ? moved : kept).push_back(w);
    }
    if (moved.empty()) break;
    // `staying` grows only after the round is finished, so the outcome of a round does not depend
    // on row order.
    for (std::size_t w : moved) {
      p.held.emplace_back(w, kRelated);
      if (const std::string* id = string_member(rows[working[w]], "id")) staying.insert(*id);
    }
    // Rows keep their relative order through the rounds, so stamping follows the order of
    // `working`.
    p.eligible = std::move(kept);
  }
  return p;
}

// Lists all four labels in a fixed order, including those with a zero count, so the report keeps
// its shape. `moved` is the number eligible, which in a dry run means would be moved.
void bucket_counts(const Partition& p, Sweep& s) {
  s.held_back.clear();
  for (auto label : {kReferenced, kRelated, kTooRecent, kNoTimestamp}) {
    std::uint64_t n = 0;
    for (const auto& h : p.held) n += h.second == label;
    s.held_back.emplace_back(std::string(label), n);
  }
  s.moved = p.eligible.size();
}

// Removes references to the archived ids from the working rows that stay behind and returns how
// many were removed. Rows being archived are skipped and keep their own links. Hard references
// need no handling, because partition has already held every node that a non-terminal row points
// to that way.
std::uint64_t release_soft_edges(Rows& rows, const std::vector<std::size_t>& working,
                                 const std::unordered_set<std::string>& archived) {
  std::uint64_t stripped = 0;
  for (std::size_t pos : working) {
    Json& row = rows[pos];
    if (!row.is_object()) continue;
    if (const std::string* id = string_member(row, "id"); id && archived.count(*id)) continue;
    if (auto rel = row.find("related"); rel != row.end() && rel->is_array()) {
      // The list is rebuilt by moving the surviving entries over, so order is kept and non-string
      // entries pass through untouched.
      Json kept = Json::array();
      for (Json& e : *rel) {
        if (e.is_string() && archived.count(e.get<std::string>()))
          ++stripped;
        else
          kept.push_back(std::move(e));
      }
      *rel = std::move(kept);
    }
    // Set to null rather than erased, so the key stays on the row; it counts as one stripped edge.
    if (auto src = row.find("source_node_id"); src != row.end() && src->is_string() &&
                                               archived.count(src->get<std::string>())) {
      *src = nullptr;
      ++stripped;
    }
  }
  return stripped;
}

// ---- the verb ------------------------------------------------------------

constexpr const char* kArchiveHelp =
    "Usage: jiv backlog archive [OPTIONS]\n"
    "\n"
    "  Sweep old terminal (done/superseded) nodes into archive residency: same\n"
    "  store, but they stop answering default reads. Full contract:\n"
    "  docs/architecture/backlog-graph-verb-contracts.md\n"
    "\n"
    "Options:\n"
    "  --apply                    Move the entries (default: dry-run, report only).\n"
    "  --older-than-days INTEGER  Only archive terminal nodes older than N days.\n"
    "                             [default: 30]\n"
    "  --roadmap-id TEXT          Restrict the sweep to this roadmap group.\n"
    "  -h, --help                 Show this message and exit.\n"
    "\n"
    "Paired verb: `jiv backlog unarchive <id>` moves one node back into the working\n"
    "graph. Unlike `remove`, archiving keeps the node readable.";

constexpr const char* kUnarchiveHelp =
    "Usage: jiv backlog unarchive [OPTIONS] TASK_ID\n"
    "\n"
    "  Clear one node's archive stamp: it answers default reads again. Full\n"
    "  contract: docs/architecture/backlog-graph-verb-contracts.md\n"
    "\n"
    "Arguments:\n"
    "  TASK_ID  Feature ID (ab-XXXXXXXX)  [required]\n"
    "\n"
    "Options:\n"
    "  -h, --help  Show this message and exit.\n"
    "\n"
    "Reverses `archive` for one node. Follow it with `jiv backlog reopen <id>\n"
    "--reason ...` if the node also needs to stop being done.";

// Returns 2 for the caller to pass on as its exit code, which keeps misuse apart from the failures
// that return 1.
int usage_error(std::string_view verb, const std::string& message) {
  std::fputs(fmt::format("Usage: jiv backlog {0} [OPTIONS]\nTry 'jiv backlog {0} -h' for help.\n\nError: {1}\n", verb,
                         message)
                 .c_str(),
             stderr);
  return 2;
}

void print_help(const char* text) { std::fputs(fmt::format("{}\n", text).c_str(), stdout); }

// Accepts surrounding blanks and one leading plus, which from_chars itself would refuse. Text left
// over after the digits, or a value outside 64 bits, gives nullopt: "+30" is 30, "30x" is
// rejected.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string t = trim(text);
  std::string_view v = t;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  // Stripping the plus from "+-5" leaves "-5", which from_chars reads happily, so the double sign
  // has to be caught here.
  if (v[0] == '-' && t[0] == '+') return std::nullopt;
  return n;
}

void print_held(const Sweep& s) {
  for (const auto& [label, n] : s.held_back) std::fputs(fmt::format("  held back ({}): {}\n", label, n).c_str(), stdout);
}

}  // namespace

// Truthiness by type: a missing key, null, false, zero, an empty string and an empty container all
// count as unset, while NaN counts as set. The archive state of a row is judged this way, so an
// `archived_at` of null or "" means the row is in the working graph.
bool is_set_value(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0 || std::isnan(v->get<double>());
  if (v->is_string()) return !v->get_ptr<const std::string*>()->empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Returns nullopt for a missing or non-string value as well as for text that fits none of the
// forms. Text without an offset is taken as UTC, and a bare date as its midnight.
std::optional<Micros> parse_ts(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = trim(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  std::string z;
  // parse_form knows only numeric offsets, so "2026-01-10T00:00:00Z" is tried as
  // "2026-01-10T00:00:00+00:00".
  for (char c : text) z += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  struct Form {
    char sep;
    bool with_seconds, offset, date_only;
  };
  // Since a form must use up the whole text, no two of them accept the same input and their order
  // does not affect the result. Leaving out the seconds works only with the 'T' separator and no
  // offset.
  constexpr Form forms[] = {{'T', true, true, false}, {' ', true, true, false}, {'T', true, false, false},
                            {' ', true, false, false}, {'T', false, false, false}, {0, false, false, true}};
  for (const Form& f : forms)
    if (auto t = parse_form(z, f.sep, f.with_seconds, f.offset, f.date_only)) return t;
  return std::nullopt;
}

// Edits `rows` in place even when `apply` is false, because receipts are closed before the
// partition so that the counts match a real run. A caller doing a dry run must therefore throw the
// rows away. With `apply`, eligible rows are stamped too; writing them to the store is left to the
// caller.
Sweep sweep(Rows& rows, std::int64_t older_than_days, const std::optional<std::string>& roadmap_id,
            Clock::time_point now, bool apply) {
  Sweep s;
  std::vector<std::size_t> working;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!is_set_value(rows[i], "archived_at")) working.push_back(i);

  const std::int64_t now_secs = whole_secs(now);
  // A receipt closed here gets `now` as its completion time, so with a zero or positive age limit
  // it is too recent to be archived in the same sweep.
  for (std::size_t pos : working) {
    Json& row = rows[pos];
    if (!is_stale_receipt(row, now_secs)) continue;
    graph_store::set_key(row, "status", "done");
    graph_store::set_key(row, "completed_at", stamp_micros_offset(now));
    graph_store::set_key(row, "retired", "stale-postmortem-receipt");
    ++s.retired;
  }

  Partition p = partition(rows, working, now, older_than_days);
  // The group filter comes after the partition on purpose: a reference from outside the group must
  // still hold a node inside it. Filtering earlier would lose such holds.
  if (roadmap_id) {
    auto in_group = [&](std::size_t w) {
      const std::string* r = string_member(rows[working[w]], "roadmap_id");
      return r && *r == *roadmap_id;
    };
    std::erase_if(p.eligible, [&](std::size_t w) { return !in_group(w); });
    std::erase_if(p.held, [&](const auto& h) { return !in_group(h.first); });
  }
  bucket_counts(p, s);

  if (apply && !p.eligible.empty()) {
    std::unordered_set<std::string> archived;
    // Collects only non-empty ids, since others cannot be the target of a reference. A row without
    // an id is still stamped below.
    for (std::size_t w : p.eligible)
      if (const std::string* id = string_member(rows[working[w]], "id"); id && !id->empty()) archived.insert(*id);
    s.soft_edges_stripped = release_soft_edges(rows, working, archived);
    // Taken once, so the nodes of one sweep share the same `archived_at`.
    const std::string stamp = stamp_seconds(now);
    for (std::size_t w : p.eligible)
      if (rows[working[w]].is_object()) graph_store::set_key(rows[working[w]], "archived_at", stamp);
  }
  return s;
}

Result<Rows, std::string> read_all(const fs::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(graph_store::StoreError::sqlite(conn.error()).message());
  backlog::RowQuery q;
  // Archived rows are needed as well: last_sweep_line looks for their stamps, run_unarchive
  // searches them, and run_archive hands the full set to the write.
  q.include_archived = true;
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return Err(graph_store::StoreError::sqlite(rows.error()).message());
  return std::move(*rows);
}

std::string last_sweep_line(const Result<Rows, std::string>& rows, Clock::time_point now) {
  if (!rows) return "unknown (archive unreadable)";
  return last_sweep_line(*rows, now);
}

// Tells three cases apart: no archived row at all, archived rows whose stamps cannot be read, and
// a newest readable stamp shown with its age.
std::string last_sweep_line(const Rows& rows, Clock::time_point now) {
  bool any = false;
  std::optional<Micros> latest;
  for (const Json& row : rows) {
    if (!is_set_value(row, "archived_at")) continue;
    any = true;
    if (auto t = parse_ts(member(row, "archived_at")); t && (!latest || *t > *latest)) latest = t;
  }
  if (!any) return "none on record";
  if (!latest) return "none stamped";
  // Integer division rounds the age down, with hours used up to two days: 10,800 seconds print as
  // 3h and 200,000 as 2d. A stamp later than `now` gives a negative age and falls under "<1h ago".
  const auto age = duration_cast<seconds>(time_point_cast<microseconds>(now) - *latest).count();
  std::string when = stamp_seconds(*latest);
  if (age < 3600) return fmt::format("{} (<1h ago)", when);
  if (age < 172'800) return fmt::format("{} ({}h ago)", when, age / 3600);
  return fmt::format("{} ({}d ago)", when, age / kDaySecs);
}

// Best effort: without a state directory nothing is recorded, and errors from creating it or from
// the emitter are dropped, so the exit code of the sweep does not depend on the event.
void emit_swept_event(const Sweep& s, std::string_view mode, std::int64_t older_than_days) {
  auto dir = settings::state_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  auto count = [&](std::string_view label) -> std::uint64_t {
    for (const auto& [l, n] : s.held_back)
      if (l == label) return n;
    return 0;
  };
  Json data = Json::object();
  data["moved"] = s.moved;
  data["held_referenced"] = count(kReferenced);
  data["held_related"] = count(kRelated);
  data["held_too_recent"] = count(kTooRecent);
  data["held_no_timestamp"] = count(kNoTimestamp);
  data["soft_edges_stripped"] = s.soft_edges_stripped;
  data["mode"] = std::string(mode);
  data["older_than_days"] = older_than_days;
  (void)events::EventEmitter(*dir / "events.jsonl", "backlog").emit_fields("graph_archive_swept", std::move(data));
}

// Parses the options, then takes either the dry-run path, which ends without touching the store,
// or the write loop. Returns 0 on success, 1 when reading, writing or publishing fails, and 2 for
// bad usage.
int run_archive(const std::vector<std::string>& args) {
  constexpr std::string_view verb = "archive";
  bool apply = false;
  std::int64_t days = 30;
  std::optional<std::string> roadmap;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string key = a;
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0)
      if (auto eq = a.find('='); eq != std::string::npos && eq >= 2) {
        key = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
    if (key == "-h" || key == "--help") {
      print_help(kArchiveHelp);
      return 0;
    }
    if (key == "--apply") {
      apply = true;
      continue;
    }
    if (key == "--roadmap-id" || key == "--older-than-days") {
      std::string value;
      if (inline_value)
        value = *inline_value;
      else if (i + 1 < args.size())
        value = args[++i];
      else
        return usage_error(verb, fmt::format("Option '{}' requires an argument.", key));
      if (key == "--roadmap-id") {
        roadmap = value;
        continue;
      }
      auto n = parse_i64(value);
      if (!n)
        return usage_error(verb,
                           fmt::format("Invalid value for '--older-than-days': '{}' is not a valid integer.", value));
      days = *n;
      continue;
    }
    if (!a.empty() && a[0] == '-') return usage_error(verb, fmt::format("No such option: {}", key));
    return usage_error(verb, fmt::format("Got unexpected extra argument ({})", a));
  }

  const fs::path graph_path = settings::graph_path();
  // Read once, so all attempts and the closing report work with the same cutoff and the same
  // stamp.
  const Clock::time_point now = time_text::now();

  if (!apply) {
    auto rows = read_all(graph_path);
    if (!rows) {
      std::fputs(fmt::format("Error: the backlog graph could not be read: {}\n", rows.error()).c_str(), stderr);
      return 1;
    }
    const std::string last = last_sweep_line(*rows, now);
    // Receipts are closed in these rows too, but only in memory, as they are released below
    // without being written.
    Sweep s = sweep(*rows, days, roadmap, now, false);
    std::fputs(fmt::format("[dry-run] would archive {} terminal node(s) older than {}d into archive residency\n",
                           s.moved, days)
                   .c_str(),
               stdout);
    std::fputs(fmt::format("  would retire {} stale postmortem receipt(s)\n", s.retired).c_str(), stdout);
    print_held(s);
    std::fputs("  soft edges stripped from open nodes: 0\n", stdout);
    std::fputs(fmt::format("  last sweep: {}\n", last).c_str(), stdout);
    std::fputs("Re-run with --apply to move them.\n", stdout);
    std::fflush(stdout);
    graph_store::let_go_rows(std::move(*rows));
    emit_swept_event(s, "dry-run", days);
    return 0;
  }

  auto fatal = [](const std::string& text) {
    std::fputs(fmt::format("Error: the archive sweep could not be written: {}\n", text).c_str(), stderr);
    return 1;
  };
  Sweep s;
  for (int attempt = 0;; ++attempt) {
    // The version must be read before the rows. A write landing between the two then leaves an
    // outdated expected version and shows up as a conflict; in the opposite order it would go
    // unnoticed and be overwritten.
    auto version = backlog::version(graph_path);
    if (!version) return fatal(graph_store::StoreError::sqlite(version.error()).message());
    auto rows = read_all(graph_path);
    if (!rows) return fatal(rows.error());
    // Decided afresh on every attempt, because after a conflict the rows may have changed and a
    // node that was eligible may now be referenced.
    s = sweep(*rows, days, roadmap, now, true);
    // Nothing changed, so neither the write nor the publishing is needed.
    if (s.retired == 0 && s.moved == 0) break;
    if (before_write()) before_write()(attempt);
    graph_store::MutateRequest req;
    req.rows = std::move(*rows);
    req.expected_version = std::move(*version);
    auto written = graph_store::locked_mutate_with_hook(graph_path, std::move(req), kLockDeadline, nullptr);
    if (!written) {
      auto k = written.error().kind;
      // Both kinds mean another writer got in the way, which a fresh read can resolve. Other
      // errors end the command at once, as does the fifth failed try.
      bool again = k == graph_store::StoreError::Kind::LockBusy || k == graph_store::StoreError::Kind::VersionConflict;
      if (again && attempt < kAttempts - 1) {
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      return fatal(written.error().message());
    }
    // The write stands locally even when publishing fails; the next attempt
    // reads the store as that write left it.
    auto published = backlog_share::publish_after_write(graph_store::share_access(), graph_path);
    if (published) break;
    if (attempt < kAttempts - 1) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    return fatal(graph_store::StoreError::sqlite(published.error()).message());
  }

  if (s.moved > 0)
    std::fputs(fmt::format("Archived {} terminal node(s)\n", s.moved).c_str(), stdout);
  else
    std::fputs("No terminal nodes eligible to archive.\n", stdout);
  if (s.retired > 0)
    std::fputs(fmt::format("Retired {} stale postmortem receipt(s) (closed by age rule)\n", s.retired).c_str(), stdout);
  print_held(s);
  std::fputs(fmt::format("  soft edges stripped from open nodes: {}\n", s.soft_edges_stripped).c_str(), stdout);
  // Reads the store again so the line reflects the stamps just written. If that read fails, the
  // line says so and the command still succeeds.
  std::fputs(fmt::format("  last sweep: {}\n", last_sweep_line(read_all(graph_path), now)).c_str(), stdout);
  std::fflush(stdout);
  emit_swept_event(s, "apply", days);
  return 0;
}

int run_unarchive(const std::vector<std::string>& args) {
  constexpr std::string_view verb = "unarchive";
  if (args.empty()) return usage_error(verb, "Missing argument 'TASK_ID'.");
  // Gives an exit code when the argument settles the command, as help or an unknown option does,
  // and nullopt when it may be a task id. A lone "-" is not treated as an option.
  auto examine = [&](const std::string& a) -> std::optional<int> {
    if (a == "-h" || a == "--help") {
      print_help(kUnarchiveHelp);
      return 0;
    }
    if (a.size() > 1 && a[0] == '-') return usage_error(verb, fmt::format("No such option: {}", a));
    return std::nullopt;
  };
  if (auto code = examine(args[0])) return *code;
  // The second argument is examined before being called superfluous, so `unarchive <id> --help`
  // prints the help.
  if (args.size() > 1) {
    if (auto code = examine(args[1])) return *code;
    return usage_error(verb, fmt::format("Got unexpected extra argument ({})", args[1]));
  }
  const std::string& ref = args[0];
  if (!node_ref::has_node_id_prefix(ref)) {
    std::fputs(fmt::format("Error: task_id must be a <prefix>-<4..8 hex> node id, got '{}'\n", ref).c_str(), stderr);
    return 1;
  }
  const fs::path graph_path = settings::graph_path();
  auto rows = read_all(graph_path);
  if (!rows) {
    std::fputs(fmt::format("Error: the backlog graph could not be read: {}\n", rows.error()).c_str(), stderr);
    return 1;
  }
  Rows archived, working;
  // Moves the rows out, leaving *rows with hollow values. `found` later points into `archived`,
  // which must not grow or shrink after that.
  for (Json& r : *rows) (is_set_value(r, "archived_at") ? archived : working).push_back(std::move(r));
  // Already being in the working graph is only a warning with exit code 0, so repeating the
  // command does no harm.
  if (node_ref::find_node_index(working, ref)) {
    std::fputs(fmt::format("warning: {} is already in the working graph\n", ref).c_str(), stderr);
    return 0;
  }
  const Json* found = nullptr;
  if (auto i = node_ref::find_node_index(archived, ref)) found = &archived[*i];
  // No archived row matched directly, so the first one whose `previous_id` equals the given id is
  // taken.
  if (!found)
    for (const Json& r : archived)
      if (const std::string* prev = string_member(r, "previous_id"); prev && *prev == ref) {
        found = &r;
        break;
      }
  if (!found) {
    std::fputs(fmt::format("Error: {} is in neither the working graph nor the archive\n", ref).c_str(), stderr);
    return 1;
  }
  // From here on the row's own id is used, because after a match on `previous_id` it differs from
  // what was typed.
  const std::string* fid = string_member(*found, "id");
  const std::string id = fid ? *fid : ref;
  auto cleared = api::stamp_archived(graph_path, id, false);
  if (!cleared) {
    std::fputs(fmt::format("Error: {} could not be unarchived: {}\n", id, cleared.error().message()).c_str(), stderr);
    return 1;
  }
  // The row was seen as archived above, so a call that changes nothing is reported as a failure
  // and not as success.
  if (!cleared->changed) {
    std::fputs(fmt::format("Error: {} could not be unarchived\n", id).c_str(), stderr);
    return 1;
  }
  std::fputs(fmt::format("Unarchived {}\n", id).c_str(), stdout);
  return 0;
}

namespace testing {
// The hook stays in place for later runs in the same process; passing an empty function removes
// it.
void set_before_write(std::function<void(int)> hook) { before_write() = std::move(hook); }
}  // namespace testing

}  // namespace jiv::backlog::maintenance_archive
