#pragma once
// `node-route --names a,b --pairs claude:<sid>`: per name, the node it routes to
// and whether the sweep would hold it, let it retire or see open work; per
// harness session, whether its harness's store knows it and whether it is quiet
// past the retire grace. Writes nothing.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::node_route_verb {

/// "quiet" for an age greater than the grace, else "live"; "unresolved" without an age.
std::string_view pair_state(std::optional<std::int64_t> age_s, std::uint64_t grace_s);

int run_node_route(const std::vector<std::string>& args);
/// The same with the answer and usage errors written to the streams given.
int run_node_route(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::node_route_verb
