#pragma once
// The evidence-gate door over a request already read, for the door itself and its tests.

#include <string>
#include <string_view>

namespace jiv::evidence::gate_door {

/// Answers one request text: the answer line into `out` (status 0), or one
/// error line into `err` (status 2).
int answer_request(std::string_view request, std::string& out, std::string& err);

}  // namespace jiv::evidence::gate_door
