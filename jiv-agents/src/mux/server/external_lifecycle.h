#pragma once
// What became of one `claude stop` or `claude rm` the server ran for an outside
// agent: the outcome the store records and the sentence the operator is told.

#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_server::external_lifecycle {

struct Outcome {
  bool success = false;
  std::optional<std::string> reason;  ///< the failure text, none on success
  bool operator==(const Outcome&) const = default;
};

/// Exit 0 succeeds; another exit is "{verb} failed", a run the system could not
/// start or follow "claude unavailable", a run killed at its deadline "{verb} timed out".
Outcome judge(std::string_view verb, const Result<bounded_cmd::Output, bounded_cmd::Error>& run);

/// The one notice of a settled action: "stopped {id}" or "removed {id}", else the failure text.
std::string notice(std::string_view verb, std::string_view attach_id, const Outcome& outcome);

}  // namespace jiv::mux_server::external_lifecycle
