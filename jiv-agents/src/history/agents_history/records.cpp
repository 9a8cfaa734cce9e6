/*
 * Reads untyped JSON members under one rule: only a non-blank string is a value, anything else is
 * absent. The event readers build on that by trying keys in a fixed order and returning the first
 * value found, so a blank member never hides a later one.
 */
#include "history/agents_history/records.h"

#include "base/json_text/equal.h"
#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::agents_history {

bool eq(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

std::optional<std::string> str_at(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s, text::Blanks::Unicode).empty()) return std::nullopt;
  // Blankness is judged on a trimmed view, but the stored text is returned with its spaces.
  return s;
}

void push_unique(std::vector<Json>& list, const Json& value) {
  // Compares with each listed value in turn, so the cost grows with the list; first-seen order is
  // kept.
  for (const auto& v : list)
    if (json_text::json_equal(v, value)) return;
  list.push_back(value);
}

namespace render {

std::optional<std::string> event_sid(const Json& event) {
  for (const char* key : {"session_id", "harness_session_id"})
    if (auto v = str_at(event, key)) return v;
  // Reached only when the event itself names no session, so an outer id outranks the one in
  // `data`.
  if (event.is_object())
    if (const auto data = event.find("data"); data != event.end())
      for (const char* key : {"session_id", "harness_session_id"})
        if (auto v = str_at(*data, key)) return v;
  return std::nullopt;
}

std::optional<std::string> event_time(const Json& event) {
  for (const char* key : {"timestamp", "ts", "created_at"})
    if (auto v = str_at(event, key)) return v;
  return std::nullopt;
}

}  // namespace render
}  // namespace jiv::agents_history
