/*
 * Decides which backlog nodes may be handed out and in what order. `select` gathers candidates by
 * status, passes them through a fixed series of stages that keep a row or drop it with a reason,
 * then sorts the survivors by an eleven-term key and returns a summary of each. `RowPass` holds
 * what the steps share over one vector of rows: a record per row, the by-id table, and scans and
 * verdicts kept once worked out. It points into those rows, so they must neither move nor change
 * while it is in use. The public key and guard functions apply the same rules over tables the
 * caller supplies.
 */
#include "backlog/ready/select.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "backlog/ready/dispatch_hold.h"
#include "backlog/ready/internal/fields.h"
#include "backlog/ready/internal/record_reads.h"
#include "backlog/ready/internal/row_record.h"
#include "backlog/ready/internal/row_scan.h"
#include "base/text/text.h"

namespace jiv::backlog_ready {

using json_text::Json;
using fields::member;
using fields::s_field;
using fields::text_is;
using fields::age_days;
using row_record::Record;
using row_record::Reader;
namespace rf = row_record;

namespace {

// Used by `select` when the caller gives no threshold, or one that is zero or negative.
constexpr std::int64_t kDefaultStalenessDays = 21;
constexpr std::size_t kAncestorBound = 64;

// A lower number is a stronger priority and sorts first. Text other than the four names counts as
// p2, the same fallback `priority_of` uses.
std::int64_t priority_index(std::string_view p) {
  if (p == "p0") return 0;
  if (p == "p1") return 1;
  if (p == "p3") return 3;
  return 2;
}

// The weight rises as the priority weakens, so one voter adds 4 to a p3 node but only 1 to a p0
// node. The score it feeds is compared after the node's own priority, so it cannot lift a p3 node
// over an otherwise equal p0 one.
double encounter_weight(std::string_view p) {
  if (p == "p0") return 1;
  if (p == "p1") return 2;
  if (p == "p3") return 4;
  return 3;
}

// Unlike `node_is_open`, this takes any truthy `superseded_by` without asking whether the
// supersession was verified. Completion is not looked at, so a finished ancestor does not block
// what lies below it.
bool is_dead(const Record& row) {
  return row.text_is(rf::status, "deferred") || row.text_is(rf::status, "superseded") ||
         truthy(row[rf::superseded_by]) || truthy(row[rf::deferred_at]);
}

// `priority_name` of a row's record.
std::string_view priority_of(const Record& row) {
  const std::string* p = row.text(rf::priority);
  if (p && (*p == "p0" || *p == "p1" || *p == "p2" || *p == "p3")) return *p;
  return "p2";
}

// The first number puts ranked rows ahead of unranked ones, the second orders them by rank: rank 5
// gives {0, 5} and a missing, non-numeric or non-finite rank gives {1, 0}. Keeping NaN out matters
// because it would compare equal to every rank and break the sort's ordering.
std::pair<std::int64_t, double> band_of(const Json* rank) {
  if (rank && rank->is_number()) {
    const double v = rank->get<double>();
    if (std::isfinite(v)) return {0, v};
  }
  return {1, 0.0};
}

// The terms of one key as they are made: an owned text for the public key,
// a view into the rows for the selection's own sort, whose rows outlive it.
void add_term(SortKey& key, Term::Kind kind, bool flag, std::int64_t integer, double number, std::string_view text) {
  key.push_back(Term{kind, flag, integer, number, std::string(text)});
}

// A term of the selection's own sort: a text is a view into the rows, so a
// key is made and moved without a heap block.
struct ViewTerm {
  Term::Kind kind = Term::Kind::integer;
  bool flag = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string_view text;
};
// The eleven terms of one key, in place.
struct ViewKey {
  std::array<ViewTerm, 11> terms;
  std::size_t size = 0;
  // Does nothing; it lets `sort_key_with` call `reserve` on either key type.
  void reserve(std::size_t) {}
};

void add_term(ViewKey& key, Term::Kind kind, bool flag, std::int64_t integer, double number, std::string_view text) {
  // There is room for exactly eleven terms and no bounds check here, so adding a term to the key
  // means enlarging the array as well.
  key.terms[key.size++] = ViewTerm{kind, flag, integer, number, text};
}

// These helpers fill only the field their kind is compared by and zero the others. The type of the
// key picks the `add_term` overload, which copies the text for a `SortKey` and only views it for a
// `ViewKey`.
template <class Key>
void int_term(Key& k, std::int64_t v) { add_term(k, Term::Kind::integer, false, v, 0.0, {}); }
template <class Key>
void flag_term(Key& k, bool v) { add_term(k, Term::Kind::flag, v, 0, 0.0, {}); }
template <class Key>
void number_term(Key& k, double v) { add_term(k, Term::Kind::number, false, 0, v, {}); }
template <class Key>
void text_term(Key& k, std::string_view v) { add_term(k, Term::Kind::text, false, 0, 0.0, v); }
template <class Key>
void band_term(Key& k, std::pair<std::int64_t, double> b) { add_term(k, Term::Kind::int_number, false, b.first, b.second, {}); }

// -1, 0 or 1; numbers that do not compare count as equal.
int compare_numbers(double a, double b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Over `Term` and `ViewTerm` alike: a text compares by its bytes either way.
template <class T>
int compare_terms(const T& a, const T& b) {
  // Keys from `sort_key_with` do not get this far with different kinds: the two layouts differ in
  // kind from the fifth term on, but their second term, 0 or 1, has already decided. The test
  // keeps the order total for keys made elsewhere.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Term::Kind::flag:
      // False sorts before true, which puts nodes that have an epic somewhere above them ahead of
      // orphans.
      return a.flag == b.flag ? 0 : (a.flag ? 1 : -1);
    case Term::Kind::integer:
      return a.integer == b.integer ? 0 : (a.integer < b.integer ? -1 : 1);
    case Term::Kind::number:
      return compare_numbers(a.number, b.number);
    case Term::Kind::text:
      return a.text.compare(b.text) < 0 ? -1 : (a.text == b.text ? 0 : 1);
    case Term::Kind::int_number:
      if (a.integer != b.integer) return a.integer < b.integer ? -1 : 1;
      return compare_numbers(a.number, b.number);
  }
  return 0;
}

// `effective_of(id)` is the effective priority of a node id, when it has one.
template <class EffectiveOf>
double encounter_score(const Record& row, EffectiveOf&& effective_of, std::int64_t now_ms) {
  double score = 0;
  const Json* enc = row[rf::encounters];
  if (enc && enc->is_array()) {
    // A set, so a voter who met the node many times counts once. Encounters that name no voter are
    // left out.
    std::set<std::string> voters;
    for (const auto& e : *enc)
      if (e.is_object())
        if (std::string v = voter_key(e); !v.empty()) voters.insert(v);
    if (!voters.empty()) {
      std::string prio(priority_of(row));
      // The weight follows the effective priority where there is one, so a p2 node under a p0 epic
      // is weighed as p0.
      if (const std::string* id = row.text(rf::id))
        if (std::optional<std::string> raised = effective_of(*id)) prio = std::move(*raised);
      double weight = encounter_weight(prio);
      // Nobody has started on it: what agents keep bumping into weighs double.
      if (!truthy(row[rf::sessions]) && !truthy(row[rf::pr_number])) weight *= 2;
      // Three voters on an untouched p1 node give 2 * 2 * 3 = 12.
      score = weight * static_cast<double>(voters.size());
    }
  }
  std::optional<std::int64_t> at;
  if (const std::string* t = row.text(rf::touched_at)) at = parse_iso_str(*t);
  // `created_at` stands in when `touched_at` is missing, is not text or cannot be parsed.
  if (!at)
    if (const std::string* c = row.text(rf::created_at)) at = parse_iso_str(*c);
  if (at) {
    // A stamp in the future would give a negative age and is held at 0. The age part is capped at
    // 90 days, or 0.90, while the voter part is a whole number, so age only decides between nodes
    // whose voter parts are equal. The longer a node has lain untouched, the higher it scores.
    const std::int64_t age = std::max<std::int64_t>(age_days(now_ms, *at), 0);
    score += static_cast<double>(std::min<std::int64_t>(age, 90)) / 100.0;
  }
  return score;
}

// A missing stamp becomes empty text, which sorts ahead of any written one. The result views the
// row's own string and must not outlive it.
std::string_view created_text(const Json& row, const Reader& rd) {
  const std::string* c = rd.text(row, rf::created_at);
  return c ? std::string_view(*c) : std::string_view();
}

// The live epic above a row: over a table of the rows themselves their
// records are read, over a table of copies the copies' members by name.
template <class Index>
const Json* epic_above(const Json& row, const Index& index, const IdSet& progress, const Reader& rd) {
  if constexpr (std::is_same_v<Index, RowRefs>)
    return record_reads::live_epic_ref(row, index, progress, rd);
  else
    return live_epic_ref(row, index, progress);
}

// Blanks around the word and ASCII letter case are ignored, so " High " counts; other words such
// as "hard" do not.
bool is_difficulty_word(const Record& row) {
  const std::string* d = row.text(rf::difficulty);
  if (!d) return false;
  std::string w(text::trim(*d, text::Blanks::Unicode));
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w == "low" || w == "medium" || w == "high";
}

}  // namespace

// The first differing term decides. If one key is a prefix of the other the shorter sorts first,
// which cannot happen between two keys of eleven terms.
bool key_less(const SortKey& a, const SortKey& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_terms(a[i], b[i])) return c < 0;
  return a.size() < b.size();
}

namespace {

// Must order exactly as `key_less` does, or the order `select` returns would disagree with the
// keys callers get from `RowPass::sort_key`.
bool view_key_less(const ViewKey& a, const ViewKey& b) {
  const std::size_t n = std::min(a.size, b.size);
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_terms(a.terms[i], b.terms[i])) return c < 0;
  return a.size < b.size;
}

}  // namespace

std::pair<std::int64_t, double> rank_band(const Json& row) { return band_of(member(row, "rank")); }

// An explicit `voter_key` wins over the session id. An empty result tells `encounter_score` not to
// count the encounter.
std::string voter_key(const Json& e) {
  if (const std::string* v = s_field(e, "voter_key")) return *v;
  if (const std::string* s = s_field(e, "session_id")) return *s;
  return "";
}

namespace {

// A node's own priority, raised to its live epic's when that is stronger.
template <class Index>
std::string raised_priority(const Json& row, const Index& index, const IdSet& progress, const Reader& rd = {}) {
  // Only a strictly stronger epic replaces the node's own priority: p2 under a p0 epic becomes p0,
  // while p1 under a p3 epic stays p1. `own` may end up viewing the epic's text, so it is copied
  // on return.
  std::string_view own = record_reads::priority_name(row, rd);
  if (const Json* epic = epic_above(row, index, progress, rd)) {
    const std::string_view ep = record_reads::priority_name(*epic, rd);
    if (priority_index(ep) < priority_index(own)) own = ep;
  }
  return std::string(own);
}

template <class Index>
std::map<std::string, std::string> effective_priority_in(const Index& index, const IdSet& progress) {
  std::map<std::string, std::string> out;
  // The index is walked in id order, so each new entry belongs at the end and the hint spares a
  // search.
  for (const auto& [id, entry] : index)
    out.emplace_hint(out.end(), std::string(id), raised_priority(fields::row_of(entry), index, progress));
  return out;
}

// The key over the whole rows' tables; the effective priority and the orphan
// test are asked of a node id, from a table made whole or worked out per node.
template <class Key, class Index, class EffectiveOf, class IsOrphan>
Key sort_key_with(const Json& row, const Record& rec, const Index& index, const IdSet& progress,
                  const std::map<std::string, std::size_t>& fanout, EffectiveOf&& effective_of,
                  IsOrphan&& is_orphan_id, const IdSet& in_progress_epics, std::int64_t now_ms,
                  const Reader& rd = {}) {
  const auto band = band_of(rec[rf::rank]);
  const std::int64_t prio = priority_index(priority_of(rec));
  const std::string* id = rec.text(rf::id);
  // A row without a text id cannot be looked up: it gets a fanout of 0 and is not treated as an
  // orphan.
  std::int64_t fan = 0;
  if (id)
    if (auto it = fanout.find(*id); it != fanout.end()) fan = static_cast<std::int64_t>(it->second);
  const bool orphan = id && is_orphan_id(*id);
  const double score = encounter_score(rec, effective_of, now_ms);
  const std::string* created_at = rec.text(rf::created_at);
  const std::string_view created = created_at ? std::string_view(*created_at) : std::string_view();
  Key key;
  key.reserve(11);
  // Under a live epic the first five terms describe the epic and the rest the node, which keeps an
  // epic's children together. The epic's rank comes first, so a free node with rank 3, band {0,
  // 3}, still goes ahead of the children of an unranked epic, band {1, 0}. With equal bands the 0
  // puts epic children before free nodes.
  if (const Json* epic = epic_above(row, index, progress, rd)) {
    const std::string* parent = rec.text(rf::parent);
    band_term(key, band_of(rd.get(*epic, rf::rank)));
    int_term(key, 0);
    // The live epic is the direct parent, so the parent text is its id. Epics already in progress
    // get 0 and come first, ahead of any difference in epic priority.
    int_term(key, in_progress_epics.count(parent ? *parent : std::string()) ? 0 : 1);
    int_term(key, priority_index(record_reads::priority_name(*epic, rd)));
    text_term(key, created_text(*epic, rd));
    band_term(key, band);
    int_term(key, prio);
    // Fanout and score are negated because the sort is ascending: a node that unblocks five others
    // gives -5 and precedes one that unblocks one.
    int_term(key, -fan);
    flag_term(key, orphan);
    number_term(key, -score);
    text_term(key, created);
    return key;
  }
  band_term(key, band);
  int_term(key, 1);
  int_term(key, 0);
  int_term(key, prio);
  int_term(key, -fan);
  flag_term(key, orphan);
  number_term(key, -score);
  text_term(key, created);
  // The last three terms repeat earlier ones, so they are already equal when reached and cannot
  // change the order. They bring this layout to the same eleven terms as the one above.
  int_term(key, prio);
  int_term(key, -fan);
  text_term(key, created);
  return key;
}

template <class Index>
SortKey sort_key_in(const Json& row, const Index& index, const IdSet& progress,
                    const std::map<std::string, std::size_t>& fanout,
                    const std::map<std::string, std::string>& effective_priority, const IdSet& orphans,
                    const IdSet& in_progress_epics, std::int64_t now_ms) {
  auto effective_of = [&](const std::string& id) -> std::optional<std::string> {
    auto it = effective_priority.find(id);
    return it == effective_priority.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto is_orphan_id = [&](const std::string& id) { return orphans.count(id) > 0; };
  return sort_key_with<SortKey>(row, Record(row), index, progress, fanout, effective_of, is_orphan_id,
                                in_progress_epics, now_ms);
}

}  // namespace

std::map<std::string, std::string> make_effective_priority(const RowIndex& index, const IdSet& progress) {
  return effective_priority_in(index, progress);
}
std::map<std::string, std::string> make_effective_priority(const RowRefs& index, const IdSet& progress) {
  return effective_priority_in(index, progress);
}

// Ids missing from the tables are not errors: such a node counts as blocking nothing, keeps its
// own priority and is no orphan. The tables should come from the same rows as `index`, or the
// terms describe different states of the backlog.
SortKey selection_sort_key(const Json& row, const RowIndex& index, const IdSet& progress,
                           const std::map<std::string, std::size_t>& fanout,
                           const std::map<std::string, std::string>& effective_priority, const IdSet& orphans,
                           const IdSet& in_progress_epics, std::int64_t now_ms) {
  return sort_key_in(row, index, progress, fanout, effective_priority, orphans, in_progress_epics, now_ms);
}
SortKey selection_sort_key(const Json& row, const RowRefs& index, const IdSet& progress,
                           const std::map<std::string, std::size_t>& fanout,
                           const std::map<std::string, std::string>& effective_priority, const IdSet& orphans,
                           const IdSet& in_progress_epics, std::int64_t now_ms) {
  return sort_key_in(row, index, progress, fanout, effective_priority, orphans, in_progress_epics, now_ms);
}

namespace {

// The candidates' places in key order, each key computed once.
bool any_key_less(const SortKey& a, const SortKey& b) { return key_less(a, b); }
bool any_key_less(const ViewKey& a, const ViewKey& b) { return view_key_less(a, b); }

// Returns places in `candidates`, so keys that sort as c, a, b give {1, 2, 0}. The key type comes
// from a `decltype` that does not evaluate `front()`, so an empty list is allowed.
template <class KeyOf>
std::vector<std::size_t> order_with(const std::vector<const Json*>& candidates, KeyOf&& key_of) {
  using Key = decltype(key_of(*candidates.front()));
  std::vector<Key> keys;
  keys.reserve(candidates.size());
  for (const Json* c : candidates) keys.push_back(key_of(*c));
  // The places are sorted, not the keys: a key is several hundred bytes to move.
  std::vector<std::size_t> out(candidates.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  // Stable, so candidates with equal keys keep the order they were given in.
  std::stable_sort(out.begin(), out.end(),
                   [&](std::size_t a, std::size_t b) { return any_key_less(keys[a], keys[b]); });
  return out;
}

template <class Index>
std::vector<std::size_t> key_order(const std::vector<const Json*>& candidates, const std::vector<Json>& rows,
                                   const Index& index, const std::set<std::string>& live_claims,
                                   std::int64_t now_ms, KeyTables& tables) {
  // Comes first because the effective priorities and the epics in progress are both derived from
  // it. Those two tables go into `tables` for the caller, and the key function reads them from
  // there.
  const IdSet progress = epics_with_child_progress(index);
  const auto fanout = dependents_fanout(rows);
  tables.effective_priority = make_effective_priority(index, progress);
  const IdSet orphans = orphan_ids(rows, index);
  tables.in_progress_epics = in_progress_epic_ids(rows, index, progress, live_claims);
  return order_with(candidates, [&](const Json& row) {
    return sort_key_in(row, index, progress, fanout, tables.effective_priority, orphans, tables.in_progress_epics,
                       now_ms);
  });
}

}  // namespace

std::pair<std::vector<Json>, KeyTables> order_by_selection_key(std::vector<Json> candidates,
                                                              const std::vector<Json>& rows, const RowIndex& index,
                                                              const std::set<std::string>& live_claims,
                                                              std::int64_t now_ms) {
  std::vector<const Json*> refs;
  refs.reserve(candidates.size());
  for (const auto& c : candidates) refs.push_back(&c);
  KeyTables tables;
  const auto order = key_order(refs, rows, index, live_claims, now_ms, tables);
  std::vector<Json> out;
  out.reserve(order.size());
  // The pointers in `refs` are no longer needed once the order is known, so the rows can be moved
  // out. Each place occurs once in `order`, so no row is moved twice.
  for (auto i : order) out.push_back(std::move(candidates[i]));
  return {std::move(out), std::move(tables)};
}

namespace {

// The guards, with the hold verdict a pass already holds when one is given.
template <class Index>
std::optional<std::string> guards_in(const Json& row, const Record& rec, const Index& index, std::int64_t now_ms,
                                     std::int64_t staleness_days, const std::map<std::string, std::string>& held,
                                     PlanReads* reads, RowPass* pass = nullptr) {
  // The first reason found is the one returned, so the order of the checks sets what a row with
  // several problems reports. With a pass the hold verdict comes from its store; without one it is
  // worked out afresh on each call.
  if (pass) {
    if (const auto& verdict = pass->hold_verdict(row)) return verdict->first;
  } else if (auto verdict = dispatch_hold_verdict(row, index, reads)) {
    return verdict->first;
  }
  const std::string* id = rec.text(rf::id);
  if (id)
    if (auto it = held.find(*id); it != held.end()) return "held:" + it->second;
  if (const std::string* c = rec.text(rf::contained_in); c && !c->empty()) return "contained:" + *c;
  // The climb starts at the parent, so the row's own deferred or superseded state is not judged
  // here; an option of `select` can therefore still offer a deferred row.
  if (const std::string* parent = rec.text(rf::parent)) {
    // At most 64 ancestors: the ids seen are a short list, each a view of its row's text.
    std::string_view current = *parent;
    std::vector<std::string_view> visited;
    for (std::size_t examined = 0; examined < kAncestorBound; ++examined) {
      // A parent loop ends the climb at the first id seen twice, and a parent that is not in the
      // table ends it just below. Neither is a reason to reject the row.
      if (std::find(visited.begin(), visited.end(), current) != visited.end()) break;
      visited.push_back(current);
      auto it = fields::find_row(index, current);
      if (it == index.end()) break;
      const Json& ancestor_row = fields::row_of(it->second);
      // A pass holds every row's record; a table of copies has none to hand.
      std::optional<Record> made;
      const Record& ancestor = pass ? pass->record(ancestor_row) : made.emplace(ancestor_row);
      // The nearest dead ancestor is the one named, as the climb goes upward one parent at a time.
      if (is_dead(ancestor)) return "dead-ancestor:" + std::string(current);
      const std::string* up = ancestor.text(rf::parent);
      if (!up) break;
      current = *up;
    }
  }
  // Only "ready" rows answer for their plan's stage and for staleness. The rung is asked first, so
  // an old row whose plan is still in design reports "design-stage" and not "stale-quarantine".
  if (rec.text_is(rf::status, "ready")) {
    const Reader none;
    const Reader& rd = pass ? pass->reader() : none;
    const std::string_view rung = record_reads::plan_rung(row, reads, rd);
    if (rung == "design") return "design-stage";
    if (rung == "idea") return "idea-stage";
    if (record_reads::is_stale_ready(row, now_ms, staleness_days, reads, rd)) return "stale-quarantine";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> selection_guards(const Json& row, const RowIndex& index, std::int64_t now_ms,
                                            std::int64_t staleness_days, const std::map<std::string, std::string>& held,
                                            PlanReads* reads) {
  return guards_in(row, Record(row), index, now_ms, staleness_days, held, reads);
}
std::optional<std::string> selection_guards(const Json& row, const RowRefs& index, std::int64_t now_ms,
                                            std::int64_t staleness_days, const std::map<std::string, std::string>& held,
                                            PlanReads* reads) {
  return guards_in(row, Record(row), index, now_ms, staleness_days, held, reads);
}

struct RowPass::Records {
  std::vector<Record> of_rows;
  std::optional<Record> outside;  ///< the last asked of a row from elsewhere
  rf::RecordSpan span;
  // The reader points at `span` in the same object, so a `Records` must stay where it was made.
  // The pass holds it through a shared pointer and does not copy it.
  Reader reader{&span};
};

RowPass::RowPass(const std::vector<Json>& rows)
    : rows_(&rows), data_(rows.data()), size_(rows.size()), records_(std::make_shared<Records>()) {
  // One walk: each row's record, and the by-id table from the ids it found.
  records_->of_rows.reserve(rows.size());
  // Every row gets a record, even one that is no object, so that record i always belongs to row i.
  for (const auto& r : rows) {
    const Record& rec = records_->of_rows.emplace_back(r);
    // For a repeated id the entry moves to the later row but the key goes on viewing the first
    // row's text. The letters are the same and both rows outlive the table.
    if (const std::string* id = rec.text(rf::id)) index_.insert_or_assign(std::string_view(*id), &r);
  }
  // Taken after the loop, when the records have reached their final place; nothing is appended to
  // `of_rows` later.
  records_->span = rf::RecordSpan{data_, size_, records_->of_rows.data()};
}

const Reader& RowPass::reader() const { return records_->reader; }

const Record& RowPass::record(const Json& row) {
  if (const auto at = place_of(row)) return records_->of_rows[*at];
  // There is one slot for rows from elsewhere, so the reference lasts only until the next such row
  // is asked for. `guards_in` can hold it while climbing because the ancestors come from the table
  // and have records of their own.
  return records_->outside.emplace(row);
}

struct RowPass::Scanned : row_scan::Scan {};

RowPass::Scanned& RowPass::scanned() {
  // Scans the rows on first use; containers, parents, progress and fanout all draw on this one
  // result.
  if (!scanned_) scanned_ = std::make_shared<Scanned>(Scanned{row_scan::scan(*rows_, records_->of_rows)});
  return *scanned_;
}

const IdSet& RowPass::containers() { return scanned().containers; }

const IdSet& RowPass::parents() {
  if (!parents_) {
    parents_.emplace();
    // Siblings mostly sit side by side: the parent last added is not looked for again.
    const std::string* last = nullptr;
    for (const auto& f : scanned().facts)
      if (f.parent && !(last && *last == *f.parent)) {
        parents_->insert(*f.parent);
        last = f.parent;
      }
  }
  return *parents_;
}

const IdSet& RowPass::progress() {
  if (!progress_) progress_ = row_scan::epics_with_child_progress(*rows_, index_, scanned().facts);
  return *progress_;
}

const IdSet& RowPass::in_progress_epics(const IdSet& worked) {
  auto work_out = [&] {
    return row_scan::in_progress_epic_ids(*rows_, index_, scanned().facts, progress(), worked, reader());
  };
  // The first `worked` set is kept together with its answer and serves later calls with equal
  // contents. For any other set the answer is worked out each time into a single slot, so that
  // reference is good only until the next such call.
  if (!in_progress_) in_progress_.emplace(worked, work_out());
  if (in_progress_->first == worked) return in_progress_->second;
  other_in_progress_ = work_out();
  return other_in_progress_;
}

const std::map<std::string, std::size_t>& RowPass::fanout() { return scanned().fanout; }

namespace {

// A key of one of the pass's rows over the pass's tables. Only the keys' rows
// are asked for their effective priority and orphan test, so those are worked
// out per node rather than for every row.
template <class Key>
Key pass_key(RowPass& pass, const Json& row, const IdSet& in_progress_epics, std::int64_t now_ms) {
  const IdSet& with_progress = pass.progress();
  const RowRefs& index = pass.index();
  const Reader& rd = pass.reader();
  // Follows the same rule as `make_effective_priority`, but for the one id asked about. An id that
  // is not in the table gives no value, and the score then uses the row's own priority.
  auto effective_of = [&](const std::string& id) -> std::optional<std::string> {
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return raised_priority(*it->second, index, with_progress, rd);
  };
  auto is_orphan_id = [&](const std::string& id) { return record_reads::is_orphan(id, index, rd); };
  return sort_key_with<Key>(row, pass.record(row), index, with_progress, pass.fanout(), effective_of, is_orphan_id,
                            in_progress_epics, now_ms, rd);
}

}  // namespace

SortKey RowPass::sort_key(const Json& row, const IdSet& in_progress_epics, std::int64_t now_ms) {
  return pass_key<SortKey>(*this, row, in_progress_epics, now_ms);
}

// Collects the plan paths of all the rows and hands them over in one batch, before the rung and
// hold checks ask for them one at a time. Rows without a plan path to probe are skipped.
void RowPass::read_plans_of(const std::vector<const Json*>& rows) {
  std::vector<std::string> paths;
  for (const Json* r : rows)
    if (auto path = record_reads::resolve_plan_probe(*r, reader())) paths.push_back(std::move(*path));
  reads_.read_ahead(paths);
}

std::optional<std::size_t> RowPass::place_of(const Json& row) const {
  // `std::less` orders pointers from different arrays, where a plain `<` promises nothing. The
  // question is whether this very object lies in the pass's vector, so an equal copy held
  // elsewhere has no place.
  const std::less<const Json*> before;
  if (before(&row, data_) || !before(&row, data_ + size_)) return std::nullopt;
  return static_cast<std::size_t>(&row - data_);
}

const std::optional<std::pair<std::string, bool>>& RowPass::hold_verdict(const Json& row) {
  const auto at = place_of(row);
  if (!holds_above_) holds_above_ = std::make_shared<RowHolds>();
  // The verdict for a row from elsewhere goes into one shared slot and is overwritten by the next
  // such call.
  if (!at) return outside_hold_ = dispatch_hold_verdict(row, index_, &reads_, *holds_above_);
  if (holds_.empty()) holds_.resize(size_);
  auto& slot = holds_[*at];
  // Two optionals are nested here: the outer one says whether the row was asked about, the inner
  // one whether anything holds it. A row found free is therefore remembered too and not examined
  // again.
  if (!slot) slot = record_reads::dispatch_hold_verdict(row, index_, &reads_, *holds_above_, reader());
  return *slot;
}

std::optional<std::string> RowPass::guards(const Json& row, std::int64_t now_ms, std::int64_t staleness_days,
                                           const std::map<std::string, std::string>& held) {
  // The first call fixes the time, threshold and held map that the stored answers belong to. A
  // call with other values, such as 30 days after a first call with 21, is worked out without
  // touching the store, as its reasons may differ.
  if (!asked_) asked_ = Asked{now_ms, staleness_days, held};
  const auto at = place_of(row);
  if (!at || asked_->now_ms != now_ms || asked_->staleness_days != staleness_days || asked_->held != held)
    return guards_in(row, record(row), index_, now_ms, staleness_days, held, &reads_, this);
  if (guards_.empty()) guards_.resize(size_);
  auto& slot = guards_[*at];
  if (!slot) slot = guards_in(row, record(row), index_, now_ms, staleness_days, held, &reads_, this);
  return *slot;
}

Result<ReadyReply, NoSuchParent> select(const std::vector<Json>& rows, const ReadyOpts& opts, RowPass* given) {
  // The by-id table holds the rows themselves: they outlive the call and do not change during it.
  std::optional<RowPass> own;
  // A given pass is used only if it was built over these same rows; otherwise one is made that
  // lasts for this call.
  RowPass& pass = given && given->over(rows) ? *given : own.emplace(rows);
  IdSet scope;
  if (opts.parent) {
    auto [pos, ambiguity] = find_node_index(rows, *opts.parent);
    // An unknown id and a short id shared by several rows both end here, with the reference
    // returned as it was given.
    if (!pos) return Err(NoSuchParent{*opts.parent});
    scope = descendants_of(rows, *s_field(rows[*pos], "id"));
  }
  const std::int64_t staleness =
      opts.staleness_days && *opts.staleness_days > 0 ? *opts.staleness_days : kDefaultStalenessDays;
  const IdSet& containers = pass.containers();
  // One read per plan for the whole selection: a plan edited while it runs
  // cannot give one node two rungs.
  PlanReads& reads = pass.reads();
  auto in_status_set = [&](const std::string& s) {
    return s == "ready" || (opts.include_ideas && s == "idea") || (opts.include_deferred && s == "deferred");
  };
  auto rec = [&](const Json& r) -> const Record& { return pass.record(r); };
  // Ideas without a plan become candidates even when `include_ideas` is off; the last stage then
  // decides whether they are offered.
  auto idea_without_plan = [&](const Json& r) {
    return rec(r).text_is(rf::status, "idea") && record_reads::plan_rung(r, &reads, pass.reader()) == "none";
  };
  {
    // The candidate test asks every idea for its plan's rung.
    std::vector<const Json*> ideas;
    for (const auto& r : rows)
      if (rec(r).text_is(rf::status, "idea")) ideas.push_back(&r);
    pass.read_plans_of(ideas);
  }
  std::vector<const Json*> list;
  // Rows that are not objects, lack a text status, have an unsuitable status or are completed were
  // never candidates, so they leave no drop. The status test comes first and spares most rows the
  // look at a plan.
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    const std::string* status = rec(r).text(rf::status);
    if (!status) continue;
    if ((in_status_set(*status) || idea_without_plan(r)) && !truthy(rec(r)[rf::completed_at])) list.push_back(&r);
  }
  ReadyReply reply;
  // Each stage sees only what the earlier ones kept, so a row is reported once, under the first
  // stage that rejects it. Moving a stage changes the reasons reported.
  auto stage = [&](const char* name, auto&& reason_of) {
    std::vector<const Json*> kept;
    kept.reserve(list.size());
    for (const Json* r : list) {
      std::optional<std::string> reason = reason_of(*r);
      if (!reason) {
        kept.push_back(r);
        continue;
      }
      // A drop is recorded by node id, so a rejected row without a text id leaves the list without
      // one.
      if (const std::string* id = rec(*r).text(rf::id)) reply.drops.push_back(Drop{*id, name, std::move(*reason)});
    }
    list = std::move(kept);
  };
  auto when = [](bool drop, const char* reason) { return drop ? std::optional<std::string>(reason) : std::nullopt; };
  if (opts.roadmap_id)
    stage("roadmap", [&](const Json& r) { return when(!rec(r).text_is(rf::roadmap_id, *opts.roadmap_id), "roadmap"); });
  if (opts.mission_id)
    stage("mission", [&](const Json& r) { return when(!rec(r).text_is(rf::mission_id, *opts.mission_id), "mission"); });
  if (opts.parent)
    stage("parent-scope", [&](const Json& r) {
      const std::string* id = rec(r).text(rf::id);
      return when(!id || !scope.count(*id), "parent-scope");
    });
  // An explicit project wins. Otherwise it is detected from the candidates still left, which is
  // why this follows the roadmap, mission and parent stages. If none is found, or all projects are
  // wanted, no project filter runs. The rows are copied because `detect_project` takes a vector of
  // rows, not pointers.
  std::optional<std::string> project = opts.project;
  if (!project && !opts.all_projects) {
    std::vector<Json> now;
    now.reserve(list.size());
    for (const Json* r : list) now.push_back(*r);
    project = detect_project(now, opts.cwd.value_or(""));
  }
  if (project) stage("project", [&](const Json& r) { return when(!rec(r).text_is(rf::project, *project), "project"); });
  // Claimed nodes leave the list here, but the same claims are used again below to mark their
  // epics as in progress, which moves the remaining children of those epics forward.
  if (!opts.live_claims.empty())
    stage("live-claim", [&](const Json& r) {
      const std::string* id = rec(r).text(rf::id);
      return when(id && opts.live_claims.count(*id), "live-claim");
    });
  // Applies to "ready" rows only; an idea or deferred row with a PR number passes this stage.
  stage("unmerged-open-pr", [&](const Json& r) {
    const Record& f = rec(r);
    return when(f.text_is(rf::status, "ready") && !truthy(f[rf::completed_at]) && truthy(f[rf::pr_number]),
                "unmerged-open-pr");
  });
  stage("container", [&](const Json& r) {
    const std::string* id = rec(r).text(rf::id);
    return when(id && containers.count(*id), "container");
  });
  stage("batched", [&](const Json& r) { return when(truthy(rec(r)[rf::batch]), "batched"); });
  const bool scoped = opts.parent || opts.mission_id || opts.roadmap_id;
  // Every row left is asked for its holds and its plan's rung.
  pass.read_plans_of(list);
  stage("selection-guard", [&](const Json& r) -> std::optional<std::string> {
    // Runs ahead of the difficulty test, so an unplanned idea that is also held reports the hold.
    if (auto reason = pass.guards(r, opts.now_ms, staleness, opts.held)) return reason;
    // An unplanned idea is offered unscoped only once someone judged how hard it is.
    if (!scoped && !opts.include_ideas && idea_without_plan(r) && !is_difficulty_word(rec(r))) return "no-difficulty";
    return std::nullopt;
  });
  // The reference stays good through the sort, because building a key does not ask the pass for
  // another set of epics.
  const IdSet& in_progress = pass.in_progress_epics(opts.live_claims);
  const auto order =
      order_with(list, [&](const Json& row) { return pass_key<ViewKey>(pass, row, in_progress, opts.now_ms); });
  reply.rows.reserve(order.size());
  for (auto i : order) reply.rows.push_back(dispatch_node_summary(*list[i]));
  return reply;
}

Json dispatch_node_summary(const Json& row) {
  // One walk over the row's members finds each key's value (the first member
  // of that name) instead of a search per key.
  static const row_record::Finder<23> keys(
      {"slug",       "id",           "title",        "priority",           "domain",     "project",
       "cwd",        "parent",       "size",         "difficulty",         "plan_path",  "model",
       "provider",   "effort",       "dispatch_verb", "dispatch_brief",    "mission_id", "mission_wave",
       "mission_slug", "mission_from_msg_id", "created_at", "touched_at", "rank"});
  // The size 23 appears in the finder, this array, the reserve and the loop, and all must change
  // together when a key is added. A slot still null after the search becomes a JSON null, so each
  // summary has the same members in the same order.
  const Json* found[23] = {};
  keys.find(row, found);
  // The keys are distinct, so each is appended without looking for it first.
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(23);
  for (std::size_t i = 0; i < 23; ++i)
    members.emplace_back(std::string(keys.name(i)), found[i] ? *found[i] : Json(nullptr));
  return out;
}

}  // namespace jiv::backlog_ready
