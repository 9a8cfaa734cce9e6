/*
 * Converts backlog node rows between JSON objects and typed nodes. Decoding fails on missing
 * required keys and on many wrong types, while list items are read through a Taker that records
 * which keys it used and leaves the others in the item's extras. Unknown row keys and some
 * wrong-typed values go to the node's residual. The writers emit typed fields first and extras or
 * residual last, so that a field's value normally wins over a stale copy. While a row is decoded,
 * a thread-local index speeds up its lookups.
 */
#include "graph/model/model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog::model {

namespace {

ModelError err(std::string m) { return ModelError{std::move(m)}; }

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// The members of the row a decoder is reading, sorted by key. A node row is
// asked for some seventy keys, and the ordered map finds each by walking its
// members from the first; the index is built once per row instead.
struct RowIndex {
  // Compared by address, not by content: a copy of the row does not use this index.
  const Json* row = nullptr;
  // Both halves point into the row, so adding or removing a member there would leave them
  // dangling.
  std::vector<std::pair<std::string_view, const Json*>> by_key;
};
// Null while no IndexedRow is alive on this thread; otherwise it points into the innermost one.
thread_local RowIndex* t_row_index = nullptr;

// Keys ordered by length first, then byte by byte: most keys differ in length or
// in their first bytes, which this settles without a call into the library.
bool key_before(std::string_view a, std::string_view b) {
  // By this order "rank" (4 bytes) comes before "model" (5 bytes), unlike in plain text order. A
  // list sorted one way must not be searched the other way.
  if (a.size() != b.size()) return a.size() < b.size();
  // Lengths are equal from here on, so one bound serves both texts. Comparing as unsigned keeps
  // the order of bytes above 0x7F the same whether or not char is signed.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return false;
}

// Returns a pointer into `obj`, valid while the object is unchanged. It is null when the key is
// absent or `obj` is no object; a member holding JSON null gives a non-null pointer, so callers
// test for that separately.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The index covers just the row's top level. Nested objects have another address and take the
  // ordinary search below.
  if (const RowIndex* ix = t_row_index; ix && ix->row == &obj) {
    // lower_bound stops at the first key not before the wanted one, which may be a different,
    // later key; hence the equality test after it.
    auto it = std::lower_bound(ix->by_key.begin(), ix->by_key.end(), key,
                               [](const auto& m, std::string_view k) { return key_before(m.first, k); });
    return it != ix->by_key.end() && it->first == key ? it->second : nullptr;
  }
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// While alive, `member` answers for `row` from its index; the row must not
// change meanwhile. Scopes nest: the outer row's index comes back afterwards.
class IndexedRow {
 public:
  // Remembers the index in force before this one, so that nested scopes can hand it back.
  explicit IndexedRow(const Json& row) : outer_(t_row_index) {
    index_.row = &row;
    index_.by_key.reserve(row.size());
    // The index holds views of the row's own key strings and pointers to its values; no text is
    // copied.
    for (auto it = row.begin(); it != row.end(); ++it) index_.by_key.emplace_back(it.key(), &it.value());
    // Stable: of two members with one key the first is found, as the map's own search finds it.
    std::stable_sort(index_.by_key.begin(), index_.by_key.end(),
                     [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    // Published last, because `member` runs a binary search on it and needs the finished order.
    t_row_index = &index_;
  }
  // Relies on scopes ending in the reverse order of their creation, as local variables do.
  ~IndexedRow() { t_row_index = outer_; }
  // A copy would restore the outer index when destroyed, while the original is still in use.
  IndexedRow(const IndexedRow&) = delete;
  IndexedRow& operator=(const IndexedRow&) = delete;

 private:
  RowIndex index_;
  // Null when this is the outermost scope.
  RowIndex* outer_;
};

// True for an integer that an int64 can hold. JSON integers may be stored unsigned:
// 9223372036854775808 is one past the maximum and would turn negative if read as signed, so it is
// refused. Floats such as 3.0 are refused as well.
bool fits_i64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

// Appends a member the object does not hold yet. Every writer here emits each
// of its own keys once, so the ordered map's search through all earlier keys on
// insert, which makes building a row of some eighty keys quadratic, is skipped.
void append(Json& out, std::string_view key, Json value) {
  // Nothing checks for the key here. Appending one that is already present would leave two members
  // with the same name, of which a search finds the first.
  auto& members = json_text::members(out);
  members.emplace_back(std::string(key), std::move(value));
}

// A value taken from a node being handed over, or read from one kept.
template <class T>
decltype(auto) give(T& x) {
  // The constness of the node decides: a const one yields a reference that gets copied, a mutable
  // one an rvalue that gets moved from.
  if constexpr (std::is_const_v<T>)
    return static_cast<const T&>(x);
  else
    return std::move(x);
}

// Inserts a present optional text.
void put(Json& out, std::string_view key, const OptText& v) {
  if (v) append(out, key, Json(*v));
}

// put for the node writer: the text moves when the node is handed over.
template <class T>
void put_text(Json& out, std::string_view key, T& v) {
  // After a move the optional still has a value, a moved-from string, so a node that was handed
  // over must not be read again.
  if (v) append(out, key, Json(give(*v)));
}

// put_extras for the record writers: a key the writer already wrote from a
// field keeps the field's value, so a stale wrong-typed extras value of a known
// key never overrides a value set since.
void put_new_extras(Json& map, const Json& extras) {
  if (!extras.is_object()) return;
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    // Nulls are dropped here, so a writer that must keep a null, such as the one for "ended_at",
    // has to write it itself before calling this. The search for the key also prevents duplicates,
    // which `append` would not.
    if (it.value().is_null() || map.contains(it.key())) continue;
    append(map, it.key(), strip_nulls_value(it.value()));
  }
}

// Lenient field reading that tracks which keys were taken. A key counts as
// consumed when its value was taken or was null; a known key of the wrong type
// is left for `extras`.
struct Taker {
  // Held by reference: the object must outlive the Taker.
  const Json& obj;
  // Views, not copies, of the keys; the readers here pass literals, which live long enough.
  std::vector<std::string_view> consumed;

  // With {"title":7}, str("title") gives nothing and leaves the key unconsumed. rest() then puts
  // it in the extras, and the item's writer emits the 7 again.
  OptText str(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_string()) {
      consumed.push_back(key);
      return v->get<std::string>();
    }
    if (v->is_null()) consumed.push_back(key);
    return std::nullopt;
  }
  std::optional<std::int64_t> i64(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    // A fraction or an integer beyond int64 is left unconsumed, so its exact value survives in the
    // extras instead of being rounded or wrapped.
    if (v->is_number_integer() && fits_i64(*v)) {
      consumed.push_back(key);
      return v->get<std::int64_t>();
    }
    if (v->is_null()) consumed.push_back(key);
    return std::nullopt;
  }
  std::optional<Json> value(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    // Marked before the null test because any type is accepted here: a non-null value is returned,
    // and a null is dropped.
    consumed.push_back(key);
    if (v->is_null()) return std::nullopt;
    return *v;
  }
  // A list of texts; an array holding anything but strings is left whole.
  std::optional<std::vector<std::string>> str_list(std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_null()) {
      consumed.push_back(key);
      return std::nullopt;
    }
    if (!v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
      // Returns before the key is marked, so ["a",1] reaches the extras unchanged instead of
      // losing its second item.
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    consumed.push_back(key);
    return out;
  }
  // For readers that fetched and checked a member themselves.
  void take(std::string_view key) { consumed.push_back(key); }
  // Call it after the last read: a key taken later would sit both in its field and in the extras.
  Json rest() const { return leftovers(obj, consumed); }
};

// Reads a list of objects through `item`. The result has three forms: success without a list when
// the key is absent, success with a list that may be empty, or an error. The first bad item fails
// the whole list. With `null_is_absent` false, a null value is reported as not being a list.
template <class T, class F>
Result<std::optional<std::vector<T>>, ModelError> read_list(const Json& row, std::string_view key, F&& item,
                                                            bool null_is_absent = true) {
  const Json* v = member(row, key);
  if (!v || (v->is_null() && null_is_absent)) return std::optional<std::vector<T>>{};
  if (!v->is_array()) return Err(err(fmt::format("{} is not a list: {}", key, compact(*v))));
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // Checked here so that the item readers can assume they get an object.
    if (!e.is_object()) return Err(err(fmt::format("{} item is not an object: {}", key, short_text(e))));
    JIV_ASSIGN_OR_RETURN(auto value, item(e));
    out.push_back(std::move(value));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

template <class T, class F>
void put_list(Json& out, std::string_view key, const std::optional<std::vector<T>>& list, F&& write) {
  // An absent list writes no key and an empty one writes [], so the two stay distinct when the row
  // is read again.
  if (!list) return;
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(list->size());
  for (const auto& e : *list) arr.push_back(write(e));
  append(out, key, std::move(arr));
}

// A list of texts; the texts move when the list is handed over.
template <class L>
void put_str_list(Json& out, std::string_view key, L& list) {
  if (!list) return;
  Json arr = Json::array();
  auto& items = arr.get_ref<Json::array_t&>();
  items.reserve(list->size());
  // Constructs the JSON strings directly in the array; whether each text is copied or moved
  // depends on the constness of `list`.
  for (auto& s : *list) items.emplace_back(give(s));
  append(out, key, std::move(arr));
}

// strip_nulls_value, in place when the value is handed over.
Json without_nulls(const Json& value) { return strip_nulls_value(value); }

// Must give the same result as strip_nulls_value, since the copying and the moving to_json share
// one writer. It reuses the value's storage where it can.
Json without_nulls(Json&& value) {
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    bool has_null = false;
    // Cleans nested values first and notes whether this level itself holds a null.
    for (auto& [k, v] : members) {
      if (v.is_null())
        has_null = true;
      else
        v = without_nulls(std::move(v));
    }
    // Without a null at this level the same object goes back, already cleaned inside. Otherwise
    // the members that stay are moved to a new object in their old order.
    if (!has_null) return std::move(value);
    Json out = Json::object();
    for (auto& [k, v] : members)
      if (!v.is_null()) append(out, k, std::move(v));
    return out;
  }
  if (value.is_array()) {
    // Elements are cleaned but not removed: [null,{"a":null}] becomes [null,{}], so positions in
    // the array do not shift.
    for (auto& e : value.get_ref<Json::array_t&>()) e = without_nulls(std::move(e));
  }
  return std::move(value);
}

// Constant tables: nothing of them is built before main.
constexpr std::string_view kDispatchKeys[] = {"dispatch_verb", "dispatch_brief", "model"};
// provenance_field pairs this table with its own list of members by position, so the two must keep
// the same order and length.
constexpr std::string_view kProvenanceKeys[] = {
    "source",           "source_kind",        "source_project",     "source_session_id",
    "source_harness",   "source_cwd",         "source_node_id",     "source_plan_path",
    "source_inbox_msg", "spawned_by_session", "spawned_by_harness", "spawned_by_cwd",
    "think_session_id", "think_output_path",  "origin_evidence",    "request_origin"};
// Paired by position with the list in lifecycle_field; change both together.
constexpr std::string_view kLifecycleKeys[] = {"deferred_at",   "deferred_reason", "deferred_kind",  "queued_at",
                                               "queued_reason", "reopened_at",     "reopened_reason"};
// The decoder does not fill the claim from these keys, and as known keys they stay out of its
// residual, so a freshly decoded node has no holder. When one arrives in the residual by another
// way, the node writer lets it replace the claim's value.
constexpr std::string_view kClaimKeys[] = {"locked_by", "locked_by_harness", "locked_by_harness_session", "locked_at"};

bool in(std::span<const std::string_view> keys, std::string_view k) {
  for (auto x : keys)
    if (x == k) return true;
  return false;
}

// Known keys read leniently through a carved part: a value of the wrong type
// would be lost, so it stays in the residual instead.
bool is_carved_key(std::string_view k) {
  return in(kDispatchKeys, k) || in(kProvenanceKeys, k) || in(kLifecycleKeys, k);
}

// Returns a pointer into `p`, or null for a key outside the table. Callers that dereference it at
// once pass keys taken from that table.
OptText* provenance_field(Provenance& p, std::string_view k) {
  OptText* fields[] = {&p.source,           &p.source_kind,        &p.source_project,     &p.source_session_id,
                       &p.source_harness,   &p.source_cwd,         &p.source_node_id,     &p.source_plan_path,
                       &p.source_inbox_msg, &p.spawned_by_session, &p.spawned_by_harness, &p.spawned_by_cwd,
                       &p.think_session_id, &p.think_output_path,  &p.origin_evidence,    &p.request_origin};
  // "source_cwd" is at position 5 in the key table, so fields[5], the member source_cwd, is
  // returned. A key added without its field would shift the pairs after it or read past the end.
  for (size_t i = 0; i < std::size(kProvenanceKeys); ++i)
    if (kProvenanceKeys[i] == k) return fields[i];
  return nullptr;
}

OptText* lifecycle_field(Lifecycle& l, std::string_view k) {
  OptText* fields[] = {&l.deferred_at,   &l.deferred_reason, &l.deferred_kind,  &l.queued_at,
                       &l.queued_reason, &l.reopened_at,     &l.reopened_reason};
  // The same pairing by position: "queued_at" is key 3 and fields[3] is its member.
  for (size_t i = 0; i < std::size(kLifecycleKeys); ++i)
    if (kLifecycleKeys[i] == k) return fields[i];
  return nullptr;
}

// Has no failing path: whatever does not fit a field ends up in the extras.
Result<Comment, ModelError> read_comment(const Json& o) {
  Comment c;
  Taker t{o, {}};
  // Just a UTC time is taken. A null, a number or a time ending in "+02:00" stays in the extras,
  // from where comment_to_json writes it back in the same leading place.
  if (const Json* ts = member(o, "ts"); ts && ts->is_string() && is_utc_timestamp(ts->get_ref<const std::string&>())) {
    c.ts = ts->get<std::string>();
    t.take("ts");
  }
  c.text = t.str("text");
  c.kind = t.str("kind");
  c.title = t.str("title");
  c.details = t.str("details");
  c.difficulty = t.str("difficulty");
  c.source = t.str("source");
  c.source_session_id = t.str("source_session_id");
  c.source_harness = t.str("source_harness");
  c.extras = t.rest();
  return c;
}

// The id and the body are required texts; a null in either is an error that fails the whole list
// and with it the row.
Result<Finding, ModelError> read_finding(const Json& o) {
  Finding f;
  Taker t{o, {}};
  const Json* id = member(o, "finding_id");
  if (!id || !id->is_string()) return Err(err("findings item needs finding_id"));
  f.finding_id = id->get<std::string>();
  t.take("finding_id");
  f.created_at = t.str("created_at");
  const Json* body = member(o, "body");
  if (!body || !body->is_string()) return Err(err("findings item needs body"));
  f.body = body->get<std::string>();
  t.take("body");
  f.block_cmd = t.str("block_cmd");
  f.block_excerpt = t.str("block_excerpt");
  f.source_session_id = t.str("source_session_id");
  f.source_harness = t.str("source_harness");
  f.resolved_at = t.str("resolved_at");
  f.resolved_by_session_id = t.str("resolved_by_session_id");
  f.extras = t.rest();
  return f;
}

Result<SessionRecord, ModelError> read_session(const Json& o) {
  SessionRecord s;
  Taker t{o, {}};
  s.started_at = t.str("started_at");
  // Both older names are consumed when they hold a UTC time, even if started_at is already set.
  // Given "at" and "claimed_at" but no "started_at", the value of "at" wins because it is tried
  // first. An alias in another form stays in the extras.
  for (std::string_view alias : {"at", "claimed_at"}) {
    const Json* v = member(o, alias);
    if (v && v->is_string() && is_utc_timestamp(v->get_ref<const std::string&>())) {
      t.take(alias);
      if (!s.started_at) s.started_at = v->get<std::string>();
    }
  }
  // Pairs the three required texts with their fields, so that one loop does the check, the copy
  // and the marking.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"phase", &s.phase},
                            {"harness", &s.harness},
                            {"session_id", &s.session_id}}) {
    const Json* v = member(o, key);
    if (!v || !v->is_string()) return Err(err(fmt::format("sessions item needs {}", key)));
    *field = v->get<std::string>();
    t.take(key);
  }
  // A null "ended_at" means ended without a time; it is not taken as absent but
  // kept in extras, and the writer puts it back in its place.
  if (const Json* e = member(o, "ended_at"); e && e->is_string()) {
    s.ended_at = e->get<std::string>();
    t.take("ended_at");
  }
  s.ended_by = t.str("ended_by");
  // These three accept any JSON type and keep the value as it is, apart from null, which counts as
  // absent.
  s.effort = t.value("effort");
  s.observed_model = t.value("observed_model");
  s.merge_grant = t.value("merge_grant");
  s.extras = t.rest();
  return s;
}

Result<Encounter, ModelError> read_encounter(const Json& o) {
  Encounter e;
  Taker t{o, {}};
  const Json* c = member(o, "created_at");
  const Json* ts = member(o, "ts");
  // A text in "created_at" wins over "ts". With {"ts":"t1"} alone, "t1" becomes created_at, and
  // the writer emits it under that name.
  if (c && c->is_string()) {
    e.created_at = c->get<std::string>();
    t.take("created_at");
  } else if (ts && ts->is_string()) {
    e.created_at = ts->get<std::string>();
    // A null is marked as used. A created_at of another type goes to the extras, but the writer
    // skips it there, because the field has already supplied that key.
    if (c && c->is_null()) t.take("created_at");
  } else {
    return Err(err("encounters item needs created_at"));
  }
  // Consumed even when created_at won, so the second time is not carried along in the extras. A
  // "ts" of another type is kept.
  if (ts && (ts->is_string() || ts->is_null())) t.take("ts");
  const Json* ev = member(o, "evidence");
  if (!ev || !ev->is_string()) return Err(err("encounters item needs evidence"));
  e.evidence = ev->get<std::string>();
  t.take("evidence");
  e.session_id = t.str("session_id");
  e.voter_key = t.str("voter_key");
  e.voter_kind = t.str("voter_kind");
  e.harness = t.str("harness");
  e.jiv_id = t.str("jiv_id");
  e.effort = t.str("effort");
  e.model = t.str("model");
  e.extras = t.rest();
  return e;
}

// Both texts are optional, so even an empty object decodes.
Result<DecisionRef, ModelError> read_decision(const Json& o) {
  DecisionRef d;
  Taker t{o, {}};
  d.decision_id = t.str("decision_id");
  d.ts = t.str("ts");
  d.extras = t.rest();
  return d;
}

// The id is the one required key; members without a field of their own travel in the extras.
Result<NodeTask, ModelError> read_task(const Json& o) {
  NodeTask k;
  Taker t{o, {}};
  const Json* id = member(o, "id");
  if (!id || !id->is_string()) return Err(err("tasks item needs id"));
  k.id = id->get<std::string>();
  t.take("id");
  k.status = t.str("status");
  k.owner = t.str("owner");
  k.claimed_at = t.str("claimed_at");
  k.extras = t.rest();
  return k;
}

Result<CostRecord, ModelError> read_cost(const Json& o) {
  CostRecord c;
  Taker t{o, {}};
  const Json* sid = member(o, "session_id");
  if (!sid || !sid->is_string()) return Err(err("cost_sessions item needs session_id"));
  c.session_id = sid->get<std::string>();
  t.take("session_id");
  const Json* cost = member(o, "cost_usd");
  // Integers pass too: 3 is read as 3.0. A missing, null or text cost is an error.
  if (!cost || !cost->is_number()) return Err(err("cost_sessions item needs a numeric cost_usd"));
  c.cost_usd = cost->get<double>();
  t.take("cost_usd");
  c.timestamp = t.str("timestamp");
  c.extras = t.rest();
  return c;
}

// JSON has no notation for NaN or infinity.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations.

Result<Status, ModelError> Status::parse(std::string_view w) {
  // Matching is exact and case-sensitive. "claimed" is a second word for in_progress, and since
  // word() knows one spelling per value, a row read with "claimed" is written back with
  // "in_progress".
  static const std::pair<std::string_view, Value> words[] = {
      {"idea", Idea},          {"design", Design},        {"ready", Ready},     {"in_progress", InProgress},
      {"claimed", InProgress}, {"in_review", InReview},   {"blocked", Blocked}, {"deferred", Deferred},
      {"done", Done},          {"superseded", Superseded}};
  for (auto [word, v] : words)
    if (word == w) return Status(v);
  return Err(err("unknown status " + quoted(w)));
}

std::string_view Status::word() const {
  // Indexed by the enum's number, so this order must follow the declaration of Value; inserting a
  // status means changing both.
  static constexpr std::string_view words[] = {"idea",    "design",   "ready", "in_progress", "in_review",
                                               "blocked", "deferred", "done",  "superseded"};
  return words[value];
}

Result<Priority, ModelError> Priority::parse(std::string_view w) {
  // "high", "medium" and "low" stand for p1, p2 and p3, and come back from word() in the p form.
  // There is no such synonym for p0.
  static const std::pair<std::string_view, Value> words[] = {{"p0", P0},     {"p1", P1}, {"high", P1}, {"p2", P2},
                                                             {"medium", P2}, {"p3", P3}, {"low", P3}};
  for (auto [word, v] : words)
    if (word == w) return Priority(v);
  return Err(err("unknown priority " + quoted(w)));
}

std::string_view Priority::word() const {
  // Indexed by the enum's number, like the status words.
  static constexpr std::string_view words[] = {"p0", "p1", "p2", "p3"};
  return words[value];
}

// ---------------------------------------------------------------------------
// Small records.

Dispatch Dispatch::from_object(const Json& obj) {
  // Uses the short keys of a dispatch object; in a node row the first two are called
  // "dispatch_verb" and "dispatch_brief". A value that is not a text reads as absent.
  return Dispatch{sub_opt_str(obj, "verb"), sub_opt_str(obj, "brief"), sub_opt_str(obj, "model")};
}

Json Dispatch::to_object() const {
  // A dispatch with nothing set gives {}.
  Json o = Json::object();
  put(o, "verb", verb);
  put(o, "brief", brief);
  put(o, "model", model);
  return o;
}

bool Provenance::empty() const {
  // provenance_field hands out mutable pointers, so a const object is searched through a copy.
  Provenance copy = *this;
  // A field holding an empty string still counts as set.
  for (auto k : kProvenanceKeys)
    if (*provenance_field(copy, k)) return false;
  return true;
}

const std::vector<std::string_view>& known_keys() {
  // Built once, on first use. The views refer to literals and constant tables, so they stay valid
  // for the whole run. A field's key missing from this list would make the decoder keep a second
  // copy in the residual, which would reappear in the written row after the field was cleared.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k = {"id",
                                       "status",
                                       "slug",
                                       "title",
                                       "priority",
                                       "rank",
                                       "type",
                                       "parent",
                                       "project",
                                       "cwd",
                                       "domain",
                                       "size",
                                       "difficulty",
                                       "details",
                                       "plan_path",
                                       "contained_in",
                                       "superseded_by",
                                       "caused_by",
                                       "fixes_pr",
                                       "created_at",
                                       "touched_at",
                                       "completed_at",
                                       "completion_note",
                                       "session_id",
                                       "has_brief",
                                       "blocks_everything",
                                       "cost_usd",
                                       "vision_path",
                                       "artifact_url",
                                       "archived_at"};
    for (auto x : kLifecycleKeys) k.push_back(x);
    for (auto x : kClaimKeys) k.push_back(x);
    for (auto x : kDispatchKeys) k.push_back(x);
    for (auto x : kProvenanceKeys) k.push_back(x);
    for (std::string_view x : {"pr_number",
                               "pr_url",
                               "merge_status",
                               "additional_prs",
                               "supersession",
                               "ownership_defect",
                               "tags",
                               "collisions_acknowledged",
                               "blocked_by",
                               "related",
                               "supersedes",
                               "sessions",
                               "progress_notes",
                               "encounters",
                               "findings",
                               "decisions",
                               "cost_sessions",
                               "difficulty_history",
                               "priority_history",
                               "tasks"})
      k.push_back(x);
    return k;
  }();
  return keys;
}

bool is_known_key(std::string_view key) {
  // Asked once for every member of every decoded row.
  static const std::vector<std::string_view> sorted = [] {
    // Sorted with key_before, the same order the search below uses. known_keys itself keeps its
    // own order.
    std::vector<std::string_view> k = known_keys();
    std::sort(k.begin(), k.end(), key_before);
    return k;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), key, key_before);
}

// ---------------------------------------------------------------------------
// Row readers.

Result<std::string, ModelError> req_str(const Json& row, std::string_view key) {
  // Absent and null give the same error. An empty string passes: presence is checked here, not
  // content.
  const Json* v = member(row, key);
  if (!v || v->is_null()) return Err(err("missing required key " + quoted(key)));
  if (!v->is_string()) return Err(err(fmt::format("key {} is not a string: {}", quoted(key), compact(*v))));
  return v->get<std::string>();
}

// Strict: a wrong type fails the row. Compare sub_opt_str, which treats it as absent.
Result<OptText, ModelError> opt_str(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return OptText{};
  if (!v->is_string()) return Err(err(fmt::format("key {} is not a string: {}", quoted(key), compact(*v))));
  return OptText(v->get<std::string>());
}

Result<std::optional<std::int64_t>, ModelError> opt_i64(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  // The integer test comes first because 3.0 is stored as a float and is refused even though it is
  // whole. An integer above the int64 range falls through to the error as well.
  if (v->is_number_integer() && fits_i64(*v)) return std::optional<std::int64_t>(v->get<std::int64_t>());
  if (v->is_number()) return Err(err(fmt::format("key {} is not an integer", quoted(key))));
  return Err(err(fmt::format("key {} is not an integer: {}", quoted(key), compact(*v))));
}

Result<std::optional<double>, ModelError> opt_f64(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return std::optional<double>{};
  // Integers are accepted and converted to double.
  if (!v->is_number()) return Err(err(fmt::format("key {} is not a number: {}", quoted(key), compact(*v))));
  return std::optional<double>(v->get<double>());
}

Result<std::optional<bool>, ModelError> opt_bool(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  // 0, 1 and "true" are errors; there is no conversion.
  if (!v->is_boolean()) return Err(err(fmt::format("key {} is not a bool: {}", quoted(key), compact(*v))));
  return std::optional<bool>(v->get<bool>());
}

// Checks no type, so the caller has to. Null counts as absent, and the value is copied, so it does
// not depend on the row afterwards.
std::optional<Json> opt_value(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Result<std::optional<std::vector<std::string>>, ModelError> opt_str_list(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return Err(err(fmt::format("key {} is not a list: {}", quoted(key), compact(*v))));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // ["a",1] is an error here, whereas Taker::str_list reports it as absent and sub_opt_str_list
    // returns just ["a"].
    if (!e.is_string()) return Err(err(fmt::format("key {} holds a non-string item: {}", quoted(key), compact(e))));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// A wrong type cannot be told from a missing key here. decode_node therefore puts wrong-typed
// values of the keys it reads this way into the residual.
OptText sub_opt_str(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> sub_opt_i64(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  if (v && v->is_number_integer() && fits_i64(*v)) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<Json> sub_opt_value(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Lenient: items that are not texts are skipped. An array of nothing but such items gives an empty
// list, while a value that is not an array gives no list.
std::optional<std::vector<std::string>> sub_opt_str_list(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------
// Shared helpers.

std::string short_text(const Json& value) {
  std::string s = compact(value);
  // The limit counts bytes, not characters.
  if (s.size() <= 80) return s;
  // Byte 80 exists because the text is longer than 80. If it continues a UTF-8 character, the cut
  // moves back to where that character begins: with a three-byte character at bytes 79 to 81 the
  // cut ends at 79, and the character is dropped whole.
  size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

static Result<Json, ModelError> split_keys(const Json& row, std::span<const std::string_view> keys) {
  if (!row.is_object()) return Err(err("row is not an object: " + short_text(row)));
  Json out = Json::object();
  // The result follows the order of `keys`, not that of the row. Nulls are copied too, and keys
  // the row lacks are skipped.
  for (auto k : keys)
    if (const Json* v = member(row, k)) out[std::string(k)] = *v;
  return out;
}

Result<Json, ModelError> split_part(const Json& row, const std::vector<std::string_view>& keys) {
  return split_keys(row, keys);
}

// Keeps the object's own order and its nulls. The nulls matter: a session's "ended_at": null
// reaches its extras this way.
Json leftovers(const Json& obj, const std::vector<std::string_view>& known) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!in(known, it.key())) append(out, it.key(), it.value());
  return out;
}

void put_extras(Json& map, const Json& extras) {
  if (!extras.is_object()) return;
  for (auto it = extras.begin(); it != extras.end(); ++it) {
    if (it.value().is_null()) continue;
    // Assigns, so an extra replaces a member already in the map; put_new_extras keeps the member
    // instead.
    map[it.key()] = strip_nulls_value(it.value());
  }
}

// Removes null members from objects at any depth but keeps null array items:
// {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}. A value that is itself null comes back
// as null.
Json strip_nulls_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!it.value().is_null()) append(out, it.key(), strip_nulls_value(it.value()));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& e : value) out.push_back(strip_nulls_value(e));
    return out;
  }
  return value;
}

bool is_utc_timestamp(std::string_view t) {
  if (t.empty()) return false;
  // The length test guards the subtraction: for a shorter text it would wrap around and substr
  // would throw. The suffix test is needed because RFC 3339 also allows other offsets, such as
  // "+02:00".
  bool suffix = t.back() == 'Z' || (t.size() >= 6 && t.substr(t.size() - 6) == "+00:00");
  // The suffix alone proves little: "Z" passes it and is refused by the parser.
  return suffix && time_text::parse_rfc3339(t).has_value();
}

std::string quoted(std::string_view text) { return text::debug_quoted(text); }

// ---------------------------------------------------------------------------
// Lists and item writers.

Result<std::optional<std::vector<Comment>>, ModelError> comment_list(const Json& row) {
  return read_list<Comment>(row, "progress_notes", read_comment);
}

Json comment_to_json(const Comment& c) {
  Json o = Json::object();
  // Room for every member it may get, so that it is laid out once: a thread
  // of notes is written for every node read out.
  const OptText* texts[] = {&c.ts,     &c.text,   &c.kind,   &c.title, &c.details, &c.difficulty,
                            &c.source, &c.source_session_id, &c.source_harness};
  // An upper bound for the reserve: nulls and keys that a field already wrote are counted but not
  // appended.
  size_t room = c.extras.is_object() ? c.extras.size() : 0;
  for (const OptText* t : texts) room += t->has_value() ? 1 : 0;
  json_text::members(o).reserve(room);
  // The field wins. Otherwise a "ts" the reader left in the extras is written here, which keeps it
  // first and saves a null that put_new_extras would drop.
  if (c.ts) {
    append(o, "ts", *c.ts);
  } else if (const Json* ts = member(c.extras, "ts")) {
    append(o, "ts", ts->is_null() ? Json(nullptr) : strip_nulls_value(*ts));
  }
  put(o, "text", c.text);
  put(o, "kind", c.kind);
  put(o, "title", c.title);
  put(o, "details", c.details);
  put(o, "difficulty", c.difficulty);
  put(o, "source", c.source);
  put(o, "source_session_id", c.source_session_id);
  put(o, "source_harness", c.source_harness);
  // Has to follow the fields, since it skips the keys it finds already written.
  put_new_extras(o, c.extras);
  return o;
}

Result<std::optional<std::vector<Finding>>, ModelError> finding_list(const Json& row) {
  return read_list<Finding>(row, "findings", read_finding);
}

// The two required texts come first and are written even when empty; the optional ones appear when
// set.
Json finding_to_json(const Finding& f) {
  Json o = Json::object();
  append(o, "finding_id", f.finding_id);
  append(o, "body", f.body);
  put(o, "created_at", f.created_at);
  put(o, "block_cmd", f.block_cmd);
  put(o, "block_excerpt", f.block_excerpt);
  put(o, "source_session_id", f.source_session_id);
  put(o, "source_harness", f.source_harness);
  put(o, "resolved_at", f.resolved_at);
  put(o, "resolved_by_session_id", f.resolved_by_session_id);
  put_new_extras(o, f.extras);
  return o;
}

Result<std::optional<std::vector<SessionRecord>>, ModelError> session_list(const Json& row) {
  return read_list<SessionRecord>(row, "sessions", read_session);
}

Json session_to_json(const SessionRecord& s) {
  Json o = Json::object();
  append(o, "phase", s.phase);
  append(o, "harness", s.harness);
  append(o, "session_id", s.session_id);
  put(o, "started_at", s.started_at);
  // The three states stay apart: a time is written as text, a null kept in the extras is written
  // as null, and an absent key stays absent.
  if (s.ended_at) {
    append(o, "ended_at", *s.ended_at);
  } else if (const Json* e = member(s.extras, "ended_at")) {
    append(o, "ended_at", e->is_null() ? Json(nullptr) : strip_nulls_value(*e));
  }
  put(o, "ended_by", s.ended_by);
  // Written as held, without removing nested nulls, unlike the values that come from the extras.
  if (s.effort) append(o, "effort", *s.effort);
  if (s.observed_model) append(o, "observed_model", *s.observed_model);
  if (s.merge_grant) append(o, "merge_grant", *s.merge_grant);
  put_new_extras(o, s.extras);
  return o;
}

Result<std::optional<std::vector<Encounter>>, ModelError> encounter_list(const Json& row) {
  return read_list<Encounter>(row, "encounters", read_encounter);
}

Json encounter_to_json(const Encounter& e) {
  Json o = Json::object();
  // The time goes out as "created_at", also when it was read from "ts".
  append(o, "created_at", e.created_at);
  append(o, "evidence", e.evidence);
  put(o, "session_id", e.session_id);
  put(o, "voter_key", e.voter_key);
  put(o, "voter_kind", e.voter_kind);
  put(o, "harness", e.harness);
  put(o, "jiv_id", e.jiv_id);
  put(o, "effort", e.effort);
  put(o, "model", e.model);
  put_new_extras(o, e.extras);
  return o;
}

Result<std::optional<std::vector<DecisionRef>>, ModelError> decision_list(const Json& row) {
  return read_list<DecisionRef>(row, "decisions", read_decision);
}

Json decision_to_json(const DecisionRef& d) {
  Json o = Json::object();
  put(o, "decision_id", d.decision_id);
  put(o, "ts", d.ts);
  put_new_extras(o, d.extras);
  return o;
}

Result<std::pair<std::optional<PullRequest>, std::optional<std::vector<PullRequest>>>, ModelError> pr_list(
    const Json& row) {
  using Out = std::pair<std::optional<PullRequest>, std::optional<std::vector<PullRequest>>>;
  // The main pull request is spread over three keys of the row itself, read strictly: a wrong type
  // fails the row.
  JIV_ASSIGN_OR_RETURN(auto number, opt_i64(row, "pr_number"));
  JIV_ASSIGN_OR_RETURN(auto url, opt_str(row, "pr_url"));
  JIV_ASSIGN_OR_RETURN(auto status, opt_str(row, "merge_status"));
  Out out;
  if (const Json* extra = member(row, "additional_prs")) {
    // Unlike the lists read by read_list, a null here is an error and not an absent list.
    if (!extra->is_array()) return Err(err("additional_prs is not a list: " + compact(*extra)));
    std::vector<PullRequest> list;
    for (const auto& e : *extra) {
      JIV_ASSIGN_OR_RETURN(auto p, pr_from_json(e));
      list.push_back(std::move(p));
    }
    // Set even when empty, so [] is written back as [].
    out.second = std::move(list);
  }
  // With none of the three keys present there is no main pull request at all, rather than an empty
  // one.
  if (number || url || status) {
    PullRequest p;
    p.number = number;
    p.url = url;
    p.merge_status = status;
    out.first = std::move(p);
  }
  return out;
}

Result<PullRequest, ModelError> pr_from_json(const Json& item) {
  // Checked here because pr_list passes its items on without looking at their type.
  if (!item.is_object()) return Err(err("additional_prs item is not an object: " + short_text(item)));
  PullRequest p;
  Taker t{item, {}};
  // No member is required, so {} gives an empty pull request; a number of the wrong type goes to
  // the extras.
  p.number = t.i64("number");
  p.url = t.str("url");
  p.merge_status = t.str("merge_status");
  p.note = t.str("note");
  p.extras = t.rest();
  return p;
}

Json pr_to_json(const PullRequest& p) {
  Json o = Json::object();
  if (p.number) append(o, "number", *p.number);
  put(o, "url", p.url);
  put(o, "merge_status", p.merge_status);
  put(o, "note", p.note);
  put_new_extras(o, p.extras);
  return o;
}

Result<std::optional<std::vector<NodeTask>>, ModelError> task_list(const Json& row) {
  return read_list<NodeTask>(row, "tasks", read_task);
}

Json task_to_json(const NodeTask& k) {
  Json o = Json::object();
  append(o, "id", k.id);
  put(o, "status", k.status);
  put(o, "owner", k.owner);
  put(o, "claimed_at", k.claimed_at);
  put_new_extras(o, k.extras);
  return o;
}

Result<std::optional<std::vector<CostRecord>>, ModelError> cost_list(const Json& row) {
  return read_list<CostRecord>(row, "cost_sessions", read_cost);
}

Json cost_to_json(const CostRecord& c) {
  Json o = Json::object();
  append(o, "session_id", c.session_id);
  // The key stays with a null when the cost is not finite.
  append(o, "cost_usd", finite_or_null(c.cost_usd));
  put(o, "timestamp", c.timestamp);
  put_new_extras(o, c.extras);
  return o;
}

Result<std::optional<std::vector<FieldChange>>, ModelError> history_list(const Json& row, std::string_view key,
                                                                         bool from_to) {
  // `from_to` selects the shape: from and to, or a single value. A key of the other shape is not
  // read and so goes to the extras, from which field_change_to_json restores it.
  return read_list<FieldChange>(row, key, [from_to](const Json& o) -> Result<FieldChange, ModelError> {
    FieldChange f;
    Taker t{o, {}};
    if (from_to) {
      f.from = t.str("from");
      f.to = t.str("to");
    } else {
      f.value = t.str("value");
    }
    f.source = t.str("source");
    f.ts = t.str("ts");
    f.extras = t.rest();
    return f;
  });
}

// Serves both shapes, because the texts of the shape not in use are unset and left out.
Json field_change_to_json(const FieldChange& f) {
  Json o = Json::object();
  put(o, "value", f.value);
  put(o, "from", f.from);
  put(o, "to", f.to);
  put(o, "source", f.source);
  put(o, "ts", f.ts);
  put_new_extras(o, f.extras);
  return o;
}

Json ownership_defect_to_json(const OwnershipDefect& d) {
  Json o = Json::object();
  append(o, "kind", d.kind);
  put(o, "node_id", d.node_id);
  put(o, "holder", d.holder);
  put(o, "liveness", d.liveness);
  put_new_extras(o, d.extras);
  return o;
}

Json supersession_to_json(const Supersession& s) {
  Json o = Json::object();
  put(o, "successor", s.successor);
  put(o, "cause", s.cause);
  put(o, "reason", s.reason);
  // A list with an item that is not a text has no field value; it comes back through the extras at
  // the end.
  put_str_list(o, "surfaces", s.surfaces);
  put(o, "verified_at", s.verified_at);
  if (s.evidence_pr) append(o, "evidence_pr", *s.evidence_pr);
  put_str_list(o, "matched_surfaces", s.matched_surfaces);
  put_new_extras(o, s.extras);
  return o;
}

// ---------------------------------------------------------------------------
// The node codec.

namespace {

// The decoding behind both forms of from_json; with `owned` (the row itself,
// handed over) the residual values move out of it once the row has decoded,
// so a row that fails to decode is left as it was.
Result<Node, ModelError> decode_node(const Json& row, Json* owned) {
  if (!row.is_object()) return Err(err("row is not an object: " + short_text(row)));
  // Lives until the function returns, so the many lookups below use the index. The nested readers
  // get other objects and are not affected by it.
  const IndexedRow indexed(row);
  Node n;
  // Picks what the typed fields cannot hold: unknown keys, and carved keys of a wrong type. For
  // example, "model": 5 leaves the dispatch model unset and keeps the 5 in the residual, so it is
  // written back.
  auto residual_member = [](const std::string& k, const Json& v) {
    return !is_known_key(k) || (is_carved_key(k) && !v.is_null() && !v.is_string());
  };
  if (!owned)
    for (auto it = row.begin(); it != row.end(); ++it)
      if (residual_member(it.key(), it.value())) n.residual[it.key()] = it.value();

  // The first failure returns at once. These strict reads need no residual copy, because a wrong
  // type ends the decoding.
  JIV_ASSIGN_OR_RETURN(n.id, req_str(row, "id"));
  JIV_ASSIGN_OR_RETURN(n.slug, req_str(row, "slug"));
  JIV_ASSIGN_OR_RETURN(n.title, req_str(row, "title"));
  JIV_ASSIGN_OR_RETURN(n.type, req_str(row, "type"));
  // Shared by status and priority, each parsed before the next read overwrites it.
  std::string word;
  JIV_ASSIGN_OR_RETURN(word, req_str(row, "status"));
  JIV_ASSIGN_OR_RETURN(n.status, Status::parse(word));
  JIV_ASSIGN_OR_RETURN(word, req_str(row, "priority"));
  JIV_ASSIGN_OR_RETURN(n.priority, Priority::parse(word));
  JIV_ASSIGN_OR_RETURN(n.rank, opt_f64(row, "rank"));
  JIV_ASSIGN_OR_RETURN(n.project, opt_str(row, "project"));
  JIV_ASSIGN_OR_RETURN(n.cwd, opt_str(row, "cwd"));
  JIV_ASSIGN_OR_RETURN(n.domain, opt_str(row, "domain"));
  JIV_ASSIGN_OR_RETURN(n.size, opt_str(row, "size"));
  JIV_ASSIGN_OR_RETURN(n.difficulty, opt_str(row, "difficulty"));
  JIV_ASSIGN_OR_RETURN(n.details, opt_str(row, "details"));
  JIV_ASSIGN_OR_RETURN(n.plan_path, opt_str(row, "plan_path"));
  JIV_ASSIGN_OR_RETURN(n.parent, opt_str(row, "parent"));
  JIV_ASSIGN_OR_RETURN(n.contained_in, opt_str(row, "contained_in"));
  JIV_ASSIGN_OR_RETURN(n.superseded_by, opt_str(row, "superseded_by"));
  JIV_ASSIGN_OR_RETURN(n.caused_by, opt_str(row, "caused_by"));
  JIV_ASSIGN_OR_RETURN(n.fixes_pr, opt_i64(row, "fixes_pr"));
  JIV_ASSIGN_OR_RETURN(n.created_at, opt_str(row, "created_at"));
  JIV_ASSIGN_OR_RETURN(n.touched_at, opt_str(row, "touched_at"));
  JIV_ASSIGN_OR_RETURN(n.completed_at, opt_str(row, "completed_at"));
  JIV_ASSIGN_OR_RETURN(n.completion_note, opt_str(row, "completion_note"));
  JIV_ASSIGN_OR_RETURN(n.session_id, opt_str(row, "session_id"));
  JIV_ASSIGN_OR_RETURN(n.has_brief, opt_bool(row, "has_brief"));
  JIV_ASSIGN_OR_RETURN(n.blocks_everything, opt_bool(row, "blocks_everything"));
  JIV_ASSIGN_OR_RETURN(n.cost_usd, opt_f64(row, "cost_usd"));
  JIV_ASSIGN_OR_RETURN(n.vision_path, opt_str(row, "vision_path"));
  JIV_ASSIGN_OR_RETURN(n.artifact_url, opt_str(row, "artifact_url"));
  JIV_ASSIGN_OR_RETURN(n.archived_at, opt_str(row, "archived_at"));
  // The carved parts' texts are read off the row itself: a copy of each part
  // would hold the same members.
  for (auto k : kLifecycleKeys) *lifecycle_field(n.lifecycle, k) = sub_opt_str(row, k);

  // An absent or null value is fine, but anything else needs a text "kind". A value that is not an
  // object fails as well, because `member` finds nothing in it.
  if (auto od = opt_value(row, "ownership_defect")) {
    const Json* kind = member(*od, "kind");
    if (!kind || !kind->is_string()) return Err(err("ownership_defect needs a kind"));
    OwnershipDefect d;
    Taker t{*od, {}};
    d.kind = kind->get<std::string>();
    t.take("kind");
    d.node_id = t.str("node_id");
    d.holder = t.str("holder");
    d.liveness = t.str("liveness");
    d.extras = t.rest();
    n.ownership_defect = std::move(d);
  }
  // Read leniently; a wrong type reads as absent here and is kept by residual_member.
  n.dispatch.verb = sub_opt_str(row, "dispatch_verb");
  n.dispatch.brief = sub_opt_str(row, "dispatch_brief");
  n.dispatch.model = sub_opt_str(row, "model");
  for (auto k : kProvenanceKeys) *provenance_field(n.provenance, k) = sub_opt_str(row, k);

  // One call fills two fields, because the reader handles the flat keys and the list together.
  JIV_ASSIGN_OR_RETURN(auto prs, pr_list(row));
  n.primary_pr = std::move(prs.first);
  n.additional_prs = std::move(prs.second);

  JIV_ASSIGN_OR_RETURN(n.sessions, session_list(row));
  JIV_ASSIGN_OR_RETURN(n.progress_notes, comment_list(row));
  JIV_ASSIGN_OR_RETURN(n.encounters, encounter_list(row));
  JIV_ASSIGN_OR_RETURN(n.findings, finding_list(row));
  JIV_ASSIGN_OR_RETURN(n.decisions, decision_list(row));
  JIV_ASSIGN_OR_RETURN(n.relations.blocked_by, opt_str_list(row, "blocked_by"));
  JIV_ASSIGN_OR_RETURN(n.relations.related, opt_str_list(row, "related"));
  JIV_ASSIGN_OR_RETURN(n.relations.supersedes, opt_str_list(row, "supersedes"));

  if (auto sv = opt_value(row, "supersession")) {
    // A value that is not an object cannot be held as a supersession; it stays
    // in the residual so the row is written back as it was read.
    if (sv->is_object()) {
      Supersession s;
      Taker t{*sv, {}};
      s.successor = t.str("successor");
      s.cause = t.str("cause");
      s.reason = t.str("reason");
      s.surfaces = t.str_list("surfaces");
      s.verified_at = t.str("verified_at");
      s.evidence_pr = t.i64("evidence_pr");
      s.matched_surfaces = t.str_list("matched_surfaces");
      s.extras = t.rest();
      n.supersession = std::move(s);
    } else {
      n.residual["supersession"] = *sv;
    }
  }
  JIV_ASSIGN_OR_RETURN(n.cost_sessions, cost_list(row));
  // The flag differs between the two histories: difficulty entries hold a single value, priority
  // entries a from and a to.
  JIV_ASSIGN_OR_RETURN(n.difficulty_history, history_list(row, "difficulty_history", false));
  JIV_ASSIGN_OR_RETURN(n.priority_history, history_list(row, "priority_history", true));
  JIV_ASSIGN_OR_RETURN(n.tags, opt_str_list(row, "tags"));
  JIV_ASSIGN_OR_RETURN(n.collisions_acknowledged, opt_str_list(row, "collisions_acknowledged"));
  JIV_ASSIGN_OR_RETURN(n.tasks, task_list(row));
  if (owned) {
    // The row's own residual members come first, as the copying decoder puts
    // them, and a supersession kept whole after them.
    Json later = std::exchange(n.residual, Json::object());
    // From here on values move out of the row while its index still exists, so `member` must not
    // be called for the row any more. No step after this can fail, which keeps a row that failed
    // to decode untouched.
    for (auto& [k, v] : json_text::members(*owned))
      if (residual_member(k, v)) n.residual[k] = std::move(v);
    for (auto& [k, v] : json_text::members(later)) n.residual[k] = std::move(v);
  }
  return n;
}

}  // namespace

// Copies the residual values; the row is left as it was.
Result<Node, ModelError> Node::from_json(const Json& row) { return decode_node(row, nullptr); }

// Both arguments name the same object. After success the row has lost the values that went into
// the residual and should be discarded.
Result<Node, ModelError> Node::from_json(Json&& row) { return decode_node(row, &row); }

namespace {

// The row the node writer builds, kept to the members `keep` (sorted) names
// when one is given: a member not kept is never built.
struct Kept {
  Json& row;
  // Null keeps everything. The list must be in plain text order, since `wants` searches with the
  // default comparison; the length-first order of key_before would make it miss keys.
  const std::vector<std::string_view>* keep;
  bool wants(std::string_view key) const { return !keep || std::binary_search(keep->begin(), keep->end(), key); }
};

void append(Kept& out, std::string_view key, Json value) {
  if (out.wants(key)) append(out.row, key, std::move(value));
}

template <class T>
void put_text(Kept& out, std::string_view key, T& v) {
  // Tested before the text is handed over, so an unwanted one is neither copied nor moved.
  if (v && out.wants(key)) append(out.row, key, Json(give(*v)));
}

template <class T, class F>
void put_list(Kept& out, std::string_view key, const std::optional<std::vector<T>>& list, F&& write) {
  // Tested first, so a list that is not wanted is not converted item by item.
  if (out.wants(key)) put_list(out.row, key, list, std::forward<F>(write));
}

template <class L>
void put_str_list(Kept& out, std::string_view key, L& list) {
  if (out.wants(key)) put_str_list(out.row, key, list);
}

// The writer behind both forms of to_json: `N` is `const Node` for a copy, and
// `Node` when the node is handed over, whose texts and residual values then move
// into the row instead of being copied and freed again.
template <class N>
Json node_json(N& n, const std::vector<std::string_view>* keep) {
  Json row = Json::object();
  Kept o{row, keep};
  // Room for the usual members and for the defaults a read then appends (about
  // thirty, mostly nulls this writer leaves out): growing a row moves every
  // member, and a member's key is const, so each long key would be copied.
  // A row kept to a few members can grow by no more than their number.
  row.get_ref<Json::object_t&>().reserve(keep ? keep->size() + 2
                                              : 64 + (n.residual.is_object() ? n.residual.size() : 0));
  append(o, "id", Json(give(n.id)));
  // Writes the one canonical word of the status, whatever synonym was read.
  append(o, "status", Json(std::string(n.status.word())));
  append(o, "slug", Json(give(n.slug)));
  append(o, "title", Json(give(n.title)));
  append(o, "priority", Json(std::string(n.priority.word())));
  // A rank that is not finite is left out, as JSON cannot express it; so is the node's cost_usd
  // below.
  if (n.rank && std::isfinite(*n.rank)) append(o, "rank", Json(*n.rank));
  append(o, "type", Json(give(n.type)));
  put_text(o, "parent", n.parent);
  put_text(o, "project", n.project);
  put_text(o, "cwd", n.cwd);
  put_text(o, "domain", n.domain);
  put_text(o, "size", n.size);
  put_text(o, "difficulty", n.difficulty);
  put_text(o, "details", n.details);
  put_text(o, "plan_path", n.plan_path);
  put_text(o, "contained_in", n.contained_in);
  put_text(o, "superseded_by", n.superseded_by);
  put_text(o, "caused_by", n.caused_by);
  if (n.fixes_pr) append(o, "fixes_pr", Json(*n.fixes_pr));
  put_text(o, "created_at", n.created_at);
  put_text(o, "touched_at", n.touched_at);
  put_text(o, "completed_at", n.completed_at);
  put_text(o, "completion_note", n.completion_note);
  put_text(o, "session_id", n.session_id);
  if (n.has_brief) append(o, "has_brief", Json(*n.has_brief));
  if (n.blocks_everything) append(o, "blocks_everything", Json(*n.blocks_everything));
  if (n.cost_usd && std::isfinite(*n.cost_usd)) append(o, "cost_usd", Json(*n.cost_usd));
  put_text(o, "vision_path", n.vision_path);
  put_text(o, "artifact_url", n.artifact_url);
  put_text(o, "archived_at", n.archived_at);
  // Members named directly: looking each key up by its name costs more than writing it.
  put_text(o, "deferred_at", n.lifecycle.deferred_at);
  put_text(o, "deferred_reason", n.lifecycle.deferred_reason);
  put_text(o, "deferred_kind", n.lifecycle.deferred_kind);
  put_text(o, "queued_at", n.lifecycle.queued_at);
  put_text(o, "queued_reason", n.lifecycle.queued_reason);
  put_text(o, "reopened_at", n.lifecycle.reopened_at);
  put_text(o, "reopened_reason", n.lifecycle.reopened_reason);
  // The claim is copied either way: callers project it onto the row afterwards.
  put_text(o, "locked_by", std::as_const(n.claim.locked_by));
  // as_const makes `give` return a reference to copy, even for a node that was handed over.
  put_text(o, "locked_by_harness", std::as_const(n.claim.locked_by_harness));
  put_text(o, "locked_by_harness_session", std::as_const(n.claim.locked_by_harness_session));
  put_text(o, "locked_at", std::as_const(n.claim.locked_at));
  put_text(o, "dispatch_verb", n.dispatch.verb);
  put_text(o, "dispatch_brief", n.dispatch.brief);
  put_text(o, "model", n.dispatch.model);
  // A mutable reference when the node is handed over, so these texts move as well.
  auto& pv = n.provenance;
  put_text(o, "source", pv.source);
  put_text(o, "source_kind", pv.source_kind);
  put_text(o, "source_project", pv.source_project);
  put_text(o, "source_session_id", pv.source_session_id);
  put_text(o, "source_harness", pv.source_harness);
  put_text(o, "source_cwd", pv.source_cwd);
  put_text(o, "source_node_id", pv.source_node_id);
  put_text(o, "source_plan_path", pv.source_plan_path);
  put_text(o, "source_inbox_msg", pv.source_inbox_msg);
  put_text(o, "request_origin", pv.request_origin);
  put_text(o, "origin_evidence", pv.origin_evidence);
  put_text(o, "spawned_by_session", pv.spawned_by_session);
  put_text(o, "spawned_by_harness", pv.spawned_by_harness);
  put_text(o, "spawned_by_cwd", pv.spawned_by_cwd);
  put_text(o, "think_session_id", pv.think_session_id);
  put_text(o, "think_output_path", pv.think_output_path);
  if (n.primary_pr) {
    // These three members have keys in the row itself; the note and the extras of the main pull
    // request are not written.
    if (n.primary_pr->number) append(o, "pr_number", Json(*n.primary_pr->number));
    put_text(o, "pr_url", n.primary_pr->url);
    put_text(o, "merge_status", n.primary_pr->merge_status);
  }
  put_list(o, "additional_prs", n.additional_prs, pr_to_json);
  if (n.supersession) append(o, "supersession", supersession_to_json(*n.supersession));
  if (n.ownership_defect) append(o, "ownership_defect", ownership_defect_to_json(*n.ownership_defect));
  put_str_list(o, "tags", n.tags);
  put_str_list(o, "collisions_acknowledged", n.collisions_acknowledged);
  put_str_list(o, "blocked_by", n.relations.blocked_by);
  put_str_list(o, "related", n.relations.related);
  put_str_list(o, "supersedes", n.relations.supersedes);
  put_list(o, "sessions", n.sessions, session_to_json);
  put_list(o, "progress_notes", n.progress_notes, comment_to_json);
  put_list(o, "encounters", n.encounters, encounter_to_json);
  put_list(o, "findings", n.findings, finding_to_json);
  put_list(o, "decisions", n.decisions, decision_to_json);
  put_list(o, "cost_sessions", n.cost_sessions, cost_to_json);
  put_list(o, "difficulty_history", n.difficulty_history, field_change_to_json);
  put_list(o, "priority_history", n.priority_history, field_change_to_json);
  put_list(o, "tasks", n.tasks, task_to_json);
  // Comes last, because the loop decides by looking at what the fields have already written.
  if (n.residual.is_object()) {
    for (auto it = n.residual.begin(); it != n.residual.end(); ++it) {
      // Null residual members are dropped, and those outside `keep` are skipped before their
      // values are cleaned.
      if (it.value().is_null() || !o.wants(it.key())) continue;
      // A residual copy of a known key yields to the field's own value, except
      // the claim keys, which the residual may carry over the (empty) claim.
      auto at = row.find(it.key());
      // A residual "title" loses to the title written above, while a residual "locked_by" replaces
      // the claim's value. If the field wrote nothing, the residual value is used whatever its
      // key.
      if (at != row.end() && !in(kClaimKeys, it.key())) continue;
      // Selects the copying or the moving without_nulls according to the constness of the node.
      Json value = without_nulls(give(it.value()));
      if (at != row.end())
        *at = std::move(value);
      else
        append(row, it.key(), std::move(value));
    }
  }
  return row;
}

}  // namespace

// Here the writer sees a const node and copies; the node stays usable.
Json Node::to_json() const& { return node_json(*this, nullptr); }

// Here it sees a mutable node and moves the texts out, so the node must not be used afterwards.
Json Node::to_json() && { return node_json(*this, nullptr); }

// `keep` must be sorted in plain text order.
Json Node::to_json_keeping(const std::vector<std::string_view>& keep) const& { return node_json(*this, &keep); }

Json Node::to_json_keeping(const std::vector<std::string_view>& keep) && { return node_json(*this, &keep); }

// Collects the lists and claim fields that travel apart from the rest of the node. The node's own
// residual and its sessions are not included.
Json Node::residual_json() const {
  Json o = Json::object();
  put_list(o, "cost_sessions", cost_sessions, cost_to_json);
  put_list(o, "difficulty_history", difficulty_history, field_change_to_json);
  put_list(o, "priority_history", priority_history, field_change_to_json);
  put_list(o, "tasks", tasks, task_to_json);
  put_str_list(o, "tags", tags);
  put_str_list(o, "collisions_acknowledged", collisions_acknowledged);
  put_list(o, "decisions", decisions, decision_to_json);
  // Gives an explicit null for an unset text, so the four claim keys are present even when nobody
  // holds the node.
  auto text_or_null = [](const OptText& t) { return t ? Json(*t) : Json(nullptr); };
  o["locked_by"] = text_or_null(claim.locked_by);
  o["locked_by_harness"] = text_or_null(claim.locked_by_harness);
  o["locked_by_harness_session"] = text_or_null(claim.locked_by_harness_session);
  o["locked_at"] = text_or_null(claim.locked_at);
  return o;
}

// Takes back an object like the one residual_json makes. Recognised lists go into their fields and
// the other members become the residual. The claim keys are among those: they end up in the
// residual, and the node writer puts their non-null values over the claim.
Result<void, ModelError> Node::apply_residual(Json extras) {
  // Clears the residual and leaves the typed fields as they are.
  if (!extras.is_object()) {
    residual = Json::object();
    return {};
  }
  // Keys taken into fields. A non-text "origin_evidence" or "request_origin"
  // is a wrong-typed value the decoder kept in the residual; it goes back there.
  std::vector<std::string_view> taken = {"cost_sessions", "difficulty_history",      "priority_history", "tasks",
                                         "tags",          "collisions_acknowledged", "decisions",        "sessions"};
  for (std::string_view key : {"origin_evidence", "request_origin"}) {
    const Json* v = member(extras, key);
    // A null is marked as taken but does not clear the provenance field.
    if (!v || v->is_null()) {
      // Marking the key keeps it out of the new residual. A value of another type is not marked
      // and stays there.
      taken.push_back(key);
    } else if (v->is_string()) {
      *provenance_field(provenance, key) = v->get<std::string>();
      taken.push_back(key);
    }
  }
  // An absent or null list leaves the field unchanged, while an empty list replaces it. A read
  // error is passed on before the field is touched.
  auto replace = [](auto& field, auto r) -> Result<void, ModelError> {
    JIV_ASSIGN_OR_RETURN(auto value, std::move(r));
    if (value) field = std::move(value);
    return {};
  };
  // The fields are replaced one after another. If a later list is bad, the earlier ones are
  // already updated and the residual is still the old one, so callers should not keep using the
  // node after an error.
  JIV_TRY(replace(cost_sessions, cost_list(extras)));
  JIV_TRY(replace(difficulty_history, history_list(extras, "difficulty_history", false)));
  JIV_TRY(replace(priority_history, history_list(extras, "priority_history", true)));
  JIV_TRY(replace(tasks, task_list(extras)));
  JIV_TRY(replace(tags, opt_str_list(extras, "tags")));
  JIV_TRY(replace(collisions_acknowledged, opt_str_list(extras, "collisions_acknowledged")));
  JIV_TRY(replace(decisions, decision_list(extras)));
  // A session list the sessions table could not hold travels here.
  JIV_TRY(replace(sessions, session_list(extras)));
  // The rest moves over rather than being copied: `extras` was handed over.
  Json rest = Json::object();
  // Moving starts after the last read from `extras`; the readers above need its values intact.
  auto& members = extras.get_ref<Json::object_t&>();
  rest.get_ref<Json::object_t&>().reserve(members.size());
  for (auto& [key, value] : members)
    if (!in(taken, key)) append(rest, key, std::move(value));
  // Replaces the former residual whole; the two are not merged.
  residual = std::move(rest);
  return {};
}

}  // namespace jiv::backlog::model
