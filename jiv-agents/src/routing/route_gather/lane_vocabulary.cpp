#include "routing/route_gather/lane_vocabulary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/agents_config/agents_config.h"
#include "routing/route_gather/internal/process_state.h"

namespace jiv::embedded {
extern const std::string_view slot_lanes_toml;
}  // namespace jiv::embedded

namespace jiv::route_gather {

namespace {

[[noreturn]] void defective(const std::string& what) {
  std::fprintf(stderr, "internal error: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string> string_list(const agents_config::ConfigValue& doc, const char* key) {
  const agents_config::ConfigValue* v = doc.get(key);
  if (!v) defective(std::string("slot_lanes.toml lacks the key ") + key);
  const agents_config::ConfigArray* a = v->as_array();
  if (!a) defective(std::string("slot_lanes.toml ") + key + " must be a list");
  std::vector<std::string> out;
  for (const auto& e : *a) {
    const std::string* s = e.as_string();
    if (!s) defective("lane vocabulary entries must be strings");
    out.push_back(*s);
  }
  return out;
}

LaneVocabulary parse_vocabulary() {
  internal::vocabulary_parses().fetch_add(1);
  auto doc = agents_config::parse_document(embedded::slot_lanes_toml);
  if (!doc) defective("slot_lanes.toml must parse");
  LaneVocabulary v;
  v.fields = string_list(*doc, "fields");
  v.passthrough = string_list(*doc, "passthrough");
  return v;
}

}  // namespace

std::atomic<int>& internal::vocabulary_parses() {
  static std::atomic<int> parses{0};
  return parses;
}

const LaneVocabulary& lane_vocabulary() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const LaneVocabulary vocabulary = parse_vocabulary();
  return vocabulary;
}

std::vector<std::string> unknown_lane_fields(const json_text::Json& lane, const LaneVocabulary& vocabulary) {
  std::vector<std::string> out;
  if (!lane.is_object()) return out;
  for (auto it = lane.begin(); it != lane.end(); ++it)
    if (std::find(vocabulary.fields.begin(), vocabulary.fields.end(), it.key()) == vocabulary.fields.end())
      out.push_back(it.key());
  return out;
}

}  // namespace jiv::route_gather
