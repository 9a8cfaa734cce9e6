#pragma once
// The durable merge grant's door: the "grant-..." operations of the
// authorized-merge verb.

#include <string>
#include <string_view>

namespace jiv::merge_grant {

/// One operation and its request, one JSON text. Grant verdicts are not built
/// yet, so every operation answers an unknown state: no grant stands.
std::string run_op(std::string_view op, const std::string& request_json);

}  // namespace jiv::merge_grant
