#include "checkin/beat/orders.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/change.h"
#include "checkin/records/members.h"

namespace jiv::lead_checkin::orders {

namespace {

// A value shown as text: a string's content, else its compact JSON.
std::string as_text(const Json& value) {
  // Dumping a string would add quotes: the blocker "a" has to read a, while 2 and {"k":1} are
  // shown as JSON.
  return value.is_string() ? value.get<std::string>() : json_text::compact_dumps(value, false);
}

}  // namespace

std::vector<std::string> capacity_lines(const Json& capacity) {
  std::vector<std::string> lines;
  if (!capacity.is_object()) return lines;
  for (auto it = capacity.begin(); it != capacity.end(); ++it) {
    if (it.key() == "quota_source") continue;
    // "live" alone decides whether an entry is shown. A bad "cap" or "quota" only changes its
    // text: live 0, cap -2 and quota 5 give "0/- unmeasured".
    auto live = count_member(*it, "live");
    if (!live) continue;
    auto cap = count_member(*it, "cap");
    const std::string* quota = text_member(*it, "quota");
    lines.push_back(it.key() + " " + std::to_string(*live) + "/" + (cap ? std::to_string(*cap) : std::string("-")) +
                    " " + (quota != nullptr ? *quota : std::string("unmeasured")));
  }
  return lines;
}

// A node is never dropped: without an id it shows "?", and without a "blocked_by" array its text
// ends after " on ".
std::vector<std::string> blocked_node_texts(const Json& blocked) {
  std::vector<std::string> texts;
  if (!blocked.is_array()) return texts;
  for (const auto& node : blocked) {
    const std::string* id = text_member(node, "id");
    std::string text = (id != nullptr ? *id : std::string("?")) + " on ";
    if (const Json* by = member_of(node, "blocked_by"); by != nullptr && by->is_array()) {
      for (std::size_t i = 0; i < by->size(); ++i) {
        if (i > 0) text += ',';
        text += as_text((*by)[i]);
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

Json blocked_child_rows(const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    Json child = Json::object();
    // The row's "id" is renamed to "node"; members other than these four are left out.
    child["node"] = member_or_null(row, "id");
    child["session"] = member_or_null(row, "session");
    child["age_minutes"] = member_or_null(row, "age_minutes");
    child["reason"] = member_or_null(row, "reason");
    out.push_back(std::move(child));
  }
  return out;
}

std::int64_t active_total(const Json& counts) {
  std::int64_t total = 0;
  // "done" is not active, so it is not in the list. Values that are no signed 64-bit integer add
  // nothing: 2 in progress, 1 in review, ready "3", blocked 1.5 and design 4 total 7.
  for (const char* key : {"in_progress", "in_review", "ready", "blocked", "design"})
    if (auto n = json_text::i64_member(counts, key)) total += *n;
  return total;
}

// The views point at string literals, so they stay valid after the held list is gone.
std::vector<std::string_view> free_families(const std::vector<std::string>& held) {
  std::vector<std::string_view> free;
  for (std::string_view family : {"spawns", "tests", "merges", "loops"})
    if (std::find(held.begin(), held.end(), family) == held.end()) free.push_back(family);
  return free;
}

std::string breaker_sentence(const std::vector<std::string>& held) {
  const auto free = free_families(held);
  // With all four families held nothing can proceed, so there is no sentence to append.
  if (free.empty()) return {};
  std::string out = "; the breaker holds ";
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) out += ", ";
    out += held[i];
  }
  out += "; ";
  for (std::size_t i = 0; i < free.size(); ++i) {
    if (i > 0) out += " and ";
    out += free[i];
  }
  out += " proceed until it clears";
  return out;
}

std::string epic_line(const Json& epic, std::string_view cap_text, bool cap_set) {
  const std::string* id = text_member(epic, "id");
  std::string line = (id != nullptr ? *id : std::string("?")) + " " +
                     std::to_string(count_member(epic, "open_children").value_or(0)) + "/" + std::string(cap_text);
  const Json* full = member_of(epic, "full");
  // The type is checked before get<bool>, which throws on a value that is not a boolean.
  if (cap_set && full != nullptr && full->is_boolean() && full->get<bool>()) line += " full";
  return line;
}

std::map<std::string, std::string> other_owned_scopes(const Json& owned_scopes, std::string_view own_scope) {
  std::map<std::string, std::string> others;
  if (!owned_scopes.is_object()) return others;
  // Only the lead's own scope is put in canonical form; the values are compared as they stand. For
  // "b, a" the value "a,b" is dropped, while "b,a" is kept as another owner.
  const std::string own = text::canonical_scope(own_scope);
  for (auto it = owned_scopes.begin(); it != owned_scopes.end(); ++it)
    if (it->is_string() && it->get_ref<const std::string&>() != own) others.emplace(it.key(), it->get<std::string>());
  return others;
}

void sort_faq_entries(std::vector<FaqEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FaqEntry& a, const FaqEntry& b) { return a.mtime < b.mtime; });
}

std::string vs_last_beat(const Json& previous, const Json& data) {
  std::string out;
  // The fixed key list sets the order of the pieces, so two beats can be compared whatever order
  // their documents use.
  for (auto key : kDiffKeys) {
    const Json* before = member_of(previous, key);
    const Json* now = member_of(data, key);
    if (before == nullptr || now == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += key;
    out += ' ';
    out += json_text::compact_dumps(*before, false);
    out += " -> ";
    out += json_text::compact_dumps(*now, false);
  }
  return out;
}

std::string drift_entries(const Json& drift) {
  std::string out;
  std::size_t shown = 0;
  if (const Json* entries = member_of(drift, "entries"); entries != nullptr && entries->is_array()) {
    for (const auto& entry : *entries) {
      // Counts the strings already written, not the entries visited, so an entry that is no string
      // does not use up one of the five places.
      if (shown == 5) break;
      if (!entry.is_string()) continue;
      if (shown++ > 0) out += ", ";
      out += entry.get_ref<const std::string&>();
    }
  }
  // The dots depend on the reported count, not on the length of "entries": six is the first count
  // that five shown names cannot cover.
  if (count_member(drift, "undocumented").value_or(0) >= 6) out += ", ...";
  return out;
}

std::string failed_readers_line(const std::vector<std::string>& names, const std::vector<Reading>& readings) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
    out += " (";
    // A successful reading of the same name is passed over, and when several failed the first one
    // gives the text.
    auto failed = std::find_if(readings.begin(), readings.end(),
                               [&](const Reading& r) { return !r.ok && r.name == names[i]; });
    if (failed != readings.end()) out += failed->error;
    out += ')';
  }
  return out;
}

}  // namespace jiv::lead_checkin::orders
