/*
 * Lookups that let journal readers probe events of any shape: a wrong type or a missing key gives
 * null instead of an exception. data_text builds on data_value, and has_type on text_at.
 */
#include "loopcheck/coverage/journal_lines.h"

namespace jiv::loopcheck::coverage::journal_lines {

std::optional<Json> parse(std::string_view line) { return json_text::parse(line); }

// The pointer refers into `v`, so it is valid only while that value lives unchanged.
const std::string* text_at(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Looks under the event's "data" object; a JSON null stored there is returned as a value, not as a
// null pointer.
const Json* data_value(const Json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto d = event.find("data");
  if (d == event.end() || !d->is_object()) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &*it;
}

const std::string* data_text(const Json& event, std::string_view key) {
  const Json* v = data_value(event, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool has_type(const Json& event, std::string_view type) {
  const std::string* t = text_at(event, "type");
  return t != nullptr && *t == type;
}

std::string_view strip_slashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

}  // namespace jiv::loopcheck::coverage::journal_lines
