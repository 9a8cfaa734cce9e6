#include "registry/identity/resolve_tier.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "registry/identity/identity.h"

namespace jiv::resolve_tier {

namespace {

using Json = nlohmann::ordered_json;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A member's text when it is a JSON string; anything else counts as absent.
const std::string* string_member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

template <class Fn>
void for_each_predecessor(const Json& row, Fn&& fn) {
  if (!row.is_object()) return;
  auto it = row.find("predecessor_session_ids");
  if (it == row.end() || !it->is_array()) return;
  for (const auto& e : *it)
    if (e.is_string() && fn(e.get_ref<const std::string&>())) return;
}

}  // namespace

bool is_session_shaped(std::string_view text) {
  std::string_view t = identity::trim_white_space(text);
  if (identity::is_ses_id(t)) {
    if (t.size() == 4) return false;
    for (char c : t.substr(4))
      if (!is_ascii_alnum(c)) return false;
    return true;
  }
  if (t.size() == 8) {
    bool alnum = true;
    for (char c : t) alnum = alnum && is_ascii_alnum(c);
    if (alnum) return true;
  }
  return identity::is_uuid_shaped(identity::ascii_lower(t));
}

std::optional<unsigned> entry_session_tier(const Json& row, std::string_view handle) {
  const std::string* jiv_id = string_member(row, "jiv_id");
  if (jiv_id && is_session_shaped(handle) && *jiv_id == handle) return 0u;

  const std::string* hsid = string_member(row, "harness_session_id");
  const std::string* related = string_member(row, "related_session_id");
  std::vector<std::string> sessions;
  if (hsid) sessions.push_back(*hsid);
  if (related) sessions.push_back(*related);
  auto jh = identity::jiv_handle(jiv_id ? std::optional<std::string>(*jiv_id) : std::nullopt, sessions);
  if (jh && identity::ascii_iequals(*jh, identity::trim_white_space(handle))) return 1u;

  if (!hsid) return std::nullopt;
  if (auto t = identity::session_handle_tier(handle, *hsid)) return t;
  if (related)
    if (auto t = identity::session_handle_tier(handle, *related)) return t;
  std::optional<unsigned> found;
  for_each_predecessor(row, [&](const std::string& p) {
    if (identity::session_handle_tier(handle, p) == 0u) found = 0u;
    return found.has_value();
  });
  return found;
}

std::optional<std::string> entry_matched_full_id(const Json& row, std::string_view handle) {
  for (const char* key : {"harness_session_id", "related_session_id"})
    if (const std::string* id = string_member(row, key); id && identity::session_handle_tier(handle, *id) == 0u)
      return *id;
  std::optional<std::string> found;
  for_each_predecessor(row, [&](const std::string& p) {
    if (identity::session_handle_tier(handle, p) == 0u) found = p;
    return found.has_value();
  });
  return found;
}

}  // namespace jiv::resolve_tier
