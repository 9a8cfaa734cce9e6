/*
 * Reads ledger text into plain entries without failing. entries_of finds the list in either
 * accepted document shape and entry_of copies the wanted fields, so damage to one field costs only
 * that field.
 */
#include "registry/ledger/ledger.h"

#include <algorithm>

#include "base/json_text/json_text.h"

namespace jiv::ship_ledger {

using json_text::Json;

namespace {

std::optional<std::string> text_of(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Entry entry_of(const Json& v) {
  Entry e;
  e.session_id = text_of(v, "session_id");
  // Elements that are not strings are dropped one by one; the rest of the list is kept.
  if (auto it = v.find("sessions"); it != v.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) e.sessions.push_back(s.get<std::string>());
  e.graph_node_id = text_of(v, "graph_node_id");
  e.title = text_of(v, "title");
  e.worktree = text_of(v, "worktree");
  e.root_path = text_of(v, "root_path");
  return e;
}

}  // namespace

// Compares exactly, without trimming, and the single id and the list count alike.
bool Entry::names_session(std::string_view id) const {
  return (session_id && *session_id == id) || std::find(sessions.begin(), sessions.end(), id) != sessions.end();
}

std::vector<Entry> entries_of(std::string_view ledger_text) {
  std::vector<Entry> out;
  auto doc = json_text::parse(ledger_text);
  if (!doc) return out;
  const Json* list = nullptr;
  if (doc->is_object()) {
    // An object whose "entries" is missing or not an array leaves list null, which yields no
    // entries.
    if (auto it = doc->find("entries"); it != doc->end() && it->is_array()) list = &*it;
  } else if (doc->is_array()) {
    list = &*doc;
  }
  if (!list) return out;
  for (const auto& v : *list)
    if (v.is_object()) out.push_back(entry_of(v));
  return out;
}

}  // namespace jiv::ship_ledger
