#pragma once
// What the fold of one journal and the merge of a whole search share: the kind
// keys, the coverage object's key order, and a sum that never wraps.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"

namespace jiv::event_cli::internal {

/// The keys that may name an envelope's kind, in the order they are tried.
inline constexpr const char* kKindKeys[] = {"type", "kind", "event"};

/// The index in kKindKeys of the first key holding a non-empty string, or -1.
inline int kind_key_of(const json_text::Json& envelope) {
  if (!envelope.is_object()) return -1;
  for (int k = 0; k < 3; ++k) {
    auto it = envelope.find(kKindKeys[k]);
    if (it != envelope.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return k;
  }
  return -1;
}

/// a + b, held at the ends of the signed range rather than wrapped.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

inline json_text::Json coverage_object(json_text::Json status, json_text::Json complete_since,
                                       json_text::Json requested_since, json_text::Json observed_first,
                                       json_text::Json observed_last, json_text::Json reason) {
  json_text::Json c = json_text::Json::object();
  auto& m = json_text::members(c);
  m.emplace_back("status", std::move(status));
  m.emplace_back("complete_since", std::move(complete_since));
  m.emplace_back("requested_since", std::move(requested_since));
  m.emplace_back("observed_first", std::move(observed_first));
  m.emplace_back("observed_last", std::move(observed_last));
  m.emplace_back("reason", std::move(reason));
  return c;
}

}  // namespace jiv::event_cli::internal
