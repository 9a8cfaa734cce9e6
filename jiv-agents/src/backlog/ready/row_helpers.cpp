/*
 * Answers questions about backlog rows held as JSON: whether a node is open, which live epic it
 * belongs to, which rows are orphans, containers or stale, and which project a directory belongs
 * to. The epic and orphan answers look parents up in a by-id table, which holds either copies or
 * pointers into the caller's rows; templates carry the logic and the named functions pick the
 * table type. The set of epics with child progress has to be built first, because the live-epic
 * test takes it as input. Fields are read through a `Reader` where a pass has records at hand, and
 * by name elsewhere.
 */
#include "backlog/ready/row_helpers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/ready/internal/fields.h"
#include "backlog/ready/internal/record_reads.h"
#include "backlog/ready/internal/row_scan.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::backlog_ready {

using json_text::Json;
using fields::member;
using fields::s_field;
using fields::text_is;
using fields::age_days;
using row_record::Reader;
namespace rf = row_record;

namespace {

constexpr std::string_view kDefaultIdPrefix = "ab-";

// One sign is enough. A status such as "in_review" or "blocked" is not a sign by itself; such a
// row needs a `completed_at` or a `session_id` to count.
bool shows_progress(const Json& row) {
  return truthy_at(row, "completed_at") || text_is(row, "status", "in_progress") || text_is(row, "status", "done") ||
         truthy_at(row, "session_id");
}

// Fixed-width digits at `at`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t n) {
  // The length is checked before any character is read, and `at` moves only once all `n` digits
  // have passed, so a failure leaves it where it was.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  at += n;
  return v;
}

// A mismatch consumes nothing, so the call also serves as the test for an optional part, such as
// the ':' that introduces seconds.
bool take(std::string_view s, std::size_t& at, char c) {
  if (at < s.size() && s[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// The flags record which parts were written, since zero is a valid value for each of them. `scan`
// accepts more layouts than are finally allowed, and `parse_iso_str` uses the flags and `sep` to
// narrow them down. `offset_min` is signed, positive east of UTC.
struct Parsed {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::int64_t nanos = 0;
  bool has_time = false, has_seconds = false, has_fraction = false, has_offset = false;
  char sep = 0;
  int offset_min = 0;
};

// Date, optional time (minutes, seconds, fraction) and optional "+HH:MM"
// offset; nothing when anything is left over.
std::optional<Parsed> scan(std::string_view s) {
  Parsed p;
  std::size_t at = 0;
  auto y = digits(s, at, 4);
  if (!y || !take(s, at, '-')) return std::nullopt;
  auto mo = digits(s, at, 2);
  if (!mo || !take(s, at, '-')) return std::nullopt;
  auto d = digits(s, at, 2);
  if (!d) return std::nullopt;
  p.y = *y, p.mo = *mo, p.d = *d;
  if (at < s.size()) {
    p.sep = s[at++];
    if (p.sep != 'T' && p.sep != ' ' && p.sep != 't') return std::nullopt;
    auto h = digits(s, at, 2);
    if (!h || !take(s, at, ':')) return std::nullopt;
    auto mi = digits(s, at, 2);
    if (!mi) return std::nullopt;
    p.h = *h, p.mi = *mi, p.has_time = true;
    if (take(s, at, ':')) {
      auto sec = digits(s, at, 2);
      if (!sec) return std::nullopt;
      p.sec = *sec, p.has_seconds = true;
      if (take(s, at, '.')) {
        std::size_t n = 0;
        // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // nine digits the scale is 0, and further digits are consumed without changing the value
        // or overflowing it.
        std::int64_t scale = 100'000'000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
          p.nanos += (s[at] - '0') * scale;
          scale /= 10;
          ++at, ++n;
        }
        if (n == 0) return std::nullopt;
        p.has_fraction = true;
      }
    }
    // Hours and minutes are both required, with the colon: "-05:30" gives -(5 * 60 + 30) = -330.
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
      const int sign = s[at++] == '-' ? -1 : 1;
      auto oh = digits(s, at, 2);
      if (!oh || !take(s, at, ':')) return std::nullopt;
      auto om = digits(s, at, 2);
      if (!om || *oh > 23 || *om > 59) return std::nullopt;
      p.has_offset = true;
      p.offset_min = sign * (*oh * 60 + *om);
    }
  }
  if (at != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(p.y), month(static_cast<unsigned>(p.mo)), day(static_cast<unsigned>(p.d))};
  // `ok()` refuses dates that do not exist, such as 30 February. A seconds value of 60 is refused
  // too, so a leap second does not parse.
  if (!ymd.ok() || p.h > 23 || p.mi > 59 || p.sec > 59) return std::nullopt;
  return p;
}

// Needs a date that `scan` has accepted. The offset is subtracted to reach UTC:
// 1970-01-01T02:00:00+02:00 is 7200 - 120 * 60 = 0. The fraction is cut to whole milliseconds and
// added last, so it moves the time forward for dates before 1970 as well.
std::int64_t millis_of(const Parsed& p) {
  using namespace std::chrono;
  const sys_days day{year_month_day{year(p.y), month(static_cast<unsigned>(p.mo)), std::chrono::day(static_cast<unsigned>(p.d))}};
  std::int64_t secs = duration_cast<seconds>(day.time_since_epoch()).count() + p.h * 3600 + p.mi * 60 + p.sec -
                      static_cast<std::int64_t>(p.offset_min) * 60;
  return secs * 1000 + p.nanos / 1'000'000;
}

bool is_status_word(std::string_view s) {
  for (std::string_view w : {"idea", "design", "ready", "in_progress", "in_review", "blocked", "deferred", "done",
                             "superseded"})
    if (s == w) return true;
  return false;
}

// The by-id table's questions, over copies or over the caller's own rows alike.
template <class Index>
IdSet epics_with_child_progress_in(const Index& index) {
  // A parent id goes in without a check that it exists or is an epic; `live_epic_ref_in` consults
  // the set only for an epic it has already found. Since the table is walked and not the row list,
  // just one row per id is counted.
  IdSet out;
  for (const auto& [id, entry] : index) {
    const Json& row = fields::row_of(entry);
    if (const std::string* parent = s_field(row, "parent"); parent && shows_progress(row)) out.insert(*parent);
  }
  return out;
}

// Looks one step up only: a task under a feature under an epic gets nothing here. The pointer
// returned aims at the row the table reaches, so it is good only while the table, or the caller's
// rows behind it, stay in place.
template <class Index>
const Json* live_epic_ref_in(const Json& row, const Index& index, const IdSet& progress, const Reader& rd = {}) {
  const std::string* parent = rd.text(row, rf::parent);
  if (!parent) return nullptr;
  auto it = index.find(*parent);
  if (it == index.end()) return nullptr;
  const Json& epic = fields::row_of(it->second);
  if (!rd.text_is(epic, rf::type, "epic")) return nullptr;
  // The priority has to be written out as one of the four. The "p2" that `priority_name` falls
  // back on does not apply here, so an epic without a priority is not live.
  const std::string* prio = rd.text(epic, rf::priority);
  if (!prio || (*prio != "p0" && *prio != "p1" && *prio != "p2" && *prio != "p3")) return nullptr;
  const std::string* status = rd.text(epic, rf::status);
  if (status && !is_status_word(*status)) return nullptr;
  // `created_at` may be absent, null or text; its text is not parsed here. A value of another type
  // disqualifies the epic.
  if (const Json* created = rd.get(epic, rf::created_at); created && !created->is_null() && !created->is_string())
    return nullptr;
  // These stamps rule the epic out whatever its children do. The exception for moving children
  // further down is therefore reached only by an epic whose status is "done" while `completed_at`
  // is still empty.
  if (truthy(rd.get(epic, rf::completed_at)) || truthy(rd.get(epic, rf::superseded_by)) ||
      truthy(rd.get(epic, rf::deferred_at)))
    return nullptr;
  if (status && (*status == "superseded" || *status == "deferred")) return nullptr;
  // A done epic whose children still move is still the unit they belong to.
  if (status && *status == "done" && !progress.count(std::string(it->first))) return nullptr;
  return &epic;
}

// A row counts through its own signs of progress or because its id is in `worked`. What is
// collected is the id of its direct parent, and only when that parent is a live epic.
template <class Index>
IdSet in_progress_epic_ids_in(const std::vector<Json>& rows, const Index& index, const IdSet& progress,
                              const IdSet& worked) {
  IdSet out;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    const std::string* id = s_field(r, "id");
    if (!shows_progress(r) && !(id && worked.count(*id))) continue;
    if (const Json* epic = live_epic_ref_in(r, index, progress))
      if (const std::string* eid = s_field(*epic, "id")) out.insert(*eid);
  }
  return out;
}

// Whether an open task or feature hangs under no epic, walking its parents.
template <class Index>
bool hangs_under_no_epic(const Json& row, const Index& index, const Reader& rd = {}) {
  // A parent missing from the table ends the walk like no parent at all, and the row is then an
  // orphan. For a task under feature b under epic c, the walk passes b, meets c and answers false;
  // were b without a parent, the answer would be true.
  const std::string* rid = rd.text(row, rf::id);
  if (!rid) return false;
  if (!rd.text_is(row, rf::type, "task") && !rd.text_is(row, rf::type, "feature")) return false;
  if (truthy(rd.get(row, rf::orphan_ok))) return false;
  if (const std::string* st = rd.text(row, rf::status); st && (*st == "superseded" || *st == "deferred" || *st == "done"))
    return false;
  // The walk ends at a cycle; the ids seen are views of the rows' own texts,
  // the first few in a short list on the stack (most walks end an ancestor or
  // two up), the rest in a set.
  constexpr std::size_t kShort = 16;
  std::string_view first_seen[kShort];
  std::size_t short_count = 0;
  std::set<std::string_view> more_seen;
  // True just the first time an id is offered. The set is used only once the short list is full,
  // so the common short walk allocates nothing for it.
  auto first_sight = [&](std::string_view id) {
    if (std::find(first_seen, first_seen + short_count, id) != first_seen + short_count) return false;
    if (short_count < kShort) {
      first_seen[short_count++] = id;
      return true;
    }
    return more_seen.insert(id).second;
  };
  // Seeding the walk with the row's own id makes a row that names itself as parent stop at the
  // first step.
  first_sight(*rid);
  const Json* at = &row;
  while (true) {
    const std::string* parent = rd.text(*at, rf::parent);
    if (!parent || !first_sight(*parent)) break;
    auto p = index.find(*parent);
    if (p == index.end()) break;
    // Only the type is asked for: a finished or superseded epic still counts as a home, unlike in
    // `live_epic_ref_in`.
    if (rd.text_is(fields::row_of(p->second), rf::type, "epic")) return false;
    at = &fields::row_of(p->second);
  }
  return true;
}

template <class Index>
IdSet orphan_ids_in(const std::vector<Json>& rows, const Index& index) {
  IdSet out;
  for (const auto& r : rows) {
    const std::string* rid = s_field(r, "id");
    if (!rid || !r.is_object()) continue;
    // The row judged is the one the table holds for this id, so rows that share an id all get the
    // same answer.
    auto it = index.find(*rid);
    if (it == index.end()) continue;
    if (hangs_under_no_epic(fields::row_of(it->second), index)) out.insert(*rid);
  }
  return out;
}

}  // namespace

const Json* row_member(const Json& row, std::string_view key) { return member(row, key); }

// Absent, null, false, zero and the empty string, list or object are false. The rest is true,
// including NaN and the texts "0" and "false".
bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    return std::isnan(d) || d != 0.0;
  }
  // Asked before the signed case because `is_number_integer` also holds for unsigned values, and
  // one above the signed maximum has to be read in its own type.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

bool truthy_at(const Json& row, std::string_view key) { return truthy(member(row, key)); }

// A superseded row stays open as long as its `supersession` object has no `verified_at`. Without
// such an object the supersession is taken as settled and the row is closed.
bool node_is_open(const Json& row) {
  if (truthy_at(row, "completed_at")) return false;
  if (!truthy_at(row, "superseded_by")) return true;
  const Json* sup = member(row, "supersession");
  if (!sup || !sup->is_object()) return false;
  return !truthy_at(*sup, "verified_at");
}

std::string priority_name(const Json& row) { return std::string(record_reads::priority_name(row, Reader())); }

// Gives milliseconds since 1970 in UTC, and a stamp without an offset is read as UTC. Accepted are
// a bare date, 'T' with minutes or more, a space with seconds, and a full stamp with an offset. So
// "2024-05-01T10:00" parses, while "2024-05-01 10:00" and "2024-05-01T10:00Z" do not.
std::optional<std::int64_t> parse_iso_str(std::string_view raw) {
  std::string_view text = text::trim(raw, text::Blanks::Unicode);
  if (text.empty()) return std::nullopt;
  // A final "Z" reads as the offset "+00:00" would, right after the time.
  const bool zulu = text.back() == 'Z';
  if (zulu) text.remove_suffix(1);
  auto p = scan(text);
  if (!p) return std::nullopt;
  if (zulu) {
    // Refuses a "Z" that follows a bare date or comes after a numeric offset.
    if (!p->has_time || p->has_offset) return std::nullopt;
    p->has_offset = true;
    p->offset_min = 0;
  }
  // An offset is only read as a full RFC 3339 stamp (seconds required); the
  // naive layouts take no offset.
  if (p->has_offset) {
    if (!p->has_seconds) return std::nullopt;
    return millis_of(*p);
  }
  if (!p->has_time) return millis_of(*p);
  // A lower-case 't' is accepted only together with an offset, and those stamps have already
  // returned above.
  if (p->sep == 't') return std::nullopt;
  if (p->sep == ' ' && !p->has_seconds) return std::nullopt;
  return millis_of(*p);
}

// Works on the text alone, so symbolic links are not followed and the path need not exist.
// "/a/./b//../c/" keeps a and b, drops b at "..", then keeps c, giving "/a/c". An empty path and
// "." both give an empty string.
std::string normalize_cwd(std::string_view path) {
  std::string expanded(path);
  if (path == "~") {
    if (auto home = env::var("HOME")) expanded = *home;
  } else if (path.starts_with("~/")) {
    // When no HOME value comes back the path stays as typed, and "~" is then an ordinary first
    // segment of a relative path.
    if (auto home = env::nonempty("HOME")) expanded = *home + "/" + std::string(path.substr(2));
  }
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = expanded;
  while (true) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped in an absolute path, so "/../a" gives "/a".
      // In a relative path it is kept, and the check on the last segment stops a second ".." from
      // cancelling the first: "../../a" stays as it is.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

// A row at exactly this directory ends the search, even when it has no project and an earlier row
// had supplied a candidate. Failing that, the first row with a project somewhere below the
// directory decides.
std::optional<std::string> detect_project(const std::vector<Json>& rows, std::string_view dir) {
  const std::string n = normalize_cwd(dir);
  std::string_view b = n;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  // The slash keeps "/repo" from matching "/repo2". It is stripped first because the root
  // normalizes to "/" and would otherwise give the prefix "//".
  const std::string prefix = std::string(b) + "/";
  std::optional<std::string> candidate;
  for (const auto& r : rows) {
    const std::string* cwd = s_field(r, "cwd");
    if (!cwd || cwd->empty()) continue;
    const std::string c = normalize_cwd(*cwd);
    const std::string* project = s_field(r, "project");
    if (c == n) return project ? std::optional<std::string>(*project) : std::nullopt;
    if (!candidate && project && c.starts_with(prefix)) candidate = *project;
  }
  return candidate;
}

// There are three outcomes: an index, a message when several rows match, or neither when nothing
// does.
std::pair<std::optional<std::size_t>, std::optional<std::string>> find_node_index(const std::vector<Json>& rows,
                                                                                  std::string_view reference) {
  // An exact id wins over prefix matching, so an id that also begins a longer one is never
  // ambiguous.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (text_is(rows[i], "id", reference)) return {i, std::nullopt};
  // Short ids are the built-in prefix and 4 to 7 hex digits, whatever prefix
  // the backlog is configured with.
  if (!reference.starts_with(kDefaultIdPrefix)) return {};
  const std::string_view hex = reference.substr(kDefaultIdPrefix.size());
  if (hex.size() < 4 || hex.size() > 7) return {};
  // The cast matters because `isxdigit` is undefined for negative values, which a plain char can
  // hold. Upper-case digits pass here, but the comparison below is case-sensitive.
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  // With rows "ab-12f0c3" and "ab-12f9aa", "ab-12f0" has one hit and gives its index; if
  // "ab-12f0d1" were there too, the message would list both matches in row order.
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (const std::string* id = s_field(rows[i], "id"); id && id->starts_with(reference)) hits.push_back(i);
  if (hits.empty()) return {};
  if (hits.size() == 1) return {hits.front(), std::nullopt};
  std::vector<std::string> ids;
  for (auto i : hits) ids.push_back(*s_field(rows[i], "id"));
  return {std::nullopt, fmt::format("[graph] ambiguous prefix '{}' matches: {}", reference, fmt::join(ids, ", "))};
}

// Children are grouped by parent once, then walked with an explicit stack, so a deep tree does not
// use up the call stack.
IdSet descendants_of(const std::vector<Json>& rows, std::string_view id) {
  std::map<std::string, std::vector<std::string>, std::less<>> children;
  for (const auto& r : rows) {
    const std::string* rid = s_field(r, "id");
    const std::string* parent = s_field(r, "parent");
    if (rid && parent) children[*parent].push_back(*rid);
  }
  IdSet out;
  auto it = children.find(id);
  if (it == children.end()) return out;
  std::vector<std::string> stack = it->second;
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    // Skipping ids already collected ends the walk when parents form a cycle, and the test against
    // `id` keeps the starting node out of its own descendants.
    if (cur == id || out.count(cur)) continue;
    out.insert(cur);
    if (auto c = children.find(cur); c != children.end()) stack.insert(stack.end(), c->second.begin(), c->second.end());
  }
  return out;
}

namespace {

// One row's part of `dependents_fanout`.
void count_dependents(const Json& row, std::map<std::string, std::size_t>& out) {
  // Most rows block nothing: their list is looked at before their openness.
  const Json* blocked = member(row, "blocked_by");
  if (!blocked || !blocked->is_array() || blocked->empty() || !node_is_open(row)) return;
  for (const auto& b : *blocked)
    if (b.is_string()) {
      // The blocker need not exist as a row. What is counted is mentions by open rows, keyed by
      // the id as written.
      const std::string& id = b.get_ref<const std::string&>();
      if (auto it = out.find(id); it != out.end())
        ++it->second;
      else
        out.emplace(id, 1);
    }
}

// One row's part of `container_ids`, given its `parent`. A node's children
// mostly sit side by side, so the parent last added is not looked for again.
void add_container(const Json& row, const std::string& parent, IdSet& out, const std::string*& last) {
  // A node is a container through a child that is parented, not merely contained, under it.
  if (text_is(row, "contained_in", parent) || (last && *last == parent)) return;
  out.insert(parent);
  // Points at the text inside the row just read, so the rows must stay in place while the caller's
  // loop runs.
  last = &parent;
}

}  // namespace

std::map<std::string, std::size_t> dependents_fanout(const std::vector<Json>& rows) {
  std::map<std::string, std::size_t> out;
  for (const auto& r : rows) count_dependents(r, out);
  return out;
}


// Returns a copy of the epic, which stays usable after the table is gone; `live_epic_ref` lends a
// pointer instead.
std::optional<Json> live_epic_for(const Json& row, const RowIndex& index, const IdSet& progress) {
  const Json* epic = live_epic_ref(row, index, progress);
  return epic ? std::optional<Json>(*epic) : std::nullopt;
}

IdSet container_ids(const std::vector<Json>& rows) {
  IdSet out;
  const std::string* last = nullptr;
  for (const auto& r : rows)
    if (const std::string* parent = s_field(r, "parent")) add_container(r, *parent, out, last);
  return out;
}

namespace row_scan {

// `records[i]` has to describe `rows[i]`, so `records` must be at least as long as `rows`. One
// pass collects what `container_ids`, `dependents_fanout` and the progress test would each need a
// pass of their own for.
Scan scan(const std::vector<Json>& rows, const std::vector<row_record::Record>& records) {
  namespace rf = row_record;
  Scan out;
  // Sized up front so that facts and rows share positions; a row that is not an object keeps the
  // default facts.
  out.facts.resize(rows.size());
  const std::string* last_container = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    if (!r.is_object()) continue;
    const rf::Record& rec = records[i];
    RowFacts& f = out.facts[i];
    f.parent = rec.text(rf::parent);
    // The same test as `shows_progress` above, read from the record. The two must change together,
    // or the answers of the two routes drift apart.
    f.shows_progress = truthy(rec[rf::completed_at]) || rec.text_is(rf::status, "in_progress") ||
                       rec.text_is(rf::status, "done") || truthy(rec[rf::session_id]);
    // A node is a container through a child that is parented, not merely contained, under it.
    if (f.parent && !rec.text_is(rf::contained_in, *f.parent) && !(last_container && *last_container == *f.parent)) {
      out.containers.insert(*f.parent);
      last_container = f.parent;
    }
    if (const Json* blocked = rec[rf::blocked_by]; blocked && blocked->is_array() && !blocked->empty())
      count_dependents(r, out.fanout);
  }
  return out;
}

IdSet epics_with_child_progress(const std::vector<Json>& rows, const RowRefs& index,
                                const std::vector<RowFacts>& facts) {
  // Subtracting `rows.data()` turns a row pointer into its position in `facts`. The table must
  // therefore have been built from this very vector, as the subtraction is undefined for pointers
  // into another.
  IdSet out;
  for (const auto& [id, row] : index)
    if (const RowFacts& f = facts[static_cast<std::size_t>(row - rows.data())]; f.parent && f.shows_progress)
      out.insert(*f.parent);
  return out;
}

IdSet in_progress_epic_ids(const std::vector<Json>& rows, const RowRefs& index, const std::vector<RowFacts>& facts,
                           const IdSet& progress, const IdSet& worked, const Reader& rd) {
  IdSet out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    if (!r.is_object()) continue;
    // The id is looked up only for rows without progress of their own, and not at all when
    // `worked` is empty.
    if (!facts[i].shows_progress) {
      if (worked.empty()) continue;
      const std::string* id = rd.text(r, rf::id);
      if (!id || !worked.count(*id)) continue;
    }
    if (const Json* epic = live_epic_ref_in(r, index, progress, rd))
      if (const std::string* eid = rd.text(*epic, rf::id)) out.insert(*eid);
  }
  return out;
}

}  // namespace row_scan

// Keys are views of the rows' id texts and values point at the rows, so the vector must not be
// resized or its ids changed while the table is in use. For a repeated id the last row wins.
RowRefs index_rows(const std::vector<Json>& rows) {
  RowRefs index;
  for (const auto& r : rows)
    if (const std::string* id = s_field(r, "id")) index.insert_or_assign(std::string_view(*id), &r);
  return index;
}

IdSet epics_with_child_progress(const RowIndex& index) { return epics_with_child_progress_in(index); }
IdSet epics_with_child_progress(const RowRefs& index) { return epics_with_child_progress_in(index); }

const Json* live_epic_ref(const Json& row, const RowIndex& index, const IdSet& progress) {
  return live_epic_ref_in(row, index, progress);
}
const Json* live_epic_ref(const Json& row, const RowRefs& index, const IdSet& progress) {
  return live_epic_ref_in(row, index, progress);
}

IdSet in_progress_epic_ids(const std::vector<Json>& rows, const RowIndex& index, const IdSet& progress,
                           const IdSet& worked) {
  return in_progress_epic_ids_in(rows, index, progress, worked);
}
IdSet in_progress_epic_ids(const std::vector<Json>& rows, const RowRefs& index, const IdSet& progress,
                           const IdSet& worked) {
  return in_progress_epic_ids_in(rows, index, progress, worked);
}

IdSet orphan_ids(const std::vector<Json>& rows, const RowIndex& index) { return orphan_ids_in(rows, index); }
IdSet orphan_ids(const std::vector<Json>& rows, const RowRefs& index) { return orphan_ids_in(rows, index); }

bool is_orphan(const std::string& id, const RowRefs& index) { return record_reads::is_orphan(id, index, Reader()); }

namespace {

// The sources are tried from cheapest to dearest: fields of the row, stamps of its encounters, and
// last the plan's modification time, which may cost a file read.
bool has_movement(const Json& row, std::int64_t now_ms, std::int64_t window_days, PlanReads* reads, const Reader& rd) {
  for (rf::Field f : {rf::sessions, rf::pr_number, rf::locked_by, rf::locked_at})
    if (truthy(rd.get(row, f))) return true;
  if (const Json* enc = rd.get(row, rf::encounters); enc && enc->is_array())
    for (const auto& e : *enc) {
      const Json* stamp = member(e, "created_at");
      // `ts` is a fallback for an encounter without `created_at`. One whose `created_at` is
      // present but not text is skipped without trying `ts`.
      if (!stamp) stamp = member(e, "ts");
      if (!stamp || !stamp->is_string()) continue;
      if (auto t = parse_iso_str(stamp->get_ref<const std::string&>()); t && age_days(now_ms, *t) <= window_days)
        return true;
    }
  auto path = record_reads::resolve_plan_probe(row, rd);
  if (!path) return false;
  // Declared outside the expression because `entry` refers into it; a temporary would be gone
  // before the next line.
  PlanReads fresh;
  const auto& entry = (reads ? *reads : fresh).at(*path);
  return entry.mtime_ms && age_days(now_ms, *entry.mtime_ms) <= window_days;
}

}  // namespace

bool node_has_movement(const Json& row, std::int64_t now_ms, std::int64_t window_days, PlanReads* reads) {
  return has_movement(row, now_ms, window_days, reads, Reader());
}

bool is_stale_ready(const Json& row, std::int64_t now_ms, std::int64_t staleness_days, PlanReads* reads) {
  return record_reads::is_stale_ready(row, now_ms, staleness_days, reads, Reader());
}

namespace record_reads {

// The view aims at the row's own text or at a literal, so it must not outlive the row. The public
// `priority_name` copies it into a string for that reason.
std::string_view priority_name(const Json& row, const Reader& rd) {
  const std::string* p = rd.text(row, rf::priority);
  if (p && (*p == "p0" || *p == "p1" || *p == "p2" || *p == "p3")) return *p;
  return "p2";
}

const Json* live_epic_ref(const Json& row, const RowRefs& index, const IdSet& progress, const Reader& rd) {
  return live_epic_ref_in(row, index, progress, rd);
}

// An id the table does not know is not an orphan.
bool is_orphan(const std::string& id, const RowRefs& index, const Reader& rd) {
  auto it = index.find(id);
  return it != index.end() && hangs_under_no_epic(*it->second, index, rd);
}

// Contained or blocked rows, and rows whose plan is still an idea or a design, are never stale.
// The rung and the movement test share `reads`, so a pass that supplies it judges both from one
// reading of the plan.
bool is_stale_ready(const Json& row, std::int64_t now_ms, std::int64_t staleness_days, PlanReads* reads,
                    const Reader& rd) {
  if (truthy(rd.get(row, rf::contained_in)) || truthy(rd.get(row, rf::blocked_by))) return false;
  const std::string_view rung = plan_rung(row, reads, rd);
  if (rung == "idea" || rung == "design") return false;
  if (has_movement(row, now_ms, staleness_days, reads, rd)) return false;
  const std::string* created = rd.text(row, rf::created_at);
  if (!created) return false;
  auto t = parse_iso_str(*created);
  // Movement counts up to and including the limit, while staleness needs an age above it: with a
  // limit of 14, an age of exactly 14 days is not stale. A creation time that does not parse
  // leaves the row not stale.
  return t && age_days(now_ms, *t) > staleness_days;
}

}  // namespace record_reads

// Blanks around a tag are ignored but case is not, and list items that are not text are passed
// over.
bool has_premise_question(const Json& row) {
  const Json* tags = member(row, "tags");
  if (!tags || !tags->is_array()) return false;
  for (const auto& t : *tags)
    if (t.is_string() && text::trim(t.get_ref<const std::string&>(), text::Blanks::Unicode) == "premise-question")
      return true;
  return false;
}

}  // namespace jiv::backlog_ready
