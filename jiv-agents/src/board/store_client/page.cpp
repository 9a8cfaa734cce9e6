/*
 * Turns two parts of a store answer, already parsed as JSON, into typed values. `read_page` takes
 * the page information as an object or as an array of three and hands each member to `read_flag`
 * or `read_cursor`. Those fill their output and return nothing, or return an error text that
 * `read_page` passes on unchanged. `effective_priorities` has no error path: it drops what does
 * not fit.
 */
#include <fmt/format.h>

#include "base/json_text/strict.h"
#include "board/store_client/store_client.h"

namespace jiv::store_client {

namespace {

std::optional<std::string> read_flag(const Json& v, const char* name, bool& out) {
  if (!v.is_boolean()) return fmt::format("invalid type: {} for `{}`, expected a boolean", json_text::found_word(v), name);
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_cursor(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return fmt::format("invalid type: {} for `end_cursor`, expected a string or null", json_text::found_word(v));
  out = v.get<std::string>();
  return std::nullopt;
}

}  // namespace

Result<Page, std::string> read_page(const Json* page_info) {
  // Used when the pointer is null, so a missing `page_info` ends in the missing-field error for
  // `has_next_page`. A JSON null is not the same: it gets the type error.
  static const Json empty = Json::object();
  const Json& v = page_info ? *page_info : empty;
  Page page;
  if (v.is_array()) {
    if (v.size() < 3) return Err(fmt::format("invalid length {}, expected struct Page with 3 elements", v.size()));
    if (v.size() > 3) return Err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (auto e = read_flag(v[0], "has_next_page", page.has_next_page)) return Err(*e);
    if (auto e = read_flag(v[1], "has_previous_page", page.has_previous_page)) return Err(*e);
    if (auto e = read_cursor(v[2], page.end_cursor)) return Err(*e);
    return page;
  }
  if (!v.is_object()) return Err(fmt::format("invalid type: {}, expected struct Page", json_text::found_word(v)));
  // Presence is tracked apart from the values, because an absent flag and a false one look alike
  // in `page`. A missing `end_cursor` is allowed and leaves no cursor; unknown keys are skipped.
  bool next = false, previous = false;
  for (const auto& [key, member] : v.items()) {
    if (key == "has_next_page") {
      if (auto e = read_flag(member, "has_next_page", page.has_next_page)) return Err(*e);
      next = true;
    } else if (key == "has_previous_page") {
      if (auto e = read_flag(member, "has_previous_page", page.has_previous_page)) return Err(*e);
      previous = true;
    } else if (key == "end_cursor") {
      if (auto e = read_cursor(member, page.end_cursor)) return Err(*e);
    }
  }
  if (!next) return Err(std::string("missing field `has_next_page`"));
  if (!previous) return Err(std::string("missing field `has_previous_page`"));
  return page;
}

std::map<std::string, std::string> effective_priorities(const Json& effective_priority) {
  std::map<std::string, std::string> out;
  if (!effective_priority.is_object()) return out;
  for (const auto& [id, value] : effective_priority.items())
    if (value.is_string()) out.emplace(id, value.get<std::string>());
  return out;
}

}  // namespace jiv::store_client
