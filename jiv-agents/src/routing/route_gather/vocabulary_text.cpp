/*
 * Reads a lane vocabulary from TOML text into two lists of names and refuses it, with a message,
 * at the first problem found.
 */
#include <algorithm>
#include <string>

#include "config/agents_config/agents_config.h"
#include "routing/route_gather/lane_vocabulary.h"

namespace jiv::route_gather {

namespace {

// Fails on a missing key, a value that is no list, or an entry that is no string. An empty list is
// accepted, and entries are kept untrimmed in file order.
Result<std::vector<std::string>, std::string> string_list(const agents_config::ConfigValue& doc, const char* key) {
  const agents_config::ConfigValue* v = doc.get(key);
  if (!v) return Err(std::string("lacks the key ") + key);
  const agents_config::ConfigArray* a = v->as_array();
  if (!a) return Err(std::string(key) + " must be a list");
  std::vector<std::string> out;
  for (const auto& e : *a) {
    const std::string* s = e.as_string();
    if (!s) return Err(std::string(key) + " entries must be strings");
    out.push_back(*s);
  }
  return out;
}

}  // namespace

Result<LaneVocabulary, std::string> parse_lane_vocabulary(std::string_view toml) {
  auto doc = agents_config::parse_document(toml);
  if (!doc) return Err(std::string("must parse as TOML"));
  LaneVocabulary v;
  auto fields = string_list(*doc, "fields");
  if (!fields) return Err(fields.error());
  auto passthrough = string_list(*doc, "passthrough");
  if (!passthrough) return Err(passthrough.error());
  v.fields = std::move(*fields);
  v.passthrough = std::move(*passthrough);
  // Each passthrough name must also be a field, compared exactly. With fields ["a"] and
  // passthrough ["b"], parsing fails and names b.
  for (const auto& p : v.passthrough)
    if (std::find(v.fields.begin(), v.fields.end(), p) == v.fields.end())
      return Err("passthrough entry " + p + " is not a field");
  return v;
}

}  // namespace jiv::route_gather
