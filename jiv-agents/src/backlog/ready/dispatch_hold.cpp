/*
 * Decides whether a node is held back from dispatch, and by which row. Each row is judged by its
 * plan's front matter first and its own block second, both through the same block validation. A
 * breadth-first walk carries this from the node to its containers and parents and stops at the
 * first row with a hold, valid or not. The public verdict functions all end in that walk and
 * differ in the index they take and in what they share: `PlanReads` keeps plan files between
 * calls, `RowHolds` the holds of rows above the starting one.
 */
#include "backlog/ready/dispatch_hold.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backlog/ready/internal/fields.h"
#include "backlog/ready/internal/record_reads.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"

namespace jiv::backlog_ready {

using json_text::Json;
using row_record::Reader;
namespace rf = row_record;

namespace {

// Bounds the walk and also sizes its arrays on the stack, so raising it makes every walk's frame
// larger.
constexpr std::size_t kMaxRowsTaken = 64;

std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// The member as a string that is not blank after trimming, else none.
std::optional<std::string> filled(const Json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (trimmed(s).empty()) return std::nullopt;
  // Trimming only decides whether the text is blank; the text itself is returned with its padding.
  return s;
}

// Digits only, with at least `min` and at most `max` of them.
std::optional<int> number_of(std::string_view s, std::size_t min, std::size_t max) {
  // The widest caller allows 4 digits, so `v` stays at or below 9999 and cannot overflow. A
  // minimum of 1 rejects the empty part.
  if (s.size() < min || s.size() > max) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A calendar date written year-month-day.
std::optional<std::chrono::year_month_day> calendar_date(std::string_view s) {
  // Splits at the first two hyphens. "2026-3-9" passes with its short parts; a leading hyphen
  // leaves the year empty and fails, and "2026-03-10T00" fails because the part after the second
  // hyphen is too long.
  auto a = s.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = s.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = number_of(s.substr(0, a), 1, 4);
  auto m = number_of(s.substr(a + 1, b - a - 1), 1, 2);
  auto d = number_of(s.substr(b + 1), 1, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                   std::chrono::day(static_cast<unsigned>(*d))};
  // The digit counts let month 13 or February 30 through; this check rejects them.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Leaves the other texts empty, so the note is all an invalid hold has to say.
HoldRead invalid(std::string note) {
  HoldRead r;
  r.hold_state = HoldState::invalid;
  r.hold_note = std::move(note);
  return r;
}

// The system clock counts in UTC, so the day changes at midnight UTC whatever the local time zone.
std::chrono::year_month_day today_utc() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

// Declared ahead because `row_hold` calls it and its body comes later. The unnamed namespaces of
// one source file are the same namespace, so both name one function.
HoldRead plan_hold_in(const Json& row, std::chrono::year_month_day today, PlanReads* reads, const Reader& rd);

// The plan's hold first (even an invalid one), then the row's own block.
HoldRead row_hold(const Json& row, std::chrono::year_month_day today, PlanReads* reads, const Reader& rd = {}) {
  if (!row.is_object()) return {};
  HoldRead plan = plan_hold_in(row, today, reads, rd);
  if (plan.hold_state != HoldState::none) return plan;
  const Json* block = rd.get(row, rf::dispatch_hold);
  // In the row a null block means no hold. A null in the plan is treated differently and read as
  // invalid.
  if (!block || block->is_null()) return {};
  return hold_block_read(*block, today);
}

}  // namespace

HoldRead plan_hold_read(const Json& row, std::chrono::year_month_day today, PlanReads* reads) {
  return plan_hold_in(row, today, reads, Reader());
}

namespace {

HoldRead plan_hold_in(const Json& row, std::chrono::year_month_day today, PlanReads* reads, const Reader& rd) {
  auto path = record_reads::resolve_plan_probe(row, rd);
  if (!path) return {};
  // Stands in when the caller passes no cache. It is a named variable so that it lives as long as
  // `e`, which may refer into it.
  PlanReads fresh;
  const PlanReads::Entry& e = (reads ? *reads : fresh).at(*path);
  if (!e.stat_ok) {
    const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    // With an error code the directory check does not throw; a failed check counts as no directory
    // and so as no hold.
    std::error_code ec;
    if (!parent.empty() && std::filesystem::is_directory(parent, ec))
      return invalid("plan file is missing under its existing plan root: " + *path);
    return {};
  }
  if (!e.frontmatter) return invalid("plan frontmatter is unreadable: " + *path);
  auto it = e.frontmatter->find("dispatch_hold");
  if (it == e.frontmatter->end()) return {};
  // A null value is passed on as well. It comes back invalid and so masks the row's own block.
  return hold_block_read(*it, today);
}

}  // namespace

// The order of the checks decides which note is given when several things are wrong: a blank
// reason together with month 13 is reported as the blank field.
HoldRead hold_block_read(const Json& block, std::chrono::year_month_day today) {
  if (!block.is_object()) return invalid("dispatch_hold is invalid: not a mapping");
  auto reason = filled(block, "reason");
  auto release_when = filled(block, "release_when");
  auto set_by = filled(block, "set_by");
  if (!reason || !release_when || !set_by) return invalid("dispatch_hold is invalid: a required field is missing or blank");
  auto review = block.find("review_on");
  if (review == block.end() || !review->is_string()) return invalid("dispatch_hold is invalid: review_on is missing");
  // The date is stored trimmed, unlike the three texts above.
  const std::string review_on(trimmed(review->get_ref<const std::string&>()));
  auto date = calendar_date(review_on);
  if (!date) return invalid("dispatch_hold is invalid: review_on is not a date");
  HoldRead r;
  r.hold_state = HoldState::active;
  r.reason = *reason;
  r.release_when = *release_when;
  r.set_by = *set_by;
  r.review_on = review_on;
  // A passed review date adds a notice but does not release the hold. The comparison is strict: on
  // 2026-03-10 a review date of 2026-03-09 gets the notice, one of 2026-03-10 does not.
  if (std::chrono::sys_days(*date) < std::chrono::sys_days(today))
    r.hold_note = "review date " + review_on + " has passed; hold remains active";
  return r;
}

// Looks at the node alone, not at its containers or parents, and without a cache it consults the
// plan anew on each call.
HoldState dispatch_hold(const Json& row) { return row_hold(row, today_utc(), nullptr).hold_state; }

namespace {

std::string_view id_view(const Json& row, const Reader& rd) {
  const std::string* id = rd.text(row, rf::id);
  return id ? std::string_view(*id) : std::string_view("unknown");
}

// A list of at most N items kept on the stack, left unfilled past its size: a
// walk is made for every candidate row, and it takes only a few. T is trivial.
template <class T, std::size_t N>
struct ShortList {
  T items[N];
  std::size_t size = 0;
  // Does not check the bound; the caller has to guarantee that at most N items are pushed.
  void push(T v) { items[size++] = v; }
  bool has(const T& v) const { return std::find(items, items + size, v) != items + size; }
};

// An id seen by the walk, as a view of its row's text.
struct SeenId {
  // A plain pointer and size have a trivial default constructor, which `std::string_view` lacks,
  // so an array of them needs no initialising.
  const char* data;
  std::size_t size;
  explicit operator std::string_view() const { return {data, size}; }
  bool operator==(const SeenId& o) const { return std::string_view(*this) == std::string_view(o); }
};
SeenId seen_id(std::string_view v) { return SeenId{v.data(), v.size()}; }

// The walk over a by-id table of copies or of the caller's own rows. It takes
// at most 64 rows, each queueing at most two more, so its queue and the ids seen
// fit in short lists rather than sets.
template <class Index>
std::optional<HoldVerdictReceipt> verdict_walk(const Json& row, const Index& index, PlanReads* reads,
                                               RowHolds* holds = nullptr, const Reader& rd = {}) {
  if (!row.is_object()) return std::nullopt;
  // Taken once, so that all rows of a walk are judged by the same day and `RowHolds` is not
  // cleared in the middle of it.
  const auto today = today_utc();
  // The first row plus two links for each of 64 rows taken: 2 * 64 + 1 = 129. These bounds are
  // what make the unchecked pushes fit; following a third link would need a larger factor.
  constexpr std::size_t kQueued = 2 * kMaxRowsTaken + 1;
  ShortList<const Json*, kQueued> queue;
  std::size_t head = 0;
  queue.push(&row);
  ShortList<SeenId, kMaxRowsTaken> visited;
  ShortList<SeenId, kQueued> queued;
  // A row skipped below as already visited still uses up one of the 64.
  for (std::size_t taken = 0; head < queue.size && taken < kMaxRowsTaken; ++taken) {
    const Json& current = *queue.items[head++];
    const std::string_view id = id_view(current, rd);
    if (visited.has(seen_id(id))) continue;
    visited.push(seen_id(id));
    // The rows above the first are shared by the walks of their children.
    HoldRead own;
    // Both branches are lvalues, so a cached hold is referred to and not copied. `own` is declared
    // outside the expression to keep a direct read alive for the reference.
    const HoldRead& hold =
        taken > 0 && holds ? holds->of(current, today, reads, rd) : (own = row_hold(current, today, reads, rd));
    // An invalid hold ends the walk just as an active one does, even if a valid one lies further
    // up.
    if (hold.hold_state != HoldState::none) {
      HoldVerdictReceipt v;
      v.is_active = hold.hold_state == HoldState::active;
      v.holder_id = std::string(id);
      v.receipt = std::string(v.is_active ? "dispatch-hold" : "dispatch-hold-invalid") + ":" + v.holder_id;
      v.reason = hold.reason;
      v.release_when = hold.release_when;
      v.review_on = hold.review_on;
      v.set_by = hold.set_by;
      v.hold_note = hold.hold_note;
      return v;
    }
    // The container is queued before the parent, and the queue is first in, first out. For a node
    // with container c and parent p, the order is c, p, then c's own container.
    for (rf::Field link : {rf::contained_in, rf::parent}) {
      const std::string* linked = rd.text(current, link);
      if (!linked) continue;
      const std::string_view next = *linked;
      // Checking both lists ends cycles and keeps a row reached by two paths from being queued
      // twice.
      if (next.empty() || visited.has(seen_id(next)) || queued.has(seen_id(next))) continue;
      auto found = fields::find_row(index, next);
      // An id without a row ends only this branch; the rest of the queue is still walked.
      if (found == index.end()) continue;
      const Json& next_row = fields::row_of(found->second);
      if (!next_row.is_object()) continue;
      queued.push(seen_id(next));
      queue.push(&next_row);
    }
  }
  // Running out of rows and reaching the cap give the same answer, so a hold beyond the cap goes
  // unreported.
  return std::nullopt;
}

}  // namespace

const HoldRead& RowHolds::of(const Json& row, std::chrono::year_month_day today, PlanReads* reads) {
  return of(row, today, reads, Reader());
}

const HoldRead& RowHolds::of(const Json& row, std::chrono::year_month_day today, PlanReads* reads, const Reader& rd) {
  // The notice of a passed review date depends on the day, so a new day drops everything read.
  // References returned earlier are invalid after that.
  if (day_ != today) {
    read_.clear();
    day_ = today;
  }
  // The key is the row's address, not its id, so a copy of a row is read again. Later insertions
  // leave returned references valid.
  auto it = read_.find(&row);
  if (it == read_.end()) it = read_.emplace(&row, row_hold(row, today, reads, rd)).first;
  return it->second;
}

std::optional<HoldVerdictReceipt> hold_verdict_receipt(const Json& row, const std::map<std::string, Json>& index,
                                                       PlanReads* reads) {
  return verdict_walk(row, index, reads);
}

std::optional<HoldVerdictReceipt> hold_verdict_receipt(const Json& row, const RowRefs& index, PlanReads* reads) {
  return verdict_walk(row, index, reads);
}

std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(const Json& row, const std::map<std::string, Json>& index,
                                                                  PlanReads* reads) {
  auto v = hold_verdict_receipt(row, index, reads);
  if (!v) return std::nullopt;
  return std::make_pair(v->receipt, v->is_active);
}

std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(const Json& row, const RowRefs& index,
                                                                  PlanReads* reads) {
  auto v = hold_verdict_receipt(row, index, reads);
  if (!v) return std::nullopt;
  return std::make_pair(std::move(v->receipt), v->is_active);
}

std::optional<std::pair<std::string, bool>> dispatch_hold_verdict(const Json& row, const RowRefs& index,
                                                                  PlanReads* reads, RowHolds& holds) {
  return record_reads::dispatch_hold_verdict(row, index, reads, holds, Reader());
}

// The form for callers with their own reader. Candidates with a common parent pass the same
// `holds`, so that parent's hold is read once for all of them.
std::optional<std::pair<std::string, bool>> record_reads::dispatch_hold_verdict(const Json& row, const RowRefs& index,
                                                                                PlanReads* reads, RowHolds& holds,
                                                                                const Reader& rd) {
  auto v = verdict_walk(row, index, reads, &holds, rd);
  if (!v) return std::nullopt;
  return std::make_pair(std::move(v->receipt), v->is_active);
}

}  // namespace jiv::backlog_ready
