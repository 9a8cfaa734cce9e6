/*
 * Reduces a JSON array of checks to one entry per name and workflow, in the order each pair first
 * appeared. One pass keeps pointers into the input and replaces a held one when a challenger beats
 * it; entries are copied only at the end.
 */
#include "pr_watch/latest_checks/latest_checks.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace jiv::pr_checks {

namespace {

using Json = json_text::Json;

std::string text_of(const Json& check, const char* key) {
  if (!check.is_object()) return {};
  auto it = check.find(key);
  return it != check.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string started(const Json& check) {
  std::string t = text_of(check, "startedAt");
  return t.empty() ? text_of(check, "createdAt") : t;
}

bool failing(const Json& check) {
  std::string b = text_of(check, "bucket");
  for (char& c : b) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return b == "fail";
}

}  // namespace

Json latest_per_name(const Json& checks) {
  if (!checks.is_array()) return checks;
  // Maps each key to its index in kept, so a winning later entry takes over the first one's place.
  std::map<std::pair<std::string, std::string>, std::size_t> slot;
  std::vector<const Json*> kept;
  for (const Json& c : checks) {
    // A commit status has no name: it is its context's, kept apart from check
    // runs of the same text (a rollup holds both kinds).
    std::string name = text_of(c, "name");
    if (name.empty()) {
      const std::string context = text_of(c, "context");
      if (!context.empty()) name = "status:" + context;
    } else {
      name = "run:" + name;
    }
    auto key = std::make_pair(std::move(name), text_of(c, "workflow"));
    auto [it, fresh] = slot.try_emplace(key, kept.size());
    if (fresh) {
      kept.push_back(&c);
      continue;
    }
    const Json& held = *kept[it->second];
    std::string a = started(c), b = started(held);
    // Times compare as text, which follows time only while they share one format. At equal times a
    // failing entry displaces one that is not failing, never the reverse.
    if (a > b || (a == b && failing(c) && !failing(held))) kept[it->second] = &c;
  }
  Json out = Json::array();
  for (const Json* c : kept) out.push_back(*c);
  return out;
}

}  // namespace jiv::pr_checks
