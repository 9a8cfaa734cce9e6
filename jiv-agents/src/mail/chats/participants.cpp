#include "mail/chats/participants.h"

#include <iterator>

#include "mail/chats/row_fields.h"
#include "home/paths/paths.h"
#include "mail/header/system_sender.h"
#include "registry/state/registry_store.h"

namespace jiv::chats {

using fields::text_of;

namespace {

Json null_or_text(const Json* row, const char* key) { return row ? fields::text_or_null(*row, key) : Json(nullptr); }

bool field_is(const Json& row, const char* key, std::string_view text) {
  const auto* v = text_of(row, key);
  return v && *v == text;
}

bool live(const Json& row) { return field_is(row, "liveness", "alive") || field_is(row, "status", "live"); }

bool starts_with(const std::string* v, std::string_view prefix) {
  return v && v->size() >= prefix.size() && v->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<Json> registry_rows() {
  auto doc = registry_store::read(paths::AgentsHome::from_env().path() / "registry.json");
  if (!doc || !doc->is_object()) return {};
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return {};
  auto& list = agents->get_ref<Json::array_t&>();
  return std::vector<Json>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

const Json* registry_lookup(const std::vector<Json>& rows, std::string_view text) {
  if (text.empty()) return nullptr;
  for (const auto& row : rows) {
    if (field_is(row, "jiv_id", text) || field_is(row, "harness_session_id", text) ||
        field_is(row, "session_id", text) || field_is(row, "name", text))
      return &row;
    if (!row.is_object()) continue;
    auto aliases = row.find("aliases");
    if (aliases == row.end() || !aliases->is_array()) continue;
    for (const auto& a : *aliases)
      if (a.is_string() && a.get_ref<const std::string&>() == text) return &row;
  }
  return nullptr;
}

std::optional<std::string> registry_key(const Json& row) {
  if (const auto* v = text_of(row, "jiv_id"); v && !v->empty()) return *v;
  if (const auto* v = text_of(row, "harness_session_id")) return *v;
  if (const auto* v = text_of(row, "session_id")) return *v;
  return std::nullopt;
}

std::string resolve_key(std::string_view text, const std::vector<Json>& rows) {
  if (text.empty()) return {};
  if (const Json* row = registry_lookup(rows, text)) return registry_key(*row).value_or(std::string(text));
  if (text.size() >= 6) {
    const Json* only = nullptr;
    size_t found = 0;
    for (const auto& row : rows) {
      if (starts_with(text_of(row, "jiv_id"), text) || starts_with(text_of(row, "harness_session_id"), text) ||
          starts_with(text_of(row, "session_id"), text)) {
        only = &row;
        ++found;
      }
    }
    if (found == 1)
      if (auto key = registry_key(*only)) return *key;
  }
  return std::string(text);
}

Json participant_row(std::string_view key, const Json* row, const std::optional<std::string>& display) {
  const bool system = system_sender::is_system_sender(key);
  std::string name(key);
  if (const std::string* n = row ? text_of(*row, "name") : nullptr; n && !system)
    name = *n;
  else if (display && !display->empty() && !system)
    name = *display;
  Json rec = Json::object();
  rec["key"] = std::string(key);
  rec["name"] = name;
  rec["session_id"] = null_or_text(row, "harness_session_id");
  rec["jiv_id"] = null_or_text(row, "jiv_id");
  for (const char* k : {"harness", "model", "effort", "node"}) rec[k] = null_or_text(row, k);
  rec["live"] = row != nullptr && live(*row);
  rec["role_scope"] = null_or_text(row, "role_scope");
  Json level = nullptr;
  if (row && row->is_object())
    if (auto it = row->find("role_level"); it != row->end() && (it->is_number_unsigned() || it->is_number_integer())) {
      if (it->is_number_unsigned() || it->get<int64_t>() >= 0) level = it->get<uint64_t>();
    }
  rec["role_level"] = level;
  rec["created_at"] = null_or_text(row, "created_at");
  rec["exited_at"] = null_or_text(row, "exited_at");
  rec["system"] = system;
  rec["archive_scope"] = nullptr;
  return rec;
}

void note(Participants& map, const std::string& key, const Json* row, const std::optional<std::string>& display) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, participant_row(key, row, display));
    return;
  }
  if (row == nullptr) return;
  const auto* current = text_of(it->second, "name");
  const bool named_by_key = current && *current == key;
  if (named_by_key || (text_of(*row, "name") && !system_sender::is_system_sender(key)))
    it->second = participant_row(key, row, std::nullopt);
}

void vote(ScopeVotes& votes, const std::string& key, const std::string& scope, const std::string& ts) {
  auto& tally = votes[key][scope];
  ++tally.count;
  if (ts > tally.latest) tally.latest = ts;
}

}  // namespace jiv::chats
