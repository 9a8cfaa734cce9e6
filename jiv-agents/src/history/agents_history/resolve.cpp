/*
 * Turns the target text into session ids by one of three routes, each scanning the loaded records
 * and feeding what it finds into a shared SessionMap through record_session. That map merges ids
 * that differ only in ASCII case and keeps the latest time, so the routes need no duplicate checks
 * of their own; resolve() then sorts it into the final list. The lookups at the end go the other
 * way, from one session id back to the records that name it. They return pointers into the Sources
 * passed in, which must therefore outlive the results and stay unmodified.
 */
#include "history/agents_history/resolve.h"

#include <algorithm>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "history/agents_history/match.h"

namespace jiv::agents_history::resolve {

namespace {

// A source that failed to load reads as an empty list, so callers loop without checking for an
// error. The empty vector is static because the function returns a reference.
template <typename T>
const std::vector<T>& rows(const Loaded<T>& source) {
  static const std::vector<T> none;
  const auto* r = rows_of(source);
  return r ? *r : none;
}

// The order of the keys is a preference: with {"ended_at", "started_at"} the start counts only
// when the row gives no end.
std::optional<std::string> first_of(const Json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto s = str_at(v, k)) return s;
  return std::nullopt;
}

std::optional<std::string> node_of(const Json& graph_row) { return first_of(graph_row, {"id", "graph_node_id"}); }

std::optional<std::string> session_row_time(const Json& row) { return first_of(row, {"ended_at", "started_at", "claimed_at"}); }

// An absent value matches nothing, not even an empty text.
bool eq_opt(const std::optional<std::string>& a, std::string_view b) { return a && eq(*a, b); }

// Receipts of a session that a live registry row holds are left out, both here in by_session and
// in receipts_for.
bool live_holds_session(const Sources& s, const std::string& harness_session) {
  for (const auto& row : rows(s.registry))
    if (row_is_live(row) && eq_opt(str_at(row, "harness_session_id"), harness_session)) return true;
  return false;
}

// An entry is listed itself only when session_ids finds nothing in it. An entry whose sole id is "
// " counts as naming a session, so it is not listed, and record_session then drops the blank id.
void add_entry(Resolved& out, SessionMap& map, const Json& entry) {
  add_entry_sessions(map, entry);
  if (session_ids(entry).empty()) push_unique(out.ledger_rows, entry);
}

// The slug flag depends only on whether a slug was given, so it is set even when no record matches
// the number. Receipts, registry and events are not searched.
void by_pr(uint64_t pr, const Sources& s, SessionMap& map, Resolved& out) {
  out.repo_slug_unresolved = !s.repo_slug.has_value();
  for (const auto& row : rows(s.graph))
    if (record_pr(row) == pr && slug_matches(row, s.repo_slug)) add_graph_sessions(map, row);
  for (const auto& entry : rows(s.ledger))
    if (record_pr(entry) == pr && slug_matches(entry, s.repo_slug)) add_entry(out, map, entry);
}

// Uses the loose comparison, so a node written without its hyphen still counts as known and
// by_node can reach it through its fallback. A false result sends the target on to by_session.
bool node_known(const std::string& node, const Sources& s) {
  for (const auto& row : rows(s.graph))
    if (auto id = node_of(row); id && node_id_matches(*id, node)) return true;
  for (const auto& entry : rows(s.ledger))
    if (entry_node_matches(entry, node)) return true;
  for (const auto& r : rows(s.receipts))
    if (receipt_node_matches(r.document, node)) return true;
  return false;
}

// Each source takes its exact matches, and only when it has none the hyphen-blind ones.
template <typename T, typename Exact, typename Loose>
std::vector<const T*> exact_else_loose(const std::vector<T>& list, Exact exact, Loose loose) {
  // The pointers refer to elements of `list`, so it must be a lasting object such as the reference
  // rows() returns.
  std::vector<const T*> out;
  for (const auto& v : list)
    if (exact(v)) out.push_back(&v);
  if (out.empty())
    for (const auto& v : list)
      if (loose(v)) out.push_back(&v);
  return out;
}

// The exact-or-loose choice is made separately for graph, ledger and receipts: an exact graph row
// does not stop the ledger from answering with a loose one. Only ledger entries can also end up in
// ledger_rows.
void by_node(const std::string& node, const Sources& s, SessionMap& map, Resolved& out) {
  for (const Json* row : exact_else_loose(
           rows(s.graph), [&](const Json& r) { return eq_opt(node_of(r), node); },
           [&](const Json& r) {
             auto id = node_of(r);
             return id && node_id_matches(*id, node);
           }))
    add_graph_sessions(map, *row);
  for (const Json* entry : exact_else_loose(
           rows(s.ledger),
           [&](const Json& e) { return eq_opt(str_at(e, "graph_node_id"), node) || eq_opt(str_at(e, "node"), node); },
           [&](const Json& e) { return entry_node_matches(e, node); }))
    add_entry(out, map, *entry);
  for (const Receipt* r : exact_else_loose(
           rows(s.receipts), [&](const Receipt& x) { return receipt_node_matches_exact(x.document, node); },
           [&](const Receipt& x) { return receipt_node_matches(x.document, node); }))
    if (auto it = r->document.find("harness_session_id"); r->document.is_object() && it != r->document.end() &&
                                                           it->is_string())
      record_session(map, it->get_ref<const std::string&>(), str_at(r->document, "reaped_at"));
}

bool handle_matches(const std::optional<std::string>& v, std::string_view target) {
  return v && session_handle_matches(*v, target);
}

// The sources are searched in a fixed order, registry, receipts, graph, ledger, events, and the
// first to record an id decides how it is spelled in the result.
void by_session(std::string_view target, const Sources& s, SessionMap& map) {
  // Needs a full pass of its own before the receipts are read, since the live row with this name
  // may stand anywhere in the registry.
  bool name_taken = false;
  for (const auto& row : rows(s.registry))
    if (row_is_live(row) && registry_name_matches(row, target)) name_taken = true;
  for (const auto& row : rows(s.registry)) {
    // Exited rows are selected as well as live ones; liveness matters only for the receipts below.
    const bool selected = handle_matches(str_at(row, "harness_session_id"), target) ||
                          handle_matches(str_at(row, "short_id"), target) ||
                          handle_matches(str_at(row, "jiv_id"), target) || registry_name_matches(row, target);
    if (!selected) continue;
    if (auto id = str_at(row, "harness_session_id"))
      record_session(map, *id, first_of(row, {"exited_at", "created_at", "updated_at"}));
  }
  for (const auto& r : rows(s.receipts)) {
    const Json& d = r.document;
    const auto row_name = str_at(d, "row_name");
    // A name can be reused. While a live row is called "ada", a receipt whose row_name is "ada"
    // belongs to an earlier holder and is skipped, even if its id or short_id would match too.
    if (name_taken && eq_opt(row_name, target)) continue;
    const bool selected = handle_matches(str_at(d, "harness_session_id"), target) ||
                          handle_matches(str_at(d, "short_id"), target) || eq_opt(row_name, target);
    if (!selected) continue;
    const auto id = str_at(d, "harness_session_id");
    // Asked of the receipt's own session, so it also drops receipts that were selected by id or
    // short_id rather than by name.
    if (!id || live_holds_session(s, *id)) continue;
    record_session(map, *id, str_at(d, "reaped_at"));
  }
  // Only the matching session rows are recorded here, not their siblings in the same graph row;
  // the ledger loop below differs.
  for (const auto& row : rows(s.graph))
    for (const Json* sr : graph_session_rows(row))
      if (auto id = str_at(*sr, "session_id"); id && session_handle_matches(*id, target))
        record_session(map, *id, session_row_time(*sr));
  // One matching id brings in every session the entry names.
  for (const auto& entry : rows(s.ledger)) {
    const auto ids = session_ids(entry);
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return session_handle_matches(id, target); }))
      add_entry_sessions(map, entry);
  }
  for (const auto& ev : s.events)
    if (auto id = render::event_sid(ev); id && session_handle_matches(*id, target))
      record_session(map, *id, render::event_time(ev));
}

}  // namespace

// Times are compared as text, so "latest" holds for formats that sort as text, such as
// "2026-01-09" over "2026-01-05". A missing time becomes "", which is below any other and never
// replaces one.
void record_session(SessionMap& map, std::string_view id, const std::optional<std::string>& time) {
  if (text::trim(id, text::Blanks::Unicode).empty() || id.starts_with("unresolved:")) return;
  const std::string t = time.value_or("");
  // try_emplace leaves an existing entry alone, so the first spelling stays: "abcdef01-X" followed
  // by "ABCDEF01-x" keeps the former, and only the time can still move forward.
  auto [it, fresh] = map.try_emplace(text::ascii_lower(id), std::string(id), t);
  if (!fresh && t > it->second.second) it->second.second = t;
}

void add_graph_sessions(SessionMap& map, const Json& graph_row) {
  for (const Json* sr : graph_session_rows(graph_row))
    if (auto id = str_at(*sr, "session_id")) record_session(map, *id, session_row_time(*sr));
}

// All ids of the entry get the same time, the first one present in the order below.
void add_entry_sessions(SessionMap& map, const Json& entry) {
  const auto time = first_of(entry, {"completed", "completed_at", "updated_at"});
  for (const auto& id : session_ids(entry)) record_session(map, id, time);
}

// Collects session_id, then jiv_id, then the `sessions` elements, which may be strings or objects
// with a session_id; other elements are passed over. Blank strings are kept, and add_entry relies
// on that.
std::vector<std::string> session_ids(const Json& entry) {
  std::vector<std::string> candidates;
  for (const char* k : {"session_id", "jiv_id"})
    if (auto v = str_at(entry, k)) candidates.push_back(*v);
  if (entry.is_object())
    if (auto it = entry.find("sessions"); it != entry.end() && it->is_array())
      for (const auto& e : *it) {
        if (e.is_string())
          candidates.push_back(e.get<std::string>());
        else if (auto v = str_at(e, "session_id"))
          candidates.push_back(*v);
      }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (c.starts_with("unresolved:")) continue;
    // The first spelling wins: "A1" followed by "a1" gives just "A1".
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return eq(o, c); })) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// A target that parses as a PR reference stays one even if nothing matches it. Node-shaped text
// that no record knows goes on to the session search, and blank text gives an empty result.
Resolved resolve(std::string_view target, const Sources& sources) {
  const std::string t(text::trim(target, text::Blanks::Unicode));
  Resolved out;
  SessionMap map;
  if (auto pr = parse_pr(t)) {
    by_pr(*pr, sources, map, out);
  } else if (auto node = parse_node(t); node && node_known(*node, sources)) {
    by_node(*node, sources, map, out);
  } else if (!t.empty()) {
    by_session(t, sources, map);
  }
  std::vector<std::pair<std::string, std::string>> found;  // (time, key)
  for (const auto& [key, v] : map) found.emplace_back(v.second, key);
  // Newest first, with timeless sessions last. The map iterates in no particular order, so equal
  // times are settled by the lowercased key to make the output repeatable.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // The sorted key is the lowercased id; the map gives back the spelling that was recorded.
  for (const auto& f : found) out.sessions.push_back(map.at(f.second).first);
  return out;
}

std::vector<const Receipt*> receipts_for(const Sources& sources, std::string_view session) {
  std::vector<const Receipt*> out;
  if (live_holds_session(sources, std::string(session))) return out;
  for (const auto& r : rows(sources.receipts))
    if (eq_opt(str_at(r.document, "harness_session_id"), session)) out.push_back(&r);
  // Two receipts without a time compare as equal, and the stable sort leaves them in load order.
  // Times 2025, none, 2026, none come out as 2026, 2025, none, none.
  std::stable_sort(out.begin(), out.end(), [](const Receipt* a, const Receipt* b) {
    const auto ta = str_at(a->document, "reaped_at"), tb = str_at(b->document, "reaped_at");
    if (ta && tb) return *ta > *tb;
    return ta.has_value() && !tb.has_value();
  });
  return out;
}

// Both pointers lead into sources.graph, the second to an element inside the first.
std::optional<std::pair<const Json*, const Json*>> node_for_session(std::string_view session, const Sources& sources) {
  for (const auto& row : rows(sources.graph))
    for (const Json* sr : graph_session_rows(row))
      if (eq_opt(str_at(*sr, "session_id"), session)) return std::make_pair(&row, sr);
  return std::nullopt;
}

// The result points into graph_row, so a caller that uses the elements must keep the row alive. A
// missing or non-array `sessions` gives an empty list.
std::vector<const Json*> graph_session_rows(const Json& graph_row) {
  std::vector<const Json*> out;
  if (graph_row.is_object())
    if (auto it = graph_row.find("sessions"); it != graph_row.end() && it->is_array())
      for (const auto& e : *it) out.push_back(&e);
  return out;
}

std::vector<const Json*> graph_session_rows_for(const Sources& sources, std::string_view session) {
  std::vector<const Json*> out;
  for (const auto& row : rows(sources.graph))
    for (const Json* sr : graph_session_rows(row))
      if (eq_opt(str_at(*sr, "session_id"), session)) out.push_back(sr);
  return out;
}

// Compares whole ids rather than handles, and lists an entry once however many of its ids match.
std::vector<const Json*> ledger_for_session(const Sources& sources, std::string_view session) {
  std::vector<const Json*> out;
  for (const auto& entry : rows(sources.ledger)) {
    const auto ids = session_ids(entry);
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return eq(id, session); }))
      out.push_back(&entry);
  }
  return out;
}

}  // namespace jiv::agents_history::resolve
