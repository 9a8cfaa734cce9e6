/*
 * Answers lookups over the list of agent rows by scanning it from front to back, without changing
 * the caller's rows. Most lookups are a condition handed to one of two helpers, one gathering the
 * matches and the other stopping at the first. Row results are pointers into the caller's vector,
 * so they hold only while that vector lives and is not resized or reordered. Ids, directories,
 * names and panes are returned as copies.
 */
#include "mux/rows/selections.h"

#include "base/text/lower.h"

namespace jiv::agents_view::selections {

namespace {

// Takes the address of each element, so the list must outlive the result; a temporary list would
// leave the pointers dangling.
template <class Pred>
Refs keep(const std::vector<RegistryAgent>& rows, Pred pred) {
  Refs out;
  for (const auto& r : rows)
    if (pred(r)) out.push_back(&r);
  return out;
}

// Null when nothing matches. With several matches the list order decides, so callers get the
// earliest row.
template <class Pred>
const RegistryAgent* first(const std::vector<RegistryAgent>& rows, Pred pred) {
  for (const auto& r : rows)
    if (pred(r)) return &r;
  return nullptr;
}

// An absent field equals nothing, not even an empty value; a present but empty field does equal an
// empty value.
bool is(const std::optional<std::string>& field, std::string_view value) { return field && *field == value; }

std::vector<MuxBinding> panes_where(const Refs& rows, bool exited) {
  std::vector<MuxBinding> out;
  for (const auto* r : rows)
    if (r->exited == exited && r->mux) out.push_back(*r->mux);
  return out;
}

}  // namespace

// Presence decides, not content: a present but empty id still wins over the fallback. A row with
// harness id H and Claude uuid C gives H here and C from claude_session_key, so the two keys are
// not interchangeable.
std::optional<std::string> harness_session_key(const RegistryAgent& r) {
  return r.harness_session_id ? r.harness_session_id : r.claude_session_uuid;
}
std::optional<std::string> claude_session_key(const RegistryAgent& r) {
  return r.claude_session_uuid ? r.claude_session_uuid : r.harness_session_id;
}
std::optional<std::string> own_id(const RegistryAgent& r) { return r.jiv_id ? r.jiv_id : r.harness_session_id; }
bool paneless_live(const RegistryAgent& r) { return !r.mux && !r.exited; }
bool has_prefix(const std::optional<std::string>& field, std::string_view needle) {
  return field && std::string_view(*field).starts_with(needle);
}

Refs by_name(const std::vector<RegistryAgent>& rows, std::string_view name) {
  return keep(rows, [&](const RegistryAgent& r) { return r.name == name; });
}
Refs by_session(const std::vector<RegistryAgent>& rows, std::string_view session) {
  return keep(rows, [&](const RegistryAgent& r) { return is(harness_session_key(r), session); });
}
// Narrows an earlier selection. The pointers are copied as they are and still refer to the
// original list, not to the given selection.
Refs by_session(const Refs& rows, std::string_view session) {
  Refs out;
  for (const auto* r : rows)
    if (is(harness_session_key(*r), session)) out.push_back(r);
  return out;
}
const RegistryAgent* by_harness_session(const std::vector<RegistryAgent>& rows, std::string_view harness,
                                        std::string_view session) {
  return first(rows,
               [&](const RegistryAgent& r) { return is(r.harness, harness) && is(harness_session_key(r), session); });
}
// A row with a key but no log path is still listed, with an empty second half; rows that share a
// key each give a pair.
std::vector<std::pair<std::string, std::optional<std::string>>> session_log_pairs(
    const std::vector<RegistryAgent>& rows) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& r : rows)
    if (auto key = claude_session_key(r)) out.emplace_back(*key, r.log_path);
  return out;
}
// The set only tells whether a directory was seen, and the vector keeps the order: /b, /a, /b
// gives /b, /a.
std::vector<std::string> distinct_cwds(const std::vector<RegistryAgent>& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : rows)
    if (!r.cwd.empty() && seen.insert(r.cwd).second) out.push_back(r.cwd);
  return out;
}
Refs unclaimed_title(const std::vector<RegistryAgent>& rows, std::string_view title) {
  return keep(rows, [&](const RegistryAgent& r) { return !r.exited && r.name == title; });
}
Refs portal_viewer_titles(const std::vector<RegistryAgent>& rows, std::string_view title) {
  return keep(rows, [&](const RegistryAgent& r) {
    return paneless_live(r) && (r.name == title || is(r.harness_title, title));
  });
}
// A row whose own reference names another pane can still match through the callback.
Refs pane_bound(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane,
                const std::function<std::optional<uint64_t>(const RegistryAgent&)>& server_pane) {
  return keep(rows, [&](const RegistryAgent& r) {
    if (r.exited) return false;
    if (r.mux && r.mux->session == session && r.mux->pane_id == pane) return true;
    // Calling an empty std::function throws, so it is tested first. A callback result without a
    // value equals no pane, not even pane 0.
    return server_pane && server_pane(r) == pane;
  });
}
Refs local_exact(const std::vector<RegistryAgent>& rows, std::string_view needle) {
  return keep(rows, [&](const RegistryAgent& r) { return is(r.jiv_id, needle) || is(r.harness_session_id, needle); });
}
// An empty needle selects every row that has either id, so a caller that wants no match for empty
// input must check beforehand.
Refs local_prefix(const std::vector<RegistryAgent>& rows, std::string_view needle) {
  return keep(rows, [&](const RegistryAgent& r) {
    return has_prefix(r.jiv_id, needle) || has_prefix(r.harness_session_id, needle);
  });
}
std::vector<std::string> own_ids(const std::vector<RegistryAgent>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (auto id = own_id(r)) out.push_back(*id);
  return out;
}
// Unlike pane_bound, this keeps exited rows and asks nothing beyond the row's own reference.
Refs bound_to(const std::vector<RegistryAgent>& rows, std::string_view session, uint64_t pane) {
  return keep(rows,
              [&](const RegistryAgent& r) { return r.mux && r.mux->session == session && r.mux->pane_id == pane; });
}
const RegistryAgent* paneless_by_attach(const std::vector<RegistryAgent>& rows, std::string_view attach_id) {
  return first(rows, [&](const RegistryAgent& r) { return paneless_live(r) && is(r.attach_id, attach_id); });
}
// All four fields are tested on one row before the next, so an earlier row matching by attach id
// wins over a later one matching by name.
const RegistryAgent* row_for_pane(const std::vector<RegistryAgent>& rows, std::string_view needle) {
  return first(rows, [&](const RegistryAgent& r) {
    return paneless_live(r) &&
           (r.name == needle || is(r.jiv_id, needle) || is(r.harness_session_id, needle) || is(r.attach_id, needle));
  });
}
// Takes the list by value because the names are moved out of it; a caller passing an lvalue keeps
// its own rows intact. Duplicate names collapse and the result is sorted.
std::set<std::string> known_names(std::vector<RegistryAgent> rows) {
  std::set<std::string> out;
  for (auto& r : rows) out.insert(std::move(r.name));
  return out;
}
Refs selector_exact(const std::vector<RegistryAgent>& rows, std::string_view s) {
  return keep(rows,
              [&](const RegistryAgent& r) { return r.name == s || is(r.jiv_id, s) || is(r.harness_session_id, s); });
}
// Names take no part in the prefix match, only the two ids do.
Refs selector_prefix(const std::vector<RegistryAgent>& rows, std::string_view s) { return local_prefix(rows, s); }
// Only the row's name is lower-cased, so the caller must lower the needle: "Core" finds nothing in
// a row named "Core", while "core" does. An empty needle matches every row.
Refs name_search(const std::vector<RegistryAgent>& rows, std::string_view needle) {
  return keep(rows,
              [&](const RegistryAgent& r) { return text::unicode_lower(r.name).find(needle) != std::string::npos; });
}
std::vector<MuxBinding> exited_panes(const Refs& rows) { return panes_where(rows, true); }
std::vector<MuxBinding> live_panes(const Refs& rows) { return panes_where(rows, false); }

}  // namespace jiv::agents_view::selections
