/*
 * Reduces one JSON check entry to a pass, fail or pending word by upper-casing its members and
 * comparing them with fixed word lists.
 */
#include "board/prs/classify_check.h"

#include <string>

#include <nlohmann/json.hpp>

namespace jiv::org_board::prs {

namespace {

// A missing key, a value that is no string and an entry that is no object all give "", which the
// caller takes as absent.
std::string upper_member(const json_text::Json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  std::string s = it->get<std::string>();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// The views returned point at string literals, so they outlive the entry.
std::string_view classify_check(const json_text::Json& entry) {
  const std::string status = upper_member(entry, "status");
  if (!status.empty() && status != "COMPLETED") return "pending";
  std::string word = upper_member(entry, "conclusion");
  if (word.empty()) word = upper_member(entry, "state");
  for (std::string_view pass : {"SUCCESS", "NEUTRAL", "SKIPPED"})
    if (word == pass) return "pass";
  for (std::string_view fail : {"FAILURE", "ERROR", "STALE", "TIMED_OUT", "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE"})
    if (word == fail) return "fail";
  return "pending";
}

}  // namespace jiv::org_board::prs
