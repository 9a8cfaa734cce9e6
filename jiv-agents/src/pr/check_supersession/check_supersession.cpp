/*
 * Decides whether one check entry is a failure, and reduces a list of checks to the newest entry
 * of each. latest_per_name gives every entry a text key, keeps one slot for each key, and asks
 * is_failure only when two timestamps are equal. Members are read through helpers that treat a
 * wrong type as absent.
 */
#include "pr/check_supersession/check_supersession.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/lower.h"

namespace jiv::check_supersession {

namespace {

using Json = json_text::Json;

// The string member `key`, or nothing when it is absent or not a string.
const std::string* string_member(const Json& check, const char* key) {
  if (!check.is_object()) return nullptr;
  auto it = check.find(key);
  // The pointer leads into check itself, so it must not outlive that value.
  return it != check.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const std::string* non_empty(const Json& check, const char* key) {
  const std::string* s = string_member(check, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

std::string_view timestamp(const Json& check) {
  // An empty startedAt falls through to createdAt. With neither, the empty view sorts before any
  // real timestamp.
  if (const std::string* s = non_empty(check, "startedAt")) return *s;
  if (const std::string* s = string_member(check, "createdAt")) return *s;
  return {};
}

// The identity of a check as one text: the kind first, then the parts with
// their lengths, so no two different triples meet in one text.
std::optional<std::string> key_of(const Json& check) {
  // With a kind of "run:", ab and c give "run:2:abc" while a and bc give "run:1:abc", so the
  // length keeps them apart.
  auto join = [](std::string_view kind, std::string_view a, std::string_view b) {
    std::string k(kind);
    k += std::to_string(a.size());
    k += ':';
    k += a;
    k += b;
    return k;
  };
  if (const std::string* name = non_empty(check, "name")) {
    const std::string* wf = string_member(check, "workflow");
    return join("run:", *name, wf != nullptr ? std::string_view(*wf) : std::string_view());
  }
  if (const std::string* context = non_empty(check, "context")) return join("status:", *context, {});
  return std::nullopt;
}

}  // namespace

bool is_failure(const Json& check) {
  if (const std::string* status = non_empty(check, "status")) {
    if (!text::ascii_iequals(*status, "COMPLETED")) return false;
  }
  // Another bucket, such as "pass", settles nothing, and the conclusion is still read.
  if (const std::string* bucket = non_empty(check, "bucket")) {
    if (text::ascii_iequals(*bucket, "fail") || text::ascii_iequals(*bucket, "cancel")) return true;
  }
  const std::string* verdict = non_empty(check, "conclusion");
  if (verdict == nullptr) verdict = string_member(check, "state");
  if (verdict == nullptr) return false;
  for (std::string_view failing :
       {"failure", "error", "cancelled", "timed_out", "startup_failure", "action_required", "stale"}) {
    if (text::ascii_iequals(*verdict, failing)) return true;
  }
  return false;
}

Json latest_per_name(const Json& checks) {
  if (!checks.is_array()) return checks;
  std::unordered_map<std::string, std::size_t> slot_of;
  std::vector<const Json*> slots;
  slots.reserve(checks.size());
  for (const Json& entry : checks) {
    std::optional<std::string> key = key_of(entry);
    if (!key) {
      slots.push_back(&entry);
      continue;
    }
    // slots.size() is the index that the push_back below fills. For a known key, try_emplace
    // leaves the stored index alone.
    auto [it, fresh] = slot_of.try_emplace(std::move(*key), slots.size());
    if (fresh) {
      slots.push_back(&entry);
      continue;
    }
    // A reference to the slot, so a newer entry takes over the place where its check first
    // appeared.
    const Json*& kept = slots[it->second];
    const std::string_view now = timestamp(entry), before = timestamp(*kept);
    if (now > before || (now == before && is_failure(entry) && !is_failure(*kept))) kept = &entry;
  }
  Json out = Json::array();
  for (const Json* entry : slots) out.push_back(*entry);
  return out;
}

}  // namespace jiv::check_supersession
